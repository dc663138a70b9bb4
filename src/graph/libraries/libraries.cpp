// Libraries and their root folders: create, update (with the reconciliation
// of the folder list), delete, read back, folder availability after a scan,
// file counts per folder and the most recent file of each library.
//
// A file belongs to a folder when it is in the folder's library and its uri
// is the folder uri or lies below it ("<folder>/..."); a sibling folder whose
// name merely extends the folder's text does not count.
#include "graph/libraries/libraries.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::string_view kVisibilityVisible = "visible";

// Column order is a contract with scanLibrary, which reads by position 0 to 6, so a column added
// or moved here must change there too. The text ends after the table name so that callers can
// append their own WHERE or ORDER BY.
constexpr std::string_view kLibraryColumns =
    "SELECT id,name,mode_id,library_type,visibility,created_at,updated_at FROM libraries";

// One row of the seven library columns.
core::Library scanLibrary(const sql::Row& row) {
  // Folders are not part of the row and stay empty here; ListLibraries and GetLibrary fill them
  // with a second query.
  core::Library lib;
  lib.id = row.Text(0);
  lib.name = row.Text(1);
  lib.modeId = row.Text(2);
  lib.type = row.Text(3);
  lib.visibility = row.Text(4);
  lib.createdAt = parseGraphTime(row.TextView(5));
  lib.updatedAt = parseGraphTime(row.TextView(6));
  return lib;
}

// A stored last-seen time; absent when NULL or not parseable.
std::optional<base::Time> parseLastSeen(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A malformed time is treated like a missing one, so one bad last_seen value does not fail the
  // read of a whole folder list.
  auto t = base::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

// The library id is overwritten unconditionally, so a folder can't be attached to another library
// through the caller's struct, while kind and availability are replaced only when empty.
void fillFolderDefaults(core::LibraryFolder& f, const std::string& libraryId) {
  f.libraryId = libraryId;
  if (f.kind.empty()) f.kind = core::kFolderKindLocal;
  if (f.availability.empty()) f.availability = core::kAvailabilityUnknown;
}

// last_seen is not among the inserted columns. Callers therefore reset lastSeen on the struct, or
// the returned folder would show a time that was not stored.
Error insertFolder(const base::Context& ctx, sql::Executor& tx, const core::LibraryFolder& f) {
  return execError(tx.Exec(
      ctx, "INSERT INTO library_folders(id,library_id,uri,kind,availability) VALUES(?,?,?,?,?)",
      {f.id, f.libraryId, f.uri, f.kind, f.availability}));
}

}  // namespace

base::Result<core::Library> Libraries::CreateLibrary(const base::Context& ctx, core::Library lib) {
  WriterHold hold = store_.HoldWriter();
  if (lib.id.empty()) lib.id = newID();
  // One clock reading serves both times, so a new library has createdAt equal to updatedAt, in the
  // struct as in the row.
  const base::Time t = now();
  lib.createdAt = t;
  lib.updatedAt = t;
  if (lib.visibility.empty()) lib.visibility = kVisibilityVisible;
  const std::string stamp = base::FormatSecondsTime(t);

  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  Error err =
      execError(tx->Exec(ctx,
                         "INSERT INTO libraries(id,name,mode_id,library_type,visibility,"
                         "created_at,updated_at) VALUES(?,?,?,?,?,?,?)",
                         {lib.id, lib.name, lib.modeId, lib.type, lib.visibility, stamp, stamp}));
  if (err) return err;
  // The library row goes in first because the folder rows refer to its id. The loop changes
  // lib.folders in place, which is how generated ids and filled defaults reach the returned
  // library.
  for (core::LibraryFolder& f : lib.folders) {
    if (f.id.empty()) f.id = newID();
    fillFolderDefaults(f, lib.id);
    f.lastSeen.reset();  // a new folder has not been seen by a scan yet
    if (Error e = insertFolder(ctx, *tx, f)) return e;
  }
  if (Error e = tx->Commit()) return e;
  return lib;
}

// Works in four steps within one transaction: load the fixed fields and the stored folders, keep
// or insert the requested folders, drop the rest, then update the library row. An error on the way
// returns before Commit. For example, with A and B stored and A, C, C requested, A keeps its row,
// C is inserted once and B is deleted with its files marked missing.
base::Result<core::Library> Libraries::UpdateLibrary(const base::Context& ctx, core::Library lib) {
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();

  Error err = tx->QueryRow(ctx, "SELECT mode_id,library_type,created_at FROM libraries WHERE id=?",
                           {lib.id}, [&](const sql::Row& row) {
                             // Overwrites whatever the caller passed for mode, type and creation
                             // time, so the returned library shows the stored values that the
                             // UPDATE below leaves alone.
                             lib.modeId = row.Text(0);
                             lib.type = row.Text(1);
                             lib.createdAt = parseGraphTime(row.TextView(2));
                             return Error();
                           });
  if (err) return err;  // kErrNoRows for an unknown library
  lib.updatedAt = now();
  if (lib.visibility.empty()) lib.visibility = kVisibilityVisible;

  // Keyed by the exact uri text, the only thing that identifies a folder across an update. A uri
  // that differs in a trailing slash or in case counts as a new folder, and the old one is
  // dropped.
  std::map<std::string, core::LibraryFolder> existing;
  err = tx->Query(
      ctx, "SELECT id,uri,kind,availability,last_seen FROM library_folders WHERE library_id=?",
      {lib.id}, [&](const sql::Row& row) {
        core::LibraryFolder f;
        f.id = row.Text(0);
        f.libraryId = lib.id;
        f.uri = row.Text(1);
        f.kind = row.Text(2);
        f.availability = row.Text(3);
        f.lastSeen = parseLastSeen(row.OptText(4));
        existing.emplace(f.uri, std::move(f));
        return Error();
      });
  if (err) return err;

  std::vector<core::LibraryFolder> kept;
  std::set<std::string> taken;
  for (const core::LibraryFolder& requested : lib.folders) {
    // Empty uris and repeats are skipped silently. The insert into taken does double duty: it
    // rejects the second occurrence and records which stored folders survive the removal loop.
    if (requested.uri.empty() || !taken.insert(requested.uri).second) continue;
    if (auto it = existing.find(requested.uri); it != existing.end()) {
      // The stored row wins over the request, so the folder keeps its id, availability and
      // last-seen time, and a different kind or id sent for an existing uri is ignored.
      kept.push_back(it->second);
      continue;
    }
    core::LibraryFolder f = requested;
    f.id = newID();  // never the caller's id: it could name another folder
    fillFolderDefaults(f, lib.id);
    f.lastSeen.reset();
    if (Error e = insertFolder(ctx, *tx, f)) return e;
    kept.push_back(std::move(f));
  }

  // Whatever is stored but not in taken was dropped by the caller; an empty request therefore
  // removes every folder. The file update compares a prefix one character longer than the folder
  // uri: for "/m/a" it takes five characters, so "/m/a/x" gives "/m/a/" and matches, while
  // "/m/ab/x" gives "/m/ab" and does not. Unlike LIKE, this treats % and _ in folder names as
  // plain characters.
  for (const auto& [uri, f] : existing) {
    if (taken.count(uri) != 0) continue;
    if (Error e = execError(tx->Exec(ctx, "DELETE FROM library_folders WHERE id=?", {f.id}))) {
      return e;
    }
    // The files stay with their links and evidence; only their status says
    // that no folder of the library covers them any more.
    Error e = execError(tx->Exec(ctx,
                                 "UPDATE files SET scan_status='missing' WHERE library_id=? "
                                 "AND (uri=? OR substr(uri,1,length(?)+1)=?||'/')",
                                 {lib.id, uri, uri, uri}));
    if (e) return e;
  }

  auto upd = tx->Exec(ctx, "UPDATE libraries SET name=?, visibility=?, updated_at=? WHERE id=?",
                      {lib.name, lib.visibility, base::FormatSecondsTime(lib.updatedAt), lib.id});
  if (!upd) return upd.error();
  if (upd->rowsAffected == 0) return sql::kErrNoRows;

  // The result lists the folders in the order requested, without the skipped entries, and not in
  // the order of the table.
  lib.folders = std::move(kept);
  if (Error e = tx->Commit()) return e;
  return lib;
}

base::Error Libraries::DeleteLibrary(const base::Context& ctx, std::string_view id) {
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx, "DELETE FROM libraries WHERE id=?", {id});
  if (!res) return res.error();
  // Deleting no row is not an SQL error, so the row count is what tells an unknown id from a
  // successful delete.
  if (res->rowsAffected == 0) return sql::kErrNoRows;
  return Error();
}

// Shared by ListLibraries and GetLibrary. The query has no ORDER BY, so callers must not rely on
// the order of the folders, and an unknown library gives an empty list, not an error.
base::Result<std::vector<core::LibraryFolder>> Libraries::folders(const base::Context& ctx,
                                                                  std::string_view libraryId) {
  std::vector<core::LibraryFolder> out;
  Error err = store_.readDB().Query(ctx,
                                    "SELECT id,library_id,uri,kind,availability,last_seen FROM "
                                    "library_folders WHERE library_id=?",
                                    {libraryId}, [&](const sql::Row& row) {
                                      core::LibraryFolder f;
                                      f.id = row.Text(0);
                                      f.libraryId = row.Text(1);
                                      f.uri = row.Text(2);
                                      f.kind = row.Text(3);
                                      f.availability = row.Text(4);
                                      f.lastSeen = parseLastSeen(row.OptText(5));
                                      out.push_back(std::move(f));
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Result<std::vector<core::Library>> Libraries::ListLibraries(const base::Context& ctx) {
  std::vector<core::Library> out;
  Error err = store_.readDB().Query(ctx, std::string(kLibraryColumns) + " ORDER BY name", {},
                                    [&](const sql::Row& row) {
                                      out.push_back(scanLibrary(row));
                                      return Error();
                                    });
  if (err) return err;
  // The library rows are released before the folder reads, so the read
  // pool's connections are not held twice by one call.
  for (core::Library& lib : out) {
    // Runs one folder query per library, and the first failure discards the whole list instead of
    // returning libraries with incomplete folders.
    auto fs = folders(ctx, lib.id);
    if (!fs) return fs.error();
    lib.folders = std::move(*fs);
  }
  return out;
}

base::Result<std::optional<core::Library>> Libraries::GetLibrary(const base::Context& ctx,
                                                                 std::string_view id) {
  core::Library lib;
  Error err = store_.DB().QueryRow(ctx, std::string(kLibraryColumns) + " WHERE id=?", {id},
                                   [&](const sql::Row& row) {
                                     lib = scanLibrary(row);
                                     return Error();
                                   });
  // A missing library is a successful, empty answer here, unlike in UpdateLibrary and
  // DeleteLibrary; callers must check the optional as well as the error.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<core::Library>();
  if (err) return err;
  auto fs = folders(ctx, lib.id);
  if (!fs) return fs.error();
  lib.folders = std::move(*fs);
  return std::optional<core::Library>(std::move(lib));
}

// The query must select the uri as its first column, since only column 0 is read.
base::Result<std::vector<std::string>> Libraries::folderURIQuery(const base::Context& ctx,
                                                                 std::string_view query,
                                                                 const sql::Args& args) {
  std::vector<std::string> out;
  Error err = store_.readDB().Query(ctx, query, args, [&](const sql::Row& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<std::string>> Libraries::FolderURIs(const base::Context& ctx,
                                                             std::string_view libraryId) {
  return folderURIQuery(ctx, "SELECT uri FROM library_folders WHERE library_id=?", {libraryId});
}

base::Result<std::vector<std::string>> Libraries::AllFolderURIs(const base::Context& ctx) {
  // Spans all libraries without DISTINCT, so a uri used by two libraries appears twice.
  return folderURIQuery(ctx, "SELECT uri FROM library_folders", {});
}

base::Error Libraries::SetLibraryFolderAvailability(const base::Context& ctx,
                                                    std::string_view folderId,
                                                    std::string_view availability,
                                                    std::optional<base::Time> lastSeen) {
  const std::string stored =
      availability.empty() ? std::string(core::kAvailabilityUnknown) : std::string(availability);
  WriterHold hold = store_.HoldWriter();
  // Without a time the second statement leaves last_seen out, so a folder that becomes unavailable
  // keeps the time it was last seen instead of having it cleared to NULL.
  if (lastSeen) {
    return execError(
        store_.DB().Exec(ctx, "UPDATE library_folders SET availability=?, last_seen=? WHERE id=?",
                         {stored, base::FormatSecondsTime(*lastSeen), folderId}));
  }
  return execError(store_.DB().Exec(ctx, "UPDATE library_folders SET availability=? WHERE id=?",
                                    {stored, folderId}));
}

// The LEFT JOIN keeps folders without files, and COUNT(f.id) skips the NULL of such a row, so they
// report 0 and not 1. With nested folders a file counts for each one that contains it: "/m/a/x"
// adds one to both "/m" and "/m/a", so the sum can exceed the number of files.
base::Result<std::map<std::string, int64_t>> Libraries::LibraryFolderFileCounts(
    const base::Context& ctx, std::string_view libraryId) {
  std::map<std::string, int64_t> out;
  Error err =
      store_.DB().Query(ctx,
                        "SELECT lf.id, COUNT(f.id) FROM library_folders lf "
                        "LEFT JOIN files f ON f.library_id=lf.library_id "
                        "AND (f.uri=lf.uri OR substr(f.uri,1,length(lf.uri)+1)=lf.uri||'/') "
                        "WHERE lf.library_id=? GROUP BY lf.id",
                        {libraryId}, [&](const sql::Row& row) {
                          out[row.Text(0)] = row.Int(1);
                          return Error();
                        });
  if (err) return err;
  return out;
}

base::Result<std::map<std::string, std::string>> Libraries::RecentFileURIPerLibrary(
    const base::Context& ctx) {
  // Files are ranked within each library and only rank 1 is kept. "modified_at IS NULL" is 0 for
  // dated files and 1 for undated ones, so undated files come last and win only when no file has a
  // time. Equal times are settled by the smallest id, which keeps the answer stable between calls.
  std::map<std::string, std::string> out;
  Error err = store_.readDB().Query(
      ctx,
      "SELECT library_id, uri FROM ("
      "SELECT library_id, uri, ROW_NUMBER() OVER (PARTITION BY library_id "
      "ORDER BY modified_at IS NULL, modified_at DESC, id ASC) AS rn FROM files"
      ") WHERE rn=1",
      {}, [&](const sql::Row& row) {
        std::string libraryId = row.Text(0);
        std::string uri = row.Text(1);
        // A library has no entry when it has no files or when its top-ranked row has an empty uri,
        // so callers must handle a missing key.
        if (!libraryId.empty() && !uri.empty()) out[std::move(libraryId)] = std::move(uri);
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
