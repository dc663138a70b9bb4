// The plug-in manifest: its JSON forms, the type and permission
// vocabularies, validation with its messages, the mode rules file, and the
// helpers that keep every read of a plug-in's files inside its folder.
#include "server/plugins/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/path.h"
#include "base/text.h"
#include "server/access/confinement.h"
#include "storage/fs_errors.h"

namespace orvane::server::plugins {

namespace {

// The id rule, compiled on first use and only read afterwards.
const RE2& manifestIDRule() {
  // The pointer is a function-local static, so concurrent first calls compile the pattern once.
  // The object is never deleted, which keeps it usable while other statics are being destroyed at
  // exit.
  static const RE2* const rule = [] {
    RE2::Options opts;
    // Bounds the memory RE2 may use for this pattern and its matching state to 1 MiB (1 << 20
    // bytes).
    opts.set_max_mem(1 << 20);
    opts.set_log_errors(false);
    return new RE2(std::string(kIDPattern), opts);
  }();
  return *rule;
}

base::Error manifestNotAnObject(std::string_view what) {
  return base::errorf("json: {} is not an object", what);
}

// The declarations of a JSON list, each through ReadJSON.
base::Error manifestReadDeclarations(const base::JsonValue& v, std::vector<ModeDeclaration>& out) {
  const auto* list = v.if_array();
  if (!list) return base::Error::New("json: mode rules are not a list");
  // Elements collect in a local list that moves to out only after the last one decodes, so a
  // failure leaves out as it was.
  std::vector<ModeDeclaration> decls;
  for (std::size_t i = 0; i < list->size(); ++i) {
    ModeDeclaration d;
    // The index is zero-based: a bad second element is reported under modes[1].
    if (auto err = ReadJSON((*list)[i], d)) return wrap(err, fmt::format("modes[{}]", i));
    decls.push_back(std::move(d));
  }
  out = std::move(decls);
  return {};
}

bool manifestBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Closes a descriptor on every path out of a read.
struct ManifestFdCloser {
  int fd;
  ~ManifestFdCloser() { ::close(fd); }
};

}  // namespace

bool validID(std::string_view id) {
  // FullMatch covers the whole text, and the piece carries its own length, so id need not end in a
  // NUL. One leading character plus 1 to 63 more gives ids of 2 to 64 characters: "a" fails, "a1"
  // passes, "A1" fails.
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), manifestIDRule());
}

// --- JSON forms ---

void WriteJSON(base::JsonWriter& w, const Entry& v) {
  w.BeginObject();
  w.MemberOmitEmpty("rules", v.rules);
  w.MemberOmitEmpty("wasm", v.wasm);
  w.MemberOmitEmpty("js", v.js);
  w.MemberOmitEmpty("css", v.css);
  w.MemberOmitEmpty("assets", v.assets);
  w.MemberOmitEmpty("sidecar", v.sidecar);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScannerRules& v) {
  w.BeginObject();
  w.MemberOmitEmpty("entityType", v.entityType);
  w.MemberOmitEmpty("detectedType", v.detectedType);
  w.MemberOmitEmpty("titlePattern", v.titlePattern);
  w.MemberOmitEmpty("titleTemplate", v.titleTemplate);
  w.MemberOmitEmpty("attrs", v.attrs);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ModeDeclaration& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("extensions", v.extensions);
  w.MemberOmitEmpty("libraryTypes", v.libraryTypes);
  w.MemberOmitEmpty("entityTypes", v.entityTypes);
  w.MemberOmitEmpty("relationshipTypes", v.relationshipTypes);
  w.MemberOmitEmpty("nav", v.nav);
  w.Member("scanner", v.scanner);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Manifest& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("version", v.version);
  w.Member("type", v.type);
  w.MemberOmitEmpty("description", v.description);
  w.MemberOmitEmpty("author", v.author);
  w.MemberOmitEmpty("homepage", v.homepage);
  w.MemberOmitEmpty("permissions", v.permissions);
  w.Member("entry", v.entry);
  w.MemberOmitEmpty("modes", v.modes);
  w.MemberOmitEmpty("enabledByDefault", v.enabledByDefault);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Plugin& v) {
  w.BeginObject();
  w.Member("manifest", v.manifest);
  w.Member("enabled", v.enabled);
  w.MemberOmitEmpty("error", v.error);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, Entry& out) {
  const auto* obj = v.if_object();
  if (!obj) return manifestNotAnObject("entry");
  // Only the first row spells out std::pair: the list's element type is deduced from it and the
  // bare rows convert to it, so every field here must be a std::string. Reading stops at the first
  // error, with the fields before it already stored in out.
  for (auto [key, field] : {std::pair{"rules", &out.rules},
                            {"wasm", &out.wasm},
                            {"js", &out.js},
                            {"css", &out.css},
                            {"assets", &out.assets},
                            {"sidecar", &out.sidecar}}) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  return {};
}

base::Error ReadJSON(const base::JsonValue& v, ScannerRules& out) {
  const auto* obj = v.if_object();
  if (!obj) return manifestNotAnObject("scanner");
  for (auto [key, field] : {std::pair{"entityType", &out.entityType},
                            {"detectedType", &out.detectedType},
                            {"titlePattern", &out.titlePattern},
                            {"titleTemplate", &out.titleTemplate}}) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  base::JsonObject attrs;
  // The attributes are taken as a raw object first so that each value's type can be checked by
  // name: {"attrs": {"year": 5}} fails with "json: member attrs.year is not a string". out.attrs
  // is replaced only once every value has passed.
  if (auto err = base::ReadMember(*obj, "attrs", attrs)) return err;
  std::map<std::string, std::string> read;
  for (const auto& member : attrs) {
    const auto* text = member.value().if_string();
    if (!text) return base::errorf("json: member attrs.{} is not a string", member.key());
    read[std::string(member.key())] = std::string(*text);
  }
  out.attrs = std::move(read);
  return {};
}

base::Error ReadJSON(const base::JsonValue& v, ModeDeclaration& out) {
  const auto* obj = v.if_object();
  if (!obj) return manifestNotAnObject("mode declaration");
  if (auto err = base::ReadMember(*obj, "id", out.id)) return err;
  if (auto err = base::ReadMember(*obj, "name", out.name)) return err;
  // Extensions are plain strings and go through ReadMember; the lists of records below need
  // ReadMemberList, and the nested scanner ReadMemberRecord. A new field has to use the reader
  // that fits its shape.
  if (auto err = base::ReadMember(*obj, "extensions", out.extensions)) return err;
  if (auto err = base::ReadMemberList(*obj, "libraryTypes", out.libraryTypes)) return err;
  if (auto err = base::ReadMemberList(*obj, "entityTypes", out.entityTypes)) return err;
  if (auto err = base::ReadMemberList(*obj, "relationshipTypes", out.relationshipTypes)) {
    return err;
  }
  if (auto err = base::ReadMemberList(*obj, "nav", out.nav)) return err;
  return base::ReadMemberRecord(*obj, "scanner", out.scanner);
}

base::Error ReadJSON(const base::JsonValue& v, Manifest& out) {
  const auto* obj = v.if_object();
  if (!obj) return manifestNotAnObject("manifest");
  for (auto [key, field] : {std::pair{"id", &out.id},
                            {"name", &out.name},
                            {"version", &out.version},
                            {"type", &out.type},
                            {"description", &out.description},
                            {"author", &out.author},
                            {"homepage", &out.homepage}}) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  if (auto err = base::ReadMember(*obj, "permissions", out.permissions)) return err;
  if (auto err = base::ReadMemberRecord(*obj, "entry", out.entry)) return err;
  if (auto err = base::ReadMemberList(*obj, "modes", out.modes)) return err;
  return base::ReadMember(*obj, "enabledByDefault", out.enabledByDefault);
}

// --- vocabularies ---

std::string normalizeType(std::string_view type) {
  // Trimming and lower-casing come before the alias tests, so " Widget " ends as "ui". A word that
  // is no alias is returned in this cleaned form, and ValidateManifest later rejects it if it is
  // unknown.
  std::string t = base::ToLowerSimple(base::TrimSpace(type));
  if (t == "scraper") return "provider";
  if (t == "analyzer") return "processor";
  if (t == "widget") return "ui";
  return t;
}

bool isClientType(std::string_view type) {
  // Compares exactly, without normalising: "widget" or "UI" gives false, so pass a type that has
  // been through normalizeType.
  return type == "ui" || type == "theme" || type == "visualizer" || type == "content-pack";
}

bool hasPermission(const Manifest& m, std::string_view permission) {
  for (const auto& p : m.permissions) {
    // Only the manifest's entry is trimmed, not the argument: a listed " exec " grants "exec", but
    // "Exec" does not. ValidateManifest trims the same way, so an entry it accepts is also found
    // here.
    if (base::TrimSpace(p) == permission) return true;
  }
  return false;
}

base::Result<Manifest> decodeManifest(std::string_view bytes) {
  Manifest m;
  if (auto err = base::FromJSON(bytes, m)) return err;
  // Only these three fields and the type are cleaned. Permissions, entry paths and mode fields
  // keep their text as written, and the code that uses them does its own trimming or refuses the
  // blanks.
  m.id = std::string(base::TrimSpace(m.id));
  m.name = std::string(base::TrimSpace(m.name));
  m.version = std::string(base::TrimSpace(m.version));
  m.type = normalizeType(m.type);
  return m;
}

base::Error ValidateManifest(std::string_view folderName, const Manifest& m) {
  // Messages accumulate instead of returning at the first fault, so one pass shows the author
  // everything: a manifest lacking both name and version yields "name is required; version is
  // required" among its messages.
  std::vector<std::string> msgs;
  const std::string_view id = base::TrimSpace(m.id);
  if (!validID(id)) msgs.push_back(fmt::format("id must match {}", kIDPattern));
  // An empty folderName skips the comparison, for a caller with no folder to compare. A blank id
  // skips it too, since the id rule above has already reported it.
  if (!folderName.empty() && !id.empty() && folderName != id) {
    msgs.emplace_back("manifest id must match folder name");
  }
  if (manifestBlank(m.name)) msgs.emplace_back("name is required");
  if (manifestBlank(m.version)) msgs.emplace_back("version is required");

  const Entry& e = m.entry;
  // The type is compared with the normalised names only, so m should come from decodeManifest; a
  // raw "scraper" would fall through to the unknown type message. These branches test whether an
  // entry is set, not whether its file exists.
  if (m.type == "mode") {
    if (m.modes.empty() && e.rules.empty() && e.wasm.empty()) {
      msgs.emplace_back("mode requires modes[], entry.rules, or entry.wasm");
    }
  } else if (m.type == "provider") {
    if (e.rules.empty() && e.wasm.empty()) {
      msgs.emplace_back("provider requires entry.rules or entry.wasm");
    }
  } else if (m.type == "processor") {
    if (e.wasm.empty() && e.sidecar.empty()) {
      msgs.emplace_back("processor requires entry.wasm or entry.sidecar");
    }
  } else if (m.type == "ui" || m.type == "visualizer") {
    if (e.js.empty()) msgs.push_back(m.type + " requires entry.js");
  } else if (m.type == "theme") {
    if (e.css.empty()) msgs.emplace_back("theme requires entry.css");
  } else if (m.type == "content-pack") {
    if (e.assets.empty()) msgs.emplace_back("content-pack requires entry.assets");
  } else {
    // A missing type ends here as well, since there is no separate check for a blank one.
    msgs.push_back("unknown type " + m.type);
  }

  for (const std::string* path : {&e.rules, &e.wasm, &e.js, &e.css, &e.assets, &e.sidecar}) {
    // A purely lexical test that touches no file; links are resolved later by confinedPath. An
    // entry of only spaces counts as set in the type checks above but is refused here, because
    // cleanRelPath returns nothing for a blank path.
    if (!path->empty() && !cleanRelPath(*path)) {
      msgs.push_back("entry path is not confined: " + *path);
    }
  }

  // A permission missing from this list makes the manifest invalid, so a new one must be added
  // here. Keep the array size equal to the number of names: spare slots would hold empty views,
  // which a blank permission would match.
  static constexpr std::array<std::string_view, 6> kPermissions = {
      "network", "library-read", "plugin-read", "kv-store", "exec", "wasm"};
  for (const auto& p : m.permissions) {
    const std::string_view t = base::TrimSpace(p);
    if (std::find(kPermissions.begin(), kPermissions.end(), t) == kPermissions.end()) {
      msgs.push_back("unknown permission " + p);
    }
  }

  for (std::size_t i = 0; i < m.modes.size(); ++i) {
    const ModeDeclaration& d = m.modes[i];
    if (manifestBlank(d.id)) {
      msgs.push_back(fmt::format("modes[{}].id is required", i));
    } else if (!validID(d.id)) {
      // Mode ids are tested untrimmed, unlike the plug-in id: " film" fails here, while a plug-in
      // id written that way is trimmed before its test.
      msgs.push_back(fmt::format("modes[{}].id must match {}", i, kIDPattern));
    }
    if (manifestBlank(d.name)) msgs.push_back(fmt::format("modes[{}].name is required", i));
  }

  if (msgs.empty()) return {};
  return base::Error::New(fmt::format("{}", fmt::join(msgs, "; ")));
}

// --- the mode rules file ---

base::Result<std::vector<ModeDeclaration>> loadModeRules(std::string_view pluginDir,
                                                         std::string_view rulesPath) {
  // The checks run from cheap to costly: the text of the path, then its real location, then a
  // size-capped read, and only then parsing. Each step uses the previous one's result, so the file
  // opened is the resolved path and not the manifest's text.
  auto rel = cleanRelPath(rulesPath);
  if (!rel) return base::Error::New("unconfined rules path");
  auto path = confinedPath(pluginDir, *rel);
  if (!path) return base::Error::New("rules path escapes plugin directory");
  auto bytes = readSmallFile(*path, kMaxRulesFileBytes);
  if (!bytes) return bytes.error();
  auto parsed = base::ParseJson(*bytes);
  if (!parsed) return parsed.error();

  // An object with at least one declaration, else a bare list (which may
  // be empty); an object without declarations ends in the list's error.
  if (const auto* obj = parsed->if_object()) {
    std::vector<ModeDeclaration> decls;
    // An error converts to true, so this returns only when the list decoded and is not empty. A
    // bad declaration inside "modes" is not reported itself: control falls to the list reader,
    // which answers "json: mode rules are not a list".
    if (!base::ReadMemberList(*obj, "modes", decls) && !decls.empty()) return decls;
  }
  std::vector<ModeDeclaration> decls;
  if (auto err = manifestReadDeclarations(*parsed, decls)) return err;
  return decls;
}

std::string checkRulesDeclarations(const std::vector<ModeDeclaration>& decls) {
  for (const auto& d : decls) {
    if (manifestBlank(d.id) || !validID(d.id)) {
      return fmt::format("mode rules: mode id must match {}", kIDPattern);
    }
    if (manifestBlank(d.name)) return "mode rules: mode name is required";
  }
  // An empty list passes too, as there is nothing to test.
  return "";
}

// --- confinement helpers ---

std::optional<std::string> cleanRelPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  // Must precede the absolute test, so that "\etc" becomes "/etc" and is refused.
  std::replace(p.begin(), p.end(), '\\', '/');
  // On this platform a path is absolute exactly when it begins with "/".
  if (p.empty() || p.front() == '/') return std::nullopt;
  std::string cleaned = base::CleanSlashPath(p);
  // Cleaning folds inner ".." steps first, so a leading one means the path really climbs out:
  // "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b". Testing for "../" with
  // its slash keeps a name such as "..data" allowed.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
  return cleaned;
}

std::optional<std::string> confinedPath(std::string_view root, std::string_view rel) {
  // c_str() would end at an embedded NUL, so the path resolved would be shorter than the text that
  // was checked.
  if (root.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[PATH_MAX];
  // The root is resolved as well, because the target comes back with its links resolved and could
  // not match a root still spelled through a link. buf is reused for the target, hence the copy
  // into realRoot.
  if (::realpath(std::string(root).c_str(), buf) == nullptr) return std::nullopt;
  const std::string realRoot(buf);
  const std::string joined = realRoot + "/" + std::string(rel);
  if (::realpath(joined.c_str(), buf) == nullptr) return std::nullopt;
  std::string target(buf);
  if (target == realRoot) return target;
  // The trailing slash stops a sibling from matching: with root "/p/ab", the target "/p/abc/x"
  // begins with "/p/ab" but not with "/p/ab/". A root of "/" already ends in one, and "//" would
  // match nothing.
  const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target;
}

base::Result<std::string> readSmallFile(std::string_view path, int64_t limit) {
  auto fd = access::openConfinedFile(path);
  if (!fd) return fd.error();
  ManifestFdCloser closer{*fd};
  std::string out;
  // One byte beyond the limit is enough to tell a full file from an oversized one: with limit 10,
  // a 10-byte file stops at its end and is returned, while a longer one yields 11 bytes and is
  // refused. A negative limit refuses even an empty file, since 0 is greater than -1.
  const auto want = static_cast<std::size_t>(limit < 0 ? 0 : limit) + 1;
  char buf[65536];
  while (out.size() < want) {
    // A read may return fewer bytes than asked, so the request is recomputed each round from what
    // is still wanted, and out never grows past want.
    const std::size_t n = std::min(sizeof buf, want - out.size());
    ssize_t got;
    do {
      // A signal can interrupt the read before any data arrives; that is retried and not reported
      // as a failure.
      got = ::read(*fd, buf, n);
    } while (got < 0 && errno == EINTR);
    // The error takes errno before closer runs, so the close cannot overwrite it.
    if (got < 0) return storage::PathError("read", path, errno);
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  if (static_cast<int64_t>(out.size()) > limit) return base::Error::New("file too large");
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view trimmed = base::TrimSpace(t);
    // Returns a copy, so the result does not depend on the lifetime of the arguments: {" ", " Film
    // ", "x"} gives "Film".
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace orvane::server::plugins
