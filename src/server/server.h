// The Server: the one long-lived object of a running media server. It holds
// the shared references (catalogue, mode registry, storage, web files), the
// services of the subsystems that hang off the HTTP layer, the background
// context and the task counters of everything it starts, and the route
// families: one handler object per family, each given the services it uses,
// bound to their patterns by the route table (Handler). The entry point
// makes exactly one with
// NewWithOptions after the catalogue is open and calls Shutdown once when
// the process is told to stop.
//
// Thread safety: the references set at construction and the fields the
// entry point sets before serving (Diag, HealthReports,
// AccountAccessChanged) are read without locks from any thread; each other
// field is guarded by the mutex named beside it. Handler() may be called
// from any thread; its handler serves requests concurrently. Shutdown is
// called by one thread; later calls do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/progress.h"
#include "playback/probe_for_file.h"
#include "graph/group_commit.h"
#include "graph/queues.h"
#include "enrich/registry.h"
#include "enrich/secure_client.h"
#include "server/access/access_audit.h"
#include "server/routes/activity.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/bounded_open.h"
#include "server/access/confinement.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"
#include "server/import/import_queue.h"
#include "server/import/import_workers.h"
#include "server/scan/library_health.h"
#include "server/scan/library_scan.h"
#include "server/http/live_hub.h"
#include "server/play/media_jobs.h"
#include "server/import/media_probe_job.h"
#include "server/import/metadata_finalize.h"
#include "server/import/metadata_job.h"
#include "server/routes/routes_activity.h"
#include "server/routes/routes_artwork.h"
#include "server/routes/routes_auth.h"
#include "server/routes/routes_browse.h"
#include "server/routes/routes_collections.h"
#include "server/routes/routes_console.h"
#include "server/routes/routes_coverage.h"
#include "server/routes/routes_search.h"
#include "server/routes/library_search.h"
#include "server/routes/routes_health.h"
#include "server/routes/routes_health_report.h"
#include "server/routes/routes_devices.h"
#include "server/routes/routes_diag.h"
#include "server/routes/routes_favicon.h"
#include "server/routes/routes_entity_detail.h"
#include "server/routes/routes_entity_list.h"
#include "server/routes/routes_fs.h"
#include "server/routes/routes_home.h"
#include "server/routes/routes_household.h"
#include "server/routes/routes_hydrate.h"
#include "server/routes/routes_libraries.h"
#include "server/routes/routes_markers.h"
#include "server/routes/routes_play_events.h"
#include "server/routes/routes_playback.h"
#include "server/play/playback_service.h"
#include "server/routes/routes_playback_assets.h"
#include "server/routes/routes_prewarm.h"
#include "server/routes/routes_plugins.h"
#include "server/routes/routes_playstate.h"
#include "server/routes/routes_progress.h"
#include "server/routes/routes_reference.h"
#include "server/routes/routes_profiles.h"
#include "server/routes/routes_remote_access.h"
#include "server/routes/routes_scans.h"
#include "server/routes/routes_settings.h"
#include "server/routes/routes_smb.h"
#include "server/routes/routes_subtitles.h"
#include "server/routes/routes_tracks.h"
#include "server/routes/routes_trickplay.h"
#include "server/routes/routes_unmatched.h"
#include "server/routes/routes_version_sets.h"
#include "server/routes/routes_ws.h"
#include "server/routes/routes_zones.h"
#include "server/scan/scan_hub.h"
#include "server/scan/scan_retry.h"
#include "server/scan/scan_schedule.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/import/search_index_refresh.h"
#include "server/services.h"
#include "server/import/spool_cache.h"
#include "server/maintenance/maintenance_service.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/scan/storage_warm.h"
#include "server/http/stream_events.h"
#include "server/routes/support_bundle.h"
#include "server/play/transcode_proxy.h"
#include "server/http/web_files.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server {

// The options NewWithOptions takes. The maintenance subcommand passes only
// ImportWorkers and the tool paths.
struct ServerOptions {
  // Requested import workers: negative means none, 0 the environment
  // default (ImportWorkersEnv), positive is capped at 32.
  int64_t ImportWorkers = 0;
  std::string FFmpeg;   // path of ffmpeg; empty when not found
  std::string FFprobe;  // path of ffprobe; empty when not found
  std::string FPcalc;   // path of fpcalc; empty when not found
  std::string PluginDir;
  // Run the start-up task in the background; otherwise NewWithOptions runs
  // it before returning.
  bool AsyncStart = false;
  std::string IMDbIndexPath;     // empty: no IMDb dataset
  std::string DiscogsIndexPath;  // empty: no Discogs dataset
  std::string DiscogsDumpDir;
  std::string MusicBrainzIndexPath;  // empty: no MusicBrainz dataset
  std::string MusicBrainzDumpDir;
  std::string StorageWarmCachePath;
  // The pool of background storage opens (two at a time) when the program
  // shares it with the warm-up that runs before the Server exists; absent:
  // the Server makes its own.
  std::optional<OpenSlots> BatchOpenSlots;
  // The user's home folder, where the folder browser starts; empty: "/".
  std::string HomeDir;
  // Persistent media cache; empty means a temporary one removed at shutdown.
  std::string MediaCacheDir;
  // Playback ffmpeg processes that may run at once ("playback.max_transcodes");
  // 0: half the processor cores, at least 1.
  int64_t MaxTranscodes = 0;

  // --- from the process environment, read by the program at start-up ---
  std::string ImportWorkersEnv;    // QUORVEX_IMPORT_WORKERS as set
  std::string AnalysisWorkersEnv;  // QUORVEX_ANALYSIS_WORKERS as set
  std::string HealthNonce;         // QUORVEX_HEALTH_NONCE, kept as given
  std::string VideoEncoderEnv;     // QUORVEX_VIDEO_ENCODER: the preferred video encoder
  // The artwork cache root before links are resolved: QUORVEX_ARTWORK_DIR,
  // else the user's directory joined with "quorvex/artwork"; empty: none.
  std::string ArtworkCacheDir;
  std::string ReleaseHealthTimeout;  // ORVANE_RELEASE_HEALTH_TIMEOUT as set
  // The origins the CORS layer and the cross-site check allow
  // (corsOriginConfig of the origin variables).
  std::vector<std::string> CORSOrigins;
  ProviderKeyEnv ProviderKeys;
  // The clock of the scan retries, the start-up resumption and the scan
  // schedule; borrowed, must outlive the Server. Null: the system clock.
  ScanClock* Clock = nullptr;
};

// The requested import worker count normalised: negative 0, positive at
// most 32, 0 the environment default (configuredImportWorkerCount of env).
int64_t normalizeImportWorkerCount(int64_t requested, std::string_view env);

class Server {
 public:
  ~Server();  // runs Shutdown when it has not run yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the route table, wrapped in the request log and
  // CORS. Building it starts the once-per-server background work of the
  // handler. The handler borrows this Server, which must outlive it.
  server::Handler Handler();
  // The route multiplexer alone, without CORS and the request log: every
  // pattern bound to its family's handler (routes.cpp).
  Router BuildRouter();

  // Stops everything the Server started, in a fixed order, and joins every
  // task it counted. Requests may still arrive while it runs. Must run
  // before the catalogue store is closed.
  void Shutdown();

  // Whether remote callers are admitted (the access layer asks on every
  // remote request).
  bool RemoteAccessEnabled() const { return remoteAccessEnabled_.load(); }
  // Closes the live-hub sockets and stops the streams of the callers that
  // match: called when their access has been taken away (a revoked session
  // or device, a disabled or deleted user, remote access switched off).
  void endCallerConnections(const CallerMatch& match);
  // The hooks of this Server that the pairing routes and the
  // authentication middleware take: the owner check, the remote-access
  // switch, the end of a revoked session's connections and the household
  // user of an account token. The rest of each is the caller's to set.
  AuthRouteOptions authRouteOptions();
  AuthMiddlewareOptions authMiddlewareOptions();
  // The playback service: sessions, ffmpeg capabilities, the transcoders'
  // inputs, HLS, piped audio, the media cache and its jobs.
  PlaybackService& playback() { return playbackService_; }
  int64_t ImportWorkers() const { return importWorkers_; }
  int64_t AnalysisWorkers() const { return analysisWorkers_; }
  // The options the Server was built with.
  const ServerOptions& Options() const { return opts_; }

  // --- references fixed at construction (read without locks) ---
  graph::Store* const Store;                    // may be null
  modes::Registry* const Registry;              // may be null
  const storage::Resolver* const Storage;       // may be null
  const std::shared_ptr<const WebFiles> WebFS;  // null in the maintenance subcommand
  const std::string Version;
  // Absent until the plug-in subsystem makes its manager.
  std::unique_ptr<PluginManager> Plugins;
  const std::string FFmpeg;
  const std::string FFprobe;
  const std::string FPcalc;
  // Reference datasets, absent until the dataset subsystem opens them.
  std::unique_ptr<DatasetStore> IMDb;
  std::unique_ptr<DatasetStore> DiscogsDS;
  std::unique_ptr<DatasetStore> MusicBrainzDS;

  // --- set by the entry point after construction, before serving ---
  SessionLog* Diag = nullptr;                  // borrowed; may be null
  HealthReporter* HealthReports = nullptr;     // borrowed; may be null
  std::function<void()> AccountAccessChanged;  // may be empty
  // The pairing service whose devices the owner lists and revokes;
  // borrowed, may be null (the device routes then answer 503).
  auth::Auth* Pairing = nullptr;
  // The SMB share settings and their secret store; borrowed, may be null
  // (the SMB share routes then answer 503).
  SMBShares* SMB = nullptr;

  // --- access control ---

  // Who may see and play what, per request (the route gates use it).
  AccessControl& Access() { return access_; }
  // The household user of an accepted account token ("" for none); given to
  // the authentication middleware.
  std::string ResolveAccountUser(const base::Context& ctx, const AccountClaims& claims) const {
    return access_.ResolveAccountUser(ctx, claims);
  }

  // --- storage reachability and open slots ---

  // Reachability of storage (see StorageProbes).
  base::Result<bool> storagePathReachable(const base::Context& ctx, std::string_view location,
                                          bool wantDir) const {
    return probes_.storagePathReachable(ctx, location, wantDir);
  }
  base::Result<bool> streamRootReachable(const base::Context& ctx, const std::string& root) {
    return probes_.streamRootReachable(ctx, root);
  }
  base::Result<bool> libraryFoldersReachable(const base::Context& ctx,
                                             const core::Library& library) const {
    return probes_.libraryFoldersReachable(ctx, library);
  }
  // The process's open slot pools: 4 for opens a client waits for, 2 for
  // background work.
  const OpenSlots& interactiveOpenSlots() const { return interactiveOpenSlots_; }
  const OpenSlots& batchOpenSlots() const { return batchOpenSlots_; }
  // Starts the storage warm-up loop (StorageWarmer::Start); Shutdown stops
  // it. The entry point calls it once, right after construction.
  void StartStorageSessionWarmLoop() { storageWarm_.Start(); }
  // The warm-up and the library reachability cache, for tests.
  StorageWarmer& storageWarmerForTest() { return storageWarm_; }
  LibraryHealth& libraryHealthForTest() { return libraryHealth_; }
  // Test seam: the bound of the stream routes' interactive opens (8 s).
  void setInteractiveOpenBoundForTest(std::chrono::nanoseconds bound) {
    streams_.setInteractiveOpenBoundForTest(bound);
  }
  // Test seam: the clock of the trickplay routes' failure memory.
  void setTrickplayClockForTest(std::function<base::Time()> now) {
    trickplay_.setClockForTest(std::move(now));
  }

  // --- enrichment ---

  // Builds a new provider registry (enrich_registry.h) and swaps it in whole
  // under the enrichment lock; a caller holding the previous one keeps it.
  // The constructor runs it once. Safe from any thread.
  void reloadEnrich();
  // The current provider registry; never null. Safe from any thread.
  std::shared_ptr<const enrich::Registry> enrichRegistry();
  // --- diagnostic and stream events, the media probe ---

  // Records a diagnostic (stream) event in its ring and the process log;
  // stream events also go to the hub topic "stream". urgent raises the
  // session log's upload signal when one is open (stream_events.h).
  void recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields) {
    streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
  }
  void recordStreamEvent(std::string_view kind, bool urgent, base::JsonObject fields) {
    streamEvents_.recordStreamEvent(kind, urgent, std::move(fields));
  }
  StreamEvents& streamEvents() { return streamEvents_; }

  // --- maintenance, runtime figures, plug-in processors ---

  // The maintenance service: start-up maintenance, scheduled tasks,
  // backfills and console repairs.
  MaintenanceService& maintenance() { return maintenanceService_; }

  // The durable queues' figures, as the queue routes show them.
  base::Result<graph::ImportQueueStats> RuntimeImportQueueStats(const base::Context& ctx);
  // Scans and live playback sessions at now (UTC), for the health checks.
  RuntimeHealth RuntimeHealthSnapshot(base::Time now);
  // The admin activity table: the playback paths note their sessions here.
  ActivityTracker& activity() { return activity_; }
  std::vector<ActivitySession> activitySnapshot(base::Time now) {
    return activity_.activitySnapshot(now);
  }

  // Stores processor plug-in output for one analysed file: the plug-in
  // manager's runs, each with a provenance record and its observations.
  // Nothing happens without a plug-in manager or catalogue.
  base::Error runPluginProcessors(const base::Context& ctx, const core::ScanAnalysisRequest& req);

  // Test seams: the support-bundle collector and its time limit (0 or less
  // means 45 s). Production code never calls them.
  void setSupportBundleCollectorForTest(std::shared_ptr<SupportDiagnostics> collector,
                                        base::Duration timeout) {
    supportBundle_.setSupportBundleCollectorForTest(std::move(collector), timeout);
  }
  // The plug-in manager and processor evidence store, for tests.
  void setPluginsForTest(std::unique_ptr<PluginManager> plugins);
  void setProcessorEvidenceForTest(ProcessorEvidence* evidence) { processorEvidence_ = evidence; }

  // Library scans (library_scan.cpp): every scan of the server, whatever
  // asked for it, starts here. reason is "manual", "scheduled",
  // "partial_retry", "resume" or "migration"; path is empty for a
  // whole-library scan. Errors only for a request that cannot start.
  base::Error startLibraryScanPath(const std::string& libraryId, const std::string& reason,
                                   const std::string& path);

  // Scan retries and resumption (scan_retry.cpp).
  void scheduleLibraryScanRetry(const std::string& libraryId, int64_t attempt, base::Time retryAt);
  void cancelLibraryScanRetry(const std::string& libraryId);
  void stopLibraryScanRetries();
  void resumeInterruptedScans(const base::Context& ctx);

  // The library scan schedule (scan_schedule.cpp). The effective schedule
  // and its settings view (defaults when the settings cannot be read); the
  // loop, started once with the background context, checks 30 s after it
  // starts, then every 60 s or when woken, until the context ends; one check
  // requests a scheduled scan of every reachable library when a pass is due
  // at now, except the libraries whose own scan since makes them not due.
  LibraryScanConfig libraryScanConfig(const base::Context& ctx);
  LibraryScanView libraryScanView(const base::Context& ctx);
  void startLibraryScanScheduler(const base::Context& ctx);
  void tryScheduledLibraryScan(const base::Context& ctx, base::Time now);

  // Test seams: the function every retry, resumption, scheduled and manual
  // scan request goes to instead of startLibraryScanPath (empty: that one
  // again), and the scan hub.
  void setScanStarterForTest(ScanStarter start);
  ScanHub& scansForTest() { return *scans_; }
  // The live hub (tests watch its registrations and publish through it).
  Hub& liveHubForTest() { return *hub_; }

  // The start-up step "import workers" (import_service.cpp): the queue
  // repairs, then the workers. Runs once, from the start-up task.
  void startImportWorkers(const base::Context& ctx);
  // The start-up step "library search-index refresh": the index's start-up
  // refresh with the scan-retry context, unless that has ended.
  void scheduleLibrarySearchIndexRefresh();

  // The music metadata pass finalisation (metadata_finalize.h): marking it
  // stale and running it when the import is idle. Safe from any thread; the
  // run happens on the caller's task.
  void invalidateMetadataFinalization();
  void finalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId);
  // The start-up step "delayed music finalisation": 30 s later, unless the
  // background context ended or a scan runs or waits, the finalisation;
  // counted in maintenanceWG_.
  void startDelayedMusicFinalization(const base::Context& ctx);

 private:
  friend std::unique_ptr<Server> NewWithOptions(graph::Store*, modes::Registry*,
                                                const storage::Resolver*,
                                                std::shared_ptr<const WebFiles>, std::string,
                                                ServerOptions);

  Server(graph::Store* store, modes::Registry* registry, const storage::Resolver* storage,
         std::shared_ptr<const WebFiles> web, std::string version, const ServerOptions& opts);

  // Construction and start-up (server.cpp).
  void readRemoteAccessSetting();
  void runStartupTask(const base::Context& ctx, base::Time start);
  void scanFinished();
  void wakeImportWorkers();
  PluginHost* pluginHost() const;

  const ServerOptions opts_;
  const std::string healthNonce_;

  // Living-home warm-up, started once by Handler().
  base::Once livingWarmOnce_;

  // The live hub, made with the Server and closed last by Shutdown.
  std::unique_ptr<Hub> hub_ = std::make_unique<Hub>();
  // Where the server's own publications go: the hub, or a recorder in tests.
  LiveHub* live_ = hub_.get();
  // The byte answers being sent to remote callers (streams, artwork,
  // trickplay, subtitles, playback assets).
  OpenStreams openStreams_;
  // The diagnostic and stream event rings (streamMu inside); stream events
  // go to live_, urgent ones raise Diag. Declared before everything that
  // records into them, so that it outlives their last runs.
  StreamEvents streamEvents_{live_, Diag};
  std::unique_ptr<ScanHub> scans_;  // has its own mutex

  // Library scan runs (library_scan.cpp).
  friend class LibraryScanTestPeer;  // tests swap the live hub and the scan services
  struct LibraryScanOutcome;         // what the walk left for the finish step
  // The run the scan hub executes for one checked request; its error
  // becomes the hub's final phase.
  base::Error runLibraryScan(const base::Context& ctx, const ScanProgressFunc& progress,
                             const LibraryScanRequest& req);
  // Opens the writer, walks through the mode, commits and publishes; the
  // walk's outcome goes into out.
  void walkLibrary(const base::Context& ctx, const ScanProgressFunc& progress,
                   const ScanProgressFunc& walkProgress, const LibraryScanRequest& req,
                   const core::Library& library, LibraryScanOutcome& out);
  // Records the scan's end state, events and retry; may replace out's error.
  void finishLibraryScan(const base::Context& ctx, const LibraryScanRequest& req,
                         const core::Library& library, LibraryScanOutcome& out);
  // Reorders the library's folders: fewest catalogued files first.
  void prioritizeSparseScanFolders(const base::Context& ctx, core::Library& library);
  // Marks the unseen files of a whole library, or of one folder, missing
  // when its storage is reachable.
  base::Error pruneMissingFilesAfterScan(const base::Context& ctx,
                                         const std::vector<std::string>& seen,
                                         const core::Library& library);
  base::Error markMissingFilesAfterPartialScan(const base::Context& ctx,
                                               const std::string& folderUri,
                                               const std::vector<std::string>& seen,
                                               const core::Library& library);
  // Wakes the import workers and publishes the queues' progress.
  void wakeImportWorkersAndPublish();
  std::unique_ptr<LibraryScanServices> scanServices_ = newLibraryScanServices(
      [this](const base::Context& ctx) { importProgress_.Publish(ctx); },
      [this] { invalidateMetadataFinalization(); },
      [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
      });


  // Scan retries and the scan schedule (scan_retry.cpp, scan_schedule.cpp).
  struct ScheduledScanRetry {
    std::unique_ptr<ScanTimer> timer;
    uint64_t token = 0;  // unique for every scheduled retry
  };
  // Every scan request of the Server (routes, retries, resumption,
  // schedule) goes through here.
  base::Error requestLibraryScan(const std::string& libraryId, const std::string& reason,
                                 const std::string& path);
  // Runs work unless shutdown has begun, counted in scanTimerWG_; false when
  // it did not run.
  bool runScanTimerWork(const std::function<void()>& work);
  void runLibraryScanSchedule(const base::Context& ctx);
  // Whether the import workers find the library offline (their cached
  // reachability); false without them.
  bool libraryOffline(const base::Context& ctx, const std::string& libraryId);
  // When the library's last whole-library scan that did not fail began, on
  // the scan clock, in this process; nothing when none did.
  std::optional<base::Time> libraryScannedAt(const std::string& libraryId);
  std::mutex libraryScannedMu_;
  std::map<std::string, base::Time> libraryScannedAt_;  // guarded by libraryScannedMu_

  const std::unique_ptr<ScanClock> systemScanClock_ = NewSystemScanClock();
  ScanClock& scanClock_ = opts_.Clock != nullptr ? *opts_.Clock : *systemScanClock_;
  LibraryScanSchedule libraryScanSchedule_{scanClock_};  // has its own mutex
  // Guarded by scanRetryMu_ (declared below, with the background context).
  std::map<std::string, ScheduledScanRetry> scanRetryTimers_;
  uint64_t scanRetryTokens_ = 0;
  std::unique_ptr<ScanTimer> resumeTimer_;
  ScanStarter scanStarter_;
  // The timer work under way (retries, resumption, schedule signals).
  base::WaitGroup scanTimerWG_;
  // The re-enrichment steps, shared with the runs the hub may still hold.
  const std::shared_ptr<ReEnrichmentWork> reEnrichWork_ =
      std::make_shared<UnavailableReEnrichmentWork>();

  // Has its own mutex; publishes through liveForward_ (declared below, used
  // only once requests arrive).
  ActivityTracker activity_{ActivityOptions{
      .store = Store,
      .live = &liveForward_,
      .now = [this] { return scanClock_.Now(); },
      .activeProfile = [this](const Request& r) { return activeProfiles_.activeProfileID(r); },
      .diag = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
      }}};

  // The background context: the start-up task and every long-lived loop
  // take it; cancelled by the scan-retry stop in Shutdown.
  std::mutex scanRetryMu_;
  base::Context scanRetryCtx_ = base::Context::Background();  // guarded by scanRetryMu_
  base::CancelFunc scanRetryCancel_;  // guarded by scanRetryMu_; cleared once called

  // The enrichment provider registry, replaced whole on every reload and
  // never changed once published (readers keep the one they took).
  std::shared_ptr<const enrich::Registry> enrich_;  // guarded by enrichMu_
  std::mutex enrichMu_;

  base::WaitGroup startupWG_;
  // The access-audit writer, the scan schedule loop and the delayed music
  // finalisation; Shutdown waits for them right after the maintenance
  // service's own loops.
  base::WaitGroup maintenanceWG_;
  std::thread startupThread_;

  // Import workers: their count and the analysis lane size (the workers
  // themselves are made below, with the jobs they run).
  int64_t importWorkers_ = 0;
  int64_t analysisWorkers_ = 0;

  std::string storageWarmCachePath_;

  std::atomic<bool> remoteAccessEnabled_{true};

  base::Once shutdownOnce_;

  // Storage reachability and the open slot pools.
  StorageProbes probes_{Storage};
  OpenSlots interactiveOpenSlots_{4};
  OpenSlots batchOpenSlots_{opts_.BatchOpenSlots.value_or(OpenSlots(2))};
  // The library list's reachability cache; its refreshes stop in Shutdown.
  LibraryHealth libraryHealth_{Storage, scanClock_};

  ProcessorEvidence* processorEvidence_ = nullptr;  // the catalogue's, once it has one

  // --- import (import_service.cpp): the queue progress events, the group
  // commit of the tag imports, the spool, the jobs and the workers that run
  // them. Made by the constructor after everything they borrow; Shutdown
  // stops the workers before any of them goes.
  // The progress events go wherever live_ points at the time.
  class LiveForward final : public LiveHub {
   public:
    explicit LiveForward(LiveHub* const& target) : target_(target) {}
    void Publish(std::string_view topic, const base::JsonValue& data) override {
      target_->Publish(topic, data);
    }
    void CloseAll() override {}

   private:
    LiveHub* const& target_;
  };
  LiveForward liveForward_{live_};
  ImportQueueProgress importProgress_{Store, &liveForward_, scanClock_};
  static std::string spoolParentDir();  // the system's temporary folder
  SpoolSlot spool_{SpoolOptions{.parentDir = spoolParentDir()}};
  std::unique_ptr<graph::MetadataWriteBatcher> metadataWrites_;
  std::unique_ptr<MediaProbeJobs> probeJobs_;
  std::unique_ptr<MetadataJobs> metadataJobs_;
  // The music metadata pass finalisation and the deferred search-index
  // refresh request; both outlive the workers that call them.
  std::unique_ptr<StoreMusicMainArtistCatalog> mainArtistCatalog_;
  std::unique_ptr<MetadataFinalizer> finalizer_;
  // The library search and its index refreshes; Shutdown stops them before
  // the scans and the import workers.
  LibrarySearch librarySearch_{LibrarySearchServices{
      .store = Store,
      .scanActive = [this] { return scans_ != nullptr && scans_->active(); },
      .wakeImportWorkers = [this] { wakeImportWorkers(); }}};
  std::unique_ptr<SearchIndexRefresh> searchRefresh_;
  std::unique_ptr<server::ImportWorkers> importers_;
  // Makes the members above; called once by the constructor.
  void makeImportServices();
  void makeMetadataFinalizer();
  // Stops them, returns their running jobs to pending and removes the spool.
  void stopImportWorkers();

  // The storage warm-up loop: started by the entry point, stopped in
  // Shutdown. It skips the libraries the import workers find offline.
  StorageWarmer storageWarm_{StorageWarmer::Options{
      .store = Store,
      .resolver = Storage,
      .slots = batchOpenSlots_,
      .cachePath = opts_.StorageWarmCachePath,
      .libraryOffline =
          [this](const base::Context& ctx, std::string_view libraryId) {
            return importers_ != nullptr && importers_->libraryOffline(ctx, libraryId);
          },
      .waitTick = nullptr}};

  // --- access control: the policy and the audit queue (its writer starts
  // with the constructor, counted in maintenanceWG_) ---
  AccessControl access_{Store, AccountAccessChanged};
  // Which profile a request acts for, and the PIN activations behind it.
  ActiveProfiles activeProfiles_{Store};
  AccessAudit audit_{Store, [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                       streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
                     }};

  // --- playback: every plan handed out, kept in memory with its idle and
  // lifetime clocks, the transcoders and the media cache; Shutdown stops
  // the sessions first of all and removes a temporary media cache late ---
  PlaybackService playbackService_{PlaybackServiceDeps{
      .store = Store,
      .storage = Storage,
      .ffmpeg = FFmpeg,
      .ffprobe = FFprobe,
      .mediaCacheDir = opts_.MediaCacheDir,
      .tempDir = spoolParentDir(),
      .maxTranscodes = opts_.MaxTranscodes,
      .videoEncoderOverride = opts_.VideoEncoderEnv,
      .clock = std::make_unique<PlaybackClock>(scanClock_),
      .interactiveSlots = interactiveOpenSlots_,
      .resolve =
          [this](const base::Context& ctx, const std::string& entityId, const std::string& fileId,
                 const std::map<std::string, bool>* allowed) {
            auto t = streams_.resolveStreamTargetFile(ctx, entityId, fileId, allowed);
            return playback::ResolvedSource{.path = std::move(t.path),
                                            .file = std::move(t.file),
                                            .status = t.status,
                                            .error = std::move(t.error)};
          },
      .streamEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            streamEvents_.recordStreamEvent(kind, urgent, std::move(fields));
          }}};
  // --- maintenance: the start-up maintenance, the scheduled tasks, the
  // backfills and the console repairs; Shutdown stops the console jobs
  // before the scans and joins the loops with the other long-lived ones ---
  MaintenanceService maintenanceService_{MaintenanceServiceDeps{
      .store = Store,
      .registry = Registry,
      .storage = Storage,
      .batchOpenSlots = batchOpenSlots_,
      .artworkCacheDir = opts_.ArtworkCacheDir,
      .importWorkers = normalizeImportWorkerCount(opts_.ImportWorkers, opts_.ImportWorkersEnv),
      .mediaCacheDir = playbackService_.MediaCacheDir(),
      .mediaCachePersistent = playbackService_.MediaCachePersistent(),
      .tempDir = spoolParentDir(),
      .clock = &scanClock_,
      .imdb = [this] { return IMDb.get(); },
      .scanActive = [this] { return scans_ != nullptr && scans_->active(); },
      .invalidateMetadataFinalization = [this] { invalidateMetadataFinalization(); },
      .finalizeMetadataPassIfIdle =
          [this](const base::Context& ctx, std::string_view modeId) {
            finalizeMetadataPassIfIdle(ctx, modeId);
          },
      .wakeImportWorkers = [this] { wakeImportWorkers(); },
      .publishProgress = [this](const base::Context& ctx) { importProgress_.Publish(ctx); },
      .publishBackfillProgress =
          [this](const base::Context&) {
            scanServices_->publishImportQueueProgress(base::Context::Background());
          },
      .enqueueLibraryEnrichment =
          [this](const base::Context& ctx, bool reset, const core::Library& library) {
            return scanServices_->enqueueLibraryEnrichment(ctx, reset, library);
          },
      .recordDiagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            scanServices_->recordDiagEvent(kind, urgent, std::move(fields));
          },
      .currentSpoolDir =
          [this] {
            SpoolCache* spool = spool_.current();
            return spool != nullptr ? spool->dir() : std::string();
          }}};

  // --- the route families, each given the services it uses ---
  // Declared after everything they borrow. The support bundle comes last,
  // so that its background task is joined first on destruction.
  HealthRoutes health_{Registry, Version, healthNonce_};
  LibraryRoutes libraries_{Store, Registry, Storage, access_, libraryHealth_,
                           [this](const std::string& id) {
                             scans_->Stop(id);
                             cancelLibraryScanRetry(id);
                           }};
  FSRoutes fsRoutes_{opts_.HomeDir};
  StreamRoutes streams_{Store,
                       Storage,
                       probes_,
                       interactiveOpenSlots_,
                       access_,
                       audit_,
                       activity_,
                       StreamPlayback{.sessions = &playbackService_.sessions(),
                                      .profiles = &activeProfiles_,
                                      .streamEvent =
                                          [this](std::string_view kind, bool urgent,
                                                 base::JsonObject fields) {
                                            streamEvents_.recordStreamEvent(kind, urgent,
                                                                            std::move(fields));
                                          }},
                       &openStreams_};
  PlaybackRoutes playback_{PlaybackRoutes::Services{.store = Store,
                                                    .storage = Storage,
                                                    .streams = &streams_,
                                                    .prober = &playbackService_.videoProber(),
                                                    .sessions = &playbackService_.sessions(),
                                                    .profiles = &activeProfiles_,
                                                    .ffmpeg = FFmpeg}};
  TrackRoutes tracks_{streams_, playbackService_.videoProber(), Storage};
  // The generated assets: HLS and the piped audio stream.
  PlaybackAssetRoutes playbackAssets_{PlaybackAssetRoutes::Services{
      .sessions = &playbackService_.sessions(),
      .playback = &playback_,
      .hls = &playbackService_.hls(),
      .activity = &activity_,
      .openStreams = &openStreams_,
      .serveAudio =
          [this](ResponseWriter& w, Request& r,
                 const std::shared_ptr<playback::playbackSession>& session) {
            playbackService_.audio().servePlaybackAudio(w, r, session);
          }}};
  MarkerRoutes markers_{Store, streams_};
  TrickplayRoutes trickplay_{TrickplayRoutes::Services{.streams = &streams_,
                                                      .prober = &playbackService_.videoProber(),
                                                      .jobs = &playbackService_.mediaJobs(),
                                                      .ffmpeg = FFmpeg,
                                                      .now = [this] { return scanClock_.Now(); }}};
  SubtitleRoutes subtitles_{SubtitleRoutes::Services{
      .streams = &streams_,
      .prober = &playbackService_.videoProber(),
      .storage = Storage,
      .jobs = &playbackService_.mediaJobs(),
      .converter = {.ffmpeg = FFmpeg,
                    .storage = Storage,
                    .inputs = playbackService_.transcodeInputs(),
                    .slots = interactiveOpenSlots_},
      .streamEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        streamEvents_.recordStreamEvent(kind, urgent, std::move(fields));
      },
      .openStreams = &openStreams_}};
  // Stopped by Shutdown right after the playback sessions.
  PrewarmRoutes prewarm_{PrewarmRoutes::Services{
      .store = Store,
      .storage = Storage,
      .streams = &streams_,
      .slots = batchOpenSlots_,
      .mountedPath = {},
      .diagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
          }}};
  DiagRoutes diag_{streamEvents_, diagSources()};
  DiagSources diagSources();
  ArtworkRoutes artwork_{Store, streams_, opts_.ArtworkCacheDir};
  HomeRoutes home_{Registry, access_};
  SettingsRoutes settings_{
      Store, opts_.ProviderKeys, &libraryScanSchedule_,
      SettingsTaskHooks{.views =
                            [this](const base::Context& ctx) {
                              return maintenanceService_.scheduledTasks().views(ctx,
                                                                                scanClock_.Now());
                            },
                        .wake =
                            [this](std::string_view id) {
                              maintenanceService_.wakeScheduledTask(id);
                            }},
      [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
      }};
  ScanRoutes scanRoutes_{Store, scans_,
                         [this](const std::string& id, const std::string& reason,
                                const std::string& path) {
                           return requestLibraryScan(id, reason, path);
                         },
                         reEnrichWork_,
                         [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                           streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
                         }};
  PluginRoutes plugins_{Plugins, Registry,
                        [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                          streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
                        }};
  HealthReportRoutes healthReport_{HealthReports, opts_.ReleaseHealthTimeout};
  WebSocketRoutes ws_{*hub_, access_};
  DeviceRoutes devices_{Pairing, [this](const CallerMatch& m) { endCallerConnections(m); }};
  HouseholdRoutes household_{Store, access_, AccountAccessChanged,
                             [this](const CallerMatch& m) { endCallerConnections(m); }};
  ProfileRoutes profiles_{Store, access_, activeProfiles_};
  EntityListRoutes entityList_{Store, access_, activeProfiles_,
                               [this] { return scanClock_.Now(); }};
  PlayStateRoutes playState_{Store, access_, activeProfiles_};
  ProgressRoutes progress_{Store, access_, activeProfiles_, activity_, &liveForward_,
                           [this] { return scanClock_.Now(); }};
  PlayEventRoutes playEvents_{Store, activeProfiles_, activity_};
  EntityDetailRoutes entityDetail_{Store, access_, activeProfiles_,
                                   [this] { return localTime(scanClock_.Now()); }};
  CollectionRoutes collections_{Store, access_};
  RelatedRoutes related_{Store, access_};
  BrowseRoutes browse_{Store, access_};
  // The reference views; Shutdown stops their background cache writes.
  ReferenceRoutes reference_{Store, access_, MusicBrainzDS};
  UnmatchedRoutes unmatched_{Store,
                             [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                               streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
                             }};
  CoverageRoutes coverage_{Store};
  SearchRoutes search_{librarySearch_, access_};
  RemoteAccessRoutes remoteAccess_{Store, remoteAccessEnabled_, audit_,
                                   [this](const CallerMatch& m) { endCallerConnections(m); }};
  ImportQueueRoutes importQueue_{Store, scanClock_};
  ZoneRoutes zoneRoutes_{hub_.get(), access_};
  ActivityRoutes activityRoutes_{activity_};
  SMBRoutes smb_{SMB, Storage};
  // The favicons of outside services, fetched through a guarded client and
  // kept in "favicons" inside the artwork cache folder.
  const std::unique_ptr<httpclient::Client> faviconClient_ =
      enrich::SecureHTTPClientWithRedirectCheck(std::chrono::seconds(8), nullptr);
  FaviconRoutes favicon_{
      *faviconClient_,
      FaviconOptions{.cacheDir = opts_.ArtworkCacheDir.empty()
                                     ? std::string()
                                     : opts_.ArtworkCacheDir + "/favicons"}};
  // The snapshot endpoints and their cache; Shutdown stops their builds.
  HydrateRoutes hydrate_{Store, access_};
  VersionSetRoutes versionSets_{Store};
  // The console repairs run as jobs of the maintenance service; Shutdown
  // stops them before the catalogue goes.
  ConsoleRoutes console_{
      maintenanceService_.consoleJobs(), maintenanceService_.consoleRepairs(),
      [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        streamEvents_.recordDiagEvent(kind, urgent, std::move(fields));
      },
      [this] { return localTime(scanClock_.Now()); }};
  SupportBundleRoutes supportBundle_{Store, Registry, Storage, Version};
};

// Builds the Server; never fails (what cannot be prepared is logged and
// construction goes on). store, registry and storage are borrowed and must
// outlive the Server's Shutdown; any of them may be null.
std::unique_ptr<Server> NewWithOptions(graph::Store* store, modes::Registry* registry,
                                       const storage::Resolver* storage,
                                       std::shared_ptr<const WebFiles> web, std::string version,
                                       ServerOptions opts);
// NewWithOptions with default options (synchronous start-up).
std::unique_ptr<Server> New(graph::Store* store, modes::Registry* registry,
                            const storage::Resolver* storage, std::shared_ptr<const WebFiles> web,
                            std::string version);

// env (QUORVEX_IMPORT_WORKERS, trimmed) when a positive integer, capped at
// 32; else 32.
int64_t configuredImportWorkerCount(std::string_view env);
// 0 when importWorkers <= 0; else env (QUORVEX_ANALYSIS_WORKERS, trimmed)
// when a positive integer, else 1, capped at 8 and at importWorkers.
int64_t configuredAnalysisWorkerCount(int64_t importWorkers, std::string_view env);
// True when text, trimmed and lower-cased, is "0", "off", "false" or
// "disabled".
bool remoteAccessSettingDisabled(std::string_view text);
// Logs whether a reference dataset's index is ready, or how to prepare it.
void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state);


}  // namespace orvane::server
