// The local enrichment queue (enrich_queue): one job per entity with a force
// and a maintenance-window flag. Enqueue is an upsert whose outcome depends
// on the job's state; the claim orders pending jobs by the entity's type,
// favourites and popularity, which triggers keep in the queue row itself
// (the migration sets them up, enrich_claim_order.cpp) so that a claim reads
// one index entry instead of ranking every pending job; a failed job stays
// failed until it is enqueued again.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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

// Writes, claims and finishes rows of enrich_queue through SQL run on the store. The public
// methods check their input and take the writer hold; the Tx methods do the SQL on an executor the
// caller supplies, so that they can join a larger transaction. A job moves from pending to running
// by a claim, and from running to completed, failed or back to pending by a finish or a release.
// Status guards keep the bulk changes off running rows, and the release off rows in other states.
// Times come from the file queues' clock.
constexpr std::size_t kBulkChunk = 500;

// One upsert per entity. The INSERT selects from entities so that an
// identifier without an entity writes nothing. In the update, unqualified
// q.* terms read the row as it was before.
constexpr std::string_view kEnrichEnqueueSQL =
    "INSERT INTO enrich_queue AS q(id, entity_id, force, respect_window, rerun_requested, "
    "status, attempts, last_error, created_at, updated_at, locked_at) "
    "SELECT ?1, e.id, ?2, ?3, 0, 'pending', 0, NULL, ?4, ?4, NULL FROM entities e WHERE e.id = ?5 "
    "ON CONFLICT(entity_id) DO UPDATE SET "
    "force = CASE WHEN excluded.force = 1 THEN 1 ELSE q.force END, "
    "respect_window = CASE WHEN q.status IN ('pending', 'running') "
    "THEN MIN(q.respect_window, excluded.respect_window) ELSE excluded.respect_window END, "
    "rerun_requested = CASE WHEN q.status = 'running' "
    "THEN CASE WHEN excluded.force = 1 THEN 1 ELSE q.rerun_requested END ELSE 0 END, "
    "status = CASE WHEN q.status = 'running' THEN 'running' "
    "WHEN q.status = 'completed' AND excluded.force = 0 THEN 'completed' ELSE 'pending' END, "
    "attempts = CASE WHEN q.status <> 'running' AND excluded.force = 1 THEN 0 "
    "ELSE q.attempts END, "
    "last_error = NULL, "
    "updated_at = excluded.updated_at, "
    "locked_at = CASE WHEN q.status = 'running' THEN q.locked_at ELSE NULL END";

}  // namespace

// The mode of entity alias a: mode_id when set, else the type's first part.
std::string entityModeSQL(std::string_view a) {
  // With alias e, an empty mode_id and the type 'music.album' give 'music'; a type without a dot
  // is the mode itself. The alias is spliced into the text five or more times, so it must be a
  // plain SQL alias and never a value.
  return fmt::format(
      "(CASE WHEN COALESCE({0}.mode_id, '') <> '' THEN {0}.mode_id "
      "WHEN instr({0}.type, '.') > 0 THEN substr({0}.type, 1, instr({0}.type, '.') - 1) "
      "ELSE {0}.type END)",
      a);
}

namespace {

// The claim reads the pending jobs in the stored claim order through
// idx_enrich_queue_claim_order and stops at the first that passes the
// window and mode filters.
const std::string& claimSQL(std::size_t excluded) {
  // The window flag is bound as ?1, and the excluded modes come after it. A job with
  // respect_window = 0 passes whether the window is open or not. The join supplies the type and
  // mode_id that the mode filter reads.
  static const std::string kBase =
      "SELECT q.id, q.entity_id, q.force, q.respect_window FROM enrich_queue q "
      "JOIN entities e ON e.id = q.entity_id "
      "WHERE q.status = 'pending' AND (q.respect_window = 0 OR ?1 = 1)";
  // Enqueueing a pending job again renews updated_at, so among jobs with equal ranks and
  // popularity it goes behind those that have waited untouched.
  static const std::string kOrder =
      " ORDER BY q.claim_type_rank ASC, q.claim_favorite_rank ASC, q.claim_popularity DESC, "
      "q.updated_at ASC, q.created_at ASC LIMIT 1";
  static const std::string kWithoutModes = kBase + kOrder;
  if (excluded == 0) return kWithoutModes;
  // The caller gets a reference to this buffer, so the text is good until the next call with
  // exclusions on the same thread. One buffer per thread keeps concurrent callers from overwriting
  // each other's statement.
  thread_local std::string built;
  // The mode filter has to stand between the WHERE terms and the ORDER BY, which is why the two
  // constant parts are kept apart.
  built = kBase +
          fmt::format(" AND {} NOT IN ({})", entityModeSQL("e"),
                      placeholders(static_cast<int>(excluded))) +
          kOrder;
  return built;
}

// Bulk status changes of the rows of entityIds that are not running, in
// chunks of 500; setSQL is our own constant and binds ?1 as the time.
QueueCount bulkUpdate(const base::Context& ctx, sql::Executor& db, std::string_view setSQL,
                      const std::vector<std::string>& ids, std::string_view now) {
  QueueCount out;
  for (std::size_t start = 0; start < ids.size(); start += kBulkChunk) {
    const std::size_t end = std::min(ids.size(), start + kBulkChunk);
    // The time goes in first so that it is ?1 in setSQL; the identifiers of the chunk follow. A
    // full chunk therefore binds 501 values, and 1200 identifiers take three statements of 500,
    // 500 and 200.
    sql::Args args{std::string(now)};
    for (std::size_t i = start; i < end; ++i) args.emplace_back(ids[i]);
    auto res = db.Exec(ctx,
                       fmt::format("UPDATE enrich_queue SET {} WHERE status <> 'running' AND "
                                   "entity_id IN ({})",
                                   setSQL, placeholders(static_cast<int>(end - start))),
                       args);
    // The count of the chunks already done goes back beside the error, so a caller must look at
    // err before it trusts count.
    if (!res) {
      out.err = res.error();
      return out;
    }
    out.count += res->rowsAffected;
  }
  return out;
}

}  // namespace

// Jobs enqueued here ignore the maintenance window, since respectWindow is passed as false. For a
// pending or running job that also lifts a window restriction set earlier, because the upsert
// takes the smaller of the two flags.
base::Error EnrichQueues::EnqueueEnrichJobs(const base::Context& ctx,
                                            const std::vector<std::string>& entityIds, bool force) {
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (ids.empty()) return base::Error();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  // The hold is declared before the transaction and so is destroyed after it, on the early returns
  // too.
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = enqueueEnrichJobsTx(ctx, *tx, ids, force, false, now)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

// Runs the upsert once per identifier. An existing row keeps its id, as the update does not set
// that column, and the new one is dropped. A running job keeps its status and lock, and a forced
// enqueue marks it for a rerun; a completed job goes back to pending only when forced. An error or
// a cancelled context can stop the loop halfway, so the caller must roll back if it wants all or
// nothing.
base::Error EnrichQueues::enqueueEnrichJobsTx(const base::Context& ctx, sql::Executor& tx,
                                              const std::vector<std::string>& entityIds, bool force,
                                              bool respectWindow, std::string_view now) {
  for (const auto& id : uniqueNonEmpty(entityIds)) {
    if (ctx.Done()) return ctx.Err();
    auto res = tx.Exec(ctx, kEnrichEnqueueSQL, {newID(), force, respectWindow, now, id});
    if (!res) return res.error();
  }
  return base::Error();
}

// Unlike an enqueue this adds no rows: identifiers without a job are not counted. Each job that is
// not running becomes a forced pending one with its attempts at zero, whatever its state was.
QueueCount EnrichQueues::ResetEnrichJobs(const base::Context& ctx,
                                         const std::vector<std::string>& entityIds) {
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (ids.empty()) return {};
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  WriterHold hold = store_.HoldWriter();
  return bulkUpdate(ctx, store_.DB(),
                    "status = 'pending', force = 1, rerun_requested = 0, attempts = 0, "
                    "last_error = NULL, locked_at = NULL, updated_at = ?1",
                    ids, now);
}

QueueCount EnrichQueues::CompleteEnrichJobsForEntities(const base::Context& ctx,
                                                       const std::vector<std::string>& entityIds) {
  // Checked here as well as in the Tx method so that an empty list does not take the writer hold.
  if (uniqueNonEmpty(entityIds).empty()) return {};
  WriterHold hold = store_.HoldWriter();
  return completeEnrichJobsForEntitiesTx(ctx, store_.DB(), entityIds);
}

QueueCount EnrichQueues::completeEnrichJobsForEntitiesTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& entityIds) {
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (ids.empty()) return {};
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  // force and attempts keep their values. A completed job then stays completed under an ordinary
  // enqueue, and only a forced one or a reset starts it again.
  return bulkUpdate(ctx, tx,
                    "status = 'completed', locked_at = NULL, rerun_requested = 0, "
                    "last_error = NULL, updated_at = ?1",
                    ids, now);
}

base::Result<std::optional<EnrichQueueJob>> EnrichQueues::ClaimEnrichJobForWindowExcludingModes(
    const base::Context& ctx, bool windowOpen, const std::vector<std::string>& excludedModes) {
  // The hold spans the select and the update of the claim. Without it another claim could read the
  // same pending row before this one marks it running.
  WriterHold hold = store_.HoldWriter();
  return claimEnrichJobTx(ctx, store_.DB(), windowOpen, excludedModes);
}

// Asks the claim's own query on the read connection and changes nothing. The answer can be out of
// date by the time of a claim, so the caller must still expect a claim to come back empty.
base::Result<bool> EnrichQueues::EnrichJobClaimable(const base::Context& ctx, bool windowOpen,
                                                    const std::vector<std::string>& excludedModes) {
  const std::vector<std::string> excluded = uniqueNonEmpty(excludedModes);
  sql::Args args{windowOpen};
  args.insert(args.end(), excluded.begin(), excluded.end());
  bool seen = false;
  base::Error err =
      store_.ReadDB().QueryRow(ctx, claimSQL(excluded.size()), args, [&](const sql::Row&) {
        seen = true;
        return base::Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return seen;
}

// Picks the first row in claim order and marks it running in a second statement. An empty optional
// means that no job passes the filters, which is not an error.
base::Result<std::optional<EnrichQueueJob>> EnrichQueues::claimEnrichJobTx(
    const base::Context& ctx, sql::Executor& tx, bool windowOpen,
    const std::vector<std::string>& excludedModes) {
  const std::vector<std::string> excluded = uniqueNonEmpty(excludedModes);
  sql::Args args{windowOpen};
  args.insert(args.end(), excluded.begin(), excluded.end());

  EnrichQueueJob job;
  base::Error err = tx.QueryRow(ctx, claimSQL(excluded.size()), args, [&](const sql::Row& r) {
    job.id = r.Text(0);
    job.entityId = r.Text(1);
    job.force = r.Int(2) == 1;
    job.respectWindow = r.Int(3) == 1;
    return base::Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<EnrichQueueJob>();
  if (err) return err;

  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  // The update goes by id and does not look at the status again, so the caller must keep other
  // writers out between the two statements. Attempts are counted here, at the claim: a job that
  // fails or is released has already had its run counted.
  auto res = tx.Exec(ctx,
                     "UPDATE enrich_queue SET status = 'running', attempts = attempts + 1, "
                     "locked_at = ?1, updated_at = ?1 WHERE id = ?2",
                     {now, job.id});
  if (!res) return res.error();
  return std::optional<EnrichQueueJob>(std::move(job));
}

base::Error EnrichQueues::CompleteEnrichJob(const base::Context& ctx, std::string_view jobId) {
  // A blank identifier counts as nothing to do and returns success.
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return completeEnrichJobTx(ctx, store_.DB(), jobId);
}

base::Error EnrichQueues::FailEnrichJob(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& failure) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return failEnrichJobTx(ctx, store_.DB(), jobId, failure);
}

base::Error EnrichQueues::completeEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                              std::string_view jobId) {
  return finishEnrichJobTx(ctx, tx, jobId, "completed", "");
}

base::Error EnrichQueues::failEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                          std::string_view jobId, const base::Error& failure) {
  return finishEnrichJobTx(ctx, tx, jobId, "failed", queueErrString(failure));
}

// Puts running jobs back to pending with their error text and without lowering attempts. The rerun
// mark is cleared because the pending job is itself the next run. Jobs that have left the running
// state are passed over by the WHERE clause without an error.
base::Error EnrichQueues::releaseClaimedEnrichJobsTx(const base::Context& ctx, sql::Executor& tx,
                                                     const std::vector<EnrichJobRelease>& releases) {
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  for (const EnrichJobRelease& r : releases) {
    const std::string id(base::TrimSpace(r.jobId));
    if (id.empty()) continue;
    auto res = tx.Exec(ctx,
                       "UPDATE enrich_queue SET status = 'pending', locked_at = NULL, "
                       "rerun_requested = 0, last_error = ?1, updated_at = ?2 "
                       "WHERE id = ?3 AND status = 'running'",
                       {errorTextArg(r.error), now, id});
    if (!res) return res.error();
  }
  return base::Error();
}

base::Error EnrichQueues::ReleaseClaimedEnrichJobs(const base::Context& ctx,
                                                   const std::vector<EnrichJobRelease>& releases) {
  if (releases.empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  // One transaction covers the whole list, so an error on a later job also undoes the releases
  // before it.
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = releaseClaimedEnrichJobsTx(ctx, *tx, releases)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

// Both endings of a run meet here, and the shared helper is given the table name. It leaves jobs
// that are not running alone, and a job with a rerun requested goes back to pending instead of
// taking the given status.
base::Error EnrichQueues::finishEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                            std::string_view jobId, std::string_view status,
                                            std::string_view errText) {
  return finishRunningJobTx(ctx, tx, "enrich_queue", base::TrimSpace(jobId), status, errText,
                            store_.fileQueues());
}

}  // namespace orvane::graph
