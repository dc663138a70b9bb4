// The Server: the one long-lived object of a running media server, a
// lifecycle over services. It makes the shared pieces (shared_services.h),
// the scan, import, playback and maintenance services and the route table,
// runs the ordered start-up task and stops everything in a fixed order. The
// entry point makes exactly one with NewWithOptions after the catalogue is
// open and calls Shutdown once when the process is told to stop.
//
// Thread safety: the references set at construction and the hooks the entry
// point sets before serving are read without locks from any thread; every
// service and shared piece has its own locking. Handler() may be called from
// any thread; its handler serves requests concurrently. Shutdown is called
// by one thread; later calls do nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/evidence.h"
#include "genres/genre_taxonomy.h"
#include "server/artwork/artwork_store.h"
#include "server/enrich/apply_enrichment.h"
#include "server/enrich/dataset_arrival.h"
#include "server/enrich/enrich_registry.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/enrich_ticker.h"
#include "server/enrich/library_enrichment.h"
#include "server/enrich/local_enrichment.h"
#include "server/enrich/metadata_refresh_worker.h"
#include "server/enrich/online_enrichment.h"
#include "server/enrich/online_job.h"
#include "server/enrich/online_skip.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/enrich/provider_cache.h"
#include "server/enrich/rate_buckets.h"
#include "server/enrich/tv_batches.h"
#include "server/home/living_home.h"
#include "server/home/station_pool.h"
#include "server/http/http.h"
#include "server/http/web_files.h"
#include "server/import/import_service.h"
#include "server/kernel/background.h"
#include "server/kernel/services.h"
#include "server/live/live_hub.h"
#include "server/maintenance/maintenance_service.h"
#include "server/play/playback_service.h"
#include "server/plugins/manager.h"
#include "server/scan/scan_service.h"
#include "server/server_options.h"
#include "server/shared_services.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}
namespace orvane::server::access {
struct AuthMiddlewareOptions;
}
namespace orvane::server::routes {
class RouteTable;
struct AuthRouteOptions;
struct DiagSources;
struct RouteFamilies;
}  // namespace orvane::server::routes

namespace orvane::server {

class Server {
 public:
  ~Server();  // runs Shutdown when it has not run yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler of the route table, wrapped in the request log and
  // CORS. Building it starts the once-per-server background work of the
  // handler. The handler borrows this Server, which must outlive it.
  server::http::Handler Handler();
  // The route families and the list that binds them (route_table.h).
  routes::RouteTable& routes() { return *routes_; }

  // Stops everything the Server started, in a fixed order, and joins every
  // task it counted. Requests may still arrive while it runs. Must run
  // before the catalogue store is closed.
  void Shutdown();

  // The services and the pieces they share.
  SharedServices& shared() { return shared_; }
  scan::ScanService& scan() { return scan_; }
  server::import::ImportService& import() { return import_; }
  pipeline::EnrichService& enrich() { return enrich_; }
  play::PlaybackService& playback() { return playback_; }
  maintenance::MaintenanceService& maintenance() { return maintenance_; }
  // The start-up step "reference index arrivals": a look at every
  // reference index now and every minute after, with the background
  // context.
  void startDatasetArrivals(const base::Context& ctx) {
    if (datasetArrivals_) datasetArrivals_->Start(ctx);
  }
  // The start-up step "audio vector index warm-up": the search index of the
  // tracks' audio vectors built on a thread of its own with the background
  // context, so that the first daily mixes do not wait for it.
  void startVectorIndexWarmUp(const base::Context& ctx);
  // The library enrichment queueing and the album facts of album inputs.
  pipeline::LibraryEnrichment& libraryEnrichment() { return libraryEnrichment_; }
  // The online enrichment stage and the rate-limit buckets of the outside
  // services.
  pipeline::OnlineEnrichment& onlineEnrichment() { return online_; }
  pipeline::ProviderLimiters& providerLimiters() { return limiters_; }
  // The options the Server was built with.
  const ServerOptions& Options() const { return opts_; }

  // Whether remote callers are admitted (the access layer asks on every
  // remote request).
  bool RemoteAccessEnabled() const { return shared_.remoteAccessEnabled.load(); }
  // Closes the live-hub sockets and stops the streams of the callers that
  // match: called when their access has been taken away (a revoked session
  // or device, a disabled or deleted user, remote access switched off).
  void endCallerConnections(const http::CallerMatch& match);
  // The hooks of this Server that the pairing routes and the
  // authentication middleware take: the owner check, the remote-access
  // switch, the end of a revoked session's connections and the household
  // user of an account token. The rest of each is the caller's to set.
  routes::AuthRouteOptions authRouteOptions();
  access::AuthMiddlewareOptions authMiddlewareOptions();

  // Builds a new provider registry (enrich_registry.h) from the settings
  // (read with ctx) and the environment and swaps it in whole; a caller
  // holding the previous one keeps it. The constructor runs it once, and
  // every successful settings save. Safe from any thread.
  void reloadEnrich(const base::Context& ctx = base::Context::Background());
  // The current provider registry; never null. Safe from any thread.
  std::shared_ptr<const enrich::Registry> enrichRegistry() { return shared_.enrichRegistry(); }

  // Scans and live playback sessions at now (UTC), for the health checks.
  RuntimeHealth RuntimeHealthSnapshot(base::Time now);
  // Stores processor plug-in output for one analysed file: each of the
  // plug-in manager's runs as one provenance record with its observations
  // (import::prepareProcessorObservations: what was left out is logged, one
  // line per reason and run), and a diagnostic event per run. Nothing
  // happens without a plug-in manager or catalogue; kErrNotAvailable
  // without an evidence store, and nothing runs then. A run that cannot be
  // stored does not stop the others; the first such error is answered.
  base::Error runPluginProcessors(const base::Context& ctx, const core::ScanAnalysisRequest& req);
  // The start-up step "library search-index refresh": the index's start-up
  // refresh with the background context, unless that has ended.
  void scheduleLibrarySearchIndexRefresh();
  // Tests and benchmarks only: the outside services are reached at
  // endpoints (loopback fakes) through a guarded client that admits
  // loopback addresses and also trusts the certificates of extraCAFile
  // (when given), each request given requestTimeout, and every rate-limit
  // bucket spaces its requests by spacing (zero: their own); the registry
  // is rebuilt.
  void setServiceEndpointsForTest(
      ServiceEndpoints endpoints, std::chrono::nanoseconds spacing, std::string extraCAFile = "",
      std::chrono::milliseconds requestTimeout = std::chrono::seconds(15));
  // Tests and benchmarks only: every bucket without a spacing set above
  // spaces its requests by its own spacing times scale (zero: as is).
  void setSpacingScaleForTest(double scale) { limiters_.setSpacingScale(scale); }
  // Tests only: one look at every reference index now (DatasetArrivals):
  // the entities queued again.
  int64_t checkDatasetArrivalsForTest(const base::Context& ctx) {
    return datasetArrivals_ ? datasetArrivals_->checkAll(ctx) : 0;
  }
  // Tests only: the import's batch writer, which the enrichment units join.
  graph::MetadataWriteBatcher* metadataWritesForTest() { return import_.metadataWrites(); }
  // Tests only: provider joins every registry built from now on, after
  // the built-in ones; the registry is rebuilt.
  void addEnrichProviderForTest(std::shared_ptr<const enrich::Provider> provider);
  // The plug-in manager and processor evidence store, for tests.
  void setPluginsForTest(std::unique_ptr<PluginManager> plugins);
  void setProcessorEvidenceForTest(ProcessorEvidence* evidence) {
    Ext.processorEvidence = evidence;
  }
  // The live hub (tests watch its registrations and publish through it).
  live::Hub& liveHubForTest() { return *hub_; }

  // --- references fixed at construction (read without locks) ---
  graph::Store* const Store;                          // may be null
  modes::Registry* const Registry;                    // may be null
  const storage::Resolver* const Storage;             // may be null
  const std::shared_ptr<const http::WebFiles> WebFS;  // null in the maintenance subcommand
  const std::string Version;

 private:
  // The catalogue's settings as the plug-in manager keeps its state there;
  // Ext.Plugins borrows it, so it is declared (and destroyed) before.
  std::unique_ptr<plugins::ActivationStore> pluginSettings_;
  // The WebAssembly runners the plug-in manager's modules run on, when the
  // options name the runner program; borrowed like pluginSettings_.
  std::unique_ptr<plugins::WASMRunners> wasmRunners_;

 public:
  // The plug-in manager and the reference datasets: the IMDb index, opened
  // by the constructor when the options name one; the others absent until
  // their readers make them.
  ServerExtensions Ext;
  // What the entry point sets after construction, before serving.
  ServerHooks Hooks;

 private:
  friend std::unique_ptr<Server> NewWithOptions(graph::Store*, modes::Registry*,
                                                const storage::Resolver*,
                                                std::shared_ptr<const http::WebFiles>, std::string,
                                                ServerOptions);
  friend class LibraryScanTestPeer;  // tests swap the live hub

  Server(graph::Store* store, modes::Registry* registry, const storage::Resolver* storage,
         std::shared_ptr<const http::WebFiles> web, std::string version, const ServerOptions& opts);

  // Construction and start-up (server.cpp).
  void readRemoteAccessSetting();
  void runStartupTask(const base::Context& ctx, base::Time start);
  PluginHost* pluginHost() const;
  // The clock of the scans, the import, playback and the routes' "now".
  scan::ScanClock& clock() const { return opts_.Clock != nullptr ? *opts_.Clock : *systemClock_; }
  // What each service and the route table are given (server.cpp).
  SharedServices::Deps sharedDeps();
  scan::ScanService::Services scanServices();
  // In the music import's finalisation: the genre normalisation onto the
  // genre tree, then the editorial text of every genre without a
  // description; logs what changed and answers the genres changed.
  base::Result<int64_t> normalizeImportedGenres(const base::Context& ctx);
  // Queues a build of the station pool on the home rails' recompute thread.
  void buildStationPool();
  import::ImportService::Services importServices();
  pipeline::EnrichService::Services enrichServices();
  pipeline::LocalEnrichment::Deps localEnrichmentDeps();
  pipeline::OnlineJobs::Deps onlineJobsDeps();
  pipeline::OnlineSkip::ArtistCandidateCount artistCandidateCount();
  pipeline::OnlineEnrichment::Deps onlineEnrichmentDeps();
  pipeline::TVEpisodeBatches::Deps tvEpisodeBatchesDeps();
  // What the local and the online stage share: the outcome cache's
  // options, and the apply of a merged result inside a unit.
  pipeline::ProviderCacheOptions providerCacheOptions();
  using ApplyResultFunc = std::function<base::Error(
      const base::Context&, graph::ScanWriter&, const enrich::Result&, const core::Entity&,
      const pipeline::PrepareArtworkFunc& preparedArtwork)>;
  ApplyResultFunc applyResultFunc();
  pipeline::LibraryEnrichment::Deps libraryEnrichmentDeps();
  // The start-up presentation rebuild: the catalogue, the registry, the
  // pipeline's apply writer and the projection's genre cleaning.
  pipeline::PresentationRebuildDeps presentationRebuildDeps();
  play::PlaybackServiceDeps playbackDeps();
  maintenance::MaintenanceServiceDeps maintenanceDeps();
  pipeline::MetadataRefreshWorkerDeps metadataRefreshWorkerDeps();
  pipeline::DatasetArrivals::Deps datasetArrivalDeps();
  artwork::ArtworkStoreDeps artworkStoreDeps();
  routes::DiagSources diagSources();
  routes::RouteFamilies routeFamilies();
  home::LivingHome::Services livingHomeServices();

  const ServerOptions opts_;
  // Where the providers reach the outside services, and the client the test
  // seam gives them (null: their own); guarded by endpointsMu_.
  std::mutex endpointsMu_;
  ServiceEndpoints endpoints_;
  std::shared_ptr<httpclient::Client> testClient_;
  // Providers a test adds to every registry built; guarded by endpointsMu_.
  std::vector<std::shared_ptr<const enrich::Provider>> testProviders_;
  // The live hub, made with the Server and closed last by Shutdown, and
  // where the server's own publications go: the hub, or a recorder in tests.
  std::unique_ptr<live::Hub> hub_ = std::make_unique<live::Hub>();
  LiveHub* live_ = hub_.get();
  const std::unique_ptr<scan::ScanClock> systemClock_ = scan::NewSystemScanClock();
  // The background context: the start-up task and every long-lived loop
  // take it; cancelled by Shutdown where it stops the scan retries.
  BackgroundContext background_;
  // The music genre taxonomy's lookups, built once and only read after;
  // the enrichment, the start-up maintenance and the routes borrow them.
  const genres::MusicGenreTaxonomy genreTaxonomy_;
  // The pieces every part uses; declared before the services that borrow
  // them, so that they outlive the services' last runs.
  SharedServices shared_{sharedDeps()};
  // What the stations draw from: built on the home rails' recompute thread
  // at start and once each music import settled, marked by every recorded
  // play event.
  const std::unique_ptr<home::StationPool> stationPool_{
      Store != nullptr ? std::make_unique<home::StationPool>(*Store) : nullptr};
  // The living home's kept records per listening profile; its rebuilds and
  // warm-up are counted in the background loops, which Shutdown waits for
  // while the catalogue is there. Null without a catalogue.
  const std::unique_ptr<home::LivingHome> living_{
      Store != nullptr ? std::make_unique<home::LivingHome>(livingHomeServices()) : nullptr};
  // The artwork store: the one remote artwork client and the artwork
  // readers' slots; it outlives the import workers that run its jobs.
  artwork::ArtworkStore artworks_{artworkStoreDeps()};
  // The services, made after everything they borrow; Shutdown stops them in
  // phases.
  import::ImportService import_{importServices()};
  // The catalogue's store of processor plug-in output over the import's
  // batch writer (Ext.processorEvidence unless a test set another); null
  // without a catalogue.
  std::unique_ptr<ProcessorEvidence> processorEvidence_;
  // The rate-limit buckets of the outside services, shared by every
  // enrichment caller of the process.
  pipeline::ProviderLimiters limiters_;
  // The online stage: the outcome cache its jobs' baselines read, the job
  // builder, the redundancy test and the workers with their runs (tasks of
  // the pipeline, which stops before these go).
  pipeline::ProviderCache jobCache_{providerCacheOptions()};
  pipeline::OnlineJobs onlineJobs_{onlineJobsDeps()};
  pipeline::OnlineSkip onlineSkip_{artistCandidateCount()};
  // The season episode batches of the online and local stages.
  pipeline::TVEpisodeBatches tvBatches_{tvEpisodeBatchesDeps()};
  pipeline::OnlineEnrichment online_{onlineEnrichmentDeps()};
  // The enrichment pipeline; its units join the import's batch writer, so
  // it is made after the import service and goes before it.
  pipeline::EnrichService enrich_{enrichServices()};
  // The one-second tick that paces network-bound enrichment calls, shared
  // by every local job; stopped by Shutdown after the pipeline.
  pipeline::EnrichTicker ticker_;
  // The local enrichment stage: the job body of the import workers'
  // enrichment lanes, and its drain workers (tasks of the pipeline).
  pipeline::LocalEnrichment localEnrich_{localEnrichmentDeps()};
  // The library enrichment queueing; the scans, the re-enrichment runs and
  // the backfill route call it, so it outlives the scan service's runs.
  pipeline::LibraryEnrichment libraryEnrichment_{libraryEnrichmentDeps()};
  scan::ScanService scan_{scanServices()};
  play::PlaybackService playback_{playbackDeps()};
  // The body of the scheduled task "metadata_refresh"; the task loop of the
  // maintenance service runs it, so it outlives that loop.
  pipeline::MetadataRefreshWorker refreshWorker_{metadataRefreshWorkerDeps()};
  maintenance::MaintenanceService maintenance_{maintenanceDeps()};
  // The looks at the reference indexes for a new one (made with the
  // datasets, started with the import workers, stopped before them).
  std::unique_ptr<pipeline::DatasetArrivals> datasetArrivals_;
  // The start-up task when it runs in the background.
  std::thread startupThread_;
  // The audio vectors' search index built once at start-up (started by the
  // start-up task, joined after it).
  std::thread vectorIndexWarmThread_;
  base::Once shutdownOnce_;
  // The route families, made last, from everything above.
  std::unique_ptr<routes::RouteTable> routes_;
};

// Builds the Server; never fails (what cannot be prepared is logged and
// construction goes on). store, registry and storage are borrowed and must
// outlive the Server's Shutdown; any of them may be null.
std::unique_ptr<Server> NewWithOptions(graph::Store* store, modes::Registry* registry,
                                       const storage::Resolver* storage,
                                       std::shared_ptr<const http::WebFiles> web,
                                       std::string version, ServerOptions opts);
// NewWithOptions with default options (synchronous start-up).
std::unique_ptr<Server> New(graph::Store* store, modes::Registry* registry,
                            const storage::Resolver* storage,
                            std::shared_ptr<const http::WebFiles> web, std::string version);

}  // namespace orvane::server
