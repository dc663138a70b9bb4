// The import service: the jobs the import workers run, wired to the
// catalogue, the storage, the group commit, the spool and the progress
// events, and the workers' start and stop.
#include "server/import/import_service.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "graph/browse/version_set_writes.h"
#include "graph/libraries/libraries.h"
#include "graph/music/album_track_edges.h"
#include "graph/music/collaborations.h"
#include "graph/music/derived_reconcile.h"
#include "graph/music/fingerprint_identity.h"
#include "graph/music/music.h"
#include "graph/music/orphan_prunes.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "server/schedule/task_schedule.h"

namespace orvane::server::import {

using maintenance::AlbumEdgeRepair;
using maintenance::CollaborationMaterialization;
using maintenance::PruneCounts;
using schedule::scheduledTaskAllowsWindowedWork;
using spool::SpoolCache;

namespace {
// The first music finalisation after start-up waits this long.
constexpr auto kDelayedMusicFinalization = std::chrono::seconds(30);
}  // namespace

// Uses the overload that reports through an error code, so a missing temporary directory gives
// /tmp instead of an exception.
std::string ImportService::spoolParentDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// The clock must not be null, as it is dereferenced here. The other members set in this list read
// s_, so s_ has to be declared before them in the class: declaration order, not the order written
// here, decides which is initialised first.
ImportService::ImportService(Services services)
    : s_(std::move(services)),
      clock_(*s_.clock),
      progress_(s_.store, s_.live, clock_, audioAnalyserAvailable(), s_.activeProviders,
                s_.unreachableServices) {
  // The writes of all music metadata jobs and of the finalisation's
  // catalogue work share one writer, a batch at a time, under the
  // server-lifetime context; made first, since both borrow it.
  if (s_.store != nullptr) {
    // The background context is dereferenced just when there is a store. Without one
    // metadataWrites_ stays null, and the users below receive that null pointer.
    metadataWrites_ = std::make_unique<graph::MetadataWriteBatcher>(s_.store, s_.background->ctx());
  }
  // The music finalisation and the search-index request, which the import
  // workers call; then the workers with the jobs they run (their wake-up
  // queue among them).
  makeMetadataFinalizer();
  makeWorkers();
}

// Workers and the delayed task run callbacks that hold a plain pointer to this object, so both are
// stopped before any member is destroyed. The spool folder is left to removeSpool.
ImportService::~ImportService() {
  stopWorkers();
  Stop();
}

// An empty path means no analyser. The progress events and the workers' analysisAvailable flag
// both take their value from here, so the state reported and the jobs run rest on the same answer.
bool ImportService::audioAnalyserAvailable() const { return !s_.ffmpeg.empty(); }

// Without a callback no scan counts as active, so nothing is held back on that account.
bool ImportService::scanActive() const { return s_.scanActive && s_.scanActive(); }

// Events are dropped when no recorder was given, so callers need not check for one.
void ImportService::diag(std::string_view kind, bool urgent, base::JsonObject fields) {
  if (s_.recordDiagEvent) s_.recordDiagEvent(kind, urgent, std::move(fields));
}

// Collects the steps of the music finalisation as callbacks. Without a store hasCatalog is false
// and the catalogue steps stay unset, so they must not be called then. The callbacks keep the raw
// store pointer, so the store must outlive the finalizer.
void ImportService::makeMetadataFinalizer() {
  graph::Store* store = s_.store;
  // The backfill's setters write as tasks of the metadata writes.
  if (store != nullptr) {
    mainArtistCatalog_ =
        std::make_unique<StoreMusicMainArtistCatalog>(*store, metadataWrites_.get());
  }
  searchRefresh_ =
      std::make_unique<SearchIndexRefresh>(store != nullptr, s_.importWorkers, s_.searchIndex);

  MetadataFinalizeServices f;
  f.hasCatalog = store != nullptr;
  f.scanActive = [this] { return scanActive(); };
  if (store != nullptr) {
    f.metadataQueueBusy = [store](const base::Context& ctx) {
      return store->fileQueues().MetadataQueueBusy(ctx);
    };
    // A job deferred for a later retry does not hold the finalisation back.
    f.queueBusy = [this, store](const base::Context& ctx, std::string_view table) {
      // The window is judged anew at each call. The same waiting jobs can therefore count as due
      // work at one hour and not at another.
      const bool inWindow =
          scheduledTaskAllowsWindowedWork(ctx, store, "metadata_enrichment", clock_.Now());
      return store->fileQueues().queueWorkDue(ctx, table, inWindow);
    };
    f.backfillMusicAlbumMainArtistsOnce = [this](const base::Context& ctx) {
      // The dataset holder is optional, and what it holds is fetched at each run instead of being
      // kept from start-up. The backfill may thus receive a null dataset.
      DatasetStore* musicBrainz = s_.musicBrainz != nullptr ? s_.musicBrainz->get() : nullptr;
      return backfillMusicAlbumMainArtistsOnce(ctx, mainArtistCatalog_.get(), musicBrainz);
    };
    f.reconcileMusicVersionSets = [store](const base::Context& ctx) {
      return graph::VersionSets(*store).ReconcileMusicVersionSets(ctx);
    };
    f.listLibraries = [store](const base::Context& ctx) {
      return store->libraries().ListLibraries(ctx);
    };
    // Written as tasks of the metadata writes (made with the workers).
    f.recomputeAlbumTrackCounts = [this, store](const base::Context& ctx) {
      return store->music().RecomputeAlbumTrackCounts(ctx, metadataWrites_.get());
    };
    f.reconcileMusicLibraryDerived = [this, store](const base::Context& ctx) {
      return graph::reconcileMusicLibraryDerived(ctx, *store, metadataWrites_.get());
    };
  }
  if (store != nullptr) {
    // The tidying after the reconciliation, written as tasks of the
    // metadata writes; the prunes of an idle pass take no age cut-off.
    const auto env = [this, store] { return graph::MusicRepairEnv{*store, metadataWrites_.get()}; };
    // env is captured by value and builds a new environment at each call, so the callback stays
    // valid after this function has returned. It must not be captured by reference, since it is a
    // local.
    f.repairMissingMusicAlbumTrackEdges =
        [env](const base::Context& ctx) -> base::Result<AlbumEdgeRepair> {
      auto r = graph::RepairMissingMusicAlbumTrackEdges(ctx, env());
      if (!r) return r.error();
      // Filled by position: edges first, then albums. Swapping two fields of the same type would
      // compile and quietly exchange the counts.
      return AlbumEdgeRepair{r->edges, r->albums};
    };
    f.materializeMusicArtistCollaborations =
        [env](const base::Context& ctx) -> base::Result<CollaborationMaterialization> {
      auto r = graph::MaterializeMusicArtistCollaborations(ctx, env());
      if (!r) return r.error();
      return CollaborationMaterialization{r->changed, r->edges, r->pairs};
    };
    f.pruneTracklessMusicAlbumGhosts =
        [env](const base::Context& ctx) -> base::Result<PruneCounts> {
      auto r = graph::pruneTracklessMusicAlbumGhosts(ctx, env(), "");
      if (!r) return r.error();
      return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
    };
    // Artists and labels return the same result type, so one helper translates both: an error
    // passes through unchanged, and on success the four counts are copied in the order PruneCounts
    // expects. It captures nothing and is copied into each callback.
    const auto orphans = [](base::Result<graph::OrphanMusicPrune> r) -> base::Result<PruneCounts> {
      if (!r) return r.error();
      return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
    };
    f.pruneOrphanMusicArtists = [env, orphans](const base::Context& ctx) {
      return orphans(graph::pruneOrphanMusicArtists(ctx, env(), ""));
    };
    f.pruneOrphanMusicLabels = [env, orphans](const base::Context& ctx) {
      return orphans(graph::pruneOrphanMusicLabels(ctx, env(), ""));
    };
  }
  f.enqueueLibraryEnrichment = [this](const base::Context& ctx, bool reset,
                                      const core::Library& library) -> base::Result<int64_t> {
    // Without an enrichment callback this reports success with 0 jobs queued, so the finalisation
    // can go on in a server that has none.
    if (!s_.enqueueLibraryEnrichment) return int64_t{0};
    return s_.enqueueLibraryEnrichment(ctx, reset, library);
  };
  f.normalizeMusicGenres = s_.normalizeMusicGenres;
  f.settled = s_.musicSettled;
  // importers_ does not exist yet at this point. The callback looks it up when it runs, so the
  // finalizer must not wake the workers before makeWorkers has finished.
  f.wakeImportWorkers = [this] { wake(); };
  finalizer_ = std::make_unique<MetadataFinalizer>(std::move(f));
}

// Builds in the order of use: the probe jobs, then the metadata jobs that probe through them, then
// the workers that run both. The finalizer and searchRefresh_ must exist already, as worker
// callbacks use them without a null check.
void ImportService::makeWorkers() {
  MediaProbeJobOptions probe;
  probe.store = s_.store;
  probe.storage = s_.storage;
  // The entry point resolved ffprobe already; an empty path means none.
  probe.ffprobe = s_.ffprobe;
  probe.ffmpeg = s_.ffmpeg;
  probe.fpcalc = s_.fpcalc;
  probe.openSlots = s_.openSlots;
  // A borrowed pointer, as in the other two service structs below: metadataWrites_ must live as
  // long as the jobs that write through it, and it is null without a store.
  probe.writes = metadataWrites_.get();
  // The metadata jobs receive the same object, so both kinds of job share one spool.
  probe.spool = &spool_;
  probe.pluginProcessors = s_.pluginProcessors;
  probeJobs_ = std::make_unique<MediaProbeJobs>(std::move(probe));

  auto diagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
    diag(kind, urgent, std::move(fields));
  };

  MetadataJobServices meta;
  meta.store = s_.store;
  meta.storage = s_.storage;
  meta.openSlots = s_.openSlots;
  meta.writes = metadataWrites_.get();
  meta.spool = &spool_;
  // The metadata jobs reach the probe through this service instead of owning a second one, so the
  // tool paths, slots and plugin processors set above hold for their probes as well.
  meta.probe = [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
    return probeJobs_->probeFileOutput(ctx, req);
  };
  meta.evidenceBatch = metadataScanEvidenceBatch;
  meta.wakeImportWorkers = [this] { wake(); };
  meta.recordDiagEvent = diagEvent;
  // Embedded covers go to the artwork root.
  meta.import.pictureCacheDir = s_.artworkCacheDir;
  // The import options and the tag options each carry a cover folder. Both must be set to the same
  // root, or covers would end up in different places depending on the path taken.
  meta.tags.pictureCacheDir = s_.artworkCacheDir;
  metadataJobs_ = std::make_unique<MetadataJobs>(std::move(meta));

  ImportWorkerServices w;
  w.store = s_.store;
  w.metadataWrites = metadataWrites_.get();
  w.importWorkers = s_.importWorkers;
  w.analysisWorkers = s_.analysisWorkers;
  w.retryBaseDelay = s_.importRetryBaseDelay;
  w.activeModes = s_.activeModes;
  w.runMetadataJob = [this](const base::Context& ctx, std::string_view jobId,
                            const core::ScanAnalysisRequest& req) {
    return metadataJobs_->runMetadataJob(ctx, jobId, req);
  };
  // A rejected music file is recorded by the metadata jobs as well, so the outcome of a job and
  // its rejection are written by the same object.
  w.persistMusicValidationRejection = [this](const base::Context& ctx, std::string_view jobId,
                                             const base::Error& outcome,
                                             const core::ScanAnalysisRequest& req) {
    return metadataJobs_->persistMusicValidationRejection(ctx, jobId, outcome, req);
  };
  w.runAnalysisJob = [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
    return probeJobs_->runAnalysisJob(ctx, req);
  };
  // Left unset without a store, because the lookup dereferences it.
  if (s_.store != nullptr) {
    w.fingerprintedTrackEntityIDs = [store = s_.store](const base::Context& ctx,
                                                       std::string_view fileId) {
      return graph::FingerprintedTrackEntityIDs(ctx, *store, fileId);
    };
  }
  // Without ffmpeg a music file's audio cannot be decoded: its analysis
  // jobs wait.
  w.analysisAvailable = audioAnalyserAvailable();
  w.libraryFoldersReachable = s_.libraryFoldersReachable;
  // Goes through the one progress_ object that publishProgress uses too, so events from workers
  // and from other callers share a single rate limit.
  w.publishProgress = [this](const base::Context& ctx) { progress_.Publish(ctx); };
  // Lets the workers end the timer as part of their own stop. A trailing event reads the
  // catalogue, so the timer has to be finished before the catalogue closes.
  w.stopProgressTimer = [this] { progress_.StopTimer(); };
  w.recordDiagEvent = diagEvent;
  graph::Store* store = s_.store;
  // The caller supplies the time and the local zone is passed along with it, so the workers'
  // window hours are those of the server's own zone.
  w.windowedWorkAllowed = [store](const base::Context& ctx, std::string_view taskId,
                                  base::Time now) {
    return scheduledTaskAllowsWindowedWork(ctx, store, taskId, now, base::LocalZone());
  };
  // Invalidation and finalisation go back through this service to the single finalizer, which the
  // delayed start-up run uses as well.
  w.invalidateMetadataFinalization = [this] { invalidateMetadataFinalization(); };
  w.finalizeMetadataPassIfIdle = [this](const base::Context& ctx, std::string_view modeId) {
    finalizeMetadataPassIfIdle(ctx, modeId);
  };
  w.metadataFinalizationRunning = [this] { return finalizer_->metadataFinalizationRunning(); };
  w.startOnlineEnrichmentWorkers = s_.startOnlineEnrichmentWorkers;
  w.wakeOnlineEnrichmentWorkers = s_.wakeOnlineEnrichmentWorkers;
  w.requestSearchIndexRefresh = [this] { searchRefresh_->requestLibrarySearchIndexRefresh(); };
  w.refreshSearchIndexAfterImport = [this](const base::Context& ctx) {
    return searchRefresh_->refreshLibrarySearchIndexAfterImport(ctx, s_.importWorkers);
  };
  w.runArtworkMaterializeJob = s_.runArtworkMaterializeJob;
  w.enrichOneByID = s_.enrichOneByID;
  w.claimEnrichJob = s_.claimEnrichJob;
  w.importWriteFailed = s_.importWriteFailed;
  w.importWritesResumed = s_.importWritesResumed;
  // The workers get the clock that progress_ also runs on, so a test that moves it moves both.
  w.clock = &clock_;
  // The workers hold callbacks into nearly every other member, so this comes last, after all the
  // options above are filled in.
  importers_ = std::make_unique<server::import::ImportWorkers>(std::move(w));
}

// --- workers, progress, spool ---

void ImportService::startWorkers(const base::Context& ctx) { importers_->start(ctx); }

void ImportService::wake() {
  // A wake-up also asks for a search-index refresh (the workers' hook).
  importers_->wake();
}

void ImportService::publishProgress(const base::Context& ctx) { progress_.Publish(ctx); }

bool ImportService::libraryOffline(const base::Context& ctx, std::string_view libraryId) {
  return importers_->libraryOffline(ctx, libraryId);
}

// Gives an empty string while there is no current spool, so callers must be ready for one.
std::string ImportService::currentSpoolDir() const {
  SpoolCache* spool = spool_.current();
  return spool != nullptr ? spool->dir() : std::string();
}

base::Result<graph::ImportQueueStats> ImportService::RuntimeImportQueueStats(
    const base::Context& ctx) {
  // Without a store the answer is a default set of statistics, not an error.
  if (s_.store == nullptr) return graph::ImportQueueStats{};
  return s_.store->fileQueues().ImportQueueStats(ctx);
}

// --- the music finalisation ---

void ImportService::invalidateMetadataFinalization() {
  finalizer_->invalidateMetadataFinalization();
}

void ImportService::finalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId) {
  finalizer_->finalizeMetadataPassIfIdle(ctx, modeId);
}

void ImportService::startDelayedMusicFinalization(const base::Context& ctx) {
  // The wait ends with ctx, or with Stop.
  delayed_.Start(ctx, [this](const base::Context& c) {
    // Goes on after the full 30 seconds, provided that the context has not ended and no scan is
    // active. If a scan is running at that moment, this task ends without finalising and does not
    // try again.
    if (!c.WaitFor(kDelayedMusicFinalization) && !c.Done() && !scanActive()) {
      finalizeMetadataPassIfIdle(c, "music");
    }
  });
}

// --- stop phases ---

void ImportService::stopWorkers() { importers_->stop(); }

// Ends the delayed finalisation alone; the workers have their own phase in stopWorkers.
void ImportService::Stop() { delayed_.Stop(); }

void ImportService::removeSpool() {
  // Having no current spool is normal and leaves nothing to do. A failed removal is logged and not
  // returned, so it cannot interrupt a shutdown. Call this after the workers have stopped, since
  // their jobs use the spool.
  if (SpoolCache* spool = spool_.current()) {
    if (auto err = spool->removeFolder()) base::Logf("spool cleanup: {}", err);
  }
}

}  // namespace orvane::server::import
