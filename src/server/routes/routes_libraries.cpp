// The library endpoints: list, create, update and delete libraries. Folders
// are stored only in canonical form, so that one folder written two ways
// (trailing slash, file URI or plain path, "." and "..", a symbolic link)
// is one folder.
#include "server/routes/routes_libraries.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/access/confinement.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"
#include "storage/file_uri.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"

namespace orvane::server::routes {

using access::canonicalFolderURI;
using access::canonicalSMBURI;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::size_t kMaxLibraryBody = 65536;

// The request body as a JSON object; at most the first 64 KiB are read.
base::Result<base::JsonObject> decodeBody(Request& r) {
  // A body longer than the limit arrives cut short, so an object that runs past it no longer
  // parses and ends in the same error path as malformed JSON.
  auto parsed = base::ParseJson(r.Body(kMaxLibraryBody));
  if (!parsed) return parsed.error();
  // Valid JSON such as an array or a bare string is refused here, because the callers read their
  // fields by member name.
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  return parsed->as_object();
}

}  // namespace

base::Result<std::vector<core::LibraryFolder>> LibraryRoutes::resolveLibraryFolders(
    const base::Context& ctx, const std::vector<std::string>& folders) {
  std::vector<core::LibraryFolder> out;
  std::set<std::string> taken;
  for (const auto& raw : folders) {
    std::string text(base::TrimSpace(raw));
    // Blank entries are skipped, not refused. A list of nothing but blanks therefore fails only at
    // the final empty check.
    if (text.empty()) continue;
    if (text.starts_with("smb://")) {
      auto loc = storage::ParseSMB(text);
      if (!loc) return base::errorf("invalid smb folder {}: {}", text, loc.error().message());
      std::string canonical = canonicalSMBURI(loc->host, loc->share, loc->path);
      // The resolver is needed only for shares, so local folders still resolve when Storage is
      // null.
      if (Storage == nullptr) return base::Error::New("smb not available: no storage resolver");
      auto provider = Storage->For(canonical);
      if (!provider) return base::errorf("smb not available: {}", provider.error().message());
      // A new share must be reachable at this moment and be a directory, or the whole request
      // fails. This is why updates keep stored folders away from this method.
      auto st = (*provider)->Stat(ctx, canonical);
      if (!st) return base::errorf("cannot access smb folder {}: {}", text, st.error().message());
      if (!st->isDir) return base::errorf("smb folder is not a directory: {}", text);
      // Duplicates are judged on the canonical URI, not on the text as typed, which is used only
      // in error messages.
      if (taken.insert(canonical).second) {
        core::LibraryFolder f;
        f.uri = canonical;
        f.kind = "smb";
        out.push_back(std::move(f));
      }
      continue;
    }
    // Plain paths become file URIs; other schemes fail as folders below.
    // A relative path would name a folder under wherever the server happens
    // to run (and its file URI would read as one with a host).
    const bool plain = text.find("://") == std::string::npos;
    if (plain && !text.starts_with("/")) {
      return base::errorf("invalid folder {}: folder must be an absolute path", text);
    }
    std::string uri = plain ? storage::FileURI(text) : text;
    base::Result<std::string> canonical =
        uri.starts_with("file://")
            ? canonicalFolderURI(uri)
            : base::Result<std::string>(base::Error::New("unsupported folder scheme"));
    if (!canonical) return base::errorf("invalid folder {}: {}", text, canonical.error().message());
    if (taken.insert(*canonical).second) {
      core::LibraryFolder f;
      f.uri = *canonical;
      f.kind = std::string(core::kFolderKindLocal);
      out.push_back(std::move(f));
    }
  }
  if (out.empty()) return base::Error::New("at least one folder is required");
  return out;
}

base::Result<std::vector<core::LibraryFolder>> LibraryRoutes::resolveUpdatedLibraryFolders(
    const base::Context& ctx, const std::vector<std::string>& folders,
    const core::Library& stored) {
  std::vector<core::LibraryFolder> out;
  std::set<std::string> taken;
  for (const auto& raw : folders) {
    std::string text(base::TrimSpace(raw));
    if (text.empty()) continue;
    const core::LibraryFolder* kept = nullptr;
    for (const auto& f : stored.folders) {
      // Only the exact stored URI counts as kept. Another spelling of the same folder is resolved
      // like a new one, so for a share it needs the storage to answer. The pointer stays valid
      // because stored is not changed here.
      if (f.uri == text) kept = &f;
    }
    if (kept != nullptr) {
      // A stored folder is kept as it is, without touching its storage
      // (an offline share keeps its folders).
      if (taken.insert(kept->uri).second) out.push_back(*kept);
      continue;
    }
    // Each call resolves a single entry and starts with its own empty duplicate set, so repeats
    // across entries are caught by the set in this method.
    auto resolved = resolveLibraryFolders(ctx, {text});
    if (!resolved) return resolved.error();
    for (auto& f : *resolved) {
      if (taken.insert(f.uri).second) out.push_back(std::move(f));
    }
  }
  if (out.empty()) return base::Error::New("at least one folder is required");
  return out;
}

void LibraryRoutes::listLibraries(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  // Without a policy nothing is written here; the reply is left to requirePolicy, which was handed
  // the writer.
  if (!policy) return;
  if (Store == nullptr) {
    writeErr(w, 500, "catalogue unavailable");
    return;
  }
  auto libs = Store->libraries().ListLibraries(r.ctx);
  if (!libs) {
    writeErr(w, 500, libs.error());
    return;
  }
  base::JsonWriter j;
  j.BeginArray();
  if (policy->All) {
    // Reachability is for those who administer every library; the list
    // waits for the probes only when asked to refresh.
    for (const auto& view : health_.libraryViews(r.ctx, *libs, r.QueryValue("refresh") == "1")) {
      j.Write(view);
    }
  } else {
    // A member sees only the libraries its grants allow, and not where
    // their folders are on the server's disks or shares.
    for (auto& lib : *libs) {
      if (!policy->AllowsLibrary(lib.id)) continue;
      // Only the URI is blanked. The folder entries stay, so their number and kind are unchanged.
      for (auto& folder : lib.folders) folder.uri.clear();
      j.Write(lib);
    }
  }
  j.EndArray();
  writeJSONText(w, 200, j.str());
}

void LibraryRoutes::createLibrary(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::string name, modeId, type;
  std::vector<std::string> folders;
  // All four reads run before the loop starts, and the first error in the listed order is the one
  // reported.
  for (auto err :
       {base::ReadMember(*body, "name", name), base::ReadMember(*body, "modeId", modeId),
        base::ReadMember(*body, "type", type), base::ReadMember(*body, "folders", folders)}) {
    if (err) {
      writeErr(w, 400, err);
      return;
    }
  }
  // A null registry gives the same 400 as a mode it does not know.
  if (Registry == nullptr || !Registry->Get(modeId)) {
    writeErr(w, 400, "unknown mode " + modeId);
    return;
  }
  // Catches an empty list early. A list such as [" "] passes here and gets the same message from
  // resolveLibraryFolders.
  if (folders.empty()) {
    writeErr(w, 400, "at least one folder is required");
    return;
  }
  auto resolved = resolveLibraryFolders(r.ctx, folders);
  if (!resolved) {
    writeErr(w, 400, resolved.error());
    return;
  }
  if (Store == nullptr) {
    writeErr(w, 500, "catalogue unavailable");
    return;
  }
  core::Library lib;
  lib.name = name;
  lib.modeId = modeId;
  lib.type = type;
  lib.folders = std::move(*resolved);
  auto created = Store->libraries().CreateLibrary(r.ctx, std::move(lib));
  if (!created) {
    writeErr(w, 500, created.error());
    return;
  }
  // The reply is built from what the store returned, as lib has been moved from.
  writeJSON(w, 201, *created);
}

void LibraryRoutes::updateLibrary(ResponseWriter& w, Request& r) {
  if (Store == nullptr) {
    writeErr(w, 500, "catalogue unavailable");
    return;
  }
  const std::string rawId = r.PathValue("id");
  std::string id(base::TrimSpace(rawId));
  // The library is looked up before the body is read, so an unknown id answers 404 even when the
  // body is malformed. The result has two layers: an error means the lookup failed, an empty value
  // means there is no such library.
  auto stored = Store->libraries().GetLibrary(r.ctx, id);
  if (!stored) {
    writeErr(w, 500, stored.error());
    return;
  }
  if (!*stored) {
    writeErr(w, 404, "library not found");
    return;
  }
  auto body = decodeBody(r);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::string name, visibility;
  std::vector<std::string> folders;
  for (auto err :
       {base::ReadMember(*body, "name", name), base::ReadMember(*body, "visibility", visibility),
        base::ReadMember(*body, "folders", folders)}) {
    if (err) {
      writeErr(w, 400, err);
      return;
    }
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) {
    writeErr(w, 400, "library name is required");
    return;
  }
  if (folders.empty()) {
    writeErr(w, 400, "at least one folder is required");
    return;
  }
  auto resolved = resolveUpdatedLibraryFolders(r.ctx, folders, **stored);
  if (!resolved) {
    writeErr(w, 400, resolved.error());
    return;
  }
  // Starting from the stored copy keeps the fields an update does not set, such as the mode and
  // type; a "modeId" in the body is never read.
  core::Library lib = **stored;
  lib.name = name;
  lib.folders = std::move(*resolved);
  // Any other value, including an empty one, leaves the stored visibility as it was.
  if (visibility == "visible" || visibility == "hidden") lib.visibility = visibility;
  auto updated = Store->libraries().UpdateLibrary(r.ctx, std::move(lib));
  if (!updated) {
    // The library can disappear between the lookup above and this write, so a missing row is
    // answered as 404, not as a server error.
    if (base::Is(updated.error(), base::sqlite::kErrNoRows)) {
      writeErr(w, 404, "library not found");
    } else {
      writeErr(w, 500, updated.error());
    }
    return;
  }
  writeJSON(w, 200, *updated);
}

void LibraryRoutes::deleteLibrary(ResponseWriter& w, Request& r) {
  if (Store == nullptr) {
    writeErr(w, 500, "catalogue unavailable");
    return;
  }
  const std::string rawId = r.PathValue("id");
  std::string id(base::TrimSpace(rawId));
  // The hook is optional and runs before the delete, so scans are told to stop while the library
  // still exists. It is called even for an id that then turns out to be unknown.
  if (stopScans_) stopScans_(id);
  if (auto err = Store->libraries().DeleteLibrary(r.ctx, id)) {
    if (base::Is(err, base::sqlite::kErrNoRows)) {
      writeErr(w, 404, "library not found");
    } else {
      writeErr(w, 500, err);
    }
    return;
  }
  writeJSONText(w, 200, R"({"deleted":true})");
}

}  // namespace orvane::server::routes
