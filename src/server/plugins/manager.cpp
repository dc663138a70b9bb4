// The plug-in manager: discovery of the plug-in folder, the stored enable
// state with the digests that pin an enabled plug-in's files, and what the
// enabled plug-ins hand the server (modes, providers, client plug-ins and
// their files).
#include "server/plugins/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "server/access/confinement.h"
#include "server/http/reply.h"
#include "server/http/serve_bytes.h"
#include "server/plugins/declarative_provider.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"

namespace orvane::server::plugins {

namespace {

constexpr std::string_view kManagerFilesChanged = "files changed since enabled";
constexpr std::string_view kManagerUnsafePermissions = "unsafe permissions";
// How far an assets folder is walked for its permissions and digests: a
// folder beyond either bound puts the plug-in in error.
constexpr std::size_t kManagerMaxAssetFiles = 10000;
constexpr int kManagerMaxAssetDepth = 32;

using DigestMap = std::map<std::string, std::map<std::string, std::string>>;

// One file or folder of a plug-in that its safety rests on: key is the
// path relative to the plug-in's folder ("" for the folder itself), path
// its resolved location.
struct ManagerPluginFile {
  std::string key;
  std::string path;
  bool isDir = false;
};

// Adds the files and folders below dir (resolved, keyed rel) that resolve
// inside the plug-in's folder; links are followed through confinedPath, so
// a loop ends at the depth bound.
base::Error managerWalkAssets(const std::string& pluginDir, const std::string& rel, int depth,
                              std::vector<ManagerPluginFile>& out, std::size_t& files) {
  if (depth > kManagerMaxAssetDepth) {
    return base::errorf("assets: deeper than {} folders", kManagerMaxAssetDepth);
  }
  auto dir = confinedPath(pluginDir, rel);
  if (!dir) return {};
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return storage::PathError("open", *dir, errno);
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string childRel = rel + "/" + name;
    auto child = confinedPath(pluginDir, childRel);
    if (!child) continue;  // outside the folder: never served either
    struct stat st {};
    if (::stat(child->c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({childRel, *child, true});
      if (auto err = managerWalkAssets(pluginDir, childRel, depth + 1, out, files)) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (++files > kManagerMaxAssetFiles) {
        return base::errorf("assets: more than {} files", kManagerMaxAssetFiles);
      }
      out.push_back({childRel, *child, false});
    }
  }
  return {};
}

// The plug-in's folder, its "plugin.json" and every entry file that exists
// (an assets folder with everything below it).
base::Result<std::vector<ManagerPluginFile>> managerPluginFiles(const Plugin& p) {
  std::vector<ManagerPluginFile> out;
  char buf[PATH_MAX];
  if (::realpath(p.dir.c_str(), buf) == nullptr)
    return storage::PathError("realpath", p.dir, errno);
  out.push_back({"", buf, true});
  if (auto manifest = confinedPath(p.dir, "plugin.json")) {
    out.push_back({"plugin.json", *manifest, false});
  }
  const Entry& e = p.manifest.entry;
  std::size_t files = 0;
  for (const std::string* entry : {&e.rules, &e.wasm, &e.js, &e.css, &e.assets, &e.sidecar}) {
    if (entry->empty()) continue;
    auto rel = cleanRelPath(*entry);
    if (!rel) continue;
    auto path = confinedPath(p.dir, *rel);
    if (!path) continue;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    out.push_back({*rel, *path, isDir});
    if (isDir && entry == &e.assets) {
      if (auto err = managerWalkAssets(p.dir, *rel, 1, out, files)) return err;
    }
  }
  return out;
}

// False when any of files is writable by group or others, or owned by a
// user other than the server's; a file that cannot be inspected counts as
// unsafe.
bool managerPermissionsSafe(const std::vector<ManagerPluginFile>& files) {
  const uid_t me = ::geteuid();
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != me) return false;
  }
  return true;
}

// The lower-case hex SHA-256 of the file at path, read in pieces.
base::Result<std::string> managerHashFile(const std::string& path) {
  auto fd = access::openConfinedFile(path);
  if (!fd) return fd.error();
  base::Sha256Hasher hasher;
  char buf[65536];
  for (;;) {
    ssize_t got;
    do {
      got = ::read(*fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int errnum = errno;
      ::close(*fd);
      return storage::PathError("read", path, errnum);
    }
    if (got == 0) break;
    hasher.Update(std::string_view(buf, static_cast<std::size_t>(got)));
  }
  ::close(*fd);
  return base::HexLower(hasher.Finish());
}

// The digests of every regular file of files, by key.
base::Result<std::map<std::string, std::string>> managerDigests(
    const std::vector<ManagerPluginFile>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) {
    if (f.isDir || f.key.empty()) continue;
    auto hex = managerHashFile(f.path);
    if (!hex) return hex.error();
    out[f.key] = std::move(*hex);
  }
  return out;
}

// The stored digests: blank is none; an object of objects of texts.
base::Result<DigestMap> managerDecodeDigests(std::string_view text) {
  DigestMap out;
  if (base::TrimSpace(text).empty()) return out;
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  const auto* obj = parsed->if_object();
  if (!obj) return base::Error::New("json: plugin digests are not an object");
  for (const auto& member : *obj) {
    const auto* files = member.value().if_object();
    if (!files) return base::errorf("json: digests of {} are not an object", member.key());
    auto& into = out[std::string(member.key())];
    for (const auto& file : *files) {
      const auto* hex = file.value().if_string();
      if (!hex)
        return base::errorf("json: digest {} of {} is not a string", file.key(), member.key());
      into[std::string(file.key())] = std::string(*hex);
    }
  }
  return out;
}

// The stored enable flags: blank is none.
base::Result<std::map<std::string, bool>> managerDecodeState(std::string_view text) {
  std::map<std::string, bool> out;
  if (base::TrimSpace(text).empty()) return out;
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  const auto* obj = parsed->if_object();
  if (!obj) return base::Error::New("json: plugin enable state is not an object");
  for (const auto& member : *obj) {
    const auto* flag = member.value().if_bool();
    if (!flag) return base::errorf("json: enable state of {} is not a boolean", member.key());
    out[std::string(member.key())] = *flag;
  }
  return out;
}

// Creates path with every missing parent, each with mode 0700.
base::Error managerMakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return storage::PathError("mkdir", path, ENOTDIR);
  }
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return storage::PathError("mkdir", prefix, errno);
    }
    if (at == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return storage::PathError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return storage::PathError("mkdir", path, ENOTDIR);
  return {};
}

// The names of the folders in dir (links to folders are not folders), in
// ascending byte order, without those beginning with ".".
base::Result<std::vector<std::string>> managerListFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return storage::PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.starts_with(".")) continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(std::move(name));
    errno = 0;
  }
  const int errnum = errno;
  ::closedir(d);
  if (errnum != 0) return storage::PathError("readdirent", dir, errnum);
  std::sort(names.begin(), names.end());
  return names;
}

// The minimal record of a plug-in whose "plugin.json" could not be had.
Plugin managerMinimal(const std::string& dir, const std::string& folder, std::string error) {
  Plugin p;
  p.manifest.id = folder;
  p.manifest.name = folder;
  p.dir = dir;
  p.error = std::move(error);
  return p;
}

// One plug-in folder read and checked: its manifest, its mode rules, the
// safety of its files and, when it is enabled, that its files are those
// it was enabled with.
Plugin managerLoad(const std::string& root, const std::string& folder,
                   const std::map<std::string, bool>& state, const DigestMap& digests) {
  const std::string dir = root + "/" + folder;
  auto manifestPath = confinedPath(dir, "plugin.json");
  if (!manifestPath) {
    struct stat st {};
    const bool present = ::lstat((dir + "/plugin.json").c_str(), &st) == 0;
    return managerMinimal(dir, folder,
                          present ? "plugin.json: not a file inside the plugin folder"
                                  : "plugin.json: file does not exist");
  }
  auto bytes = readSmallFile(*manifestPath, kMaxRulesFileBytes);
  if (!bytes) return managerMinimal(dir, folder, "plugin.json: " + bytes.error().message());
  auto decoded = decodeManifest(*bytes);
  if (!decoded) return managerMinimal(dir, folder, "plugin.json: " + decoded.error().message());

  Plugin p;
  p.manifest = std::move(*decoded);
  p.dir = dir;
  if (auto err = ValidateManifest(folder, p.manifest)) {
    p.error = err.message();
    return p;
  }
  if (p.manifest.type == "mode" && p.manifest.modes.empty() && !p.manifest.entry.rules.empty()) {
    auto decls = loadModeRules(dir, p.manifest.entry.rules);
    if (!decls) {
      p.error = "mode rules: " + decls.error().message();
      return p;
    }
    p.error = checkRulesDeclarations(*decls);
    if (!p.error.empty()) return p;
    p.manifest.modes = std::move(*decls);
  }
  auto files = managerPluginFiles(p);
  if (!files) {
    p.error = files.error().message();
    return p;
  }
  if (!managerPermissionsSafe(*files)) {
    p.error = std::string(kManagerUnsafePermissions);
    return p;
  }
  auto flag = state.find(p.manifest.id);
  if (flag == state.end() || !flag->second) return p;
  auto current = managerDigests(*files);
  if (!current) {
    p.error = current.error().message();
    return p;
  }
  auto stored = digests.find(p.manifest.id);
  if (stored == digests.end() || stored->second != *current) {
    p.error = std::string(kManagerFilesChanged);
    return p;
  }
  p.enabled = true;
  return p;
}

// The URL form of an entry path: no leading "/", backslashes as "/".
std::string managerURLForm(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  out.erase(0, std::min(out.find_first_not_of('/'), out.size()));
  return out;
}

// What the web client needs to load a plug-in of a client type.
std::optional<ClientPlugin> managerClientRecord(const Manifest& m) {
  if (!isClientType(m.type)) return std::nullopt;
  ClientPlugin c;
  c.id = m.id;
  c.name = m.name;
  c.version = m.version;
  c.type = m.type;
  const std::string base = "/plugins/" + m.id + "/";
  if (!m.entry.js.empty()) c.js = base + managerURLForm(m.entry.js);
  if (!m.entry.css.empty()) c.css = base + managerURLForm(m.entry.css);
  if (!m.entry.assets.empty()) {
    std::string assets = managerURLForm(m.entry.assets);
    if (assets.ends_with('/')) assets.pop_back();
    c.assetsBase = base + assets + "/";
  }
  for (const auto& d : m.modes) c.modes.push_back(d.id);
  return c;
}

bool managerActive(const Plugin& p) { return p.enabled && p.error.empty(); }

void managerNotFound(http::ResponseWriter& w) {
  http::writePlainError(w, 404, "404 page not found");
}

}  // namespace

Manager::Manager(std::string dir, ActivationStore* store, ManagerOptions options)
    : dir_(firstNonEmpty({dir, "plugins"})), store_(store), options_(std::move(options)) {}

base::Error Manager::Rescan(const base::Context& ctx) {
  if (auto err = managerMakeDirs(dir_)) return err;
  std::map<std::string, bool> state;
  DigestMap digests;
  if (store_ != nullptr) {
    auto stored = store_->GetSetting(ctx, kEnabledSettingKey);
    if (!stored) return stored.error();
    auto decoded = managerDecodeState(*stored);
    if (!decoded) return decoded.error();
    state = std::move(*decoded);
    auto storedDigests = store_->GetSetting(ctx, kDigestsSettingKey);
    if (!storedDigests) return storedDigests.error();
    auto decodedDigests = managerDecodeDigests(*storedDigests);
    if (!decodedDigests) return decodedDigests.error();
    digests = std::move(*decodedDigests);
  }
  auto folders = managerListFolders(dir_);
  if (!folders) return folders.error();

  std::map<std::string, Plugin> plugins;
  for (const auto& folder : *folders) {
    Plugin p = managerLoad(dir_, folder, state, digests);
    if (!p.manifest.id.empty() && plugins.contains(p.manifest.id)) {
      p.error = "duplicate plugin id";
    }
    const std::string key = firstNonEmpty({p.manifest.id, folder});
    plugins[key] = std::move(p);
  }
  std::set<std::string> changed;
  for (const auto& [key, p] : plugins) {
    if (p.error == kManagerFilesChanged) changed.insert(key);
  }
  const std::size_t count = plugins.size();
  {
    std::unique_lock lock(mu_);
    plugins_ = std::move(plugins);
    state_ = std::move(state);
    digests_ = std::move(digests);
    changed_ = std::move(changed);
    processorFailures_.clear();
  }
  base::Logf("plugins: discovered {} plugin(s) in {}", count, dir_);
  return {};
}

base::Error Manager::SetEnabled(const base::Context& ctx, std::string_view rawID, bool enabled) {
  const std::string id(base::TrimSpace(rawID));
  std::unique_lock lock(mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return base::Error::New("plugin not found");
  Plugin& p = it->second;
  // Files changed since enabling are the one fault enabling itself mends:
  // the new files are pinned below.
  const bool onlyChanged = changed_.contains(id);
  if (enabled && !p.error.empty() && !onlyChanged) {
    return base::Error::New("plugin has errors: " + p.error);
  }
  std::map<std::string, std::string> pinned;
  if (enabled) {
    auto files = managerPluginFiles(p);
    if (!files) return files.error();
    auto digests = managerDigests(*files);
    if (!digests) return digests.error();
    pinned = std::move(*digests);
  }

  state_[id] = enabled;
  p.enabled = enabled;
  processorFailures_.erase(id);
  if (enabled) {
    digests_[id] = std::move(pinned);
    if (onlyChanged) {
      p.error.clear();
      changed_.erase(id);
    }
  } else {
    digests_.erase(id);
  }

  if (store_ != nullptr) {
    if (auto err = store_->SetSetting(ctx, kEnabledSettingKey, base::ToJSON(state_))) return err;
    if (auto err = store_->SetSetting(ctx, kDigestsSettingKey, base::ToJSON(digests_))) return err;
  }
  base::Logf("plugins: {} {}", enabled ? "enabled" : "disabled", id);
  return {};
}

std::vector<PluginView> Manager::Views() {
  std::shared_lock lock(mu_);
  std::vector<PluginView> out;
  out.reserve(plugins_.size());
  for (const auto& [key, p] : plugins_) {
    PluginView v;
    v.manifest.text = base::ToJSON(p.manifest);
    v.enabled = p.enabled;
    v.status = !p.error.empty() ? "error" : p.enabled ? "enabled" : "available";
    v.error = p.error;
    if (p.enabled) v.client = managerClientRecord(p.manifest);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::shared_ptr<core::ServerMode>> Manager::ActiveModes() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<core::ServerMode>> out;
  for (const auto& [key, p] : plugins_) {
    if (!managerActive(p) || p.manifest.type != "mode") continue;
    for (const auto& decl : p.manifest.modes) {
      out.push_back(NewDeclarativeMode(Plugin(p), decl, options_.modes));
    }
  }
  return out;
}

std::vector<std::shared_ptr<const enrich::Provider>> Manager::ActiveProviders(
    std::shared_ptr<httpclient::Client> client) {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const enrich::Provider>> out;
  for (const auto& [key, p] : plugins_) {
    if (!managerActive(p) || p.manifest.type != "provider") continue;
    auto provider = ProviderFor(Plugin(p), client, options_.wasm);
    if (!provider) {
      base::Logf("plugins: provider {} unavailable: {}", p.manifest.id, provider.error());
      continue;
    }
    out.push_back(std::move(*provider));
  }
  return out;
}

std::optional<std::vector<ClientPlugin>> Manager::ActiveClientPlugins() {
  std::shared_lock lock(mu_);
  std::vector<ClientPlugin> out;
  for (const auto& [key, p] : plugins_) {
    if (!managerActive(p)) continue;
    if (auto c = managerClientRecord(p.manifest)) out.push_back(std::move(*c));
  }
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const ClientPlugin& a, const ClientPlugin& b) { return a.id < b.id; });
  return out;
}

void Manager::ServeAsset(http::ResponseWriter& w, http::Request& r, std::string_view id,
                         std::string_view asset) {
  Entry entry;
  std::string dir;
  {
    std::shared_lock lock(mu_);
    auto it = plugins_.find(std::string(id));
    if (it == plugins_.end() || !managerActive(it->second)) return managerNotFound(w);
    entry = it->second.manifest.entry;
    dir = it->second.dir;
  }
  auto rel = cleanRelPath(asset);
  if (!rel) return managerNotFound(w);
  auto cleanEntry = [](const std::string& path) {
    return path.empty() ? std::nullopt : cleanRelPath(path);
  };
  const auto js = cleanEntry(entry.js);
  const auto css = cleanEntry(entry.css);
  const auto assets = cleanEntry(entry.assets);
  http::ContentInfo info;
  if (js && *rel == *js) {
    // Module imports and style links need the types browsers run.
    info.vouchedType = "text/javascript";
  } else if (css && *rel == *css) {
    info.vouchedType = "text/css";
  } else if (!assets || (*rel != *assets && !rel->starts_with(*assets + "/"))) {
    return managerNotFound(w);
  }
  auto path = confinedPath(dir, *rel);
  if (!path) return managerNotFound(w);
  // The descriptor is opened on the resolved path and checked to be that
  // file, so a link swapped in since the resolution is refused.
  auto fd = access::openConfinedFile(*path);
  if (!fd) return managerNotFound(w);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    ::close(*fd);
    return managerNotFound(w);
  }
  info.modTimeUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.localFd = *fd;
  auto stream = storage::NewFdStream(*fd, *path);
  http::serveContent(w, r, *rel, *stream, info);
  (void)stream->Close();
}

std::vector<ProcessorRun> Manager::RunProcessors(const base::Context& ctx,
                                                 const core::ScanAnalysisRequest& req) {
  std::vector<Plugin> usable;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, p] : plugins_) {
      if (!managerActive(p) || p.manifest.type != "processor") continue;
      if (processorCircuitOpenLocked(p.manifest.id)) continue;
      usable.push_back(p);
    }
  }
  ProcessorOptions runOptions = options_.processors;
  if (runOptions.runners == nullptr) runOptions.runners = options_.wasm;
  std::vector<ProcessorRun> out;
  for (const Plugin& p : usable) {
    // A caller that has gone wants no more runs; counting them as the
    // plug-ins' failures would open circuits for nothing.
    if (ctx.Done()) break;
    auto observed = runProcessor(ctx, p, req, runOptions);
    if (!observed) {
      base::Logf("plugins: processor {} error: {}", p.manifest.id, observed.error());
      // A run stopped because its caller went is not the plug-in's failure.
      if (!ctx.Done()) recordProcessorFailure(p.manifest.id, observed.error());
      continue;
    }
    recordProcessorSuccess(p.manifest.id);
    out.push_back(ProcessorRun{p.manifest.id, std::move(*observed)});
  }
  return out;
}

void Manager::recordProcessorFailure(const std::string& id, const base::Error& err) {
  std::unique_lock lock(mu_);
  const int count = ++processorFailures_[id];
  if (count == kProcessorCircuitFailures) {
    base::Logf("plugins: processor {} circuit opened after {} consecutive failure(s): {}", id,
               count, err);
  }
}

void Manager::recordProcessorSuccess(const std::string& id) {
  std::unique_lock lock(mu_);
  processorFailures_.erase(id);
}

bool Manager::processorCircuitOpenLocked(const std::string& id) const {
  auto it = processorFailures_.find(id);
  return it != processorFailures_.end() && it->second >= kProcessorCircuitFailures;
}

}  // namespace orvane::server::plugins
