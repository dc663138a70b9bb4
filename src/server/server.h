// The Server: the one long-lived object of a running media server. It holds
// the shared references (catalogue, mode registry, storage, web files), the
// services of the subsystems that hang off the HTTP layer, the background
// context and the task counters of everything it starts, and it builds the
// route table (Handler). The entry point makes exactly one with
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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "server/http.h"
#include "server/services.h"
#include "server/web_files.h"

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

namespace stats {
class Tracker;
}

// The options NewWithOptions takes. The maintenance subcommand passes only
// ImportWorkers and the tool paths.
struct ServerOptions {
  // Requested import workers: negative means none, 0 the environment
  // default, positive is capped at 32.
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
  // Persistent media cache; empty means a temporary one removed at shutdown.
  std::string MediaCacheDir;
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
  // The route multiplexer alone, without CORS and the request log.
  Router BuildRouter();

  // Stops everything the Server started, in a fixed order, and joins every
  // task it counted. Requests may still arrive while it runs. Must run
  // before the catalogue store is closed.
  void Shutdown();

  // Whether remote callers are admitted (the access layer asks on every
  // remote request).
  bool RemoteAccessEnabled() const { return remoteAccessEnabled_.load(); }
  const std::string& MediaCacheDir() const { return mediaCacheDir_; }
  bool MediaCachePersistent() const { return mediaCachePersistent_; }
  int64_t ImportWorkers() const { return importWorkers_; }
  int64_t AnalysisWorkers() const { return analysisWorkers_; }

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

 private:
  friend std::unique_ptr<Server> NewWithOptions(graph::Store*, modes::Registry*,
                                                const storage::Resolver*,
                                                std::shared_ptr<const WebFiles>, std::string,
                                                ServerOptions);

  Server(graph::Store* store, modes::Registry* registry, const storage::Resolver* storage,
         std::shared_ptr<const WebFiles> web, std::string version, const ServerOptions& opts);

  // Construction and start-up (server.cpp).
  void prepareMediaCache(const std::string& dir);
  void readRemoteAccessSetting();
  void runStartupTask(const base::Context& ctx, base::Time start);
  void scanFinished(const std::string& libraryId);
  void removeTemporaryMediaCache();

  // Handlers of this package (routes_health.cpp, routes.cpp).
  void health(ResponseWriter& w, Request& r);
  void getModes(ResponseWriter& w, Request& r);
  void getRemoteAccess(ResponseWriter& w, Request& r);
  void serveWeb(ResponseWriter& w, Request& r);

  const std::string healthNonce_;

  // Living-home warm-up, started once by Handler().
  base::Once livingWarmOnce_;

  std::unique_ptr<LiveHub> hub_;
  std::unique_ptr<ScanHub> scans_;  // has its own mutex

  // The background context: the start-up task and every long-lived loop
  // take it; cancelled by the scan-retry stop in Shutdown.
  std::mutex scanRetryMu_;
  base::Context scanRetryCtx_ = base::Context::Background();  // guarded by scanRetryMu_
  base::CancelFunc scanRetryCancel_;  // guarded by scanRetryMu_; cleared once called

  std::unique_ptr<EnrichmentRegistry> enrich_;  // guarded by enrichMu_
  std::mutex enrichMu_;

  base::CancelFunc importCancel_;  // set when import workers start
  base::WaitGroup importWG_;
  base::WaitGroup startupWG_;
  base::WaitGroup maintenanceWG_;
  base::WaitGroup searchWG_;
  std::thread startupThread_;

  // Snapshot-cache builds.
  std::mutex hydrateCacheMu_;
  base::Context hydrateCacheCtx_ = base::Context::Background();  // guarded by hydrateCacheMu_
  base::CancelFunc hydrateCacheCancel_;                          // guarded by hydrateCacheMu_
  bool hydrateCacheClosed_ = false;                              // guarded by hydrateCacheMu_
  base::WaitGroup hydrateCacheWG_;

  // Import workers: their count, the analysis lane size, the wake-up queue
  // (absent when there are no workers) and the media probe slots.
  struct WakeToken {};
  int64_t importWorkers_ = 0;
  int64_t analysisWorkers_ = 0;
  std::unique_ptr<base::WakeQueue<WakeToken>> importWake_;
  base::WakeQueue<WakeToken> metadataProbeSlots_{8};

  // Media jobs (subtitles, trickplay) and their cache folder.
  std::mutex mediaJobsMu_;
  base::Context mediaJobsCtx_ = base::Context::Background();  // guarded by mediaJobsMu_
  base::CancelFunc mediaJobsCancel_;                          // guarded by mediaJobsMu_
  bool mediaJobsClosed_ = false;                              // guarded by mediaJobsMu_
  base::WaitGroup mediaJobsWG_;
  std::string mediaCacheDir_;
  bool mediaCachePersistent_ = false;
  std::string storageWarmCachePath_;

  // Playback sessions.
  std::mutex playbackMu_;
  base::Context playbackCtx_ = base::Context::Background();  // guarded by playbackMu_
  base::CancelFunc playbackCancel_;                          // guarded by playbackMu_
  bool playbackClosed_ = false;                              // guarded by playbackMu_
  base::WaitGroup playbackWG_;

  std::atomic<bool> remoteAccessEnabled_{true};

  base::Once shutdownOnce_;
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

// QUORVEX_IMPORT_WORKERS (trimmed) when a positive integer, capped at 32;
// else 32.
int64_t configuredImportWorkerCount();
// 0 when importWorkers <= 0; else QUORVEX_ANALYSIS_WORKERS (trimmed) when a
// positive integer, else 1, capped at 8 and at importWorkers.
int64_t configuredAnalysisWorkerCount(int64_t importWorkers);
// The requested import worker count normalised: negative 0, positive at
// most 32, 0 the environment default.
int64_t normalizeImportWorkerCount(int64_t requested);
// True when text, trimmed and lower-cased, is "0", "off", "false" or
// "disabled".
bool remoteAccessSettingDisabled(std::string_view text);
// Logs whether a reference dataset's index is ready, or how to prepare it.
void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state);

// --- routes of the entry point's outer multiplexer ---

// What the status, heartbeat and client-event routes use.
struct InfraDeps {
  // Absent: heartbeats and client events answer 503, the status omits the
  // streaming members. Borrowed; must outlive the multiplexer.
  stats::Tracker* Tracker = nullptr;
  // Receives every accepted client event (the eleven members client_key,
  // event, media_type, entity_id, track_id, session_id, play_method,
  // protocol, stage, code, message); called from many request threads at
  // once. Empty: events are only counted.
  std::function<void(const base::JsonObject& event)> RecordClientEvent;
  std::string Version;
  // Assumed bit rate of one stream in kbit/s; 0 or less means 320.
  int64_t StreamBitrateKbps = 0;
  // Whether streaming is live; empty means live.
  std::function<bool()> Live;
};

// Registers "GET /api/status", "POST /api/heartbeat" and
// "POST /api/client-events" on the outer multiplexer. They pass the access
// middleware but not CORS or the request log.
base::Error RegisterInfra(Router& mux, InfraDeps deps);

}  // namespace orvane::server
