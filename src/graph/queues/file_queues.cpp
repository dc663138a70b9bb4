// The life cycle of the per-file work queues (metadata_queue and
// analysis_queue): enqueue with its insert-or-update rules, the claim by
// priority, completion, failure, retry, deferral, revival, the return of
// running jobs and the boost for files about to be played.
//
// Every write holds the writer lock as a plain background writer. The claim
// reads the first due row and marks it running in two statements; the lock
// (or the caller's transaction, for the ...Tx form) keeps every other writer
// of these tables out in between. It first looks without the lock, so a
// claim that finds nothing never takes it.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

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

// Bounds how many files one enqueue transaction covers while it holds the writer lock, and how
// many ids one boost statement binds.
constexpr std::size_t kFileQueueChunk = 500;

// The queue table named by table, as our own constant, or empty when it is
// not one of the two per-file queues. Statements are built only from the
// returned constant, never from the caller's text.
std::string_view fileQueueTable(std::string_view table) {
  if (table == kMetadataQueueTable) return kMetadataQueueTable;
  if (table == kAnalysisQueueTable) return kAnalysisQueueTable;
  return {};
}

base::Error unknownFileQueue(std::string_view table) {
  return base::errorf("unknown file queue table \"{}\"", table);
}

// A stored error text: NULL when blank.
sql::Arg errTextArg(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return sql::Arg();
  return sql::Arg(t);
}

std::string dueText(const base::Time& now, base::Duration delay) {
  // A negative delay counts as none, so a job cannot be stamped as due before now. The result goes
  // into updated_at, which for a pending row doubles as the time it may be claimed.
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  return base::FormatNineTime(now.Add(delay));
}

// The insert-or-update of one file's job. Every term reads the row as it
// was before the update: "same" compares the stored request text with the
// new one, "changed" also the mode.
std::string upsertSQL(std::string_view t) {
  // The three fragments are reused in several CASE terms below, where {1} is same, {2} is
  // runningSame and {3} is changed. SQLite evaluates the right-hand sides of an UPDATE against the
  // old row, so the order of the assignments does not matter.
  const std::string same = fmt::format("{0}.request_json = excluded.request_json", t);
  // A running job asked for the same request again is left to finish: it keeps its status, last
  // error, attempts and lock time.
  const std::string runningSame = fmt::format("({0}.status = 'running' AND {1})", t, same);
  // A stored NULL mode counts as an empty text here; without the COALESCE the comparison would
  // yield NULL instead of true or false.
  const std::string changed = fmt::format(
      "(COALESCE({0}.mode_id, '') <> excluded.mode_id OR {0}.request_json <> "
      "excluded.request_json)",
      t);
  // A running job with a different request gets a new id and goes back to pending with zero
  // attempts, so the worker holding the old id no longer matches the row. A completed job stays
  // completed when nothing changed, it has no error and the file's scan status is not 'error'. A
  // pending job with the same request keeps its attempts but becomes due now. The priority takes
  // the larger value: a boosted 1000020240 survives a new request at 20241.
  return fmt::format(
      "INSERT INTO {0}(id, file_id, mode_id, request_json, status, attempts, revivals, "
      "last_error, created_at, updated_at, locked_at, priority) "
      "VALUES (?1, ?2, ?3, ?4, 'pending', 0, 0, NULL, ?5, ?5, NULL, ?6) "
      "ON CONFLICT(file_id) DO UPDATE SET "
      "priority = MAX({0}.priority, excluded.priority), "
      "id = CASE WHEN {0}.status = 'running' AND NOT ({1}) THEN excluded.id ELSE {0}.id END, "
      "mode_id = excluded.mode_id, "
      "request_json = excluded.request_json, "
      "status = CASE WHEN {2} THEN 'running' "
      "WHEN {0}.status = 'completed' AND NOT {3} AND COALESCE({0}.last_error, '') = '' "
      "AND COALESCE((SELECT f.scan_status FROM files f WHERE f.id = excluded.file_id), '') "
      "<> 'error' THEN 'completed' "
      "ELSE 'pending' END, "
      "last_error = CASE WHEN {2} THEN {0}.last_error ELSE NULL END, "
      "attempts = CASE WHEN {2} THEN {0}.attempts "
      "WHEN {0}.status = 'failed' OR {3} THEN 0 ELSE {0}.attempts END, "
      "revivals = CASE WHEN {0}.status = 'failed' OR {3} THEN 0 ELSE {0}.revivals END, "
      "updated_at = excluded.updated_at, "
      "locked_at = CASE WHEN {2} THEN {0}.locked_at ELSE NULL END",
      t, same, runningSame, changed);
}

// Whether the table holds a claimable row whose mode is outside the sorted
// excluded modes. The claim index orders by priority and does not hold the
// mode, so a claim that excludes the one mode every pending row has (the
// media probe lane while a music library waits for its audio analysis, the
// metadata lane while that library is scanned) would read every pending row
// under the writer lock to find nothing. The mode index answers the same
// question with one short range per gap between the excluded modes.
base::Result<bool> claimableOutsideModes(const base::Context& ctx, sql::Executor& db,
                                         std::string_view t, const std::string& now,
                                         int64_t minPriority,
                                         const std::vector<std::string>& sortedExcluded) {
  // INDEXED BY makes SQLite reject the statement if it cannot use the named index, so a schema
  // change that drops or renames the index shows up as an error and not as a slow scan.
  const std::string row = fmt::format(
      "SELECT 1 FROM {0} INDEXED BY idx_{0}_mode WHERE status = 'pending' AND updated_at <= ? "
      "AND priority >= ? AND ",
      t);
  std::string query = "SELECT ";
  sql::Args args;
  // N excluded modes leave N + 1 gaps. For "movies" and "music" the ranges are below "movies",
  // between the two, and above "music". The list must be sorted and not empty: the first pass
  // reads element 0, and unsorted neighbours would form wrong ranges.
  for (std::size_t i = 0; i <= sortedExcluded.size(); ++i) {
    if (i > 0) query += " OR ";
    query += "EXISTS(" + row;
    // These two values come before the mode bounds of the same range, matching the order of the
    // question marks in the text.
    args.insert(args.end(), {now, minPriority});
    if (i == 0) {
      query += "mode_id < ?)";
      args.push_back(sortedExcluded[0]);
    } else if (i == sortedExcluded.size()) {
      query += "mode_id > ?)";
      args.push_back(sortedExcluded[i - 1]);
    } else {
      query += "mode_id > ? AND mode_id < ?)";
      args.insert(args.end(), {sortedExcluded[i - 1], sortedExcluded[i]});
    }
  }
  // The outer SELECT has no FROM, so it yields one row holding true or false and a missing row
  // needs no handling.
  bool found = false;
  base::Error err = db.QueryRow(ctx, query, args, [&](const sql::Row& r) {
    found = r.Bool(0);
    return base::Error();
  });
  if (err) return err;
  return found;
}

// What a claim looks for: the first due pending job of table t of at least
// minPriority, of the included modes (none: any) outside the excluded ones
// (sorted).
struct claimQuery {
  std::string_view t;
  int64_t minPriority = 0;
  std::vector<std::string> included;
  std::vector<std::string> excluded;
};

// With anyPriority false the lower bound is kQueueBoost, which leaves only boosted jobs. Ordinary
// priorities are days since 1970, around 20000, and stay far below it.
claimQuery makeClaimQuery(std::string_view t, bool anyPriority,
                          const std::vector<std::string>& includedModes,
                          const std::vector<std::string>& excludedModes) {
  claimQuery q{.t = t,
               .minPriority = anyPriority ? int64_t{0} : kQueueBoost,
               .included = uniqueNonEmptyStrings(includedModes),
               .excluded = uniqueNonEmptyStrings(excludedModes)};
  // claimableOutsideModes builds its ranges from neighbouring entries and depends on this order.
  // The included modes go into an IN list, where order has no effect.
  std::sort(q.excluded.begin(), q.excluded.end());
  return q;
}

// The first due row of the query as of now, read on db: its id and stored
// request, and its attempt count with this claim. nullopt when none is due.
struct dueRow {
  std::string id;
  std::string requestJSON;
  int64_t attempts = 0;
};

base::Result<std::optional<dueRow>> firstDueRow(const base::Context& ctx, sql::Executor& db,
                                                const claimQuery& q, const std::string& now) {
  // This check looks at the excluded modes alone. A false answer settles the matter, while a true
  // one may still end in nullopt below, when the rows found are not of an included mode.
  if (!q.excluded.empty()) {
    auto any = claimableOutsideModes(ctx, db, q.t, now, q.minPriority, q.excluded);
    if (!any) return any.error();
    if (!*any) return std::optional<dueRow>();
  }
  std::string query = fmt::format(
      "SELECT id, request_json, attempts FROM {0} INDEXED BY idx_{0}_claim_pri "
      "WHERE status = 'pending' AND updated_at <= ? AND priority >= ?",
      q.t);
  // Arguments are appended in the order their conditions join the text: time, priority, included
  // modes, excluded modes. Keep both in step when adding a condition.
  sql::Args args{now, q.minPriority};
  if (!q.included.empty()) {
    query +=
        fmt::format(" AND mode_id IN ({})", placeholders(static_cast<int>(q.included.size())));
    args.insert(args.end(), q.included.begin(), q.included.end());
  }
  if (!q.excluded.empty()) {
    query +=
        fmt::format(" AND mode_id NOT IN ({})", placeholders(static_cast<int>(q.excluded.size())));
    args.insert(args.end(), q.excluded.begin(), q.excluded.end());
  }
  // Higher priority first puts boosted jobs ahead of ordinary ones and recently modified files
  // ahead of older ones. Among equals the job that has been due longest wins, then the one created
  // first.
  query += " ORDER BY priority DESC, updated_at ASC, created_at ASC LIMIT 1";

  dueRow row;
  base::Error err = db.QueryRow(ctx, query, args, [&](const sql::Row& r) {
    row.id = r.Text(0);
    row.requestJSON = r.Text(1);
    // The count the row will have once the claim is written: a stored 0 is reported as 1. Nothing
    // is changed here, so a mere look can use this function too.
    row.attempts = r.Int(2) + 1;
    return base::Error();
  });
  // No due row is an ordinary result and must be told apart from a database error, which is passed
  // on.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<dueRow>();
  if (err) return err;
  return std::optional<dueRow>(std::move(row));
}

// Claims the first due row of the query on db: marks it running and counts
// the attempt, or, when its request cannot be decoded, fails it with the
// decoding error (which the claim then carries). The caller holds the
// writer lock.
base::Result<FileQueueClaim> claimFirstDue(const base::Context& ctx, sql::Executor& db,
                                           const claimQuery& q, const base::Time& now) {
  // One timestamp serves as the due limit and as the claim's locked_at and updated_at, so the row
  // records the same moment it was chosen by.
  const std::string claimedAt = base::FormatNineTime(now);
  auto due = firstDueRow(ctx, db, q, claimedAt);
  if (!due) return due.error();
  FileQueueClaim claim;
  if (!due->has_value()) return claim;
  FileQueueJob job;
  job.id = std::move((*due)->id);
  job.attempts = (*due)->attempts;
  // The row is still pending at this point. Decoding before the update lets an unreadable request
  // go straight to failed without passing through running.
  if (base::Error decodeErr = base::FromJSON((*due)->requestJSON, job.request)) {
    // A request that cannot be read never will be: end the job here rather
    // than leave it running until the next restart.
    auto res = db.Exec(ctx,
                       fmt::format("UPDATE {} SET status = 'failed', attempts = attempts + 1, "
                                   "locked_at = NULL, last_error = ?, updated_at = ? WHERE id = ?",
                                   q.t),
                       {errTextArg(queueErrString(decodeErr)), claimedAt, job.id});
    if (!res) return res.error();
    // Returned inside the claim and not as an error, so that a caller with its own transaction can
    // tell it from a database failure and still commit the failed status.
    claim.undecodable = decodeErr;
    return claim;
  }
  // The WHERE clause needs no check on the status, because the writer lock keeps other writers
  // from changing the row since it was read.
  auto res = db.Exec(ctx,
                     fmt::format("UPDATE {} SET status = 'running', attempts = attempts + 1, "
                                 "locked_at = ?, updated_at = ? WHERE id = ?",
                                 q.t),
                     {claimedAt, claimedAt, job.id});
  if (!res) return res.error();
  claim.job = std::move(job);
  return claim;
}

// The merge's own keep rule, after reconcileMetadataQueueConflict: the
// file's job completed cleanly at this revision and next asks for nothing
// it was not given, so queueing next again would only repeat it.
bool completedJobCovers(const core::ScanAnalysisRequest& next,
                        const metadataQueueConflictState& existing) {
  // Without a decoded request there is nothing to compare against, so the new request is queued.
  if (!existing.requestValid) return false;
  const core::ScanAnalysisRequest& done = existing.request;
  if (!metadataJobCovers(existing.status, existing.lastError, done, next)) return false;
  // metadataJobCovers compares the new file record with the one the old job saw. This compares it
  // with the file row as it is now, so a file that changed since is queued again.
  if (existing.currentFile.scanStatus == core::kScanStatusError ||
      !sameMetadataPhysicalRevision(next.file, existing.currentFile)) {
    return false;
  }
  // An empty field asks for nothing and counts as given; a filled one must equal what the
  // completed job carried. A request without lyrics is covered by a job that had some, but not the
  // other way round.
  auto given = [](const auto& asked, const auto& had) { return asked.empty() || asked == had; };
  return given(next.entityIds, done.entityIds) && given(next.artwork, done.artwork) &&
         given(next.mediaTags, done.mediaTags) && given(next.observations, done.observations) &&
         given(next.lyrics, done.lyrics) && given(next.identityClaims, done.identityClaims);
}

}  // namespace

// Tells whether a finished job makes next redundant. Requests for a reason other than
// "embedded_tags" are not covered, and neither is a file whose scan ended in an error, so both run
// again.
bool metadataJobCovers(std::string_view status, std::string_view lastError,
                       const core::ScanAnalysisRequest& done,
                       const core::ScanAnalysisRequest& next) {
  if (next.reason != "embedded_tags" || next.file.scanStatus == core::kScanStatusError) {
    return false;
  }
  // A completed job that still carries an error text does not count as a clean result.
  if (status != "completed" || !base::TrimSpace(lastError).empty()) return false;
  if (done.modeId != next.modeId || done.pipelineVersion != next.pipelineVersion) return false;
  // The test runs one way: a job that computed a hash or fingerprint covers a request that wants
  // none, but a request that wants one needs a job that computed it.
  if ((next.computeContentHash && !done.computeContentHash) ||
      (next.computeContentFingerprint && !done.computeContentFingerprint)) {
    return false;
  }
  return sameMetadataPhysicalRevision(done.file, next.file);
}

std::string queueErrString(const base::Error& err) {
  // Callers pass the empty result through errTextArg, which turns it into NULL.
  if (!err) return "";
  std::string_view text = base::TrimSpace(err.message());
  if (text.size() > 1000) text = text.substr(0, 1000);
  return std::string(text);
}

int64_t fileQueuePriority(const core::File& file) {
  if (!file.modifiedAt) return 0;
  const int64_t sec = file.modifiedAt->Unix();
  if (sec < 0) return 0;
  // Integer division drops the time of day: 2025-06-01T10:00:00Z gives 20240. Files changed on the
  // same day thus share a priority, and the claim orders them by due time.
  return sec / 86400;
}

void FileQueues::SetQueueClock(std::function<base::Time()> clock) {
  queueClock_ = std::move(clock);
}

void FileQueues::SetOnlineQueueProgress(
    std::function<base::Result<core::QueueProgress>(const base::Context&)> progress) {
  onlineQueueProgress_ = std::move(progress);
}

// Uses the clock set by SetQueueClock when there is one, else the normal time. The conversion to
// UTC matters because stored times are compared as text in SQL, which needs one common zone.
base::Time FileQueues::queueNow() const { return queueClock_ ? queueClock_().UTC() : now(); }

// --- Enqueue ---

base::Error FileQueues::EnqueueMetadataJobs(
    const base::Context& ctx, const std::vector<core::ScanAnalysisRequest>& requests) {
  return enqueueFileQueueJobs(ctx, kMetadataQueueTable, requests);
}

base::Error FileQueues::EnqueueAnalysisJobs(
    const base::Context& ctx, const std::vector<core::ScanAnalysisRequest>& requests) {
  return enqueueFileQueueJobs(ctx, kAnalysisQueueTable, requests);
}

base::Error FileQueues::EnqueueAnalysisJob(const base::Context& ctx,
                                           const core::ScanAnalysisRequest& request) {
  return EnqueueAnalysisJobs(ctx, {request});
}

namespace {
namespace fq_detail {

// The requests one per file: the last given for a file, at the position of
// its first; blank file ids dropped.
struct RequestsByFile {
  std::vector<std::string> order;
  std::unordered_map<std::string, core::ScanAnalysisRequest> byFile;
};

RequestsByFile requestsByFile(const std::vector<core::ScanAnalysisRequest>& requests) {
  RequestsByFile out;
  for (const auto& req : requests) {
    std::string fileId(base::TrimSpace(req.fileId));
    if (fileId.empty()) continue;
    // Works on a copy because the trimmed id must also end up inside the stored request JSON, not
    // just in the map key.
    core::ScanAnalysisRequest kept = req;
    kept.fileId = fileId;
    // insert_or_assign reports an insertion for the first request of a file and an assignment for
    // later ones. Requests for A, B and A again give the order A, B, with A holding its second
    // request.
    auto [it, inserted] = out.byFile.insert_or_assign(fileId, std::move(kept));
    if (inserted) out.order.push_back(it->first);
  }
  return out;
}

}  // namespace fq_detail
}  // namespace

base::Error FileQueues::enqueueMetadataJobsTx(
    const base::Context& ctx, sql::Executor& tx,
    const std::vector<core::ScanAnalysisRequest>& requests) {
  // The caller owns the transaction and must hold the writer lock. The rows are not split into
  // chunks here and nothing is committed, so the jobs appear or vanish with the caller's other
  // writes.
  const fq_detail::RequestsByFile r = fq_detail::requestsByFile(requests);
  return enqueueFileQueueRows(ctx, tx, kMetadataQueueTable, r.order, r.byFile);
}

base::Error FileQueues::enqueueFileQueueJobs(
    const base::Context& ctx, std::string_view table,
    const std::vector<core::ScanAnalysisRequest>& requests) {
  std::string_view t = fileQueueTable(table);
  if (t.empty()) return unknownFileQueue(table);

  const fq_detail::RequestsByFile r = fq_detail::requestsByFile(requests);
  const std::vector<std::string>& order = r.order;
  const auto& byFile = r.byFile;
  if (order.empty()) return base::Error();

  // Each chunk commits on its own and the lock is released in between, which gives other writers a
  // turn. An error stops the loop but leaves earlier chunks stored: with 1200 files and a failure
  // in the second chunk, the first 500 remain queued.
  for (std::size_t start = 0; start < order.size(); start += kFileQueueChunk) {
    const std::size_t end = std::min(order.size(), start + kFileQueueChunk);
    std::vector<std::string> chunk(order.begin() + static_cast<std::ptrdiff_t>(start),
                                   order.begin() + static_cast<std::ptrdiff_t>(end));
    if (base::Error err = enqueueFileQueueChunk(ctx, t, chunk, byFile)) return err;
  }
  return base::Error();
}

base::Error FileQueues::enqueueFileQueueChunk(
    const base::Context& ctx, std::string_view table, const std::vector<std::string>& fileIds,
    const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests) {
  // The lock is taken before the transaction begins and, being declared first, is released after
  // the transaction object is destroyed. Keep this order.
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = enqueueFileQueueRows(ctx, *tx, table, fileIds, requests)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

base::Error FileQueues::enqueueFileQueueRows(
    const base::Context& ctx, sql::Executor& tx, std::string_view table,
    const std::vector<std::string>& fileIds,
    const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests) {
  // Checked again because enqueueMetadataJobsTx comes here directly, and the name is about to be
  // pasted into a statement.
  std::string_view t = fileQueueTable(table);
  if (t.empty()) return unknownFileQueue(table);
  if (fileIds.empty()) return base::Error();
  // One timestamp for the whole group, so its new rows tie on both due time and creation time.
  const std::string now = base::FormatNineTime(queueNow());

  const bool metadata = t == kMetadataQueueTable;
  std::unordered_map<std::string, metadataQueueConflictState> states;
  if (metadata) {
    // Read on the same transaction that writes, so no other writer can change a job between the
    // merge decision and its upsert.
    auto loaded = loadMetadataQueueConflictStates(ctx, tx, fileIds);
    if (!loaded) return loaded.error();
    states = std::move(*loaded);
  }

  const std::string upsert = upsertSQL(t);
  for (const auto& fileId : fileIds) {
    // Cancellation is returned as an error, so a caller that owns the transaction can undo the
    // rows written so far.
    if (ctx.Done()) return ctx.Err();
    auto it = requests.find(fileId);
    if (it == requests.end()) continue;
    const core::ScanAnalysisRequest* req = &it->second;
    // Declared outside the inner block because req may point into it until the row has been
    // written.
    metadataQueueMerge merged;
    if (metadata) {
      if (auto st = states.find(fileId); st != states.end()) {
        merged = reconcileMetadataQueueConflict(*req, st->second);
        // Skipping leaves the row wholly untouched, including its priority and updated_at. The
        // second test uses the merged request, because the merge may have added work that the
        // completed job did not do.
        if (merged.keepExisting || completedJobCovers(merged.request, st->second)) continue;
        req = &merged.request;
      }
    }
    std::string json = base::ToJSON(*req);
    // The fresh id is used for a new row or when a running job is superseded; in the other
    // conflict cases the upsert keeps the old id and this one is dropped.
    auto res =
        tx.Exec(ctx, upsert,
                {newID(), fileId, req->modeId, std::move(json), now, fileQueuePriority(req->file)});
    if (!res) return res.error();
  }
  return base::Error();
}

// --- Claim ---

base::Result<std::optional<MetadataQueueJob>> FileQueues::ClaimMetadataJobExcludingModes(
    const base::Context& ctx, const std::vector<std::string>& excludedModes) {
  return claimFileQueueJobExcludingModes(ctx, kMetadataQueueTable, excludedModes);
}

base::Result<std::optional<FileQueueJob>> FileQueues::claimFileQueueJobExcludingModes(
    const base::Context& ctx, std::string_view table,
    const std::vector<std::string>& excludedModes) {
  return claimFileQueueJobByModes(ctx, table, true, {}, excludedModes);
}

base::Result<std::optional<AnalysisQueueJob>> FileQueues::ClaimAnalysisJobForWindowModes(
    const base::Context& ctx, bool windowOpen, const std::vector<std::string>& includedModes,
    const std::vector<std::string>& excludedModes) {
  // An open window allows jobs of any priority. A closed one passes false and so limits the claim
  // to boosted jobs, which lets a file about to be played be analysed outside the window.
  return claimFileQueueJobByModes(ctx, kAnalysisQueueTable, windowOpen, includedModes,
                                  excludedModes);
}

base::Result<std::optional<FileQueueJob>> FileQueues::claimFileQueueJobByModes(
    const base::Context& ctx, std::string_view table, bool anyPriority,
    const std::vector<std::string>& includedModes, const std::vector<std::string>& excludedModes) {
  std::string_view t = fileQueueTable(table);
  if (t.empty()) return unknownFileQueue(table);
  const claimQuery q = makeClaimQuery(t, anyPriority, includedModes, excludedModes);

  // Most claims of a drained queue find nothing: a look without the lock
  // answers those. A job it sees is claimed from a fresh read under the lock.
  auto seen = firstDueRow(ctx, store_.DB(), q, base::FormatNineTime(queueNow()));
  if (!seen) return seen.error();
  // Returning here keeps idle workers from competing for the writer lock.
  if (!seen->has_value()) return std::optional<FileQueueJob>();

  WriterHold hold = store_.HoldWriter();
  // Takes the time and the row anew, since another worker may have claimed the job seen above. If
  // nothing is left, the claim holds no job and the caller gets nullopt.
  auto claim = claimFirstDue(ctx, store_.DB(), q, queueNow());
  if (!claim) return claim.error();
  // The row was already marked failed, so the caller sees the decoding error once and the next
  // claim moves on to another job.
  if (claim->undecodable) return claim->undecodable;
  return std::move(claim->job);
}

// Uses the same query as the metadata claim but changes nothing and takes no lock. The answer is a
// hint: another worker may take the job before the caller claims it.
base::Result<bool> FileQueues::MetadataJobClaimable(const base::Context& ctx,
                                                    const std::vector<std::string>& excludedModes) {
  const claimQuery q = makeClaimQuery(kMetadataQueueTable, true, {}, excludedModes);
  auto seen = firstDueRow(ctx, store_.DB(), q, base::FormatNineTime(queueNow()));
  if (!seen) return seen.error();
  return seen->has_value();
}

base::Result<std::vector<std::string>> FileQueues::LibrariesWithWaitingFileJobs(
    const base::Context& ctx) {
  std::vector<std::string> libraries;
  // Looks at the status and not at the due time, so a library whose jobs are deferred or waiting
  // for a retry is listed as well. Completed and failed jobs do not count.
  base::Error err = store_.DB().Query(
      ctx,
      "SELECT DISTINCT library_id FROM files WHERE id IN ("
      "SELECT file_id FROM metadata_queue WHERE status IN ('pending','running') UNION "
      "SELECT file_id FROM analysis_queue WHERE status IN ('pending','running'))",
      {}, [&](const sql::Row& r) {
        libraries.push_back(r.Text(0));
        return base::Error();
      });
  if (err) return err;
  return libraries;
}

base::Result<FileQueueClaim> FileQueues::claimMetadataJobExcludingModesTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& excludedModes) {
  // Skips the look without the lock, since the caller's transaction already keeps other writers
  // out. An undecodable request stays in the returned claim, so check that field before treating
  // an empty job as an empty queue.
  return claimFirstDue(ctx, tx, makeClaimQuery(kMetadataQueueTable, true, {}, excludedModes),
                       queueNow());
}

// --- Completion, failure, retry, deferral ---

base::Error FileQueues::CompleteMetadataJobAndEnsureAnalysis(
    const base::Context& ctx, std::string_view jobId, core::ScanAnalysisRequest analysisRequest) {
  // A blank id is accepted as nothing to do, before the lock is taken.
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // The completion and the follow-up job share one transaction, so a file cannot end up with
  // finished metadata and a lost analysis job. A job id that no longer exists gives false, which
  // is not an error here; the commit then writes nothing.
  auto found = completeMetadataJobAndEnsureAnalysisTx(ctx, *tx, jobId, std::move(analysisRequest));
  if (!found) return found.error();
  return tx->Commit();
}

base::Result<bool> FileQueues::completeMetadataJobAndEnsureAnalysisTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view jobId,
    core::ScanAnalysisRequest analysisRequest) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return false;
  analysisRequest.fileId = std::string(base::TrimSpace(analysisRequest.fileId));
  std::string json = base::ToJSON(analysisRequest);
  const std::string now = base::FormatNineTime(queueNow());

  auto done = tx.Exec(ctx,
                      "UPDATE metadata_queue SET status = 'completed', locked_at = NULL, "
                      "last_error = NULL, updated_at = ? WHERE id = ?",
                      {now, id});
  if (!done) return done.error();
  // No row has this id, for example because a newer request replaced it while the job ran.
  // Queueing analysis now would work from superseded metadata; the newer job will do so when it
  // completes.
  if (done->rowsAffected == 0) return false;
  if (!analysisRequest.fileId.empty()) {
    // An analysis job the file already has is left as it is, whatever its status. A new one takes
    // the larger of the file's own priority and the metadata job's: 20240 against a boosted
    // 1000020240 gives the latter, so a boost carries over. The COALESCE is needed because
    // SQLite's two-argument MAX returns NULL when either value is NULL.
    auto ins =
        tx.Exec(ctx,
                "INSERT INTO analysis_queue(id, file_id, mode_id, request_json, status, attempts, "
                "revivals, last_error, created_at, updated_at, locked_at, priority) "
                "VALUES (?, ?, ?, ?, 'pending', 0, 0, NULL, ?, ?, NULL, "
                "MAX(?, COALESCE((SELECT priority FROM metadata_queue WHERE id = ?), 0))) "
                "ON CONFLICT(file_id) DO NOTHING",
                {newID(), analysisRequest.fileId, analysisRequest.modeId, std::move(json), now, now,
                 fileQueuePriority(analysisRequest.file), id});
    if (!ins) return ins.error();
  }
  return true;
}

base::Error FileQueues::CompleteAnalysisJob(const base::Context& ctx, std::string_view jobId) {
  // The empty error text is stored as NULL and so clears what an earlier attempt left behind.
  return setQueueJobStatus(ctx, kAnalysisQueueTable, jobId, "completed", "");
}

base::Error FileQueues::CompleteAnalysisJobAndRequeue(const base::Context& ctx,
                                                      std::string_view jobId,
                                                      core::ScanAnalysisRequest next) {
  const std::string id(base::TrimSpace(jobId));
  next.fileId = std::string(base::TrimSpace(next.fileId));
  // Both ids are needed to match the row below; without them the call does nothing and reports no
  // error.
  if (id.empty() || next.fileId.empty()) return base::Error();
  std::string json = base::ToJSON(next);
  const std::string now = base::FormatNineTime(queueNow());

  WriterHold hold = store_.HoldWriter();
  // Reuses the row, since the queue has one per file, and keeps its id. The counters start over
  // because this is new work and not a retry. The priority is replaced and not merged, so an
  // earlier boost ends here. If the job is no longer running, no row matches and a newer request
  // stays untouched.
  auto res = store_.DB().Exec(
      ctx,
      "UPDATE analysis_queue SET mode_id = ?, request_json = ?, "
      "status = 'pending', attempts = 0, revivals = 0, last_error = NULL, "
      "updated_at = ?, locked_at = NULL, priority = ? "
      "WHERE id = ? AND file_id = ? AND status = 'running'",
      {next.modeId, std::move(json), now, fileQueuePriority(next.file), id, next.fileId});
  return res ? base::Error() : res.error();
}

base::Result<bool> FileQueues::MetadataJobWaitingForFile(const base::Context& ctx,
                                                        std::string_view fileId) {
  const std::string file(base::TrimSpace(fileId));
  if (file.empty()) return false;
  bool waiting = false;
  // Query is used so that finding no row simply leaves waiting false. A job deferred to a later
  // time still counts as waiting.
  base::Error err = store_.DB().Query(
      ctx,
      "SELECT 1 FROM metadata_queue WHERE file_id = ? AND status IN ('pending','running')",
      {file}, [&](const sql::Row&) {
        waiting = true;
        return base::Error();
      });
  if (err) return err;
  return waiting;
}

base::Result<bool> FileQueues::DropAnalysisJobWhileMetadataWaits(const base::Context& ctx,
                                                                 std::string_view jobId,
                                                                 std::string_view fileId) {
  const std::string id(base::TrimSpace(jobId));
  const std::string file(base::TrimSpace(fileId));
  if (id.empty() || file.empty()) return false;
  WriterHold hold = store_.HoldWriter();
  // The check and the delete are one statement, so the metadata job cannot finish between them.
  // Removing the row matters: completing the metadata job inserts analysis work only when the file
  // has none, so the fresh request can then take its place.
  auto res = store_.DB().Exec(
      ctx,
      "DELETE FROM analysis_queue WHERE id = ? AND file_id = ? AND status = 'running' "
      "AND EXISTS (SELECT 1 FROM metadata_queue m WHERE m.file_id = analysis_queue.file_id "
      "AND m.status IN ('pending','running'))",
      {id, file});
  if (!res) return res.error();
  // True means the job is gone and its worker should drop it; false means the row was not removed,
  // and the job, if still held, goes on.
  return res->rowsAffected > 0;
}

base::Error FileQueues::FailMetadataJob(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& failure) {
  // A failed job is not claimed again until a new request arrives or RetryFailedMetadataJobs
  // revives it.
  return setQueueJobStatus(ctx, kMetadataQueueTable, jobId, "failed", queueErrString(failure));
}

base::Error FileQueues::FailAnalysisJob(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& failure) {
  return setQueueJobStatus(ctx, kAnalysisQueueTable, jobId, "failed", queueErrString(failure));
}

base::Error FileQueues::setQueueJobStatus(const base::Context& ctx, std::string_view table,
                                          std::string_view jobId, std::string_view status,
                                          std::string_view errText) {
  std::string_view t = fileQueueTable(table);
  if (t.empty()) return unknownFileQueue(table);
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  const std::string now = base::FormatNineTime(queueNow());

  WriterHold hold = store_.HoldWriter();
  // The attempt count is left alone, since the claim already counted this run. The row is found by
  // id, so a job that was given a new id in the meantime keeps its state, and the call still
  // reports no error.
  auto res =
      store_.DB().Exec(ctx,
                       fmt::format("UPDATE {} SET status = ?, locked_at = NULL, last_error = ?, "
                                   "updated_at = ? WHERE id = ?",
                                   t),
                       {status, errTextArg(errText), now, id});
  return res ? base::Error() : res.error();
}

namespace {

base::Error retryAfter(const base::Context& ctx, Store& store, std::string_view table,
                       std::string_view jobId, const base::Error& failure, const base::Time& now,
                       base::Duration delay) {
  // The table name goes into the statement unchecked, so callers must pass one of the queue
  // constants, as both methods below do.
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  // Computed from the time the caller read before the lock was taken, so waiting for the lock does
  // not lengthen the delay. A retry at 08:00 with five minutes becomes claimable at 08:05.
  const std::string due = dueText(now, delay);
  WriterHold hold = store.HoldWriter();
  // The attempt stays counted, so the next claim reports one more. That is the difference from a
  // deferral, which takes the attempt back.
  auto res = store.DB().Exec(ctx,
                             fmt::format("UPDATE {} SET status = 'pending', locked_at = NULL, "
                                         "last_error = ?, updated_at = ? WHERE id = ?",
                                         table),
                             {errTextArg(queueErrString(failure)), due, id});
  return res ? base::Error() : res.error();
}

}  // namespace

base::Error FileQueues::RetryMetadataJobAfter(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& failure, base::Duration delay) {
  return retryAfter(ctx, store_, kMetadataQueueTable, jobId, failure, queueNow(), delay);
}

base::Error FileQueues::RetryAnalysisJobAfter(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& failure, base::Duration delay) {
  return retryAfter(ctx, store_, kAnalysisQueueTable, jobId, failure, queueNow(), delay);
}

base::Error FileQueues::releaseClaimedFileJobsTx(const base::Context& ctx,
                                                 base::sqlite::Executor& tx,
                                                 const std::vector<FileJobRelease>& releases) {
  // All table names are checked before the first update, so an unknown one is refused without a
  // partial release, even when the caller would commit regardless.
  for (const FileJobRelease& r : releases) {
    if (fileQueueTable(r.table).empty()) return unknownFileQueue(r.table);
  }
  const std::string now = base::FormatNineTime(queueNow());
  for (const FileJobRelease& r : releases) {
    const std::string id(base::TrimSpace(r.jobId));
    if (id.empty()) continue;
    // The job is due again at once and keeps its counted attempt. The status condition protects a
    // job that has since completed, failed or been returned to pending.
    auto res = tx.Exec(ctx,
                       fmt::format("UPDATE {} SET status = 'pending', locked_at = NULL, "
                                   "last_error = ?, updated_at = ? "
                                   "WHERE id = ? AND status = 'running'",
                                   fileQueueTable(r.table)),
                       {errTextArg(r.error), now, id});
    if (!res) return res.error();
  }
  return base::Error();
}

base::Error FileQueues::ReleaseClaimedFileJobs(const base::Context& ctx,
                                               const std::vector<FileJobRelease>& releases) {
  // Avoids taking the lock and opening a transaction for an empty list.
  if (releases.empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = releaseClaimedFileJobsTx(ctx, *tx, releases)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

base::Error FileQueues::DeferMetadataJobWithoutAttempt(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       base::Duration delay) {
  return deferClaimedFileJob(ctx, kMetadataQueueTable, jobId, delay);
}

base::Error FileQueues::DeferAnalysisJobWithoutAttempt(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       base::Duration delay) {
  return deferClaimedFileJob(ctx, kAnalysisQueueTable, jobId, delay);
}

base::Error FileQueues::deferClaimedFileJob(const base::Context& ctx, std::string_view table,
                                            std::string_view jobId, base::Duration delay) {
  std::string_view t = fileQueueTable(table);
  if (t.empty()) return unknownFileQueue(table);
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  const std::string due = dueText(queueNow(), delay);

  WriterHold hold = store_.HoldWriter();
  // Undoes the attempt the claim counted, because the work was not really tried: a stored 2
  // becomes 3 on the claim and 2 again here. MAX keeps the count from going below zero. Jobs that
  // are no longer running are not changed.
  auto res = store_.DB().Exec(ctx,
                              fmt::format("UPDATE {} SET status = 'pending', "
                                          "attempts = MAX(attempts - 1, 0), locked_at = NULL, "
                                          "last_error = ?, updated_at = ? "
                                          "WHERE id = ? AND status = 'running'",
                                          t),
                              {kQueueDeferralText, due, id});
  return res ? base::Error() : res.error();
}

QueueCount FileQueues::DeferPendingFileJobsForLibrary(const base::Context& ctx,
                                                      std::string_view libraryId,
                                                      base::Duration delay) {
  const std::string lib(base::TrimSpace(libraryId));
  // With no delay the jobs would stay due and merely gain a deferral text, so the call returns a
  // count of zero.
  if (lib.empty() || delay <= base::Duration::zero()) return {};
  const base::Time current = queueNow();
  const std::string due = dueText(current, delay);
  // The due limit and the new due time come from the same reading of the clock, so each row moved
  // is pushed ahead by at least the full delay.
  const std::string now = base::FormatNineTime(current);

  WriterHold hold = store_.HoldWriter();
  QueueCount out;
  for (std::string_view t : {kMetadataQueueTable, kAnalysisQueueTable}) {
    // Jobs whose time still lies ahead are skipped. This keeps the date and error of a pending
    // retry, and a second call within the delay neither extends nor counts the jobs already
    // deferred. Attempts are not involved, as these jobs were not claimed.
    auto res =
        store_.DB().Exec(ctx,
                         fmt::format("UPDATE {} SET updated_at = ?, last_error = ? "
                                     "WHERE status = 'pending' AND updated_at <= ? AND file_id IN "
                                     "(SELECT id FROM files WHERE library_id = ?)",
                                     t),
                         {due, kQueueDeferralText, now, lib});
    if (!res) {
      out.err = res.error();
      // The two tables are updated without a common transaction, so an error in the second returns
      // the count already moved in the first.
      return out;
    }
    out.count += res->rowsAffected;
  }
  return out;
}

// --- Revival, reset, boost ---

namespace {

base::Result<int64_t> reviveFailed(const base::Context& ctx, Store& store, std::string_view table,
                                   int64_t limit, const base::Time& now) {
  // No count of revivals is below a limit of zero, so the lock is not needed to learn the answer.
  if (limit <= 0) return int64_t{0};
  const std::string stamp = base::FormatNineTime(now);
  WriterHold hold = store.HoldWriter();
  // With a limit of 3, a job is revived while its count is 0, 1 or 2 and stays failed at 3.
  // Setting attempts to zero gives it a full new round. The last error is kept for display until
  // the job is completed or queued again, and updated_at makes it due now.
  auto res = store.DB().Exec(ctx,
                             fmt::format("UPDATE {} SET status = 'pending', attempts = 0, "
                                         "revivals = revivals + 1, locked_at = NULL, "
                                         "updated_at = ? WHERE status = 'failed' AND revivals < ?",
                                         table),
                             {stamp, limit});
  if (!res) return res.error();
  return res->rowsAffected;
}

}  // namespace

base::Result<int64_t> FileQueues::RetryFailedMetadataJobs(const base::Context& ctx, int64_t limit) {
  return reviveFailed(ctx, store_, kMetadataQueueTable, limit, queueNow());
}

base::Result<int64_t> FileQueues::RetryFailedAnalysisJobs(const base::Context& ctx, int64_t limit) {
  return reviveFailed(ctx, store_, kAnalysisQueueTable, limit, queueNow());
}

base::Error FileQueues::ResetRunningImportJobs(const base::Context& ctx) {
  // Each statement must have exactly one parameter, the timestamp, because the loop below binds
  // the same single argument to them.
  static const char* const kResets[] = {
      "UPDATE metadata_queue SET status = 'pending', locked_at = NULL, updated_at = ? "
      "WHERE status = 'running'",
      "UPDATE analysis_queue SET status = 'pending', locked_at = NULL, updated_at = ? "
      "WHERE status = 'running'",
      "UPDATE enrich_queue SET status = 'pending', locked_at = NULL, rerun_requested = 0, "
      "updated_at = ? WHERE status = 'running'",
      "UPDATE online_enrich_queue SET status = 'pending', locked_at = NULL, "
      "rerun_requested = 0, updated_at = ? WHERE status = 'running'",
      "UPDATE artwork_materialize_queue SET status = 'pending', locked_at = NULL, "
      "updated_at = ? WHERE status = 'running'",
  };
  const std::string now = base::FormatNineTime(queueNow());
  // Takes no account of who holds a job, so run it while no worker is active; otherwise a job
  // still in progress would be handed out a second time. Attempts are kept, so an interrupted run
  // still counts as one.
  WriterHold hold = store_.HoldWriter();
  for (const char* stmt : kResets) {
    auto res = store_.DB().Exec(ctx, stmt, {now});
    // The resets are separate statements. An error leaves the earlier queues reset, and calling
    // again is harmless because those rows are no longer running.
    if (!res) return res.error();
  }
  return base::Error();
}

base::Error FileQueues::BoostPendingJobsForFiles(const base::Context& ctx,
                                                 const std::vector<std::string>& fileIds) {
  std::vector<std::string> ids;
  ids.reserve(fileIds.size());
  for (const auto& id : fileIds) {
    std::string_view t = base::TrimSpace(id);
    // Ids are trimmed as in the enqueue, so they match the stored file ids; blank ones are
    // dropped.
    if (!t.empty()) ids.emplace_back(t);
  }
  if (ids.empty()) return base::Error();

  WriterHold hold = store_.HoldWriter();
  for (std::string_view t : {kMetadataQueueTable, kAnalysisQueueTable}) {
    for (std::size_t start = 0; start < ids.size(); start += kFileQueueChunk) {
      const std::size_t end = std::min(ids.size(), start + kFileQueueChunk);
      // The first value is the amount added, the second the limit in the WHERE clause. The ids
      // follow, matching the order of the placeholders.
      sql::Args args{kQueueBoost, kQueueBoost};
      args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(start),
                  ids.begin() + static_cast<std::ptrdiff_t>(end));
      // Adding to the priority keeps newer files ahead of older ones among the boosted jobs: 20240
      // becomes 1000020240. The limit makes the boost happen once, so a repeated call or an id
      // given twice changes nothing more. Running, completed and failed jobs are left alone.
      auto res = store_.DB().Exec(
          ctx,
          fmt::format("UPDATE {} SET priority = priority + ? "
                      "WHERE status = 'pending' AND priority < ? AND file_id IN ({})",
                      t, placeholders(static_cast<int>(end - start))),
          args);
      if (!res) return res.error();
    }
  }
  return base::Error();
}

}  // namespace orvane::graph
