// Merging a new metadata request for a music file into the job the file
// already has, and the guard that refuses the writes of a metadata job whose
// request was replaced while it ran.
//
// metadata_queue keeps one job per file, while several sources ask for
// metadata work on the same file: a rescan, a backfill of a newer pipeline,
// a fingerprint collision, a validator recovery. The merge decides which
// request survives, so that an unchanged file with imported tags is only
// validated again, a finished hash or recovery job is not repeated by a
// plain tag request, and a flag a new request asks for is added to the job
// that is already waiting or running.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/queues.h"
#include "graph/sql_helpers.h"

namespace orvane::graph {

namespace sql = base::sqlite;

// Returned for blank identifiers as well as for a job that is no longer running. Callers tell it
// from a query failure with base::Is, which still matches after wrapping.
const base::Error kErrMetadataJobRevisionSuperseded =
    base::Error::Sentinel("metadata job revision superseded");

namespace {

// Most file ids bound in one IN list; 1,200 ids take three queries of 500, 500 and 200.
constexpr std::size_t kConflictGroup = 500;

constexpr std::string_view kMusicMode = "music";
constexpr std::string_view kReasonEmbeddedTags = "embedded_tags";
constexpr std::string_view kReasonValidationUpgrade = "validation_upgrade";
constexpr std::string_view kReasonContentHashBackfill = "content_hash_backfill";
constexpr std::string_view kReasonFingerprintBackfill = "content_fingerprint_backfill";
constexpr std::string_view kReasonHashCollision = "content_hash_collision";
constexpr std::string_view kReasonHeaderRecovery = "header_validation_recovery";
constexpr std::string_view kReasonLegacyRecovery = "legacy_validation_recovery";
constexpr std::string_view kScanStatusError = "error";

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

}  // namespace

// Evidence is tried in order: trimmed uri and size must agree, then two hashes decide, then two
// modification times, and last the absence of both. A blank uri matches nothing, not even another
// blank one.
bool sameMetadataPhysicalRevision(const core::File& a, const core::File& b) {
  std::string_view uri = base::TrimSpace(a.uri);
  if (uri.empty() || uri != base::TrimSpace(b.uri)) return false;
  if (a.size != b.size) return false;
  std::string_view ha = base::TrimSpace(a.contentHash);
  std::string_view hb = base::TrimSpace(b.contentHash);
  // Two hashes settle the question alone, whatever the times say. A hash on one side only cannot
  // be compared and leaves the decision to the times.
  if (!ha.empty() && !hb.empty()) return equalFoldASCII(ha, hb);
  // Fractions are cut off, not rounded: 10:00:00.4 equals 10:00:00.9, while 10:00:00.9 and
  // 10:00:01.0 differ.
  if (a.modifiedAt && b.modifiedAt) {
    const auto second = std::chrono::seconds(1);
    return a.modifiedAt->Truncate(second).Equal(b.modifiedAt->Truncate(second));
  }
  return ha.empty() && hb.empty() && !a.modifiedAt && !b.modifiedAt;
}

// Works on copies and touches no database. The order of steps matters: flags are joined first,
// then the existing job may be kept, and only after that is the new request's reason rewritten.
metadataQueueMerge reconcileMetadataQueueConflict(const core::ScanAnalysisRequest& next,
                                                  const metadataQueueConflictState& existing) {
  const core::ScanAnalysisRequest& stored = existing.request;
  core::ScanAnalysisRequest n = next;
  if (!existing.requestValid || n.modeId != kMusicMode || stored.modeId != kMusicMode) {
    return {std::move(n), false};
  }

  const core::File& current = existing.currentFile;
  // Both comparisons are needed, since the file row can change after a request was built: size 100
  // in both requests and 2000 in the row counts as changed.
  const bool unchanged = sameMetadataPhysicalRevision(stored.file, n.file) &&
                         sameMetadataPhysicalRevision(n.file, current);
  const bool clean = n.file.scanStatus != kScanStatusError &&
                     stored.file.scanStatus != kScanStatusError &&
                     current.scanStatus != kScanStatusError;
  const bool active = existing.status == "pending" || existing.status == "running";
  // A job completed with an error is live but not doneCleanly; a failed job is neither.
  const bool live = active || existing.status == "completed";
  const bool doneCleanly = existing.status == "completed" && existing.lastError.empty();
  const int64_t pn = n.pipelineVersion;
  const int64_t pr = stored.pipelineVersion;
  const std::string& rn = n.reason;
  const std::string& rr = stored.reason;

  // A flag the waiting or running job lacks is added to that job rather
  // than letting the new request replace it.
  if (unchanged && base::TrimSpace(current.contentHash).empty()) {
    // Keeps a replacement from dropping hash work the stored job was asked for. The step is
    // skipped once the file row holds a hash.
    if (stored.computeContentHash) n.computeContentHash = true;
    if (n.computeContentHash && !stored.computeContentHash && active) {
      core::ScanAnalysisRequest out = stored;
      out.computeContentHash = true;
      return {std::move(out), false};
    }
  }
  if (unchanged) {
    if (stored.computeContentFingerprint) n.computeContentFingerprint = true;
    if (n.computeContentFingerprint && !stored.computeContentFingerprint && active) {
      // Reason and version stay those of the stored job: a version 9 fingerprint request joining a
      // version 3 tag import leaves embedded_tags at version 3.
      core::ScanAnalysisRequest out = stored;
      out.computeContentFingerprint = true;
      return {std::move(out), false};
    }
  }

  const bool keep = [&] {
    if ((rr == kReasonHeaderRecovery || rr == kReasonLegacyRecovery) && rn == kReasonEmbeddedTags &&
        doneCleanly && pn <= pr && unchanged && current.scanStatus != kScanStatusError) {
      return true;
    }
    if ((rr == kReasonContentHashBackfill || rr == kReasonFingerprintBackfill ||
         rr == kReasonHashCollision) &&
        rn == kReasonEmbeddedTags && doneCleanly && pn <= pr && unchanged) {
      return true;
    }
    // With pn 4 against pr 3 this rule does not apply, and the validation request is turned into a
    // tag import further down.
    if (rn == kReasonValidationUpgrade && rr == kReasonEmbeddedTags && active && pn <= pr) {
      return true;
    }
    return rr == kReasonValidationUpgrade &&
           (rn == kReasonEmbeddedTags || rn == kReasonValidationUpgrade) && pn == pr && unchanged &&
           clean && live;
  }();
  if (keep) return {std::move(n), true};

  // Example: a clean, completed embedded_tags job of version 3 meets a version 4 tag request. With
  // imported tags and an unchanged file, the request is written as validation_upgrade at version
  // 4.
  const bool promotable = doneCleanly && rr == kReasonEmbeddedTags && pr < pn && unchanged &&
                          clean && existing.hasLocalTags;
  if (rn == kReasonEmbeddedTags && promotable) {
    n.reason = std::string(kReasonValidationUpgrade);
    return {std::move(n), false};
  }
  if (rn == kReasonValidationUpgrade && pr < pn) {
    // A newer validation request keeps its reason only if imported tags exist for the unchanged,
    // clean file; otherwise the tags are imported again.
    const bool validationStays = promotable || (rr == kReasonValidationUpgrade && live &&
                                                unchanged && clean && existing.hasLocalTags);
    if (!validationStays) n.reason = std::string(kReasonEmbeddedTags);
    return {std::move(n), false};
  }
  return {std::move(n), false};
}

// Files without a queue row are absent from the map. The LEFT JOIN still yields a job whose file
// row is gone; its uri is then blank, so the file never counts as unchanged. A failing query
// discards the groups already read.
base::Result<std::unordered_map<std::string, metadataQueueConflictState>>
loadMetadataQueueConflictStates(const base::Context& ctx, sql::Executor& db,
                                const std::vector<std::string>& fileIds) {
  std::unordered_map<std::string, metadataQueueConflictState> states;
  for (std::size_t start = 0; start < fileIds.size(); start += kConflictGroup) {
    const std::size_t end = std::min(fileIds.size(), start + kConflictGroup);
    sql::Args args(fileIds.begin() + static_cast<std::ptrdiff_t>(start),
                   fileIds.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string query = fmt::format(
        "SELECT q.file_id, q.status, q.request_json, COALESCE(q.last_error, ''), "
        "EXISTS(SELECT 1 FROM provenance p WHERE p.file_id = q.file_id "
        "AND p.source = 'local.import' AND p.source_kind = 'local_tag'), "
        "COALESCE(f.uri, ''), COALESCE(f.size, 0), COALESCE(f.modified_at, ''), "
        "COALESCE(f.content_hash, ''), COALESCE(f.scan_status, '') "
        "FROM metadata_queue q LEFT JOIN files f ON f.id = q.file_id "
        "WHERE q.file_id IN ({})",
        placeholders(static_cast<int>(end - start)));
    base::Error err = db.Query(ctx, query, args, [&](const sql::Row& r) {
      metadataQueueConflictState st;
      std::string fileId = r.Text(0);
      st.status = r.Text(1);
      st.requestValid = !base::FromJSON(r.TextView(2), st.request);
      // A failed decode may have filled some fields, so the request is reset to an empty one.
      if (!st.requestValid) st.request = core::ScanAnalysisRequest{};
      st.lastError = r.Text(3);
      st.hasLocalTags = r.Bool(4);
      st.currentFile.id = fileId;
      st.currentFile.uri = r.Text(5);
      st.currentFile.size = r.Int(6);
      if (std::string_view mod = r.TextView(7); !mod.empty()) {
        if (auto t = base::ParseRFC3339(mod)) st.currentFile.modifiedAt = *t;
      }
      st.currentFile.contentHash = r.Text(8);
      st.currentFile.scanStatus = r.Text(9);
      states.insert_or_assign(std::move(fileId), std::move(st));
      return base::Error();
    });
    if (err) return err;
  }
  return states;
}

// The answer protects later writes only if db is the transaction that makes them. A job replaced
// while running gets a new id and is pending again, so the old id finds no row.
base::Error requireRunningMetadataJobTx(const base::Context& ctx, sql::Executor& db,
                                        std::string_view jobId, std::string_view fileId) {
  std::string_view id = base::TrimSpace(jobId);
  std::string_view file = base::TrimSpace(fileId);
  if (id.empty() || file.empty()) return kErrMetadataJobRevisionSuperseded;
  bool running = false;
  base::Error err = db.QueryRow(ctx,
                                "SELECT EXISTS(SELECT 1 FROM metadata_queue WHERE id = ? "
                                "AND file_id = ? AND status = 'running')",
                                {id, file}, [&](const sql::Row& r) {
                                  running = r.Bool(0);
                                  return base::Error();
                                });
  // Checked before the flag, so that a failed query is not taken for a replaced job.
  if (err) return err;
  return running ? base::Error() : kErrMetadataJobRevisionSuperseded;
}

}  // namespace orvane::graph
