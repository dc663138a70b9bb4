// Library scan runs: every scan of the server, whatever asked for it, from
// its request to its recorded end. The request is checked here and handed to
// the scan hub, which runs one scan at a time; the run walks the library
// through its mode inside one checkpointed scan transaction, then marks the
// files the walk did not see, queues the library's enrichment and records
// the end state, with a retry when parts of the library could not be read.
#include "server/scan/library_scan.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/http/events.h"
#include "server/kernel/services.h"
#include "server/scan/scan_folders.h"
#include "server/scan/scan_service.h"
#include "server/scan/scan_sinks.h"
#include "storage/file_uri.h"
#include "storage/resolver.h"

namespace orvane::server::scan {

using http::logEvent;

const base::Error kErrLibraryNotFound = base::Error::Sentinel("library not found");
const base::Error kErrLibraryModeNotInstalled = base::Error::Sentinel("library mode not installed");

namespace {

// The retries after a partial scan: unlimited, from one minute doubling up
// to six hours.
constexpr int64_t kPartialRetryAttemptLimit = 0;
constexpr base::Duration kPartialRetryBaseDelay = std::chrono::seconds(60);
constexpr base::Duration kPartialRetryMaxDelay = std::chrono::hours(6);

bool manualWholeLibrary(const LibraryScanRequest& req) {
  return req.reason == "manual" && req.folderUri.empty();
}

// A report of the run itself: only the library, the phase and the message;
// the hub keeps the mode's counters in it.
core::ScanProgress runReport(const std::string& libraryId, std::string phase,
                             std::string message) {
  core::ScanProgress p;
  p.libraryId = libraryId;
  p.phase = std::move(phase);
  p.message = std::move(message);
  return p;
}

class unbuiltLibraryScanServices final : public LibraryScanServices {
 public:
  using DiagFunc = std::function<void(std::string_view, bool, base::JsonObject)>;
  using RecountFunc = std::function<base::Error(const base::Context&)>;
  unbuiltLibraryScanServices(std::function<void(const base::Context&)> publish,
                             std::function<void()> invalidate, DiagFunc diag, EnqueueFunc enqueue,
                             RecountFunc recount, LinkSoundtracksFunc link)
      : publish_(std::move(publish)),
        invalidate_(std::move(invalidate)),
        diag_(std::move(diag)),
        enqueue_(std::move(enqueue)),
        recount_(std::move(recount)),
        link_(std::move(link)) {}
  void invalidateMetadataFinalization() override {
    if (invalidate_) invalidate_();
  }
  void publishImportQueueProgress(const base::Context& ctx) override {
    if (publish_) publish_(ctx);
  }
  base::Result<int64_t> linkSoundtracks(const base::Context& ctx) override {
    if (!link_) return kErrNotAvailable;
    return link_(ctx);
  }
  base::Error recomputeAlbumTrackCounts(const base::Context& ctx) override {
    if (!recount_) return kErrNotAvailable;
    return recount_(ctx);
  }
  base::Result<int64_t> enqueueLibraryEnrichment(const base::Context& ctx, bool force,
                                                 const core::Library& library) override {
    if (!enqueue_) return int64_t{0};
    return enqueue_(ctx, force, library);
  }
  void recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields) override {
    if (diag_) {
      diag_(kind, urgent, std::move(fields));
    } else {
      logEvent(kind, std::move(fields));
    }
  }

 private:
  std::function<void(const base::Context&)> publish_;
  std::function<void()> invalidate_;
  DiagFunc diag_;
  EnqueueFunc enqueue_;
  RecountFunc recount_;
  LinkSoundtracksFunc link_;
};

}  // namespace

std::unique_ptr<LibraryScanServices> newLibraryScanServices(
    std::function<void(const base::Context&)> publishProgress,
    std::function<void()> invalidateMetadataFinalization,
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent,
    LibraryScanServices::EnqueueFunc enqueueLibraryEnrichment,
    std::function<base::Error(const base::Context&)> recomputeAlbumTrackCounts,
    LibraryScanServices::LinkSoundtracksFunc linkSoundtracks) {
  return std::make_unique<unbuiltLibraryScanServices>(
      std::move(publishProgress), std::move(invalidateMetadataFinalization),
      std::move(recordDiagEvent), std::move(enqueueLibraryEnrichment),
      std::move(recomputeAlbumTrackCounts), std::move(linkSoundtracks));
}

struct ScanService::LibraryScanOutcome {
  std::chrono::steady_clock::time_point started;
  base::Time startedAt;  // on the scan clock
  base::Error err;
  bool partial = false;  // some paths could not be read
  std::vector<graph::ScanPathFailure> failures;
};

// --- request ---

base::Error ScanService::startLibraryScanPath(const std::string& libraryId,
                                              const std::string& reason, const std::string& path) {
  const base::Context bg = base::Context::Background();
  if (s_.store == nullptr) return kErrLibraryNotFound;
  auto found = s_.store->libraries().GetLibrary(bg, libraryId);
  if (!found || !found->has_value()) return kErrLibraryNotFound;

  LibraryScanRequest req;
  req.library = std::move(**found);
  req.reason = reason;
  req.mode = s_.registry != nullptr ? s_.registry->Get(req.library.modeId) : nullptr;
  if (!req.mode) return kErrLibraryModeNotInstalled;

  if (!path.empty()) {
    auto folder = resolvePartialScanFolder(path, req.library);
    if (!folder) return folder.error();
    req.folderUri = folder->uri;
    req.library.folders = {std::move(*folder)};
  }
  if (manualWholeLibrary(req)) cancelLibraryScanRetry(req.library.id);

  base::JsonObject fields{{"library", req.library.id},
                          {"mode", req.library.modeId},
                          {"name", req.library.name},
                          {"reason", req.reason}};
  if (!req.folderUri.empty()) fields["path"] = req.folderUri;
  scanServices_->recordDiagEvent("scan_start", false, std::move(fields));

  const std::string key = scanKey(req.library.id, req.folderUri);
  const std::string id = req.library.id;
  const std::string modeId = req.library.modeId;
  hub_->startKeyMode(
      key, id, modeId,
      [this, req = std::move(req)](const base::Context& ctx, const ScanProgressFunc& progress) {
        return runLibraryScan(ctx, progress, req);
      });
  return base::Error();
}

// --- run ---

base::Error ScanService::runLibraryScan(const base::Context& ctx, const ScanProgressFunc& progress,
                                        const LibraryScanRequest& req) {
  LibraryScanOutcome out;
  out.started = std::chrono::steady_clock::now();
  out.startedAt = clock_.Now();
  core::Library library = req.library;

  // A folder scan's reports name the folder, and say which one when the mode
  // gives no message of its own.
  ScanProgressFunc walkProgress = progress;
  if (!req.folderUri.empty()) {
    walkProgress = [progress, uri = req.folderUri,
                    message = "Scanning " + storage::LocalPath(req.folderUri)](
                       core::ScanProgress p) {
      p.folderUri = uri;
      if (p.message.empty()) p.message = message;
      progress(std::move(p));
    };
  }

  scanServices_->invalidateMetadataFinalization();
  // A manual scan of the whole library starts the retry series afresh.
  if (manualWholeLibrary(req)) {
    if (base::Error err = s_.store->libraries().ClearLibraryScanPartialState(ctx, library.id)) {
      return err;
    }
  }
  prioritizeSparseScanFolders(ctx, library);
  if (base::Error err = s_.store->libraries().BeginLibraryScan(ctx, library.id)) return err;

  walkLibrary(ctx, progress, walkProgress, req, library, out);
  finishLibraryScan(ctx, req, library, out);
  return out.err;
}

void ScanService::walkLibrary(const base::Context& ctx, const ScanProgressFunc& progress,
                              const ScanProgressFunc& walkProgress, const LibraryScanRequest& req,
                              const core::Library& library, LibraryScanOutcome& out) {
  const base::Context bg = base::Context::Background();
  auto opened = s_.store->scanWriters().BeginScanWrite(ctx);
  if (!opened) {
    out.err = opened.error();
    return;
  }
  // Destroying the writer rolls back whatever is not committed.
  std::unique_ptr<graph::ScanWriter> writer = std::move(*opened);
  // What the library holds as the walk begins: the walk compares every file
  // it finds with it, and an unchanged file is then neither written nor
  // queued again.
  auto snapshot = writer->SnapshotLibraryFiles(ctx, library.id);
  if (!snapshot) {
    out.err = snapshot.error();
    return;
  }
  const std::shared_ptr<graph::LibraryFileSnapshot> files = std::move(*snapshot);
  // Once the catalogue itself fails a write (a full disk), every later one
  // fails too: the walk is stopped and the run ends with that error.
  auto walk = base::WithCancel(ctx);
  persistentScanSink sink(*writer, nullptr, files,
                          [cancel = walk.cancel](const base::Error&) { cancel(); });
  folderStatusBuffer statuses;
  auto writeStatus = [this](const base::Context& c, const std::string& folderId,
                            const core::Availability& availability,
                            std::optional<base::Time> seenAt) {
    return s_.store->libraries().SetLibraryFolderAvailability(c, folderId, availability, seenAt);
  };

  core::ScanContext scan;
  scan.library = library;
  const storage::Resolver* resolver = s_.storage;
  scan.storage = [resolver](std::string_view uri) -> base::Result<core::StorageProvider*> {
    if (resolver == nullptr) return base::errorf("no storage provider for {}", uri);
    return resolver->Get(uri);
  };
  scan.sink = &sink;
  scan.progress = [&walkProgress](const core::ScanProgress& p) { walkProgress(p); };
  scan.folderStatus = [&statuses](const base::Context&, const std::string& folderId,
                                  const core::Availability& availability) {
    statuses.record(folderId, availability, base::Time::Now());
  };
  graph::ScanWriter* w = writer.get();
  scan.metadata = [w, &sink](const base::Context& c, const core::ScanAnalysisRequest& r) {
    return sink.NoteWriterError(w->QueueMetadata(c, r));
  };
  scan.analyze = [w, &sink](const base::Context& c, const core::ScanAnalysisRequest& r) {
    return sink.NoteWriterError(w->QueueAnalysis(c, r));
  };
  // Per-entity enrichment requests do nothing: the library's enrichment is
  // queued once after the walk.

  base::Error walked = req.mode->Scan(walk.ctx, scan);
  // The mode went past the files it could not write; the scan does not. The
  // window is rolled back: its files are written whole by the next scan.
  if (base::Error failed = sink.DatabaseFailure()) walked = failed;
  if (walked) {
    (void)writer->Rollback();
    statuses.flush(bg, writeStatus);
    out.err = walked;
    return;
  }
  const auto [metadataCount, analysisCount] = writer->QueuedWorkCounts();
  if (base::Error err = writer->Commit(ctx)) {
    statuses.flush(bg, writeStatus);
    out.err = err;
    return;
  }

  const std::string& id = library.id;
  statuses.flush(ctx, writeStatus);
  scanServices_->invalidateMetadataFinalization();
  progress(runReport(id, "metadata",
                     fmt::format("Published embedded metadata for {} files", metadataCount)));
  progress(runReport(id, "analysis",
                     fmt::format("Published local analysis for {} files", analysisCount)));
  wakeImportWorkersAndPublish();

  if (sink.Incomplete()) {
    // Files under a path that could not be read were not seen either; they
    // keep their status until a retry reads the path.
    out.partial = true;
    out.failures = sink.Failures();
    base::Logf("scan {}: preserving unseen files because {} path(s) failed", id,
               out.failures.size());
  } else {
    base::Error err;
    if (!req.folderUri.empty()) {
      err = markMissingFilesAfterPartialScan(ctx, req.folderUri, sink.Seen(), library);
    } else if (!files->NothingMissing()) {
      // A walk that saw every catalogued file, none of them missing before,
      // has nothing to mark either way.
      err = pruneMissingFilesAfterScan(ctx, sink.Seen(), library);
    }
    if (err) {
      out.err = err;
      return;
    }
  }

  const std::string& modeId = library.modeId;
  if (modeId == "music" || modeId == "games") {
    auto linked = scanServices_->linkSoundtracks(ctx);
    if (linked && *linked > 0) base::Logf("linked {} game soundtrack(s)", *linked);
  }
  if (modeId == "music") (void)scanServices_->recomputeAlbumTrackCounts(ctx);

  progress(runReport(id, "enrichment", "Queueing metadata augmentation"));
  auto queued = scanServices_->enqueueLibraryEnrichment(ctx, false, library);
  if (!queued) {
    base::Logf("enqueue enrich {}: {}", id, queued.error());
  } else if (*queued > 0) {
    base::Logf("queued {} enrichment job(s) for library {}", *queued, id);
  }
  if (out.partial) {
    progress(runReport(id, "partial", fmt::format("{} path(s) need retry", out.failures.size())));
  }
}

// --- finish ---

void ScanService::finishLibraryScan(const base::Context& ctx, const LibraryScanRequest& req,
                                    const core::Library& library, LibraryScanOutcome& out) {
  // The end state is written also after cancellation.
  const base::Context bg = base::Context::Background();
  graph::Libraries& libraries = s_.store->libraries();
  const std::string& id = library.id;
  const auto elapsed = std::chrono::steady_clock::now() - out.started;
  base::JsonObject fields{
      {"library", id},
      {"mode", library.modeId},
      {"duration_ms",
       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
  };
  auto recordError = [&](const base::Error& err) {
    fields["error"] = err.message();
    scanServices_->recordDiagEvent("scan_error", true, fields);
  };

  if (out.err) {
    recordError(out.err);
    // A failed end record leaves the run with its first error.
    (void)libraries.FinishLibraryScan(bg, id, ctx.Done() ? "canceled" : "error",
                                      out.err.message());
  } else if (out.partial) {
    std::vector<graph::ScanPathFailure> failures = out.failures;
    if (failures.empty()) {
      // The mode said only that something was unreadable: retry every folder.
      for (const auto& folder : library.folders) failures.push_back({folder.uri, "scan incomplete"});
    }
    graph::ScanPartialResult r =
        libraries.FinishLibraryScanPartial(bg, id, failures, kPartialRetryAttemptLimit,
                                           kPartialRetryBaseDelay, kPartialRetryMaxDelay);
    if (r.err) {
      out.err = r.err;
      recordError(r.err);
      (void)libraries.FinishLibraryScan(bg, id, "error", r.err.message());
    } else {
      fields["failed_paths"] = static_cast<int64_t>(failures.size());
      fields["retry_attempt"] = r.attempt;
      scanServices_->recordDiagEvent("scan_partial", true, fields);
      if (r.retryAt) scheduleLibraryScanRetry(id, r.attempt, *r.retryAt);
    }
  } else {
    bool ended = false;
    // A complete folder scan says nothing about the library's other folders,
    // so only a whole-library scan ends the retry series.
    if (req.folderUri.empty()) {
      if (base::Error err = libraries.ClearLibraryScanPartialState(bg, id)) {
        out.err = err;
        recordError(err);
        (void)libraries.FinishLibraryScan(bg, id, "error", err.message());
        ended = true;
      } else {
        cancelLibraryScanRetry(id);
      }
    }
    if (!ended) {
      if (base::Error err = libraries.FinishLibraryScan(bg, id, "done", "")) {
        out.err = err;
        recordError(err);
      } else {
        scanServices_->recordDiagEvent("scan_done", false, fields);
      }
    }
  }
  // The schedule passes over a library whose whole scan ran; a partial one
  // has retries of its own.
  if (!out.err && req.folderUri.empty()) {
    std::lock_guard<std::mutex> lock(libraryScannedMu_);
    libraryScannedAt_[id] = out.startedAt;
  }
  wakeImportWorkersAndPublish();
}

void ScanService::wakeImportWorkersAndPublish() {
  wakeImportWorkers();
  scanServices_->publishImportQueueProgress(base::Context::Background());
}

// --- folders and missing files ---

void ScanService::prioritizeSparseScanFolders(const base::Context& ctx, core::Library& library) {
  if (s_.store == nullptr || library.folders.size() <= 1) return;
  auto counts = s_.store->libraries().LibraryFolderFileCounts(ctx, library.id);
  if (!counts) {
    base::Logf("scan folder counts {}: {}", library.id, counts.error());
    return;
  }
  sortFoldersByFileCount(library.folders, *counts);
}

base::Error ScanService::pruneMissingFilesAfterScan(const base::Context& ctx,
                                                    const std::vector<std::string>& seen,
                                                    const core::Library& library) {
  // A folder that cannot be reached lists nothing: its files were not seen
  // but are not gone either.
  auto reachable = foldersReachable(ctx, library);
  if (!reachable) return reachable.error();
  if (!*reachable) return base::Error();
  auto marked = s_.store->libraries().MarkMissingFiles(ctx, library.id, seen);
  return marked ? base::Error() : marked.error();
}

base::Error ScanService::markMissingFilesAfterPartialScan(const base::Context& ctx,
                                                          const std::string& folderUri,
                                                          const std::vector<std::string>& seen,
                                                          const core::Library& library) {
  auto reachable = foldersReachable(ctx, library);
  if (!reachable) return reachable.error();
  if (!*reachable) return base::Error();
  auto marked = s_.store->libraries().MarkMissingFilesUnderURI(ctx, library.id, folderUri, seen);
  return marked ? base::Error() : marked.error();
}

}  // namespace orvane::server::scan
