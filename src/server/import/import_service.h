// The import service: the import workers and the jobs they run (the file
// metadata jobs with their group commit, the media probes), the music
// metadata pass finalisation and its delayed first run, the spool of
// music-file copies, the queue progress events, the search-index refresh
// the workers drive and the import queue statistics. It owns the workers and
// its one delayed task; it borrows the catalogue, the storage, the open
// slots, the clock, the search index and the server's background context,
// and reaches the scans only through the functions it is given.
//
// Thread safety: every public call is safe from any thread, except
// startWorkers (once, from the start-up task) and the stop phases, which the
// shutdown calls from one thread in their order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "graph/scan/group_commit.h"
#include "graph/queues.h"
#include "server/http/bounded_open.h"
#include "server/import/album_main_artists.h"
#include "server/import/import_queue.h"
#include "server/import/import_workers.h"
#include "server/import/media_probe_job.h"
#include "server/import/metadata_finalize.h"
#include "server/import/metadata_job.h"
#include "server/import/search_index_refresh.h"
#include "server/kernel/background.h"
#include "server/kernel/services.h"
#include "server/scan/scan_retry.h"
#include "server/spool/spool_cache.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::import {

class ImportService {
 public:
  using DiagFunc = std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;

  // What the service uses. Everything borrowed must outlive the service; the
  // functions may be empty where said and are called from the workers'
  // tasks.
  struct Services {
    graph::Store* store = nullptr;               // may be null: the workers never start
    const storage::Resolver* storage = nullptr;  // may be null
    std::string ffprobe;                         // empty: no media probe
    // The resolved ffmpeg and fpcalc of the audio analysis. Without ffmpeg
    // music analysis jobs stay pending; without fpcalc tracks get no
    // fingerprint.
    std::string ffmpeg;
    std::string fpcalc;
    std::string artworkCacheDir;                 // where embedded covers go; may be empty
    int64_t importWorkers = 0;                   // already normalised (0..32)
    int64_t analysisWorkers = 0;                 // already normalised (0..8, at most the above)
    // The base of the failed import jobs' retry delays (importRetryDelay).
    base::Duration importRetryBaseDelay = kImportRetryBaseDelay;
    const http::OpenSlots* openSlots = nullptr;  // the background open slots; may be null
    scan::ScanClock* clock = nullptr;            // required
    BackgroundContext* background = nullptr;     // required; cancelled by the shutdown
    LiveHub* live = nullptr;                     // the "queue" events; may be null
    LibrarySearchIndex* searchIndex = nullptr;   // may be null: the refresh is never taken
    // The MusicBrainz dataset's slot, read when the finalisation runs; may
    // be null.
    const std::unique_ptr<DatasetStore>* musicBrainz = nullptr;
    // The scans' side: whether one runs or waits, the modes being scanned
    // and the library's enrichment. Each may be empty (no scan, no modes,
    // nothing queued).
    std::function<bool()> scanActive;
    std::function<std::vector<std::string>()> activeModes;
    std::function<base::Result<int64_t>(const base::Context&, bool reset, const core::Library&)>
        enqueueLibraryEnrichment;
    // The music finalisation's genre step (MetadataFinalizeServices);
    // empty: not in this build.
    std::function<base::Result<int64_t>(const base::Context&)> normalizeMusicGenres;
    // Called when the music finalisation settled an import (see
    // MetadataFinalizeServices::settled); empty: nothing.
    std::function<void()> musicSettled;
    DiagFunc recordDiagEvent;  // empty: not recorded
    // The processor plug-ins of one analysed file; empty: none.
    std::function<base::Error(const base::Context&, const core::ScanAnalysisRequest&)>
        pluginProcessors;
    // The folder probe of a library; empty: every library counts as
    // reachable.
    std::function<base::Result<bool>(const base::Context&, const core::Library&)>
        libraryFoldersReachable;
    // Claims and runs one artwork materialisation job (the artwork store's);
    // empty: the artwork lane claims nothing.
    std::function<LaneResult(const base::Context&)> runArtworkMaterializeJob;
    // The local enrichment job (the enrichment pipeline's), which completes
    // the job itself; empty: the enrichment lanes claim nothing.
    std::function<base::Error(const base::Context&, const graph::EnrichQueueJob&)> enrichOneByID;
    // The pipeline's claim of a due enrichment job (ImportWorkerServices).
    std::function<base::Result<std::optional<graph::EnrichQueueJob>>(
        const base::Context&, bool windowOpen, const std::vector<std::string>& excluded)>
        claimEnrichJob;
    // The online enrichment stage's workers: started with the import
    // workers, woken after each finished analysis and local enrichment job.
    // Either may be empty.
    std::function<void()> startOnlineEnrichmentWorkers;
    std::function<void()> wakeOnlineEnrichmentWorkers;
    // The active metadata providers, whose due retries the queue figures
    // count; empty: none.
    std::function<std::vector<std::string>()> activeProviders;
    // Told when a library's import meets a storage fault, and when writes
    // pass again (ImportWorkerServices); either may be empty.
    std::function<void(std::string_view libraryId, const base::Error& err)> importWriteFailed;
    std::function<void(const std::vector<std::string>& libraryIds)> importWritesResumed;
    // The outside services unreachable now, which the queue figures list;
    // empty: none.
    UnreachableServicesFunc unreachableServices;
  };

  explicit ImportService(Services services);
  ~ImportService();  // stopWorkers, then Stop
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

  int64_t ImportWorkers() const { return s_.importWorkers; }
  // The metadata jobs' batch writer, lent to the enrichment pipeline, whose
  // units share its batches; null without a catalogue. Lives as long as
  // the service.
  graph::MetadataWriteBatcher* metadataWrites() { return metadataWrites_.get(); }
  int64_t AnalysisWorkers() const { return s_.analysisWorkers; }
  // Whether music files' audio can be analysed: ffmpeg resolved.
  bool audioAnalyserAvailable() const;

  // The start-up step "import workers": the queue repairs, then the
  // workers. Runs once, from the start-up task.
  void startWorkers(const base::Context& ctx);
  // Requests a search-index refresh and wakes the workers; never waits.
  void wake();
  // Publishes the import queues' progress (throttled "queue" events).
  void publishProgress(const base::Context& ctx);
  // True when the workers find the library offline (their cached
  // reachability).
  bool libraryOffline(const base::Context& ctx, std::string_view libraryId);
  // The spool's folder when one was made; empty otherwise.
  std::string currentSpoolDir() const;
  // The durable queues' figures, as the queue routes show them; empty
  // figures without a catalogue.
  base::Result<graph::ImportQueueStats> RuntimeImportQueueStats(const base::Context& ctx);

  // The music metadata pass finalisation (metadata_finalize.h): marking it
  // stale and running it when the import is idle, on the caller's task.
  void invalidateMetadataFinalization();
  void finalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId);
  // The start-up step "delayed music finalisation": 30 s later, unless ctx
  // ended, Stop ran or a scan runs or waits, the finalisation; on a thread of
  // the service.
  void startDelayedMusicFinalization(const base::Context& ctx);

  // The parent folder of the spool (and of a temporary media cache): the
  // system's temporary folder.
  static std::string spoolParentDir();

  // --- the shutdown's phases, in this order, after the background context
  // was cancelled ---

  // Stops the workers (cancel, wake, wait), returns their running jobs to
  // pending and stops the progress timer. Idempotent.
  void stopWorkers();
  // Joins the delayed finalisation. Idempotent.
  void Stop();
  // Removes the spool folder, now that no worker can use it.
  void removeSpool();

 private:
  void makeMetadataFinalizer();
  void makeWorkers();
  void diag(std::string_view kind, bool urgent, base::JsonObject fields);
  bool scanActive() const;

  const Services s_;
  scan::ScanClock& clock_;

  ImportQueueProgress progress_;
  spool::SpoolSlot spool_{spool::SpoolOptions{.parentDir = spoolParentDir()}};
  std::unique_ptr<graph::MetadataWriteBatcher> metadataWrites_;
  std::unique_ptr<MediaProbeJobs> probeJobs_;
  std::unique_ptr<MetadataJobs> metadataJobs_;
  // The finalisation and the deferred search-index refresh request; both
  // outlive the workers that call them.
  std::unique_ptr<StoreMusicMainArtistCatalog> mainArtistCatalog_;
  std::unique_ptr<MetadataFinalizer> finalizer_;
  std::unique_ptr<SearchIndexRefresh> searchRefresh_;
  std::unique_ptr<server::import::ImportWorkers> importers_;

  BackgroundTask delayed_;  // the delayed music finalisation
};

}  // namespace orvane::server::import
