// The related view over the entity reads, and the unmatched-file routes over
// the libraries facet with the file removal on local disk.
#include "server/routes/routes_unmatched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/access/confinement.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using access::canonRoots;
using access::confinedPath;
using access::kErrOutsideRoots;
using access::openConfinedFile;
using access::policyFromContext;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::size_t kMaxUnmatchedBody = 65536;
// Counts the ids as sent, duplicates included. The 400 text in deleteBrokenUnmatched spells out
// the same number and has to change with it.
constexpr std::size_t kMaxDeleteIDs = 200;
constexpr int64_t kDefaultUnmatchedLimit = 200;

// The reasons a broken file stays where it is.
constexpr std::string_view kNotMounted = "file is not on a mounted path; delete it at the source";
// Used for a link at the file's own name, which lstat reports as a link whatever it points to.
constexpr std::string_view kSymbolicLink = "file is a symbolic link; delete it at the source";
constexpr std::string_view kNotRegular = "file is not a regular file";
constexpr std::string_view kOutsideLibrary = "file is not under a folder of its library";
// Given when either look at the file, by path or through the open descriptor, finds a size other
// than 0.
constexpr std::string_view kNoLongerEmpty = "file is no longer zero bytes on disk";
constexpr std::string_view kChangedOnDisk = "file changed while deleting; rescan and retry";

// A body of null counts as an empty object, so it gets past this point and is refused later by the
// handler's check for required members. An array, string or number is an error here.
base::Result<base::JsonObject> decodeBody(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxUnmatchedBody));
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return base::JsonObject();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  return std::move(parsed->get_object());
}

// The body as a JSON object; nullopt after answering 400 with the JSON
// reader's message.
std::optional<base::JsonObject> objectBody(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r);
  if (!body) {
    writeErr(w, 400, body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

// True means the 500 has already been written, so the caller must return at once without touching
// the response again.
bool storeMissing(ResponseWriter& w, const graph::Store* store) {
  if (store != nullptr) return false;
  writeErr(w, 500, kErrNotAvailable);
  return true;
}

// A limit of digits only is its value (saturating, so that an enormous one
// stays out of the store's range); anything else is the default.
int64_t unmatchedLimit(std::string_view text) {
  if (text.empty()) return kDefaultUnmatchedLimit;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultUnmatchedLimit;
    // The bound leaves room for one more digit, since n * 10 + 9 must not exceed the maximum of
    // 9223372036854775807. The largest n let through is 922337203685477579, which gives at most
    // 5799 in the last four digits against 5807.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10)
      return std::numeric_limits<int64_t>::max();
    n = n * 10 + (c - '0');
  }
  // No range check happens here: "50" gives 50, "0" gives 0 and "007" gives 7, while "-5" and "5x"
  // have already returned the default of 200.
  return n;
}

// --- the assign body ---

struct AssignBody {
  // Kept as sent; assignUnmatched trims it, so an id of spaces only counts as absent.
  std::string entityId;
  std::string role;
  // Empty when the member is missing or null, which assignUnmatched must tell apart from a create
  // with blank fields: the two are refused with different messages.
  std::optional<core::Entity> create;
  std::vector<core::ExternalID> externalIds;
};

// The create member: type, canonical name and sort name trimmed, the
// attributes as given; modeId is accepted and has no effect.
base::Error readCreate(const base::JsonObject& body, std::optional<core::Entity>& out) {
  auto it = body.find("create");
  // Absent and null are both fine and leave out untouched.
  if (it == body.end() || it->value().is_null()) return base::Error();
  const base::JsonObject* obj = it->value().if_object();
  if (obj == nullptr) return base::Error::New("json: member create is not an object");
  core::Entity e;
  // An Error is true when it holds a failure, so the chain stops at the first member that cannot
  // be read and that error is the one reported.
  base::Error err = base::ReadMember(*obj, "type", e.type);
  if (!err) err = base::ReadMember(*obj, "canonicalName", e.canonicalName);
  if (!err) err = base::ReadMember(*obj, "sortName", e.sortName);
  if (!err) err = base::ReadMember(*obj, "attrs", e.attrs);
  if (err) return base::wrap(err, "create");
  e.type = std::string(base::TrimSpace(e.type));
  e.canonicalName = std::string(base::TrimSpace(e.canonicalName));
  e.sortName = std::string(base::TrimSpace(e.sortName));
  // out is set only after all members were read, so a failed call never leaves a half-filled
  // entity behind.
  out = std::move(e);
  return base::Error();
}

// Checks the form of the members only. Whether an entity id or a usable create is present is
// decided in assignUnmatched, after the file has been looked up.
base::Result<AssignBody> readAssignBody(const base::JsonObject& body) {
  AssignBody out;
  base::Error err = base::ReadMember(body, "entityId", out.entityId);
  if (!err) err = base::ReadMember(body, "role", out.role);
  if (!err) err = readCreate(body, out.create);
  if (!err) err = base::ReadMemberList(body, "externalIds", out.externalIds);
  if (err) return err;
  return out;
}

// --- deleting broken files ---

struct DeleteOutcome {
  // The id exactly as the client sent it, not trimmed, so that the client can match outcomes to
  // its request.
  std::string fileId;
  // Stays empty, and so out of the JSON, when no file was found for the id.
  std::string path;
  std::string status;
  std::string reason;
};

// A deleted file has no reason and a file not found has no path, and the empty member is left out:
// {"fileId":"f1","path":"/films/a.mkv","status":"deleted"}.
void WriteJSON(base::JsonWriter& w, const DeleteOutcome& v) {
  w.BeginObject();
  w.Member("fileId", v.fileId);
  w.MemberOmitEmpty("path", v.path);
  w.Member("status", v.status);
  w.MemberOmitEmpty("reason", v.reason);
  w.EndObject();
}

// The POSIX path of a local file URI; nullopt for any other location: not a
// file URI, no path, a host part ("//host/..." would name a share, not a
// mounted path here) or a path that is not absolute.
std::optional<std::string> mountedPath(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  std::string path = storage::LocalPath(uri);
  // With the host check this refuses "//nas/a.mkv", which begins with a slash and would otherwise
  // pass as an absolute path.
  if (path.empty() || !path.starts_with("/") || path.starts_with("//")) return std::nullopt;
  return path;
}

// Takes the error number as an argument because errno may be overwritten by a later call; callers
// copy it first.
std::string statFailure(std::string_view path, int errnum) {
  return "cannot stat file: " + storage::PathError("stat", path, errnum).message();
}

// Removes the empty regular file at path (the file URI uri) when it lies
// under one of the library's canonical roots. nullopt when the file is gone
// from disk, removed now or already absent; otherwise why it stays.
//
// The first look does not follow a final link, so a link is never taken
// for its target. The file is then opened as the confinement resolved it,
// without following a link and with the descriptor's own location checked,
// and the open file must still be a regular file of size 0 that is the
// one at the path when it is unlinked.
std::optional<std::string> removeEmptyLocalFile(const std::string& path, std::string_view uri,
                                                const std::vector<std::string>& roots) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int errnum = errno;
    // A file that is already gone counts as removed, so the caller goes on to delete its catalogue
    // row.
    if (base::Is(storage::ErrnoError(errnum), storage::kErrNotExist)) return std::nullopt;
    return statFailure(path, errnum);
  }
  // The link test comes first to give the more exact reason: lstat reports a link as not regular,
  // so the next test would also catch it, with a vaguer text.
  if (S_ISLNK(st.st_mode)) return std::string(kSymbolicLink);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (st.st_size != 0) return std::string(kNoLongerEmpty);

  // lstat left only the last component unfollowed; directories above it may still be links. From
  // here on the resolved path is used in place of the one from the URI.
  auto confined = confinedPath(uri, roots);
  if (!confined) return std::string(kOutsideLibrary);
  const std::string resolved = storage::LocalPath(*confined);
  auto fd = openConfinedFile(resolved);
  if (!fd) {
    // The failures of the open are told apart: gone from disk is success, a location now outside
    // the roots means the file moved after the check above, and an error that carries no errno is
    // reported as not a regular file. What remains is a system error, passed on with its message.
    if (base::Is(fd.error(), storage::kErrNotExist)) return std::nullopt;
    if (base::Is(fd.error(), kErrOutsideRoots)) return std::string(kChangedOnDisk);
    if (storage::ErrnoOf(fd.error()) == 0) return std::string(kNotRegular);
    return "cannot stat file: " + fd.error().message();
  }
  struct stat opened {};
  const int rc = ::fstat(*fd, &opened);
  // Saved before close, which may set errno itself.
  const int fstatErr = errno;
  ::close(*fd);
  if (rc != 0) return statFailure(resolved, fstatErr);
  // Type and size are checked again on the open file, since it may have been replaced or written
  // to after the first lstat.
  if (!S_ISREG(opened.st_mode)) return std::string(kNotRegular);
  if (opened.st_size != 0) return std::string(kNoLongerEmpty);
  struct stat current {};
  if (::lstat(resolved.c_str(), &current) != 0) {
    const int errnum = errno;
    if (base::Is(storage::ErrnoError(errnum), storage::kErrNotExist)) return std::nullopt;
    return statFailure(resolved, errnum);
  }
  // Device and inode together identify a file; an inode number alone can occur on two file
  // systems. If another file has taken the name since the open, the pair differs and nothing is
  // removed.
  if (current.st_dev != opened.st_dev || current.st_ino != opened.st_ino) {
    return std::string(kChangedOnDisk);
  }
  if (::unlink(resolved.c_str()) != 0) {
    const int errnum = errno;
    // Someone else removed the file between the lstat and this call; the result is the one wanted,
    // so it is not a failure.
    if (base::Is(storage::ErrnoError(errnum), storage::kErrNotExist)) return std::nullopt;
    return "delete failed: " + storage::PathError("remove", resolved, errnum).message();
  }
  return std::nullopt;
}

}  // namespace

// --- the related view ---

void RelatedRoutes::getRelated(ResponseWriter& w, Request& r) {
  // Exactly one of built and policy holds the policy used below. Both live until the function
  // returns, which keeps the reference p valid.
  std::optional<AccessPolicy> built;
  std::shared_ptr<const AccessPolicy> policy = policyFromContext(r.ctx);
  if (!policy) {
    // Called without the gate: the caller's own policy.
    built = access_.requirePolicy(w, r);
    if (!built) return;
  }
  const AccessPolicy& p = policy ? *policy : *built;
  if (storeMissing(w, store_)) return;

  const std::string id = r.PathValue("id");
  // The result has two levels: an error is a store failure and gives 500, while a successful read
  // without an entity gives 404.
  auto entity = store_->reads().Entity(r.ctx, id);
  if (!entity) {
    writeErr(w, 500, entity.error());
    return;
  }
  if (!*entity) {
    writeErr(w, 404, "not found");
    return;
  }
  const std::string relType = r.QueryValue("type");
  const std::string dir = r.QueryValue("dir");
  std::vector<core::Entity> lists[2];  // outgoing, incoming
  // The first pass reads outgoing relations into lists[0], the second incoming ones into lists[1].
  // With dir "in" the first pass is skipped and "outgoing" is written as an empty list. A dir
  // other than "in" or "out", the empty one included, keeps both.
  for (const bool outgoing : {true, false}) {
    if (dir == (outgoing ? "in" : "out")) continue;
    auto related = store_->reads().Related(r.ctx, id, relType, outgoing);
    if (!related) {
      writeErr(w, 500, related.error());
      return;
    }
    // A policy that covers everything needs no filtering. Otherwise the list is replaced by its
    // filtered form, and that step can fail too, so related is checked a second time.
    if (!p.All) {
      related = access_.filterEntities(r.ctx, &p, std::move(*related));
      if (!related) {
        writeErr(w, 500, related.error());
        return;
      }
    }
    lists[outgoing ? 0 : 1] = std::move(*related);
  }
  // Writing starts only after both lists are complete, so that a failure in the second pass can
  // still be answered with 500.
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("entity", **entity);
  jw.MemberArray("outgoing", lists[0]);
  jw.MemberArray("incoming", lists[1]);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// --- the unmatched files ---

void UnmatchedRoutes::diag(std::string_view kind, base::JsonObject fields) const {
  // The hook may be empty, and calling an empty std::function throws. Events from these routes are
  // recorded as not urgent.
  if (recordDiagEvent_) recordDiagEvent_(kind, false, std::move(fields));
}

// An empty library id stands for all libraries.
void UnmatchedRoutes::unmatchedAll(ResponseWriter& w, Request& r) { writeUnmatched(w, r, ""); }

void UnmatchedRoutes::unmatchedForLibrary(ResponseWriter& w, Request& r) {
  writeUnmatched(w, r, r.PathValue("id"));
}

void UnmatchedRoutes::writeUnmatched(ResponseWriter& w, Request& r, std::string_view libraryId) {
  if (storeMissing(w, store_)) return;
  const int64_t limit = unmatchedLimit(r.QueryValue("limit"));
  // The limit applies to this read only. With 350 unmatched files and no limit given, count is 350
  // and items has 200 entries.
  auto items = store_->libraries().UnmatchedFileDetails(r.ctx, libraryId, limit);
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  auto count = store_->libraries().CountUnmatched(r.ctx, libraryId);
  if (!count) {
    writeErr(w, 500, count.error());
    return;
  }
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("count", *count);
  jw.MemberArray("items", *items);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// Checks run from the request inwards: the body, the file id, the store, the file, then the choice
// of target. A malformed body therefore answers 400 even when the store is missing, and nothing is
// written before all of them pass.
void UnmatchedRoutes::assignUnmatched(ResponseWriter& w, Request& r) {
  auto decoded = objectBody(w, r);
  if (!decoded) return;
  auto body = readAssignBody(*decoded);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  const std::string pathFile = r.PathValue("fileId");
  const std::string fileId(base::TrimSpace(pathFile));
  if (fileId.empty()) {
    writeErr(w, 400, "missing file id");
    return;
  }
  if (storeMissing(w, store_)) return;
  auto file = store_->libraries().FileByID(r.ctx, fileId);
  if (!file) {
    writeErr(w, 404, "file not found");
    return;
  }
  std::string libraryMode;
  // A library that cannot be read does not end the request; the mode stays empty and is passed on
  // that way.
  if (auto lib = store_->libraries().GetLibrary(r.ctx, file->libraryId); lib && *lib) {
    libraryMode = (*lib)->modeId;
  }

  graph::UnmatchedAssignment a;
  a.fileId = fileId;
  a.libraryModeId = libraryMode;
  a.entityId = std::string(base::TrimSpace(body->entityId));
  a.role = body->role;
  a.externalIds = std::move(body->externalIds);
  // An entityId takes precedence: when both are sent, create is ignored and its fields are not
  // checked.
  if (a.entityId.empty() && body->create) {
    // Both were trimmed in readCreate, so a type or name of spaces only is refused here as well.
    if (body->create->type.empty() || body->create->canonicalName.empty()) {
      writeErr(w, 400, "create.type and create.canonicalName are required");
      return;
    }
    a.create = std::move(body->create);
  }
  if (a.entityId.empty() && !a.create) {
    writeErr(w, 400, "entityId or create is required");
    return;
  }

  // On success target holds the id of the entity the file was placed on, which for a create is
  // known only now.
  auto target = store_->libraries().AssignUnmatchedFile(r.ctx, a);
  if (!target) {
    const base::Error& err = target.error();
    // An unknown entity and a mode mismatch are errors in the request and answer 404 and 400;
    // other failures are the store's and answer 500.
    if (base::Is(err, graph::kErrAssignEntityNotFound)) {
      writeErr(w, 404, err);
    } else if (base::Is(err, graph::kErrAssignModeMismatch)) {
      writeErr(w, 400, err);
    } else {
      writeErr(w, 500, err);
    }
    return;
  }
  // Recorded only after the assignment succeeded, so a refused request leaves no event.
  base::JsonObject fields;
  fields["file"] = fileId;
  fields["entity"] = *target;
  fields["path"] = file->path;
  diag("unmatched_assigned", std::move(fields));

  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("fileId", fileId);
  jw.Member("entityId", *target);
  jw.Member("matched", true);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// Only the request as a whole can be refused, before the loop starts. Inside the loop a problem
// with one file becomes a "skipped" entry and the next id is tried, so results has one entry per
// requested id, in order.
void UnmatchedRoutes::deleteBrokenUnmatched(ResponseWriter& w, Request& r) {
  auto body = objectBody(w, r);
  if (!body) return;
  std::vector<std::string> fileIds;
  if (base::Error err = base::ReadMember(*body, "fileIds", fileIds)) {
    writeErr(w, 400, err);
    return;
  }
  if (fileIds.empty() || fileIds.size() > kMaxDeleteIDs) {
    writeErr(w, 400, "fileIds must contain 1-200 ids");
    return;
  }
  if (storeMissing(w, store_)) return;

  graph::Libraries& libraries = store_->libraries();
  // Each library's canonical roots, read once per request.
  std::map<std::string, base::Result<std::vector<std::string>>, std::less<>> rootsByLibrary;
  auto rootsOf =
      [&](const std::string& libraryId) -> const base::Result<std::vector<std::string>>& {
    // Failures are stored as well: if a library's folders cannot be read, its files all get the
    // same reason from a single attempt. The returned reference stays valid while more libraries
    // are added, because inserting into a std::map does not move its elements.
    auto it = rootsByLibrary.find(libraryId);
    if (it == rootsByLibrary.end()) {
      auto folders = libraries.FolderURIs(r.ctx, libraryId);
      base::Result<std::vector<std::string>> roots =
          folders ? base::Result<std::vector<std::string>>(canonRoots(*folders))
                  : base::Result<std::vector<std::string>>(folders.error());
      it = rootsByLibrary.emplace(libraryId, std::move(roots)).first;
    }
    return it->second;
  };

  std::vector<DeleteOutcome> results;
  results.reserve(fileIds.size());
  for (const std::string& requested : fileIds) {
    // Starts as "skipped"; only the end of the loop body, after file and row are both gone,
    // changes it to "deleted".
    DeleteOutcome out{.fileId = requested, .status = "skipped"};
    // Moves out into results, so out must not be used afterwards and each call is followed by
    // continue.
    auto skip = [&](std::string reason) {
      out.reason = std::move(reason);
      results.push_back(std::move(out));
    };
    // Looked up afresh for each entry. An id sent twice is deleted the first time, and the second
    // entry finds no row and is skipped.
    auto file = libraries.FileByID(r.ctx, base::TrimSpace(requested));
    if (!file) {
      skip("file not found");
      continue;
    }
    // Set before the remaining checks, so that their skipped entries name the path too.
    out.path = file->path;
    // The catalogue's size is checked before the disk is touched; removeEmptyLocalFile then checks
    // the size on disk, and both must be 0.
    if (file->size != 0) {
      skip("file is not zero bytes in the library");
      continue;
    }
    auto local = mountedPath(file->uri);
    if (!local) {
      skip(std::string(kNotMounted));
      continue;
    }
    const auto& roots = rootsOf(file->libraryId);
    if (!roots) {
      skip("cannot read the library's folders: " + roots.error().message());
      continue;
    }
    // The disk comes first and the row second. If the row delete then fails, a repeated request
    // finds the file absent, which counts as removed, and gets to the row again. In the opposite
    // order a failed unlink would leave a file the catalogue no longer knows.
    if (auto kept = removeEmptyLocalFile(*local, file->uri, *roots)) {
      skip(std::move(*kept));
      continue;
    }
    auto deleted = libraries.DeleteUnlinkedZeroByteFile(r.ctx, file->id);
    if (!deleted) {
      skip("row delete failed: " + deleted.error().message());
      continue;
    }
    // No error, but the store did not delete the row. The file is already gone from disk at this
    // point, though the entry says skipped.
    if (!*deleted) {
      skip("row changed while deleting; rescan and retry");
      continue;
    }
    base::JsonObject fields;
    fields["file"] = file->id;
    fields["path"] = file->path;
    diag("unmatched_broken_deleted", std::move(fields));
    out.status = "deleted";
    results.push_back(std::move(out));
  }

  base::JsonWriter jw;
  jw.BeginObject();
  jw.MemberArray("results", results);
  jw.EndObject();
  // Answers 200 even when all files were skipped; the client has to read the status of each entry.
  writeJSONText(w, 200, jw.str());
}

}  // namespace orvane::server::routes
