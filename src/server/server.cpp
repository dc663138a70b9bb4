// Construction, background start-up and ordered shutdown of the Server.
#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "enrich/secure_client.h"
#include "genres/genre_editorial.h"
#include "genres/genres.h"
#include "graph/artwork/artworks.h"
#include "graph/libraries/libraries.h"
#include "graph/music/fingerprint_identity.h"
#include "graph/music/genre_normalize.h"
#include "graph/music/music.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"
#include "mode/music/music.h"
#include "modes/registry.h"
#include "server/enrich/enrich_registry.h"
#include "server/enrich/genre_replay.h"
#include "server/enrich/online_gate.h"
#include "server/home/living_build.h"
#include "server/http/middleware.h"
#include "server/import/processor_evidence.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/routes/route_table.h"
#include "server/routes/routes_auth.h"
#include "server/routes/routes_datasets.h"
#include "storage/smb_mounts.h"

namespace orvane::server {

using access::AccessControl;
using access::AccountClaims;
using access::AuthMiddlewareOptions;
using artwork::ArtworkStoreDeps;
using http::CallerMatch;
using http::CORSMiddleware;
using http::EndCallers;
using http::Request;
using http::RequestLogMiddleware;
using http::ResponseWriter;
using http::Router;
using http::WebFiles;
using import::ImportService;
using maintenance::DiscogsDataset;
using maintenance::IMDbDataset;
using maintenance::MaintenanceServiceDeps;
using maintenance::MusicBrainzDataset;
using maintenance::MusicBrainzLookup;
using maintenance::OpenDiscogsDataset;
using maintenance::OpenIMDbDataset;
using maintenance::OpenMusicBrainzDataset;
using pipeline::ApplyDeps;
using pipeline::DatasetArrivals;
using pipeline::DatasetArrivalSource;
using pipeline::EnrichService;
using pipeline::EnrichWriteFunc;
using pipeline::LibraryEnrichment;
using pipeline::LibraryReEnrichmentWork;
using pipeline::LocalEnrichment;
using pipeline::MetadataRefreshJobRun;
using pipeline::MetadataRefreshWorkerDeps;
using pipeline::OnlineEnrichJob;
using pipeline::OnlineEnrichment;
using pipeline::onlineGateJob;
using pipeline::OnlineJobs;
using pipeline::OnlineSkip;
using pipeline::PrepareArtworkFunc;
using pipeline::PresentationRebuildDeps;
using pipeline::ProjectionDeps;
using pipeline::ProviderCacheOptions;
using pipeline::TVEpisodeBatches;
using play::PlaybackServiceDeps;
using routes::AuthRouteOptions;
using routes::DiagSources;
using routes::PlaybackClock;
using routes::RouteFamilies;
using routes::RouteTable;
using routes::SettingsTaskHooks;
using scan::localTime;
using scan::ScanService;
using schedule::scheduledTaskAllowsWindowedWork;

namespace {

// The ceiling holds for a count from the options and for one from the environment, and it is also
// the count used when neither gives a number.
constexpr int64_t kMaxImportWorkers = 32;
constexpr int64_t kMaxAnalysisWorkers = 8;
// Bounds one wait only, the one in Shutdown for listing workers the music mode left behind. When
// it runs out, the shutdown logs a line and goes on.
constexpr auto kJobShutdownWait = std::chrono::seconds(15);

// The plug-in manager's state in the catalogue's settings.
class CatalogueActivationStore final : public plugins::ActivationStore {
 public:
  // The catalogue is borrowed, not owned, so it must outlive this object. The Server makes one
  // only when it has a catalogue, which is why a reference is enough.
  explicit CatalogueActivationStore(graph::Store& store) : store_(store) {}
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return store_.settings().GetSetting(ctx, key);
  }
  base::Error SetSetting(const base::Context& ctx, std::string_view key,
                         std::string_view value) override {
    return store_.settings().SetSetting(ctx, key, value);
  }

 private:
  graph::Store& store_;
};

// The variable's value trimmed as a positive integer, or nothing.
std::optional<int64_t> envPositiveInt(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off by hand: " +8 "
  // gives 8.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "8x" is refused although its first digit parses. Blank
  // text, zero, a negative number and a number too large for 64 bits also give nothing, and the
  // callers then fall back to their own default.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v <= 0) {
    return std::nullopt;
  }
  return v;
}

// One step of the background start-up task. A step without run belongs to a
// subsystem that is not built yet and does nothing until then.
struct StartupStep {
  const char* name;
  // The steps are built without a Server and receive it on the call, together with the background
  // context and the time at which construction ended. A step should start its work and return,
  // since the steps run one after another and a slow one holds up those behind it.
  std::function<void(Server&, const base::Context&, base::Time start)> run;
};

// The start-up steps in their fixed order. The task checks for cancellation
// after the first step only: once the workers start, the rest follows.
std::vector<StartupStep> startupSteps() {
  // The order is part of the behaviour. The repair of file identities comes before the import
  // workers and before anything that can start a scan, so neither meets identities that are still
  // being rewritten. The resumption of interrupted scans comes after the import workers have been
  // started, so what those scans queue finds its consumers.
  return {
      {"pre-scan repair of canonical SMB file identities",
       [](Server& s, const base::Context& ctx, base::Time) {
         s.maintenance().runPreScanStartupMaintenance(ctx);
       }},
      {"import workers",
       [](Server& s, const base::Context& ctx, base::Time) { s.import().startWorkers(ctx); }},
      // A reference index built since the last look: its provider's
      // misses enriched again; then a look every minute.
      {"reference index arrivals",
       [](Server& s, const base::Context& ctx, base::Time) { s.startDatasetArrivals(ctx); }},
      // The task "startup_catalog_maintenance" is among them.
      {"scheduled tasks",
       [](Server& s, const base::Context& ctx, base::Time start) {
         // The only step that uses start. The value is taken in NewWithOptions before the start-up
         // thread exists, so the time spent on the repair step does not move it.
         s.maintenance().startScheduledTasks(ctx, start);
       }},
      {"library scan scheduler", [](Server& s, const base::Context& ctx,
                                    base::Time) { s.scan().startLibraryScanScheduler(ctx); }},
      // 2 s later, the search index's start-up refresh.
      {"library search-index refresh",
       [](Server& s, const base::Context&, base::Time) { s.scheduleLibrarySearchIndexRefresh(); }},
      // 30 s later, when no scan runs, the music metadata finalisation.
      {"delayed music finalisation",
       [](Server& s, const base::Context& ctx, base::Time) {
         s.import().startDelayedMusicFinalization(ctx);
       }},
      // Merges movies that share an "imdb" or "tmdb" identifier.
      {"duplicate film identity merge",
       [](Server& s, const base::Context&, base::Time) {
         s.maintenance().startDuplicateFilmIdentityMerge();
       }},
      {"resume interrupted scans", [](Server& s, const base::Context& ctx,
                                      base::Time) { s.scan().resumeInterruptedScans(ctx); }},
      {"audio vector index warm-up",
       [](Server& s, const base::Context& ctx, base::Time) { s.startVectorIndexWarmUp(ctx); }},
  };
}

}  // namespace

// --- environment and setting helpers ---

int64_t configuredImportWorkerCount(std::string_view env) {
  // A missing or unusable value gives the ceiling, not one worker: "" gives 32, "4" gives 4 and
  // "100" gives 32.
  auto v = envPositiveInt(env);
  return v ? std::min(*v, kMaxImportWorkers) : kMaxImportWorkers;
}

int64_t configuredAnalysisWorkerCount(int64_t importWorkers, std::string_view env) {
  // Without import workers there is no analysis either, whatever the environment asks for.
  if (importWorkers <= 0) return 0;
  int64_t n = envPositiveInt(env).value_or(1);
  // The smallest of the three counts wins, so analysis never has more workers than the import: 4
  // import workers and "6" give 4, 32 import workers and "20" give 8. Without a usable value the
  // result is 1.
  return std::min({n, kMaxAnalysisWorkers, importWorkers});
}

int64_t normalizeImportWorkerCount(int64_t requested, std::string_view env) {
  // A negative request is how a caller turns the workers off, while zero means that no count was
  // requested and leaves the choice to the environment. So -1 gives 0, 0 with "6" gives 6, and 50
  // gives 32.
  if (requested < 0) return 0;
  if (requested > 0) return std::min(requested, kMaxImportWorkers);
  return configuredImportWorkerCount(env);
}

bool remoteAccessSettingDisabled(std::string_view text) {
  // Blanks around the word and its letter case do not matter, so " Off " disables. Text outside
  // the four words, the empty string included, leaves remote access enabled; a missing setting
  // therefore reads as enabled.
  std::string v = base::AsciiLower(base::TrimSpace(text));
  return v == "0" || v == "off" || v == "false" || v == "disabled";
}

void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state) {
  // The ready line names only the index. For other states the second message adds the command that
  // builds it, for which the lower-case name passed by the constructor also serves as the
  // argument.
  if (state == "ready") {
    base::Logf("{} dataset index ready ({})", name, indexPath);
    return;
  }
  base::Logf("{} dataset index {} ({}); run `orvaned datasets prepare {}`", name, state, indexPath,
             name);
}

// --- construction ---

std::unique_ptr<Server> NewWithOptions(graph::Store* store, modes::Registry* registry,
                                       const storage::Resolver* storage,
                                       std::shared_ptr<const WebFiles> web, std::string version,
                                       ServerOptions opts) {
  // The constructor finishes completely before the start-up steps are launched, because the steps
  // reach into services and routes that its body sets up. Starting them from inside the
  // constructor could run a step against members that are not there yet.
  std::unique_ptr<Server> s(
      new Server(store, registry, storage, std::move(web), std::move(version), opts));

  // The start time is a wall-clock reading (the scheduled tasks count from it).
  base::Time start = base::Time::Now();
  // A copy of the background context goes to the start-up task, so background_.cancel() in
  // Shutdown is what stops it after its first step.
  const base::Context ctx = s->background_.ctx();
  if (opts.AsyncStart) {
    // The thread holds the plain pointer, which stays valid when the unique_ptr is moved to the
    // caller. The object itself must not go before the thread ends; Shutdown, which the destructor
    // calls, joins it.
    Server* srv = s.get();
    s->startupThread_ = std::thread([srv, ctx, start] { srv->runStartupTask(ctx, start); });
  } else {
    // Here the caller gets the Server only after the steps have run through, the pre-scan repair
    // included. Work that the steps hand to their own threads or timers may still be going on.
    s->runStartupTask(ctx, start);
  }
  return s;
}

std::unique_ptr<Server> New(graph::Store* store, modes::Registry* registry,
                            const storage::Resolver* storage, std::shared_ptr<const WebFiles> web,
                            std::string version) {
  return NewWithOptions(store, registry, storage, std::move(web), std::move(version),
                        ServerOptions{});
}

// The body builds in order of need. Plug-ins and reference datasets come first because
// reloadEnrich reads both to make the provider registry, and the route table comes last because
// routeFamilies takes pointers to what exists by then. A new member that a route borrows by
// pointer must be set before that point.
Server::Server(graph::Store* store, modes::Registry* registry, const storage::Resolver* storage,
               std::shared_ptr<const WebFiles> web, std::string version, const ServerOptions& opts)
    : Store(store),
      Registry(registry),
      Storage(storage),
      WebFS(std::move(web)),
      Version(std::move(version)),
      opts_(opts) {
  // The live hub (hub_) is made with the members, before the route family
  // that borrows it; it keeps no playback zones yet. So are the background
  // context, the import service (its workers, the jobs they run and the
  // music finalisation) and the scan service (the scan hub publishing
  // through the live hub, its finish hook waking the import workers).
  // The one-second ticker that paces network-bound enrichment (ticker_)
  // ticks from here on.

  // Remote access starts enabled unless the setting turns it off.
  readRemoteAccessSetting();

  // The access-audit writer, counted with the background loops.
  shared_.audit.start(background_.ctx(), background_.loops());
  // Started ahead of buildStationPool, which posts its job to this queue in the next statement.
  // Both use the background context, so a shutdown also cancels a build in progress.
  shared_.railRecomputes.Start(background_.ctx());
  buildStationPool();

  // The media cache is prepared (and its failure logged) with the playback
  // service. What ffmpeg offers the playback transcoders, learnt in the
  // background and ended by the shutdown.
  playback_.Start();

  // The plug-in manager, only with both a catalogue and a mode registry
  // and a plug-in folder (the program always names one; the tests that
  // name none get no folder in their working directory): one discovery
  // now (its modes are registered once the routes exist, its providers
  // join the enrichment registry below).
  if (Store != nullptr && Registry != nullptr && !base::TrimSpace(opts_.PluginDir).empty()) {
    // The manager receives plain pointers to this store and to the runners below. Both are
    // therefore members of the Server and not locals, and they have to stay alive for as long as
    // the manager uses them.
    pluginSettings_ = std::make_unique<CatalogueActivationStore>(*Store);
    plugins::ManagerOptions managerOptions;
    // A blank runner path leaves the wasm option unset; the manager is then made without runners,
    // but discovery still takes place.
    if (!base::TrimSpace(opts_.WASMRunner).empty()) {
      wasmRunners_ = std::make_unique<plugins::WASMRunners>(
          plugins::WASMRunnerOptions{.runnerPath = opts_.WASMRunner});
      managerOptions.wasm = wasmRunners_.get();
    }
    auto manager = std::make_unique<plugins::Manager>(opts_.PluginDir, pluginSettings_.get(),
                                                      std::move(managerOptions));
    // A failed discovery is only logged. The manager is kept in Ext.Plugins in that case too, so
    // the plug-in routes still have an object to work with and the Server still starts.
    if (auto err = manager->Rescan(base::Context::Background())) {
      base::Logf("plugins: discovery disabled: {}", err);
    }
    Ext.Plugins = std::move(manager);
  }
  if (Store != nullptr) {
    // The evidence is written through the import's metadata writes instead of a writer of its own.
    // Ext carries only a borrowed pointer, and processorEvidence_ keeps the ownership; without a
    // catalogue both stay null.
    processorEvidence_ =
        std::make_unique<import::BatchedProcessorEvidence>(*Store, import_.metadataWrites());
    Ext.processorEvidence = processorEvidence_.get();
  }

  // Reference datasets, each reported through logDatasetStatus: the IMDb,
  // Discogs and MusicBrainz indexes when the options name them, after the
  // removal of an unfinished build a killed `datasets prepare` left. The
  // Server only reads them; `datasets prepare` builds them.
  for (const std::string* index :
       {&opts_.IMDbIndexPath, &opts_.DiscogsIndexPath, &opts_.MusicBrainzIndexPath}) {
    (void)dumpingest::removeLeftoverBuild(*index);
  }
  if (!opts_.IMDbIndexPath.empty()) {
    std::unique_ptr<IMDbDataset> imdb = OpenIMDbDataset(opts_.IMDbIndexPath);
    // The state is logged before the dataset moves into Ext, since the local pointer is empty
    // after the move. An index that is not ready is still kept, so that the arrivals task can pick
    // it up once it has been built.
    logDatasetStatus("imdb", opts_.IMDbIndexPath, imdb->Status().state);
    Ext.IMDb = std::move(imdb);
  }
  if (!opts_.DiscogsIndexPath.empty()) {
    std::unique_ptr<DiscogsDataset> discogs =
        OpenDiscogsDataset(opts_.DiscogsIndexPath, opts_.DiscogsDumpDir);
    logDatasetStatus("discogs", opts_.DiscogsIndexPath, discogs->Status().state);
    Ext.DiscogsDS = std::move(discogs);
  }
  if (!opts_.MusicBrainzIndexPath.empty()) {
    std::unique_ptr<MusicBrainzDataset> mb =
        OpenMusicBrainzDataset(opts_.MusicBrainzIndexPath, opts_.MusicBrainzDumpDir);
    logDatasetStatus("musicbrainz", opts_.MusicBrainzIndexPath, mb->Status().state);
    Ext.MusicBrainzDS = std::move(mb);
  }
  // Made only after the three datasets, because datasetArrivalDeps looks at Ext to decide which of
  // them to watch. One that is not opened by now gets no source.
  datasetArrivals_ = std::make_unique<DatasetArrivals>(datasetArrivalDeps());

  // The enrichment provider registry (over the test seam's endpoints when
  // the options carry them).
  if (opts_.ServicesForTest) {
    // The scale is set before the endpoints. setServiceEndpointsForTest ends with reloadEnrich, so
    // this branch builds the registry as well and the two branches leave the Server in the same
    // state: with a registry in place before the routes are made.
    setSpacingScaleForTest(opts_.ServicesForTest->spacingScale);
    setServiceEndpointsForTest(opts_.ServicesForTest->endpoints, opts_.ServicesForTest->spacing,
                               opts_.ServicesForTest->extraCAFile);
  } else {
    reloadEnrich();
  }

  // The route families, from everything above; then the plug-in modes.
  routes_ = std::make_unique<RouteTable>(routeFamilies());
  // Plug-in modes can be applied only now, since the call goes through the route table. The
  // discovery that found them ran much earlier in this constructor.
  routes_->plugins().applyPluginModes();
}

// Gathers what the route families need, mostly as borrowed pointers to the Server's members and as
// closures over this. The routes must therefore not outlive the Server. Several pointers may be
// null, such as the catalogue, the station pool and the living home, depending on how the Server
// was made. Hooks and datasets are passed by address, so a later change to those slots is visible
// to the routes.
RouteFamilies Server::routeFamilies() {
  // What several families are given alike.
  auto diag = shared_.diagRecorder();
  // The clock is asked on each call rather than once, so the routes see the time of the request.
  // The localNow variant shows the same instant in local time, for the families that work with
  // calendar days or local hours.
  auto now = [this] { return clock().Now(); };
  auto localNow = [this] { return localTime(clock().Now()); };
  // One closure serves the device, household and remote access families, so losing access cuts the
  // same connections whichever of these routes caused it.
  EndCallers endCallers = [this](const CallerMatch& m) { endCallerConnections(m); };
  AccessControl* access = &shared_.access;
  const DiagSources sources = diagSources();
  const std::string& cacheDir = opts_.ArtworkCacheDir;
  return RouteFamilies{
      .access = access,
      .audit = &shared_.audit,
      .web = WebFS,
      .version = Version,
      .healthReports = &Hooks.HealthReports,
      .health = {.registry = Registry,
                 .version = Version,
                 .healthNonce = opts_.HealthNonce,
                 .store = Store},
      .libraries = {.store = Store,
                    .registry = Registry,
                    .storage = Storage,
                    .access = access,
                    .health = &shared_.libraryHealth,
                    .stopScans =
                        [this](const std::string& id) {
                          // The running scan is stopped and the waiting retry is cancelled. With
                          // the first call alone, a retry already set by a failed scan could start
                          // the library's scan again.
                          scan_.hub().Stop(id);
                          scan_.cancelLibraryScanRetry(id);
                        }},
      .homeDir = opts_.HomeDir,
      .streams = {.store = Store,
                  .storage = Storage,
                  .probes = &shared_.probes,
                  .interactiveOpenSlots = &shared_.interactiveSlots,
                  .access = access,
                  .audit = &shared_.audit,
                  .activity = &shared_.activity,
                  .playback = {.sessions = &playback_.sessions(),
                               .profiles = &shared_.profiles,
                               .streamEvent = shared_.streamRecorder()},
                  .openStreams = &shared_.openStreams},
      .playback = {.store = Store,
                   .storage = Storage,
                   .prober = &playback_.videoProber(),
                   .sessions = &playback_.sessions(),
                   .profiles = &shared_.profiles,
                   .ffmpeg = opts_.FFmpeg},
      .tracks = {.prober = &playback_.videoProber(), .storage = Storage},
      .playbackAssets = {.sessions = &playback_.sessions(),
                         .hls = &playback_.hls(),
                         .activity = &shared_.activity,
                         .openStreams = &shared_.openStreams,
                         .serveAudio =
                             [this](ResponseWriter& w, Request& r,
                                    const std::shared_ptr<playback::playbackSession>& session) {
                               // The audio service is reached through the playback service on each
                               // request, so the route family itself needs no knowledge of it.
                               playback_.audio().servePlaybackAudio(w, r, session);
                             }},
      .markers = {.store = Store},
      .trickplay = {.prober = &playback_.videoProber(),
                    .jobs = &playback_.mediaJobs(),
                    .ffmpeg = opts_.FFmpeg,
                    .now = now},
      .subtitles = {.prober = &playback_.videoProber(),
                    .storage = Storage,
                    .jobs = &playback_.mediaJobs(),
                    .converter = {.ffmpeg = opts_.FFmpeg,
                                  .storage = Storage,
                                  .inputs = playback_.transcodeInputs(),
                                  .slots = shared_.interactiveSlots},
                    .streamEvent = shared_.streamRecorder(),
                    .openStreams = &shared_.openStreams},
      .prewarm = {.store = Store,
                  .storage = Storage,
                  .slots = shared_.batchSlots,
                  .mountedPath = {},
                  .diagEvent = diag},
      .diag = {.events = &shared_.events, .sources = sources},
      .datasets = sources.datasets,
      .artwork = {.store = Store,
                  .artworkCacheDir = opts_.ArtworkCacheDir,
                  .decodeBudget = artworks_.hashContext().decodeBudget},
      .home = {.registry = Registry,
               .access = access,
               .store = Store,
               .active = &shared_.profiles,
               .living = living_.get()},
      .settings = {.store = Store,
                   .providerKeys = opts_.ProviderKeys,
                   .schedule = &scan_.schedule(),
                   .tasks = SettingsTaskHooks{
                       .maintenanceView =
                           [this](const base::Context& ctx) {
                             // The view is computed for the moment of the request, by the Server's
                             // clock and under the request's context.
                             return maintenance_.metadataMaintenance().metadataMaintenanceView(
                                 ctx, clock().Now());
                           },
                       .wake = [this](std::string_view id) { maintenance_.wakeScheduledTask(id); },
                       .reloadEnrich = [this](const base::Context& ctx) { reloadEnrich(ctx); },
                       .credentialBackfill =
                           [this] {
                             maintenance_.metadataMaintenance().startCredentialBackfill();
                           }},
                   .recordDiagEvent = diag},
      .metadataMaintenance = &maintenance_.metadataMaintenance(),
      .scans = {.store = Store,
                .scans = &scan_.hubSlot(),
                .start =
                    [this](const std::string& id, const std::string& reason,
                           const std::string& path) {
                      return scan_.requestLibraryScan(id, reason, path);
                    },
                .work = scan_.reEnrichWork(),
                .recordDiagEvent = diag},
      .enrich = {.store = Store, .wakeImportWorkers = [this] { import_.wake(); }},
      .plugins = {.plugins = &Ext.Plugins,
                  .registry = Registry,
                  .recordDiagEvent = diag,
                  .reloadEnrich = [this](const base::Context& ctx) { reloadEnrich(ctx); }},
      .healthReport = {.reporter = &Hooks.HealthReports,
                       .releaseHealthTimeout = opts_.ReleaseHealthTimeout},
      .ws = {.hub = hub_.get(), .access = access},
      .devices = {.pairing = &Hooks.Pairing, .endCallers = endCallers},
      .household = {.store = Store,
                    .access = access,
                    .accountAccessChanged = &Hooks.AccountAccessChanged,
                    .endCallers = endCallers},
      .profiles = {.store = Store, .access = access, .active = &shared_.profiles},
      .entityList = {.store = Store, .access = access, .active = &shared_.profiles, .now = now},
      .playState = {.store = Store, .access = access, .active = &shared_.profiles},
      .progress = {.store = Store,
                   .access = access,
                   .active = &shared_.profiles,
                   .activity = &shared_.activity,
                   .live = &shared_.liveForward,
                   .now = now},
      .playEvents = {.store = Store,
                     .active = &shared_.profiles,
                     .activity = &shared_.activity,
                     .recorded =
                         [this](std::string_view entityId) {
                           // A recorded play can change what the home rails show, so they are
                           // bumped first. The station pool exists only in some set-ups, hence the
                           // test before it is told about the played entity.
                           shared_.rails.Bump();
                           if (stationPool_) stationPool_->MarkPlayed(entityId);
                         }},
      .entityDetail = {.store = Store,
                       .access = access,
                       .profiles = &shared_.profiles,
                       .now = localNow,
                       .genreTaxonomy = genreTaxonomy_.lookups()},
      .entityWaveform = {.store = Store},
      .mixes = {.store = Store, .access = access, .active = &shared_.profiles},
      .genreCards = {.store = Store, .access = access},
      .homeRails = {.store = Store,
                    .access = access,
                    .rails = &shared_.rails,
                    .background = [this] { return background_.ctx(); }},
      .stations = {.store = Store, .access = access, .pool = stationPool_.get()},
      .collections = {.store = Store, .access = access},
      .related = {.store = Store, .access = access},
      .browse = {.store = Store, .access = access},
      .reference = {.store = Store, .access = access, .musicBrainz = &Ext.MusicBrainzDS},
      .unmatched = {.store = Store, .recordDiagEvent = diag},
      .coverage = Store,
      .search = {.search = &shared_.search, .access = access, .store = Store},
      .remoteAccess = {.store = Store,
                       .remoteAccessEnabled = &shared_.remoteAccessEnabled,
                       .audit = &shared_.audit,
                       .endCallers = endCallers},
      .importQueue = {
          .store = Store,
          .clock = &clock(),
          .providers = [this] { return activeMetadataProviderIDs(enrichRegistry().get()); },
          .unreachable = [this] { return unreachableServices(limiters_); },
          .audioAnalyser = !opts_.FFmpeg.empty()},
      .importRoutes = {.store = Store,
                       .access = access,
                       .registry = Registry,
                       .hub = live_,
                       .startScan =
                           [this](const std::string& id, const std::string& reason,
                                  const std::string& path) {
                             // The import routes and the scan routes both go through
                             // requestLibraryScan, so a scan follows the same path whichever of
                             // the two asked for it.
                             return scan_.requestLibraryScan(id, reason, path);
                           },
                       .dataDir = opts_.DataDir},
      .zones = {.hub = hub_.get(), .access = access},
      .agent = {.store = Store,
                .modes = Registry,
                .access = access,
                .active = &shared_.profiles,
                .hub = hub_.get(),
                .search = &shared_.search,
                .embeddingEnv = {.endpoint = opts_.ProviderKeys.EmbeddingEndpoint,
                                 .apiKey = opts_.ProviderKeys.EmbeddingAPIKey,
                                 .model = opts_.ProviderKeys.EmbeddingModel},
                .makeClient =
                    [](base::Duration timeout) {
                      // The cast drops what lies below a millisecond: 1500 microseconds become 1
                      // ms, and a timeout shorter than a millisecond becomes zero.
                      return enrich::SecureHTTPClient(
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
                    }},
      .activity = &shared_.activity,
      .smb = {.shares = &Hooks.SMB, .storage = Storage},
      .favicon = {.cacheDir = cacheDir.empty() ? std::string() : cacheDir + "/favicons"},
      .hydrate = {.store = Store, .access = access},
      .versionSets = Store,
      .console = {.jobs = &maintenance_.consoleJobs(),
                  .work = maintenance_.consoleRepairs(),
                  .diag = diag,
                  .now = localNow},
      .supportBundle = {
          .store = Store, .registry = Registry, .storage = Storage, .version = Version}};
}

// Makes the one entry point for requests. The handler shares ownership of its router, so the
// router lives as long as a copy of the handler does, but the routes in it still point into the
// Server, which has to outlive them all.
server::http::Handler Server::Handler() {
  routes_->startHandlerWork();
  // A new router is built on each call, from the families fixed in the constructor. It sits in a
  // shared_ptr because the lambda is copied with the handler and the copies must serve from the
  // same router.
  auto mux = std::make_shared<Router>(routes_->BuildRouter());
  server::http::Handler routes = [mux](ResponseWriter& w, Request& r) { mux->Serve(w, r); };
  // The CORS layer is outermost, the request log comes next and the router is innermost. A request
  // that the CORS layer answers by itself would thus reach neither the log nor a route.
  return CORSMiddleware(RequestLogMiddleware(std::move(routes)), opts_.CORSOrigins);
}

namespace {

// The provider secrets the environment gives, trimmed and non-blank.
std::vector<std::string> environmentSecrets(const ProviderKeyEnv& keys) {
  std::vector<std::string> secrets;
  for (const std::string* k :
       {&keys.TMDBAPIKey, &keys.BundledTMDBAPIKey, &keys.IGDBClientSecret, &keys.LastFMAPIKey,
        &keys.DiscogsToken, &keys.BundledDiscogsToken, &keys.FanartTVAPIKey, &keys.SetlistFMAPIKey,
        &keys.LLMAPIKey, &keys.AcoustIDAPIKey, &keys.BundledAcoustIDKey}) {
    // The view points into keys, which outlives the loop; emplace_back makes the copy that the
    // list owns. A key given as " abc " is recorded as "abc", and a blank one adds no entry.
    const std::string_view v = base::TrimSpace(*k);
    if (!v.empty()) secrets.emplace_back(v);
  }
  return secrets;
}

}  // namespace

// Builds a complete registry from the present settings, datasets and plug-ins, and only then puts
// it in place of the old one. Users ask shared_.enrichRegistry() when they need it, so later work
// sees the new registry, while work under way keeps the shared one it already holds. It runs once
// during construction and again when a route reports changed settings or plug-ins.
void Server::reloadEnrich(const base::Context& ctx) {
  EnrichRegistryDeps deps{.mountedSMBPath = storage::MountedSMBPath, .env = opts_.ProviderKeys};
  if (Store != nullptr) {
    graph::Store* store = Store;
    // Both closures hold the catalogue pointer by value. The folder list is read under a context
    // that no caller cancels, whereas the settings below are read under the context of this
    // reload.
    deps.libraryFolders = [store] {
      return store->libraries().AllFolderURIs(base::Context::Background());
    };
    deps.setting = [store, ctx](std::string_view key) {
      return store->settings().GetSetting(ctx, key);
    };
  }
  {
    // The endpoints and the client belong together and are copied under one lock, so a reload that
    // runs beside setServiceEndpointsForTest takes either the old pair or the new pair, never one
    // of each.
    std::lock_guard lock(endpointsMu_);
    deps.endpoints = endpoints_;
    deps.client = testClient_;
  }
  // The cast also covers an absent dataset, since casting a null pointer gives null. An
  // implementation other than the file-based one gives null too, and the registry is then built
  // without that store.
  if (auto* imdb = dynamic_cast<IMDbDataset*>(Ext.IMDb.get())) deps.imdb = imdb->store();
  if (auto* discogs = dynamic_cast<DiscogsDataset*>(Ext.DiscogsDS.get())) {
    deps.discogs = discogs->store();
  }
  if (auto* mb = dynamic_cast<MusicBrainzDataset*>(Ext.MusicBrainzDS.get())) deps.mb = mb->store();
  // Asked after the block above, because the plug-in providers are given the same HTTP client as
  // the built-in ones. A manager that is not a PluginHost adds no providers.
  if (PluginHost* host = pluginHost()) deps.pluginProviders = host->ActiveProviders(deps.client);
  std::vector<std::shared_ptr<const enrich::Provider>> extra;
  {
    std::lock_guard lock(endpointsMu_);
    extra = testProviders_;
  }
  EnrichRegistryBuild fresh = newEnrichRegistry(deps);
  // The extra providers go into a copy of the registry, which then replaces the fresh one. Nobody
  // else sees the copy until setEnrichRegistry below, so no reader can meet it half filled.
  if (!extra.empty() && fresh.registry) {
    auto withExtra = std::make_shared<enrich::Registry>(*fresh.registry);
    for (auto& p : extra) withExtra->Register(std::move(p));
    fresh.registry = std::move(withExtra);
  }
  std::vector<std::string> secrets = environmentSecrets(opts_.ProviderKeys);
  // Secrets from the environment come first and those the build found in other sources follow. A
  // value present in both appears twice, which a reader of the list has to allow for.
  secrets.insert(secrets.end(), fresh.secrets.begin(), fresh.secrets.end());
  // The registry and its secrets are handed over in one call, so the two are replaced together.
  shared_.setEnrichRegistry(std::move(fresh.registry), std::move(secrets));
}

// The provider is remembered and not just registered, since each reload starts from a new registry
// and would otherwise lose it. The lock ends with the inner block because reloadEnrich takes the
// same mutex; calling it with the lock held would deadlock on an ordinary mutex.
void Server::addEnrichProviderForTest(std::shared_ptr<const enrich::Provider> provider) {
  {
    std::lock_guard lock(endpointsMu_);
    testProviders_.push_back(std::move(provider));
  }
  reloadEnrich(base::Context::Background());
}

void Server::setServiceEndpointsForTest(ServiceEndpoints endpoints,
                                        std::chrono::nanoseconds spacing, std::string extraCAFile,
                                        std::chrono::milliseconds requestTimeout) {
  // The usual client options are the starting point, with redirects limited to the same host. Only
  // the loopback permission and the extra certificate file are then changed.
  httpclient::Options options =
      enrich::SecureClientOptions(requestTimeout, enrich::SameHostRedirectPolicy);
  options.test_allow_loopback = true;
  options.extra_ca_file = std::move(extraCAFile);
  {
    std::lock_guard lock(endpointsMu_);
    endpoints_ = std::move(endpoints);
    // Replaced under the same lock as the endpoints. A registry built earlier may still hold the
    // previous client, which shared ownership keeps alive until that registry is released.
    testClient_ = std::make_shared<httpclient::Client>(std::move(options));
  }
  // The new spacing is in force before the reload publishes the registry, so a job that picks up
  // the new endpoints is not paced by the old intervals.
  limiters_.setSpacingOverride(spacing);
  reloadEnrich();
}

Server::~Server() {
  // Does nothing if the program has already shut the Server down. Otherwise the full sequence runs
  // here, while the members are still intact.
  Shutdown();
  if (startupThread_.joinable()) startupThread_.join();
  // Shutdown cancels the scans without waiting for them, but a cancelled run
  // still writes its end state and calls the finish hook, both of which use
  // the import service and members declared after the scan service: wait
  // for it while they are alive.
  scan_.endRuns();
}

// The scan service gets functions in place of references to the import and its neighbours. The
// closures look up those members only when called, which matters because some are declared after
// the scan service and do not exist yet when this runs. None of them may be called during
// construction.
ScanService::Services Server::scanServices() {
  // The counts are written as tasks of the import's metadata writes.
  auto recount = [this](const base::Context& ctx) -> base::Error {
    // An empty error means success: without a catalogue there are no counts to write, and a scan
    // should not fail over that.
    if (Store == nullptr) return {};
    return Store->music().RecomputeAlbumTrackCounts(ctx, import_.metadataWrites());
  };
  return ScanService::Services{
      .store = Store,
      .registry = Registry,
      .storage = Storage,
      .clock = &clock(),
      .background = &background_,
      .publish = [this](std::string_view topic,
                        const base::JsonValue& data) { live_->Publish(topic, data); },
      .recordDiagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            shared_.events.recordDiagEvent(kind, urgent, std::move(fields));
          },
      .libraryFoldersReachable =
          [this](const base::Context& ctx, const core::Library& library) {
            // The answer comes from the shared probes, as it does for the import service, so both
            // judge a library's folders by the same checks.
            return shared_.probes.libraryFoldersReachable(ctx, library);
          },
      .wakeImportWorkers = [this] { import_.wake(); },
      .publishImportProgress = [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .invalidateMetadataFinalization = [this] { import_.invalidateMetadataFinalization(); },
      .libraryOffline =
          [this](const base::Context& ctx, const std::string& libraryId) {
            return import_.libraryOffline(ctx, libraryId);
          },
      .enqueueLibraryEnrichment =
          [this](const base::Context& ctx, bool force, const core::Library& library) {
            return libraryEnrichment_.enqueueLibraryEnrichment(ctx, force, library);
          },
      .recomputeAlbumTrackCounts = recount,
      .linkSoundtracks = [this](const base::Context& ctx) -> base::Result<int64_t> {
        if (Store == nullptr) return int64_t{0};
        // The links go through the same writer as the track counts above, under the context of the
        // scan that asked for them.
        return Store->music().LinkSoundtracks(ctx, import_.metadataWrites());
      },

      .reEnrichWork = std::make_shared<LibraryReEnrichmentWork>(libraryEnrichment_,
                                                                artworks_.hashContext(), recount),
      // The station pool follows the music import once it settled
      // (musicSettled): a scan ends before its import writes the tracks.
      .scanEnded = [this] { shared_.rails.Bump(); },
      .refreshLivingHome =
          [this] {
            // The refresh is asynchronous, so the end of a scan does not wait for it. Without a
            // living home there is nothing to refresh.
            if (living_) living_->refreshAsync("default");
          }};
}

home::LivingHome::Services Server::livingHomeServices() {
  return {.build =
              [store = Store](const base::Context& ctx, const std::string& profile,
                              const std::string& day) {
                // The catalogue is dereferenced without a test, so these services may be used only
                // by a Server that has one. The pointer is captured by value, and the time is read
                // from the wall clock at each build instead of when the services are made.
                return home::buildLivingData(ctx, *store, profile, day, base::Time::Now());
              },
          .background = &background_};
}

// Called once from the constructor and again each time the music import settles. The build is
// posted to the recompute queue, so neither caller waits for it. Shutdown stops that queue after
// it has cancelled the background context.
void Server::buildStationPool() {
  if (!stationPool_) return;
  shared_.railRecomputes.Post([this] {
    const base::Context ctx = background_.ctx();
    // An error after the context has ended is expected, since the shutdown interrupts the build,
    // and is not logged. Other errors are logged, and the next settled import tries again.
    if (base::Error err = stationPool_->Build(ctx); err && !ctx.Done()) {
      base::Logf("station pool build: {}", err);
    }
  });
}

// Needs a catalogue; the closure in importServices checks for one before calling. Both steps write
// through the import's metadata writes, and the texts come second so that they are given to the
// genres as they stand after the merging.
base::Result<int64_t> Server::normalizeImportedGenres(const base::Context& ctx) {
  const genres::GenreTaxonomy taxonomy = genreTaxonomy_.lookups();
  auto r = graph::NormalizeMusicGenres(
      ctx, graph::MusicRepairEnv{.store = *Store, .writes = import_.metadataWrites()},
      taxonomy.resolve, taxonomy.lineage);
  // A failed normalisation ends the pass here, so no texts are filled in over genres that are only
  // partly tidied.
  if (!r) return r.error();
  if (r->normalized > 0) {
    base::Logf("{}", maintenance::genreNormalizationLine({r->normalized, r->created, r->repointed,
                                                          r->shellsRemoved, r->subgenreEdges}));
  }
  auto described = Store->genrePages().FillGenreDescriptions(ctx, genres::genreEditorialTextMap(),
                                                             import_.metadataWrites());
  if (!described) return described.error();
  if (*described > 0) base::Logf("gave {} genre(s) their Orvane editorial text", *described);
  // The sum tells the caller how much changed: 12 normalised genres and 3 new texts give 15, and 0
  // means that the pass found nothing to do. If the texts fail, the error is returned even though
  // the normalisation before them has been carried out.
  return r->normalized + *described;
}

// The registry is passed as a function and not as a value, here and in the other enrichment parts.
// Work started after a reloadEnrich therefore uses the new providers without any of these parts
// being rebuilt.
LibraryEnrichment::Deps Server::libraryEnrichmentDeps() {
  return LibraryEnrichment::Deps{
      .store = Store,
      .registry = [this] { return shared_.enrichRegistry(); },
      .wakeImportWorkers = [this] { import_.wake(); },
      .publishImportQueueProgress =
          [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .recordDiagEvent = shared_.diagRecorder()};
}

EnrichService::Services Server::enrichServices() {
  // Enrichment writes through the same metadata writer as the import, so what both of them change
  // in the catalogue is queued in one place.
  return EnrichService::Services{.store = Store,
                                 .writes = import_.metadataWrites(),
                                 .localConcurrency = opts_.EnrichLocalConcurrency,
                                 .onlineConcurrency = opts_.EnrichOnlineConcurrency,
                                 .defaultLocalConcurrency = opts_.EnrichLocalDefault};
}

// One recipe for the local, online, refresh, episode and rebuild paths. Each call returns a fresh
// set, so a caller may alter its own copy, but a change made here reaches all of them. The secrets
// are a function for the same reason as the registry: they change with each reload.
ProviderCacheOptions Server::providerCacheOptions() {
  graph::Store* store = Store;
  const genres::GenreTaxonomy taxonomy = genreTaxonomy_.lookups();
  ProjectionDeps projection{
      .registry = [this] { return shared_.enrichRegistry(); },
      .cleanGenres =
          [taxonomy](std::string_view mode, const std::vector<std::string>& names) {
            // The parameters trade places: the projection passes the mode first, the genre cleaner
            // wants the names first. The taxonomy look-ups were copied into the closure, so they
            // do not depend on when it is called.
            return genres::cleanGenreNames(names, mode, taxonomy);
          },
      .invalidateMetadataFinalization = [this] { import_.invalidateMetadataFinalization(); }};
  // Without a catalogue the function stays empty, and the projection has to cope with that.
  if (store != nullptr) {
    projection.artwork.collapseDuplicates = [store](const base::Context& ctx, base::sqlite::Tx& tx,
                                                    std::string_view entityId) -> base::Error {
      // Works inside the transaction of the caller, so the folding of duplicates is committed or
      // rolled back together with the artwork change that made it necessary. The number of folded
      // rows is dropped and only a failure is passed on.
      auto folded = store->artworks().collapseArtworkDuplicatesTx(ctx, tx, entityId);
      return folded ? base::Error() : folded.error();
    };
  }
  return ProviderCacheOptions{.store = Store,
                              .secrets = [this] { return shared_.enrichSecrets(); },
                              .projection = std::move(projection)};
}

// Returns a function that holds its own copy of the dependencies, so the local, online and episode
// paths can each keep one. It writes through the ScanWriter it is given, which leaves the
// transaction in the hands of the caller.
Server::ApplyResultFunc Server::applyResultFunc() {
  const genres::GenreTaxonomy taxonomy = genreTaxonomy_.lookups();
  ApplyDeps apply{
      .store = Store,
      .recordDiagEvent = shared_.diagRecorder(),
      .invalidateMetadataFinalization = [this] { import_.invalidateMetadataFinalization(); },
      .wakeImportWorkers = [this] { import_.wake(); },
      .tracksForAlbum = graph::tracksForAlbumTx,
      .propagateRecordingIdentity = graph::propagateMusicRecordingIdentityForTrackFingerprintTx,
      .genreTaxonomy = taxonomy};
  return [apply](const base::Context& ctx, graph::ScanWriter& w, const enrich::Result& result,
                 const core::Entity& entity, const PrepareArtworkFunc& preparedArtwork) {
    // The artwork preparation differs from result to result, so it is set on a copy made for this
    // call. Writing it into the captured set would mix up two results applied at the same time.
    ApplyDeps deps = apply;
    deps.prepareArtwork = preparedArtwork;
    return applyEnrichmentTx(ctx, w, result, entity, deps);
  };
}

LocalEnrichment::Deps Server::localEnrichmentDeps() {
  // The same sum as in importServices, from the same two options. The two must stay equal: this
  // part relies on the import workers being there when the count is above zero, and would
  // otherwise wait for wake-ups that nobody handles.
  const int64_t workers = normalizeImportWorkerCount(opts_.ImportWorkers, opts_.ImportWorkersEnv);
  return LocalEnrichment::Deps{
      .store = Store,
      .service = &enrich_,
      .registry = [this] { return shared_.enrichRegistry(); },
      .importWorkers = workers,
      .importWakeQueue = workers > 0,
      .activeModes = [this] { return scan_.activeModes(); },
      .ticker = &ticker_,
      .limiters = &limiters_,
      .cache = providerCacheOptions(),
      .artwork = artworks_.hashContext(),
      .applyResult = applyResultFunc(),
      .injectAlbumTrackCount =
          [this](const base::Context& ctx, enrich::Input& in) {
            libraryEnrichment_.injectAlbumTrackCount(ctx, in);
          },
      .onlineGate =
          [this](const base::Context& ctx, const enrich::Registry& registry,
                 const enrich::Result* local, bool found, bool force, const enrich::Input& in) {
            // Decides whether a local result still needs an online job. The catalogue is added
            // here and the last arguments change places, so the order must be kept in mind when
            // either signature changes.
            return onlineGateJob(ctx, Store, &registry, local, found, force, in);
          },
      .onlineQueued = [this](const base::Context& ctx,
                             const OnlineEnrichJob& job) { online_.onlineEnqueued(ctx, job); },
      .wakeOnlineWorkers = [this] { online_.wakeOnlineWorkers(); },
      .publishImportQueueProgress =
          [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .recordDiagEvent = shared_.diagRecorder(),
      .applyTVEpisodeBatches =
          [this](const base::Context& ctx, const enrich::Registry& registry, bool paced,
                 const core::Entity& entity, const enrich::Result& result) {
            // The pacing flag is handed on as the local side received it. The online side has the
            // same hook but passes a fixed false.
            tvBatches_.applyTVEpisodeBatchesFromParent(ctx, &result, &registry, paced, entity);
          }};
}

// The online queue shares the registry function and the album track count helper with the local
// side, so an input queued for later is completed in the same manner as one that is handled at
// once.
OnlineJobs::Deps Server::onlineJobsDeps() {
  return OnlineJobs::Deps{.store = Store,
                          .cache = &jobCache_,
                          .registry = [this] { return shared_.enrichRegistry(); },
                          .injectAlbumTrackCount =
                              [this](const base::Context& ctx, enrich::Input& in) {
                                libraryEnrichment_.injectAlbumTrackCount(ctx, in);
                              },
                          .recordDiagEvent = shared_.diagRecorder()};
}

OnlineSkip::ArtistCandidateCount Server::artistCandidateCount() {
  return [this](const base::Context& ctx, std::string_view name,
                int64_t limit) -> std::optional<int64_t> {
    auto* dataset = dynamic_cast<MusicBrainzLookup*>(Ext.MusicBrainzDS.get());
    // No value means that the question could not be answered, because there is no index or it is
    // not ready. That differs from 0, which a ready index gives for a name without candidates. The
    // dataset is looked up on each call, so an index that arrives later is used without a restart.
    if (dataset == nullptr || !dataset->Ready()) return std::nullopt;
    return dataset->ArtistCandidateCount(ctx, name, limit);
  };
}

TVEpisodeBatches::Deps Server::tvEpisodeBatchesDeps() {
  // Of the cache options only the projection is needed here. The limiters and the enrichment
  // service are the ones the local and online paths use, so episode batches count against the same
  // provider limits.
  return TVEpisodeBatches::Deps{.store = Store,
                                .service = &enrich_,
                                .limiters = &limiters_,
                                .projection = providerCacheOptions().projection,
                                .artwork = artworks_.hashContext(),
                                .applyResult = applyResultFunc()};
}

OnlineEnrichment::Deps Server::onlineEnrichmentDeps() {
  return OnlineEnrichment::Deps{
      .store = Store,
      .service = &enrich_,
      .registry = [this] { return shared_.enrichRegistry(); },
      .jobs = &onlineJobs_,
      .skip = &onlineSkip_,
      .limiters = &limiters_,
      .cache = providerCacheOptions(),
      .artwork = artworks_.hashContext(),
      .applyResult = applyResultFunc(),
      .activeModes = [this] { return scan_.activeModes(); },
      .finalizeMetadataPassIfIdle =
          [this](const base::Context& ctx, std::string_view mode) {
            // The online side can be the last to finish a mode, so it asks the import, which holds
            // the state of the pass, whether the mode is now idle and can be finalised.
            import_.finalizeMetadataPassIfIdle(ctx, mode);
          },
      .publishImportQueueProgress =
          [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .recordDiagEvent = shared_.diagRecorder(),
      .secrets = [this] { return shared_.enrichSecrets(); },
      .applyTVEpisodeBatches =
          [this](const base::Context& ctx, const enrich::Registry& registry,
                 const core::Entity& entity, const enrich::Result& result) {
            // The false stands where the local side passes its pacing flag: batches started from
            // an online job run unpaced.
            tvBatches_.applyTVEpisodeBatchesFromParent(ctx, &result, &registry, false, entity);
          }};
}

ImportService::Services Server::importServices() {
  // The worker count is settled first because the number of analysis workers is derived from it.
  // With an option of -1 both become 0; with 4 import workers and no environment value there are 4
  // and 1.
  const int64_t workers = normalizeImportWorkerCount(opts_.ImportWorkers, opts_.ImportWorkersEnv);
  return ImportService::Services{
      .store = Store,
      .storage = Storage,
      .ffprobe = opts_.FFprobe,
      .ffmpeg = opts_.FFmpeg,
      .fpcalc = opts_.FPcalc,
      .artworkCacheDir = opts_.ArtworkCacheDir,
      .importWorkers = workers,
      .analysisWorkers = configuredAnalysisWorkerCount(workers, opts_.AnalysisWorkersEnv),
      .importRetryBaseDelay =
          opts_.ImportRetryBaseDelayForTest.value_or(import::kImportRetryBaseDelay),
      .openSlots = &shared_.batchSlots,
      .clock = &clock(),
      .background = &background_,
      .live = &shared_.liveForward,
      .searchIndex = &shared_.search,
      .musicBrainz = &Ext.MusicBrainzDS,
      .scanActive = [this] { return scan_.active(); },
      .activeModes = [this] { return scan_.activeModes(); },
      .enqueueLibraryEnrichment =
          [this](const base::Context& ctx, bool reset, const core::Library& library) {
            // Goes through the scan service's own function set and not straight to
            // libraryEnrichment_, so the import and the scans share one way of queueing a library.
            return scan_.services().enqueueLibraryEnrichment(ctx, reset, library);
          },
      .normalizeMusicGenres = [this](const base::Context& ctx) -> base::Result<int64_t> {
        // The test for a catalogue belongs here, since normalizeImportedGenres dereferences it.
        // Zero tells the import that no genre was changed.
        if (Store == nullptr) return int64_t{0};
        return normalizeImportedGenres(ctx);
      },
      .musicSettled =
          [this] {
            // Music that has just settled affects three cached views: the home rails, the station
            // pool and the living home. The first is only marked; the other two are rebuilt in the
            // background, so the import worker that reports the settling is not held up.
            shared_.rails.Bump();
            buildStationPool();
            // A scan ends before its import writes the tracks: the living
            // home's record follows the settled import too.
            if (living_) living_->refreshAsync("default");
          },
      .recordDiagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            scan_.services().recordDiagEvent(kind, urgent, std::move(fields));
          },
      .pluginProcessors =
          [this](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
            // Plug-in processors run on behalf of an import job; the error returned is the first
            // failure to store observations, if there was one.
            return runPluginProcessors(ctx, req);
          },
      .libraryFoldersReachable =
          [this](const base::Context& ctx, const core::Library& library) {
            return shared_.probes.libraryFoldersReachable(ctx, library);
          },
      .runArtworkMaterializeJob =
          [this](const base::Context& ctx) { return artworks_.runOneArtworkMaterializeJob(ctx); },
      .enrichOneByID =
          [this](const base::Context& ctx, const graph::EnrichQueueJob& job) {
            return localEnrich_.enrichOneByID(ctx, job);
          },
      .claimEnrichJob =
          [this](const base::Context& ctx, bool windowOpen,
                 const std::vector<std::string>& excluded) {
            // The exclusions and the state of the maintenance window come from the import worker,
            // which knows them, while the choice of the job stays with the local enrichment.
            return localEnrich_.claimJob(ctx, windowOpen, excluded);
          },
      .startOnlineEnrichmentWorkers = [this] { online_.startOnlineWorkers(); },
      .wakeOnlineEnrichmentWorkers = [this] { online_.wakeOnlineWorkers(); },
      .activeProviders = [this] { return activeMetadataProviderIDs(enrichRegistry().get()); },
      // The library's scan record shows why its import waits.
      .importWriteFailed =
          [this](std::string_view libraryId, const base::Error& err) {
            // A failed write pauses the import, and the reason is written into the scan record of
            // the library concerned. The text stays there until importWritesResumed clears it.
            scan_.hub().setImportError(libraryId, "Import paused: " + err.message());
          },
      .importWritesResumed =
          [this](const std::vector<std::string>& libraryIds) {
            // The empty text removes the message. Each library named by the import has to be
            // cleared, because a pause can have marked more than one record.
            for (const std::string& id : libraryIds) scan_.hub().setImportError(id, "");
          },
      .unreachableServices = [this] { return unreachableServices(limiters_); }};
}

ArtworkStoreDeps Server::artworkStoreDeps() {
  // Artwork work takes its slots from the batch set, as do the import, the maintenance and the
  // prewarm reads. Streams, subtitles and transcodes use the interactive set, so background work
  // does not use up the slots that a waiting viewer needs.
  ArtworkStoreDeps deps{
      .store = Store,
      .storage = Storage,
      .batchOpenSlots = shared_.batchSlots,
      .artworkCacheDir = opts_.ArtworkCacheDir,
      .rootReachable =
          [this](const base::Context& ctx, const std::string& root) {
            return shared_.probes.streamRootReachable(ctx, root);
          },
      .publishProgress = [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .recordDiagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            shared_.events.recordDiagEvent(kind, urgent, std::move(fields));
          }};
  // Only a test that redirects artwork hosts changes the remote client. In a normal run the block
  // is skipped and the client keeps its default options, which is why the three fields are set
  // here together.
  if (opts_.ServicesForTest && !opts_.ServicesForTest->artworkConnectTo.empty()) {
    deps.remoteClient.test_connect_to = opts_.ServicesForTest->artworkConnectTo;
    deps.remoteClient.test_allow_loopback = true;
    deps.remoteClient.extra_ca_file = opts_.ServicesForTest->extraCAFile;
  }
  return deps;
}

SharedServices::Deps Server::sharedDeps() {
  // The shared services are used by the scan and import services and also call back into them. The
  // closures break this circle: they hold only the Server and reach scan_ and import_ when called,
  // so they must not be called before those two are constructed.
  return SharedServices::Deps{.store = Store,
                              .storage = Storage,
                              .clock = clock(),
                              .live = live_,
                              .sessionLog = Hooks.Diag,
                              .accountAccessChanged = Hooks.AccountAccessChanged,
                              .batchSlots = opts_.BatchOpenSlots,
                              .storageWarmCachePath = opts_.StorageWarmCachePath,
                              .scanActive = [this] { return scan_.active(); },
                              .wakeImportWorkers = [this] { import_.wake(); },
                              .libraryOffline =
                                  [this](const base::Context& ctx, std::string_view libraryId) {
                                    return import_.libraryOffline(ctx, libraryId);
                                  }};
}

PlaybackServiceDeps Server::playbackDeps() {
  return PlaybackServiceDeps{
      .store = Store,
      .storage = Storage,
      .ffmpeg = opts_.FFmpeg,
      .ffprobe = opts_.FFprobe,
      .mediaCacheDir = opts_.MediaCacheDir,
      .tempDir = ImportService::spoolParentDir(),
      .maxTranscodes = opts_.MaxTranscodes,
      .videoEncoderOverride = opts_.VideoEncoderEnv,
      .clock = std::make_unique<PlaybackClock>(clock()),
      .interactiveSlots = shared_.interactiveSlots,
      // The stream routes resolve the file; they exist once a request runs.
      .resolve =
          [this](const base::Context& ctx, const std::string& entityId, const std::string& fileId,
                 const std::map<std::string, bool>* allowed) {
            // The target's fields are moved out of a local result, so nothing is copied twice. A
            // failed resolution travels in status and error instead of a separate channel, so the
            // caller has to look at these before it uses the path.
            auto t = routes_->streams().resolveStreamTargetFile(ctx, entityId, fileId, allowed);
            return playback::ResolvedSource{.path = std::move(t.path),
                                            .file = std::move(t.file),
                                            .status = t.status,
                                            .error = std::move(t.error)};
          },
      .streamEvent = shared_.streamRecorder()};
}

namespace {

// One reference index store as the arrivals see it. Each look first
// removes the unfinished build a killed `datasets prepare` left beside the
// index at path, then installs a new one.
template <typename IndexStore>
DatasetArrivalSource arrivalSource(std::string name, std::shared_ptr<IndexStore> store,
                                   std::string path, std::vector<std::string> providers) {
  // The closures share ownership of the store, so it remains valid for the arrivals even if the
  // dataset that opened it is replaced. The path is moved into the reload closure, which is the
  // only one that needs it.
  return DatasetArrivalSource{.name = std::move(name),
                              .reload =
                                  [store, path = std::move(path)] {
                                    (void)dumpingest::removeLeftoverBuild(path);
                                    // Runs after the removal of a leftover build, never before it,
                                    // so the store does not look at the index while the remains of
                                    // an unfinished one still lie beside it.
                                    return store->Reload();
                                  },
                              .status = [store] { return store->Status(); },
                              .providers = std::move(providers)};
}

}  // namespace

DatasetArrivals::Deps Server::datasetArrivalDeps() {
  // The writer is passed as a function and is fetched when there is something to queue. Once jobs
  // have been queued the import workers are woken, as they would otherwise notice the new jobs
  // only later.
  DatasetArrivals::Deps d{.store = Store,
                          .writes = [this] { return import_.metadataWrites(); },
                          .queued = [this] { import_.wake(); }};
  // A dataset that was not opened adds no source, so with only the MusicBrainz index configured
  // the list has one entry and nothing looks for the other two.
  if (auto* imdb = dynamic_cast<IMDbDataset*>(Ext.IMDb.get())) {
    d.sources.push_back(arrivalSource("imdb", imdb->store(), opts_.IMDbIndexPath,
                                      {"imdbdatasets", "imdb_datasets"}));
  }
  // Discogs and MusicBrainz name the same provider, because both indexes serve it. The arrival of
  // either one is therefore a reason to try that provider's misses again.
  if (auto* discogs = dynamic_cast<DiscogsDataset*>(Ext.DiscogsDS.get())) {
    d.sources.push_back(
        arrivalSource("discogs", discogs->store(), opts_.DiscogsIndexPath, {"localmusic"}));
  }
  if (auto* mb = dynamic_cast<MusicBrainzDataset*>(Ext.MusicBrainzDS.get())) {
    d.sources.push_back(
        arrivalSource("musicbrainz", mb->store(), opts_.MusicBrainzIndexPath, {"localmusic"}));
  }
  return d;
}

MaintenanceServiceDeps Server::maintenanceDeps() {
  // Some values are read at once, such as the worker count and the media cache directory, so the
  // import and playback services must be constructed before this is called. The datasets, the
  // registry and the scan state are closures and may change afterwards.
  return MaintenanceServiceDeps{
      .store = Store,
      .registry = Registry,
      .storage = Storage,
      .batchOpenSlots = shared_.batchSlots,
      .artworkCacheDir = opts_.ArtworkCacheDir,
      .artworks = &artworks_,
      .importWorkers = import_.ImportWorkers(),
      .mediaCacheDir = playback_.MediaCacheDir(),
      .mediaCachePersistent = playback_.MediaCachePersistent(),
      .tempDir = ImportService::spoolParentDir(),
      .clock = &clock(),
      .metadataWrites = import_.metadataWrites(),
      .enrichRegistry = [this] { return shared_.enrichRegistry(); },
      .tmdbKeyEnv = opts_.ProviderKeys.TMDBAPIKey,
      .tmdbKeyBundled = opts_.ProviderKeys.BundledTMDBAPIKey,
      .imdb = [this] { return Ext.IMDb.get(); },
      .musicBrainz = [this] { return Ext.MusicBrainzDS.get(); },
      .scanActive = [this] { return scan_.active(); },
      .invalidateMetadataFinalization = [this] { import_.invalidateMetadataFinalization(); },
      .finalizeMetadataPassIfIdle =
          [this](const base::Context& ctx, std::string_view modeId) {
            import_.finalizeMetadataPassIfIdle(ctx, modeId);
          },
      .wakeImportWorkers = [this] { import_.wake(); },
      .publishProgress = [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .publishBackfillProgress =
          [this](const base::Context&) {
            // The context of the backfill is left aside on purpose of the call: publishing under a
            // free-standing one lets the last progress event go out even when the backfill's own
            // context has already ended.
            scan_.services().publishImportQueueProgress(base::Context::Background());
          },
      .enqueueLibraryEnrichment =
          [this](const base::Context& ctx, bool reset, const core::Library& library) {
            return scan_.services().enqueueLibraryEnrichment(ctx, reset, library);
          },
      .recordDiagEvent =
          [this](std::string_view kind, bool urgent, base::JsonObject fields) {
            scan_.services().recordDiagEvent(kind, urgent, std::move(fields));
          },
      .currentSpoolDir = [this] { return import_.currentSpoolDir(); },
      .runProviderPresentationRebuild =
          [this, deps = presentationRebuildDeps()](const base::Context& ctx) {
            // The dependencies were captured once when the maintenance was set up, but the
            // registry among them is a function, so a rebuild still works with the current
            // providers.
            base::Error err = runProviderPresentationRebuild(ctx, deps);
            // Then, once per catalogue, the music genres that providers
            // gave before the genre taxonomy existed.
            if (!err) {
              // Follows only a successful rebuild, and uses the same catalogue, writer and
              // projection. Its outcome does not enter the return value: the caller learns the
              // result of the rebuild alone.
              pipeline::runProviderMusicGenreReplay(
                  ctx, pipeline::MusicGenreReplayDeps{.store = deps.store,
                                                      .registry = deps.registry,
                                                      .runWrite = deps.runWrite,
                                                      .projection = deps.projection,
                                                      .taxonomy = genreTaxonomy_.lookups()});
            }
            return err;
          },
      .genreTaxonomy = genreTaxonomy_.lookups(),
      .runOneMetadataRefreshJob = [this](const base::Context& ctx) -> base::Result<bool> {
        // Turns the worker's pair into one result. The error is looked at first, so a job that
        // both worked and failed counts as failed; true means that a job was handled and another
        // may be waiting, false that there was none to do.
        MetadataRefreshJobRun run = refreshWorker_.runOneMetadataRefreshJob(ctx);
        if (run.err) return run.err;
        return run.worked;
      }};
}

MetadataRefreshWorkerDeps Server::metadataRefreshWorkerDeps() {
  return MetadataRefreshWorkerDeps{
      .store = Store,
      .service = &enrich_,
      .registry = [this] { return shared_.enrichRegistry(); },
      .cache = providerCacheOptions(),
      .limiters = &limiters_,
      .materializeExistingArtwork =
          [this](const base::Context& ctx, std::string_view entityId) {
            return artworks_.materializeExistingArtwork(ctx, entityId);
          },
      .scanActive = [this] { return scan_.active(); },
      .windowedWorkAllowed =
          [this](const base::Context& ctx) {
            // No zone is passed, so the hour is read on the local zone's clock. The settings are
            // read again on each question, so a changed window or mode takes effect at the next
            // job; a missing catalogue or a failed read keeps windowed work closed.
            return scheduledTaskAllowsWindowedWork(ctx, Store, "metadata_enrichment",
                                                   clock().Now());
          },
      .recordDiagEvent = shared_.diagRecorder(),
      .publishProgress = [this](const base::Context& ctx) { import_.publishProgress(ctx); },
      .wakeScheduledTask =
          [this](std::string_view taskId) { maintenance_.wakeScheduledTask(taskId); }};
}

PresentationRebuildDeps Server::presentationRebuildDeps() {
  // The writer refreshes the browse rows of what a unit changed; a rebuild
  // that changed something is followed by a metadata maintenance pass.
  ProjectionDeps projection = providerCacheOptions().projection;
  // Cleared on this copy only. providerCacheOptions made a new projection for this call, so the
  // local, online and refresh paths keep their own function.
  projection.refreshBrowse = nullptr;
  return PresentationRebuildDeps{
      .store = Store,
      .registry = [this] { return shared_.enrichRegistry(); },
      .runWrite = [this](const base::Context& ctx,
                         EnrichWriteFunc fn) { return enrich_.RunEnrichWrite(ctx, std::move(fn)); },
      .projection = std::move(projection),
      .metadataMaintenance =
          [this](const base::Context& ctx, std::string_view trigger, bool ignoreAge) {
            // Only the error of the maintenance run is passed on; its other results are of no use
            // to the rebuild. The trigger and the age rule come from the rebuild, which knows why
            // the pass is wanted.
            return maintenance_.metadataMaintenance()
                .runMetadataMaintenanceAt(ctx, trigger, ignoreAge, base::Time())
                .err;
          }};
}

// Live connections and file streams are kept in two separate places, and both have to be told.
// Ending only one would leave a removed device or account with either its messages or its running
// stream.
void Server::endCallerConnections(const CallerMatch& match) {
  hub_->CloseCallers(match);
  shared_.openStreams.End(match);
}

AuthRouteOptions Server::authRouteOptions() {
  AuthRouteOptions o;
  o.IsOwner = [this](const base::Context& ctx, std::string_view userId) {
    return shared_.access.isEnabledOwner(ctx, userId);
  };
  // The flag is read on each call, so switching remote access on or off applies to the next
  // request without rebuilding the routes.
  o.RemoteAccessEnabled = [this](const base::Context&) { return RemoteAccessEnabled(); };
  o.EndConnections = [this](const CallerMatch& match) { endCallerConnections(match); };
  o.ActiveProfile = [this](const http::Request& r) { return shared_.profiles.activeProfileID(r); };
  return o;
}

// These options serve the check made before a route runs, while authRouteOptions serves the
// sign-in routes themselves. Both read the same remote access flag and the same access control, so
// the two cannot disagree about them.
AuthMiddlewareOptions Server::authMiddlewareOptions() {
  AuthMiddlewareOptions o;
  o.RemoteAccessEnabled = [this](const base::Context&) { return RemoteAccessEnabled(); };
  o.ResolveAccountUser = [this](const base::Context& ctx, const AccountClaims& claims) {
    return shared_.access.ResolveAccountUser(ctx, claims);
  };
  return o;
}

void Server::readRemoteAccessSetting() {
  // Without a catalogue there is no setting to read, and remote access keeps its initial state.
  if (Store == nullptr) return;
  std::string value;
  auto err = Store->ReadDB().QueryRow(
      base::Context::Background(), "SELECT value FROM settings WHERE key = ?",
      {"access.remote_enabled"}, [&value](const base::sqlite::Row& row) {
        value = row.Text(0);
        return base::Error();
      });
  // A missing row reads as unset; any other failure leaves remote access on.
  if (err && !err.Is(base::sqlite::kErrNoRows)) return;
  // This method can only switch the flag off. An unset or empty value does not count as disabled,
  // so the initial state remains. The setting is read once, during construction; later changes
  // reach the flag through the remote access route, which holds a pointer to it.
  if (remoteAccessSettingDisabled(value)) shared_.remoteAccessEnabled.store(false);
}

// --- start-up task and finish hook ---

void Server::runStartupTask(const base::Context& ctx, base::Time start) {
  // Runs on the start-up thread or on the thread of the caller of NewWithOptions, depending on
  // AsyncStart. Shutdown joins the thread, so a step must not wait for something that only happens
  // after the shutdown.
  auto steps = startupSteps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].run) steps[i].run(*this, ctx, start);
    // Stopping during the pre-scan repair ends the task before any worker,
    // scheduler or scan starts.
    if (i == 0 && ctx.Done()) return;
  }
}

// --- the scheduled tasks and the search index's start-up refresh ---

void Server::scheduleLibrarySearchIndexRefresh() {
  // A refresh needs a catalogue to read, so the step does nothing without one.
  if (Store == nullptr) return;
  // Under the background context's lock, so that a shutdown that cancels
  // the context there finds the task already counted.
  background_.withContext(
      [this](const base::Context& ctx) { shared_.search.scheduleLibrarySearchIndexRefresh(ctx); });
}

// --- the audio vector index's start-up build ---

void Server::startVectorIndexWarmUp(const base::Context& ctx) {
  // A second call must not start another thread: assigning to a std::thread that is still joinable
  // ends the program. The test also keeps the step harmless without a catalogue.
  if (Store == nullptr || vectorIndexWarmThread_.joinable()) return;
  // The thread holds the catalogue pointer and a copy of the context but not the Server. The
  // catalogue must stay alive until Shutdown has joined the thread.
  vectorIndexWarmThread_ = std::thread([store = Store, ctx] {
    base::Error err = store->vectors().WarmVectorIndex(ctx, "entity", "local-audio-dsp");
    // An error after cancellation only reflects the shutdown and is left out of the log.
    if (err && !ctx.Done()) base::Logf("audio vector index warm-up: {}", err);
  });
}

// --- shutdown ---

void Server::Shutdown() {
  // The sequence runs once, so the program may call Shutdown and the destructor may call it again.
  // The order goes from those who use a service to the service itself: whatever can create new
  // work is stopped before the part that would receive it, and shared storage and caches are
  // released after their last user has ended.
  shutdownOnce_.Do([this] {
    // Playback sessions first: each stopped with "server_shutdown", their
    // FFmpeg processes waited for (at most 15 s in all).
    // Media jobs: refused from here on, cancelled and waited for (at most
    // 15 s).
    playback_.stopPlayback();
    // Prewarm reads, which the shutdown ends as it ends playback.
    routes_->stopPrewarm();

    // The rest of playback: the capability probe of ffmpeg, if it still
    // runs.
    playback_.Stop();

    // Snapshot builds: closed, cancelled and waited for; the discography
    // cache writes of the reference views, likewise.
    routes_->stopBackgroundBuilds();

    // Scan retries: cancel the background context (every task that took
    // it winds down from here) and stop the retry and resumption timers.
    background_.cancel();
    // The timers are stopped after the context has been cancelled, so a timer that fires in
    // between starts its work under a context that has already ended.
    scan_.stopTimers();

    // Console repair jobs use the scan services, the import workers and the
    // catalogue: cancelled and joined while all of them are still here.
    maintenance_.stopConsoleJobs();

    // The storage warm-up loop and the library list's background
    // reachability checks use the catalogue and the storage providers:
    // cancelled and joined here, long before either goes.
    shared_.storageWarm.Stop();
    // Both have to be finished before Shutdown returns, because the program may tear down the
    // catalogue and the storage providers afterwards.
    shared_.libraryHealth.Stop();
    // The home rails' recomputes read the catalogue.
    shared_.railRecomputes.Stop();

    // The start-up task, then the search index's start-up refresh (already
    // cancelled with the scan retries) and every running index batch.
    if (startupThread_.joinable()) startupThread_.join();
    // Joined after the start-up thread, since a step of that task is what creates this thread. In
    // the other order the start-up task could still assign the thread while it is being tested
    // here.
    if (vectorIndexWarmThread_.joinable()) vectorIndexWarmThread_.join();
    // Comes after the start-up task has ended for the same reason: the task can schedule a
    // refresh, and once it has been joined no further one comes from there.
    shared_.search.stop();

    // Scans: the timer work that began before the stop (a scan request
    // under way) first, so that the hub's stop sees what it requested; then
    // running ones cancelled, queued ones dropped; no wait.
    scan_.stopScans();

    // The looks at the reference indexes, which queue through the import's
    // batch writer.
    if (datasetArrivals_) datasetArrivals_->Stop();

    // Import workers, when started: cancel, wake, wait, then their running
    // jobs back to pending; the trailing progress event is dropped.
    import_.stopWorkers();

    // Long-lived background loops: the scan schedule's, the delayed music
    // finalisation and the rest.
    scan_.Stop();
    // The three services are told to stop first and the wait for the counted loops follows.
    // Waiting before these calls could block on a loop that one of them has yet to end.
    import_.Stop();
    maintenance_.Stop();
    // The access-audit writer is counted among these loops and ends through the background context
    // cancelled earlier. A new loop that is counted here must watch that context too, or the
    // shutdown hangs on it.
    background_.loops().Wait();

    // Listing workers of music scans that a time-out or the cancellation
    // above left behind may still use the storage providers, which the
    // program tears down after the Server.
    if (Registry != nullptr) {
      // The registry hands out modes by their common type, so the cast picks out the music mode.
      // It gives null when that mode is not registered, and the wait is then skipped.
      auto music =
          std::dynamic_pointer_cast<mode::music::Mode>(Registry->Get(mode::music::kModeID));
      // Waits at most 15 seconds. A listing stuck on an unreachable share must not hold up the
      // shutdown for good, so after that time a line is logged and the sequence continues.
      if (music && !music->WaitForAbandonedWorkers(kJobShutdownWait)) {
        base::LogLine("music listing worker shutdown timed out");
      }
    }

    // The enrichment pipeline: its context ended, its tasks and writes
    // waited for (queued units are dropped), running online jobs back to
    // pending; writes are refused from here on. Then the one-second
    // ticker, which no job waits on any more.
    enrich_.Stop();
    ticker_.Stop();

    // The temporary media cache.
    playback_.removeTemporaryMediaCache();

    // The spool of music-file copies, now that no worker can use it.
    import_.removeSpool();

    // Live-hub clients.
    hub_->CloseAll();
  });
}

}  // namespace orvane::server

namespace orvane::server {

using routes::datasetStatus;

// --- diagnostics ---

DiagSources Server::diagSources() {
  // Each source is a function and is asked when a diagnostic request arrives, so the answers are
  // current. A source without a value is reported as absent, which keeps one missing subsystem
  // from spoiling the others.
  return DiagSources{.datasets =
                         [this] {
                           return datasetStatus(Ext.IMDb.get(), Ext.DiscogsDS.get(),
                                                Ext.MusicBrainzDS.get());
                         },
                     .session = [this]() -> std::optional<std::string> {
                       if (Hooks.Diag == nullptr) return std::nullopt;
                       return Hooks.Diag->Session();
                     },
                     .queues = [this](const base::Context& ctx) -> std::optional<base::RawJson> {
                       if (Store == nullptr) return std::nullopt;
                       auto stats = Store->fileQueues().ImportQueueStats(ctx);
                       // A failed query is treated like a missing catalogue: the queue figures are
                       // left out and the error itself is not passed on.
                       if (!stats) return std::nullopt;
                       return base::RawJson{base::ToJSON(*stats)};
                     },
                     .scans = [this]() -> std::optional<base::RawJson> {
                       // The slot has to be tested first, because hub() hands out a reference to
                       // what the slot points to.
                       if (scan_.hubSlot() == nullptr) return std::nullopt;
                       return base::RawJson{base::ToJSON(scan_.hub().snapshot())};
                     }};
}

RuntimeHealth Server::RuntimeHealthSnapshot(base::Time now) {
  RuntimeHealth h;
  // The number of active scans and the phases come from two separate reads. A scan that ends
  // between them can be missing from the one and present in the other, so the figures are a
  // picture and not an exact balance.
  if (const auto& scans = scan_.hubSlot()) {
    h.activeScans = scans->activeCount();
    for (const auto& [libraryId, progress] : scans->snapshot()) {
      // The snapshot also holds libraries whose last scan is over, so these two counts tell how
      // many libraries ended in that phase, not how many scans failed in total.
      if (progress.phase == "error") ++h.failedScans;
      if (progress.phase == "canceled") ++h.canceledScans;
    }
  }
  for (const auto& session : shared_.activity.activitySnapshot(now)) {
    // Each session is counted once in the total and once in one of the three kinds, so the kinds
    // add up to the total. With five sessions, one "transcode" and one "direct_stream", the direct
    // count is 3, since any other decision falls into it.
    ++h.playbackSessions;
    if (session.decision == "transcode") {
      ++h.transcodeSessions;
    } else if (session.decision == "direct_stream") {
      ++h.remuxSessions;
    } else {
      ++h.directSessions;
    }
  }
  return h;
}

// Gives null when there is no manager and also when the manager is not a PluginHost, as can be the
// case with one set through setPluginsForTest. Callers have to test the result.
PluginHost* Server::pluginHost() const { return dynamic_cast<PluginHost*>(Ext.Plugins.get()); }

void Server::setPluginsForTest(std::unique_ptr<PluginManager> plugins) {
  // The previous manager is destroyed by this assignment, so nothing may still be using it. The
  // modes of the new one are applied afterwards; this method makes no call to reloadEnrich itself.
  Ext.Plugins = std::move(plugins);
  routes_->plugins().applyPluginModes();
}

base::Error Server::runPluginProcessors(const base::Context& ctx,
                                        const core::ScanAnalysisRequest& req) {
  PluginHost* host = pluginHost();
  // No plug-ins or no catalogue counts as success, because there is simply nothing to run for the
  // file.
  if (host == nullptr || Store == nullptr) return {};
  if (Ext.processorEvidence == nullptr) {
    // Without the evidence store nothing observed could be kept, so no
    // processor runs.
    return kErrNotAvailable;
  }
  // Only the first storage error is kept for the caller. The loop goes on after it, so one
  // processor whose observations could not be stored does not cost the others theirs.
  base::Error first;
  for (auto& run : host->RunProcessors(ctx, req)) {
    import::ProcessorObservations prepared =
        import::prepareProcessorObservations(run.pluginId, req, std::move(run.observations));
    // Dropped observations are logged by cause and do not make the run fail. What passed the
    // checks is still stored below, even when each of the three counts is above zero.
    if (prepared.otherSubjects > 0) {
      base::Logf("plugins: processor {}: {} observation(s) about other subjects dropped",
                 run.pluginId, prepared.otherSubjects);
    }
    if (prepared.largeValues > 0) {
      base::Logf("plugins: processor {}: {} observation(s) with values over {} bytes dropped",
                 run.pluginId, prepared.largeValues, import::kProcessorValueLimit);
    }
    if (prepared.overLimit > 0) {
      base::Logf("plugins: processor {}: {} observation(s) beyond the first {} dropped",
                 run.pluginId, prepared.overLimit, import::kProcessorRunObservationLimit);
    }
    // Counted before the vector is moved into StoreRun, since its size cannot be relied on after
    // the move. The diagnostic event below reports this number.
    const std::size_t kept = prepared.kept.size();
    // The source carries the prefix "plugin." so that evidence from a processor can be told apart
    // from other evidence: a plug-in with the id "abc" is recorded as "plugin.abc". The file id
    // and the plain plug-in id go along with it.
    ProcessorEvidence::Provenance prov{"plugin." + run.pluginId, "plugin_processor", req.fileId,
                                       run.pluginId};
    auto stored = Ext.processorEvidence->StoreRun(ctx, prov, std::move(prepared.kept));
    if (!stored) {
      base::Logf("plugins: processor {} observations not stored: {}", run.pluginId, stored.error());
      if (!first) first = stored.error();
      continue;
    }
    // Reached only when the observations were stored, so the event stands for evidence that is in
    // the catalogue. A run that kept nothing but was stored without error is reported too, with a
    // count of 0.
    base::JsonObject fields;
    fields["plugin"] = run.pluginId;
    fields["file"] = req.fileId;
    fields["observations"] = static_cast<int64_t>(kept);
    shared_.recordDiag("plugin_processor", false, std::move(fields));
  }
  return first;
}

}  // namespace orvane::server
