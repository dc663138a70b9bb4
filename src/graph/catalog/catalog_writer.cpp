// The catalogue's write statements (graph/catalog/catalog_writer.h) and the
// file-row statements of graph/catalog/catalog_writes.h. Every SQL text is a
// constant here, so each is prepared once per connection.
#include "graph/catalog/catalog_writer.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/entity_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Largest number of list values bound into one IN (...) list. The loops over types or ids walk
// their input in steps of this size: 1200 types run as statements of 500, 500 and 200, each with
// its own placeholder list, and an empty input runs none.
constexpr std::size_t kChunk = 500;
// Stored as the source of every claim that AddExternalID builds, and the text by which an
// identifier's own claim is told apart from claims of other sources. Rows already written carry
// it, so changing it would leave them unmatched.
constexpr std::string_view kExternalIDsClaimSource = "external_ids";

// --- files ---

constexpr std::string_view kFileByURISQL =
    "SELECT id,scan_status,size,modified_at,content_hash FROM files WHERE uri=?";
// EXISTS yields 1 or 0, so DESC puts rows with an entity link ahead. With an unlinked row "a" and
// a linked row "b" on one path, "b" is chosen although "a" sorts first. The columns must keep the
// order of the uri query, because one reader serves both.
constexpr std::string_view kFileByPathSQL =
    "SELECT f.id,f.scan_status,f.size,f.modified_at,f.content_hash FROM files f "
    "WHERE f.library_id=? AND f.path=? "
    "ORDER BY EXISTS(SELECT 1 FROM file_entities fe WHERE fe.file_id=f.id) DESC,f.id LIMIT 1";
// A plain INSERT, so a uri that is already taken fails the statement instead of being skipped
// silently. The arguments are positional and must follow this column list.
constexpr std::string_view kInsertFileSQL =
    "INSERT INTO files(id,library_id,uri,path,size,modified_at,"
    "content_hash,extension,detected_type,scan_status) VALUES(?,?,?,?,?,?,?,?,?,?)";
// Only a row that changes is written: an unchanged file then dirties no
// page and fires no update trigger. library_id is never moved.
constexpr std::string_view kUpdateFileSQL =
    "UPDATE files SET uri=?2,path=?3,size=?4,modified_at=COALESCE(?5,modified_at),"
    "content_hash=?6,extension=?7,detected_type=?8,scan_status=?9 "
    "WHERE id=?1 AND (uri IS NOT ?2 OR path IS NOT ?3 OR size IS NOT ?4 OR "
    "modified_at IS NOT COALESCE(?5,modified_at) OR content_hash IS NOT ?6 OR "
    "extension IS NOT ?7 OR detected_type IS NOT ?8 OR scan_status IS NOT ?9)";
// The row just updated is spared by id<>?, and a row that still has an entity link is spared by
// NOT EXISTS, so two linked rows on one path both survive.
constexpr std::string_view kDeleteUnlinkedSamePathSQL =
    "DELETE FROM files WHERE library_id=? AND path=? AND id<>? AND "
    "NOT EXISTS(SELECT 1 FROM file_entities fe WHERE fe.file_id=files.id)";
// An identical link counts as zero affected rows rather than an error, and LinkFileEntity reports
// exactly that. OR IGNORE does not extend to foreign-key violations, which still fail the
// statement.
constexpr std::string_view kLinkFileEntitySQL =
    "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)";
constexpr std::string_view kAlbumSourceSQL =
    "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
    "SELECT ?,e.id,? FROM entities e WHERE e.id=? AND e.type='music.album' "
    "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
    "updated_at=excluded.updated_at";
// The CASE keeps json_extract away from attribute text that is not JSON,
// which would fail the statement instead of writing nothing.
constexpr std::string_view kLinkedAlbumSourceSQL =
    "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
    "SELECT ?,a.album,? FROM (SELECT CAST(CASE WHEN json_valid(e.attrs) THEN "
    "json_extract(e.attrs,'$.albumId') END AS TEXT) AS album FROM entities e "
    "WHERE e.id=? AND e.type='music.track') a "
    "WHERE trim(COALESCE(a.album,''),' '||char(9,10,11,12,13))<>'' "
    "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
    "updated_at=excluded.updated_at";

// --- entities ---

constexpr std::string_view kEntityTypeSQL = "SELECT type FROM entities WHERE id=?";
constexpr std::string_view kEntityOfTypeSQL = "SELECT id FROM entities WHERE id=? AND type=?";
// The NOCASE term lets the planner seek the type's name index by name, not
// only by type; the plain comparison keeps the match exact. (type,
// canonical_name) is unique, so there is at most one row.
constexpr std::string_view kEntityByNameSQL =
    "SELECT id FROM entities WHERE type=?1 AND canonical_name=?2 COLLATE NOCASE AND "
    "canonical_name=?2";
// The column order is the one readStoredEntityRow reads by position, shared with
// kEntityForFileRoleByNameSQL. A column added or moved must change in all three places.
constexpr std::string_view kReadEntitySQL =
    "SELECT id,type,canonical_name,sort_name,description,mode_id,attrs FROM entities WHERE id=?";
constexpr std::string_view kInsertEntitySQL =
    "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,"
    "attrs,created_at,updated_at,lookup_key) VALUES(?,?,?,?,?,?,?,?,?,?)";
// Overwrites the description and the whole attribute text with the given values, so the caller
// must have merged them beforehand. kPatchEntitySQL is the form that merges inside SQLite.
constexpr std::string_view kWriteEntitySQL =
    "UPDATE entities SET sort_name=?,description=?,attrs=?,updated_at=? WHERE id=?";
// Asks in advance whether kPatchEntitySQL would change the row, so its expressions must stay the
// same as the ones there. IS NOT compares NULL as a value: a NULL description with an empty new
// one counts as unchanged. Attributes are compared as text, and json_patch returns compact JSON,
// so stored text with extra spaces counts as a change until it is rewritten once.
constexpr std::string_view kEntityPatchStateSQL =
    "SELECT type,sort_name IS NOT ?2 OR description IS NOT COALESCE(NULLIF(?3,''),"
    "description) OR attrs IS NOT json_patch(COALESCE(attrs,'{}'),?4),canonical_name,"
    "lookup_key FROM entities WHERE id=?1";
// An empty description turns into NULL and then falls back to the stored one. Attributes merge key
// by key, with null deleting a key: {"year":1999,"x":1} patched with {"year":2000,"x":null} leaves
// {"year":2000}. Missing attributes start from an empty object, since json_patch on NULL would
// give NULL.
constexpr std::string_view kPatchEntitySQL =
    "UPDATE entities SET sort_name=?, description=COALESCE(NULLIF(?,''),description),"
    "attrs=json_patch(COALESCE(attrs,'{}'),?), updated_at=? WHERE id=?";
// The CASE only orders the candidates and does not filter them: an entity with the wanted name
// comes first, but without one the earliest created is still returned. Callers must therefore
// compare the name themselves before taking the row as a name match.
constexpr std::string_view kEntityForFileRoleByNameSQL =
    "SELECT e.id,e.type,e.canonical_name,e.sort_name,e.description,e.mode_id,e.attrs "
    "FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
    "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
    "ORDER BY CASE WHEN e.canonical_name=? THEN 0 ELSE 1 END,e.created_at,e.id LIMIT 1";
// Only the tail of a query; linkedEntityForFileRole puts the column list in front. It relies on
// the alias e used there. Ordering by id after created_at keeps the choice stable when two
// entities share a creation time.
constexpr std::string_view kEntityForFileRoleWhere =
    " FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
    "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
    "ORDER BY e.created_at,e.id LIMIT 1";
// The lookup key is written with every rename so that name matching by key
// stays exact.
constexpr std::string_view kRenameEntityForFileRoleSQL =
    "UPDATE entities SET canonical_name=?,lookup_key=?,sort_name=?,"
    "description=?,mode_id=?,attrs=?,updated_at=? WHERE id=?";
// Used when the name stays as it is, and so leaves canonical_name and lookup_key alone; the two
// change together or not at all.
constexpr std::string_view kWriteEntityForFileRoleSQL =
    "UPDATE entities SET sort_name=?,description=?,mode_id=?,attrs=?,updated_at=? WHERE id=?";
// The patching counterpart of the rename above: an empty description or mode id keeps the stored
// value, whereas kRenameEntityForFileRoleSQL writes whatever it is given, NULL included.
constexpr std::string_view kRenamePatchEntityForFileRoleSQL =
    "UPDATE entities SET canonical_name=?, lookup_key=?, sort_name=?, "
    "description=COALESCE(NULLIF(?,''),description), mode_id=COALESCE(NULLIF(?,''),mode_id), "
    "attrs=json_patch(COALESCE(attrs,'{}'),?), updated_at=? WHERE id=?";
constexpr std::string_view kPatchEntityForFileRoleSQL =
    "UPDATE entities SET sort_name=?, description=COALESCE(NULLIF(?,''),description), "
    "mode_id=COALESCE(NULLIF(?,''),mode_id), attrs=json_patch(COALESCE(attrs,'{}'),?), "
    "updated_at=? WHERE id=?";

// --- attributes ---

constexpr std::string_view kWriteAttrsIfChangedSQL =
    "UPDATE entities SET attrs=?1, updated_at=?2 WHERE id=?3 AND attrs IS NOT ?1";

// --- music repair journal ---

constexpr std::string_view kAppendMusicRepairJournalSQL =
    "INSERT INTO music_repair_journal(repair,action,entity_id,entity_type,name,attrs_before,"
    "survivor_id,detail,created_at) VALUES(?,?,?,?,?,?,?,?,?)";

// --- canonical album map ---

constexpr std::string_view kUpsertMusicAlbumCanonicalMapSQL =
    "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,rule,confidence,"
    "updated_at) SELECT ?1,?2,'music.album','local_reconciliation',1,?3 "
    "WHERE EXISTS(SELECT 1 FROM entities WHERE id=?1) AND EXISTS(SELECT 1 FROM entities WHERE "
    "id=?2) ON CONFLICT(entity_id) DO UPDATE SET canonical_entity_id=excluded.canonical_entity_id,"
    "kind=excluded.kind,rule=excluded.rule,confidence=excluded.confidence,"
    "updated_at=excluded.updated_at "
    "WHERE entity_canonical_map.canonical_entity_id IS NOT excluded.canonical_entity_id "
    "OR entity_canonical_map.kind IS NOT excluded.kind "
    "OR entity_canonical_map.rule IS NOT excluded.rule "
    "OR entity_canonical_map.confidence IS NOT excluded.confidence";

// Whether a (member, canonical) pair of ?1, a JSON array of pairs, lacks
// its row as the upsert above writes it.
constexpr std::string_view kMusicAlbumCanonicalMapDiffersSQL =
    "SELECT EXISTS(SELECT 1 FROM json_each(?1) j WHERE NOT EXISTS(SELECT 1 FROM "
    "entity_canonical_map m WHERE m.entity_id=j.value->>0 AND m.canonical_entity_id=j.value->>1 "
    "AND m.kind='music.album' AND m.rule='local_reconciliation' AND m.confidence=1))";

// --- identifiers ---

constexpr std::string_view kInsertExternalIDSQL =
    "INSERT OR IGNORE INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,?)";
// Read only after an insert was ignored, to tell a repeat of the stored value from a different
// one.
constexpr std::string_view kExternalIDValueSQL =
    "SELECT external_id FROM external_ids WHERE entity_id=? AND provider=?";

// True for text made only of white space as well as for empty text, so such keys are treated as
// not given.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Each call reads now() again, so two statements of one operation may carry different times. Code
// that needs equal times must keep one result, as insertEntityTx does.
std::string stamp() { return base::FormatSecondsTime(now()); }

// Keeps a missing value apart from an empty string when binding, so that a column read as absent
// is not written back as "".
sql::Arg optText(const std::optional<std::string>& s) {
  if (!s) return sql::Arg();
  return sql::Arg(*s);
}

// The single id column of a query's row; nullopt for no row.
base::Result<std::optional<std::string>> queryId(const base::Context& ctx, sql::Executor& db,
                                                 std::string_view text, const sql::Args& args) {
  // The callback fills this local by reference, and it is moved out only after the query has ended
  // without an error.
  std::string id;
  Error err = db.QueryRow(ctx, text, args, [&id](const sql::Row& row) {
    id = row.Text(0);
    return Error();
  });
  // A missing row is an ordinary answer here, not a failure: callers receive a successful result
  // holding nullopt and must test both levels, first the result, then the optional.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return err;
  return std::optional<std::string>(std::move(id));
}

// Reads by position, so it fits only queries that select id, type, name, sort name, description,
// mode id and attributes in that order. The last four stay optional so that NULL remains distinct
// from an empty string and can be written back unchanged.
StoredEntity readStoredEntityRow(const sql::Row& row) {
  StoredEntity out;
  out.id = row.Text(0);
  out.type = row.Text(1);
  out.canonicalName = row.Text(2);
  out.sortName = row.OptText(3);
  out.description = row.OptText(4);
  out.modeId = row.OptText(5);
  out.attrs = row.OptText(6);
  return out;
}

}  // namespace

// --- file statements of catalog_writes.h ---

base::Result<std::optional<StoredFileRow>> storedFileForUpsert(const base::Context& ctx,
                                                               sql::Executor& db,
                                                               std::string_view libraryId,
                                                               std::string_view uri,
                                                               std::string_view path) {
  // The uri lookup has no library condition, so the row found may belong to another library; only
  // the path lookup is confined to libraryId. That is why UpsertFile leaves library_id out of its
  // update.
  StoredFileRow found;
  auto read = [&found](const sql::Row& row) {
    found.id = row.Text(0);
    found.scanStatus = row.Text(1);
    found.size = row.OptInt(2);
    found.modifiedAt = row.OptText(3);
    found.contentHash = row.OptText(4);
    return Error();
  };
  Error err = db.QueryRow(ctx, kFileByURISQL, {uri}, read);
  // The path is tried only when the uri found nothing, so a moved uri on a known path still
  // reaches its old row. A blank path is left out, because otherwise files without a path would
  // all be taken for one another.
  if (base::Is(err, sql::kErrNoRows) && !blank(path)) {
    err = db.QueryRow(ctx, kFileByPathSQL, {libraryId, path}, read);
  }
  // Covers both lookups, since the second overwrites err: reaching here with no row means neither
  // key matched. Any other error, from either query, is returned on the next line.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<StoredFileRow>();
  if (err) return err;
  return std::optional<StoredFileRow>(std::move(found));
}

base::Result<std::string> insertStoredFile(const base::Context& ctx, sql::Executor& db,
                                           const core::File& file, std::string_view uri,
                                           std::string_view path,
                                           const std::optional<std::string>& modifiedAt,
                                           std::string_view scanStatus) {
  // The row gets a fresh id and file.id is not consulted; callers must go on with the id returned
  // here.
  std::string id = newID();
  Error err = execError(db.Exec(
      ctx, kInsertFileSQL,
      {id, file.libraryId, uri, path, file.size, modifiedAt, storedContentHash(file.contentHash),
       file.extension, file.detectedType, scanStatus}));
  if (err) return err;
  return id;
}

// The caller must have ruled out a blank path first. With one, the statement would match each
// unlinked row of the library stored under that same blank path, except keepId.
Error deleteUnlinkedSamePathFiles(const base::Context& ctx, sql::Executor& db,
                                  std::string_view libraryId, std::string_view path,
                                  std::string_view keepId) {
  return execError(db.Exec(ctx, kDeleteUnlinkedSamePathSQL, {libraryId, path, keepId}));
}

Error persistMusicFileAlbumSource(const base::Context& ctx, sql::Executor* db,
                                  std::string_view fileId, std::string_view albumId) {
  // Incomplete input is a quiet no-op, as is an album id of another type, which the statement
  // itself filters out. No error therefore does not prove that a source was recorded.
  if (db == nullptr || blank(fileId) || blank(albumId)) return Error();
  return execError(db->Exec(ctx, kAlbumSourceSQL, {fileId, stamp(), albumId}));
}

// Takes the track's id, not the album's: the statement reads the album from the track's albumId
// attribute. An entity of another type, unreadable attributes or a blank albumId write nothing, so
// this can be called after any link without checking the type first.
Error persistLinkedMusicFileAlbumSource(const base::Context& ctx, sql::Executor* db,
                                        std::string_view fileId, std::string_view entityId) {
  if (db == nullptr || blank(fileId) || blank(entityId)) return Error();
  return execError(db->Exec(ctx, kLinkedAlbumSourceSQL, {fileId, stamp(), entityId}));
}

base::Result<std::optional<core::File>> linkedFileOn(const base::Context& ctx, sql::Executor& db,
                                                     std::string_view libraryId, std::string_view u,
                                                     std::string_view p) {
  core::File f;
  auto read = [&f](const sql::Row& row) {
    f.id = row.Text(0);
    f.libraryId = row.Text(1);
    f.uri = row.Text(2);
    f.path = row.Text(3);
    f.size = row.Int(4);
    // A modification time that is NULL or does not parse leaves the field at its default instead
    // of failing the lookup.
    if (auto t = row.OptText(5)) {
      if (auto parsed = base::ParseRFC3339(*t)) f.modifiedAt = *parsed;
    }
    f.contentHash = row.Text(6);
    f.extension = row.Text(7);
    f.detectedType = row.Text(8);
    f.scanStatus = row.Text(9);
    // The subquery yields a fingerprint only when it was recorded for the file's present size and
    // modification time, so one taken before the file changed is not handed out. IS lets two NULL
    // times match, and a NULL size is compared as 0.
    f.contentFingerprint = row.Text(10);
    return Error();
  };
  // The two branches are asked separately: each then runs on its own index
  // (the unique uri, and library with path), and a uri match wins anyway.
  static const std::string select =
      "SELECT f.id,f.library_id,f.uri,f.path,COALESCE(f.size,0),f.modified_at,"
      "COALESCE(f.content_hash,''),COALESCE(f.extension,''),COALESCE(f.detected_type,''),"
      "f.scan_status,(SELECT fp.fingerprint FROM music_file_fingerprints fp "
      "WHERE fp.file_id=f.id AND fp.size=COALESCE(f.size,0) AND fp.modified_at IS f.modified_at) "
      "FROM files f WHERE ";
  // The tail shared by both lookups, so that they agree on what counts as a usable file: not in
  // error and linked to at least one entity. The leading AND requires a condition in front of it.
  static const std::string live =
      " AND f.scan_status<>'error' AND EXISTS(SELECT 1 FROM file_entities fe "
      "WHERE fe.file_id=f.id) ORDER BY f.id LIMIT 1";
  // The static strings are built on the first call and reused, which gives the same SQL text on
  // each call. C++ makes that first initialisation thread-safe.
  static const std::string byURI = select + "f.uri=?" + live;
  static const std::string byPath = select + "f.library_id=? AND f.path=?" + live;
  Error err = db.QueryRow(ctx, byURI, {u}, read);
  // A uri that exists but belongs to an unlinked or failed file also ends as no row, so the path
  // is then still tried and may answer with a different file.
  if (base::Is(err, sql::kErrNoRows) && !p.empty()) {
    err = db.QueryRow(ctx, byPath, {libraryId, p}, read);
  }
  if (base::Is(err, sql::kErrNoRows)) return std::optional<core::File>();
  if (err) return err;
  return std::optional<core::File>(std::move(f));
}

// --- writer ---

CatalogWriter::CatalogWriter(const WriterHold& /*hold*/, sql::Executor& db) : db_(db) {}

// The form to use for relationships and the repair journal: those methods run on tx_, while the
// rest go through db_, which here is the same transaction. The hold is not read; requiring it
// makes callers show that they have the writer lock.
CatalogWriter::CatalogWriter(const WriterHold& /*hold*/, sql::Tx& tx) : db_(tx), tx_(&tx) {}

base::Result<CatalogWriter::FileWrite> CatalogWriter::UpsertFile(const base::Context& ctx,
                                                                 const core::File& file) {
  const std::string uri = canonicalStoredFileLocator(file.uri);
  const std::string path = storedFilePath(file.path);
  // Two forms of one path: lookupPath is for finding the row and for deciding whether there is a
  // path at all, while path is the text that gets stored and compared in the cleanup.
  const std::string lookupPath = fileLookupPath(file.path);
  const std::optional<std::string> modifiedAt = fileModifiedAtValue(file.modifiedAt);
  const std::string scanStatus = storedScanStatus(file.scanStatus);

  auto stored = storedFileForUpsert(ctx, db_, file.libraryId, uri, lookupPath);
  if (!stored) return stored.error();
  FileWrite out;
  // A new row needs no cleanup of duplicates, because the lookup has just found no row under the
  // path. The result carries no previous scan status, which separates it from an update together
  // with the inserted flag.
  if (!*stored) {
    auto id = insertStoredFile(ctx, db_, file, uri, path, modifiedAt, scanStatus);
    if (!id) return id.error();
    out.id = std::move(*id);
    out.inserted = true;
    return out;
  }
  StoredFileRow& found = **stored;
  // Worked out from the stored size, time and hash as they were read before the update, which is
  // about to overwrite them. The incoming file alone is not enough to decide which hash to keep.
  const std::string hash =
      contentHashForFileUpsert(found.size, found.modifiedAt, found.contentHash, file);
  // The statement numbers its parameters, and ?1 is the id, so this order matters. A NULL
  // modifiedAt keeps the stored time through COALESCE.
  auto updated = db_.Exec(ctx, kUpdateFileSQL,
                          {found.id, uri, path, file.size, modifiedAt, hash, file.extension,
                           file.detectedType, scanStatus});
  if (!updated) return updated.error();
  // Runs even when the update changed nothing, since unlinked rows may still share the path. It
  // comes after the update so that the surviving row already holds the stored path.
  if (!blank(lookupPath)) {
    if (Error e = deleteUnlinkedSamePathFiles(ctx, db_, file.libraryId, path, found.id)) return e;
  }
  out.id = std::move(found.id);
  // The statement's WHERE clause skips a row whose values are all equal, so a rescan of an
  // unchanged file reports updated as false while still answering its id.
  out.updated = updated->rowsAffected > 0;
  out.previousScanStatus = std::move(found.scanStatus);
  return out;
}

base::Result<std::optional<core::File>> CatalogWriter::LinkedFile(const base::Context& ctx,
                                                                  std::string_view libraryId,
                                                                  std::string_view uri,
                                                                  std::string_view path) {
  // Brings the uri and path into the same forms that UpsertFile searches by; raw values could miss
  // a row that exists.
  return linkedFileOn(ctx, db_, libraryId, canonicalStoredFileLocator(uri), fileLookupPath(path));
}

base::Result<bool> CatalogWriter::LinkFileEntity(const base::Context& ctx,
                                                 const std::string& fileId,
                                                 const std::string& entityId,
                                                 const std::string& role) {
  auto ins = db_.Exec(ctx, kLinkFileEntitySQL, {fileId, entityId, role});
  if (!ins) return ins.error();
  // Done even when the link already existed, so linking a track again picks up an albumId that was
  // added or changed since. A failure here is returned after the link statement has run; undoing
  // the link is up to the caller's transaction.
  if (Error err = persistLinkedMusicFileAlbumSource(ctx, &db_, fileId, entityId)) return err;
  // Speaks of the link only: false means it was already there, even if the album source was
  // refreshed.
  return ins->rowsAffected > 0;
}

Error CatalogWriter::SetMusicFileAlbumSource(const base::Context& ctx, std::string_view fileId,
                                             std::string_view albumId) {
  return persistMusicFileAlbumSource(ctx, &db_, fileId, albumId);
}

base::Result<int64_t> CatalogWriter::DeleteFileEntityLinksByType(
    const base::Context& ctx, std::string_view fileId, const std::vector<std::string>& types) {
  // Sums what each statement really deleted, so a type given twice is not counted twice. If a
  // later chunk fails, the error replaces the count, and earlier deletions stay unless the caller
  // rolls back.
  int64_t removed = 0;
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    // The file id comes first because its placeholder precedes the IN list. The arguments are
    // rebuilt for each chunk to match that chunk's number of placeholders.
    sql::Args args{fileId};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    auto res = db_.Exec(ctx,
                        "DELETE FROM file_entities WHERE file_id=? AND EXISTS(SELECT 1 FROM "
                        "entities e WHERE e.id=file_entities.entity_id AND e.type IN (" +
                            placeholders(static_cast<int>(n)) + "))",
                        args);
    if (!res) return res.error();
    removed += res->rowsAffected;
  }
  return removed;
}

// --- entities ---

base::Result<std::optional<std::string>> CatalogWriter::EntityType(const base::Context& ctx,
                                                                   std::string_view id) {
  return queryId(ctx, db_, kEntityTypeSQL, {id});
}

base::Result<std::optional<std::string>> CatalogWriter::EntityOfType(const base::Context& ctx,
                                                                     std::string_view id,
                                                                     std::string_view type) {
  return queryId(ctx, db_, kEntityOfTypeSQL, {id, type});
}

base::Result<std::optional<std::string>> CatalogWriter::EntityByName(
    const base::Context& ctx, std::string_view type, std::string_view canonicalName) {
  return queryId(ctx, db_, kEntityByNameSQL, {type, canonicalName});
}

base::Result<StoredEntity> CatalogWriter::ReadEntity(const base::Context& ctx,
                                                     std::string_view id) {
  StoredEntity out;
  Error err = db_.QueryRow(ctx, kReadEntitySQL, {id}, [&out](const sql::Row& row) {
    out = readStoredEntityRow(row);
    return Error();
  });
  // A missing entity is an error here, the no-rows error, unlike the lookups that answer nullopt.
  // Call it with an id already known to exist.
  if (err) return err;
  return out;
}

Error insertEntityTx(const base::Context& ctx, sql::Executor& db, std::string_view id,
                     std::string_view type, std::string_view canonicalName,
                     const EntityValues& values) {
  // One reading serves both created_at and updated_at, so a row never changed since its insert has
  // equal times. The lookup key is written along with the name, which spares new rows the later
  // filling of missing keys.
  const std::string created = stamp();
  return execError(
      db.Exec(ctx, kInsertEntitySQL,
              {id, type, canonicalName, values.sortName, values.description, values.modeId,
               values.attrs, created, created, textnorm::LookupKey(canonicalName)}));
}

base::Result<bool> writeEntityAttrsIfChangedTx(const base::Context& ctx, sql::Executor& db,
                                               std::string_view id, std::string_view attrsText) {
  // The attribute text is bound once and used both as the new value and in the comparison, so
  // equal text leaves updated_at untouched and answers false. The comparison is textual: the same
  // keys in another order count as a change.
  auto res = db.Exec(ctx, kWriteAttrsIfChangedSQL, {attrsText, stamp(), id});
  if (!res) return res.error();
  return res->rowsAffected > 0;
}

Error CatalogWriter::InsertEntity(const base::Context& ctx, std::string_view id,
                                  std::string_view type, std::string_view canonicalName,
                                  const EntityValues& values) {
  return insertEntityTx(ctx, db_, id, type, canonicalName, values);
}

Error CatalogWriter::WriteEntity(const base::Context& ctx, std::string_view id,
                                 const std::optional<std::string>& description,
                                 std::string_view sortName, std::string_view attrs) {
  return execError(
      db_.Exec(ctx, kWriteEntitySQL, {sortName, optText(description), attrs, stamp(), id}));
}

base::Result<std::optional<CatalogWriter::PatchState>> CatalogWriter::EntityPatchState(
    const base::Context& ctx, std::string_view id, const EntityValues& values) {
  PatchState state;
  Error err = db_.QueryRow(ctx, kEntityPatchStateSQL,
                           {id, values.sortName, values.description, values.attrs},
                           [&state](const sql::Row& row) {
                             state.type = row.Text(0);
                             state.changed = row.Bool(1);
                             state.canonicalName = row.Text(2);
                             state.lookupKey = row.OptText(3);
                             return Error();
                           });
  // nullopt tells the caller that the id is unknown, which differs from a found row with changed
  // set to false. The lookup key is optional because rows may still lack one.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<PatchState>();
  if (err) return err;
  return std::optional<PatchState>(std::move(state));
}

Error CatalogWriter::PatchEntity(const base::Context& ctx, std::string_view id,
                                 const EntityValues& values) {
  // Updates without asking whether anything differs, and an unknown id is no error, as the row
  // count is not reported. EntityPatchState answers both questions beforehand.
  return execError(db_.Exec(ctx, kPatchEntitySQL,
                            {values.sortName, values.description, values.attrs, stamp(), id}));
}

base::Result<std::optional<StoredEntity>> CatalogWriter::EntityForFileRoleByName(
    const base::Context& ctx, std::string_view fileId, std::string_view role, std::string_view type,
    std::string_view canonicalName) {
  StoredEntity out;
  Error err = db_.QueryRow(ctx, kEntityForFileRoleByNameSQL, {fileId, role, type, canonicalName},
                           [&out](const sql::Row& row) {
                             out = readStoredEntityRow(row);
                             return Error();
                           });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<StoredEntity>();
  if (err) return err;
  return std::optional<StoredEntity>(std::move(out));
}

base::Result<std::optional<core::Entity>> linkedEntityForFileRole(const base::Context& ctx,
                                                                  sql::Executor& db,
                                                                  std::string_view fileId,
                                                                  std::string_view role,
                                                                  std::string_view type) {
  auto rows = scanEntities(ctx, db,
                           "SELECT " + entityRowColumns("e") + std::string(kEntityForFileRoleWhere),
                           {fileId, role, type});
  if (!rows) return rows.error();
  // The query is limited to one row, so the list is either empty or holds the single answer.
  if (rows->empty()) return std::optional<core::Entity>();
  return std::optional<core::Entity>(std::move(rows->front()));
}

Error CatalogWriter::WriteEntityForFileRole(const base::Context& ctx, std::string_view id,
                                            bool rename, std::string_view canonicalName,
                                            std::string_view sortName,
                                            const std::optional<std::string>& description,
                                            const std::optional<std::string>& modeId,
                                            std::string_view attrs) {
  // The caller decides on the rename and must first make sure that no other entity of the type has
  // the name: names are unique within a type, so the statement would fail. Without a rename,
  // canonicalName is ignored.
  if (rename) {
    return execError(db_.Exec(ctx, kRenameEntityForFileRoleSQL,
                              {canonicalName, textnorm::LookupKey(canonicalName), sortName,
                               optText(description), optText(modeId), attrs, stamp(), id}));
  }
  return execError(db_.Exec(ctx, kWriteEntityForFileRoleSQL,
                            {sortName, optText(description), optText(modeId), attrs, stamp(), id}));
}

Error CatalogWriter::PatchEntityForFileRole(const base::Context& ctx, std::string_view id,
                                            bool rename, std::string_view canonicalName,
                                            const EntityValues& values) {
  // Both branches merge the attributes and keep stored values where the description or mode id is
  // empty; they differ only in writing the name with its key.
  if (rename) {
    return execError(db_.Exec(ctx, kRenamePatchEntityForFileRoleSQL,
                              {canonicalName, textnorm::LookupKey(canonicalName), values.sortName,
                               values.description, values.modeId, values.attrs, stamp(), id}));
  }
  return execError(
      db_.Exec(ctx, kPatchEntityForFileRoleSQL,
               {values.sortName, values.description, values.modeId, values.attrs, stamp(), id}));
}

// --- relationships ---

core::RelationshipClaim relationshipClaimOf(const core::Relationship& rel) {
  // Copies just the fields that an edge and a claim share. All other claim fields keep their
  // defaults, so whatever else the relationship carries does not reach the claim.
  core::RelationshipClaim claim;
  claim.fromEntityId = rel.fromEntityId;
  claim.toEntityId = rel.toEntityId;
  claim.relationshipType = rel.relType;
  claim.role = rel.role;
  claim.source = rel.source;
  claim.confidence = rel.confidence;
  return claim;
}

base::Result<RelationshipAssertion> CatalogWriter::UpsertRelationship(
    const base::Context& ctx, const core::Relationship& rel, RelationshipAssertionMemo* memo) {
  // Requires a writer built from a transaction, because asserting a claim and electing its edge
  // are several statements that must succeed or fail together.
  assert(tx_ != nullptr);
  return assertRelationshipTx(ctx, *tx_, relationshipClaimOf(rel), memo);
}

base::Result<int64_t> CatalogWriter::ClearScanRelationshipsForEntity(
    const base::Context& ctx, std::string_view entityId, const std::vector<std::string>& types) {
  assert(tx_ != nullptr);
  int64_t count = 0;
  // An edge has one type, so the counts of the chunks add up. The unary plus
  // keeps the planner on the per-entity indexes (both directions) instead of
  // walking every edge of a type.
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    // Bound twice, once for the from side and once for the to side of the condition, ahead of the
    // types. A full chunk thus carries 502 parameters.
    sql::Args args{entityId, entityId};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, *tx_,
        "(r.from_entity_id=? OR r.to_entity_id=?) AND +r.rel_type IN (" +
            placeholders(static_cast<int>(n)) + ")",
        args);
    if (!cleared) return cleared.error();
    count += *cleared;
  }
  return count;
}

// --- music repair journal ---

Error appendMusicRepairJournalTx(const base::Context& ctx, sql::Executor& tx,
                                 const MusicRepairJournalEntry& entry) {
  // The time comes from the entry and not from stamp(), so the caller can give all entries of one
  // repair the same moment. Missing earlier attributes or a missing survivor are bound as absent,
  // not as empty text.
  return execError(tx.Exec(ctx, kAppendMusicRepairJournalSQL,
                           {entry.repair, entry.action, entry.entityId, entry.entityType,
                            entry.name, optText(entry.attrsBefore), optText(entry.survivorId),
                            entry.detail, base::FormatNineTime(entry.at)}));
}

Error CatalogWriter::AppendMusicRepairJournal(const base::Context& ctx,
                                              const MusicRepairJournalEntry& entry) {
  assert(tx_ != nullptr);
  return appendMusicRepairJournalTx(ctx, *tx_, entry);
}

// --- canonical album map ---

base::Result<bool> upsertMusicAlbumCanonicalMapTx(const base::Context& ctx, sql::Executor& tx,
                                                  std::string_view entityId,
                                                  std::string_view canonicalId) {
  auto res = tx.Exec(ctx, kUpsertMusicAlbumCanonicalMapSQL, {entityId, canonicalId, stamp()});
  if (!res) return res.error();
  // False has two meanings: the row already held these values, or one of the two entities does not
  // exist and nothing was selected for insertion. In neither case does updated_at move.
  return res->rowsAffected > 0;
}

base::Result<bool> musicAlbumCanonicalMapDiffersTx(
    const base::Context& ctx, sql::Executor& db,
    const std::vector<std::pair<std::string, std::string>>& rows) {
  // An empty list cannot differ, so no query is run. Otherwise the whole list travels as one JSON
  // parameter, which avoids chunking: for the pairs a-x and b-y, with stored rows a-x and b-z, the
  // answer is true because of b.
  if (rows.empty()) return false;
  bool differs = false;
  Error err = db.QueryRow(ctx, kMusicAlbumCanonicalMapDiffersSQL, {jsonTextPairs(rows)},
                          [&differs](const sql::Row& r) {
                            differs = r.Bool(0);
                            return Error();
                          });
  if (err) return err;
  return differs;
}

base::Result<int64_t> deleteMusicAlbumCanonicalMapRowsTx(const base::Context& ctx,
                                                         sql::Executor& tx,
                                                         std::span<const std::string> entityIds) {
  // Only rows of kind music.album are deleted, so an id mapped under another kind keeps its row
  // and is not counted.
  int64_t removed = 0;
  for (std::size_t start = 0; start < entityIds.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, entityIds.size() - start);
    sql::Args args;
    args.reserve(n);
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(entityIds[start + i]);
    auto res = tx.Exec(ctx,
                       "DELETE FROM entity_canonical_map WHERE kind='music.album' AND "
                       "entity_id IN (" +
                           placeholders(static_cast<int>(n)) + ")",
                       args);
    if (!res) return res.error();
    removed += res->rowsAffected;
  }
  return removed;
}

// --- identifiers ---

base::Result<std::optional<core::IdentityClaim>> CatalogWriter::AddExternalID(
    const base::Context& ctx, const core::ExternalID& id, OverriddenValue overridden) {
  // The identifier row keeps the provider's letter case; lower-casing happens only in the claim's
  // provider further down. The value is normalised before both the insert and the comparison, so a
  // repeat with extra white space around it still counts as the same value.
  const std::string provider(base::TrimSpace(id.provider));
  const std::string entityId(base::TrimSpace(id.entityId));
  const std::string value = Catalog::normalizeExternalIdentity(id.externalId);
  if (provider.empty() || entityId.empty() || value.empty()) {
    return std::optional<core::IdentityClaim>();
  }
  auto ins = db_.Exec(ctx, kInsertExternalIDSQL, {newID(), entityId, provider, value, id.url});
  if (!ins) return ins.error();
  // No affected row means the insert was ignored. With kNotClaimed a different value must then be
  // dropped; with another setting this check is skipped, and the given value is claimed although
  // the stored one stays.
  if (ins->rowsAffected == 0 && overridden == OverriddenValue::kNotClaimed) {
    // The entity has a value for this provider already: the first one wins,
    // and only a repeat of it goes on to (re)claim.
    auto stored = queryId(ctx, db_, kExternalIDValueSQL, {entityId, provider});
    if (!stored) return stored.error();
    // The insert was ignored, yet the entity has no value for this provider, so the conflict was
    // not the expected one. It is reported as an error instead of claiming a value that was not
    // stored.
    if (!stored->has_value()) return sql::kErrNoRows;
    // With "123" stored, a new "456" ends here without a claim, while "123" again goes on and
    // yields the claim once more.
    if (**stored != value) return std::optional<core::IdentityClaim>();
  }
  core::IdentityClaim claim;
  claim.provider = provider;
  // A failing type read keeps the provider unqualified.
  if (auto type = EntityType(ctx, entityId); type && type->has_value()) {
    // The entity's type becomes part of the provider, so "TMDB" on a tv.show is claimed as
    // "tmdb.tv". Equal numbers for different kinds of entity then do not meet under one provider.
    claim.provider = Catalog::namespacedIdentityProvider(provider, **type);
  }
  claim.externalId = value;
  claim.entityId = entityId;
  claim.source = std::string(kExternalIDsClaimSource);
  claim.confidence = 1;
  // The claim is only handed back, not written. The caller has to record it, and nullopt means
  // there is nothing to claim.
  return std::optional<core::IdentityClaim>(std::move(claim));
}

}  // namespace orvane::graph
