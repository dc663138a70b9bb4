// The Server's import: the jobs the import workers run, wired to the
// catalogue, the storage, the group commit, the spool and the progress
// events, and the workers' start and stop.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "graph/browse/version_set_writes.h"
#include "graph/group_commit.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/server.h"

namespace orvane::server {

namespace {
// The first music finalisation after start-up waits this long.
constexpr auto kDelayedMusicFinalization = std::chrono::seconds(30);
}  // namespace

std::string Server::spoolParentDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

void Server::makeMetadataFinalizer() {
  if (Store != nullptr) mainArtistCatalog_ = std::make_unique<StoreMusicMainArtistCatalog>(*Store);
  searchRefresh_ =
      std::make_unique<SearchIndexRefresh>(Store != nullptr, importWorkers_, &librarySearch_);

  MetadataFinalizeServices f;
  f.hasCatalog = Store != nullptr;
  f.scanActive = [this] { return scans_->active(); };
  if (Store != nullptr) {
    f.metadataQueueBusy = [this](const base::Context& ctx) {
      return Store->fileQueues().MetadataQueueBusy(ctx);
    };
    f.queueBusy = [this](const base::Context& ctx, std::string_view table) {
      return Store->fileQueues().queueBusy(ctx, table);
    };
    f.backfillMusicAlbumMainArtistsOnce = [this](const base::Context& ctx) {
      return backfillMusicAlbumMainArtistsOnce(ctx, mainArtistCatalog_.get(), MusicBrainzDS.get());
    };
    f.reconcileMusicVersionSets = [this](const base::Context& ctx) {
      return graph::VersionSets(*Store).ReconcileMusicVersionSets(ctx);
    };
    f.listLibraries = [this](const base::Context& ctx) {
      return Store->libraries().ListLibraries(ctx);
    };
  }
  // The derived reconciliation, the album track counts, the edge repair,
  // the collaborations and the prunes come with the music reconciliation
  // and repairs; until then the finalisation skips them.
  f.enqueueLibraryEnrichment = [this](const base::Context& ctx, bool reset,
                                      const core::Library& library) {
    return scanServices_->enqueueLibraryEnrichment(ctx, reset, library);
  };
  f.wakeImportWorkers = [this] { wakeImportWorkers(); };
  finalizer_ = std::make_unique<MetadataFinalizer>(std::move(f));
}

void Server::invalidateMetadataFinalization() {
  if (finalizer_) finalizer_->invalidateMetadataFinalization();
}

void Server::finalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId) {
  if (finalizer_) finalizer_->finalizeMetadataPassIfIdle(ctx, modeId);
}

void Server::startDelayedMusicFinalization(const base::Context& ctx) {
  maintenanceWG_.Add(1);
  std::thread([this, ctx] {
    if (!ctx.WaitFor(kDelayedMusicFinalization) && !ctx.Done() && !scans_->active()) {
      finalizeMetadataPassIfIdle(ctx, "music");
    }
    maintenanceWG_.Done();
  }).detach();
}

void Server::makeImportServices() {
  // The writes of all music metadata jobs share one writer, a batch at a
  // time, under the server-lifetime context.
  base::Context lifetime = base::Context::Background();
  {
    std::lock_guard<std::mutex> lock(scanRetryMu_);
    lifetime = scanRetryCtx_;
  }
  if (Store != nullptr) {
    metadataWrites_ = std::make_unique<graph::MetadataWriteBatcher>(Store, lifetime);
  }

  MediaProbeJobOptions probe;
  probe.store = Store;
  probe.storage = Storage;
  // The entry point resolved ffprobe already; an empty path means none.
  probe.ffprobe = FFprobe;
  probe.openSlots = &batchOpenSlots_;
  probe.pluginProcessors = [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
    return runPluginProcessors(ctx, req);
  };
  probeJobs_ = std::make_unique<MediaProbeJobs>(std::move(probe));

  auto diag = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
    scanServices_->recordDiagEvent(kind, urgent, std::move(fields));
  };

  MetadataJobServices meta;
  meta.store = Store;
  meta.storage = Storage;
  meta.openSlots = &batchOpenSlots_;
  meta.writes = metadataWrites_.get();
  meta.spool = &spool_;
  meta.probe = [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
    return probeJobs_->probeFileOutput(ctx, req);
  };
  meta.evidenceBatch = metadataScanEvidenceBatch;
  meta.wakeImportWorkers = [this] { wakeImportWorkers(); };
  meta.recordDiagEvent = diag;
  // Embedded covers go to the artwork root.
  meta.import.pictureCacheDir = opts_.ArtworkCacheDir;
  meta.tags.pictureCacheDir = opts_.ArtworkCacheDir;
  metadataJobs_ = std::make_unique<MetadataJobs>(std::move(meta));

  ImportWorkerServices w;
  w.store = Store;
  w.metadataWrites = metadataWrites_.get();
  w.importWorkers = importWorkers_;
  w.analysisWorkers = analysisWorkers_;
  w.activeModes = [this] { return scans_->activeModes(); };
  w.runMetadataJob = [this](const base::Context& ctx, std::string_view jobId,
                            const core::ScanAnalysisRequest& req) {
    return metadataJobs_->runMetadataJob(ctx, jobId, req);
  };
  w.persistMusicValidationRejection = [this](const base::Context& ctx, std::string_view jobId,
                                             const base::Error& outcome,
                                             const core::ScanAnalysisRequest& req) {
    return metadataJobs_->persistMusicValidationRejection(ctx, jobId, outcome, req);
  };
  w.runAnalysisJob = [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
    return probeJobs_->runAnalysisJob(ctx, req);
  };
  // No audio analyser exists yet: music analysis jobs wait.
  w.analysisAvailable = false;
  w.libraryFoldersReachable = [this](const base::Context& ctx, const core::Library& library) {
    return libraryFoldersReachable(ctx, library);
  };
  w.publishProgress = [this](const base::Context& ctx) { importProgress_.Publish(ctx); };
  w.stopProgressTimer = [this] { importProgress_.StopTimer(); };
  w.recordDiagEvent = diag;
  w.windowedWorkAllowed = [this](const base::Context& ctx, std::string_view taskId,
                                 base::Time now) {
    return scheduledTaskAllowsWindowedWork(ctx, Store, taskId, now, base::LocalZone());
  };
  w.invalidateMetadataFinalization = [this] { invalidateMetadataFinalization(); };
  w.finalizeMetadataPassIfIdle = [this](const base::Context& ctx, std::string_view modeId) {
    finalizeMetadataPassIfIdle(ctx, modeId);
  };
  w.metadataFinalizationRunning = [this] { return finalizer_->metadataFinalizationRunning(); };
  w.requestSearchIndexRefresh = [this] { searchRefresh_->requestLibrarySearchIndexRefresh(); };
  w.refreshSearchIndexAfterImport = [this](const base::Context& ctx) {
    return searchRefresh_->refreshLibrarySearchIndexAfterImport(ctx, importWorkers_);
  };
  w.clock = &scanClock_;
  importers_ = std::make_unique<server::ImportWorkers>(std::move(w));
}

void Server::scheduleLibrarySearchIndexRefresh() {
  if (Store == nullptr) return;
  // Under the scan-retry lock, so that a shutdown that cancels the context
  // there finds the task already counted.
  std::lock_guard<std::mutex> lock(scanRetryMu_);
  librarySearch_.scheduleLibrarySearchIndexRefresh(scanRetryCtx_);
}

void Server::startImportWorkers(const base::Context& ctx) {
  if (importers_) importers_->start(ctx);
}

void Server::stopImportWorkers() {
  if (importers_) importers_->stop();
}

}  // namespace orvane::server
