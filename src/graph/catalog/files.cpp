// The store's own writes of media file rows and of file links: registering a
// file, finding the linked row of a file, linking a file to an entity, the
// album a music file was filed under, and removing a file's links by entity
// type. The stored forms used here are shared with the scan writer.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::size_t kChunk = 500;

Error execError(const base::Result<sql::ExecResult>& r) { return r ? Error() : r.error(); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string storedHash(std::string_view hash) { return base::ToLowerSimple(base::TrimSpace(hash)); }

}  // namespace

std::string storedScanStatus(const core::ScanStatus& status) {
  return status.empty() ? std::string(core::kScanStatusScanned) : status;
}

base::Result<std::optional<StoredFileRow>> storedFileForUpsert(const base::Context& ctx,
                                                               sql::Executor& db,
                                                               std::string_view libraryId,
                                                               std::string_view uri,
                                                               std::string_view path) {
  StoredFileRow found;
  auto read = [&found](const sql::Row& row) {
    found.id = row.Text(0);
    found.scanStatus = row.Text(1);
    found.size = row.OptInt(2);
    found.modifiedAt = row.OptText(3);
    found.contentHash = row.OptText(4);
    return Error();
  };
  Error err =
      db.QueryRow(ctx, "SELECT id,scan_status,size,modified_at,content_hash FROM files WHERE uri=?",
                  {uri}, read);
  if (base::Is(err, sql::kErrNoRows) && !blank(path)) {
    err = db.QueryRow(ctx,
                      "SELECT f.id,f.scan_status,f.size,f.modified_at,f.content_hash FROM files f "
                      "WHERE f.library_id=? AND f.path=? "
                      "ORDER BY EXISTS(SELECT 1 FROM file_entities fe WHERE fe.file_id=f.id) "
                      "DESC,f.id LIMIT 1",
                      {libraryId, path}, read);
  }
  if (base::Is(err, sql::kErrNoRows)) return std::optional<StoredFileRow>();
  if (err) return err;
  return std::optional<StoredFileRow>(std::move(found));
}

base::Result<std::string> insertStoredFile(const base::Context& ctx, sql::Executor& db,
                                           const core::File& file, std::string_view uri,
                                           std::string_view path,
                                           const std::optional<std::string>& modifiedAt,
                                           std::string_view scanStatus) {
  std::string id = newID();
  Error err = execError(
      db.Exec(ctx,
              "INSERT INTO files(id,library_id,uri,path,size,modified_at,"
              "content_hash,extension,detected_type,scan_status) "
              "VALUES(?,?,?,?,?,?,?,?,?,?)",
              {id, file.libraryId, uri, path, file.size, modifiedAt, storedHash(file.contentHash),
               file.extension, file.detectedType, scanStatus}));
  if (err) return err;
  return id;
}

Error deleteUnlinkedSamePathFiles(const base::Context& ctx, sql::Executor& db,
                                  std::string_view libraryId, std::string_view path,
                                  std::string_view keepId) {
  return execError(db.Exec(ctx,
                           "DELETE FROM files WHERE library_id=? AND path=? AND id<>? AND "
                           "NOT EXISTS(SELECT 1 FROM file_entities fe WHERE fe.file_id=files.id)",
                           {libraryId, path, keepId}));
}

std::string canonicalStoredFileLocator(std::string_view locator) {
  if (locator.size() >= 6 && base::HasPrefixFold(locator, "smb://")) {
    return base::NormalizeNFC(locator);
  }
  return std::string(locator);
}

std::string storedFilePath(std::string_view path) {
  std::string out = canonicalStoredFileLocator(path);
  if (!base::IsValidUtf8(out)) out = base::ToValidUtf8(out);
  return out;
}

std::string fileLookupPath(std::string_view path) {
  if (!base::IsValidUtf8(path)) return "";
  return canonicalStoredFileLocator(path);
}

std::optional<std::string> fileModifiedAtValue(const std::optional<base::Time>& t) {
  if (!t) return std::nullopt;
  return base::FormatSecondsTime(*t);
}

std::string contentHashForFileUpsert(const std::optional<int64_t>& storedSize,
                                     const std::optional<std::string>& storedModifiedAt,
                                     const std::optional<std::string>& storedContentHash,
                                     const core::File& incoming) {
  if (!blank(incoming.contentHash)) return storedHash(incoming.contentHash);
  if (!storedContentHash || blank(*storedContentHash)) return "";
  if (!storedSize || *storedSize != incoming.size) return "";
  bool sameTime = false;
  if (incoming.modifiedAt) {
    if (storedModifiedAt) {
      if (auto stored = base::ParseRFC3339(*storedModifiedAt)) {
        // Whole seconds on both sides; Unix() is already the floor second.
        sameTime = stored->Unix() == incoming.modifiedAt->Unix();
      }
    }
  } else {
    sameTime = !storedModifiedAt || blank(*storedModifiedAt);
  }
  return sameTime ? storedHash(*storedContentHash) : "";
}

Error persistMusicFileAlbumSource(const base::Context& ctx, sql::Executor* db,
                                  std::string_view fileId, std::string_view albumId) {
  if (db == nullptr || blank(fileId) || blank(albumId)) return Error();
  return execError(
      db->Exec(ctx,
               "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
               "SELECT ?,e.id,? FROM entities e WHERE e.id=? AND e.type='music.album' "
               "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
               "updated_at=excluded.updated_at",
               {fileId, base::FormatSecondsTime(now()), albumId}));
}

Error persistLinkedMusicFileAlbumSource(const base::Context& ctx, sql::Executor* db,
                                        std::string_view fileId, std::string_view entityId) {
  if (db == nullptr || blank(fileId) || blank(entityId)) return Error();
  // The CASE keeps json_extract away from attribute text that is not JSON,
  // which would fail the statement instead of writing nothing.
  return execError(
      db->Exec(ctx,
               "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
               "SELECT ?,a.album,? FROM (SELECT CAST(CASE WHEN json_valid(e.attrs) THEN "
               "json_extract(e.attrs,'$.albumId') END AS TEXT) AS album FROM entities e "
               "WHERE e.id=? AND e.type='music.track') a "
               "WHERE trim(COALESCE(a.album,''),' '||char(9,10,11,12,13))<>'' "
               "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
               "updated_at=excluded.updated_at",
               {fileId, base::FormatSecondsTime(now()), entityId}));
}

base::Result<std::string> Catalog::UpsertFile(const core::File& file) {
  const base::Context ctx = base::Context::Background();
  const std::string uri = canonicalStoredFileLocator(file.uri);
  const std::string path = storedFilePath(file.path);
  const std::string lookupPath = fileLookupPath(file.path);
  const bool hasPath = !blank(lookupPath);
  const std::optional<std::string> modifiedAt = fileModifiedAtValue(file.modifiedAt);
  const std::string scanStatus = storedScanStatus(file.scanStatus);

  WriterHold hold = store_.HoldWriter();

  auto stored = storedFileForUpsert(ctx, store_.DB(), file.libraryId, uri, lookupPath);
  if (!stored) return stored.error();
  if (!*stored) return insertStoredFile(ctx, store_.DB(), file, uri, path, modifiedAt, scanStatus);
  const StoredFileRow& found = **stored;

  const std::string hash =
      contentHashForFileUpsert(found.size, found.modifiedAt, found.contentHash, file);
  // Only a row that actually changes is written, so an unchanged file fires
  // no update trigger. library_id is never moved by an update.
  Error err = execError(store_.DB().Exec(
      ctx,
      "UPDATE files SET uri=?2,path=?3,size=?4,modified_at=COALESCE(?5,modified_at),"
      "content_hash=?6,extension=?7,detected_type=?8,scan_status=?9 "
      "WHERE id=?1 AND (uri IS NOT ?2 OR path IS NOT ?3 OR size IS NOT ?4 OR "
      "modified_at IS NOT COALESCE(?5,modified_at) OR content_hash IS NOT ?6 OR "
      "extension IS NOT ?7 OR detected_type IS NOT ?8 OR scan_status IS NOT ?9)",
      {found.id, uri, path, file.size, modifiedAt, hash, file.extension, file.detectedType,
       scanStatus}));
  if (err) return err;

  if (hasPath) {
    if (Error e = deleteUnlinkedSamePathFiles(ctx, store_.DB(), file.libraryId, path, found.id))
      return e;
  }
  return found.id;
}

base::Result<std::optional<core::File>> linkedFileOn(const base::Context& ctx, sql::Executor& db,
                                                     std::string_view libraryId, std::string_view u,
                                                     std::string_view p) {
  core::File f;
  // The two branches are asked separately: each then runs on its own index
  // (the unique uri, and library with path), and a uri match wins anyway.
  const std::string select =
      "SELECT f.id,f.library_id,f.uri,f.path,COALESCE(f.size,0),f.modified_at,"
      "COALESCE(f.content_hash,''),COALESCE(f.extension,''),COALESCE(f.detected_type,''),"
      "f.scan_status,(SELECT fp.fingerprint FROM music_file_fingerprints fp "
      "WHERE fp.file_id=f.id AND fp.size=COALESCE(f.size,0) AND fp.modified_at IS f.modified_at) "
      "FROM files f WHERE ";
  const std::string live =
      " AND f.scan_status<>'error' AND EXISTS(SELECT 1 FROM file_entities fe "
      "WHERE fe.file_id=f.id) ORDER BY f.id LIMIT 1";
  auto read = [&f](const sql::Row& row) {
    f.id = row.Text(0);
    f.libraryId = row.Text(1);
    f.uri = row.Text(2);
    f.path = row.Text(3);
    f.size = row.Int(4);
    if (auto t = row.OptText(5)) {
      if (auto parsed = base::ParseRFC3339(*t)) f.modifiedAt = *parsed;
    }
    f.contentHash = row.Text(6);
    f.extension = row.Text(7);
    f.detectedType = row.Text(8);
    f.scanStatus = row.Text(9);
    f.contentFingerprint = row.Text(10);
    return Error();
  };
  Error err = db.QueryRow(ctx, select + "f.uri=?" + live, {u}, read);
  if (base::Is(err, sql::kErrNoRows) && !p.empty()) {
    err = db.QueryRow(ctx, select + "f.library_id=? AND f.path=?" + live, {libraryId, p}, read);
  }
  if (base::Is(err, sql::kErrNoRows)) return std::optional<core::File>();
  if (err) return err;
  return std::optional<core::File>(std::move(f));
}

base::Result<std::optional<core::File>> Catalog::LinkedFileByURIOrPath(const base::Context& ctx,
                                                                       std::string_view libraryId,
                                                                       std::string_view uri,
                                                                       std::string_view path) {
  const std::string u = canonicalStoredFileLocator(uri);
  const std::string p = fileLookupPath(path);

  WriterHold hold = store_.HoldWriter();
  return linkedFileOn(ctx, store_.DB(), libraryId, u, p);
}

base::Result<std::optional<core::File>> Catalog::ExistingLinkedFile(const base::Context& ctx,
                                                                    const core::File& file) {
  return LinkedFileByURIOrPath(ctx, file.libraryId, file.uri, file.path);
}

Error Catalog::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                              const std::string& role) {
  // A link needs both ends; a blank one writes nothing.
  if (blank(fileId) || blank(entityId)) return Error();
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  Error err = execError(store_.DB().Exec(
      ctx, "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
      {fileId, entityId, role}));
  if (err) return err;
  return persistLinkedMusicFileAlbumSource(ctx, &store_.DB(), fileId, entityId);
}

Error Catalog::SetMusicFileAlbumSource(const std::string& fileId,
                                       const std::string& albumEntityId) {
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  return persistMusicFileAlbumSource(ctx, &store_.DB(), fileId, albumEntityId);
}

base::Result<int64_t> Catalog::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  const std::string id(base::TrimSpace(fileId));
  const std::vector<std::string> types = uniqueNonEmptyStrings(entityTypes);
  if (id.empty() || types.empty()) return int64_t{0};

  WriterHold hold = store_.HoldWriter();
  int64_t removed = 0;
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    sql::Args args{id};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    auto res =
        store_.DB().Exec(ctx,
                         "DELETE FROM file_entities WHERE file_id=? AND EXISTS(SELECT 1 FROM "
                         "entities e WHERE e.id=file_entities.entity_id AND e.type IN (" +
                             placeholders(static_cast<int>(n)) + "))",
                         args);
    if (!res) return res.error();
    removed += res->rowsAffected;
  }
  return removed;
}

Error Catalog::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                               const std::string& reason, const std::string& detail) {
  return musicAdmission().RejectMusicFile(ctx, fileId, reason, detail);
}

}  // namespace orvane::graph
