// The Server's import: the jobs the import workers run, wired to the
// catalogue, the storage, the group commit, the spool and the progress
// events, and the workers' start and stop.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "graph/group_commit.h"
#include "graph/store.h"
#include "server/scheduled_tasks.h"
#include "server/server.h"

namespace orvane::server {

std::string Server::spoolParentDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

void Server::makeImportServices() {
  // The tag imports of all metadata jobs share one writer, a batch at a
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
  meta.persistEvidence = [this](const base::Context& ctx, std::string_view jobId,
                                const core::ScanAnalysisRequest& req) {
    return probeJobs_->persistMetadataScanEvidence(ctx, jobId, req);
  };
  meta.wakeImportWorkers = [this] { wakeImportWorkers(); };
  meta.recordDiagEvent = diag;
  // Embedded covers go to the artwork root.
  meta.import.pictureCacheDir = opts_.ArtworkCacheDir;
  meta.tags.pictureCacheDir = opts_.ArtworkCacheDir;
  metadataJobs_ = std::make_unique<MetadataJobs>(std::move(meta));

  ImportWorkerServices w;
  w.store = Store;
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
  w.clock = &scanClock_;
  importers_ = std::make_unique<server::ImportWorkers>(std::move(w));
}

void Server::startImportWorkers(const base::Context& ctx) {
  if (importers_) importers_->start(ctx);
}

void Server::stopImportWorkers() {
  if (importers_) importers_->stop();
}

}  // namespace orvane::server
