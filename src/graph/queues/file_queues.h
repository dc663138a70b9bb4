// The per-file work queues of the catalogue: metadata_queue and
// analysis_queue (enqueue with its merge rules, claim, completion, failure,
// retry, deferral, revival, reset and boost), the metadata backfills that
// requeue files for a newer pipeline (with their stage markers, the meta rows
// "metadata_backfill_stage:*"), and the progress figures and busy tests of
// every durable queue. The queue time comes from one clock, shared with the
// other queues of the store.
//
// Thread safety: every operation is safe from any thread once the store is
// shared; SetQueueClock and SetOnlineQueueProgress must be called before.
// Every operation that writes a queue holds the writer lock from its first
// statement to its last as a plain background writer (it neither counts as
// interactive nor yields); callers must not hold it. Helpers that take an
// open transaction or executor (the ...Rows and ...Tx forms) take no lock:
// their caller holds it. The backfills read their pages on the writer pool
// without the lock and queue each page through EnqueueMetadataJobs.
// Progress figures read the read pool and busy tests the writer pool, both
// without the lock.
//
// Errors: a blank job id makes an operation return at once, no error. A
// table that is not one of the queues is refused with "unknown file queue
// table" (or "unknown queue table" for the progress reads). Database
// failures are returned unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/mode.h"
#include "core/progress.h"
#include "graph/queues.h"

namespace orvane::graph {

class Store;

// A claim made inside the caller's transaction: the claimed job, or nullopt
// when none was due; undecodable is the decoding error of a job whose stored
// request could not be read, which the claim failed instead of claiming.
struct FileQueueClaim {
  std::optional<FileQueueJob> job;
  base::Error undecodable;
};

// A claimed job of one of the two per-file queues (kMetadataQueueTable or
// kAnalysisQueueTable) whose catalogue write failed, to be given back.
struct FileJobRelease {
  std::string_view table;
  std::string jobId;
  std::string error;  // stored as the job's last error
};

// The schema step of the cached job counts (queue_status_counts, one row per
// queue, stage, stage label and status: the analysis queue's stage, the
// online enrichment queue's stage key and label) and of the triggers on
// every queue table that keep them in the writing transaction; counts every
// queue afresh when the table or one of its triggers is missing or differs
// from the present definition. Runs at open, before the store is shared.
base::Error migrateQueueStatusCounts(base::sqlite::Pool& db);
// The first schema step of the counts: when the counts table is missing or
// of an older layout, drops the count triggers, so that the steps before
// migrateQueueStatusCounts can write the queue tables (which it then counts
// afresh).
base::Error dropStaleQueueStatusCountTriggers(base::sqlite::Pool& db);

// The read of a durable queue's running claim times (locked_at) behind the
// running figures of its progress, for plan checks; empty when table names
// no durable queue.
std::string queueRunningClaimsSQL(std::string_view table);

// Whether a metadata request only repeats the file's finished metadata job:
// the request asks for "embedded_tags" of a file not in error, the job
// (status, lastError, done) completed without error for the same mode and
// pipeline version at the same physical revision (sameMetadataPhysicalRevision
// of the two requests' files), and the request asks for no content hash or
// fingerprint the job did not compute.
bool metadataJobCovers(std::string_view status, std::string_view lastError,
                       const core::ScanAnalysisRequest& done,
                       const core::ScanAnalysisRequest& next);

class FileQueues {
 public:
  explicit FileQueues(Store& store) : store_(store) {}
  FileQueues(const FileQueues&) = delete;
  FileQueues& operator=(const FileQueues&) = delete;

  // Replaces the clock the queue operations read (default graph::now()).
  // Set it before the store is shared between threads.
  void SetQueueClock(std::function<base::Time()> clock);
  // The progress of the online enrichment queue for ImportQueueStats; until
  // one is set, its per-status figures (queueProgress) without stages.
  void SetOnlineQueueProgress(
      std::function<base::Result<core::QueueProgress>(const base::Context&)> progress);
  // The queue time: the injected clock in UTC. Every queue of the store
  // stamps its rows with it.
  base::Time queueNow() const;

  // --- Per-file work queues (file_queues.cpp) ---

  // Enqueue: one job per file (the last request given for a file, at the
  // position of its first), blank file ids skipped, 500 files per
  // transaction. A failing chunk is rolled back and ends the call; earlier
  // chunks stay queued.
  base::Error EnqueueMetadataJobs(const base::Context& ctx,
                                  const std::vector<core::ScanAnalysisRequest>& requests);
  base::Error EnqueueAnalysisJobs(const base::Context& ctx,
                                  const std::vector<core::ScanAnalysisRequest>& requests);
  base::Error EnqueueAnalysisJob(const base::Context& ctx,
                                 const core::ScanAnalysisRequest& request);
  base::Error enqueueFileQueueJobs(const base::Context& ctx, std::string_view table,
                                   const std::vector<core::ScanAnalysisRequest>& requests);
  // EnqueueMetadataJobs inside the caller's transaction (the caller holds
  // the writer lock), every request in that one transaction.
  base::Error enqueueMetadataJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                    const std::vector<core::ScanAnalysisRequest>& requests);
  base::Error enqueueFileQueueChunk(
      const base::Context& ctx, std::string_view table, const std::vector<std::string>& fileIds,
      const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests);
  // The insert-or-update of each listed file's job (metadata requests merged
  // with the job the file has) inside the caller's transaction; the caller
  // holds the writer lock. Tests ctx before each row. A metadata request
  // that a completed job covers (metadataJobCovers, the file row still at
  // that revision and not in error, and no entities, artwork, tags,
  // observations, lyrics or claims the job was not given) leaves the job
  // untouched.
  base::Error enqueueFileQueueRows(
      const base::Context& ctx, base::sqlite::Executor& tx, std::string_view table,
      const std::vector<std::string>& fileIds,
      const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests);

  // Claims: the first due pending job by priority (highest first), due time,
  // creation; marks it running and counts the attempt. nullopt when none. A
  // job whose stored request cannot be decoded is failed with the decoding
  // error as its last_error, and that error is returned. A claim that finds
  // no due job does not take the writer lock.
  base::Result<std::optional<MetadataQueueJob>> ClaimMetadataJobExcludingModes(
      const base::Context& ctx, const std::vector<std::string>& excludedModes);
  // Whether ClaimMetadataJobExcludingModes would find a job now; reads
  // without the lock and changes nothing.
  base::Result<bool> MetadataJobClaimable(const base::Context& ctx,
                                          const std::vector<std::string>& excludedModes);
  // The libraries whose files have a metadata or analysis job pending or
  // running; reads without the lock and changes nothing.
  base::Result<std::vector<std::string>> LibrariesWithWaitingFileJobs(const base::Context& ctx);
  // The claim of ClaimMetadataJobExcludingModes inside the caller's
  // transaction (the caller holds the writer lock): a job whose request
  // cannot be decoded is failed there and reported in the claim, so that
  // its failure commits with the transaction. Database errors returned.
  base::Result<FileQueueClaim> claimMetadataJobExcludingModesTx(
      const base::Context& ctx, base::sqlite::Executor& tx,
      const std::vector<std::string>& excludedModes);
  base::Result<std::optional<FileQueueJob>> claimFileQueueJobExcludingModes(
      const base::Context& ctx, std::string_view table,
      const std::vector<std::string>& excludedModes);
  // With the window closed only boosted jobs are claimed.
  base::Result<std::optional<AnalysisQueueJob>> ClaimAnalysisJobForWindowModes(
      const base::Context& ctx, bool windowOpen, const std::vector<std::string>& includedModes,
      const std::vector<std::string>& excludedModes);
  base::Result<std::optional<FileQueueJob>> claimFileQueueJobByModes(
      const base::Context& ctx, std::string_view table, bool anyPriority,
      const std::vector<std::string>& includedModes, const std::vector<std::string>& excludedModes);

  // Completes the metadata job (whatever its status) and, when that found
  // the job, creates the file's analysis job from analysisRequest in the same
  // transaction with at least the metadata job's priority. A file that has an
  // analysis job already keeps it unchanged.
  base::Error CompleteMetadataJobAndEnsureAnalysis(const base::Context& ctx, std::string_view jobId,
                                                   core::ScanAnalysisRequest analysisRequest);
  // The same inside the caller's transaction (the caller holds the writer
  // lock); answers whether the job row was found. A blank id finds none.
  base::Result<bool> completeMetadataJobAndEnsureAnalysisTx(
      const base::Context& ctx, base::sqlite::Executor& tx, std::string_view jobId,
      core::ScanAnalysisRequest analysisRequest);
  base::Error CompleteAnalysisJob(const base::Context& ctx, std::string_view jobId);
  // Turns the running analysis job of next.fileId into a fresh pending job
  // with the next request (counters 0, boost dropped). No match: no change.
  base::Error CompleteAnalysisJobAndRequeue(const base::Context& ctx, std::string_view jobId,
                                            core::ScanAnalysisRequest next);
  // Whether the file's metadata job is pending or running; reads without
  // the lock and changes nothing.
  base::Result<bool> MetadataJobWaitingForFile(const base::Context& ctx, std::string_view fileId);
  // Deletes the running analysis job jobId of fileId only while the file's
  // metadata job is pending or running, in one statement under the writer
  // lock that metadata completion takes too: a dropped job is made afresh by
  // that completion, since the file then has none. Answers whether the row
  // was deleted (false for blank ids, another status, or a metadata job
  // finished or absent).
  base::Result<bool> DropAnalysisJobWhileMetadataWaits(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       std::string_view fileId);
  base::Error FailMetadataJob(const base::Context& ctx, std::string_view jobId,
                              const base::Error& failure);
  base::Error FailAnalysisJob(const base::Context& ctx, std::string_view jobId,
                              const base::Error& failure);
  base::Error setQueueJobStatus(const base::Context& ctx, std::string_view table,
                                std::string_view jobId, std::string_view status,
                                std::string_view errText);
  // Back to pending, due after delay (negative counts as 0), attempts kept.
  base::Error RetryMetadataJobAfter(const base::Context& ctx, std::string_view jobId,
                                    const base::Error& failure, base::Duration delay);
  base::Error RetryAnalysisJobAfter(const base::Context& ctx, std::string_view jobId,
                                    const base::Error& failure, base::Duration delay);
  // Gives claimed jobs back: each one still running goes back to pending,
  // due now, with its attempt kept (counted) and its error as last_error; a
  // job no longer running (completed, failed or reset meanwhile) is left
  // as it is. The Tx form writes inside the caller's transaction (the
  // caller holds the writer lock); the other takes the lock itself. An
  // unknown table is an error and nothing is written.
  base::Error releaseClaimedFileJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                       const std::vector<FileJobRelease>& releases);
  base::Error ReleaseClaimedFileJobs(const base::Context& ctx,
                                     const std::vector<FileJobRelease>& releases);
  // A running job back to pending after delay with its attempt given back.
  base::Error DeferMetadataJobWithoutAttempt(const base::Context& ctx, std::string_view jobId,
                                             base::Duration delay);
  base::Error DeferAnalysisJobWithoutAttempt(const base::Context& ctx, std::string_view jobId,
                                             base::Duration delay);
  base::Error deferClaimedFileJob(const base::Context& ctx, std::string_view table,
                                  std::string_view jobId, base::Duration delay);
  // Moves the due pending jobs of the library's files in both queues to now
  // plus delay; the count is the rows changed.
  QueueCount DeferPendingFileJobsForLibrary(const base::Context& ctx, std::string_view libraryId,
                                            base::Duration delay);
  // Failed jobs revived fewer than limit times back to pending.
  base::Result<int64_t> RetryFailedMetadataJobs(const base::Context& ctx, int64_t limit);
  base::Result<int64_t> RetryFailedAnalysisJobs(const base::Context& ctx, int64_t limit);
  // Running jobs of the metadata, analysis, enrichment, online enrichment and
  // artwork queues back to pending; stops at the first failing table.
  base::Error ResetRunningImportJobs(const base::Context& ctx);
  // Adds kQueueBoost once to pending jobs of the files in both queues.
  base::Error BoostPendingJobsForFiles(const base::Context& ctx,
                                       const std::vector<std::string>& fileIds);

  // --- Metadata backfills (metadata_backfill.cpp) ---
  base::Result<bool> MetadataBackfillStageComplete(const base::Context& ctx,
                                                   std::string_view modeId,
                                                   const std::vector<std::string>& extensions,
                                                   int64_t pipelineVersion);
  base::Error MarkMetadataBackfillStageComplete(const base::Context& ctx, std::string_view modeId,
                                                const std::vector<std::string>& extensions,
                                                int64_t pipelineVersion);
  // Queue metadata jobs for the mode's files with these extensions that no
  // completed job of this pipeline version covers; the count is the requests
  // queued before the merge dropped any.
  QueueCount BackfillMetadataJobs(const base::Context& ctx, std::string_view modeId,
                                  const std::vector<std::string>& extensions,
                                  int64_t pipelineVersion);
  QueueCount BackfillMetadataIdentityJobs(const base::Context& ctx, std::string_view modeId,
                                          const std::vector<std::string>& extensions,
                                          int64_t pipelineVersion);
  QueueCount backfillMetadataJobs(const base::Context& ctx, std::string_view modeId,
                                  const std::vector<std::string>& extensions,
                                  int64_t pipelineVersion, bool identity);
  // Promotes nothing: 0 and the context's error for a non-blank mode and a
  // positive version, else 0 and no error.
  base::Result<int64_t> PromoteMetadataValidationJobs(const base::Context& ctx,
                                                      std::string_view modeId,
                                                      int64_t pipelineVersion);
  // Fingerprint jobs for up to limit (1..500, else 500) unhashed music files.
  QueueCount BackfillMusicContentHashJobs(const base::Context& ctx,
                                          const std::vector<std::string>& extensions,
                                          int64_t pipelineVersion, int64_t limit);
  // The requests BackfillMusicContentHashJobs queues, read without the lock,
  // for a caller that queues them in its own transaction
  // (enqueueMetadataJobsTx).
  base::Result<std::vector<core::ScanAnalysisRequest>> MusicContentHashBackfillRequests(
      const base::Context& ctx, const std::vector<std::string>& extensions, int64_t pipelineVersion,
      int64_t limit);
  // Rewrites queued full-hash music jobs into fingerprint jobs, in one
  // transaction; the count is the jobs rewritten.
  base::Result<int64_t> MigrateMusicContentHashQueueJobs(const base::Context& ctx);
  QueueCount RequeueRecoverableMusicHeaderValidationJobs(const base::Context& ctx,
                                                         int64_t pipelineVersion);
  QueueCount RequeueRecoverableMusicValidationJobs(const base::Context& ctx,
                                                   int64_t pipelineVersion);

  // --- Queue progress (queue_progress.cpp) ---
  // Counts by status and the running-job figures of a queue table, on the
  // read pool. table must name one of the durable queues.
  base::Result<core::QueueProgress> queueProgress(const base::Context& ctx, std::string_view table);
  base::Error populateQueueRunningProgress(const base::Context& ctx, std::string_view table,
                                           core::QueueProgress& progress);
  // The analysis queue with its "media_probe" and "audio_features" stages.
  base::Result<core::QueueProgress> AnalysisQueueProgress(const base::Context& ctx);
  base::Result<graph::ImportQueueStats> ImportQueueStats(const base::Context& ctx);
  // Busy when a metadata job runs or a pending one is due.
  base::Result<bool> MetadataQueueBusy(const base::Context& ctx);
  // The same test on any durable queue table: a job runs, or a pending one
  // is due (its due time, updated_at, has passed on the queue clock). A job
  // waiting for a later retry does not count. In the tables whose jobs may
  // be bound to the maintenance window (enrich_queue,
  // metadata_refresh_queue), a pending window-bound job counts only when
  // inWindow says windowed work is allowed now.
  base::Result<bool> queueWorkDue(const base::Context& ctx, std::string_view table, bool inWindow);
  // Busy when the table has a pending (due or not) or running row.
  base::Result<bool> queueBusy(const base::Context& ctx, std::string_view table);

 private:
  Store& store_;
  std::function<base::Time()> queueClock_;
  std::function<base::Result<core::QueueProgress>(const base::Context&)> onlineQueueProgress_;
};

}  // namespace orvane::graph
