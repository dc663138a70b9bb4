// Bulk requeues of metadata work: the per-stage backfills that a newer
// music pipeline asks for (with their completion markers in meta), the
// nightly fingerprint backfill, the rewrite of queued full-hash jobs into
// cheap fingerprint jobs, and the requeues of music files that obsolete
// validators rejected.
//
// The queries read pages of 500 files keyed on the file id through the
// writer pool without the writer lock; every page is queued through
// EnqueueMetadataJobs, whose merge decides on the rows as they are then.
#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// Also the test for the end of a scan: a page with fewer rows than this is taken as the last one.
// The recovery queries further down spell their limit out as 500, so the two must change together;
// with a larger constant here their loop would stop after one page.
constexpr int64_t kBackfillPage = 500;
// The trimmed mode and the pipeline version follow this prefix, so mode music at version 7 gives
// metadata_backfill_stage:music:7.
constexpr std::string_view kMarkerPrefix = "metadata_backfill_stage:";

// The file columns every backfill reads, in the order fileFromRow expects.
constexpr char kFileColumns[] =
    "f.id, f.library_id, f.uri, f.path, COALESCE(f.size, 0), COALESCE(f.modified_at, ''), "
    "COALESCE(f.content_hash, ''), COALESCE(f.extension, ''), COALESCE(f.detected_type, ''), "
    "f.scan_status";
// Doubles as the index of the first column after the file columns. Queries that append an extra
// flag read it at this position, so adding a column to kFileColumns means raising this number and
// extending fileFromRow.
constexpr int kFileColumnCount = 10;

// The file's embedded tags were imported before.
constexpr char kHasLocalTags[] =
    "EXISTS(SELECT 1 FROM provenance p WHERE p.file_id = f.id AND p.source = 'local.import' "
    "AND p.source_kind = 'local_tag')";

// The extension of file f as the backfills compare it.
constexpr char kFileExtension[] = "lower(trim(COALESCE(f.extension, ''), '.'))";

// A metadata job's request member, NULL when the stored JSON is not valid.
constexpr char kJobPipelineVersion[] =
    "COALESCE(CASE WHEN json_valid(q.request_json) "
    "THEN json_extract(q.request_json, '$.pipelineVersion') END, 0)";
// Invalid JSON or an absent reason gives an empty string, which matches none of the reasons the
// identity backfill accepts. The expression needs the queue row under the alias q.
constexpr char kJobReason[] =
    "COALESCE(CASE WHEN json_valid(q.request_json) "
    "THEN json_extract(q.request_json, '$.reason') END, '')";

// A file whose normalised tags are missing or look damaged (track numbers
// or collaborators in names, disc suffixes in album titles) needs its
// identities read again.
constexpr char kIdentityCondition[] =
    "(NOT EXISTS(SELECT 1 FROM media_tags t WHERE t.source_file_id = f.id "
    "AND t.container = 'tag.normalized' AND t.key IN ('title', 'album', 'artist', "
    "'album_artist')) "
    "OR EXISTS(SELECT 1 FROM media_tags t WHERE t.source_file_id = f.id "
    "AND t.container = 'tag.normalized' AND ("
    "(t.key IN ('artist', 'album_artist') AND (t.value_text GLOB '[0-9]* *' "
    "OR instr(t.value_text, ' WITH ') > 0)) "
    "OR (t.key = 'title' AND (t.value_text GLOB '[0-9]* *' OR instr(t.value_text, '/') > 0)) "
    "OR (t.key = 'album' AND (instr(t.value_text, '/') > 0 "
    "OR lower(t.value_text) LIKE '% (disc %)' OR lower(t.value_text) LIKE '% [disc %]' "
    "OR lower(t.value_text) LIKE '% - disc %')))))";

// Reads by position, so every query passed through here must select the ten file columns first and
// in this order.
core::File fileFromRow(const sql::Row& r) {
  core::File f;
  f.id = r.Text(0);
  f.libraryId = r.Text(1);
  f.uri = r.Text(2);
  f.path = r.Text(3);
  f.size = r.Int(4);
  // A modification time that is empty or does not parse leaves modifiedAt at its default; the row
  // is still used.
  if (std::string_view mod = r.TextView(5); !mod.empty()) {
    if (auto t = base::ParseRFC3339(mod)) f.modifiedAt = *t;
  }
  f.contentHash = r.Text(6);
  f.extension = r.Text(7);
  f.detectedType = r.Text(8);
  f.scanStatus = r.Text(9);
  return f;
}

// Extensions as the queries bind them: cleaned, one leading "." removed,
// lower-cased.
std::vector<std::string> normalizedExtensions(const std::vector<std::string>& extensions) {
  // The SQL side lower-cases the stored extension and strips its dots, so the bound values need
  // the same shape to match: ".FLAC" becomes "flac".
  std::vector<std::string> out;
  for (const auto& ext : uniqueNonEmptyStrings(extensions)) {
    std::string_view e = ext;
    if (e.starts_with('.')) e.remove_prefix(1);
    out.push_back(base::ToLowerSimple(e));
  }
  return out;
}

// Builds the request fields that the stage, fingerprint and recovery requeues share; callers set
// further flags on the result.
core::ScanAnalysisRequest backfillRequest(std::string_view modeId, std::string_view reason,
                                          int64_t pipelineVersion, core::File file) {
  core::ScanAnalysisRequest req;
  req.modeId = std::string(modeId);
  req.reason = std::string(reason);
  req.pipelineVersion = pipelineVersion;
  // Has to come before the move below, which takes the id along with the rest of the file.
  req.fileId = file.id;
  req.file = std::move(file);
  return req;
}

}  // namespace

// --- Stage markers ---

std::pair<std::string, std::string> metadataBackfillStageMarker(
    std::string_view modeId, const std::vector<std::string>& extensions, int64_t pipelineVersion) {
  // Because the version is part of the key, each pipeline version has its own marker, and
  // finishing one version says nothing about the next.
  std::string key = fmt::format("{}{}:{}", kMarkerPrefix, base::TrimSpace(modeId), pipelineVersion);
  std::vector<std::string> exts = normalizedExtensions(extensions);
  // Sorting makes the value independent of the order in which extensions were given: {".mp3",
  // "FLAC"} and {"flac", "mp3"} both give "flac,mp3".
  std::sort(exts.begin(), exts.end());
  std::string value;
  for (const auto& e : exts) {
    if (!value.empty()) value.push_back(',');
    value += e;
  }
  return {std::move(key), std::move(value)};
}

// A stage counts as complete when the stored extension list equals the one asked for. Adding or
// removing an extension therefore makes the same mode and version incomplete again, until it is
// marked with the new list.
base::Result<bool> FileQueues::MetadataBackfillStageComplete(
    const base::Context& ctx, std::string_view modeId, const std::vector<std::string>& extensions,
    int64_t pipelineVersion) {
  // Without a writer pool, a mode or a positive version the answer is "not complete" rather than
  // an error.
  if (!store_.HasWriterPool() || base::TrimSpace(modeId).empty() || pipelineVersion <= 0) return false;
  auto [key, want] = metadataBackfillStageMarker(modeId, extensions, pipelineVersion);
  std::string stored;
  base::Error err = store_.DB().QueryRow(ctx, "SELECT value FROM meta WHERE key = ?", {key},
                                         [&](const sql::Row& r) {
                                           stored = r.Text(0);
                                           return base::Error();
                                         });
  // No marker is the normal state before the first completed run, so it is told apart from a real
  // read failure before the general error check.
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return stored == want;
}

// Writes the marker without checking that a backfill ran, so call it after a backfill has returned
// without error, with the same mode, extensions and version. Marking again replaces the extension
// list stored under that key.
base::Error FileQueues::MarkMetadataBackfillStageComplete(
    const base::Context& ctx, std::string_view modeId, const std::vector<std::string>& extensions,
    int64_t pipelineVersion) {
  if (!store_.HasWriterPool() || base::TrimSpace(modeId).empty() || pipelineVersion <= 0) return base::Error();
  auto [key, value] = metadataBackfillStageMarker(modeId, extensions, pipelineVersion);
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "INSERT INTO meta(key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {key, value});
  return res ? base::Error() : res.error();
}

// --- Stage backfills ---

QueueCount FileQueues::BackfillMetadataJobs(const base::Context& ctx, std::string_view modeId,
                                            const std::vector<std::string>& extensions,
                                            int64_t pipelineVersion) {
  return backfillMetadataJobs(ctx, modeId, extensions, pipelineVersion, false);
}

// Narrows the stage backfill to files that meet kIdentityCondition, and queues them with the
// reason identity_upgrade.
QueueCount FileQueues::BackfillMetadataIdentityJobs(const base::Context& ctx,
                                                    std::string_view modeId,
                                                    const std::vector<std::string>& extensions,
                                                    int64_t pipelineVersion) {
  return backfillMetadataJobs(ctx, modeId, extensions, pipelineVersion, true);
}

// Pages through the matching files and queues one request per file. The count covers the files
// handed to EnqueueMetadataJobs, whatever its merge then does with each, and on an error it still
// holds the pages queued before it.
QueueCount FileQueues::backfillMetadataJobs(const base::Context& ctx, std::string_view modeId,
                                            const std::vector<std::string>& extensions,
                                            int64_t pipelineVersion, bool identity) {
  const std::string mode(base::TrimSpace(modeId));
  const std::vector<std::string> exts = normalizedExtensions(extensions);
  if (mode.empty() || exts.empty() || pipelineVersion <= 0) return {};

  // The placeholders are bound by position: the cursor id, the mode, one per extension, then the
  // pipeline version. Any placeholder added to the text needs its argument at the same place in
  // the list built inside the loop.
  std::string query = fmt::format(
      "SELECT {}, {} FROM files f JOIN libraries l ON l.id = f.library_id "
      "WHERE f.id > ? AND l.mode_id = ? AND f.scan_status <> 'missing' ",
      kFileColumns, kHasLocalTags);
  // Files in error are left out here, while the plain backfill takes them and asks for their
  // embedded tags again.
  if (identity) query += fmt::format("AND f.scan_status <> 'error' AND {} ", kIdentityCondition);
  // A file whose job is still waiting or running is left to that job: it
  // runs at the current version, and queueing over it would replace the
  // scan's own request (its validation included) with the backfill's.
  query += fmt::format(
      "AND {} IN ({}) AND NOT EXISTS(SELECT 1 FROM metadata_queue q WHERE q.file_id = f.id "
      "AND (q.status IN ('pending', 'running') OR (q.status = 'completed' AND {} >= ?",
      kFileExtension, placeholders(static_cast<int>(exts.size())), kJobPipelineVersion);
  // For the plain backfill any job completed at this version or later excludes the file. The
  // identity backfill also needs that job to have had a reason from this list: at version 7, a
  // validation_upgrade completed at 7 does not keep a damaged file out, but an embedded_tags job
  // completed at 7 does.
  if (identity) {
    query += fmt::format(" AND {} IN ('identity_upgrade', 'embedded_tags', 'path_metadata')",
                         kJobReason);
  }
  // The three parentheses close the completed branch, the status group and the NOT EXISTS opened
  // above, so further conditions on completed jobs belong before this line. The order by id is
  // what makes the last row of a page a valid cursor for the next.
  query += fmt::format("))) ORDER BY f.id LIMIT {}", kBackfillPage);

  QueueCount out;
  std::string after;
  while (true) {
    sql::Args args{after, mode};
    args.insert(args.end(), exts.begin(), exts.end());
    args.emplace_back(pipelineVersion);
    std::vector<core::ScanAnalysisRequest> page;
    base::Error err = store_.DB().Query(ctx, query, args, [&](const sql::Row& r) {
      core::File file = fileFromRow(r);
      const bool hasLocalTags = r.Bool(kFileColumnCount);
      std::string_view reason = "identity_upgrade";
      // A file whose local tags were imported and which is not in error just needs validating
      // again. A file without imported tags, or one in error, has its embedded tags read.
      if (!identity) {
        reason = hasLocalTags && file.scanStatus != core::kScanStatusError ? "validation_upgrade"
                                                                           : "embedded_tags";
      }
      page.push_back(backfillRequest(mode, reason, pipelineVersion, std::move(file)));
      return base::Error();
    });
    if (err) {
      out.err = err;
      return out;
    }
    if (page.empty()) return out;
    // The cursor moves past the whole page, so files that still match after queueing are not read
    // again in this run.
    after = page.back().fileId;
    // With 1200 matching files the pages hold 500, 500 and 200, and the short third one ends the
    // loop. With exactly 1000 a third query comes back empty and ends it instead.
    const bool full = static_cast<int64_t>(page.size()) == kBackfillPage;
    if (base::Error err = EnqueueMetadataJobs(ctx, page)) {
      out.err = err;
      return out;
    }
    out.count += static_cast<int64_t>(page.size());
    if (!full) return out;
  }
}

base::Result<int64_t> FileQueues::PromoteMetadataValidationJobs(const base::Context& ctx,
                                                                std::string_view modeId,
                                                                int64_t pipelineVersion) {
  if (base::TrimSpace(modeId).empty() || pipelineVersion <= 0) return int64_t{0};
  if (base::Error err = ctx.Err()) return err;
  return int64_t{0};
}

// --- Fingerprint backfill and the rewrite of hash jobs ---

bool musicBackfillPathIgnored(std::string_view pathOrUri) {
  // Kept in lower case because each path segment is lower-cased before the comparison.
  static constexpr std::string_view kIgnored[] = {
      "@tmp", "@eadir", "#recycle", "#snapshot", "$recycle.bin", "system volume information",
  };
  // URIs may carry these names escaped, so "/m/%40eaDir/a.mp3" has to be decoded before its second
  // folder can match "@eadir". Text that cannot be decoded is checked as it stands.
  std::string text = base::PercentDecode(pathOrUri).value_or(std::string(pathOrUri));
  // Backslash paths are split by the same loop once their separators are turned into slashes.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string segment = base::ToLowerSimple(rest.substr(0, slash));
    // Whole segments are compared, so a folder named "my@tmp" is not ignored. The last segment,
    // normally the file name, is tested as well.
    for (std::string_view ignored : kIgnored) {
      if (segment == ignored) return true;
    }
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Queues at most one batch per call, unlike the stage backfills, which run until no files are
// left. The count is either the whole batch or, on any error, zero.
QueueCount FileQueues::BackfillMusicContentHashJobs(const base::Context& ctx,
                                                    const std::vector<std::string>& extensions,
                                                    int64_t pipelineVersion, int64_t limit) {
  auto requests = MusicContentHashBackfillRequests(ctx, extensions, pipelineVersion, limit);
  if (!requests) return {0, requests.error()};
  if (requests->empty()) return {};
  if (base::Error err = EnqueueMetadataJobs(ctx, *requests)) return {0, err};
  return {static_cast<int64_t>(requests->size()), base::Error()};
}

// Only reads and builds requests; queueing is left to the caller. A file keeps qualifying until it
// has a content hash or a fingerprint matching its current size and modification time, so a job
// that is merely waiting does not take it out of the next result.
base::Result<std::vector<core::ScanAnalysisRequest>> FileQueues::MusicContentHashBackfillRequests(
    const base::Context& ctx, const std::vector<std::string>& extensions, int64_t pipelineVersion,
    int64_t limit) {
  const std::vector<std::string> exts = normalizedExtensions(extensions);
  if (exts.empty() || pipelineVersion < 1) return std::vector<core::ScanAnalysisRequest>{};
  // A limit of 50 gives 50; zero, a negative number or anything above 500 gives 500.
  const std::size_t batch =
      static_cast<std::size_t>(limit >= 1 && limit <= kBackfillPage ? limit : kBackfillPage);

  // A fingerprint taken at another size or modification time does not count, so a changed file is
  // picked again. Two missing times are compared with IS NULL because NULL = NULL is not true in
  // SQL. The extra last column tells whether the file has a completed job without an error.
  const std::string query = fmt::format(
      "SELECT {}, EXISTS(SELECT 1 FROM metadata_queue q WHERE q.file_id = f.id "
      "AND q.status = 'completed' AND COALESCE(q.last_error, '') = '') "
      "FROM files f JOIN libraries l ON l.id = f.library_id "
      "WHERE f.id > ? AND l.mode_id = 'music' AND f.scan_status NOT IN ('missing', 'error') "
      "AND trim(COALESCE(f.content_hash, '')) = '' AND {} IN ({}) "
      "AND EXISTS(SELECT 1 FROM file_entities fe WHERE fe.file_id = f.id) "
      "AND NOT EXISTS(SELECT 1 FROM music_file_fingerprints m WHERE m.file_id = f.id "
      "AND m.size = COALESCE(f.size, 0) AND ((m.modified_at IS NULL AND f.modified_at IS NULL) "
      "OR m.modified_at = f.modified_at)) "
      "ORDER BY f.id LIMIT {}",
      kFileColumns, kFileExtension, placeholders(static_cast<int>(exts.size())), kBackfillPage);

  std::vector<core::ScanAnalysisRequest> requests;
  std::string after;
  // Ignored folders are filtered after the query, so one page may yield fewer requests than
  // wanted; reading goes on until the batch is full or the files run out.
  while (requests.size() < batch) {
    sql::Args args{after};
    args.insert(args.end(), exts.begin(), exts.end());
    int64_t read = 0;
    base::Error err = store_.DB().Query(ctx, query, args, [&](const sql::Row& r) {
      // Counts rows, not requests. If 40 of 500 rows lie in ignored folders there are 460
      // requests, yet the page was full and more files may follow.
      ++read;
      core::File file = fileFromRow(r);
      // Advances for skipped rows too; otherwise a page made up entirely of ignored files would be
      // read again and again.
      after = file.id;
      if (requests.size() >= batch) return base::Error();
      if (musicBackfillPathIgnored(file.path) || musicBackfillPathIgnored(file.uri)) {
        return base::Error();
      }
      // After a clean completed job only the fingerprint is outstanding. Without one, the request
      // asks for the embedded tags as well, and both kinds compute the fingerprint.
      const bool completedClean = r.Bool(kFileColumnCount);
      std::string_view reason = completedClean ? "content_fingerprint_backfill" : "embedded_tags";
      core::ScanAnalysisRequest req = backfillRequest("music", reason, pipelineVersion, file);
      req.computeContentFingerprint = true;
      // The id remains in req.fileId, set by backfillRequest; just the copy inside the embedded
      // file is cleared.
      req.file.id.clear();
      requests.push_back(std::move(req));
      return base::Error();
    });
    if (err) return err;
    if (read < kBackfillPage) break;
  }
  return requests;
}

// The writer is held and one transaction spans the read and the updates, so the jobs cannot change
// under the rewrite by way of another holder of the writer. Running and completed jobs are not
// touched. A second run finds nothing more to do, since rewritten requests no longer ask for a
// full hash.
base::Result<int64_t> FileQueues::MigrateMusicContentHashQueueJobs(const base::Context& ctx) {
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();

  struct Rewrite {
    std::string id;
    std::string json;
  };
  // Changes are collected first and applied once the query has finished, so the table is not
  // updated while its rows are still being read.
  std::vector<Rewrite> rewrites;
  base::Error err =
      tx->Query(ctx,
                "SELECT q.id, q.request_json, COALESCE(f.content_hash, '') FROM metadata_queue q "
                "LEFT JOIN files f ON f.id = q.file_id "
                "WHERE q.mode_id = 'music' AND q.status IN ('pending', 'failed')",
                {}, [&](const sql::Row& r) {
                  core::ScanAnalysisRequest req;
                  // A request that cannot be parsed is left as it is and does not stop the
                  // migration.
                  if (base::FromJSON(r.TextView(1), req)) return base::Error();
                  // Collision jobs keep their full hash, as do their other settings; jobs that
                  // never asked for one need no rewrite.
                  if (!req.computeContentHash || req.reason == "content_hash_collision") {
                    return base::Error();
                  }
                  req.computeContentHash = false;
                  // A file that already has a content hash needs no fingerprint, so its job keeps
                  // just its remaining work. A job whose file row is gone comes through the left
                  // join with an empty hash and gets the fingerprint flag.
                  req.computeContentFingerprint = base::TrimSpace(r.TextView(2)).empty();
                  // Other reasons stay, so a job queued for embedded tags still says so after its
                  // hash work has been swapped.
                  if (req.reason == "content_hash_backfill")
                    req.reason = "content_fingerprint_backfill";
                  rewrites.push_back({r.Text(0), base::ToJSON(req)});
                  return base::Error();
                });
  if (err) return err;
  for (const auto& rw : rewrites) {
    auto res =
        tx->Exec(ctx, "UPDATE metadata_queue SET request_json = ? WHERE id = ?", {rw.json, rw.id});
    if (!res) return res.error();
  }
  if (base::Error err = tx->Commit()) return err;
  return static_cast<int64_t>(rewrites.size());
}

// --- Recovery requeues ---

namespace {

// Header checks an obsolete MP3 validator failed on good files.
constexpr char kHeaderRecoveryQuery[] =
    "SELECT f.id, f.library_id, f.uri, f.path, COALESCE(f.size, 0), COALESCE(f.modified_at, ''), "
    "COALESCE(f.content_hash, ''), COALESCE(f.extension, ''), COALESCE(f.detected_type, ''), "
    "f.scan_status FROM files f JOIN libraries l ON l.id = f.library_id "
    "WHERE f.id > ? AND l.mode_id = 'music' AND f.scan_status = 'error' AND f.size > 0 "
    "AND lower(trim(COALESCE(f.extension, ''), '.')) = 'mp3' "
    "AND EXISTS(SELECT 1 FROM observations o WHERE o.subject_type = 'file' "
    "AND o.subject_id = f.id AND o.namespace = 'local.validation' AND o.key = 'detail' "
    "AND o.source = 'ffprobe' AND (lower(substr(COALESCE(o.text_value, ''), 1, 31)) = "
    "'inconsistent mp3 frame sequence' OR o.text_value IN ("
    "'MP3 contains no complete audio frame', 'invalid ID3 size', "
    "'invalid consecutive ID3 size', 'excessive consecutive ID3 metadata before MP3 audio', "
    "'MP3 contains no audio after tags', 'MP3 contains no valid Layer III frame', "
    "'MP3 contains no complete second frame'))) "
    "AND NOT EXISTS(SELECT 1 FROM metadata_queue q WHERE q.file_id = f.id "
    "AND q.status IN ('pending', 'running') AND COALESCE(CASE WHEN json_valid(q.request_json) "
    "THEN json_extract(q.request_json, '$.reason') END, '') = 'header_validation_recovery') "
    "ORDER BY f.id LIMIT 500";

// Statuses obsolete validators gave good lossless and AAC files.
constexpr char kLegacyRecoveryQuery[] =
    "SELECT f.id, f.library_id, f.uri, f.path, COALESCE(f.size, 0), COALESCE(f.modified_at, ''), "
    "COALESCE(f.content_hash, ''), COALESCE(f.extension, ''), COALESCE(f.detected_type, ''), "
    "f.scan_status FROM files f JOIN libraries l ON l.id = f.library_id "
    "WHERE f.id > ? AND l.mode_id = 'music' AND f.scan_status = 'error' AND f.size > 0 "
    "AND lower(trim(COALESCE(f.extension, ''), '.')) IN ('flac', 'wav', 'wave', 'w64', "
    "'wav64', 'm4a', 'm4b', 'aac', 'alac', 'ogg', 'oga', 'aiff', 'aif', 'aifc', 'dsf', 'dff') "
    "AND (EXISTS(SELECT 1 FROM observations o WHERE o.rowid = (SELECT o2.rowid "
    "FROM observations o2 WHERE o2.subject_type = 'file' AND o2.subject_id = f.id "
    "AND o2.namespace = 'local.validation' AND o2.key = 'status' "
    "ORDER BY o2.created_at DESC, o2.rowid DESC LIMIT 1) "
    "AND o.source = 'ffprobe' AND COALESCE(o.analyzer_version, '') = '' "
    "AND lower(trim(COALESCE(o.text_value, ''))) IN ('audio_stream_format_not_supported', "
    "'corrupt_file')) "
    "OR (EXISTS(SELECT 1 FROM observations o WHERE o.rowid = (SELECT o2.rowid "
    "FROM observations o2 WHERE o2.subject_type = 'file' AND o2.subject_id = f.id "
    "AND o2.namespace = 'local.audio' AND o2.key = 'status' "
    "ORDER BY o2.created_at DESC, o2.rowid DESC LIMIT 1) "
    "AND lower(trim(COALESCE(o.text_value, ''))) = 'decode_error') "
    "AND NOT EXISTS(SELECT 1 FROM observations o3 WHERE o3.subject_type = 'file' "
    "AND o3.subject_id = f.id AND o3.namespace = 'local.validation' AND o3.key = 'status'))) "
    "AND NOT EXISTS(SELECT 1 FROM metadata_queue q WHERE q.file_id = f.id "
    "AND q.status IN ('pending', 'running')) "
    "ORDER BY f.id LIMIT 500";

}  // namespace

namespace {

// Queues every page of files the query finds, 500 at a time, as recovery
// jobs with the given reason.
QueueCount requeueRecoveryPages(
    const base::Context& ctx, sql::Executor& db, std::string_view query, std::string_view reason,
    int64_t pipelineVersion,
    const std::function<base::Error(const std::vector<core::ScanAnalysisRequest>&)>& enqueue) {
  // The query must take the cursor as its single parameter, select the ten columns of fileFromRow,
  // and return rows ordered by id with a limit equal to kBackfillPage; the paging below relies on
  // all of that.
  QueueCount out;
  std::string after;
  while (true) {
    std::vector<core::ScanAnalysisRequest> page;
    base::Error err = db.Query(ctx, query, {after}, [&](const sql::Row& r) {
      page.push_back(backfillRequest("music", reason, pipelineVersion, fileFromRow(r)));
      return base::Error();
    });
    if (err) {
      out.err = err;
      return out;
    }
    if (page.empty()) return out;
    // Queued files can still be in error when the next page is read, so it is the moving cursor,
    // not the status, that keeps them from being picked twice.
    after = page.back().fileId;
    // A failed page ends the run and is left out of the count, while earlier pages stay counted.
    if (base::Error err = enqueue(page)) {
      out.err = err;
      return out;
    }
    out.count += static_cast<int64_t>(page.size());
    if (static_cast<int64_t>(page.size()) < kBackfillPage) return out;
  }
}

}  // namespace

// Takes non-empty MP3 files in error that have one of the listed validation details. Only a
// waiting or running job with this same reason keeps a file out; one queued for another reason
// does not, and the merge in EnqueueMetadataJobs settles the two.
QueueCount FileQueues::RequeueRecoverableMusicHeaderValidationJobs(const base::Context& ctx,
                                                                   int64_t pipelineVersion) {
  if (!store_.HasWriterPool() || pipelineVersion < 1) return {};
  return requeueRecoveryPages(ctx, store_.DB(), kHeaderRecoveryQuery, "header_validation_recovery",
                              pipelineVersion,
                              [&](const std::vector<core::ScanAnalysisRequest>& page) {
                                return EnqueueMetadataJobs(ctx, page);
                              });
}

// Judges by the newest validation status, with rowid breaking ties in time; a newest audio status
// of decode_error counts only for files that have no validation status at all. Unlike the header
// recovery, any waiting or running job keeps a file out. Completed jobs do not, so a file that
// still matches is queued again by a later call.
QueueCount FileQueues::RequeueRecoverableMusicValidationJobs(const base::Context& ctx,
                                                             int64_t pipelineVersion) {
  if (!store_.HasWriterPool() || pipelineVersion < 1) return {};
  return requeueRecoveryPages(ctx, store_.DB(), kLegacyRecoveryQuery, "legacy_validation_recovery",
                              pipelineVersion,
                              [&](const std::vector<core::ScanAnalysisRequest>& page) {
                                return EnqueueMetadataJobs(ctx, page);
                              });
}

}  // namespace orvane::graph
