// The online stage of enrichment: the workers that claim jobs of the
// durable online enrichment queue, rebuild each job from the catalogue and
// run it, and the run itself, which asks the network providers of the
// entity's mode in priority order (one provider task until the entity has a
// useful identity, then up to four at once), stops asking once the entity's
// coverage is complete, and applies the merged answers while the entity
// still exists with the job's type.
//
// Writes go through the pipeline's apply writer (EnrichService::
// RunEnrichWrite): one unit per provider answer (its evidence, ledger row
// and presentation, only while the entity is current), and one final unit
// per run holding the apply of the merged result, the entity's verdict and
// the end of the job's queue row (completed, retried, failed, or deferred
// to a later request slot), so a job never ends without its verdict.
//
// Provider requests are paced by the process-wide rate-limit buckets: each
// provider call gets a pacer (ProviderLimiters::pacerFor) in its context. A
// bucket that would give the call a slot only past the job's deadline sends
// the job back to pending, due at that slot, its attempt not counted. So
// does a provider whose service is unreachable (its bucket refuses the
// request, or the request failed to resolve or connect): the job is due at
// the service's next probe, nothing is held against the provider, and a run
// that asked no provider at all records no event.
//
// Thread safety: every public operation is safe from any thread. The
// workers are tracked tasks of the service's pipeline; the OnlineEnrichment
// must outlive the pipeline (the service's Stop waits for them). The hooks
// of Deps must be safe from any thread. mu_ guards the start and the wake
// count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "server/artwork/artwork_hashes.h"
#include "server/enrich/apply_unit.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/online_job.h"
#include "server/enrich/online_skip.h"
#include "server/enrich/provider_cache.h"
#include "server/enrich/rate_buckets.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// The registry's providers for mode that are network providers, sorted
// stably by onlineProviderPriority; none without a registry.
std::vector<std::shared_ptr<const enrich::Provider>> onlineProviders(
    const enrich::Registry* registry, std::string_view mode);

// The rank of a provider (its normalised identifier) in the mode's list
// (the mode compared exactly), from 0; a provider missing from the list
// ranks the list's length plus 100; every provider of a mode without a list
// ranks 100.
int64_t onlineProviderPriority(std::string_view mode, std::string_view providerId);

// The delay before a job that answered retry runs again, by its attempt
// count: 60 s after the first, 300 s after the second, 900 s after the
// third; nothing from the fourth on (the job then fails).
std::optional<base::Duration> providerErrorRetryAfter(int64_t attempts);

// What a run answers the worker.
struct OnlineRunAnswer {
  bool retry = false;
  // A bucket's next slot lay past the job's deadline: the job runs again
  // at that slot, its attempt not counted.
  std::optional<PaceTime> deferUntil{};
  // The queue row's end was written with the run's final unit.
  bool rowEnded = false;
  // The run was put off (deferUntil) with nothing found: it changed
  // nothing but its row's due time.
  bool putOff = false;
};

class OnlineEnrichment {
 public:
  // The apply of a merged result inside the run's final unit (identity,
  // review state, edges), given the rows of the related entities' pictures
  // prepared before the unit.
  using ApplyResultFunc =
      std::function<base::Error(const base::Context&, graph::ScanWriter&, const enrich::Result&,
                                const core::Entity&, const PrepareArtworkFunc& preparedArtwork)>;
  // The television episode batches of an applied parent (a show or a
  // season), given the run's registry and the entity as read inside the
  // writer.
  using TVEpisodeBatchFunc = std::function<void(const base::Context&, const enrich::Registry&,
                                                const core::Entity&, const enrich::Result&)>;

  struct Deps {
    graph::Store* store = nullptr;     // null: nothing runs and nothing is queued
    EnrichService* service = nullptr;  // the pipeline and its apply writer; null: as above
    // The current provider registry (for jobs that carry none); empty or
    // null: no provider runs.
    std::function<std::shared_ptr<const enrich::Registry>()> registry{};
    const OnlineJobs* jobs = nullptr;  // rebuilds claimed jobs; null: claimed jobs complete
    const OnlineSkip* skip = nullptr;  // null: no provider is skipped as redundant
    // The rate-limit buckets and the clock they run on (the time of their
    // slots); null limiters: requests are not paced; null clock:
    // SystemPaceClock().
    ProviderLimiters* limiters = nullptr;
    const PaceClock* paceClock = nullptr;
    ProviderCacheOptions cache{};
    // The artwork readers that prepare the related entities' pictures.
    artwork::ArtworkHashContext artwork{};
    ApplyResultFunc applyResult{};  // empty: nothing is applied
    // The modes a library scan runs in now; their jobs are not claimed.
    std::function<std::vector<std::string>()> activeModes{};
    std::function<void(const base::Context&, std::string_view mode)> finalizeMetadataPassIfIdle{};
    std::function<void(const base::Context&)> publishImportQueueProgress{};
    DiagEventFunc recordDiagEvent{};
    // The configured key values, masked in job errors and events; also the
    // cache's when it has none of its own.
    std::function<std::vector<std::string>()> secrets{};
    TVEpisodeBatchFunc applyTVEpisodeBatches{};  // empty: none
    // The limit of one job's run.
    base::Duration jobTimeout = std::chrono::seconds(240);
  };

  explicit OnlineEnrichment(Deps deps);
  ~OnlineEnrichment();
  OnlineEnrichment(const OnlineEnrichment&) = delete;
  OnlineEnrichment& operator=(const OnlineEnrichment&) = delete;

  // Starts the online workers once (EnrichService::Concurrency().online of
  // them, numbered from 1, as tracked tasks of the pipeline). True when
  // this call started one, or an earlier call did and the pipeline was not
  // stopped.
  bool startOnlineWorkers();
  // Wakes idle workers; never blocks. At most one wake per worker waits.
  void wakeOnlineWorkers();
  // Queues or refreshes the entity's durable job as one unit of the apply
  // writer; true when the entity's job is pending or running afterwards
  // (then onlineEnqueued). False for a blank entity, a completed or failed
  // job without force, a missing entity, or a write error (logged).
  bool enqueueOnline(const base::Context& ctx, const OnlineEnrichJob& job);
  // What follows a queued job: the workers started and woken, the
  // "enrich_pipeline" enqueue event, the queue progress published. For the
  // caller that queued the job inside its own unit.
  void onlineEnqueued(const base::Context& ctx, const OnlineEnrichJob& job);

  // Runs the job once under ctx (the job's context) as worker. With row,
  // the run's final unit also ends the queue row: completed, retried after
  // providerErrorRetryAfter, failed "provider error after N attempts", or
  // deferred to the refused slot; the retry is also taken when ctx ended
  // while the pipeline's context did not. A provider refused a slot past
  // the deadline leaves the timing "deferred" ("beyond_deadline"); such a
  // run writes no verdict and ends with the "enrich_entity" status
  // "deferred".
  OnlineRunAnswer runOnlineEnrichment(const base::Context& ctx, int64_t worker,
                                      OnlineEnrichJob& job,
                                      const graph::OnlineEnrichQueueJob* row = nullptr);

  // Claims a due job as a unit of the apply writer, after a check that
  // takes no lock; nothing when none is due.
  // How long an idle worker waits: until the earliest put-off job is due
  // (a millisecond past it), at most 30 s.
  std::chrono::milliseconds idleWait(const base::Context& ctx) const;
  base::Result<std::optional<graph::OnlineEnrichQueueJob>> claimJob(
      const base::Context& ctx, const std::vector<std::string>& excludedModes);
  // One claimed row: rebuilt, run and ended (see the worker below). False
  // when the pipeline's context ended (the row is left running).
  bool processClaimed(const base::Context& pipelineCtx, int64_t worker,
                      const graph::OnlineEnrichQueueJob& row);

 private:
  struct Run;
  struct Final;

  // A step of a unit on its transaction; adds the entities it changed.
  using CurrentStep = std::function<base::Error(const base::Context&, base::sqlite::Tx&,
                                                std::vector<std::string>& changed)>;
  // How a provider's answer was written.
  struct AnswerWrite {
    bool stored = false;     // false: the entity was gone or the unit did not run
    base::Error cacheErr{};  // the ledger's or the projection's failure
  };

  void onlineWorker(const base::Context& ctx, int64_t worker);
  // Sleeps until a wake or for idleWait; false once ctx ended.
  bool waitForOnlineWork(const base::Context& ctx);
  // One provider task of a run, turn after turn.
  void providerTask(Run& run);
  // Starts the further provider tasks once (run.mu held).
  void tryFanOut(Run& run);
  // One unit that writes artwork and step only while the job's entity
  // exists with the job's type; answers whether it did. Errors: the
  // writer's, the step's.
  base::Result<bool> writeWhileCurrent(const base::Context& ctx, const OnlineEnrichJob& job,
                                       const std::vector<core::Artwork>& artwork,
                                       const CurrentStep& step, std::vector<std::string>& changed);
  // A provider's answer in one unit: its evidence (when found), its ledger
  // row and presentation.
  AnswerWrite recordAnswer(const Run& run, const enrich::Provider& p, const enrich::Result* result,
                           bool found, const base::Error& callErr,
                           const ProviderCacheDecision& decision, const enrich::Input& in);
  // The presentation of a cached result, replayed in one unit.
  base::Error replayCached(const Run& run, const enrich::Provider& p, const enrich::Result& result,
                           const enrich::Input& in);
  // The run's final unit: the apply and the verdict while the entity is
  // current, the row's end.
  base::Error writeFinal(const base::Context& ctx, const OnlineEnrichJob& job, Final& fin);
  // A retry after providerErrorRetryAfter(attempts), else the failure.
  static void setRetry(Final& fin, int64_t attempts, std::string_view failure);
  const PaceClock& paceClock() const;
  bool pipelineDone() const;
  std::vector<std::string> secrets() const;
  void diag(std::string_view kind, bool urgent, base::JsonObject fields) const;
  void publish() const;

  Deps d_;
  ProviderCache cache_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;             // guarded by mu_
  int64_t workers_ = 0;              // guarded by mu_
  int64_t pendingWakes_ = 0;         // guarded by mu_
  std::function<bool()> stopWatch_;  // guarded by mu_; ends the waits with the pipeline
};

// What the run's final unit writes and what it found inside the writer.
struct OnlineEnrichment::Final {
  enum class End { kComplete, kRetry, kFail, kDefer };

  const graph::OnlineEnrichQueueJob* row = nullptr;  // null: no row to end
  const enrich::Result* apply = nullptr;             // applied only while current
  std::string verdict{};                             // empty: none
  std::string verdictError{};
  End end = End::kComplete;
  base::Duration delay{0};
  std::string failure{};
  // Set inside the unit.
  bool current = false;
  core::Entity entity{};
};

}  // namespace orvane::server::pipeline
