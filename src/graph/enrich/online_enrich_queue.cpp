// The online enrichment queue (online_enrich_queue): the network stage of
// enrichment, one job per entity with the pipeline's payload, a stage and a
// priority fixed at enqueue. updated_at of a pending job is its due time, so
// retries can wait; music tracks wait while their files are analysed or their
// local enrichment job is still open.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/internal.h"
#include "graph/enrich/online_enrich_queue_sql.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// The match is exact, so the caller trims first. A type below these, such as "music.track" or
// "tv.episode", is not top-level.
bool topLevelType(std::string_view type) {
  static constexpr std::string_view kTop[] = {"music.album",     "music.artist",    "movies.movie",
                                              "tv.show",         "games.game",      "comics.series",
                                              "audiobooks.book", "podcasts.podcast"};
  for (std::string_view t : kTop) {
    if (t == type) return true;
  }
  return false;
}

// Builds the select shared by the claim and the claimable check, so both apply the same
// conditions. The caller must bind the current time first and then exactly as many modes as it
// passed in excluded. The join also hides jobs whose entity no longer exists.
const std::string& claimSQL(std::size_t excluded) {
  // INDEXED BY makes SQLite refuse the statement when that index can't serve it, so renaming or
  // dropping the index breaks claiming outright. A track passes only when none of its files has an
  // open analysis job and it has no open local enrichment job; other types skip both tests.
  static const std::string kBase =
      "SELECT q.id, q.entity_id, q.payload_json, q.priority, q.force, q.attempts "
      "FROM online_enrich_queue q INDEXED BY idx_online_enrich_queue_priority_claim "
      "JOIN entities e ON e.id = q.entity_id "
      "WHERE q.status = 'pending' AND q.updated_at <= ?1 "
      "AND (e.type <> 'music.track' OR ("
      "NOT EXISTS (SELECT 1 FROM file_entities fe JOIN analysis_queue aq ON aq.file_id = "
      "fe.file_id "
      "WHERE fe.entity_id = e.id AND aq.status IN ('pending', 'running')) "
      "AND NOT EXISTS (SELECT 1 FROM enrich_queue eq WHERE eq.entity_id = e.id "
      "AND eq.status IN ('pending', 'running'))))";
  // Highest priority first, then the longest due. The entity id settles full ties, so equal jobs
  // come out in a fixed order.
  static const std::string kOrder =
      " ORDER BY q.priority DESC, q.updated_at ASC, q.created_at ASC, q.entity_id ASC LIMIT 1";
  static const std::string kWithoutModes = kBase + kOrder;
  if (excluded == 0) return kWithoutModes;
  // The text is rebuilt in a buffer owned by the thread, so the returned reference holds only
  // until the next call with excluded modes on the same thread. The variant without modes is built
  // once and stays valid.
  thread_local std::string built;
  built = kBase +
          fmt::format(" AND {} NOT IN ({})", entityModeSQL("e"),
                      placeholders(static_cast<int>(excluded))) +
          kOrder;
  return built;
}

// The progress rank of a stage key, as SQL over column stage of the cached
// job counts.
constexpr std::string_view kStageRankSQL =
    "CASE stage WHEN 'fallback_identity' THEN 0 WHEN 'artwork_bios' THEN 1 "
    "WHEN 'artwork' THEN 2 WHEN 'bios' THEN 3 WHEN 'track_identity' THEN 4 "
    "WHEN 'track_extras' THEN 4 WHEN 'extras' THEN 5 ELSE 6 END";

}  // namespace

// The result has the lifetime of the text it forwards: copy it before asking again with a
// different number of modes on the same thread.
const std::string& onlineEnrichClaimSQL(std::size_t excludedModes) {
  return claimSQL(excludedModes);
}

// Zero counts are left out, so an emptied stage disappears from the progress. The order follows
// the pipeline's stages; the two track stages share a rank and are then sorted by label, and
// unknown stage keys come last.
const std::string& onlineEnrichStageCountsSQL() {
  static const std::string kSQL = fmt::format(
      "SELECT stage, label, status, n FROM queue_status_counts "
      "WHERE queue = 'online_enrich_queue' AND n <> 0 "
      "ORDER BY {}, label, stage, status",
      kStageRankSQL);
  return kSQL;
}

// The two bonuses outweigh the type. A track outside the browse index that needs an identity gets
// 100 + 2000 = 2100 and goes before an album in the index with 300 + 1000 = 1300. The highest
// value is 3300.
int64_t onlineEnrichPriority(std::string_view entityType, bool inBrowseIndex,
                             bool needsTrackIdentity) {
  int64_t p = topLevelType(base::TrimSpace(entityType)) ? 300 : 100;
  if (inBrowseIndex) p += 1000;
  if (needsTrackIdentity) p += 2000;
  return p;
}

// Blank input is turned away before the writer is taken. The result is false when nothing was
// queued, for example for an unknown entity or a finished job without force, and the transaction
// is then rolled back.
base::Result<bool> EnrichQueues::EnqueueOnlineEnrichJobWithStage(
    const base::Context& ctx, std::string_view entityId, std::string_view payloadJSON,
    std::string_view stageKey, std::string_view stageLabel, bool force) {
  if (base::TrimSpace(entityId).empty() || base::TrimSpace(payloadJSON).empty()) return false;
  // The hold is declared before the transaction, so it is destroyed after it and covers the commit
  // or rollback as well.
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  auto queued =
      enqueueOnlineEnrichJobWithStageTx(ctx, *tx, entityId, payloadJSON, stageKey, stageLabel, force);
  if (!queued || !*queued) {
    (void)tx->Rollback();
    return queued;
  }
  if (base::Error cerr = tx->Commit()) return cerr;
  return true;
}

// What happens depends on the entity's existing row: none is inserted, a pending one is refreshed,
// a running one is touched only with force, and a completed or failed one is reopened only with
// force. The caller owns the transaction and the writer hold.
base::Result<bool> EnrichQueues::enqueueOnlineEnrichJobWithStageTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view entityId,
    std::string_view payloadJSON, std::string_view stageKey, std::string_view stageLabel,
    bool force) {
  const std::string id(base::TrimSpace(entityId));
  const std::string payload(base::TrimSpace(payloadJSON));
  if (id.empty() || payload.empty()) return false;
  std::string key(base::TrimSpace(stageKey));
  std::string label(base::TrimSpace(stageLabel));
  // Key and label are defaulted separately, so a key passed without a label is stored with the
  // default label.
  if (key.empty()) key = kOnlineEnrichDefaultStageKey;
  if (label.empty()) label = kOnlineEnrichDefaultStageLabel;

  std::string type;
  bool inBrowse = false;
  bool needsIdentity = false;
  // A track identity counts as needed when the entity has a non-blank chromaprint but no
  // MusicBrainz recording or release track id. The fingerprint alone isn't enough: once either id
  // is stored, the next enqueue computes the priority without the 2000.
  base::Error err = tx.QueryRow(
      ctx,
      "SELECT e.type, "
      "EXISTS (SELECT 1 FROM hydrate_index h WHERE h.id = e.id), "
      "EXISTS (SELECT 1 FROM observations o WHERE o.subject_type = 'entity' "
      "AND o.subject_id = e.id AND o.namespace = 'local.audio' AND o.key = 'chromaprint' "
      "AND TRIM(COALESCE(o.text_value, '')) <> '') "
      "AND NOT EXISTS (SELECT 1 FROM external_ids x WHERE x.entity_id = e.id "
      "AND x.provider IN ('musicbrainz.recording', 'musicbrainz.releasetrack')) "
      "FROM entities e WHERE e.id = ?",
      {id}, [&](const sql::Row& r) {
        type = r.Text(0);
        inBrowse = r.Int(1) != 0;
        needsIdentity = r.Int(2) != 0;
        return base::Error();
      });
  // An entity that doesn't exist is an ordinary "not queued", not an error, so no row is created
  // for it.
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  const int64_t priority = onlineEnrichPriority(type, inBrowse, needsIdentity);

  std::string jobId;
  std::string status;
  err = tx.QueryRow(ctx, "SELECT id, status FROM online_enrich_queue WHERE entity_id = ?", {id},
                    [&](const sql::Row& r) {
                      jobId = r.Text(0);
                      status = r.Text(1);
                      return base::Error();
                    });
  // A missing row is the normal first enqueue and must be told apart from a failed read, which
  // ends the call.
  const bool noRow = base::Is(err, sql::kErrNoRows);
  if (err && !noRow) return err;
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());

  // updated_at is the current time, so the job is due at once. One changed row is what counts as
  // queued.
  if (noRow) {
    auto res = tx.Exec(ctx,
                       "INSERT INTO online_enrich_queue(id, entity_id, payload_json, stage_key, "
                       "stage_label, priority, force, rerun_requested, status, attempts, "
                       "last_error, created_at, updated_at, locked_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 'pending', 0, NULL, ?, ?, NULL)",
                       {newID(), id, payload, key, label, priority, force, now, now});
    if (!res) return res.error();
    return res->rowsAffected == 1;
  }
  // updated_at and attempts are left alone, so a job waiting for its retry goes on waiting, even
  // when forced. MAX keeps an earlier force from being lost to a later unforced call, while the
  // priority is simply replaced and may go down.
  if (status == "pending") {
    auto res = tx.Exec(ctx,
                       "UPDATE online_enrich_queue SET payload_json = ?, stage_key = ?, "
                       "stage_label = ?, priority = ?, force = MAX(force, ?), last_error = NULL "
                       "WHERE id = ?",
                       {payload, key, label, priority, force, jobId});
    if (!res) return res.error();
    return true;
  }
  // The worker already has the payload it read at the claim, so the new one is meant for the next
  // run: rerun_requested sends the job back to pending when this run ends. Without force nothing
  // is written, yet the answer is true because a job for the entity is under way.
  if (status == "running") {
    if (force) {
      auto res = tx.Exec(ctx,
                         "UPDATE online_enrich_queue SET payload_json = ?, stage_key = ?, "
                         "stage_label = ?, priority = MAX(priority, ?), force = 1, "
                         "rerun_requested = 1 WHERE id = ?",
                         {payload, key, label, priority, jobId});
      if (!res) return res.error();
    }
    return true;
  }
  // Reopening clears everything the last run left, including attempts and error, and makes the job
  // due now. Without force a finished job stays finished and the call falls through to false.
  if ((status == "completed" || status == "failed") && force) {
    auto res = tx.Exec(ctx,
                       "UPDATE online_enrich_queue SET payload_json = ?, stage_key = ?, "
                       "stage_label = ?, priority = ?, force = 1, rerun_requested = 0, "
                       "status = 'pending', attempts = 0, last_error = NULL, updated_at = ?, "
                       "locked_at = NULL WHERE id = ?",
                       {payload, key, label, priority, now, jobId});
    if (!res) return res.error();
    return true;
  }
  return false;
}

// The select and the update run as separate statements, with the writer held across both. Callers
// that need the claim to stand or fall with other writes use the transaction form.
base::Result<std::optional<OnlineEnrichQueueJob>> EnrichQueues::ClaimOnlineEnrichJobExcludingModes(
    const base::Context& ctx, const std::vector<std::string>& excludedModes) {
  WriterHold hold = store_.HoldWriter();
  return claimOnlineEnrichJobTx(ctx, store_.DB(), excludedModes);
}

// Asks the claim's own question on the read side, with no writer hold and no change to the row.
// The answer can be out of date by the time a worker claims, so true is a hint and the claim may
// still return nothing.
base::Result<bool> EnrichQueues::OnlineEnrichJobClaimable(
    const base::Context& ctx, const std::vector<std::string>& excludedModes) {
  // The statement is sized from the cleaned list, not the caller's, so the number of placeholders
  // always equals the number of modes bound after the time.
  const std::vector<std::string> excluded = uniqueNonEmpty(excludedModes);
  sql::Args args{base::FormatNineTime(store_.fileQueues().queueNow())};
  args.insert(args.end(), excluded.begin(), excluded.end());
  bool seen = false;
  base::Error err = store_.ReadDB().QueryRow(ctx, claimSQL(excluded.size()), args,
                                             [&](const sql::Row&) {
                                               seen = true;
                                               return base::Error();
                                             });
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return seen;
}

// Picks the best due job and then marks it running. Both an empty queue and a job lost to another
// claimer give an empty optional, not an error.
base::Result<std::optional<OnlineEnrichQueueJob>> EnrichQueues::claimOnlineEnrichJobTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<std::string>& excludedModes) {
  const std::vector<std::string> excluded = uniqueNonEmpty(excludedModes);
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  sql::Args args{now};
  args.insert(args.end(), excluded.begin(), excluded.end());

  OnlineEnrichQueueJob job;
  base::Error err = tx.QueryRow(ctx, claimSQL(excluded.size()), args, [&](const sql::Row& r) {
    job.id = r.Text(0);
    job.entityId = r.Text(1);
    job.payloadJSON = r.Text(2);
    job.priority = r.Int(3);
    job.force = r.Int(4) != 0;
    // The update below adds one to attempts; the same is done here so the returned job shows the
    // stored value without a second read. A first run reports 1.
    job.attempts = r.Int(5) + 1;
    return base::Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<OnlineEnrichQueueJob>();
  if (err) return err;

  // The status test makes the claim conditional on the row still being pending. updated_at changes
  // meaning here, from due time to the time the run started.
  auto res = tx.Exec(ctx,
                     "UPDATE online_enrich_queue SET status = 'running', attempts = attempts + 1, "
                     "locked_at = ?1, updated_at = ?1 WHERE id = ?2 AND status = 'pending'",
                     {now, job.id});
  if (!res) return res.error();
  // No row changed means the job stopped being pending after the select, so it must not be handed
  // out.
  if (res->rowsAffected == 0) return std::optional<OnlineEnrichQueueJob>();
  return std::optional<OnlineEnrichQueueJob>(std::move(job));
}

// Taking one off attempts undoes the one added by the claim: claimed at 3, the job returns with 2
// and is claimed at 3 again. SQL evaluates every expression of the SET against the old row, so
// clearing rerun_requested in the same statement doesn't disturb the two CASE tests. The table
// name is put into the text because SQLite can't bind it, so it must be a constant of the program.
base::Error deferRunningJobTx(const base::Context& ctx, sql::Executor& tx, std::string_view table,
                              std::string_view jobId, base::Duration delay, base::Time now) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  // A due time in the past would move the job ahead of others with the same priority, since
  // earlier due times are claimed first.
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  const std::string due = base::FormatNineTime(now.Add(delay));
  auto res = tx.Exec(
      ctx,
      fmt::format("UPDATE {} SET status = 'pending', locked_at = NULL, updated_at = ?1, "
                  "attempts = CASE WHEN rerun_requested = 1 THEN 0 ELSE MAX(attempts - 1, 0) END, "
                  "last_error = CASE WHEN rerun_requested = 1 THEN NULL ELSE last_error END, "
                  "rerun_requested = 0 WHERE id = ?2 AND status = 'running'",
                  table),
      {due, id});
  return res ? base::Error() : res.error();
}

// A requested rerun overrides the given status and error alike, so even a failed run goes back to
// pending and is due at once. The status test in the WHERE clause makes a second finish, or one
// after the job was reset, change nothing.
base::Error finishRunningJobTx(const base::Context& ctx, sql::Executor& tx, std::string_view table,
                               std::string_view jobId, std::string_view status,
                               std::string_view errText, const FileQueues& clock) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  const std::string now = base::FormatNineTime(clock.queueNow());
  auto res =
      tx.Exec(ctx,
              fmt::format("UPDATE {} SET "
                          "status = CASE WHEN rerun_requested = 1 THEN 'pending' ELSE ?1 END, "
                          "attempts = CASE WHEN rerun_requested = 1 THEN 0 ELSE attempts END, "
                          "last_error = CASE WHEN rerun_requested = 1 THEN NULL ELSE ?2 END, "
                          "updated_at = ?3, locked_at = NULL, rerun_requested = 0 "
                          "WHERE id = ?4 AND status = 'running'",
                          table),
              {std::string(status), errorTextArg(errText), now, std::string(jobId)});
  return res ? base::Error() : res.error();
}

sql::Arg errorTextArg(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return sql::Arg();
  return sql::Arg(t);
}

// The blank id is caught here as well as further down, so that a call with nothing to do doesn't
// wait for the writer.
base::Error EnrichQueues::DeferOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                               base::Duration delay) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return deferOnlineEnrichJobTx(ctx, store_.DB(), jobId, delay);
}

base::Error EnrichQueues::deferOnlineEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                                 std::string_view jobId, base::Duration delay) {
  return deferRunningJobTx(ctx, tx, "online_enrich_queue", jobId, delay,
                           store_.fileQueues().queueNow());
}

// The row ends as completed only if no rerun was requested during the run; otherwise the same call
// makes it pending again. Attempts are kept in the first case and zeroed in the second.
base::Error EnrichQueues::CompleteOnlineEnrichJob(const base::Context& ctx,
                                                  std::string_view jobId) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return completeOnlineEnrichJobTx(ctx, store_.DB(), jobId);
}

// Failing is final for this queue: the claim takes only pending jobs, so the entity needs a forced
// enqueue to run again. For another try after a pause, use RetryOnlineEnrichJobAfter.
base::Error EnrichQueues::FailOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& failure) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return failOnlineEnrichJobTx(ctx, store_.DB(), jobId, failure);
}

base::Error EnrichQueues::completeOnlineEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                                    std::string_view jobId) {
  return finishOnlineEnrichJobTx(ctx, tx, jobId, "completed", "");
}

base::Error EnrichQueues::failOnlineEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                                std::string_view jobId,
                                                const base::Error& failure) {
  return finishOnlineEnrichJobTx(ctx, tx, jobId, "failed", queueErrString(failure));
}

// The id is trimmed here because the shared helper binds it exactly as given, and a padded id
// would match no row.
base::Error EnrichQueues::finishOnlineEnrichJobTx(const base::Context& ctx, sql::Executor& tx,
                                                  std::string_view jobId, std::string_view status,
                                                  std::string_view errText) {
  return finishRunningJobTx(ctx, tx, "online_enrich_queue", base::TrimSpace(jobId), status, errText,
                            store_.fileQueues());
}

base::Error EnrichQueues::RetryOnlineEnrichJobAfter(const base::Context& ctx,
                                                    std::string_view jobId,
                                                    const base::Error& failure,
                                                    base::Duration delay) {
  if (base::TrimSpace(jobId).empty()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  return retryOnlineEnrichJobAfterTx(ctx, store_.DB(), jobId, failure, delay);
}

// Unlike a deferral, a retry counts the attempt: a job claimed at 3 stays at 3 and its next claim
// is the 4th. A requested rerun resets attempts to 0, but the error text and the delay still
// apply. No limit on attempts is enforced here, so the caller must decide when to fail the job
// instead.
base::Error EnrichQueues::retryOnlineEnrichJobAfterTx(const base::Context& ctx, sql::Executor& tx,
                                                      std::string_view jobId,
                                                      const base::Error& failure,
                                                      base::Duration delay) {
  const std::string id(base::TrimSpace(jobId));
  if (id.empty()) return base::Error();
  if (delay < base::Duration::zero()) delay = base::Duration::zero();
  const std::string due = base::FormatNineTime(store_.fileQueues().queueNow().Add(delay));
  auto res = tx.Exec(ctx,
                     "UPDATE online_enrich_queue SET status = 'pending', locked_at = NULL, "
                     "last_error = ?1, updated_at = ?2, "
                     "attempts = CASE WHEN rerun_requested = 1 THEN 0 ELSE attempts END, "
                     "rerun_requested = 0 WHERE id = ?3 AND status = 'running'",
                     {errorTextArg(queueErrString(failure)), due, id});
  return res ? base::Error() : res.error();
}

// Takes back every running job, whoever claimed it, so it belongs where no worker is busy: a
// worker still on such a job would find its completion ignored while the job is pending. Attempts
// are kept, so the interrupted run counts, and the rerun flag can go because the job will run
// again anyway.
base::Error EnrichQueues::ResetRunningOnlineEnrichJobs(const base::Context& ctx) {
  WriterHold hold = store_.HoldWriter();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  auto res =
      store_.DB().Exec(ctx,
                       "UPDATE online_enrich_queue SET status = 'pending', locked_at = NULL, "
                       "rerun_requested = 0, updated_at = ? WHERE status = 'running'",
                       {now});
  return res ? base::Error() : res.error();
}

// Closes the open jobs of music tracks in both queues in one transaction, so a failure leaves
// neither queue half retired. Without a writer pool it does nothing and returns 0.
base::Result<int64_t> EnrichQueues::RetireTrackEnrichmentJobs(const base::Context& ctx) {
  if (!store_.HasWriterPool()) return int64_t{0};
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  int64_t changed = 0;
  // Running jobs are closed too. A worker that later reports on such an online job changes
  // nothing, because its update looks for a running row.
  static constexpr std::string_view kSteps[] = {
      "UPDATE enrich_queue SET status = 'completed', locked_at = NULL, rerun_requested = 0, "
      "last_error = NULL, updated_at = ?1 WHERE status IN ('pending', 'running') AND entity_id IN "
      "(SELECT id FROM entities WHERE type = 'music.track')",
      "UPDATE online_enrich_queue SET status = 'completed', locked_at = NULL, "
      "rerun_requested = 0, last_error = NULL, updated_at = ?1, stage_key = 'track_identity', "
      "stage_label = 'Track identity' WHERE status IN ('pending', 'running') AND entity_id IN "
      "(SELECT id FROM entities WHERE type = 'music.track')",
  };
  for (std::string_view step : kSteps) {
    auto res = tx->Exec(ctx, step, {now});
    if (!res) {
      (void)tx->Rollback();
      return res.error();
    }
    // Only closed jobs are counted, over both queues: two local and three online ones give 5.
    changed += res->rowsAffected;
  }
  // Covers the track rows of every status, including those completed or failed earlier, so that
  // progress shows them all under one stage. These rows are not added to the result.
  auto stage = tx->Exec(ctx,
                        "UPDATE online_enrich_queue SET stage_key = 'track_identity', "
                        "stage_label = 'Track identity' WHERE entity_id IN "
                        "(SELECT id FROM entities WHERE type = 'music.track')");
  if (!stage) {
    (void)tx->Rollback();
    return stage.error();
  }
  if (base::Error err = tx->Commit()) return err;
  return changed;
}

// The stages and totals come from the cached job counts (kept by triggers
// on every write of the queue), in one read; the running figures from the
// queue's running rows.
base::Result<core::QueueProgress> EnrichQueues::OnlineEnrichQueueProgress(
    const base::Context& ctx) {
  core::QueueProgress out;
  base::Error err =
      store_.readDB().Query(ctx, onlineEnrichStageCountsSQL(), {}, [&](const sql::Row& r) {
        const std::string key = r.Text(0);
        const std::string label = r.Text(1);
        const std::string status = r.Text(2);
        const int64_t n = r.Int(3);
        core::QueueProgressStage* stage = nullptr;
        // A stage is identified by key and label together, so one key stored with two labels shows
        // up as two stages. Rows arrive sorted, and a new stage is appended at its first row,
        // which keeps the stages in pipeline order.
        for (auto& s : out.stages) {
          if (s.key == key && s.label == label) stage = &s;
        }
        if (!stage) {
          out.stages.push_back(core::QueueProgressStage{});
          stage = &out.stages.back();
          stage->key = key;
          stage->label = label;
        }
        // Totals are summed over any status, but the per-stage figures below are assigned, which
        // relies on one row per stage, label and status.
        stage->total += n;
        out.total += n;
        if (status == "pending") {
          stage->pending = n;
          out.pending += n;
        } else if (status == "running") {
          stage->running = n;
          out.running += n;
        } else if (status == "failed") {
          stage->failed = n;
          out.failed += n;
        } else if (status == "completed") {
          stage->completed = n;
          out.completed += n;
        }
        return base::Error();
      });
  if (err) return err;
  if (base::Error rerr =
          store_.fileQueues().populateQueueRunningProgress(ctx, "online_enrich_queue", out)) {
    return rerr;
  }
  // This comes last because the state is derived from the running and pending figures gathered
  // above.
  if (base::Error serr = setOnlineQueueState(ctx, out)) return serr;
  return out;
}

// The time returned is no promise that a claim will succeed then: tracks held back by analysis or
// local enrichment are included, and so are modes a worker excludes.
base::Result<std::string> EnrichQueues::EarliestPendingOnlineEnrichDue(const base::Context& ctx) {
  std::string earliest;
  base::Error err = store_.readDB().Query(
      ctx,
      "SELECT MIN(updated_at) FROM online_enrich_queue INDEXED BY "
      "idx_online_enrich_queue_claim WHERE status = 'pending'",
      {}, [&](const sql::Row& r) {
        // MIN over no rows still yields one row, holding NULL. It becomes an empty string, which
        // callers read as "nothing pending".
        earliest = r.IsNull(0) ? std::string() : r.Text(0);
        return base::Error();
      });
  if (err) return err;
  return earliest;
}

// Pending jobs all waiting for a later retry, none running: the queue is
// "scheduled" until the earliest of them is due, not busy. One read of the
// earliest pending due time, along the claim index.
base::Error EnrichQueues::setOnlineQueueState(const base::Context& ctx,
                                              core::QueueProgress& out) {
  std::string state = "complete";
  std::string nextRunAt;
  if (out.running > 0) {
    state = "active";
  } else if (out.pending > 0) {
    state = "active";
    auto earliest = EarliestPendingOnlineEnrichDue(ctx);
    if (!earliest) return earliest.error();
    // The times are compared as text, in the same format the claim compares in SQL. A job due
    // exactly now counts as active, matching the claim's "at or before now".
    if (!earliest->empty() && *earliest > base::FormatNineTime(store_.fileQueues().queueNow())) {
      state = "scheduled";
      nextRunAt = *earliest;
    }
  }
  out.state = state;
  out.nextRunAt = nextRunAt;
  // A stage with open jobs takes the state of the whole queue, not one worked out from its own due
  // times: a stage whose jobs all wait for a retry still reads "active" while another stage is
  // running. A stage with only finished jobs is complete and has no next run.
  for (core::QueueProgressStage& s : out.stages) {
    const bool busy = s.pending > 0 || s.running > 0;
    s.state = busy ? state : "complete";
    s.nextRunAt = busy ? nextRunAt : std::string();
  }
  return base::Error();
}

}  // namespace orvane::graph
