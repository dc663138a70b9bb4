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
#include "base/owned_threads.h"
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
#include "server/http/http.h"
#include "server/background.h"
#include "server/import/import_queue.h"
#include "server/import/import_service.h"
#include "server/scan/library_health.h"
#include "server/http/live_hub.h"
#include "server/play/media_jobs.h"
#include "server/routes/library_search.h"
#include "server/scan/scan_service.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/services.h"
#include "server/access/open_streams.h"
#include "server/routes/smb_shares.h"
#include "playback/sessions.h"
#include "playback/ffmpeg_caps.h"
#include "playback/encoders.h"
// Still needed for the scan starter, the re-enrichment work and the
// playback clock.
#include "server/routes/routes_playback.h"
#include "server/routes/routes_scans.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/scan/storage_warm.h"
#include "server/http/stream_events.h"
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

namespace orvane::server::inline routes {
class ConsoleJobs;
class RouteTable;
struct Services;
struct AuthRouteOptions;
struct DiagSources;
}  // namespace orvane::server::routes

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

class Server {
 public:
  ~Server();  // runs Shutdown when it has not run yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the route table, wrapped in the request log and
  // CORS. Building it starts the once-per-server background work of the
  // handler. The handler borrows this Server, which must outlive it.
  server::Handler Handler();
  // The route families and the list that binds them (route_table.h).
  RouteTable& routes() { return *routes_; }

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
  const std::string& MediaCacheDir() const { return mediaCacheDir_; }
  bool MediaCachePersistent() const { return mediaCachePersistent_; }
  // Why the media cache folder could not be prepared (the program does not
  // start then); empty when it is ready.
  base::Error MediaCacheError() const { return mediaCache_ ? base::Error() : mediaCache_.error(); }
  // The background media jobs and the package folders of the media cache.
  MediaJobs& mediaJobs() { return mediaJobs_; }
  // The scan service (scans, retries, resumption, schedule) and the import
  // service (workers, jobs, finalisation, spool, queue statistics).
  ScanService& scan() { return scan_; }
  ImportService& import() { return import_; }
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
  // The playback side's probe of a catalogued media file, over this
  // Server's catalogue, storage, ffprobe and interactive open slots.
  const playback::FileProber& videoProber() const { return videoProber_; }
  const TranscodeInputs& transcodeInputs() const { return transcodeInputs_; }

  // --- maintenance, runtime figures, plug-in processors ---

  // The fourteen counts of the music artist repair.
  struct ArtistRepairCounts {
    int64_t PollutedArtists = 0;
    int64_t CollaborationArtists = 0;
    int64_t DuplicateArtists = 0;
    int64_t DeletedArtists = 0;
    int64_t CreatedArtists = 0;
    int64_t CreatedComposers = 0;
    int64_t RelationshipsAdded = 0;
    int64_t CollaboratorEdges = 0;
    int64_t PollutedTrackTitles = 0;
    int64_t PollutedAlbumTitles = 0;
    int64_t LooseSingleAlbums = 0;
    int64_t DuplicateTracks = 0;
    int64_t DuplicateAlbums = 0;
    int64_t CollaborationComposers = 0;
  };
  // One library's outcome of Backfill.
  struct BackfillReport {
    std::string LibraryID;
    std::string Name;
    std::string ModeID;
    int64_t Found = 0;
    int64_t Processed = 0;
    base::Duration Duration{};
    core::QueueProgress AnalysisQueue;
    core::QueueProgress EnrichQueue;
    ArtistRepairCounts ArtistRepair;
    int64_t ArtworkRows = 0;
  };
  using BackfillProgress = std::function<void(const core::ScanProgress&)>;
  // Re-imports the libraries (every one by name, or the one whose id is
  // filter) through their modes, writing straight into the catalogue
  // (backfill.cpp): each library's scan queues its files for analysis, music
  // libraries get the artist repair, every library its enrichment, and the
  // artwork hashes are filled in at the end. Fails with "library not found:
  // %s", "library %s mode not installed: %s" or the first step's error.
  base::Result<std::vector<BackfillReport>> Backfill(const base::Context& ctx,
                                                     const std::string& filter,
                                                     const BackfillProgress& progress);

  // Scans and live playback sessions at now (UTC), for the health checks.
  RuntimeHealth RuntimeHealthSnapshot(base::Time now);
  // The playback session registry (sessions.h).
  playback::PlaybackSessions& playbackSessions() { return *playbackSessions_; }
  // The admin activity table: the playback paths note their sessions here.
  ActivityTracker& activity() { return activity_; }
  std::vector<ActivitySession> activitySnapshot(base::Time now) {
    return activity_.activitySnapshot(now);
  }

  // Stores processor plug-in output for one analysed file: the plug-in
  // manager's runs, each with a provenance record and its observations.
  // Nothing happens without a plug-in manager or catalogue.
  base::Error runPluginProcessors(const base::Context& ctx, const core::ScanAnalysisRequest& req);

  // The plug-in manager and processor evidence store, for tests.
  void setPluginsForTest(std::unique_ptr<PluginManager> plugins);
  void setProcessorEvidenceForTest(ProcessorEvidence* evidence) { processorEvidence_ = evidence; }

  // The live hub (tests watch its registrations and publish through it).
  Hub& liveHubForTest() { return *hub_; }

  // Start-up maintenance (startup_maintenance.cpp): the pre-scan repair is
  // the first step of the start-up task; the catalogue maintenance is the
  // scheduled task "startup_catalog_maintenance", whose outcome is the
  // warning of StartupMaintenanceWarning when steps were skipped or failed.
  void runPreScanStartupMaintenance(const base::Context& ctx);
  base::Error runStartupMaintenance(const base::Context& ctx, base::Time cutoff);
  // The start-up step "duplicate film identity merge": beside the rest, the
  // films that share an "imdb" or "tmdb" identifier become one, on the
  // process's root context (a merge is not cut short by shutdown, which
  // waits for it); counted in maintenanceWG_ and run on maintenanceThreads_.
  void startDuplicateFilmIdentityMerge();

  // The start-up step "library search-index refresh": the index's start-up
  // refresh with the background context, unless that has ended.
  void scheduleLibrarySearchIndexRefresh();

  // The scheduled maintenance tasks (scheduled_tasks.h): the start-up step
  // "scheduled tasks" starts their loop with the background context, counted
  // in maintenanceWG_; any part of the server may have the loop look at one
  // task (or, with an empty id, every task) at once, without waiting.
  void startScheduledTasks(const base::Context& ctx, base::Time start);
  void wakeScheduledTask(std::string_view taskId);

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
  // What the start-up maintenance does between its steps.
  MaintenanceFollowUps maintenanceFollowUps();
  void removeTemporaryMediaCache();
  PluginHost* pluginHost() const;
  // What the two services are given (server.cpp).
  ScanService::Services scanServices();
  ImportService::Services importServices();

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

  friend class LibraryScanTestPeer;  // tests swap the live hub

  // The clock of the scans, the import, playback and the routes' "now".
  const std::unique_ptr<ScanClock> systemScanClock_ = NewSystemScanClock();
  ScanClock& scanClock_ = opts_.Clock != nullptr ? *opts_.Clock : *systemScanClock_;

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
  // take it; cancelled by Shutdown where it stops the scan retries.
  BackgroundContext background_;

  // The enrichment provider registry, replaced whole on every reload and
  // never changed once published (readers keep the one they took).
  std::shared_ptr<const enrich::Registry> enrich_;  // guarded by enrichMu_
  std::mutex enrichMu_;

  base::WaitGroup startupWG_;
  base::WaitGroup maintenanceWG_;
  // Start-up maintenance threads; Shutdown joins them after maintenanceWG_.
  base::OwnedThreads maintenanceThreads_;
  std::thread startupThread_;

  // The media cache folder (or why it could not be prepared) and the media
  // jobs (subtitles, trickplay) that write into it; Shutdown stops the jobs
  // right after the playback sessions.
  const base::Result<MediaCacheFolder> mediaCache_ =
      prepareMediaCacheFolder(opts_.MediaCacheDir, ImportService::spoolParentDir());
  const std::string mediaCacheDir_ = mediaCache_ ? mediaCache_->dir : std::string();
  const bool mediaCachePersistent_ = mediaCache_ && mediaCache_->persistent;
  MediaJobs mediaJobs_{mediaCacheDir_};
  std::string storageWarmCachePath_;

  std::atomic<bool> remoteAccessEnabled_{true};

  base::Once shutdownOnce_;

  // Storage reachability and the open slot pools.
  StorageProbes probes_{Storage};
  OpenSlots interactiveOpenSlots_{4};
  // What ffmpeg and ffprobe read a media file from: its local path, or a
  // loopback range proxy whose source opens take an interactive slot.
  TranscodeInputs transcodeInputs_{Storage, interactiveOpenSlots_};
  // The playback side's media probe; a share's file is read through its
  // transcoder input.
  playback::FileProber videoProber_{playback::FileProberOptions{
      .store = Store,
      .ffprobe = FFprobe,
      .input =
          [this](const base::Context& ctx, std::string_view uri, const core::File& file) {
            return transcodeInputs_.playbackFFmpegInput(ctx, uri, file);
          }}};
  OpenSlots batchOpenSlots_{opts_.BatchOpenSlots.value_or(OpenSlots(2))};
  // Local artwork picture reads at once, for every artwork reader of the
  // process (backfill.cpp, artwork_hashes.h).
  OpenSlots artworkReadSlots_{4};
  // The artwork hash backfill over the catalogue, storage, slots and
  // artwork cache of this Server: the number of entities handled.
  base::Result<int64_t> backfillArtworkHashes(const base::Context& ctx);
  // The library list's reachability cache; its refreshes stop in Shutdown.
  LibraryHealth libraryHealth_{Storage, scanClock_};

  ProcessorEvidence* processorEvidence_ = nullptr;  // the catalogue's, once it has one

  // --- the scan and import services, made after everything they borrow;
  // Shutdown stops them in phases. The import's progress events go wherever
  // live_ points at the time.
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
  // The library search and its index refreshes; Shutdown stops them before
  // the scans and the import workers.
  LibrarySearch librarySearch_{LibrarySearchServices{
      .store = Store,
      .scanActive = [this] { return scan_.active(); },
      .wakeImportWorkers = [this] { import_.wake(); }}};
  ImportService import_{importServices()};
  ScanService scan_{scanServices()};
  // The scheduled maintenance tasks; made by the constructor once the media
  // cache is prepared.
  std::unique_ptr<ScheduledTasks> scheduledTasks_;
  void makeScheduledTasks();

  // The storage warm-up loop: started by the entry point, stopped in
  // Shutdown. It skips the libraries the import workers find offline.
  StorageWarmer storageWarm_{StorageWarmer::Options{
      .store = Store,
      .resolver = Storage,
      .slots = batchOpenSlots_,
      .cachePath = opts_.StorageWarmCachePath,
      .libraryOffline =
          [this](const base::Context& ctx, std::string_view libraryId) {
            return import_.libraryOffline(ctx, libraryId);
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

  // --- playback sessions: every plan handed out, kept in memory with its
  // idle and lifetime clocks; Shutdown stops them first of all ---
  PlaybackClock playbackClock_{scanClock_};
  const std::shared_ptr<playback::PlaybackSessions> playbackSessions_ =
      playback::PlaybackSessions::New(playback::PlaybackSessionsOptions{
          .clock = &playbackClock_,
          .streamEvent =
              [this](std::string_view kind, bool urgent, base::JsonObject fields) {
                streamEvents_.recordStreamEvent(kind, urgent, std::move(fields));
              },
          .maxProcesses = playbackProcessCap(opts_.MaxTranscodes),
          .freeSpace = [this] { return mediaCacheFreeBytes(); }});
  static std::size_t playbackProcessCap(int64_t configured);
  std::optional<uint64_t> mediaCacheFreeBytes() const;
  // What the configured ffmpeg offers, probed once in the background at
  // start (capsProbe_, joined in Shutdown), and the video encoder choice
  // over it.
  playback::FFmpegCapabilityCache ffmpegCaps_;
  playback::VideoEncoding videoEncoding_{playback::VideoEncodingOptions{
      .ffmpeg = FFmpeg, .encoderOverride = opts_.VideoEncoderEnv, .cache = &ffmpegCaps_}};
  base::CancelableContext capsProbeCtx_ = base::WithCancel(base::Context::Background());
  std::thread capsProbe_;

  // The console repairs run as jobs the Server counts; Shutdown stops them
  // before the catalogue goes.
  std::unique_ptr<ConsoleJobs> consoleJobs_;
  // What the diagnostics routes read of this Server, and what the route
  // families are given.
  DiagSources diagSources();
  Services routeServices();
  // The route families, made last, from everything above.
  std::unique_ptr<RouteTable> routes_;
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
// The requested import worker count normalised: negative 0, positive at
// most 32, 0 the environment default (configuredImportWorkerCount of env).
int64_t normalizeImportWorkerCount(int64_t requested, std::string_view env);
// True when text, trimmed and lower-cased, is "0", "off", "false" or
// "disabled".
bool remoteAccessSettingDisabled(std::string_view text);
// Logs whether a reference dataset's index is ready, or how to prepare it.
void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state);


}  // namespace orvane::server
