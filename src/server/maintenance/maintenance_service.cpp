// The maintenance service (see maintenance_service.h).
#include "server/maintenance/maintenance_service.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/reports/reports.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/artwork/artwork_hashes.h"
#include "server/artwork/artwork_store.h"
#include "server/kernel/services.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/music_repairs.h"
#include "storage/resolver.h"

namespace orvane::server::maintenance {

using artwork::ArtworkHashContext;
using artwork::BackfillArtworkHashes;

namespace {

// Called while the service's members are still being constructed. The callbacks therefore only
// capture the reference, and must not be invoked before the constructor is done:
// metadataMaintenance() returns a member that is built after the scheduled tasks.
ScheduledTaskServices scheduledTaskServices(const MaintenanceServiceDeps& d,
                                            MaintenanceService& service) {
  ScheduledTaskServices s;
  s.store = d.store;
  s.importWorkers = d.importWorkers;
  s.scanActive = d.scanActive;
  // Sends the start-up task back through the service, so the datasets' lookups are fetched when
  // the task runs and not when it is set up.
  s.startupMaintenance = [&service](const base::Context& ctx, base::Time start) {
    return service.runStartupMaintenance(ctx, start);
  };
  s.metadataMaintenancePass = [&service](const base::Context& ctx) {
    return service.metadataMaintenance().runScheduledMetadataMaintenanceTask(ctx);
  };
  s.runOneMetadataRefreshJob = d.runOneMetadataRefreshJob;
  s.wakeImportWorkers = d.wakeImportWorkers;
  s.publishProgress = d.publishProgress;
  s.recordDiagEvent = d.recordDiagEvent;
  s.artworkRoot = d.artworkCacheDir;
  s.mediaCacheDir = d.mediaCacheDir;
  s.mediaCachePersistent = d.mediaCachePersistent;
  s.currentSpoolDir = d.currentSpoolDir;
  s.tempDir = d.tempDir;
  s.clock = d.clock;
  s.zone = d.zone;
  return s;
}

// The counterpart for the metadata passes. Waking a task and listing the task views go through the
// service to the scheduled tasks, while the scheduled tasks reach the metadata passes the same
// way, so neither object needs a pointer to the other.
MetadataMaintenanceDeps metadataMaintenanceDeps(const MaintenanceServiceDeps& d,
                                                MaintenanceService& service) {
  return MetadataMaintenanceDeps{
      .store = d.store,
      .writes = d.metadataWrites,
      .artworks = d.artworks,
      .registry = d.enrichRegistry,
      .tmdbKeyEnv = d.tmdbKeyEnv,
      .tmdbKeyBundled = d.tmdbKeyBundled,
      .scanActive = d.scanActive,
      .invalidateMetadataFinalization = d.invalidateMetadataFinalization,
      .wakeImportWorkers = d.wakeImportWorkers,
      .wakeScheduledTask = [&service](std::string_view id) { service.wakeScheduledTask(id); },
      .publishProgress = d.publishProgress,
      .recordDiagEvent = d.recordDiagEvent,
      .taskViews = [&service](const base::Context& ctx,
                              base::Time now) { return service.scheduledTasks().views(ctx, now); },
      .clock = d.clock,
      .zone = d.zone};
}

}  // namespace

// Members are built in the order the class declares them. d_ has to stay ahead of the other two,
// because both builders read from it and not from the moved-out parameter.
MaintenanceService::MaintenanceService(MaintenanceServiceDeps deps)
    : d_(std::move(deps)),
      scheduledTasks_(scheduledTaskServices(d_, *this)),
      metadata_(metadataMaintenanceDeps(d_, *this)) {}

// The threads have to be joined before the members go. Destroying a std::thread that is still
// joinable ends the process.
MaintenanceService::~MaintenanceService() { Stop(); }

// Collects the hooks afresh for each maintenance run. They are copied from the dependencies,
// except for the wake call, which captures this service and so must not outlive it.
MaintenanceFollowUps MaintenanceService::followUps() {
  MaintenanceFollowUps f;
  f.invalidateMetadataFinalization = d_.invalidateMetadataFinalization;
  f.finalizeMetadataPassIfIdle = d_.finalizeMetadataPassIfIdle;
  f.wakeImportWorkers = d_.wakeImportWorkers;
  f.wakeScheduledTask = [this](std::string_view taskId) { wakeScheduledTask(taskId); };
  f.scanActive = d_.scanActive;
  f.runProviderPresentationRebuild = d_.runProviderPresentationRebuild;
  f.metadataWrites = d_.metadataWrites;
  f.genreTaxonomy = d_.genreTaxonomy;
  return f;
}

// The dataset is asked for on each call, so one opened later is found by the next run. The cast
// gives null both for a null dataset and for one of another kind.
IMDbLookup* MaintenanceService::imdbLookup() {
  return d_.imdb ? dynamic_cast<IMDbLookup*>(d_.imdb()) : nullptr;
}

MusicBrainzLookup* MaintenanceService::musicBrainzLookup() {
  return d_.musicBrainz ? dynamic_cast<MusicBrainzLookup*>(d_.musicBrainz()) : nullptr;
}

// Has no result to pass on, so the caller cannot tell a skipped repair from a finished one.
void MaintenanceService::runPreScanStartupMaintenance(const base::Context& ctx) {
  if (d_.store == nullptr) return;
  RunPreScanStartupMaintenance(ctx, StoreStartupMaintenanceContext(
                                        *d_.store, imdbLookup(), musicBrainzLookup(), followUps()));
}

base::Error MaintenanceService::runStartupMaintenance(const base::Context& ctx, base::Time cutoff) {
  if (d_.store == nullptr) return {};
  const StartupMaintenanceContext mc =
      StoreStartupMaintenanceContext(*d_.store, imdbLookup(), musicBrainzLookup(), followUps());
  // The steps' outcome is condensed into one error value, which the scheduled task hands on as its
  // result.
  return StartupMaintenanceWarning(RunStartupMaintenance(ctx, mc, cutoff));
}

void MaintenanceService::startScheduledTasks(const base::Context& ctx, base::Time start) {
  std::lock_guard lock(mu_);
  // Checked under the mutex that Stop holds while it sets the flag, so a start either comes first
  // and is waited for, or does nothing.
  if (stopped_) return;
  scheduledTasks_.start(ctx, start, loops_);
}

// Takes no lock on purpose of order: Stop holds mu_ while it waits for the loop, so a task that
// wakes another one during the shutdown must not need that mutex.
void MaintenanceService::wakeScheduledTask(std::string_view taskId) {
  scheduledTasks_.wake(taskId);
}

void MaintenanceService::startDuplicateFilmIdentityMerge() {
  if (d_.store == nullptr) return;
  std::lock_guard lock(mu_);
  // A thread that has finished stays joinable until it is joined, so this also refuses a second
  // merge after the first one is done.
  if (stopped_ || merge_.joinable()) return;
  // The thread captures the store pointer and not the service. The store must stay open until Stop
  // has joined it.
  merge_ = std::thread([store = d_.store] {
    graph::IdentityReconcileResult r = store->reports().ReconcileAllEntityExternalIdentities(
        base::Context::Background(), "movies.movie", {"imdb", "tmdb"});
    // Nobody waits for a result here, so an error is only logged, and a run that merged nothing
    // leaves no line.
    if (r.err) {
      base::Logf("movie identity repair: {}", r.err);
    } else if (r.merged > 0) {
      base::Logf("merged {} duplicate movie identity record(s)", r.merged);
    }
  });
}

base::Result<int64_t> MaintenanceService::backfillArtworkHashes(const base::Context& ctx) {
  // With an artwork store its own hash context is used, and the slots and cache folder set up
  // below do not come into play.
  if (d_.artworks != nullptr) return BackfillArtworkHashes(d_.artworks->hashContext(), ctx);
  ArtworkHashContext a{.store = d_.store,
                       .storage = d_.storage,
                       .batchOpenSlots = d_.batchOpenSlots,
                       .localReadSlots = artworkReadSlots_,
                       .artworkCacheDir = d_.artworkCacheDir};
  // Without the artwork store a remote picture gets no hash, as when its
  // fetch fails.
  return BackfillArtworkHashes(a, ctx);
}

base::Result<std::vector<BackfillReport>> MaintenanceService::Backfill(
    const base::Context& ctx, const std::string& filter, const BackfillProgress& progress) {
  std::vector<BackfillReport> reports;
  graph::Store* store = d_.store;
  // Without a store the result is an empty list and not an error.
  if (store == nullptr) return reports;

  // Copied into the two queue callbacks below, so both share the same store, wake call and
  // progress call.
  const ImportQueueHooks queues{
      .store = store,
      .wakeWorkers = d_.wakeImportWorkers,
      .publishProgress = d_.publishBackfillProgress,
  };
  BackfillServices s;
  s.listLibraries = [store](const base::Context& c) { return store->libraries().ListLibraries(c); };
  // Without a registry each mode comes back null, so backfillLibraries has to deal with a library
  // whose mode is not there.
  s.mode = [registry = d_.registry](const std::string& id) -> std::shared_ptr<core::ServerMode> {
    return registry != nullptr ? registry->Get(id) : nullptr;
  };
  s.storage = [resolver =
                   d_.storage](std::string_view uri) -> base::Result<core::StorageProvider*> {
    // A missing resolver becomes an error that names the address asked for, so no null resolver is
    // ever called.
    if (resolver == nullptr) return base::errorf("no storage provider for {}", uri);
    return resolver->Get(uri);
  };
  s.sink = &store->catalog();
  s.analyze = [queues](const base::Context& c, const core::ScanAnalysisRequest& r) {
    return analyzeOnImport(queues, c, r);
  };
  s.enrich = [queues](const base::Context& c, const std::string& id) {
    return enrichOnImport(queues, c, id);
  };
  s.repairMusicArtists = [this, store](const base::Context& c) -> base::Result<ArtistRepairCounts> {
    return repairMusicArtists(c, *store, d_.metadataWrites, musicBrainzLookup());
  };
  s.enqueueLibraryEnrichment = [this](const base::Context& c, const core::Library& library) {
    // An empty hook counts as success, so a service without enrichment can still finish the
    // backfill.
    if (!d_.enqueueLibraryEnrichment) return base::Error();
    // Passing false leaves earlier jobs as they are. The number of queued jobs is dropped and only
    // a failure is handed on.
    auto queued = d_.enqueueLibraryEnrichment(c, false, library);
    return queued ? base::Error() : queued.error();
  };
  s.queueStats = [store](const base::Context& c) {
    return store->fileQueues().ImportQueueStats(c);
  };
  s.backfillArtworkHashes = [this](const base::Context& c) { return backfillArtworkHashes(c); };

  // On an error the reports gathered so far are discarded and the caller receives the error alone.
  // The libraries handled before it are not undone here.
  if (base::Error err = backfillLibraries(ctx, s, filter, progress, reports)) return err;
  return reports;
}

ConsoleRepairs MaintenanceService::consoleRepairs() {
  std::function<base::Result<base::JsonObject>(const base::Context&)> repair;
  // Without a store the function stays empty, so whoever uses the repairs must test it before
  // calling. The other two are set in either case.
  if (d_.store != nullptr) {
    repair = [this](const base::Context& ctx) -> base::Result<base::JsonObject> {
      // The lookup is fetched when the job runs, so a dataset opened after this object was made is
      // still used.
      auto counts = repairMusicArtists(ctx, *d_.store, d_.metadataWrites, musicBrainzLookup());
      if (!counts) return counts.error();
      return artistRepairEventFields(*counts);
    };
  }
  return ConsoleRepairs{.repairMusicArtists = std::move(repair),
                        .backfillArtworkHashes =
                            [this](const base::Context& ctx) { return backfillArtworkHashes(ctx); },
                        .reindex = [this](const base::Context& ctx,
                                          const std::string& libraryId) -> base::Result<int64_t> {
                          // The library id serves as the filter, and no progress callback is
                          // given. The number returned is that of library reports, so 1 for a
                          // single library that was re-imported.
                          auto reports = Backfill(ctx, libraryId, nullptr);
                          if (!reports) return reports.error();
                          return static_cast<int64_t>(reports->size());
                        }};
}

void MaintenanceService::stopConsoleJobs() {
  consoleJobs_.stop();
  metadata_.stop();
}

// The mutex is held to the end, so a second caller waits until the first has finished. The threads
// waited for here must therefore never lock mu_.
void MaintenanceService::Stop() {
  std::lock_guard lock(mu_);
  // Set before anything is waited for, so that no loop or merge can start once the shutdown has
  // begun.
  stopped_ = true;
  stopConsoleJobs();
  // The loop's context is normally over already (the owner cancels the
  // background context first); this ends it in any case.
  scheduledTasks_.stop();
  // Must follow the stop call above, since without it the wait could last as long as the loop's
  // context does.
  loops_.Wait();
  // The merge is waited for and not cancelled, so Stop can take as long as the merge does. After
  // the join the thread is no longer joinable, and a repeated Stop passes over it.
  if (merge_.joinable()) merge_.join();
}

}  // namespace orvane::server::maintenance
