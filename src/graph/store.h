// The catalogue store: the one handle on the catalogue database. It owns the
// writer pool and the optional read-only pool, the writer lock that orders
// every write of the catalogue, the interactive-writer count that lets short
// user-facing writes overtake long background writers, and the background
// tasks the store runs itself (joined by Close).
//
// Thread safety: every public operation is safe from any thread. The pools
// are shared; the writer lock mu_ is plain and not re-entrant, so code that
// holds it calls only the *Locked / *Tx variants of other operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "graph/enrich_queues.h"
#include "graph/queues.h"
#include "graph/reads.h"
#include "graph/reports.h"
#include "graph/snapshot.h"
#include "graph/version_sets.h"

namespace orvane::graph {

// A new row identifier: 32 lower-case hexadecimal characters from 16 bytes
// of the cryptographic random source.
std::string newID();

// The current instant in UTC (formats with the letter Z).
base::Time now();

class StoreTestPeer;

// The writer lock. Unlike std::mutex it may be released by a thread other
// than the one that took it: a scan writer takes it where the scan opens and
// may release it at a checkpoint or commit made from an import worker.
// Not re-entrant.
class WriterLock {
 public:
  void lock() { sem_.acquire(); }
  bool try_lock() { return sem_.try_acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// Proof that the caller holds the store's writer lock: the facets' *Locked
// operations take one instead of trusting a comment. It releases the lock
// when destroyed; a scan writer may release it from a thread other than the
// one that took it. Must not outlive its store.
class [[nodiscard]] WriterHold {
 public:
  WriterHold() = default;
  WriterHold(WriterHold&&) noexcept = default;
  WriterHold& operator=(WriterHold&&) noexcept = default;
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  bool held() const { return lock_.owns_lock(); }
  // Gives the lock up for a while (a checkpoint yield) and takes it back.
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

 private:
  friend class Store;
  explicit WriterHold(std::unique_lock<WriterLock> lock) : lock_(std::move(lock)) {}
  std::unique_lock<WriterLock> lock_;
};

// Releases what lockInteractiveWriter took: first the writer lock, then the
// interactive-writer count. Calling it more than once does nothing; when it
// was never called, destruction releases. Must not outlive its store.
class [[nodiscard]] WriterRelease {
 public:
  WriterRelease() = default;
  WriterRelease(WriterRelease&& o) noexcept : hold_(std::move(o.hold_)), count_(o.count_) {
    o.count_ = nullptr;
  }
  WriterRelease& operator=(WriterRelease&& o) noexcept;
  WriterRelease(const WriterRelease&) = delete;
  WriterRelease& operator=(const WriterRelease&) = delete;
  ~WriterRelease() { (*this)(); }

  void operator()();
  // The writer lock this interactive write holds, for the *Locked calls.
  const WriterHold& hold() const { return hold_; }

 private:
  friend class Store;
  WriterRelease(WriterHold hold, std::atomic<int32_t>* count)
      : hold_(std::move(hold)), count_(count) {}
  WriterHold hold_;
  std::atomic<int32_t>* count_ = nullptr;
};

// The facets: each owns a group of tables and the operations on them, with
// its own header (graph/<facet>/...). The store creates one of each when it
// opens; they live as long as the store.
class FileQueues;
class EnrichQueues;
class Catalog;
class Artworks;
class Libraries;
class BrowseIndex;
class EntityReads;
class Reports;
class Settings;
class ScanWriters;

class Store {
 public:
  // Opens (creating when missing) the catalogue at path: the writer pool,
  // the schema migration ("migrate: %w" on failure), the read-only pool when
  // the database is a file, and the browse-index backfill when the migration
  // left the index incomplete. A blank path fails with
  // "graph.Open: empty database path".
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);

  // Closes the store once: cancels and waits for its background tasks, then
  // closes both pools. Every call returns the writer pool's close error.
  ~Store();
  base::Error Close();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The writer pool. Borrowed; not usable after Close.
  base::sqlite::Pool& DB() { return *db_; }
  // The read-only pool when it is open, else the writer pool.
  base::sqlite::Pool& ReadDB() { return readDB(); }
  // The read pool for the catalogue's own reads (same rule as ReadDB).
  base::sqlite::Pool& readDB() { return rodb_ ? *rodb_ : *db_; }
  // Counts the write transactions committed through this store: readers
  // that keep what they read may reuse it while the count is unchanged.
  // Writes of other processes on the same file are not counted.
  uint64_t WriteGeneration() const { return writeGeneration_->load(std::memory_order_acquire); }

  // --- Facets ---
  FileQueues& fileQueues() { return *fileQueues_; }
  EnrichQueues& enrichQueues() { return *enrichQueues_; }
  Catalog& catalog() { return *catalog_; }
  Artworks& artworks() { return *artworks_; }
  Libraries& libraries() { return *libraries_; }
  BrowseIndex& browse() { return *browse_; }
  EntityReads& reads() { return *reads_; }
  Reports& reports() { return *reports_; }
  Settings& settings() { return *settings_; }
  ScanWriters& scanWriters() { return *scanWriters_; }

  // --- Write discipline ---

  // Waits for and takes the writer lock as a plain background writer (it
  // neither counts as interactive nor yields).
  WriterHold HoldWriter();
  // Starts task on its own thread with the store's background context
  // unless the store is closed; Close cancels and waits for it. True when
  // started.
  bool startBackgroundTask(std::function<void(const base::Context&)> task);

  // Raises the interactive-writer count, waits for and takes the writer
  // lock; the returned object releases both (lock first).
  WriterRelease lockInteractiveWriter();
  // True while an interactive writer waits for or holds the writer lock.
  bool InteractiveWriterWaiting() const;
  // Waits (polling every 20 ms, at most 5 s, or until ctx ends) while an
  // interactive writer is pending. Returns at once when none is. Call it
  // without holding the writer lock.
  void YieldToInteractiveWriters(const base::Context& ctx);
  // Runs fn in one transaction on the writer pool under the writer lock:
  // fn's error rolls back and is returned; otherwise the commit's result.
  base::Error RunExclusiveWriteTx(const base::Context& ctx,
                                  const std::function<base::Error(base::sqlite::Tx&)>& fn);
  // The catalogue revision that triggers raise on every relevant change.
  base::Result<int64_t> MigrationGraphRevision(const base::Context& ctx);

 private:
  friend class StoreTestPeer;
  friend class FileQueues;
  friend class EnrichQueues;
  friend class Catalog;
  friend class Artworks;
  friend class Libraries;
  friend class BrowseIndex;
  friend class EntityReads;
  friend class Reports;
  friend class Settings;
  friend class ScanWriters;

  Store() = default;

  std::unique_ptr<FileQueues> fileQueues_;
  std::unique_ptr<EnrichQueues> enrichQueues_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Artworks> artworks_;
  std::unique_ptr<Libraries> libraries_;
  std::unique_ptr<BrowseIndex> browse_;
  std::unique_ptr<EntityReads> reads_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ScanWriters> scanWriters_;

  // Schema migration and its steps (migrate.cpp, browse_index.cpp,
  // online_enrich_backfill.cpp).
  base::Error migrate();
  base::Error addColumnIfMissing(std::string_view table, std::string_view column,
                                 std::string_view definition);
  base::Error backfillRelationshipClaims();
  base::Error migrateFeatureVectorSpaces();
  base::Error migrateProgressProfiles();
  base::Error migrateAlbumCanonicalUniqueness();
  base::Error migrateHydrateIndex();
  base::Error migrateHydrateRevision();
  void startHydrateIndexBackfill();
  base::Error backfillOnlineEnrichPriorities();

  // --- Browse index (browse_index*.cpp) ---
  // The browse index (hydrate_index) with its triggers, revision counter,
  // backfill and bulk refreshes, the snapshot read (snapshot.cpp) and the
  // version-set readers (version_sets.cpp). Reads take no lock and use the
  // read pool; the backfill takes mu_ for each batch only. The ...Tx forms
  // run inside the caller's transaction under the writer lock it holds.
 public:
  // Version, visible row count and readiness of the snapshot, from one
  // aggregate query; starts the backfill when the index is not ready.
  base::Result<HydrateStatus> HydrateVersionStatus(const base::Context& ctx);
  // Writes the snapshot's JSON to sink in pieces, straight from the index
  // rows, in one read transaction; before the index is ready, the partial
  // version with no items (and the backfill is started). On an error the
  // pieces already written are not a snapshot and must be discarded.
  base::Result<HydrateStatus> Hydrate(const base::Context& ctx, const HydrateSink& sink);
  // Row count of the index and whether it is ready (starting the backfill
  // when not); total is the count once ready, else 0.
  base::Result<HydrateIndexCounts> HydrateIndexStatus(const base::Context& ctx);

  // The sets that hold the entity, or whose track members are files of the
  // album entity; empty when none.
  base::Result<std::vector<VersionSetDetail>> VersionSetsForEntity(const base::Context& ctx,
                                                                   std::string_view entityId);
  // Each hidden version replaced by its set's primary entity, repeats and
  // blank identifiers dropped, first-appearance order kept.
  base::Result<std::vector<core::Entity>> CollapseVersionEntities(
      const base::Context& ctx, const std::vector<core::Entity>& entities);
  // The primary member of the first (by set identifier) track set of the
  // entity; with allowedLibraries (library id to flag; null means any), the
  // primary's file must lie in an allowed library.
  base::Result<VersionPrimary> VersionPrimaryTarget(
      const base::Context& ctx, std::string_view entityId,
      const std::map<std::string, bool>* allowedLibraries);

  // Pausing the twenty index triggers inside a bulk writer's transaction.
  static base::Error dropHydrateIndexTriggersTx(const base::Context& ctx, base::sqlite::Tx& tx);
  static base::Error restoreHydrateIndexTriggersTx(const base::Context& ctx, base::sqlite::Tx& tx);
  // Refreshes and prunes every music row, then recomputes their hidden
  // versions (music reconciliation, with the triggers dropped).
  static base::Error rebuildMusicHydrateIndexTx(const base::Context& ctx, base::sqlite::Tx& tx);
  // Refreshes and prunes the rows a scan stretch touched: ids (sorted by
  // the caller) and everything they affect; the three sets mark which ids
  // are music tracks, music albums and TV seasons. 500 ids per statement.
  static base::Error refreshHydrateIndexScanImpactTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                     const std::vector<std::string>& ids,
                                                     const std::set<std::string>& musicTracks,
                                                     const std::set<std::string>& musicAlbums,
                                                     const std::set<std::string>& tvSeasons);

 private:
  friend class BrowseIndexTestPeer;

  base::Error ensureHydrateIndexTriggers();
  base::Error backfillHydrateIndexIfNeeded(const base::Context& ctx);
  base::Error pruneHydrateIndexRows(const base::Context& ctx);
  // Up to 500 indexable entity ids after `after`, ascending.
  base::Result<std::vector<std::string>> hydrateIndexBackfillIDs(const base::Context& ctx,
                                                                 std::string_view after);
  // The refresh statement for exactly these entities on a dedicated writer
  // connection; serialized takes mu_ first (callers holding it pass false).
  // An empty updatedAt means the entity's own time, else now.
  base::Error refreshHydrateIndexIDsWithUpdatedAt(const base::Context& ctx,
                                                  const std::vector<std::string>& ids,
                                                  std::string_view updatedAt, bool serialized);
  base::Error withHydrateIndexBackfillConn(
      const base::Context& ctx, const std::function<base::Error(base::sqlite::Executor&)>& fn);
  base::Error withSerializedHydrateIndexBackfillConn(
      const base::Context& ctx, const std::function<base::Error(base::sqlite::Executor&)>& fn);
  static base::Error hydrateIndexBackfillPause(const base::Context& ctx);
  base::Result<bool> hydrateIndexReadyFromDB(const base::Context& ctx);
  base::Error markHydrateIndexReady(const base::Context& ctx);
  // The set, or nullopt when no set has the identifier.
  base::Result<std::optional<VersionSetDetail>> versionSetByID(const base::Context& ctx,
                                                               std::string_view setId);
  // --- end of browse index ---

  std::unique_ptr<base::sqlite::Pool> db_;    // the writer pool
  std::unique_ptr<base::sqlite::Pool> rodb_;  // read-only pool; may be null
  // Shared with the writer pool's commit hooks.
  std::shared_ptr<std::atomic<uint64_t>> writeGeneration_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  WriterLock mu_;                             // the writer lock
  std::atomic<int32_t> interactiveWriters_{0};
  std::atomic<bool> hydrateIndexReady_{false};
  std::atomic<bool> hydrateIndexBackfillActive_{false};
  base::Context backgroundCtx_ = base::Context::Background();
  base::CancelFunc backgroundCancel_;
  base::WaitGroup backgroundWG_;
  std::mutex lifecycleMu_;  // guards closed_ and the start of background tasks
  bool closed_ = false;     // guarded by lifecycleMu_
  base::Once closeOnce_;
  base::Error closeErr_;  // written once inside closeOnce_

  // --- Per-file work queues (file_queues.cpp) ---
  // Every operation that writes a queue holds the writer lock mu_ from its
  // first statement to its last as a plain background writer (it neither
  // counts as interactive nor yields); callers must not hold mu_. Helpers
  // that take an open transaction or executor (the ...Rows and ...Tx forms)
  // take no lock: their caller holds it. Progress figures and busy tests take
  // no lock. A blank job id makes an operation return at once, no error.
  // Database failures are returned unchanged.
 public:
  // Replaces the clock the queue operations read (default graph::now()).
  // Set it before the store is shared between threads.
  void SetQueueClock(std::function<base::Time()> clock);
  // The progress of the online enrichment queue for ImportQueueStats; until
  // one is set, its per-status figures (queueProgress) without stages.
  void SetOnlineQueueProgress(
      std::function<base::Result<core::QueueProgress>(const base::Context&)> progress);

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
  base::Error enqueueFileQueueChunk(
      const base::Context& ctx, std::string_view table, const std::vector<std::string>& fileIds,
      const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests);
  // The insert-or-update of each listed file's job (metadata requests merged
  // with the job the file has) inside the caller's transaction; the caller
  // holds the writer lock. Tests ctx before each row.
  base::Error enqueueFileQueueRows(
      const base::Context& ctx, base::sqlite::Executor& tx, std::string_view table,
      const std::vector<std::string>& fileIds,
      const std::unordered_map<std::string, core::ScanAnalysisRequest>& requests);

  // Claims: the first due pending job by priority (highest first), due time,
  // creation; marks it running and counts the attempt. nullopt when none. A
  // job whose stored request cannot be decoded is failed with the decoding
  // error as its last_error, and that error is returned.
  base::Result<std::optional<MetadataQueueJob>> ClaimMetadataJobExcludingModes(
      const base::Context& ctx, const std::vector<std::string>& excludedModes);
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
  base::Error CompleteAnalysisJob(const base::Context& ctx, std::string_view jobId);
  // Turns the running analysis job of next.fileId into a fresh pending job
  // with the next request (counters 0, boost dropped). No match: no change.
  base::Error CompleteAnalysisJobAndRequeue(const base::Context& ctx, std::string_view jobId,
                                            core::ScanAnalysisRequest next);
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
  // Busy when the table has a pending (due or not) or running row.
  base::Result<bool> queueBusy(const base::Context& ctx, std::string_view table);

 private:
  // The queue time: the injected clock in UTC.
  base::Time queueNow() const;

  std::function<base::Time()> queueClock_;
  std::function<base::Result<core::QueueProgress>(const base::Context&)> onlineQueueProgress_;
  // --- end of per-file work queues ---

  // --- Entity reads, detail, traversal, settings and name search
  //     (entity_reads.cpp, entity_detail.cpp, traversal.cpp, settings.cpp,
  //     name_search.cpp) ---
  // Reads take no lock. Unless said otherwise they use the read pool
  // (readDB); SQL errors are returned unchanged. The file lookups answer
  // base::sqlite::kErrNoRows (and an empty File) when there is no file.
  // allowedLibraries maps library ids to a flag; null means every library,
  // and a map with no true, non-blank id admits nothing.
 public:
  // One page of entities of exactly this type in the order orderKey names
  // (entityListOrderExpr); limit outside 1..500 becomes 100. Non-primary
  // version-set members are left out of "music.album" and "music.track"
  // pages unless show_hidden_tracks_albums is on; "music.composer" pages
  // are the artists that composed something.
  base::Result<std::vector<core::Entity>> EntitiesByTypeOrdered(const base::Context& ctx,
                                                                std::string_view entityType,
                                                                std::string_view orderKey,
                                                                int64_t limit, int64_t offset);
  // The artists with at least one "music.composed" relationship.
  base::Result<std::vector<core::Entity>> musicComposersOrdered(const base::Context& ctx,
                                                                std::string_view orderKey,
                                                                int64_t limit, int64_t offset);
  // The entity, or nullopt (no error) when no row has the id.
  base::Result<std::optional<core::Entity>> Entity(const base::Context& ctx, std::string_view id);
  // The entities at the other end of the entity's outgoing (or incoming)
  // relationships, optionally of one exact type; at most 500, by sort name.
  base::Result<std::vector<core::Entity>> Related(const base::Context& ctx, std::string_view id,
                                                  std::string_view relType, bool outgoing);
  // Every relationship of the entity in both directions with the entity at
  // the other end: incoming first, then by type and the other's sort name.
  base::Result<std::vector<core::EntityRelation>> RelatedDetails(const base::Context& ctx,
                                                                 std::string_view id);
  // The entity's artwork in display order, the primary selection marked.
  base::Result<std::vector<core::Artwork>> ArtworkFor(const base::Context& ctx,
                                                      std::string_view entityId);
  // The distinct ids of entities that have artwork, ascending (writer pool).
  base::Result<std::vector<std::string>> ArtworkEntityIDs(const base::Context& ctx);
  // That file, when a playable link ties it to the entity and its library
  // is allowed.
  base::Result<core::File> FileForEntityFileInLibraries(
      const base::Context& ctx, std::string_view entityId, std::string_view fileId,
      const std::map<std::string, bool>* allowedLibraries);
  // The file that plays for the entity: through the primary member of its
  // track version set when it has one, else its best playable link.
  base::Result<core::File> FileForEntityInLibraries(
      const base::Context& ctx, std::string_view entityId,
      const std::map<std::string, bool>* allowedLibraries);

  // The detail view of the entity for one profile (favourite flag), from one
  // statement plus the version-aware file choice; nullopt when no entity has
  // the id. A decoding failure is returned as the error.
  base::Result<std::optional<graph::EntityDetail>> EntityDetail(const base::Context& ctx,
                                                                std::string_view entityId,
                                                                std::string_view profileId);

  // Bounded path queries: 1..3 steps from at most 20 start entities, at most
  // limit (1..500, else 100 or 500) paths ordered by the last entity's sort
  // name. Invalid requests are refused with an error before any query.
  base::Result<std::vector<core::GraphPath>> Traverse(const base::Context& ctx,
                                                      const std::vector<std::string>& startIds,
                                                      const std::vector<core::GraphStep>& steps,
                                                      int64_t limit);

  // Settings: an empty value means unset. GetSetting answers "" for a key
  // without row. SetSettings writes every entry in one transaction under the
  // writer lock (keys trimmed, blank keys skipped, empty values deleted).
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key);
  base::Result<std::map<std::string, std::string>> GetSettings(const base::Context& ctx);
  base::Error SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Error SetSettings(const base::Context& ctx,
                          const std::map<std::string, std::string>& values);
  // The cached payloads of scope and key in position order (limit 1..1000,
  // else 500; writer pool); blank payloads skipped.
  base::Result<std::vector<std::string>> ReferenceCacheItems(const base::Context& ctx,
                                                             std::string_view scope,
                                                             std::string_view cacheKey,
                                                             int64_t limit);
  // Replaces the whole list of scope and key in one transaction; a failure
  // keeps the previous list.
  base::Error ReplaceReferenceCacheItems(const base::Context& ctx, std::string_view scope,
                                         std::string_view cacheKey,
                                         const std::vector<ReferenceCacheItem>& items);
  // Every receipt by task name (writer pool).
  base::Result<std::map<std::string, ScheduledTaskReceipt>> ScheduledTaskReceipts(
      const base::Context& ctx);
  // Upserts the task's receipt in one statement without the writer lock
  // (SQLite's busy wait orders it); a blank task name writes nothing.
  base::Error PutScheduledTaskReceipt(const base::Context& ctx,
                                      const ScheduledTaskReceipt& receipt);
  // "PRAGMA optimize" and a passive WAL checkpoint, without the writer lock.
  base::Error OptimizeDatabase(const base::Context& ctx);
  // Queues analysis again for music track files analysed only by another
  // analyser version (limit 1..5000, else 500); answers the requests queued.
  base::Result<int64_t> EnqueueStaleAudioAnalysisJobs(const base::Context& ctx,
                                                      std::string_view analyzerVersion,
                                                      int64_t limit);
  // The distinct entities linked to a live file of the library, ascending
  // (limit 1..200000, else 200000; writer pool).
  base::Result<std::vector<std::string>> FileBackedEntityIDs(const base::Context& ctx,
                                                             std::string_view libraryId,
                                                             int64_t limit);

  // Substring search over canonical and sort names, grouped by type in type
  // order; at most perTypeLimit (1..100, else 20) results per group out of
  // at most 5000 rows read (writer pool).
  base::Result<std::vector<SearchGroup>> Search(const base::Context& ctx, std::string_view query,
                                                int64_t perTypeLimit);
  // --- end of entity reads ---

  // --- External identifiers, identity claims and artwork (external_ids.cpp,
  //     identity_claims.cpp, artwork.cpp) ---
  // Every write holds the writer lock mu_ plainly for its whole run (it
  // neither counts as interactive nor yields) and runs its statements one by
  // one on the writer pool; only ReplaceExternalID uses a transaction.
  // Callers must not hold mu_; the ...Locked forms run under a caller's lock.
  // Database errors are returned unchanged. A key argument that is blank
  // after trimming (entity id, provider, identifier, artwork id) makes a
  // write return at once with no error. AddExternalID and AddArtwork are
  // the scan-sink operations and run with a background context.
 public:
  // Adds the picture to the entity: a stored row with the same link identity,
  // else (for a candidate with a perceptual hash) the first stored row of
  // the same kind whose hash is near, takes the candidate when the candidate
  // is better; otherwise the candidate becomes a new row (dropped without
  // error when the entity has a row of that kind and uri). Then the row's
  // materialisation job and the entity's browse row are brought up to date.
  base::Error AddArtwork(const core::Artwork& artwork);
  // Stores the measured hash, size and transparency of one row (a size that
  // is not positive is cleared) and refreshes the entity's browse row. A
  // blank hash or an unknown artwork id writes nothing.
  base::Error UpdateArtworkComputed(const base::Context& ctx, std::string_view artworkId,
                                    std::string_view perceptualHash, int64_t width,
                                    int64_t height, bool hasTransparency);
  // Folds the entity's near-duplicate pictures of one kind into the best of
  // each group: every selection of a removed row is moved to the kept row
  // before the row is deleted. Rows without a perceptual hash stay. The
  // browse row is refreshed only when something was removed.
  base::Error CollapseArtworkDuplicates(const base::Context& ctx, std::string_view entityId);

 private:
  // The entity's row with this link identity, if any.
  base::Result<std::optional<core::Artwork>> artworkByIdentityLocked(const base::Context& ctx,
                                                                     std::string_view entityId,
                                                                     std::string_view identity);
  // The first of the entity's rows of this kind whose hash is near, if any.
  base::Result<std::optional<core::Artwork>> nearArtworkLocked(const base::Context& ctx,
                                                               std::string_view entityId,
                                                               std::string_view kind,
                                                               std::string_view perceptualHash);
  // The browse-row refresh every artwork write ends with; mu_ is held.
  base::Error refreshArtworkEntityLocked(const base::Context& ctx, std::string_view entityId);
  // --- end of external identifiers, identity claims and artwork ---

  // Migration step (catalog/entities.cpp): the lookup_key column of
  // entities, its index and the trigger that forgets a key when the name
  // changes without it.
  base::Error migrateEntityLookupKeys();

  // --- Content-aware listing and counts (content_listing.cpp) ---
  // Read-only: none takes the writer lock or writes. "Content" is a live
  // file reached through the type's direct content predicate or, for types
  // without one, through the content-target closure (content_predicates.h).
  // The virtual type "music.composer" is every artist that composed
  // something. Listings clamp limit to 1..500 (else 100). Database errors
  // are returned unchanged.
 public:
  // One page of the type's entities that have content, in the order the
  // order key names; albums and tracks leave out hidden versions unless
  // show_hidden_tracks_albums is on.
  base::Result<std::vector<core::Entity>> EntitiesByTypeWithContentOrdered(
      const base::Context& ctx, std::string_view entityType, std::string_view orderKey,
      int64_t limit, int64_t offset);
  // The number of the type's entities that have content (same filters).
  base::Result<int64_t> CountEntitiesByTypeWithContent(const base::Context& ctx,
                                                       std::string_view entityType);
  // The ids of the type's entities with content, ascending, with hidden
  // versions (writer pool).
  base::Result<std::vector<std::string>> EntityIDsByTypeWithContent(const base::Context& ctx,
                                                                    std::string_view entityType);
  // The ids of the type's entities that are content roots of the closure,
  // whatever the type's predicate, ascending (writer pool).
  base::Result<std::vector<std::string>> EntityIDsByTypeReachableFromContent(
      const base::Context& ctx, std::string_view entityType);
  // The number of the type's entities regardless of content (hidden
  // versions of albums and tracks left out unless shown).
  base::Result<int64_t> CountEntitiesByType(const base::Context& ctx, std::string_view entityType);
  // For each cleaned id, the distinct live files reachable through the
  // closure (0 when none); 500 ids per statement.
  base::Result<std::map<std::string, int64_t>> LibraryTrackCounts(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // The live files behind one entity of the given type.
  base::Result<int64_t> EntityLibraryTrackCount(const base::Context& ctx, std::string_view entityId,
                                                std::string_view entityType);
  // Outside identifier to the smallest entity id that holds it and has a live
  // file itself or through its tracks. Blank provider or list: empty, no query.
  base::Result<std::map<std::string, std::string>> OwnedAlbumEntityIDsByExternalIDs(
      const base::Context& ctx, std::string_view provider,
      const std::vector<std::string>& externalIds);
  // The same with ownership as content through the closure.
  base::Result<std::map<std::string, std::string>> OwnedEntityIDsByExternalIDs(
      const base::Context& ctx, std::string_view provider,
      const std::vector<std::string>& externalIds);
  // For each cleaned id, its start, play, complete and repeat events over
  // every profile (0 when none); 500 ids per statement.
  base::Result<std::map<std::string, int64_t>> EntityPlayCounts(
      const base::Context& ctx, const std::vector<std::string>& entityIds);

 private:
  base::Result<std::vector<core::Entity>> musicComposersWithContentOrdered(
      const base::Context& ctx, std::string_view orderKey, int64_t limit, int64_t offset);
  base::Result<std::vector<core::Entity>> queryMusicComposersWithContentOrdered(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view orderKey,
      int64_t limit, int64_t offset);
  base::Result<int64_t> countMusicComposersWithContent(const base::Context& ctx);
  base::Result<int64_t> countMusicComposers(const base::Context& ctx);
  // --- end of content-aware listing and counts ---

  // --- Libraries, scan state and missing files (libraries.cpp,
  //     scan_state.cpp, missing_files.cpp) ---
  // The writes take the writer lock mu_ plainly for their whole run (they
  // neither count as interactive nor yield); callers must not hold mu_ nor a
  // scan writer. Reads take no lock. Database errors are returned unchanged;
  // an unknown library in UpdateLibrary / DeleteLibrary is kErrNoRows.
 public:
  // One path a scan could not read; error is left out of the JSON when empty.
  struct ScanPathFailure {
    std::string path{};
    std::string error{};
    friend bool operator==(const ScanPathFailure&, const ScanPathFailure&) = default;
  };
  // A retry scheduled after a partial scan.
  struct LibraryScanRetry {
    std::string libraryId{};
    int64_t attempt = 0;
    base::Time retryAt{};
  };
  // The answer of FinishLibraryScanPartial: the trimmed id, the attempt
  // stored and the retry time (absent at the attempt limit).
  struct ScanPartialResult {
    std::string libraryId{};
    int64_t attempt = 0;
    std::optional<base::Time> retryAt{};
    base::Error err{};
  };
  // What one missing-file marking did; skipReason is "empty_library_id",
  // "no_seen_files", "mark_threshold" or "empty_scope" when skipped.
  struct MarkMissingFilesResult {
    std::string libraryId{};
    int64_t seenFiles = 0;
    int64_t totalFiles = 0;
    int64_t missingFiles = 0;
    int64_t markedMissing = 0;
    int64_t markedScanned = 0;
    bool skipped = false;
    std::string skipReason{};
  };

  // Stores the library and its folders in one transaction: a new id when it
  // has none, both times now, visibility "visible", folder kind "local" and
  // availability "unknown" when empty; every folder takes the library's id.
  base::Result<core::Library> CreateLibrary(const base::Context& ctx, core::Library lib);
  // Renames the library, sets its visibility and reconciles its folders in
  // one transaction (mode, type and creation time never change): kept URIs
  // keep their rows, new URIs get fresh ids, dropped folders are deleted and
  // the library's files under them are marked "missing".
  base::Result<core::Library> UpdateLibrary(const base::Context& ctx, core::Library lib);
  // Deletes the library; the schema's cascades remove its folders, state
  // and files. Its entities remain.
  base::Error DeleteLibrary(const base::Context& ctx, std::string_view id);
  // Every library ordered by name, each with its folders (read pool).
  base::Result<std::vector<core::Library>> ListLibraries(const base::Context& ctx);
  // The library with its folders; nullopt when there is none.
  base::Result<std::optional<core::Library>> GetLibrary(const base::Context& ctx,
                                                        std::string_view id);
  base::Result<std::vector<std::string>> FolderURIs(const base::Context& ctx,
                                                    std::string_view libraryId);
  base::Result<std::vector<std::string>> AllFolderURIs(const base::Context& ctx);
  // Records a folder's availability ("unknown" when empty) and, when given,
  // its last-seen time. An unknown folder id changes nothing.
  base::Error SetLibraryFolderAvailability(const base::Context& ctx, std::string_view folderId,
                                           std::string_view availability,
                                           std::optional<base::Time> lastSeen);
  // Folder id to the number of the library's files under it (any status).
  base::Result<std::map<std::string, int64_t>> LibraryFolderFileCounts(
      const base::Context& ctx, std::string_view libraryId);
  // Library id to the URI of its most recently modified file.
  base::Result<std::map<std::string, std::string>> RecentFileURIPerLibrary(
      const base::Context& ctx);

  // Scan state: "running" with fresh request and start times.
  base::Error BeginLibraryScan(const base::Context& ctx, std::string_view libraryId);
  // Ends the scan with status ("done" when empty) and lastError (NULL when
  // blank); the partial-scan columns stay.
  base::Error FinishLibraryScan(const base::Context& ctx, std::string_view libraryId,
                                std::string_view status, std::string_view lastError);
  // Ends the scan as "partial" with the cleaned failures and schedules the
  // next retry (base doubling per attempt up to maxDelay) unless the attempt
  // limit (when positive) is reached. A blank id: "library id required".
  ScanPartialResult FinishLibraryScanPartial(const base::Context& ctx, std::string_view libraryId,
                                             const std::vector<ScanPathFailure>& failures,
                                             int64_t attemptLimit, base::Duration baseDelay,
                                             base::Duration maxDelay);
  // Forgets the failed paths, the retry count and the retry time.
  base::Error ClearLibraryScanPartialState(const base::Context& ctx, std::string_view libraryId);
  // The scheduled retries, earliest first; a stored time that does not
  // parse fails the whole read.
  base::Result<std::vector<LibraryScanRetry>> PendingPartialScanRetries(const base::Context& ctx);
  // Libraries whose last scan did not finish "done", earliest request first.
  base::Result<std::vector<std::string>> InterruptedScanLibraryIDs(const base::Context& ctx);
  // Trimmed, blank paths dropped, distinct (path, error) pairs, sorted.
  static std::vector<ScanPathFailure> normalizeScanPathFailures(
      const std::vector<ScanPathFailure>& failures);
  // The retry delay of an attempt (1 for the first): base doubled per
  // attempt, limited to the cap (cap below base or not positive: base).
  static base::Duration partialScanRetryDelay(int64_t attempt, base::Duration baseDelay,
                                              base::Duration maxDelay);

  // Marks the library's unseen files "missing" and seen "missing" files
  // "scanned". Marks nothing when no file was seen or when half of the
  // library's files or more were not seen. Never deletes a row.
  base::Result<MarkMissingFilesResult> MarkMissingFiles(const base::Context& ctx,
                                                        std::string_view libraryId,
                                                        const std::vector<std::string>& seenIds);
  // The same for the files under one folder URI; no threshold, but a scan
  // that saw no file at all marks nothing (an unmounted share lists empty).
  base::Result<MarkMissingFilesResult> MarkMissingFilesUnderURI(
      const base::Context& ctx, std::string_view libraryId, std::string_view folderUri,
      const std::vector<std::string>& seenIds);

 private:
  base::Result<std::vector<core::LibraryFolder>> folders(const base::Context& ctx,
                                                         std::string_view libraryId);
  base::Result<std::vector<std::string>> folderURIQuery(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const base::sqlite::Args& args);
  // --- end of libraries, scan state and missing files ---

  // --- Artwork materialisation queue, artwork marks, metadata refresh queue
  //     and refresh candidates (artwork_materialize_queue.cpp,
  //     artwork_marks.cpp, refresh_queue.cpp, refresh_candidates.cpp) ---
  // Writes hold mu_ as plain background writers for their whole run;
  // callers must not hold it. Reads use the read pool without the lock.
  // Blank ids return at once with no error and no change. Database errors
  // are returned unchanged.
 public:
  // Pending jobs for every unmaterialised local artwork row without one;
  // completed jobs of such rows back to pending. The count is both.
  base::Result<int64_t> EnqueueUnmaterializedLocalArtwork(const base::Context& ctx);
  // Once per higher engine version (meta "artwork_materialize_engine_version"):
  // every job of unmaterialised local artwork back to pending, attempts 0.
  base::Result<int64_t> RequeueArtworkMaterializationForEngine(const base::Context& ctx,
                                                               int64_t version);
  // The oldest due pending job of unmaterialised local artwork, now running.
  base::Result<std::optional<ArtworkMaterializeJob>> ClaimArtworkMaterializeJob(
      const base::Context& ctx);
  base::Error FailArtworkMaterializeJob(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& cause);
  base::Error RetryArtworkMaterializeJobAfter(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& cause, base::Duration delay);
  base::Error DeferArtworkMaterializeJobWithoutAttempt(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       base::Duration delay);
  // Pushes back the due time of pending jobs whose picture lies at or under
  // root (trailing "/" ignored).
  base::Result<int64_t> DeferPendingArtworkMaterializeJobsForRoot(const base::Context& ctx,
                                                                  std::string_view rootUri,
                                                                  base::Duration delay);
  // The library folder (longest match) that holds uri: library id and the
  // folder URI without trailing "/"; two empty strings when none.
  struct ArtworkRoot {
    std::string libraryId{};
    std::string rootUri{};
  };
  base::Result<ArtworkRoot> ArtworkLibraryRoot(const base::Context& ctx, std::string_view uri);
  // True while a pending or running job belongs to a visual picture of the
  // entity (poster, cover, photo, thumbnail).
  base::Result<bool> LocalVisualArtworkPending(const base::Context& ctx, std::string_view entityId);

  // Records that the picture is in the cache at cachedUri: folds away the
  // entity's duplicates (moving the user's choice first), completes the job
  // and refreshes the entity's browse rows.
  base::Error MarkArtworkMaterialized(const base::Context& ctx, std::string_view artworkId,
                                      std::string_view cachedUri, std::string_view perceptualHash,
                                      int64_t width, int64_t height, bool hasTransparency);
  // Clears the materialised flag (500 ids per statement) and re-syncs the
  // jobs; the count is the rows that were materialised.
  base::Result<int64_t> MarkArtworkUnmaterialized(const base::Context& ctx,
                                                  const std::vector<std::string>& artworkIds);
  base::Result<std::vector<core::Artwork>> UnmaterializedArtworkFor(const base::Context& ctx,
                                                                    std::string_view entityId);
  // Materialised pictures with an id after `after`, by id; pageSize <= 0: 250.
  base::Result<std::vector<MaterializedArtworkLocation>> MaterializedArtworkLocations(
      const base::Context& ctx, std::string_view after, int64_t pageSize);
  // Once per marker key: a refresh for every entity with an unmaterialised
  // picture; the count is the entities queued.
  base::Result<int64_t> EnqueueUnmaterializedArtworkMigration(const base::Context& ctx,
                                                              std::string_view markerKey);
  // Updates description and attrs only while the entity still has this id,
  // type and canonical name; true when applied.
  base::Result<bool> UpdateEntityPresentationIfCurrent(
      const base::Context& ctx, std::string_view entityId, std::string_view entityType,
      std::string_view canonicalName, std::string_view description,
      const std::map<std::string, boost::json::value>* attrs);

  // Forced enrichment jobs, refresh jobs and the maintenance's settings in
  // one transaction (an empty value deletes its key).
  base::Error EnqueueMetadataMaintenanceWorkWithSettings(
      const base::Context& ctx, const std::vector<std::string>& enrichEntityIds,
      bool enrichRespectWindow, const std::map<std::string, std::string>& settings,
      const std::vector<MetadataRefreshRequest>& requests);
  // The first due pending job (window-bound ones only when inWindow).
  base::Result<std::optional<MetadataRefreshJob>> ClaimMetadataRefreshJobForWindow(
      const base::Context& ctx, bool inWindow);
  base::Error CompleteMetadataRefreshJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                     const base::Error& cause);
  // Ends a running job with status (or returns it to pending when a rerun
  // was requested).
  base::Error finishMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                       std::string_view status, std::string_view errText);
  base::Error RetryMetadataRefreshJobAfter(const base::Context& ctx, std::string_view jobId,
                                           const base::Error& cause, base::Duration delay);
  base::Error ResetRunningMetadataRefreshJobs(const base::Context& ctx);

  // The owned entities due for a metadata refresh, most needed first and
  // spread over the media types. Zero arguments take their defaults.
  base::Result<std::vector<MetadataRefreshCandidate>> MetadataRefreshCandidatesForProviders(
      const base::Context& ctx, base::Time now, base::Duration refreshAge,
      base::Duration missingRetryAge, bool ignoreAge, bool refreshComplete,
      const std::vector<std::string>& providers, int64_t limit);
  // --- end of artwork and refresh queues ---
  // --- Enrichment queues, provider state and engine upgrade
  //     (enrich_queue.cpp, online_enrich_queue.cpp, provider_state.cpp,
  //     enrich_upgrade.cpp) ---
  // Writes and claims hold the writer lock mu_ plainly from first statement
  // to last; callers must not hold it. The ...Tx forms run in the caller's
  // transaction under the lock it holds. Reads take no lock. Identifier and
  // mode lists are trimmed, blanks and repeats dropped. Database errors are
  // returned unchanged. A blank job id returns at once.
 public:
  base::Error EnqueueEnrichJobs(const base::Context& ctx, const std::vector<std::string>& entityIds,
                                bool force);
  static base::Error enqueueEnrichJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         const std::vector<std::string>& entityIds, bool force,
                                         bool respectWindow, std::string_view now);
  QueueCount ResetEnrichJobs(const base::Context& ctx, const std::vector<std::string>& entityIds);
  base::Result<std::optional<graph::EnrichQueueJob>> ClaimEnrichJobForWindowExcludingModes(
      const base::Context& ctx, bool windowOpen, const std::vector<std::string>& excludedModes);
  base::Error CompleteEnrichJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailEnrichJob(const base::Context& ctx, std::string_view jobId,
                            const base::Error& failure);
  base::Error finishEnrichJob(const base::Context& ctx, std::string_view jobId,
                              std::string_view status, std::string_view errText);
  QueueCount CompleteEnrichJobsForEntities(const base::Context& ctx,
                                           const std::vector<std::string>& entityIds);
  // Migration step: the claim-order columns of enrich_queue, their index and
  // the triggers that keep them equal to the entity's type, favourites and
  // popularity.
  base::Error migrateEnrichClaimOrder();

  // Online queue. Enqueue answers whether the job was queued.
  base::Result<bool> EnqueueOnlineEnrichJobWithStage(const base::Context& ctx,
                                                     std::string_view entityId,
                                                     std::string_view payloadJSON,
                                                     std::string_view stageKey,
                                                     std::string_view stageLabel, bool force);
  base::Result<std::optional<graph::OnlineEnrichQueueJob>> ClaimOnlineEnrichJobExcludingModes(
      const base::Context& ctx, const std::vector<std::string>& excludedModes);
  base::Error CompleteOnlineEnrichJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                  const base::Error& failure);
  base::Error finishOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                    std::string_view status, std::string_view errText);
  base::Error RetryOnlineEnrichJobAfter(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& failure, base::Duration delay);
  base::Error ResetRunningOnlineEnrichJobs(const base::Context& ctx);
  // Completes pending and running track jobs of both queues (stage "Track
  // identity" online); the count is rows completed. 0 on any error.
  base::Result<int64_t> RetireTrackEnrichmentJobs(const base::Context& ctx);
  base::Result<core::QueueProgress> OnlineEnrichQueueProgress(const base::Context& ctx);

  // Provider ledger. A zero time means now. nullopt when there is no row.
  base::Result<int64_t> DueProviderEnrichErrorCount(const base::Context& ctx, base::Time at,
                                                    const std::vector<std::string>& providers);
  base::Result<std::optional<graph::ProviderEnrichState>> ProviderEnrichState(
      const base::Context& ctx, std::string_view entityId, std::string_view provider);
  base::Error PutProviderEnrichState(const base::Context& ctx, graph::ProviderEnrichState state);
  base::Result<std::optional<graph::StoredProviderResult>> ProviderResultPayload(
      const base::Context& ctx, std::string_view payloadId);
  base::Result<std::optional<graph::StoredProviderResult>> LatestProviderResultPayload(
      const base::Context& ctx, std::string_view entityId, std::string_view provider);

  // Engine upgrade (all or nothing, one transaction) and backfill selection.
  graph::EnrichEngineUpgrade PrepareEnrichEngineUpgrade(const base::Context& ctx,
                                                        int64_t currentVersion);
  base::Result<std::vector<std::string>> EnrichBackfillEntityIDs(const base::Context& ctx,
                                                                 std::string_view scope);
  // --- end of enrichment queues ---
  // --- reports, merge, SMB identity repair ---
  // (coverage_report.cpp, identity_census.cpp, smb_identity_repair.cpp,
  // unmatched_files.cpp; the entity merge itself is graph/merge.h.) The
  // reports are read-only and take no lock; the coverage report and the
  // census read the read pool, the unmatched-files reads the writer pool.
  // The repair and DeleteUnlinkedZeroByteFile take mu_ plainly per step;
  // callers must not hold it. Database errors are returned unchanged.
 public:
  // The coverage of each target in the given order with the queue and
  // provider-cache figures; the content-reachable counts are not computed.
  // The first failing statement answers its error and no report.
  base::Result<CoverageReport> MetadataCoverage(const base::Context& ctx,
                                                const std::vector<CoverageTarget>& targets);
  // How far the music catalogue is identified; verifier may be empty. On
  // an error the counts gathered until then come with it.
  IdentityCensusResult IdentityCensus(const base::Context& ctx, const ArtistNameVerifier& verifier);
  // Once per catalogue (meta marker kSMBFileIdentityRepairMarker): folds the
  // files rows that name one SMB file under locators differing only in
  // Unicode normalisation into one keeper, with links and evidence carried
  // over, and rewrites the other SMB locators into NFC. A second run only
  // reads the marker (alreadyCurrent). On an error the counts of committed
  // work come with it and the marker stays unset.
  SMBFileIdentityRepairResult RepairCanonicalSMBFileIdentities(const base::Context& ctx);
  // Present files of the library ("" for all) that no entity links or
  // whose entity waits for a match review, by path; limit outside 1..1000
  // becomes 200.
  base::Result<std::vector<UnmatchedFileDetail>> UnmatchedFileDetails(const base::Context& ctx,
                                                                      std::string_view libraryId,
                                                                      int64_t limit);
  base::Result<int64_t> CountUnmatched(const base::Context& ctx, std::string_view libraryId);
  // The file row; base::sqlite::kErrNoRows when there is none.
  base::Result<core::File> FileByID(const base::Context& ctx, std::string_view fileId);
  // Deletes the row of a file whose size is 0 or unknown and that no entity
  // links; true when a row went. A blank id answers false, no query.
  base::Result<bool> DeleteUnlinkedZeroByteFile(const base::Context& ctx, std::string_view fileId);

 private:
  friend class ReportsTestPeer;
  base::Result<CoverageReport> metadataCoverage(const base::Context& ctx,
                                                const std::vector<CoverageTarget>& targets,
                                                bool includeContentReachable);
  base::Result<EntityTypeCoverage> baseAndBrowseCoverage(const base::Context& ctx,
                                                         std::string_view entityType,
                                                         std::string_view primaryKind);
  // Presentation over all entities of the type and over the browse-owned.
  base::Result<std::pair<PresentationCoverage, PresentationCoverage>> presentationCoverage(
      const base::Context& ctx, std::string_view entityType, std::string_view primaryKind);
  base::Result<CoverageCounts> contentReachableCoverage(const base::Context& ctx,
                                                        std::string_view entityType,
                                                        std::string_view primaryKind);
  // The base counts over the type's entities in the set that cte (constant
  // SQL) defines as tableName.
  base::Result<CoverageCounts> scopedCoverage(const base::Context& ctx, std::string_view entityType,
                                              std::string_view primaryKind, std::string_view cte,
                                              std::string_view tableName);
  base::Error fillActivation(const base::Context& ctx, IdentityCensusReport& report);
  // Migration step: the partial media-tag indexes the census seeks by file
  // and identity tag key (idempotent).
  base::Error migrateReportIndexes();

  struct smbFileIdentityRow {
    std::string id{};
    std::string libraryId{};
    std::string uri{};
    std::string path{};
    std::string scanStatus{};
  };
  struct smbFileIdentityRepairGroup {
    std::string key{};
    std::vector<smbFileIdentityRow> files{};
  };
  struct smbFileIdentityPlan {
    bool markerSet = false;
    std::vector<smbFileIdentityRepairGroup> groups{};  // ascending key
    std::vector<smbFileIdentityRow> singles{};         // rows to canonicalise
  };
  base::Result<smbFileIdentityPlan> planSMBFileIdentityRepair(const base::Context& ctx);
  base::Error repairSMBFileIdentityGroup(const base::Context& ctx,
                                         const smbFileIdentityRepairGroup& group,
                                         SMBFileIdentityRepairStats& stats);
  base::Error canonicalizeSMBFileIdentityBatch(const base::Context& ctx,
                                               const std::vector<smbFileIdentityRow>& rows,
                                               SMBFileIdentityRepairStats& stats);
  base::Error markSMBFileIdentityRepairCurrent(const base::Context& ctx);
  // --- end of reports, merge, SMB identity repair ---
};

}  // namespace orvane::graph
