// The metadata refresh worker: works off the durable metadata refresh queue
// one entity at a time, while the server is otherwise quiet. A job asks the
// online providers of the entity's mode that offer an exact lookup for what
// the entity still lacks (a materialised primary picture, a description of
// more than 50 characters) or, on a full refresh, for everything they know.
//
// Writes: a job's claim is one task of the import's batch writer; what the
// job learnt (the adopted ledger rows, the replayed presentations, each
// provider's evidence and outcome with its projection), the entity's mark
// and the end of the job are then one unit of the enrichment pipeline's
// apply writer (each provider's write under a savepoint of its own, so one
// that fails is undone alone and recorded in its provider's timing), so a job costs two writer-lock
// takes whatever the number of providers. The provider calls themselves run before the unit,
// outside the lock.
//
// A provider whose service is unreachable (its bucket refuses the request
// for an outage, or the request failed to resolve or connect) is put off:
// nothing is held against it, the other providers run as before, and the
// job goes back to pending due at the service's next probe, its attempt not
// counted and no verdict marked, unless the others covered what it lacked.
//
// Thread safety: a worker is immutable after construction and its calls are
// safe from any thread, but the scheduled-task loop runs one job at a time
// and nothing else claims refresh jobs. The hooks of the dependencies must
// be safe from the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/artwork/artwork_store.h"
#include "server/enrich/apply_unit.h"
#include "server/enrich/provider_cache.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {
class EnrichService;
}

namespace orvane::server::pipeline {
class PaceClock;
class ProviderLimiters;
}  // namespace orvane::server::pipeline

namespace orvane::server::pipeline {

// "metadata provider unavailable": nothing was found and a provider failed
// (or the entity's pictures could not be copied).
extern const base::Error kErrMetadataProviderUnavailable;

// The limit of one job's refresh.
inline constexpr base::Duration kMetadataRefreshJobLimit = std::chrono::seconds(120);
// A failed job waits this long before its second and its third attempt; the
// third failure fails it.
inline constexpr base::Duration kMetadataRefreshFirstRetry = std::chrono::seconds(60);
inline constexpr base::Duration kMetadataRefreshSecondRetry = std::chrono::seconds(300);
inline constexpr int64_t kMetadataRefreshMaxAttempts = 3;
// A job put off for an unreachable service whose next probe time is not
// known waits this long.
inline constexpr base::Duration kMetadataRefreshOutageWait = std::chrono::seconds(30);

// The source of the entity's enrichment mark, and the name of the scheduled
// task the worker is the body of.
inline constexpr std::string_view kMetadataRefreshSource = "metadata_refresh";
inline constexpr std::string_view kMetadataRefreshTask = "metadata_refresh";

// Whether the result covers what the entity lacks: false without a result;
// with artwork present, true unless the description is missing and the
// result's overview, trimmed, has 50 characters or fewer; with artwork
// missing, only when the result also holds a picture of a primary kind of
// the type (enrich::primaryArtKinds).
bool metadataRefreshCoverageSatisfied(std::string_view entityType, bool artworkMissing,
                                      bool descriptionMissing, const enrich::Result* result);

// What applyMetadataRefresh found.
struct MetadataRefreshApply {
  int64_t artworkAdded = 0;  // the result's artwork candidates
  bool applied = false;      // the entity is still the one the refresh read
};

// Whether the refresh's result still belongs to the entity as read at the
// start: with no result, applied and nothing added; otherwise the entity is
// read again on db (inside the unit, its transaction) and applied only when
// it still exists with the same type and canonical name, the result's
// artwork candidates counted. The providers' answers are written by the
// unit itself. Errors: the read.
base::Result<MetadataRefreshApply> applyMetadataRefresh(const base::Context& ctx,
                                                        base::sqlite::Executor& db,
                                                        const enrich::Result* result,
                                                        const core::Entity& atStart);

// What the worker uses. Pointers are borrowed and must outlive the worker.
struct MetadataRefreshWorkerDeps {
  graph::Store* store = nullptr;  // null: no job is ever claimed
  // The pipeline whose apply writer takes the claim and the job's unit;
  // null: no job is ever claimed.
  EnrichService* service = nullptr;
  // The current provider registry; empty or null: no provider is asked.
  std::function<std::shared_ptr<const enrich::Registry>()> registry{};
  // The outcome ledger, the stored results and the presentation projection
  // (its secrets are also masked in the timing records).
  ProviderCacheOptions cache{};
  ProviderLimiters* limiters = nullptr;  // the shared buckets; null: calls are not paced
  const PaceClock* paceClock = nullptr;  // the clock of their slots; null: SystemPaceClock()
  // The artwork store's copy of the entity's non-local pictures; empty:
  // nothing is copied.
  std::function<artwork::ArtworkStore::MaterializeCount(const base::Context&,
                                                        std::string_view entityId)>
      materializeExistingArtwork{};
  // Whether a library scan runs or waits; empty: never.
  std::function<bool()> scanActive{};
  // Whether window-bound work may be claimed now (the task
  // "metadata_enrichment"); empty: never.
  std::function<bool(const base::Context&)> windowedWorkAllowed{};
  DiagEventFunc recordDiagEvent{};
  std::function<void(const base::Context&)> publishProgress{};  // the import-queue progress
  // Posts a task name on the scheduled-task wake channel without blocking.
  std::function<void(std::string_view taskId)> wakeScheduledTask{};
};

// What one call of the runner did: worked is true once a job was claimed;
// err is the refresh's error (or the check's, the claim's, the context's).
struct MetadataRefreshJobRun {
  bool worked = false;
  base::Error err{};
};

class MetadataRefreshWorker {
 public:
  explicit MetadataRefreshWorker(MetadataRefreshWorkerDeps deps);
  MetadataRefreshWorker(const MetadataRefreshWorker&) = delete;
  MetadataRefreshWorker& operator=(const MetadataRefreshWorker&) = delete;

  // Claims and runs one job unless ctx is done, a scan is active or another
  // enrichment queue is busy (a running job, or a pending one that is due).
  // Window-bound jobs are claimed only while windowedWorkAllowed. The
  // refresh runs under kMetadataRefreshJobLimit; the job then completes, or
  // after an error returns to pending due after 60 s or 300 s, or fails on
  // its third attempt; when ctx itself ended it returns to pending due at
  // once; put off for an unreachable service, it returns to pending due at
  // the service's next probe (or after kMetadataRefreshOutageWait), its
  // attempt not counted. A claim failure records the urgent event "metadata_refresh_queue"
  // ("claim_failed"). After a job the import-queue progress is published and
  // the task is woken to run again at once.
  MetadataRefreshJobRun runOneMetadataRefreshJob(const base::Context& ctx);

 private:
  struct Refresh;
  struct JobEnd;

  // The reads and the provider loop: what the unit is to write and record.
  Refresh prepareRefresh(const base::Context& ctx, std::string_view entityId,
                         bool refreshAll) const;
  // The provider loop of prepareRefresh.
  void askProviders(const base::Context& ctx, Refresh& r) const;
  // The unit: what the refresh learnt, its mark and the job's end; then the
  // browse refresh and the event. Errors: the unit's.
  base::Error writeRefresh(const base::Context& ctx, Refresh& r, const JobEnd& end) const;
  // The provider write r.writes[index] inside the unit, under a savepoint
  // of its own: an error that does not end the unit rolls the write back
  // and is kept in r.failedWrites. Errors: the savepoint's, and those that
  // end the unit.
  base::Error writeProvider(const base::Context& ctx, base::sqlite::Tx& tx, Refresh& r,
                            std::size_t index) const;
  // The job's end alone, when its unit could not be written.
  void endJobAlone(const base::Context& ctx, const JobEnd& end) const;
  base::Result<bool> enrichmentBusy(const base::Context& ctx) const;
  base::Result<std::optional<graph::MetadataRefreshJob>> claim(const base::Context& ctx,
                                                               bool windowOpen) const;
  std::vector<std::string> secrets() const;
  const PaceClock& paceClock() const;
  void diag(std::string_view kind, bool urgent, base::JsonObject fields) const;

  const MetadataRefreshWorkerDeps d_;
  const ProviderCache cache_;
};

}  // namespace orvane::server::pipeline
