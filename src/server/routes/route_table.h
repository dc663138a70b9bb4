// The route table: every route family of the server, each given only the
// services it uses, and the list that binds their handlers to patterns
// behind their gates (routes.cpp). The Server makes one from a Services
// record once its services exist and keeps it until it is destroyed.
//
// Thread safety: BuildRouter and the accessors may be called from any
// thread; the families serve requests concurrently.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "playback/playback_hls.h"
#include "server/access/access_audit.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/access/confinement.h"
#include "server/access/open_streams.h"
#include "server/http/bounded_open.h"
#include "server/http/http.h"
#include "server/http/live_hub.h"
#include "server/http/stream_events.h"
#include "server/http/web_files.h"
#include "server/import/import_queue.h"
#include "server/play/media_jobs.h"
#include "server/play/transcode_proxy.h"
#include "server/routes/activity.h"
#include "server/routes/file_stream.h"
#include "server/routes/library_search.h"
#include "server/routes/route_gates.h"
#include "server/routes/routes_activity.h"
#include "server/routes/routes_artwork.h"
#include "server/routes/routes_browse.h"
#include "server/routes/routes_collections.h"
#include "server/routes/routes_console.h"
#include "server/routes/routes_coverage.h"
#include "server/routes/routes_datasets.h"
#include "server/routes/routes_devices.h"
#include "server/routes/routes_diag.h"
#include "server/routes/routes_enrich.h"
#include "server/routes/routes_entity_detail.h"
#include "server/routes/routes_entity_list.h"
#include "server/routes/routes_favicon.h"
#include "server/routes/routes_fs.h"
#include "server/routes/routes_health.h"
#include "server/routes/routes_health_report.h"
#include "server/routes/routes_home.h"
#include "server/routes/routes_household.h"
#include "server/routes/routes_hydrate.h"
#include "server/routes/routes_libraries.h"
#include "server/routes/routes_markers.h"
#include "server/routes/routes_metadata_maintenance.h"
#include "server/routes/routes_play_events.h"
#include "server/routes/routes_playback.h"
#include "server/routes/routes_playback_assets.h"
#include "server/routes/routes_playstate.h"
#include "server/routes/routes_plugins.h"
#include "server/routes/routes_prewarm.h"
#include "server/routes/routes_profiles.h"
#include "server/routes/routes_progress.h"
#include "server/routes/routes_reference.h"
#include "server/routes/routes_remote_access.h"
#include "server/routes/routes_scans.h"
#include "server/routes/routes_search.h"
#include "server/routes/routes_settings.h"
#include "server/routes/routes_smb.h"
#include "server/routes/routes_subtitles.h"
#include "server/routes/routes_tracks.h"
#include "server/routes/routes_trickplay.h"
#include "server/routes/routes_unmatched.h"
#include "server/routes/routes_version_sets.h"
#include "server/routes/routes_ws.h"
#include "server/routes/routes_zones.h"
#include "server/routes/support_bundle.h"
#include "server/scan/library_health.h"
#include "server/scan/scan_hub.h"
#include "server/scan/scan_retry.h"
#include "server/scan/scan_schedule.h"
#include "server/services.h"

namespace orvane::auth {
class Auth;
}
namespace orvane::httpclient {
class Client;
}

namespace orvane::server::inline routes {

// What the route families use. The references and pointers are borrowed
// and must outlive the table; the pointer-to-pointer members are the
// entry point's late settings, read at request time. Optional ones may be
// null where a member says so.
struct Services {
  graph::Store* store = nullptr;              // may be null
  modes::Registry* registry = nullptr;        // may be null
  const storage::Resolver* storage = nullptr;  // may be null
  std::shared_ptr<const WebFiles> web;        // null: no web client
  std::string version;
  std::string healthNonce;
  std::string homeDir;
  std::string artworkCacheDir;
  // The budget of the server's picture decodes; null: the artwork routes'
  // own.
  std::shared_ptr<artphash::DecodeBudget> decodeBudget;
  std::string ffmpeg;
  std::string releaseHealthTimeout;
  ProviderKeyEnv providerKeys;

  // The household's access, profiles, audit and what each caller plays.
  AccessControl* access = nullptr;
  ActiveProfiles* profiles = nullptr;
  AccessAudit* audit = nullptr;
  ActivityTracker* activity = nullptr;
  OpenStreams* openStreams = nullptr;
  std::atomic<bool>* remoteAccessEnabled = nullptr;
  // Ends the connections and streams of callers whose access was taken.
  EndCallers endCallerConnections;

  // Events, the live hub and the clock.
  StreamEvents* events = nullptr;
  Hub* hub = nullptr;
  LiveHub* live = nullptr;  // where the server's publications go
  ScanClock* clock = nullptr;

  // Storage reachability, open slots and the library list's cache.
  StorageProbes* probes = nullptr;
  const OpenSlots* interactiveSlots = nullptr;
  const OpenSlots* batchSlots = nullptr;
  LibraryHealth* libraryHealth = nullptr;
  LibrarySearch* search = nullptr;

  // Playback.
  playback::PlaybackSessions* sessions = nullptr;
  const playback::FileProber* prober = nullptr;
  const TranscodeInputs* transcodeInputs = nullptr;
  MediaJobs* mediaJobs = nullptr;
  playback::PlaybackHLS* hls = nullptr;
  std::function<void(ResponseWriter&, Request&, const std::shared_ptr<playback::playbackSession>&)>
      serveAudio;

  // Scans, the import queue and maintenance.
  const std::unique_ptr<ScanHub>* scans = nullptr;
  ScanStarter requestScan;
  std::function<void(const std::string& libraryId)> stopLibraryScans;
  LibraryScanSchedule* scanSchedule = nullptr;
  std::shared_ptr<ReEnrichmentWork> reEnrich;
  // Wakes the import workers for new enrichment jobs; may be empty.
  std::function<void()> wakeImportWorkers;
  // The active metadata providers (the import queue's due retries); may be
  // empty.
  std::function<std::vector<std::string>()> activeProviders;
  // The outside services unreachable now (the import queue lists them);
  // may be empty.
  UnreachableServicesFunc unreachableServices;
  SettingsTaskHooks tasks;
  // The metadata maintenance passes and their view; may be null.
  MetadataMaintenance* metadataMaintenance = nullptr;
  ConsoleJobs* consoleJobs = nullptr;
  ConsoleRepairs repairs;
  DiagSources diag;

  // Set by the entry point after the table is made; read at request time.
  HealthReporter* const* healthReports = nullptr;
  auth::Auth* const* pairing = nullptr;
  SMBShares* const* smb = nullptr;
  const std::function<void()>* accountAccessChanged = nullptr;
  const std::unique_ptr<PluginManager>* plugins = nullptr;
  const std::unique_ptr<DatasetStore>* musicBrainz = nullptr;
};

// The optional services whose every route in rows has a handler, by name,
// sorted: "agent" (the agent and ask routes), "healthReport" (the
// health-report routes, only with healthReporter), "import" (the Plex and
// Roon import routes) and "steamFriends" (the linked account's Steam
// friends). A service with no row at all is not offered.
std::vector<std::string> OfferedServices(const std::vector<Route>& rows, bool healthReporter);

class RouteTable {
 public:
  explicit RouteTable(const Services& services);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Every pattern bound to its family's handler behind its gate
  // (routes.cpp).
  Router BuildRouter();
  // The table's rows in their order: each pattern with its gate, the name
  // of its handler and the handler, which borrows this table.
  std::vector<Route> RouteRows();

  // The background work of the families, stopped by the Server's shutdown
  // at its place in the order: the prewarm reads, then the snapshot
  // builds, the reference views' cache writes and the progress reports
  // kept back (added to the history while the catalogue is there).
  void stopPrewarm() { prewarm_.Stop(); }
  void stopBackgroundBuilds() {
    hydrate_.Stop();
    reference_.Stop();
    progress_.Stop();
  }

  // The once-per-server background work of the handler: the living-home
  // warm-up, which comes with the discovery rails, and the recorder of
  // kept progress reports.
  void startHandlerWork() {
    livingWarmOnce_.Do([] {});
    progress_.Start();
  }

  // The families other parts of the server reach.
  StreamRoutes& streams() { return streams_; }
  TrickplayRoutes& trickplay() { return trickplay_; }
  SupportBundleRoutes& supportBundle() { return supportBundle_; }
  PluginRoutes& plugins() { return plugins_; }

 private:
  void recordDiag(std::string_view kind, bool urgent, base::JsonObject fields) const {
    s_.events->recordDiagEvent(kind, urgent, std::move(fields));
  }
  void recordStream(std::string_view kind, bool urgent, base::JsonObject fields) const {
    s_.events->recordStreamEvent(kind, urgent, std::move(fields));
  }
  using EventRecorder =
      std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;
  EventRecorder diagRecorder() const {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      recordDiag(kind, urgent, std::move(fields));
    };
  }
  EventRecorder streamRecorder() const {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      recordStream(kind, urgent, std::move(fields));
    };
  }
  base::Time now() const { return s_.clock->Now(); }

  const Services s_;
  base::Once livingWarmOnce_;

  // The optional services whose routes are all built (with a health
  // reporter), known once the table is made; the health answer drops the
  // health report while the entry point has set no reporter.
  std::vector<std::string> builtServices_;
  std::vector<std::string> offeredServices() const;
  HealthRoutes health_{{.registry = s_.registry,
                        .version = s_.version,
                        .healthNonce = s_.healthNonce,
                        .store = s_.store,
                        .offered = [this] { return offeredServices(); }}};
  LibraryRoutes libraries_{{.store = s_.store,
                            .registry = s_.registry,
                            .storage = s_.storage,
                            .access = s_.access,
                            .health = s_.libraryHealth,
                            .stopScans = s_.stopLibraryScans}};
  FSRoutes fsRoutes_{s_.homeDir};
  StreamRoutes streams_{{.store = s_.store,
                         .storage = s_.storage,
                         .probes = s_.probes,
                         .interactiveOpenSlots = s_.interactiveSlots,
                         .access = s_.access,
                         .audit = s_.audit,
                         .activity = s_.activity,
                         .playback = StreamPlayback{.sessions = s_.sessions,
                                                    .profiles = s_.profiles,
                                                    .streamEvent = streamRecorder()},
                         .openStreams = s_.openStreams}};
  PlaybackRoutes playback_{PlaybackRoutes::Services{.store = s_.store,
                                                    .storage = s_.storage,
                                                    .streams = &streams_,
                                                    .prober = s_.prober,
                                                    .sessions = s_.sessions,
                                                    .profiles = s_.profiles,
                                                    .ffmpeg = s_.ffmpeg}};
  TrackRoutes tracks_{{.streams = &streams_, .prober = s_.prober, .storage = s_.storage}};
  PlaybackAssetRoutes playbackAssets_{PlaybackAssetRoutes::Services{.sessions = s_.sessions,
                                                                    .playback = &playback_,
                                                                    .hls = s_.hls,
                                                                    .activity = s_.activity,
                                                                    .openStreams = s_.openStreams,
                                                                    .serveAudio = s_.serveAudio}};
  MarkerRoutes markers_{{.store = s_.store, .streams = &streams_}};
  TrickplayRoutes trickplay_{TrickplayRoutes::Services{.streams = &streams_,
                                                      .prober = s_.prober,
                                                      .jobs = s_.mediaJobs,
                                                      .ffmpeg = s_.ffmpeg,
                                                      .now = [this] { return now(); }}};
  SubtitleRoutes subtitles_{SubtitleRoutes::Services{
      .streams = &streams_,
      .prober = s_.prober,
      .storage = s_.storage,
      .jobs = s_.mediaJobs,
      .converter = {.ffmpeg = s_.ffmpeg,
                    .storage = s_.storage,
                    .inputs = *s_.transcodeInputs,
                    .slots = *s_.interactiveSlots},
      .streamEvent = streamRecorder(),
      .openStreams = s_.openStreams}};
  PrewarmRoutes prewarm_{PrewarmRoutes::Services{.store = s_.store,
                                                 .storage = s_.storage,
                                                 .streams = &streams_,
                                                 .slots = *s_.batchSlots,
                                                 .mountedPath = {},
                                                 .diagEvent = diagRecorder()}};
  DiagRoutes diag_{{.events = s_.events, .sources = s_.diag}};
  DatasetRoutes datasets_{s_.diag.datasets};
  ArtworkRoutes artwork_{{.store = s_.store,
                          .streams = &streams_,
                          .artworkCacheDir = s_.artworkCacheDir,
                          .decodeBudget = s_.decodeBudget}};
  HomeRoutes home_{{.registry = s_.registry, .access = s_.access}};
  SettingsRoutes settings_{{.store = s_.store,
                            .providerKeys = s_.providerKeys,
                            .schedule = s_.scanSchedule,
                            .tasks = s_.tasks,
                            .recordDiagEvent = diagRecorder()}};
  MetadataMaintenanceRoutes metadataMaintenance_{s_.metadataMaintenance};
  ScanRoutes scanRoutes_{{.store = s_.store,
                          .scans = s_.scans,
                          .start = s_.requestScan,
                          .work = s_.reEnrich,
                          .recordDiagEvent = diagRecorder()}};
  EnrichRoutes enrichRoutes_{{.store = s_.store, .wakeImportWorkers = s_.wakeImportWorkers}};
  PluginRoutes plugins_{
      {.plugins = s_.plugins, .registry = s_.registry, .recordDiagEvent = diagRecorder()}};
  HealthReportRoutes healthReport_{
      {.reporter = s_.healthReports, .releaseHealthTimeout = s_.releaseHealthTimeout}};
  WebSocketRoutes ws_{{.hub = s_.hub, .access = s_.access}};
  DeviceRoutes devices_{{.pairing = s_.pairing, .endCallers = s_.endCallerConnections}};
  HouseholdRoutes household_{{.store = s_.store,
                              .access = s_.access,
                              .accountAccessChanged = s_.accountAccessChanged,
                              .endCallers = s_.endCallerConnections}};
  ProfileRoutes profiles_{{.store = s_.store, .access = s_.access, .active = s_.profiles}};
  EntityListRoutes entityList_{
      {.store = s_.store, .access = s_.access, .active = s_.profiles, .now = [this] {
         return now();
       }}};
  PlayStateRoutes playState_{{.store = s_.store, .access = s_.access, .active = s_.profiles}};
  ProgressRoutes progress_{{.store = s_.store,
                            .access = s_.access,
                            .active = s_.profiles,
                            .activity = s_.activity,
                            .live = s_.live,
                            .now = [this] { return now(); }}};
  PlayEventRoutes playEvents_{{.store = s_.store, .active = s_.profiles, .activity = s_.activity}};
  EntityDetailRoutes entityDetail_{
      {.store = s_.store, .access = s_.access, .profiles = s_.profiles, .now = [this] {
         return localTime(now());
       }}};
  CollectionRoutes collections_{{.store = s_.store, .access = s_.access}};
  RelatedRoutes related_{{.store = s_.store, .access = s_.access}};
  BrowseRoutes browse_{{.store = s_.store, .access = s_.access}};
  // The reference views; the shutdown stops their background cache writes.
  ReferenceRoutes reference_{
      {.store = s_.store, .access = s_.access, .musicBrainz = s_.musicBrainz}};
  UnmatchedRoutes unmatched_{{.store = s_.store, .recordDiagEvent = diagRecorder()}};
  CoverageRoutes coverage_{s_.store};
  SearchRoutes search_{{.search = s_.search, .access = s_.access, .store = s_.store}};
  RemoteAccessRoutes remoteAccess_{{.store = s_.store,
                                    .remoteAccessEnabled = s_.remoteAccessEnabled,
                                    .audit = s_.audit,
                                    .endCallers = s_.endCallerConnections}};
  ImportQueueRoutes importQueue_{{.store = s_.store,
                                  .clock = s_.clock,
                                  .providers = s_.activeProviders,
                                  .unreachable = s_.unreachableServices}};
  ZoneRoutes zoneRoutes_{{.hub = s_.hub, .access = s_.access}};
  ActivityRoutes activityRoutes_{*s_.activity};
  SMBRoutes smb_{{.shares = s_.smb, .storage = s_.storage}};
  // The favicons of outside services, fetched through a guarded client and
  // kept in "favicons" inside the artwork cache folder.
  const std::unique_ptr<httpclient::Client> faviconClient_;
  FaviconRoutes favicon_;
  // The snapshot endpoints and their cache; the shutdown stops their builds.
  HydrateRoutes hydrate_{{.store = s_.store, .access = s_.access}};
  VersionSetRoutes versionSets_{s_.store};
  ConsoleRoutes console_{
      {.jobs = s_.consoleJobs, .work = s_.repairs, .diag = diagRecorder(), .now = [this] {
         return localTime(now());
       }}};
  // Last, so that its background task is joined first on destruction.
  SupportBundleRoutes supportBundle_{
      {.store = s_.store, .registry = s_.registry, .storage = s_.storage, .version = s_.version}};
};

}  // namespace orvane::server::routes
