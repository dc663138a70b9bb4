// The local stage of enrichment: the job body that enriches one entity from
// the durable enrichment queue, the pass over the registry's providers it
// runs, and the drain workers that add to the import workers' enrichment
// lanes until the configured local concurrency is reached.
//
// A job reads everything it needs and calls its providers without any lock;
// then it writes as ONE unit of the pipeline's apply writer: the tidied
// artwork's hashes, each provider's evidence, ledger row and presentation
// source, the application of the merged result (identity, review state,
// edges), the entity's online job when the online gate asks for one, the
// entity's verdict (unless the online job was queued) and the job's
// completion. A unit that fails rolls the whole job back; the job is then
// failed (a later enqueue of the entity runs it again), or, when the write
// met a storage fault (a full disk), given back to pending: nothing is
// ever half done.
//
// The pass runs the local providers only (the staged path) when the mode
// has a network provider and the server has import workers; the online
// stage then runs the network ones. Otherwise (the legacy path) it runs
// every provider itself, pacing the network ones by the one-second ticker.
//
// Thread safety: every operation may be called from any thread at once, for
// different entities; the queue's claim hands each job to one worker. The
// hooks of Deps must be safe from any thread.
#pragma once

#include <atomic>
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
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "server/artwork/artwork_hashes.h"
#include "server/enrich/apply_unit.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/enrich_ticker.h"
#include "server/enrich/online_job.h"
#include "server/enrich/provider_cache.h"
#include "server/enrich/rate_buckets.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// True when the local pass runs the provider: never a "plug-in." provider;
// always an offline one ("nfo", "localmusic", "imdbdatasets",
// "imdb_datasets", "acousticbrainz"); otherwise every provider that is not
// a network provider.
bool isLocalProvider(const enrich::Provider* provider);

// Waits before a provider call; answers the time waited, or the context's
// error (the pass then ends).
using ProviderWait = std::function<base::Error(const base::Context&, const enrich::Provider&,
                                               bool network, base::Duration& waited)>;
// The wait of the legacy pass: none for a provider that is not a network
// provider; else the next tick of ticker (one tick per waiter).
ProviderWait tickerProviderWait(EnrichTicker* ticker);

// A write step of a job's unit on its transaction; adds the entities whose
// browse rows it changed.
using JobTxStep = std::function<base::Error(const base::Context&, base::sqlite::Tx&,
                                            std::vector<std::string>& changed)>;

// Everything one job writes, gathered by the pass and written in one unit.
struct JobWrites {
  // Picture rows the projections add (through the writer, before the steps).
  std::vector<core::Artwork> artwork{};
  std::vector<JobTxStep> steps{};
  // The projections the steps apply, for what follows the commit.
  std::vector<ProviderProjection> projections{};
};

// What a pass found.
struct PassOutcome {
  enrich::Result result{};
  bool found = false;         // some provider contributed, by a call or the cache
  bool networkError = false;  // a network provider's call (or its recording) failed
  // The online gate's job for the entity; nothing when it needs none.
  std::optional<OnlineEnrichJob> onlineJob{};
};

class LocalEnrichment {
 public:
  struct Deps {
    graph::Store* store = nullptr;    // null: every job does nothing
    EnrichService* service = nullptr;  // the pipeline and its apply writer; null: as above
    // The current provider registry; empty or null: jobs do nothing.
    std::function<std::shared_ptr<const enrich::Registry>()> registry{};
    // The import workers (the lanes that run jobs too) and whether the
    // server has an import wake queue.
    int64_t importWorkers = 0;
    bool importWakeQueue = false;
    // The modes a library scan runs in now; their jobs are not claimed.
    std::function<std::vector<std::string>()> activeModes{};
    // The server's one-second ticker; null: a job with a network provider
    // makes its own.
    EnrichTicker* ticker = nullptr;
    // The rate-limit buckets the requests of a network provider the pass
    // runs wait for; null: not paced beyond the ticker.
    ProviderLimiters* limiters = nullptr;
    ProviderCacheOptions cache{};
    // The artwork readers that hash an entity's pictures before its unit.
    artwork::ArtworkHashContext artwork{};
    // Applies the merged result inside the job's unit (identity, review
    // state, edges), given the rows of the related entities' pictures,
    // prepared before the unit; empty: nothing is applied.
    std::function<base::Error(const base::Context&, graph::ScanWriter&, const enrich::Result&,
                              const core::Entity&, const PrepareArtworkFunc& preparedArtwork)>
        applyResult{};
    // Adds an album's local tracks to its input; empty: nothing added.
    std::function<void(const base::Context&, enrich::Input&)> injectAlbumTrackCount{};
    // The online gate, asked after the staged pass: the online job to queue
    // when the entity still lacks something, given the registry, the pass's
    // result (null when it found nothing), whether it found something, force
    // and the input (onlineGateJob). Writes nothing: the job's unit queues
    // the answer. Empty: nothing is queued.
    std::function<std::optional<OnlineEnrichJob>(const base::Context&, const enrich::Registry&,
                                                 const enrich::Result* local, bool found,
                                                 bool force, const enrich::Input&)>
        onlineGate{};
    // Called after a job's unit committed in which the queue took the
    // gate's job (starts or wakes the online stage's workers, records its
    // event, publishes its progress). Empty: nothing.
    std::function<void(const base::Context&, const OnlineEnrichJob&)> onlineQueued{};
    std::function<void()> wakeOnlineWorkers{};
    std::function<void(const base::Context&)> publishImportQueueProgress{};
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent{};
    // After a job whose pass found something committed: the television
    // episode batches of a show or season (TVEpisodeBatches), given the
    // registry, whether the pass was paced (its mode has network providers:
    // the online stage fetches the batches then), the entity and the
    // pass's result. Empty: none.
    std::function<void(const base::Context&, const enrich::Registry&, bool paced,
                       const core::Entity&, const enrich::Result&)>
        applyTVEpisodeBatches{};
  };

  explicit LocalEnrichment(Deps deps);
  LocalEnrichment(const LocalEnrichment&) = delete;
  LocalEnrichment& operator=(const LocalEnrichment&) = delete;

  // The job body: enriches the job's entity and completes the job inside
  // its unit (also when there was nothing to do). Errors (the caller fails
  // the job): the entity's or its file's read, the unit's write.
  base::Error enrichOneByID(const base::Context& ctx, const graph::EnrichQueueJob& job);

  // The staged or legacy pass for in (see above), the drain started first;
  // after the staged pass the online gate's job joins the outcome. Writes
  // nothing: what the pass wrote goes to writes.
  PassOutcome enrichEntity(const base::Context& ctx, EnrichTicker* limiter, bool hasArtwork,
                           const enrich::Registry& registry, bool force, const enrich::Input& in,
                           JobWrites& writes);
  // One pass over the mode's providers: filter empty runs every provider,
  // wait empty waits for none; label names the pass in events.
  PassOutcome enrichEntityProviders(const base::Context& ctx, bool hasArtwork,
                                    const enrich::Registry& registry,
                                    const std::function<bool(const enrich::Provider&)>& filter,
                                    const ProviderWait& wait, std::string_view label,
                                    const enrich::Input& in, JobWrites& writes);

  // Starts the drain workers unless a drain runs: the configured local
  // total minus the import workers, as tracked tasks of the pipeline.
  void startEnrichLocalDrain(const base::Context& ctx);
  // Claims a due job (maintenance-window jobs included) as a unit of the
  // apply writer, after a check that takes no lock; nothing when none is
  // due. The same unit first gives back the jobs released (releaseJob);
  // when it fails they wait for the next claim.
  base::Result<std::optional<graph::EnrichQueueJob>> claimJob(
      const base::Context& ctx, bool windowOpen, const std::vector<std::string>& excluded);
  // A claimed job whose write met a storage fault: the next claim's unit
  // gives it back (EnrichQueues::ReleaseClaimedEnrichJobs), counting no
  // failure. A drain worker that meets one stops; the next drain, or an
  // import lane's claim, writes the release once writes pass.
  void releaseJob(std::string_view jobId, const base::Error& err);

  // The drain's counters since construction.
  int64_t drainRunning() const { return localRunning_.load(); }
  int64_t drainCompleted() const { return localCompleted_.load(); }
  int64_t drainFailed() const { return localFailed_.load(); }

 private:
  void runEnrichLocalDrainWorker(const base::Context& ctx, int64_t index);
  // Writes the job's unit: the artwork cleanup, the steps, the apply of
  // result when given, the season's mark, the online job when given (queued
  // tells whether the queue took it), the verdict (unless it is empty or
  // the online job was queued) and the job's completion.
  base::Error writeJob(const base::Context& ctx, const graph::EnrichQueueJob& job,
                       const core::Entity& entity, JobWrites& writes,
                       const enrich::Result* result, std::string_view seasonMark,
                       std::string_view verdict, std::string_view verdictError,
                       const OnlineEnrichJob* online = nullptr, bool* queued = nullptr);
  void diag(std::string_view kind, bool urgent, base::JsonObject fields) const;

  Deps d_;
  ProviderCache cache_;
  std::mutex localMu_;
  bool localDraining_ = false;  // guarded by localMu_
  std::vector<graph::EnrichJobRelease> releases_;  // guarded by localMu_
  std::atomic<int64_t> localRunning_{0};
  std::atomic<int64_t> localCompleted_{0};
  std::atomic<int64_t> localFailed_{0};
};

}  // namespace orvane::server::pipeline
