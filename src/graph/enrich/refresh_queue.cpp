// The metadata refresh queue: one durable refresh request per entity. The
// metadata maintenance queues refreshes together with forced enrichment
// jobs and its own progress settings in one transaction; one refresh worker
// claims the jobs, optionally only inside the maintenance window, and
// finishes, fails, retries or defers each. A request that arrives while its job runs
// leaves a rerun request, so the job runs once more afterwards.
#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/internal.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// Every term of the update reads the row as it was before it: a running job
// keeps running with its flags merged and a rerun requested; a pending job
// merges its flags and becomes due at once; a finished job takes the new
// request as it is.
constexpr char kEnqueueSQL[] =
    "INSERT INTO metadata_refresh_queue(id, entity_id, refresh_all, respect_window, "
    "rerun_requested, status, attempts, last_error, created_at, updated_at, locked_at) "
    "SELECT ?1, e.id, ?2, ?3, 0, 'pending', 0, NULL, ?4, ?4, NULL FROM entities e "
    "WHERE e.id = ?5 "
    "ON CONFLICT(entity_id) DO UPDATE SET "
    "refresh_all = CASE WHEN status IN ('pending', 'running') "
    "THEN MAX(refresh_all, excluded.refresh_all) ELSE excluded.refresh_all END, "
    "respect_window = CASE WHEN status IN ('pending', 'running') "
    "THEN MIN(respect_window, excluded.respect_window) ELSE excluded.respect_window END, "
    "rerun_requested = CASE WHEN status = 'running' THEN 1 ELSE 0 END, "
    "attempts = CASE WHEN status = 'running' THEN attempts ELSE 0 END, "
    "last_error = CASE WHEN status = 'running' THEN last_error ELSE NULL END, "
    "updated_at = CASE WHEN status = 'running' THEN updated_at ELSE excluded.updated_at END, "
    "locked_at = CASE WHEN status = 'running' THEN locked_at ELSE NULL END, "
    "status = CASE WHEN status = 'running' THEN 'running' ELSE 'pending' END";

}  // namespace

// Reduces the requests to one per trimmed entity id, in ascending id order because the map
// iterates that way. Duplicates merge towards the wider request: refreshAll is or-ed and
// respectWindow is and-ed, the same rule the upsert applies to a pending row. For example, {" b ",
// true, true} and {"b", false, false} become {"b", true, false}.
std::vector<MetadataRefreshRequest> cleanMetadataRefreshRequests(
    const std::vector<MetadataRefreshRequest>& requests) {
  std::map<std::string, MetadataRefreshRequest> merged;
  for (const auto& req : requests) {
    std::string id(base::TrimSpace(req.entityId));
    // Blank ids are dropped without an error, so a list of nothing but blank ids gives an empty
    // result.
    if (id.empty()) continue;
    // try_emplace leaves an existing entry alone, so the first request sets the flags and later
    // ones only merge into them. The trimmed id is stored because the SQL compares it exactly with
    // entities.id.
    auto [it, inserted] =
        merged.try_emplace(id, MetadataRefreshRequest{id, req.refreshAll, req.respectWindow});
    if (!inserted) {
      it->second.refreshAll = it->second.refreshAll || req.refreshAll;
      it->second.respectWindow = it->second.respectWindow && req.respectWindow;
    }
  }
  std::vector<MetadataRefreshRequest> out;
  out.reserve(merged.size());
  for (auto& [id, req] : merged) out.push_back(std::move(req));
  return out;
}

// Runs inside the caller's transaction and expects cleaned requests. The first error ends the loop
// with earlier rows already written, so undoing them is up to the caller. An unknown entity id
// selects no row from entities and is skipped without an error.
base::Error enqueueMetadataRefreshJobsTx(const base::Context& ctx, sql::Executor& tx,
                                         const std::vector<MetadataRefreshRequest>& requests,
                                         std::string_view now) {
  // The executor caches prepared statements by text, so the one statement is
  // prepared once and reused for every request.
  for (const auto& req : requests) {
    if (ctx.Done()) return ctx.Err();
    // The new id is used only when a row is inserted. On conflict the update leaves id and
    // created_at alone, so an entity keeps the job id it already has.
    auto res = tx.Exec(ctx, kEnqueueSQL,
                       {newID(), int64_t{req.refreshAll ? 1 : 0},
                        int64_t{req.respectWindow ? 1 : 0}, now, req.entityId});
    if (!res) return res.error();
  }
  return base::Error();
}

// Either all the work and settings are committed or none of them, so a progress setting cannot
// advance past work that was not queued.
base::Error EnrichQueues::EnqueueMetadataMaintenanceWorkWithSettings(
    const base::Context& ctx, const std::vector<std::string>& enrichEntityIds,
    bool enrichRespectWindow, const std::map<std::string, std::string>& settings,
    const std::vector<MetadataRefreshRequest>& requests) {
  // The id lists are tested after cleaning, so blank ids alone return here without taking the
  // writer hold. The settings map is tested as given: one with only blank keys still opens a
  // transaction, which then changes nothing.
  if (uniqueNonEmptyStrings(enrichEntityIds).empty() &&
      cleanMetadataRefreshRequests(requests).empty() && settings.empty()) {
    return base::Error();
  }
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  // Declared before the transaction, so it is destroyed after it and the writer is still held when
  // the transaction ends on every return path.
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // An Error that tests true is a failure. The rollback's own result is ignored so that the caller
  // receives the error that caused it.
  if (base::Error err = enqueueMetadataMaintenanceWorkTx(
          ctx, *tx, enrichEntityIds, enrichRespectWindow, settings, requests, now)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

// Neither begins nor commits, so after an error the caller must roll back what the earlier steps
// wrote.
base::Error EnrichQueues::enqueueMetadataMaintenanceWorkTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& enrichEntityIds,
    bool enrichRespectWindow, const std::map<std::string, std::string>& settings,
    const std::vector<MetadataRefreshRequest>& requests, std::string_view now) {
  const std::vector<std::string> enrichIds = uniqueNonEmptyStrings(enrichEntityIds);
  if (!enrichIds.empty()) {
    if (base::Error err = enqueueEnrichJobsTx(ctx, tx, enrichIds, true, enrichRespectWindow, now)) {
      return err;
    }
  }
  // An empty list needs no check here, since the loop then runs zero times and reports success.
  if (base::Error err =
          enqueueMetadataRefreshJobsTx(ctx, tx, cleanMetadataRefreshRequests(requests), now)) {
    return err;
  }
  for (const auto& [rawKey, value] : settings) {
    const std::string key(base::TrimSpace(rawKey));
    // Keys that trim to the same name are applied in map order and the last one wins: with " a"
    // set to "1" and "a" set to "2", the stored value is "2".
    if (key.empty()) continue;
    // An empty value means removal, and removing a key that does not exist is not an error.
    auto res = value.empty()
                   ? tx.Exec(ctx, "DELETE FROM settings WHERE key = ?", {key})
                   : tx.Exec(ctx,
                             "INSERT INTO settings(key, value, updated_at) VALUES (?, ?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                             "updated_at = excluded.updated_at",
                             {key, value, std::string(now)});
    if (!res) return res.error();
  }
  return base::Error();
}

// An empty optional means that no job can be claimed now, which is distinct from an error. The
// hold spans both the SELECT and the UPDATE of the claim.
base::Result<std::optional<MetadataRefreshJob>> EnrichQueues::ClaimMetadataRefreshJobForWindow(
    const base::Context& ctx, bool inWindow) {
  WriterHold hold = store_.HoldWriter();
  return claimMetadataRefreshJobForWindowTx(ctx, store_.DB(), inWindow);
}

base::Result<std::optional<MetadataRefreshJob>> EnrichQueues::claimMetadataRefreshJobForWindowTx(
    const base::Context& ctx, sql::Executor& tx, bool inWindow) {
  // For a pending job updated_at is its due time, since a retry writes the current time plus the
  // delay there. The comparison is on text, so it depends on the due times sharing this one
  // sortable format.
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  MetadataRefreshJob job;
  // INDEXED BY makes SQLite reject the statement if that index is missing, instead of falling back
  // to another plan. A window-bound job matches only when inWindow is true, while other jobs match
  // either way.
  base::Error err =
      tx.QueryRow(ctx,
                  "SELECT q.id, q.entity_id, q.attempts, q.refresh_all, q.respect_window "
                  "FROM metadata_refresh_queue q INDEXED BY idx_metadata_refresh_queue_claim "
                  "WHERE q.status = 'pending' AND q.updated_at <= ? "
                  "AND EXISTS(SELECT 1 FROM entities e WHERE e.id = q.entity_id) "
                  "AND (q.respect_window = 0 OR ? = 1) "
                  "ORDER BY q.updated_at, q.created_at, q.entity_id LIMIT 1",
                  {now, int64_t{inWindow ? 1 : 0}}, [&](const sql::Row& r) {
                    job.id = r.Text(0);
                    job.entityId = r.Text(1);
                    job.attempts = r.Int(2);
                    job.refreshAll = r.Int(3) != 0;
                    job.respectWindow = r.Int(4) != 0;
                    return base::Error();
                  });
  // Having no row is the normal idle case and must be tested before the general error check, or an
  // empty queue would be reported as a failure.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<MetadataRefreshJob>();
  if (err) return err;

  const std::string claimedAt = base::FormatNineTime(store_.fileQueues().queueNow());
  // Repeating the pending test makes this a conditional take: if the status changed after the
  // SELECT, no row is updated. From here updated_at holds the claim time rather than a due time.
  auto res = tx.Exec(ctx,
                     "UPDATE metadata_refresh_queue SET status = 'running', "
                     "attempts = attempts + 1, locked_at = ?1, updated_at = ?1 "
                     "WHERE id = ?2 AND status = 'pending'",
                     {claimedAt, job.id});
  if (!res) return res.error();
  // A job that is no longer pending claims nothing; the worker simply asks
  // again.
  if (res->rowsAffected != 1) return std::optional<MetadataRefreshJob>();
  // The struct was filled before the UPDATE, so the count is raised here to match the row: a job
  // stored with 2 attempts is returned with 3.
  job.attempts += 1;
  return std::optional<MetadataRefreshJob>(std::move(job));
}

base::Error EnrichQueues::CompleteMetadataRefreshJob(const base::Context& ctx,
                                                     std::string_view jobId) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return completeMetadataRefreshJobTx(ctx, store_.DB(), jobId);
}

base::Error EnrichQueues::completeMetadataRefreshJobTx(const base::Context& ctx, sql::Executor& tx,
                                                       std::string_view jobId) {
  return finishMetadataRefreshJobTx(ctx, tx, jobId, "completed", "");
}

// A failed job is not claimed again by itself, because claims take only pending rows. A new
// request for the entity makes it pending with attempts back at 0.
base::Error EnrichQueues::FailMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                                 const base::Error& cause) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return failMetadataRefreshJobTx(ctx, store_.DB(), jobId, cause);
}

base::Error EnrichQueues::failMetadataRefreshJobTx(const base::Context& ctx, sql::Executor& tx,
                                                   std::string_view jobId,
                                                   const base::Error& cause) {
  return finishMetadataRefreshJobTx(ctx, tx, jobId, "failed", queueErrString(cause));
}

base::Error EnrichQueues::finishMetadataRefreshJobTx(const base::Context& ctx, sql::Executor& tx,
                                                     std::string_view jobId,
                                                     std::string_view status,
                                                     std::string_view errText) {
  return finishRunningJobTx(ctx, tx, "metadata_refresh_queue", jobId, status, errText,
                            store_.fileQueues());
}

base::Error EnrichQueues::RetryMetadataRefreshJobAfter(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       const base::Error& cause,
                                                       base::Duration delay) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return retryMetadataRefreshJobAfterTx(ctx, store_.DB(), jobId, cause, delay);
}

base::Error EnrichQueues::retryMetadataRefreshJobAfterTx(const base::Context& ctx,
                                                         sql::Executor& tx, std::string_view jobId,
                                                         const base::Error& cause,
                                                         base::Duration delay) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  // Claims are ordered by updated_at, so a due time in the past would put this job ahead of others
  // already due. A delay of minus one hour therefore becomes now.
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  const std::string due = base::FormatNineTime(store_.fileQueues().queueNow().Add(delay));
  // SQLite evaluates the right-hand sides against the old row, so the CASE still sees the rerun
  // flag that the same statement clears. With a rerun requested, 3 attempts become 0; without one
  // they stay 3.
  auto res = tx.Exec(ctx,
                     "UPDATE metadata_refresh_queue SET status = 'pending', locked_at = NULL, "
                     "last_error = ?, updated_at = ?, "
                     "attempts = CASE WHEN rerun_requested = 1 THEN 0 ELSE attempts END, "
                     "rerun_requested = 0 WHERE id = ?",
                     {errorTextArg(queueErrString(cause)), due, id});
  return res ? base::Error() : res.error();
}

// Takes no cause, unlike a retry, and the claim's attempt is not counted: a job stored with 2
// attempts is claimed as 3 and goes back as 2.
base::Error EnrichQueues::DeferMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                                  base::Duration delay) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return deferMetadataRefreshJobTx(ctx, store_.DB(), jobId, delay);
}

base::Error EnrichQueues::deferMetadataRefreshJobTx(const base::Context& ctx, sql::Executor& tx,
                                                    std::string_view jobId, base::Duration delay) {
  return deferRunningJobTx(ctx, tx, "metadata_refresh_queue", jobId, delay,
                           store_.fileQueues().queueNow());
}

// Makes every running job pending and due now, without telling an abandoned job from one still
// being worked on, so it belongs before the worker's first claim. Attempts are kept, so an
// interrupted run still counts. The rerun flag can be cleared because the coming run already
// carries the merged request flags.
base::Error EnrichQueues::ResetRunningMetadataRefreshJobs(const base::Context& ctx) {
  WriterHold hold = store_.HoldWriter();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  auto res =
      store_.DB().Exec(ctx,
                       "UPDATE metadata_refresh_queue SET status = 'pending', locked_at = NULL, "
                       "rerun_requested = 0, updated_at = ? WHERE status = 'running'",
                       {now});
  return res ? base::Error() : res.error();
}

}  // namespace orvane::graph
