// The unmatched-files report: present files that no entity links, or whose
// entity waits for a match review, each with a machine-readable reason, a
// hint for the owner and the media mode the file seems to belong to; their
// count; the single-file read the follow-up actions use; the removal of the
// row of an empty, unlinked file; and the owner's assignment of a file to an
// entity, whose writes share one transaction so that a failure part-way
// leaves no half-made placement behind.
#include "graph/libraries/unmatched_files.h"
#include "graph/libraries/libraries.h"
#include "graph/schema.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultUnmatchedLimit = 200;
constexpr int64_t kMaxUnmatchedLimit = 1000;

constexpr std::string_view kReviewHint =
    "Choose the correct title or add a trusted IMDb/TMDb/TVDb ID.";

constexpr std::string_view kFileColumns =
    "f.id,f.library_id,f.uri,f.path,f.size,f.modified_at,f.content_hash,f.extension,"
    "f.detected_type,f.scan_status";

// The file of the ten columns above. An unknown size reads as 0 and an
// absent text as empty, so that one old or hand-written row does not sink
// the whole report; a modification time that does not parse is left absent.
core::File scanFileRow(const sql::Row& row) {
  core::File f;
  f.id = row.Text(0);
  f.libraryId = row.Text(1);
  f.uri = row.Text(2);
  f.path = row.Text(3);
  f.size = row.Int(4);
  if (!row.IsNull(5)) {
    if (auto t = base::ParseRFC3339(row.TextView(5))) f.modifiedAt = *t;
  }
  f.contentHash = row.Text(6);
  f.extension = row.Text(7);
  f.detectedType = row.Text(8);
  f.scanStatus = row.Text(9);
  return f;
}

bool isAudioExtension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kAudio = {
      "mp3",  "flac", "wav",  "m4a", "m4b", "aac", "alac", "ogg", "oga", "opus", "aiff", "aif",
      "aifc", "dsf",  "dff",  "wma", "ape", "wv",  "mpc",  "mp2", "tta", "tak",  "caf",  "ac3",
      "amr",  "nsf",  "nsfe", "gbs", "spc", "rsn", "vgm",  "vgz", "mod", "xm",   "it",   "s3m"};
  return kAudio.contains(ext);
}

bool isVideoExtension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kVideo = {
      "mp4", "m4v", "mov", "mkv", "avi", "ts", "m2ts", "mts", "webm", "mpg", "mpeg", "wmv", "ogv"};
  return kVideo.contains(ext);
}

// The stored extension without one leading dot, else the extension of the
// path's last element; lower-cased.
std::string unmatchedExtension(const core::File& file) {
  std::string_view ext = file.extension;
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) {
    std::string_view name = file.path;
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) ext = name.substr(dot + 1);
  }
  return base::ToLowerSimple(ext);
}

// The condition on the kept row u that keeps one library (none when
// libraryId is empty).
std::string libraryFilter(std::string_view libraryId, sql::Args& args) {
  if (libraryId.empty()) return "";
  args.emplace_back(std::string(libraryId));
  return " WHERE u.library_id = ?";
}

// --- the assignment's writes, all on its transaction ---

constexpr std::string_view kExternalIDsClaimSource = "external_ids";

// The entity of the type with the cleaned name exactly, else with its
// lookup key (first in the type's name order); "" when there is none.
base::Result<std::string> entityByTypeAndNameTx(const base::Context& ctx, sql::Tx& tx,
                                                std::string_view type, std::string_view canonical) {
  std::string id;
  auto readId = [&id](const sql::Row& row) {
    id = row.Text(0);
    return Error();
  };
  Error err = tx.QueryRow(ctx,
                          "SELECT id FROM entities WHERE type=?1 AND canonical_name=?2 COLLATE "
                          "NOCASE AND canonical_name=?2 ORDER BY id LIMIT 1",
                          {type, canonical}, readId);
  if (!base::Is(err, sql::kErrNoRows)) {
    if (err) return err;
    return id;
  }
  const std::string key = textnorm::LookupKey(canonical);
  if (key.empty()) return std::string();
  // Every entity of the type gets its lookup key first, so that the name
  // match sees them all.
  if (Error e = Catalog::fillEntityLookupKeysTx(ctx, tx, type)) return e;
  err = tx.QueryRow(ctx,
                    "SELECT id FROM entities WHERE type=? AND lookup_key=? "
                    "ORDER BY canonical_name COLLATE NOCASE,id LIMIT 1",
                    {type, key}, readId);
  if (base::Is(err, sql::kErrNoRows)) return std::string();
  if (err) return err;
  return id;
}

// Writes the entity to create: the existing one of its type and name takes
// the sort name and the attributes merged into its own (its names, type
// and mode stay), otherwise a new entity is inserted.
base::Result<std::string> upsertCreatedEntityTx(const base::Context& ctx, sql::Tx& tx,
                                                const core::Entity& e) {
  const std::string canonical = storedCanonicalName(e.canonicalName);
  const std::string sortName = storedSortName(e.sortName, e.canonicalName);
  auto found = entityByTypeAndNameTx(ctx, tx, e.type, canonical);
  if (!found) return found.error();
  const std::string stamp = base::FormatSecondsTime(now());
  if (found->empty()) {
    const std::string id = newID();
    Error err = execError(
        tx.Exec(ctx,
                "INSERT INTO entities(id,type,canonical_name,sort_name,"
                "description,mode_id,attrs,created_at,updated_at,lookup_key) "
                "VALUES(?,?,?,?,?,?,?,?,?,?)",
                {id, e.type, canonical, sortName, e.description, e.modeId, storedAttrsText(e.attrs),
                 stamp, stamp, textnorm::LookupKey(canonical)}));
    if (err) return err;
    return id;
  }
  std::optional<std::string> storedSort;
  std::optional<std::string> storedAttrs;
  Error err = tx.QueryRow(ctx, "SELECT sort_name,attrs FROM entities WHERE id=?", {*found},
                          [&](const sql::Row& row) {
                            storedSort = row.OptText(0);
                            storedAttrs = row.OptText(1);
                            return Error();
                          });
  if (err) return err;
  auto merged = mergeStoredAttrs(storedAttrs, e.attrs);
  if (!merged) return merged.error();
  if (merged->changed || storedSort != sortName) {
    err = execError(tx.Exec(ctx, "UPDATE entities SET sort_name=?,attrs=?,updated_at=? WHERE id=?",
                            {sortName, merged->text, stamp, *found}));
    if (err) return err;
  }
  return *found;
}

// The catalogue's identifier replacement on the transaction: one value per
// entity and provider, and the entity's "external_ids" claim for the
// provider (qualified by the entity's type) made anew, elected against the
// other claims of the identifier. Incomplete records write nothing.
Error replaceExternalIDTx(const base::Context& ctx, sql::Tx& tx, std::string_view entityId,
                          std::string_view entityType, const core::ExternalID& x) {
  const std::string provider(base::TrimSpace(x.provider));
  const std::string value = Catalog::normalizeExternalIdentity(x.externalId);
  if (provider.empty() || value.empty()) return Error();
  Error err = execError(
      tx.Exec(ctx,
              "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,?) "
              "ON CONFLICT(entity_id,provider) DO UPDATE SET external_id=excluded.external_id, "
              "url=excluded.url",
              {newID(), entityId, provider, value, x.url}));
  if (err) return err;
  const std::string claimProvider = Catalog::namespacedIdentityProvider(provider, entityType);
  err = execError(
      tx.Exec(ctx, "DELETE FROM identity_claims WHERE entity_id=? AND provider=? AND source=?",
              {entityId, claimProvider, kExternalIDsClaimSource}));
  if (err) return err;
  core::IdentityClaim claim;
  claim.provider = claimProvider;
  claim.externalId = value;
  claim.entityId = std::string(entityId);
  claim.source = std::string(kExternalIDsClaimSource);
  claim.confidence = 1;
  claim.status = "active";
  return insertEvidenceBatchIdentityClaim(ctx, tx, claim).err;
}

}  // namespace

const Error kErrAssignEntityNotFound = Error::Sentinel("entity not found");
const Error kErrAssignModeMismatch =
    Error::Sentinel("entity belongs to a different library mode than the file");

UnmatchedReason classifyUnmatchedReason(std::string_view mode, const core::File& file) {
  if (file.size == 0) {
    return {"empty_file",
            "This file is 0 bytes — the rip or download failed. Replace the file; rescanning "
            "cannot fix it.",
            ""};
  }
  if (file.scanStatus == "error") {
    return {"scan_error",
            "The scanner recorded an error for this file. Check diagnostics, then rescan the "
            "library.",
            ""};
  }
  const std::string ext = unmatchedExtension(file);
  if (isAudioExtension(ext)) {
    if (mode == "music") {
      return {"stale_unlinked_music_file",
              "This is a supported music file but has no graph link. Rescan the library or "
              "assign it to the intended track.",
              "music"};
    }
    if (mode == "audiobooks") {
      return {"missing_audiobook_author_or_title",
              "Audiobooks need an author and book title from folders, filename, or embedded "
              "tags.",
              "audiobooks"};
    }
    if (mode == "podcasts") {
      return {"missing_podcast_episode_key",
              "Podcast files need a stable date, episode number, SxxExx key, feed match, or "
              "embedded episode tag.",
              "podcasts"};
    }
    return {"audio_in_non_audio_library",
            "This looks like audio inside a non-audio library. Move it to a Music, Audiobooks, "
            "or Podcasts library, or assign it manually.",
            "music"};
  }
  if (isVideoExtension(ext)) {
    if (mode == "tv") {
      return {"missing_episode_marker",
              "TV files need an SxxExx, 1x02, or season-folder episode number.", "tv"};
    }
    if (mode == "movies") {
      return {"stale_unlinked_movie_file",
              "This video was recorded but not linked. Rescan the library or assign it to the "
              "intended movie.",
              "movies"};
    }
    return {"video_in_non_video_library",
            "This looks like video inside a non-video library. Move it to Movies/TV or assign it "
            "manually.",
            ""};
  }
  return {"unlinked_file",
          "The scanner recorded this file but could not confidently place it in the graph.", ""};
}

base::Result<std::vector<UnmatchedFileDetail>> Libraries::UnmatchedFileDetails(
    const base::Context& ctx, std::string_view libraryId, int64_t limit) {
  if (limit < 1 || limit > kMaxUnmatchedLimit) limit = kDefaultUnmatchedLimit;
  sql::Args args;
  // A page of the kept rows in path order (idx_unmatched_files_path, or
  // idx_unmatched_files_lib_path for one library), then their files.
  const std::string q = "SELECT " + std::string(kFileColumns) +
                        ",l.name,l.mode_id,COALESCE((SELECT mr.reason FROM file_entities fe "
                        "JOIN match_reviews mr ON mr.entity_id=fe.entity_id WHERE fe.file_id=f.id "
                        "ORDER BY mr.updated_at DESC LIMIT 1),'') "
                        "FROM unmatched_files u CROSS JOIN files f ON f.id=u.file_id "
                        "JOIN libraries l ON l.id=f.library_id" +
                        libraryFilter(libraryId, args) + " ORDER BY u.path, u.file_id LIMIT ?";
  args.emplace_back(limit);
  std::vector<UnmatchedFileDetail> out;
  Error err = store_.DB().Query(ctx, q, args, [&](const sql::Row& row) {
    UnmatchedFileDetail d;
    d.file = scanFileRow(row);
    d.libraryName = row.Text(10);
    d.libraryModeId = row.Text(11);
    UnmatchedReason why = classifyUnmatchedReason(d.libraryModeId, d.file);
    d.reason = std::move(why.reason);
    d.hint = std::move(why.hint);
    d.suggestedMode = std::move(why.suggestedMode);
    if (std::string review = row.Text(12); !review.empty()) {
      d.reason = std::move(review);
      d.hint = std::string(kReviewHint);
    }
    out.push_back(std::move(d));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<int64_t> Libraries::CountUnmatched(const base::Context& ctx,
                                                std::string_view libraryId) {
  sql::Args args;
  const std::string q = "SELECT COUNT(*) FROM unmatched_files u" + libraryFilter(libraryId, args);
  int64_t n = 0;
  Error err = store_.DB().QueryRow(ctx, q, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  if (err) return err;
  return n;
}

base::Result<core::File> Libraries::FileByID(const base::Context& ctx, std::string_view fileId) {
  core::File f;
  Error err =
      store_.DB().QueryRow(ctx, "SELECT " + std::string(kFileColumns) + " FROM files f WHERE id=?",
                           {std::string(fileId)}, [&](const sql::Row& row) {
                             f = scanFileRow(row);
                             return Error();
                           });
  if (err) return err;
  return f;
}

base::Result<bool> Libraries::DeleteUnlinkedZeroByteFile(const base::Context& ctx,
                                                         std::string_view fileId) {
  const std::string id(base::TrimSpace(fileId));
  if (id.empty()) return false;
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "DELETE FROM files WHERE id=? AND (size IS NULL OR size=0) "
                              "AND NOT EXISTS (SELECT 1 FROM file_entities WHERE file_id=?)",
                              {id, id});
  if (!res) return res.error();
  return res->rowsAffected > 0;
}

base::Result<std::string> Libraries::AssignUnmatchedFile(const base::Context& ctx,
                                                         const UnmatchedAssignment& a) {
  const std::string fileId(base::TrimSpace(a.fileId));
  const std::string role(base::TrimSpace(a.role));
  WriterRelease release = store_.lockInteractiveWriter();
  // Immediate: the transaction reads the entity before it writes.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();

  std::string target(base::TrimSpace(a.entityId));
  if (target.empty() && a.create) {
    core::Entity e = *a.create;
    e.modeId = a.libraryModeId;
    auto written = upsertCreatedEntityTx(ctx, *tx, e);
    if (!written) return written.error();
    target = std::move(*written);
  }
  if (target.empty()) return kErrAssignEntityNotFound;

  std::string entityType;
  std::string entityMode;
  Error err = tx->QueryRow(ctx, "SELECT type,COALESCE(mode_id,'') FROM entities WHERE id=?",
                           {target}, [&](const sql::Row& row) {
                             entityType = row.Text(0);
                             entityMode = row.Text(1);
                             return Error();
                           });
  if (base::Is(err, sql::kErrNoRows)) return kErrAssignEntityNotFound;
  if (err) return err;
  if (!a.libraryModeId.empty() && !entityMode.empty() && a.libraryModeId != entityMode) {
    return kErrAssignModeMismatch;
  }

  err = execError(
      tx->Exec(ctx, "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
               {fileId, target, role}));
  if (err) return err;
  if (Error e = persistLinkedMusicFileAlbumSource(ctx, &*tx, fileId, target)) return e;
  for (const core::ExternalID& x : a.externalIds) {
    if (Error e = replaceExternalIDTx(ctx, *tx, target, entityType, x)) return e;
  }
  err = execError(tx->Exec(ctx,
                           "INSERT INTO identity_locks(entity_id,source,locked_at) VALUES(?,?,?) "
                           "ON CONFLICT(entity_id) DO UPDATE SET source=excluded.source",
                           {target, "manual", base::FormatNineTime(now())}));
  if (err) return err;
  // The review is settled by the owner's choice; a review row that cannot
  // be removed only keeps the file listed and is no reason to undo it.
  (void)tx->Exec(ctx, "DELETE FROM match_reviews WHERE entity_id=?", {target});
  if (Error e = tx->Commit()) return e;
  return target;
}

void WriteJSON(base::JsonWriter& w, const UnmatchedFileDetail& v) {
  const core::File& f = v.file;
  w.BeginObject();
  w.Member("id", f.id);
  w.Member("libraryId", f.libraryId);
  w.Member("uri", f.uri);
  w.Member("path", f.path);
  w.MemberOmitEmpty("size", f.size);
  w.MemberOmitEmpty("modifiedAt", f.modifiedAt);
  w.MemberOmitEmpty("contentHash", f.contentHash);
  w.MemberOmitEmpty("extension", f.extension);
  w.MemberOmitEmpty("detectedType", f.detectedType);
  w.Member("scanStatus", f.scanStatus);
  w.MemberOmitEmpty("libraryName", v.libraryName);
  w.MemberOmitEmpty("libraryModeId", v.libraryModeId);
  w.Member("reason", v.reason);
  w.MemberOmitEmpty("hint", v.hint);
  w.MemberOmitEmpty("suggestedMode", v.suggestedMode);
  w.EndObject();
}

base::Error migrateUnmatchedFiles(sql::Pool& db) {
  // The rows the triggers would have written.
  return fillOnce(
      db, "unmatched_files_filled_jobs",
      {"DELETE FROM unmatched_files",
       "INSERT INTO unmatched_files(file_id, library_id, path) "
       "SELECT f.id, f.library_id, f.path FROM files f WHERE " ORVANE_UNMATCHED_FILE_SQL});
}


namespace {

// The unmatched files' table, after the match reviews.
constexpr char kTablesSchema[] =
    R"sql(
CREATE TABLE IF NOT EXISTS unmatched_files (
  file_id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  path TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_unmatched_files_path ON unmatched_files(path, file_id);
CREATE INDEX IF NOT EXISTS idx_unmatched_files_lib_path
  ON unmatched_files(library_id, path, file_id);
)sql";

// The unmatched files' triggers, at the end of the script.
constexpr char kTriggersSchema[] =
    // The unmatched files' triggers. unmatched_files holds the files of the
    // repair screen (unmatched_files.h): not missing, without a metadata job
    // still to run, and linked to no entity or to one under match review. A
    // write that can change that for a file sends the file's id through the
    // empty view unmatched_files_checks, whose trigger takes the file's row
    // out and puts it back when the file still qualifies. The check's
    // trigger has a new name whenever its rule changes, so that an older
    // catalogue drops the old one and gets the new one.
    R"sql(
CREATE VIEW IF NOT EXISTS unmatched_files_checks AS SELECT '' AS file_id WHERE 0;
DROP TRIGGER IF EXISTS unmatched_files_check;
CREATE TRIGGER IF NOT EXISTS unmatched_files_recheck
INSTEAD OF INSERT ON unmatched_files_checks FOR EACH ROW
BEGIN
DELETE FROM unmatched_files WHERE file_id=NEW.file_id;
INSERT INTO unmatched_files(file_id, library_id, path)
SELECT f.id, f.library_id, f.path FROM files f
 WHERE f.id=NEW.file_id AND )sql" ORVANE_UNMATCHED_FILE_SQL R"sql(;
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_file_insert AFTER INSERT ON files FOR EACH ROW
BEGIN INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.id); END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_file_update AFTER UPDATE ON files FOR EACH ROW
WHEN OLD.id IS NOT NEW.id OR OLD.library_id IS NOT NEW.library_id OR OLD.path IS NOT NEW.path
  OR OLD.scan_status IS NOT NEW.scan_status
BEGIN
DELETE FROM unmatched_files WHERE file_id=OLD.id;
INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_file_delete AFTER DELETE ON files FOR EACH ROW
BEGIN DELETE FROM unmatched_files WHERE file_id=OLD.id; END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_fe_insert AFTER INSERT ON file_entities FOR EACH ROW
BEGIN INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.file_id); END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_fe_update AFTER UPDATE ON file_entities FOR EACH ROW
WHEN OLD.file_id IS NOT NEW.file_id OR OLD.entity_id IS NOT NEW.entity_id
BEGIN
INSERT INTO unmatched_files_checks(file_id) VALUES (OLD.file_id);
INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_fe_delete AFTER DELETE ON file_entities FOR EACH ROW
BEGIN INSERT INTO unmatched_files_checks(file_id) VALUES (OLD.file_id); END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_review_insert
AFTER INSERT ON match_reviews FOR EACH ROW
BEGIN
INSERT INTO unmatched_files_checks(file_id)
SELECT file_id FROM file_entities WHERE entity_id=NEW.entity_id;
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_review_update
AFTER UPDATE ON match_reviews FOR EACH ROW WHEN OLD.entity_id IS NOT NEW.entity_id
BEGIN
INSERT INTO unmatched_files_checks(file_id)
SELECT file_id FROM file_entities WHERE entity_id IN (OLD.entity_id, NEW.entity_id);
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_review_delete
AFTER DELETE ON match_reviews FOR EACH ROW
BEGIN
INSERT INTO unmatched_files_checks(file_id)
SELECT file_id FROM file_entities WHERE entity_id=OLD.entity_id;
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_job_insert
AFTER INSERT ON metadata_queue FOR EACH ROW
BEGIN INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.file_id); END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_job_update
AFTER UPDATE ON metadata_queue FOR EACH ROW
WHEN OLD.file_id IS NOT NEW.file_id
  OR (OLD.status IN ('pending','running')) IS NOT (NEW.status IN ('pending','running'))
BEGIN
INSERT INTO unmatched_files_checks(file_id) VALUES (OLD.file_id);
INSERT INTO unmatched_files_checks(file_id) VALUES (NEW.file_id);
END;
CREATE TRIGGER IF NOT EXISTS unmatched_files_job_delete
AFTER DELETE ON metadata_queue FOR EACH ROW
BEGIN INSERT INTO unmatched_files_checks(file_id) VALUES (OLD.file_id); END;
)sql";

}  // namespace

SchemaPart unmatchedFilesSchemaTables() {
  return {SchemaPlace::kAfterMatchReviews, {kTablesSchema, sizeof(kTablesSchema) - 1}};
}

SchemaPart unmatchedFilesSchemaTriggers() {
  return {SchemaPlace::kLast, {kTriggersSchema, sizeof(kTriggersSchema) - 1}};
}

}  // namespace orvane::graph
