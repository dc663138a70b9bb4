// The enrichment queues of the catalogue store and what they carry: the
// local enrichment queue (enrich_queue), the online enrichment queue
// (online_enrich_queue), the metadata refresh queue (metadata_refresh_queue)
// and the choice of entities due for a refresh, the per-provider enrichment
// ledger (enrich_provider_state) with the reads of stored provider results
// (raw_payloads, through observations and provenance), and the once-per-
// version enrichment engine upgrade (meta "enrich_engine_version").
//
// Thread rules: writes and claims take the store's writer lock as plain
// background writers from their first statement to their last; callers
// must not hold it. The ...Tx forms take no lock: they run in the caller's
// transaction under the lock the caller holds. Reads take no lock: the
// ledger and payload reads, the online progress and the refresh candidates
// use the read pool, the backfill selection the writer pool.
//
// Errors: database errors are returned unchanged. Identifier and mode lists
// are trimmed, blanks and repeats dropped; a blank job id returns at once
// with no error and no change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/progress.h"
#include "graph/queues.h"

namespace orvane::graph {

class Store;

// What a claim of the local enrichment queue hands out.
struct EnrichQueueJob {
  std::string id{};
  std::string entityId{};
  bool force = false;
  bool respectWindow = false;
};

// A claimed local enrichment job whose write met a storage fault, to be
// given back.
struct EnrichJobRelease {
  std::string jobId{};
  std::string error{};  // stored as the job's last error
};

// What a claim of the online enrichment queue hands out. attempts counts
// the claim just made.
struct OnlineEnrichQueueJob {
  std::string id{};
  std::string entityId{};
  std::string payloadJSON{};
  int64_t priority = 0;
  bool force = false;
  int64_t attempts = 0;
};

// One entity's ledger row for one provider.
struct ProviderEnrichState {
  std::string entityId{};
  std::string provider{};
  std::string inputHash{};
  std::string providerVersion{};
  std::string status{};
  std::string capabilities{};
  std::string resultPayloadId{};  // "" when none
  base::Time attemptedAt{};
  std::optional<base::Time> nextAttemptAt{};
  int64_t attempts = 0;
  std::string lastError{};  // "" when none
};

// The eleven enrich_provider_state columns in table order (entity_id to
// last_error), read from column first on: NULL texts read as "", times in
// RFC 3339 with any fraction, an unreadable attempt time as the zero time
// and an unreadable next attempt as none.
ProviderEnrichState readProviderEnrichStateColumns(const base::sqlite::Row& r, int first);

// A stored provider result read back from the evidence tables.
struct StoredProviderResult {
  std::string payloadId{};  // filled by the latest-result read only
  std::string body{};       // the stored bytes, unchanged
  std::string parserVersion{};
  base::Time fetchedAt{};
};

// The outcome of an enrichment engine upgrade.
// err is the failure that ended it; the figures are what was gathered
// before it (nothing of a failed upgrade stays in the catalogue).
struct [[nodiscard]] EnrichEngineUpgrade {
  int64_t previousVersion = 0;
  int64_t currentVersion = 0;
  int64_t targeted = 0;
  int64_t resetNotFound = 0;
  base::Error err{};
};

// The default stage of an online enrichment job.
inline constexpr std::string_view kOnlineEnrichDefaultStageKey = "online_metadata";
inline constexpr std::string_view kOnlineEnrichDefaultStageLabel = "Online metadata";

// The request to refresh one entity's metadata.
struct MetadataRefreshRequest {
  std::string entityId{};
  bool refreshAll = false;
  bool respectWindow = false;

  friend bool operator==(const MetadataRefreshRequest&, const MetadataRefreshRequest&) = default;
};

// A refresh job handed out by the claim; attempts counts the claim.
struct MetadataRefreshJob {
  std::string id{};
  std::string entityId{};
  int64_t attempts = 0;
  bool refreshAll = false;
  bool respectWindow = false;
};

// One trimmed request per entity (blank ids dropped; refreshAll when any
// asks for it, respectWindow only when all do), sorted by entity id.
std::vector<MetadataRefreshRequest> cleanMetadataRefreshRequests(
    const std::vector<MetadataRefreshRequest>& requests);

// The insert-or-update of each request's refresh job inside the caller's
// transaction (the caller holds the writer lock), stamped with now. Requests
// for entities that do not exist insert nothing. Tests ctx before each row.
base::Error enqueueMetadataRefreshJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         const std::vector<MetadataRefreshRequest>& requests,
                                         std::string_view now);

// One entity the metadata maintenance should refresh now.
struct MetadataRefreshCandidate {
  std::string entityId{};
  std::string entityType{};
  std::string modeId{};
  bool missingIdentity = false;
  bool missingArtwork = false;
  bool missingDescription = false;
  bool missingRating = false;
  bool providerRetryDue = false;
  std::optional<base::Time> lastFetchedAt{};
};

// What one forgetProviderMissesTx call forgot.
struct ProviderMisses {
  std::vector<std::string> entities;
  int64_t rows = 0;
};

// The enrichment, online enrichment and metadata refresh queues, the
// provider ledger and the engine upgrade over one store. Created by the
// store and reached through Store::enrichQueues(); lives as long as the
// store. Safe from any thread (see the thread rules above).
class EnrichQueues {
 public:
  explicit EnrichQueues(Store& store) : store_(store) {}
  EnrichQueues(const EnrichQueues&) = delete;
  EnrichQueues& operator=(const EnrichQueues&) = delete;

  // --- Local enrichment queue (enrich_queue.cpp) ---
  base::Error EnqueueEnrichJobs(const base::Context& ctx, const std::vector<std::string>& entityIds,
                                bool force);
  static base::Error enqueueEnrichJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         const std::vector<std::string>& entityIds, bool force,
                                         bool respectWindow, std::string_view now);
  QueueCount ResetEnrichJobs(const base::Context& ctx, const std::vector<std::string>& entityIds);
  base::Result<std::optional<graph::EnrichQueueJob>> ClaimEnrichJobForWindowExcludingModes(
      const base::Context& ctx, bool windowOpen, const std::vector<std::string>& excludedModes);
  // Whether a claim would find a job now; reads the read pool, takes no lock.
  base::Result<bool> EnrichJobClaimable(const base::Context& ctx, bool windowOpen,
                                        const std::vector<std::string>& excludedModes);
  // The claim on the caller's transaction (the caller holds the writer lock).
  base::Result<std::optional<graph::EnrichQueueJob>> claimEnrichJobTx(
      const base::Context& ctx, base::sqlite::Executor& tx, bool windowOpen,
      const std::vector<std::string>& excludedModes);
  base::Error CompleteEnrichJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailEnrichJob(const base::Context& ctx, std::string_view jobId,
                            const base::Error& failure);
  QueueCount CompleteEnrichJobsForEntities(const base::Context& ctx,
                                           const std::vector<std::string>& entityIds);
  base::Error completeEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                  std::string_view jobId);
  // CompleteEnrichJobsForEntities on the caller's transaction (the caller
  // holds the writer lock).
  QueueCount completeEnrichJobsForEntitiesTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                             const std::vector<std::string>& entityIds);
  base::Error failEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                              std::string_view jobId, const base::Error& failure);
  // Gives claimed jobs back: each one still running goes back to pending
  // with its attempt kept (counted) and its error as last_error (a rerun
  // asked for meanwhile is this next run); a job no longer running is left
  // as it is. The Tx form writes inside the caller's transaction (the caller
  // holds the writer lock); the other takes the lock itself.
  base::Error releaseClaimedEnrichJobsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         const std::vector<EnrichJobRelease>& releases);
  base::Error ReleaseClaimedEnrichJobs(const base::Context& ctx,
                                       const std::vector<EnrichJobRelease>& releases);

  // --- Online queue (online_enrich_queue.cpp) ---
  // Enqueue answers whether the job was queued.
  base::Result<bool> EnqueueOnlineEnrichJobWithStage(const base::Context& ctx,
                                                     std::string_view entityId,
                                                     std::string_view payloadJSON,
                                                     std::string_view stageKey,
                                                     std::string_view stageLabel, bool force);
  base::Result<std::optional<graph::OnlineEnrichQueueJob>> ClaimOnlineEnrichJobExcludingModes(
      const base::Context& ctx, const std::vector<std::string>& excludedModes);
  // Whether the claim would hand out a job now; reads the read pool, takes
  // no lock.
  base::Result<bool> OnlineEnrichJobClaimable(const base::Context& ctx,
                                              const std::vector<std::string>& excludedModes);
  // The claim on the caller's transaction (the caller holds the writer lock).
  base::Result<std::optional<graph::OnlineEnrichQueueJob>> claimOnlineEnrichJobTx(
      const base::Context& ctx, base::sqlite::Executor& tx,
      const std::vector<std::string>& excludedModes);
  // Returns a running job to pending, due after delay (below zero: now),
  // without counting the attempt it ran: attempts one less, never below 0,
  // its error left as it was. A job marked for a rerun restarts instead
  // with no attempts and no error, due after delay as well.
  base::Error DeferOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                   base::Duration delay);
  base::Error deferOnlineEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                     std::string_view jobId, base::Duration delay);
  base::Error CompleteOnlineEnrichJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailOnlineEnrichJob(const base::Context& ctx, std::string_view jobId,
                                  const base::Error& failure);
  base::Error RetryOnlineEnrichJobAfter(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& failure, base::Duration delay);
  base::Error ResetRunningOnlineEnrichJobs(const base::Context& ctx);
  base::Result<bool> enqueueOnlineEnrichJobWithStageTx(const base::Context& ctx,
                                                       base::sqlite::Executor& tx,
                                                       std::string_view entityId,
                                                       std::string_view payloadJSON,
                                                       std::string_view stageKey,
                                                       std::string_view stageLabel, bool force);
  base::Error completeOnlineEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                        std::string_view jobId);
  base::Error failOnlineEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                    std::string_view jobId, const base::Error& failure);
  base::Error retryOnlineEnrichJobAfterTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                          std::string_view jobId, const base::Error& failure,
                                          base::Duration delay);
  // Completes pending and running track jobs of both queues (stage "Track
  // identity" online); the count is rows completed. 0 on any error.
  base::Result<int64_t> RetireTrackEnrichmentJobs(const base::Context& ctx);
  // The online queue's counts per stage, with its state: "active" while a
  // job runs or is due, "scheduled" (nextRunAt the earliest due time) while
  // every pending job waits for a later retry, else "complete".
  base::Result<core::QueueProgress> OnlineEnrichQueueProgress(const base::Context& ctx);
  // The due time (queue time text) of the earliest pending online job, ""
  // when none is pending; one step along the claim index.
  base::Result<std::string> EarliestPendingOnlineEnrichDue(const base::Context& ctx);

  // --- Provider ledger (provider_state.cpp) ---
  // A zero time means now. nullopt when there is no row.
  base::Result<int64_t> DueProviderEnrichErrorCount(const base::Context& ctx, base::Time at,
                                                    const std::vector<std::string>& providers);
  base::Result<std::optional<graph::ProviderEnrichState>> ProviderEnrichState(
      const base::Context& ctx, std::string_view entityId, std::string_view provider);
  base::Error PutProviderEnrichState(const base::Context& ctx, graph::ProviderEnrichState state);
  base::Result<std::optional<graph::StoredProviderResult>> ProviderResultPayload(
      const base::Context& ctx, std::string_view payloadId);
  base::Result<std::optional<graph::StoredProviderResult>> LatestProviderResultPayload(
      const base::Context& ctx, std::string_view entityId, std::string_view provider);
  // The ledger's forms on the caller's executor: reads on db (a transaction
  // to see its own writes), the upsert on tx inside the caller's transaction
  // under the writer lock it holds. A missing attempt time becomes now.
  static base::Result<std::optional<graph::ProviderEnrichState>> providerEnrichStateTx(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view entityId,
      std::string_view provider);
  static base::Error putProviderEnrichStateTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                              graph::ProviderEnrichState state, base::Time now);
  static base::Result<std::optional<graph::StoredProviderResult>> providerResultPayloadTx(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view payloadId);
  static base::Result<std::optional<graph::StoredProviderResult>> latestProviderResultPayloadTx(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view entityId,
      std::string_view provider);
  // Forgets the "not_found" ledger rows of the providers (identifiers as
  // the ledger keeps them), at most limit of them (below 1: 500), and
  // queues the local enrichment of their entities (not forced, not held to
  // the maintenance window; a completed job becomes pending again), on the
  // caller's transaction under the writer lock it holds. Answers the
  // entities, each once, in ledger order, and the rows forgotten: fewer
  // than limit means none are left.
  static base::Result<graph::ProviderMisses> forgetProviderMissesTx(
      const base::Context& ctx, base::sqlite::Executor& tx,
      const std::vector<std::string>& providers, int64_t limit, std::string_view now);
  // The build identity of a reference index the catalogue last took up
  // (meta "dataset_index:<name>"); empty when none. The read pool; no lock.
  base::Result<std::string> SeenReferenceIndex(const base::Context& ctx, std::string_view name);
  static base::Error setSeenReferenceIndexTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                             std::string_view name, std::string_view buildId);

  // --- Engine upgrade and backfill selection (enrich_upgrade.cpp) ---
  // The upgrade is all or nothing, in one transaction. The backfill scope
  // is one of a fixed table of names; any other fails with
  // "unknown enrich backfill scope %q" quoting the scope as given.
  graph::EnrichEngineUpgrade PrepareEnrichEngineUpgrade(const base::Context& ctx,
                                                        int64_t currentVersion);
  base::Result<std::vector<std::string>> EnrichBackfillEntityIDs(const base::Context& ctx,
                                                                 std::string_view scope);

  // --- Metadata refresh queue and candidates (refresh_queue.cpp,
  //     refresh_candidates.cpp) ---
  // Forced enrichment jobs, refresh jobs and the maintenance's settings in
  // one transaction (an empty value deletes its key).
  base::Error EnqueueMetadataMaintenanceWorkWithSettings(
      const base::Context& ctx, const std::vector<std::string>& enrichEntityIds,
      bool enrichRespectWindow, const std::map<std::string, std::string>& settings,
      const std::vector<MetadataRefreshRequest>& requests);
  // The same inside the caller's transaction (the caller holds the writer
  // lock), stamped with now (nine fractional digits).
  static base::Error enqueueMetadataMaintenanceWorkTx(
      const base::Context& ctx, base::sqlite::Executor& tx,
      const std::vector<std::string>& enrichEntityIds, bool enrichRespectWindow,
      const std::map<std::string, std::string>& settings,
      const std::vector<MetadataRefreshRequest>& requests, std::string_view now);
  // The first due pending job (window-bound ones only when inWindow).
  base::Result<std::optional<MetadataRefreshJob>> ClaimMetadataRefreshJobForWindow(
      const base::Context& ctx, bool inWindow);
  base::Error CompleteMetadataRefreshJob(const base::Context& ctx, std::string_view jobId);
  base::Error FailMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                     const base::Error& cause);
  base::Error RetryMetadataRefreshJobAfter(const base::Context& ctx, std::string_view jobId,
                                           const base::Error& cause, base::Duration delay);
  // Returns a running job to pending, due after delay (below zero: now),
  // without counting the attempt it ran: attempts one less, never below 0,
  // its error left as it was. A job marked for a rerun restarts instead
  // with no attempts and no error, due after delay as well.
  base::Error DeferMetadataRefreshJob(const base::Context& ctx, std::string_view jobId,
                                      base::Duration delay);
  base::Error ResetRunningMetadataRefreshJobs(const base::Context& ctx);
  // The claim, completion, failure, retry and deferral of a refresh job on the
  // caller's transaction (the caller holds the writer lock), with the rules
  // of the forms above.
  base::Result<std::optional<MetadataRefreshJob>> claimMetadataRefreshJobForWindowTx(
      const base::Context& ctx, base::sqlite::Executor& tx, bool inWindow);
  base::Error completeMetadataRefreshJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                           std::string_view jobId);
  base::Error failMetadataRefreshJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                       std::string_view jobId, const base::Error& cause);
  base::Error retryMetadataRefreshJobAfterTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                             std::string_view jobId, const base::Error& cause,
                                             base::Duration delay);
  base::Error deferMetadataRefreshJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                        std::string_view jobId, base::Duration delay);

  // The owned entities due for a metadata refresh, most needed first and
  // spread over the media types. Only entities of the given modes (the
  // modes that have providers) count, an entity's mode being its trimmed
  // mode id, else the part of its type before the first dot: no modes, no
  // candidates. Zero arguments take their defaults. A failing read is
  // wrapped as "metadata refresh candidates: ...".
  base::Result<std::vector<MetadataRefreshCandidate>> MetadataRefreshCandidatesForProviders(
      const base::Context& ctx, base::Time now, base::Duration refreshAge,
      base::Duration missingRetryAge, bool ignoreAge, bool refreshComplete,
      const std::vector<std::string>& providers, const std::vector<std::string>& modes,
      int64_t limit);

 private:
  base::Error setOnlineQueueState(const base::Context& ctx, core::QueueProgress& out);
  // End a running job with status (or return it to pending when a rerun
  // was requested).
  base::Error finishEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                std::string_view jobId, std::string_view status,
                                std::string_view errText);
  base::Error finishOnlineEnrichJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                      std::string_view jobId, std::string_view status,
                                      std::string_view errText);
  base::Error finishMetadataRefreshJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         std::string_view jobId, std::string_view status,
                                         std::string_view errText);

  Store& store_;
};

}  // namespace orvane::graph
