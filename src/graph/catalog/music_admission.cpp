// Music file admission: the guarded content-hash, acceptance, rejection and
// dead-letter writes of music metadata jobs, the rejection transaction with
// the removal of provisional tracks, and the zero-byte repair.
#include "graph/catalog/music_admission.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// Turns the verdict on a music file into database state: the MusicAdmission methods are shells
// around ...Tx functions that hold most of the SQL. A shell takes the writer lock, begins a
// transaction, calls its ...Tx function and commits; an early return on an error skips the commit.
// Rejections from a job, a scan, a dead letter or the repair meet in rejectMusicFileAdmissionTx,
// whose steps depend on their order: tracks are looked up while their links exist, then the links
// go, and only then are orphans sought and removed. A content hash is written to the files row and
// to the job's stored request in the same transaction, so the two agree.
const Error kErrMusicFileRevisionChanged = Error::Sentinel("music file revision changed");
const Error kErrInvalidMusicContentSHA256 = Error::Sentinel("invalid music content SHA-256");

// Used to fold the counts of a track removal into the report of its file, and the report of each
// file into the repair's total. A field added to the report must be added here too, or both sums
// lose it.
MusicAdmissionRepairReport& MusicAdmissionRepairReport::operator+=(
    const MusicAdmissionRepairReport& o) {
  filesRejected += o.filesRejected;
  linksRemoved += o.linksRemoved;
  provisionalTracksRemoved += o.provisionalTracksRemoved;
  relationshipsRemoved += o.relationshipsRemoved;
  searchIndexRowsRemoved += o.searchIndexRowsRemoved;
  return *this;
}

namespace {

constexpr std::string_view kMusicTrackType = "music.track";
// Its length is also written out as numbers in SQL: substr(...,1,5) compares the prefix and
// substr(...,6) takes what follows it. A prefix of another length needs those statements changed
// with it, and the repair query spells the text 'file:' out as well.
constexpr std::string_view kProvisionalPrefix = "file:";
constexpr std::string_view kSearchMetaTable = "orvane_entity_search_meta";

// Lower-cased trimmed text when it is 64 hexadecimal digits (32 bytes).
std::optional<std::string> sha256Hex(std::string_view text) {
  // Lower-casing comes before the digit test, so the loop only has to accept a to f, and two
  // spellings of the same hash are stored as the same text.
  std::string hex = base::AsciiLower(base::TrimSpace(text));
  // The length is taken after trimming: 64 digits with a trailing newline pass, 63 digits padded
  // with a space do not.
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) return std::nullopt;
  }
  return hex;
}

// One argument per id in list order, to pair with placeholders(ids.size()) in the statement text.
// Arguments for later placeholders are appended after these.
sql::Args idArgs(const std::vector<std::string>& ids) {
  sql::Args args;
  args.reserve(ids.size());
  for (const auto& id : ids) args.emplace_back(id);
  return args;
}

// Args holding the list twice, for "a IN (...) OR b IN (...)".
sql::Args idArgsTwice(const std::vector<std::string>& ids) {
  sql::Args args = idArgs(ids);
  for (const auto& id : ids) args.emplace_back(id);
  return args;
}

// Collects the first column of each row as text, in the order the statement gives. On an error the
// rows gathered so far are dropped and only the error is returned.
base::Result<std::vector<std::string>> queryIDs(const base::Context& ctx, sql::Executor& tx,
                                                const std::string& query, const sql::Args& args) {
  std::vector<std::string> out;
  Error err = tx.Query(ctx, query, args, [&](const sql::Row& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

// SQLite lists virtual tables in sqlite_master with type 'table' as well, so this lookup also
// finds full-text tables. Callers must tell a failed lookup (no result) from a result of false.
base::Result<bool> tableExists(const base::Context& ctx, sql::Executor& tx, std::string_view name) {
  bool found = false;
  Error err =
      tx.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)",
                  {name}, [&](const sql::Row& row) {
                    found = row.Bool(0);
                    return Error();
                  });
  if (err) return err;
  return found;
}

// The music tracks linked to the file and the provisional tracks named after
// it ("file:<id>" alone or followed by "/"), distinct and sorted. The prefix
// test uses substr, not LIKE, so "_" and "%" in an id match only themselves.
base::Result<std::vector<std::string>> musicTracksForFileTx(const base::Context& ctx,
                                                            sql::Executor& tx,
                                                            const std::string& fileId) {
  const std::string own = std::string(kProvisionalPrefix) + fileId;
  // The slash keeps ids with a common beginning apart: for file "42" the names "file:42" and
  // "file:42/3" match, while "file:421" matches neither the exact test nor the "file:42/" prefix.
  const std::string ownSlash = own + "/";
  // UNION drops the duplicate when a track is both linked to the file and named after it. The
  // numbered parameters let ?2 and ?4 appear twice while each is passed once. The second half also
  // finds provisional tracks that have already lost their link, which the join alone would miss.
  return queryIDs(ctx, tx,
                  "SELECT id FROM ("
                  "SELECT fe.entity_id AS id FROM file_entities fe JOIN entities e "
                  "ON e.id=fe.entity_id WHERE fe.file_id=?1 AND e.type=?2 "
                  "UNION SELECT id FROM entities WHERE type=?2 AND "
                  "(canonical_name=?3 OR substr(canonical_name,1,length(?4))=?4)"
                  ") ORDER BY id",
                  {fileId, kMusicTrackType, own, ownSlash});
}

// The tracks among ids that are provisional and linked to no file at all.
base::Result<std::vector<std::string>> orphanedProvisionalTracksTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& ids) {
  // A file without tracks ends here, before a statement with an empty IN list is built.
  if (ids.empty()) return std::vector<std::string>{};
  // The order of the arguments follows the statement: the ids for the IN list, then the type, then
  // the prefix.
  sql::Args args = idArgs(ids);
  args.emplace_back(kMusicTrackType);
  args.emplace_back(kProvisionalPrefix);
  // Must run after the rejected file's links are deleted, since a link that still exists makes NOT
  // EXISTS false and keeps the track. A link from any other file keeps it too, and a track whose
  // name lacks the prefix is kept even with no links left.
  return queryIDs(ctx, tx,
                  "SELECT e.id FROM entities e WHERE e.id IN (" +
                      placeholders(static_cast<int>(ids.size())) +
                      ") AND e.type=? AND substr(e.canonical_name,1,5)=? AND NOT EXISTS("
                      "SELECT 1 FROM file_entities fe WHERE fe.entity_id=e.id) ORDER BY e.id",
                  args);
}

// Removes the tracks' rows from the library search index, whichever of its
// tables the catalogue has; answers the metadata rows removed.
base::Result<int64_t> removeSearchRowsTx(const base::Context& ctx, sql::Executor& tx,
                                         const std::vector<std::string>& ids) {
  // The metadata table is the only way from an entity id to the rowid used in the text tables, so
  // without it nothing can be located and the answer is 0, not an error.
  auto meta = tableExists(ctx, tx, kSearchMetaTable);
  if (!meta) return meta.error();
  if (!*meta) return int64_t{0};
  const std::string in = placeholders(static_cast<int>(ids.size()));
  // These rowids have to be read before the metadata rows are deleted at the end; afterwards
  // nothing would tell which text rows belonged to the tracks.
  std::vector<int64_t> docs;
  Error err =
      tx.Query(ctx, "SELECT rowid FROM orvane_entity_search_meta WHERE entity_id IN (" + in + ")",
               idArgs(ids), [&](const sql::Row& row) {
                 docs.push_back(row.Int(0));
                 return Error();
               });
  if (err) return err;
  // Tracks that were never indexed give no rowids. The text tables are then skipped, and the
  // metadata delete below simply affects no rows.
  if (!docs.empty()) {
    sql::Args docArgs;
    for (int64_t d : docs) docArgs.emplace_back(d);
    const std::string docIn = placeholders(static_cast<int>(docs.size()));
    // Constant table names: the statement text carries no outside value.
    for (std::string_view table : {"orvane_entity_search_fts", "orvane_entity_search_trigram"}) {
      auto exists = tableExists(ctx, tx, table);
      if (!exists) return exists.error();
      // Each text table is optional by itself: a catalogue with only one of the two still has that
      // one cleared.
      if (!*exists) continue;
      if (Error e = execError(
              tx.Exec(ctx, "DELETE FROM " + std::string(table) + " WHERE rowid IN (" + docIn + ")",
                      docArgs))) {
        return e;
      }
    }
  }
  // Only this delete feeds the returned count, so a track with rows in the metadata table and both
  // text tables is not counted three times.
  auto res = tx.Exec(ctx, "DELETE FROM orvane_entity_search_meta WHERE entity_id IN (" + in + ")",
                     idArgs(ids));
  if (!res) return res.error();
  return res->rowsAffected;
}

// Deletes the tracks and every row that refers to them; ids is non-empty.
base::Result<MusicAdmissionRepairReport> removeProvisionalTracksTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& ids) {
  MusicAdmissionRepairReport report;
  const std::string in = placeholders(static_cast<int>(ids.size()));
  const sql::Args once = idArgs(ids);
  // For statements that test two columns against the same ids. With ids a and b the edge condition
  // has four placeholders and takes a, b, a, b; passing the single list there would leave two of
  // them without a value.
  const sql::Args twice = idArgsTwice(ids);
  const std::string edges = "from_entity_id IN (" + in + ") OR to_entity_id IN (" + in + ")";

  // Counted before the deletes, because the loop below checks its statements for errors but keeps
  // no row counts. A relationship between two removed tracks meets both halves of the OR and is
  // still one row, so it counts once.
  Error err = tx.QueryRow(ctx, "SELECT COUNT(*) FROM relationships WHERE " + edges, twice,
                          [&](const sql::Row& row) {
                            report.relationshipsRemoved = row.Int(0);
                            return Error();
                          });
  if (err) return err;
  auto search = removeSearchRowsTx(ctx, tx, ids);
  if (!search) return search.error();
  report.searchIndexRowsRemoved = *search;

  // A statement with the argument list it needs. The pointer refers to one of the two local lists
  // above, which outlive the loop; it must be the doubled list exactly when the text holds the IN
  // list twice.
  struct Step {
    std::string sql;
    const sql::Args* args;
  };
  // The order matters in places. Attributes go before relationships, because their subquery finds
  // them through the relationships rows. Claims of other entities that point at a removed track
  // are kept with a null canonical id, while the tracks' own claims are deleted; rows of
  // entity_canonical_map go if a track is on either side. A new table that refers to entities
  // needs a step here, or its rows would outlive the tracks.
  const std::vector<Step> steps = {
      {"DELETE FROM relationship_attrs WHERE relationship_id IN (SELECT id FROM relationships "
       "WHERE " +
           edges + ")",
       &twice},
      {"DELETE FROM relationships WHERE " + edges, &twice},
      {"DELETE FROM observations WHERE subject_type='entity' AND subject_id IN (" + in + ")",
       &once},
      {"DELETE FROM media_tags WHERE subject_type='entity' AND subject_id IN (" + in + ")", &once},
      {"DELETE FROM lyrics WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM feature_vectors WHERE subject_type='entity' AND subject_id IN (" + in + ")",
       &once},
      {"DELETE FROM waveform_peaks WHERE entity_id IN (" + in + ")", &once},
      {"UPDATE identity_claims SET canonical_entity_id=NULL WHERE canonical_entity_id IN (" + in +
           ")",
       &once},
      {"DELETE FROM identity_claims WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM external_ids WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM artwork WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM entity_enrich WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM enrich_queue WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM play_events WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM collection_items WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM playback_progress WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM favorites WHERE entity_id IN (" + in + ")", &once},
      {"DELETE FROM entity_canonical_map WHERE entity_id IN (" + in +
           ") OR canonical_entity_id IN (" + in + ")",
       &twice},
      {"DELETE FROM hydrate_index WHERE id IN (" + in + ")", &once},
  };
  for (const auto& step : steps) {
    if (Error e = execError(tx.Exec(ctx, step.sql, *step.args))) return e;
  }
  // The entities come last, once the rows that refer to them are gone, and the number of rows
  // deleted here is the number of tracks reported as removed.
  auto res = tx.Exec(ctx, "DELETE FROM entities WHERE id IN (" + in + ")", once);
  if (!res) return res.error();
  report.provisionalTracksRemoved = res->rowsAffected;
  return report;
}

// Upserts the "status" and, when there is one, "detail" rows of the file's
// validation record for the rejection's source.
Error writeValidationRecordTx(const base::Context& ctx, sql::Executor& tx,
                              const std::string& fileId, const MusicFileRejection& r) {
  const std::string ns(base::TrimSpace(r.ns));
  const std::string status(base::TrimSpace(r.status));
  // Without a namespace or a status there is nothing to record. This counts as success, so the
  // rejection that called it still goes on to change the file and its tracks.
  if (ns.empty() || status.empty()) return Error();
  std::string source(base::TrimSpace(r.source));
  if (source.empty()) source = ns;
  // Taken once, so that the status and detail rows of one rejection carry the same time.
  const std::string at = base::FormatNineTime(now());
  // The conflict key includes source and analyzer version. A repeated rejection from the same
  // source overwrites its earlier value, while one from another source adds its own row beside it.
  // On a conflict the existing row keeps its id and the new one from newID() goes unused.
  auto upsert = [&](std::string_view key, std::string_view value) {
    return execError(
        tx.Exec(ctx,
                "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,"
                "text_value,source,analyzer_version,created_at) "
                "VALUES(?,'file',?,?,?,'text',?,?,?,?) "
                "ON CONFLICT(subject_type,subject_id,namespace,key,source,analyzer_version) "
                "DO UPDATE SET value_type=excluded.value_type,text_value=excluded.text_value,"
                "created_at=excluded.created_at",
                {newID(), fileId, ns, key, value, source, r.analyzerVersion, at}));
  };
  if (Error err = upsert("status", status)) return err;
  // Trimming only decides whether there is a detail at all; the text is stored as given, with its
  // outer spaces.
  if (base::TrimSpace(r.detail).empty()) return Error();
  return upsert("detail", r.detail);
}

}  // namespace

// Takes no lock and does not commit, so on an error the caller must abandon the transaction: steps
// already made stay in it until then. The file id is trimmed here, which lets callers pass the
// rejection on unchanged.
base::Result<MusicAdmissionRepairReport> rejectMusicFileAdmissionTx(
    const base::Context& ctx, sql::Executor& tx, const MusicFileRejection& rejection) {
  const std::string fileId(base::TrimSpace(rejection.fileId));
  MusicAdmissionRepairReport report;
  std::string status;
  // The join makes one read answer two questions: whether the file exists in a music library, and
  // what its status is now. Both misses show up as no row and end in a zero report, before the
  // first write.
  Error err = tx.QueryRow(ctx,
                          "SELECT f.scan_status FROM files f JOIN libraries l ON l.id=f.library_id "
                          "WHERE f.id=? AND l.mode_id='music'",
                          {fileId}, [&](const sql::Row& row) {
                            status = row.Text(0);
                            return Error();
                          });
  if (base::Is(err, sql::kErrNoRows)) return report;
  if (err) return err;

  // Looked up before the links are deleted below; a linked track with an ordinary name could not
  // be found from the file afterwards.
  auto tracks = musicTracksForFileTx(ctx, tx, fileId);
  if (!tracks) return tracks.error();
  // Written even when the file is already in error, so a later rejection can replace the reason
  // recorded by an earlier one from the same source.
  if (Error e = writeValidationRecordTx(ctx, tx, fileId, rejection)) return e;
  if (status != core::kScanStatusError) {
    auto res = tx.Exec(
        ctx, "UPDATE files SET scan_status='error' WHERE id=? AND scan_status<>'error'", {fileId});
    if (!res) return res.error();
    report.filesRejected = res->rowsAffected;
  }
  // Only links to the listed music tracks are deleted; links from the file to entities of other
  // types stay. The list can hold provisional tracks with no link, so linksRemoved may be smaller
  // than its size.
  if (!tracks->empty()) {
    sql::Args args{fileId};
    for (const auto& id : *tracks) args.emplace_back(id);
    auto res = tx.Exec(ctx,
                       "DELETE FROM file_entities WHERE file_id=? AND entity_id IN (" +
                           placeholders(static_cast<int>(tracks->size())) + ")",
                       args);
    if (!res) return res.error();
    report.linksRemoved = res->rowsAffected;
  }
  if (Error e = execError(
          tx.Exec(ctx, "DELETE FROM music_file_album_sources WHERE file_id=?", {fileId}))) {
    return e;
  }
  // Example for file 42: t1 named "file:42" and linked only to it, t2 named "file:42/2" and also
  // linked to file 43, t3 with an ordinary name. All three lose their link to 42, but only t1 is
  // returned here and deleted.
  auto orphans = orphanedProvisionalTracksTx(ctx, tx, *tracks);
  if (!orphans) return orphans.error();
  if (!orphans->empty()) {
    auto removed = removeProvisionalTracksTx(ctx, tx, *orphans);
    if (!removed) return removed.error();
    // The removal's report leaves filesRejected and linksRemoved at zero, so adding it does not
    // disturb the counts set above.
    report += *removed;
  }
  // A file already in error left filesRejected at 0 above, yet it counts as handled if it lost
  // something now: status 'error' with one link removed reports 1. Losing only an album source
  // does not count. The value is set, not added, so one file never counts as two.
  if (report.filesRejected == 0 &&
      (report.linksRemoved > 0 || report.provisionalTracksRemoved > 0)) {
    report.filesRejected = 1;
  }
  return report;
}

base::Result<core::ScanAnalysisRequest> runningMusicMetadataRequestTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view jobId, std::string_view fileId,
    std::string_view decodePrefix) {
  // The running check comes first, so a job that fails it returns that error before its request is
  // read or decoded.
  if (Error err = requireRunningMetadataJobTx(ctx, tx, jobId, fileId)) return err;
  return musicMetadataRequestTx(ctx, tx, jobId, fileId, decodePrefix);
}

base::Result<core::ScanAnalysisRequest> musicMetadataRequestTx(const base::Context& ctx,
                                                               sql::Executor& tx,
                                                               std::string_view jobId,
                                                               std::string_view fileId,
                                                               std::string_view decodePrefix) {
  std::string json;
  Error err = tx.QueryRow(ctx, "SELECT request_json FROM metadata_queue WHERE id=?",
                          {base::TrimSpace(jobId)}, [&](const sql::Row& row) {
                            json = row.Text(0);
                            return Error();
                          });
  // A job row that has disappeared is reported with the same sentinel as a request for another
  // file, so callers have a single case to recognise for work that is no longer theirs.
  if (base::Is(err, sql::kErrNoRows)) return kErrMetadataJobRevisionSuperseded;
  if (err) return err;
  core::ScanAnalysisRequest req;
  if (Error e = base::FromJSON(json, req)) {
    return base::wrapf(e, "{}: {}", decodePrefix, e.message());
  }
  // Both ids are trimmed before comparing, so stray spaces in the stored request do not make a
  // valid job look superseded.
  if (base::TrimSpace(req.fileId) != base::TrimSpace(fileId)) {
    return kErrMetadataJobRevisionSuperseded;
  }
  return req;
}

Error updateMusicMetadataRequestTx(const base::Context& ctx, sql::Executor& tx,
                                   std::string_view jobId,
                                   const core::ScanAnalysisRequest& request) {
  auto res = tx.Exec(ctx, "UPDATE metadata_queue SET request_json=? WHERE id=?",
                     {base::ToJSON(request), base::TrimSpace(jobId)});
  if (!res) return res.error();
  // Zero rows means that the job row is gone. Callers must treat this as a failure of the whole
  // transaction, since they may already have written to the files row.
  return res->rowsAffected == 1 ? Error() : kErrMetadataJobRevisionSuperseded;
}

Error setMusicFileContentHashForMetadataJobTx(const base::Context& ctx, sql::Executor& tx,
                                              std::string_view jobId, std::string_view fileId,
                                              std::string_view hash) {
  // Checked here as well as in the public method, because this function can also be called
  // directly inside another transaction. A malformed hash is reported even when an id is blank, as
  // this test comes first.
  const std::optional<std::string> hex = sha256Hex(hash);
  if (!hex) return kErrInvalidMusicContentSHA256;
  const std::string job(base::TrimSpace(jobId));
  const std::string file(base::TrimSpace(fileId));
  if (job.empty() || file.empty()) return Error();
  auto req = musicMetadataRequestTx(ctx, tx, job, file, "decode music content-hash request");
  if (!req) return req.error();
  // The WHERE clause is the revision check, so no separate read is needed. If the request recorded
  // size 5000 and the row now says 5200, nothing matches and the hash of the old content is not
  // stored. IS is used because it matches NULL with NULL, which = does not. SQLite counts a
  // matched row even if its value stays the same, so storing the same hash again succeeds.
  auto res =
      tx.Exec(ctx, "UPDATE files SET content_hash=? WHERE id=? AND size IS ? AND modified_at IS ?",
              {*hex, file, req->file.size, fileModifiedAtValue(req->file.modifiedAt)});
  if (!res) return res.error();
  if (res->rowsAffected != 1) return kErrMusicFileRevisionChanged;
  // The stored request is brought in line with the files row: it now carries the hash and no
  // longer asks for it to be computed.
  req->file.contentHash = *hex;
  req->computeContentHash = false;
  return updateMusicMetadataRequestTx(ctx, tx, job, *req);
}

// Clears the file's validation rows whatever source or analyzer wrote them, where a rejection
// overwrites only those of its own source. It also lifts an 'error' status, but does not bring
// back links or tracks that a rejection removed.
Error markMusicFileValidationAcceptedTx(const base::Context& ctx, sql::Executor& tx,
                                        std::string_view fileId) {
  const std::string file(base::TrimSpace(fileId));
  if (file.empty()) return Error();
  bool music = false;
  Error err = tx.QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM files f JOIN libraries l ON "
                          "l.id=f.library_id WHERE f.id=? AND l.mode_id='music')",
                          {file}, [&](const sql::Row& row) {
                            music = row.Bool(0);
                            return Error();
                          });
  if (err) return err;
  // A file that does not exist and one in a library of another mode both end here as success, with
  // nothing written.
  if (!music) return Error();
  if (Error e = execError(tx.Exec(ctx,
                                  "DELETE FROM observations WHERE subject_type='file' AND "
                                  "subject_id=? AND namespace=?",
                                  {file, kValidationNamespace}))) {
    return e;
  }
  return execError(tx.Exec(ctx, "UPDATE files SET scan_status='scanned' WHERE id=?", {file}));
}

Error MusicAdmission::SetMusicFileContentHashForMetadataJob(const base::Context& ctx,
                                                            std::string_view jobId,
                                                            std::string_view fileId,
                                                            std::string_view hash) {
  // Tested before the writer lock is taken, so bad input does not make other writers wait.
  if (!sha256Hex(hash)) return kErrInvalidMusicContentSHA256;
  if (base::TrimSpace(jobId).empty() || base::TrimSpace(fileId).empty()) return Error();
  // The lambda captures by reference, which is sound because runForRunningJob calls it before
  // returning and does not keep it.
  return runForRunningJob(ctx, jobId, fileId, [&](sql::Tx& tx) {
    return setMusicFileContentHashForMetadataJobTx(ctx, tx, jobId, fileId, hash);
  });
}

Error MusicAdmission::MarkMusicFileValidationAcceptedForMetadataJob(const base::Context& ctx,
                                                                    std::string_view jobId,
                                                                    std::string_view fileId) {
  // Only the file id is tested here; a blank job id goes on to the running-job check.
  if (base::TrimSpace(fileId).empty()) return Error();
  return runForRunningJob(ctx, jobId, fileId, [&](sql::Tx& tx) {
    return markMusicFileValidationAcceptedTx(ctx, tx, fileId);
  });
}

Error MusicAdmission::runForRunningJob(const base::Context& ctx, std::string_view jobId,
                                       std::string_view fileId,
                                       const std::function<Error(sql::Tx&)>& write) {
  // Declared before the transaction so that it is destroyed after it: on an early return the
  // unfinished transaction ends while the lock is still held. Keep this order here and in the
  // methods below.
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();
  // Made in the same transaction as the write, so the job cannot stop being the running one
  // between the check and the commit.
  if (Error err = requireRunningMetadataJobTx(ctx, *tx, jobId, fileId)) return err;
  if (Error err = write(*tx)) return err;
  return tx->Commit();
}

// Follows the steps of runForRunningJob, whose callback can return only an Error, written out here
// so that the report can be handed back.
base::Result<MusicAdmissionRepairReport> MusicAdmission::RejectMusicFileAdmissionForMetadataJob(
    const base::Context& ctx, std::string_view jobId, const MusicFileRejection& rejection) {
  const std::string file(base::TrimSpace(rejection.fileId));
  if (file.empty()) return MusicAdmissionRepairReport{};
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = requireRunningMetadataJobTx(ctx, *tx, jobId, file)) return err;
  auto report = rejectMusicFileAdmissionTx(ctx, *tx, rejection);
  if (!report) return report.error();
  // If the commit fails, the error replaces the report, so counts are not returned for changes
  // that did not last.
  if (Error err = tx->Commit()) return err;
  return report;
}

// Has no job check, so it applies whether or not a metadata job is running for the file.
base::Result<MusicAdmissionRepairReport> MusicAdmission::RejectMusicFileAdmission(
    const base::Context& ctx, const MusicFileRejection& rejection) {
  if (base::TrimSpace(rejection.fileId).empty()) return MusicAdmissionRepairReport{};
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();
  auto report = rejectMusicFileAdmissionTx(ctx, *tx, rejection);
  if (!report) return report.error();
  if (Error err = tx->Commit()) return err;
  return report;
}

Error MusicAdmission::RejectMusicFile(const base::Context& ctx, std::string_view fileId,
                                      std::string_view status, std::string_view detail) {
  auto report = RejectMusicFileAdmission(ctx, MusicFileRejection{
                                                  .fileId = std::string(fileId),
                                                  .ns = std::string(kValidationNamespace),
                                                  .status = std::string(status),
                                                  .detail = std::string(detail),
                                                  .source = std::string(kValidationSourceScan),
                                              });
  // A file that is unknown or not in a music library gives a zero report, which becomes success
  // here; the caller cannot tell it from a real rejection.
  return report ? Error() : report.error();
}

base::Result<MusicAdmissionRepairReport> MusicAdmission::DeadLetterMusicMetadataJob(
    const base::Context& ctx, std::string_view jobId, std::string_view fileId, const Error& cause) {
  const std::string job(base::TrimSpace(jobId));
  const std::string file(base::TrimSpace(fileId));
  if (job.empty() || file.empty()) return MusicAdmissionRepairReport{};
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();
  const std::string text = queueErrString(cause);
  // An empty error text is passed as nullopt, not as an empty string.
  const std::optional<std::string> lastError =
      text.empty() ? std::nullopt : std::optional<std::string>(text);
  // This UPDATE is the running-job check itself: it matches only a running music job with this id
  // and this file. The other job-bound methods return an error when their check fails; here no
  // match is a quiet result.
  auto res = tx->Exec(ctx,
                      "UPDATE metadata_queue SET status='failed',locked_at=NULL,last_error=?,"
                      "updated_at=? WHERE id=? AND file_id=? AND mode_id='music' AND "
                      "status='running'",
                      {lastError, base::FormatNineTime(now()), job, file});
  if (!res) return res.error();
  MusicAdmissionRepairReport report;
  // The file is rejected only if this call moved the job from running to failed. A second call
  // finds the status 'failed', matches nothing and leaves the file alone. Both changes share the
  // transaction, so a failed rejection also leaves the job running.
  if (res->rowsAffected > 0) {
    auto rejected = rejectMusicFileAdmissionTx(ctx, *tx,
                                               MusicFileRejection{
                                                   .fileId = file,
                                                   .ns = std::string(kValidationNamespace),
                                                   .status = "metadata_dead_letter",
                                                   .detail = text,
                                                   .source = std::string(kValidationSourceMetadata),
                                               });
    if (!rejected) return rejected.error();
    report = *rejected;
  }
  if (Error err = tx->Commit()) return err;
  return report;
}

// The query picks files of size 0 that still have something to undo; a file in error with no
// traces left is passed over, so a repeat run on unchanged data normally finds nothing. The owner
// is the name from character 6 up to the first slash: "file:42/3" gives "42/3", where the slash is
// at position 3, so two characters are taken, "42"; "file:42" has no slash and gives "42" whole.
base::Result<MusicAdmissionRepairReport> MusicAdmission::RepairMusicZeroByteAdmissions(
    const base::Context& ctx) {
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();
  // The owner of every unlinked provisional track is derived once, in a
  // materialised table, rather than once per candidate file.
  auto files =
      queryIDs(ctx, *tx,
               "WITH provisional(owner) AS MATERIALIZED ("
               "SELECT CASE WHEN instr(substr(e.canonical_name,6),'/')>0 "
               "THEN substr(e.canonical_name,6,instr(substr(e.canonical_name,6),'/')-1) "
               "ELSE substr(e.canonical_name,6) END FROM entities e "
               "WHERE e.type='music.track' AND substr(e.canonical_name,1,5)='file:' "
               "AND NOT EXISTS(SELECT 1 FROM file_entities fe WHERE fe.entity_id=e.id)) "
               "SELECT f.id FROM files f JOIN libraries l ON l.id=f.library_id "
               "WHERE l.mode_id='music' AND f.size=0 AND (f.scan_status<>'error' "
               "OR EXISTS(SELECT 1 FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
               "WHERE fe.file_id=f.id AND e.type='music.track') "
               "OR EXISTS(SELECT 1 FROM music_file_album_sources s WHERE s.file_id=f.id) "
               "OR EXISTS(SELECT 1 FROM provisional p WHERE p.owner=f.id)) ORDER BY f.id",
               {});
  if (!files) return files.error();
  MusicAdmissionRepairReport total;
  // The ids were read in full beforehand, so the deletes made in this loop do not disturb a query
  // that is still open.
  for (const auto& id : *files) {
    if (Error err = ctx.Err()) return err;
    // The source is the namespace itself, unlike that of the scan or a dead letter, so the
    // repair's status and detail are stored beside their rows instead of overwriting them.
    auto report =
        rejectMusicFileAdmissionTx(ctx, *tx,
                                   MusicFileRejection{
                                       .fileId = id,
                                       .ns = std::string(kValidationNamespace),
                                       .status = "corrupt_file",
                                       .detail = "repaired from persisted zero-byte file metadata",
                                       .source = std::string(kValidationNamespace),
                                   });
    if (!report) return report.error();
    total += *report;
  }
  // One commit covers the whole list: a failure on the last file also undoes the rejections made
  // before it.
  if (Error err = tx->Commit()) return err;
  return total;
}

}  // namespace orvane::graph
