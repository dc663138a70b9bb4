// The folder walkers of the folder modes: the marker walker (a ".ignore"
// file hides its whole folder) and the pattern walker (".ignore" files hold
// patterns for everything below them), through a provider listing or a
// local directory view.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/media_ignore.h"
#include "core/scan_observer.h"
#include "mode/scanframe/scanframe.h"
#include "storage/file_uri.h"

namespace orvane::mode::scanframe {

const base::Error kErrScanDepthExceeded = base::Error::Sentinel("scan depth exceeds 24");

namespace {

constexpr std::string_view kOperationStat = "stat";

// True when the local file behind uri is a symbolic link. Listings and the
// directory view answer for a link's target, so a link to a file outside the
// library would otherwise be handed on; local listings already show a linked
// folder as no folder, so it is never entered.
bool IsLocalSymlink(const core::StorageProvider& provider, const std::string& uri) {
  if (provider.Scheme() != "file") return false;
  std::error_code ec;
  auto status = std::filesystem::symlink_status(storage::LocalPath(uri), ec);
  return !ec && std::filesystem::is_symlink(status);
}

// One walk: the things every folder visit shares.
struct Walker {
  const base::Context& ctx;
  core::StorageProvider& provider;
  const FileFunc& onFile;
  const UnreadableFunc& onUnreadable;
  bool observed;  // the context carries a scan observer

  void observe(std::string_view kind, std::string_view operation, std::string_view uri,
               std::string_view name, int64_t size, std::string_view reason,
               const base::Error& err) const {
    if (observed) Observe(ctx, kind, operation, uri, "", name, size, reason, err);
  }

  void unreadable(const std::string& uri, const base::Error& err) const {
    if (onUnreadable) onUnreadable(uri, err);
  }

  // The folder is below the depth limit: reported and passed over.
  void depthExceeded(const std::string& uri) const {
    observe(core::kScanDirectoryIgnored, "", uri, "", 0, core::kScanIgnoreDepthLimit, {});
    observe(core::kScanObservationError, core::kScanOperationRead, uri, "", 0, "",
            kErrScanDepthExceeded);
    unreadable(uri, kErrScanDepthExceeded);
  }

  // The folder's listing failed: the context's error when it is done,
  // otherwise reported and passed over (success).
  base::Error listFailed(const std::string& uri, const base::Error& err) const {
    if (ctx.Done()) return ctx.Err();
    observe(core::kScanObservationError, core::kScanOperationList, uri, "", 0, "", err);
    unreadable(uri, err);
    return {};
  }

  // Enters a folder: one below the depth limit or one whose listing fails
  // is reported and passed over, answering nullopt with passed set to what
  // the visit returns (success, or the context's error); otherwise the
  // folder's listing.
  std::optional<std::vector<core::DirEntry>> enter(const std::string& uri, int depth,
                                                   base::Error& passed) const {
    if (depth > kMaxWalkDepth) {
      depthExceeded(uri);
      passed = {};
      return std::nullopt;
    }
    if (ctx.Done()) {
      passed = ctx.Err();
      return std::nullopt;
    }
    observe(core::kScanDirectoryVisited, "", uri, "", 0, "", {});
    auto listed = provider.List(ctx, uri);
    if (!listed) {
      passed = listFailed(uri, listed.error());
      return std::nullopt;
    }
    return std::move(*listed);
  }

  // A folder entry met by a pattern walker: reported as discovered, and
  // answers true (reported as ignored) when its name or the rules in force
  // pass it over. segments are the entry's path below the library folder.
  bool skipsFolder(const std::string& child, const std::string& name,
                   const core::MediaIgnoreRules& rules,
                   const std::vector<std::string>& segments) const {
    observe(core::kScanDirectoryDiscovered, "", child, name, 0, "", {});
    if (auto reason = IgnoreReason(name)) {
      observe(core::kScanDirectoryIgnored, "", child, name, 0, *reason, {});
      return true;
    }
    if (rules.Match(segments, true)) {
      observe(core::kScanDirectoryIgnored, "", child, name, 0, core::kScanIgnorePattern, {});
      return true;
    }
    return false;
  }

  base::Error marker(const std::string& uri, int depth) const;
  base::Error viaProvider(const std::string& uri, int depth, const core::MediaIgnoreRules& rules,
                          const std::vector<std::string>& segments) const;
  base::Error viaFS(core::DirFS& fs, const std::string& rootUri, int depth,
                    const std::string& relPath, const std::vector<std::string>& segments,
                    const core::MediaIgnoreRules& rules) const;
  // Applies a folder's ".ignore" file: answers false when the folder is to be
  // passed over (unreadable file or whole-folder marker), else true with the
  // rules for the folder's entries in rules.
  bool applyIgnore(const base::Result<core::MediaIgnoreExtension>& ext,
                   const std::string& folderUri, core::MediaIgnoreRules& rules) const;
};

base::Error Walker::marker(const std::string& uri, int depth) const {
  base::Error passed;
  auto listed = enter(uri, depth, passed);
  if (!listed) return passed;
  for (const core::DirEntry& e : *listed) {
    if (!e.isDir && e.name == core::kMediaIgnoreFileName) {
      observe(core::kScanDirectoryIgnored, "", uri, "", 0, core::kScanIgnoreMarker, {});
      return {};
    }
  }
  for (const core::DirEntry& e : *listed) {
    if (ctx.Done()) return ctx.Err();
    auto reason = IgnoreReason(e.name);
    if (reason && !observed) continue;  // no URI is built for a skipped name
    const std::string child = provider.Join(uri, {e.name});
    if (e.isDir) {
      observe(core::kScanDirectoryDiscovered, "", child, e.name, 0, "", {});
      if (reason) {
        observe(core::kScanDirectoryIgnored, "", child, e.name, 0, *reason, {});
        continue;
      }
      if (auto err = marker(child, depth + 1)) return err;
    } else {
      observe(core::kScanFileDiscovered, "", child, e.name, e.size, "", {});
      if (reason || IsLocalSymlink(provider, child)) continue;
      if (auto err = onFile(child, e.name, e.size)) return err;
    }
  }
  return {};
}

bool Walker::applyIgnore(const base::Result<core::MediaIgnoreExtension>& ext,
                         const std::string& folderUri, core::MediaIgnoreRules& rules) const {
  if (!ext) {
    observe(core::kScanObservationError, core::kScanOperationRead,
            provider.Join(folderUri, {std::string(core::kMediaIgnoreFileName)}),
            core::kMediaIgnoreFileName, 0, "", ext.error());
    unreadable(folderUri, ext.error());
    return false;
  }
  if (ext->wholeFolder) {
    observe(core::kScanDirectoryIgnored, "", folderUri, "", 0, core::kScanIgnoreMarker, {});
    return false;
  }
  rules = ext->rules;
  return true;
}

base::Error Walker::viaProvider(const std::string& uri, int depth,
                                const core::MediaIgnoreRules& inherited,
                                const std::vector<std::string>& segments) const {
  base::Error passed;
  auto listed = enter(uri, depth, passed);
  if (!listed) return passed;

  core::MediaIgnoreRules rules = inherited;
  if (auto entry = core::MediaIgnoreFSEntry(*listed)) {
    auto ext = core::ExtendMediaIgnoreProvider(ctx, provider, uri, inherited, *entry, segments);
    if (!applyIgnore(ext, uri, rules)) return {};
  }

  std::vector<std::string> childSegments = segments;
  childSegments.emplace_back();
  for (const core::DirEntry& e : *listed) {
    if (ctx.Done()) return ctx.Err();
    const std::string child = provider.Join(uri, {e.name});
    childSegments.back() = e.name;
    if (e.isDir) {
      if (skipsFolder(child, e.name, rules, childSegments)) continue;
      if (auto err = viaProvider(child, depth + 1, rules, childSegments)) return err;
    } else {
      observe(core::kScanFileDiscovered, "", child, e.name, e.size, "", {});
      if (IgnoreReason(e.name) || rules.Match(childSegments, false)) continue;
      if (IsLocalSymlink(provider, child)) continue;
      if (auto err = onFile(child, e.name, e.size)) return err;
    }
  }
  return {};
}

base::Error Walker::viaFS(core::DirFS& fs, const std::string& rootUri, int depth,
                          const std::string& relPath, const std::vector<std::string>& segments,
                          const core::MediaIgnoreRules& inherited) const {
  if (ctx.Done()) return ctx.Err();
  const std::string uri = segments.empty() ? rootUri : provider.Join(rootUri, segments);
  if (depth > kMaxWalkDepth) {
    depthExceeded(uri);
    return {};
  }
  observe(core::kScanDirectoryVisited, "", uri, "", 0, "", {});
  auto listed = fs.List(relPath);
  if (!listed) {
    observe(core::kScanObservationError, core::kScanOperationRead, uri, "", 0, "", listed.error());
    unreadable(uri, listed.error());
    return {};
  }

  core::MediaIgnoreRules rules = inherited;
  if (auto entry = core::MediaIgnoreFSEntry(*listed)) {
    auto ext = core::ExtendMediaIgnoreFS(fs, relPath, *entry, inherited, segments);
    if (!applyIgnore(ext, uri, rules)) return {};
  }

  std::vector<std::string> childSegments = segments;
  childSegments.emplace_back();
  for (const core::DirEntry& e : *listed) {
    if (ctx.Done()) return ctx.Err();
    childSegments.back() = e.name;
    const std::string child = provider.Join(rootUri, childSegments);
    const std::string childRel = relPath == "." ? e.name : relPath + "/" + e.name;
    if (e.isDir) {
      if (skipsFolder(child, e.name, rules, childSegments)) continue;
      if (auto err = viaFS(fs, rootUri, depth + 1, childRel, childSegments, rules)) return err;
      continue;
    }
    observe(core::kScanFileDiscovered, "", child, e.name, 0, "", {});
    if (IgnoreReason(e.name) || rules.Match(childSegments, false)) continue;
    auto info = fs.Stat(childRel);
    if (!info) {
      observe(core::kScanObservationError, kOperationStat, child, e.name, 0, "", info.error());
      unreadable(child, info.error());
      continue;
    }
    // Only regular files with content: folders reached through a link,
    // links, devices, pipes, sockets and empty files are passed over.
    if (info->isDir || info->size <= 0 || IsLocalSymlink(provider, child)) continue;
    if (auto err = onFile(child, e.name, info->size)) return err;
  }
  return {};
}

}  // namespace

std::optional<std::string_view> IgnoreReason(std::string_view name) {
  if (!name.empty() && name.front() == '.') return core::kScanIgnoreHidden;
  static const std::vector<std::string_view> kSystemNames = {
      "@tmp", "@eadir", "#recycle", "#snapshot", "$recycle.bin", "system volume information"};
  const std::string lower = base::ToLowerSimple(name);
  for (std::string_view system : kSystemNames) {
    if (lower == system) return core::kScanIgnoreSystem;
  }
  return std::nullopt;
}

void Observe(const base::Context& ctx, std::string_view kind, std::string_view operation,
             std::string_view uri, std::string_view path, std::string_view name, int64_t size,
             std::string_view reason, const base::Error& err) {
  if (!core::HasScanObserver(ctx)) return;
  std::string local;
  if (path.empty()) {
    local = storage::LocalPath(uri);
    path = local;
  }
  core::ObserveScan(ctx, kind, operation, uri, path, name, size, reason, err);
}

base::Error Walk(const base::Context& ctx, WalkerKind kind, core::StorageProvider& provider,
                 std::string_view folderUri, int depth, const FileFunc& onFile,
                 const UnreadableFunc& onUnreadable) {
  const Walker walker{ctx, provider, onFile, onUnreadable, core::HasScanObserver(ctx)};
  const std::string uri(folderUri);
  if (kind == WalkerKind::kMarker) return walker.marker(uri, depth);
  if (auto fs = provider.FS(folderUri)) {
    return walker.viaFS(*fs, uri, 0, ".", {}, core::MediaIgnoreRules());
  }
  return walker.viaProvider(uri, depth, core::MediaIgnoreRules(), {});
}

}  // namespace orvane::mode::scanframe
