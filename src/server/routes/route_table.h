// The route table: every route family of the server, each given only the
// services it uses, and the list that binds their handlers to patterns
// behind their gates (routes.cpp). The Server makes one from the services
// of each family (RouteFamilies) once its services exist and keeps it until
// it is destroyed.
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
#include "server/home/living_home.h"
#include "server/http/bounded_open.h"
#include "server/http/http.h"
#include "server/http/web_files.h"
#include "server/import/import_queue.h"
#include "server/kernel/services.h"
#include "server/live/live_hub.h"
#include "server/live/stream_events.h"
#include "server/play/media_jobs.h"
#include "server/play/transcode_proxy.h"
#include "server/routes/activity.h"
#include "server/routes/agent_service.h"
#include "server/routes/file_stream.h"
#include "server/routes/library_search.h"
#include "server/routes/route_gates.h"
#include "server/routes/routes_activity.h"
#include "server/routes/routes_agent.h"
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
#include "server/routes/routes_entity_waveform.h"
#include "server/routes/routes_favicon.h"
#include "server/routes/routes_fs.h"
#include "server/routes/routes_genre_cards.h"
#include "server/routes/routes_health.h"
#include "server/routes/routes_health_report.h"
#include "server/routes/routes_home.h"
#include "server/routes/routes_home_rails.h"
#include "server/routes/routes_household.h"
#include "server/routes/routes_hydrate.h"
#include "server/routes/routes_import.h"
#include "server/routes/routes_libraries.h"
#include "server/routes/routes_markers.h"
#include "server/routes/routes_mcp.h"
#include "server/routes/routes_metadata_maintenance.h"
#include "server/routes/routes_mixes.h"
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
#include "server/routes/routes_stations.h"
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

namespace orvane::auth {
class Auth;
}
namespace orvane::httpclient {
class Client;
}

namespace orvane::server::routes {

// What the route table is given: the services of each route family, which
// the Server fills (Server::routeFamilies), and the few the table itself
// uses. The links between families are the table's own and are left unset
// here: the stream routes the file-serving families resolve through (each
// family's streams), the playback routes of the playback assets and the
// health answer's offered services. The references and pointers are
// borrowed and must outlive the table; the pointer-to-pointer members are
// the entry point's late settings, read at request time.
struct RouteFamilies {
  // The table's own: the gates and the access audit's list, the web
  // client, and the health reporter slot the offered services read.
  access::AccessControl* access = nullptr;
  access::AccessAudit* audit = nullptr;
  std::shared_ptr<const http::WebFiles> web;  // null: no web client
  std::string version;
  HealthReporter* const* healthReports = nullptr;

  HealthRoutes::Services health;
  LibraryRoutes::Services libraries;
  std::string homeDir;  // the folder browse's start
  StreamRoutes::Services streams;
  PlaybackRoutes::Services playback;
  TrackRoutes::Services tracks;
  PlaybackAssetRoutes::Services playbackAssets;
  MarkerRoutes::Services markers;
  TrickplayRoutes::Services trickplay;
  SubtitleRoutes::Services subtitles;
  PrewarmRoutes::Services prewarm;
  DiagRoutes::Services diag;
  std::function<base::JsonObject()> datasets;  // the datasets' status views
  ArtworkRoutes::Services artwork;
  HomeRoutes::Services home;
  SettingsRoutes::Services settings;
  maintenance::MetadataMaintenance* metadataMaintenance = nullptr;  // may be null
  ScanRoutes::Services scans;
  EnrichRoutes::Services enrich;
  PluginRoutes::Services plugins;
  HealthReportRoutes::Services healthReport;
  WebSocketRoutes::Services ws;
  DeviceRoutes::Services devices;
  HouseholdRoutes::Services household;
  ProfileRoutes::Services profiles;
  EntityListRoutes::Services entityList;
  PlayStateRoutes::Services playState;
  ProgressRoutes::Services progress;
  PlayEventRoutes::Services playEvents;
  EntityDetailRoutes::Services entityDetail;
  EntityWaveformRoutes::Services entityWaveform;
  MixRoutes::Services mixes;
  GenreCardRoutes::Services genreCards;
  HomeRailRoutes::Services homeRails;
  StationRoutes::Services stations;
  CollectionRoutes::Services collections;
  RelatedRoutes::Services related;
  BrowseRoutes::Services browse;
  ReferenceRoutes::Services reference;
  UnmatchedRoutes::Services unmatched;
  graph::Store* coverage = nullptr;  // the coverage report's catalogue
  SearchRoutes::Services search;
  RemoteAccessRoutes::Services remoteAccess;
  import::ImportQueueRoutes::Services importQueue;
  ImportRoutes::Services importRoutes;  // the Plex and Roon import
  ZoneRoutes::Services zones;
  // The agent services (store, access and active set), which the agent
  // routes and the MCP routes share.
  AgentServices::Services agent;
  ActivityTracker* activity = nullptr;  // the admin activity's table
  SMBRoutes::Services smb;
  FaviconOptions favicon;
  HydrateRoutes::Services hydrate;
  graph::Store* versionSets = nullptr;  // the version sets' catalogue
  ConsoleRoutes::Services console;
  SupportBundleRoutes::Services supportBundle;
};

// The optional services whose every route in rows has a handler, by name,
// sorted: "agent" (the agent and ask routes), "healthReport" (the
// health-report routes, only with healthReporter), "import" (the Plex and
// Roon import routes) and "steamFriends" (the linked account's Steam
// friends). A service with no row at all is not offered.
std::vector<std::string> OfferedServices(const std::vector<Route>& rows, bool healthReporter);

class RouteTable {
 public:
  explicit RouteTable(RouteFamilies families);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Every pattern bound to its family's handler behind its gate
  // (routes.cpp).
  http::Router BuildRouter();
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

  // The once-per-server background work of the handler: the living home's
  // warm-up (before any route is served) and the recorder of kept progress
  // reports.
  void startHandlerWork() {
    if (f_.home.living != nullptr) f_.home.living->warm();
    progress_.Start();
  }

  // The families other parts of the server reach.
  StreamRoutes& streams() { return streams_; }
  TrickplayRoutes& trickplay() { return trickplay_; }
  SupportBundleRoutes& supportBundle() { return supportBundle_; }
  PluginRoutes& plugins() { return plugins_; }
  // The per-request agent services of the agent and MCP routes.
  const AgentServices& agentServices() const { return agentServices_; }

 private:
  // services with the table's stream routes as their streams.
  template <typename FamilyServices>
  FamilyServices withStreams(FamilyServices services) {
    services.streams = &streams_;
    return services;
  }
  HealthRoutes::Services healthServices() {
    HealthRoutes::Services services = f_.health;
    services.offered = [this] { return offeredServices(); };
    return services;
  }
  AgentRoutes::Services agentRouteServices() const {
    return {.agents = &agentServices_,
            .store = f_.agent.store,
            .access = f_.agent.access};
  }
  // The MCP routes serve the same per-request agent services.
  MCPRoutes::Services mcpServices() const {
    return {.access = f_.agent.access,
            .tools = [this](const http::Request& r, const access::AccessPolicy& policy)
                -> std::unique_ptr<agentapi::AgentToolService> {
              return agentServices_.agentService(r, &policy);
            },
            .scopes = requestScopes,
            .version = f_.version};
  }
  PlaybackAssetRoutes::Services playbackAssetServices() {
    PlaybackAssetRoutes::Services services = f_.playbackAssets;
    services.playback = &playback_;
    return services;
  }

  const RouteFamilies f_;

  // The optional services whose routes are all built (with a health
  // reporter), known once the table is made; the health answer drops the
  // health report while the entry point has set no reporter.
  std::vector<std::string> builtServices_;
  std::vector<std::string> offeredServices() const;
  HealthRoutes health_{healthServices()};
  LibraryRoutes libraries_{f_.libraries};
  FSRoutes fsRoutes_{f_.homeDir};
  StreamRoutes streams_{f_.streams};
  PlaybackRoutes playback_{withStreams(f_.playback)};
  TrackRoutes tracks_{withStreams(f_.tracks)};
  PlaybackAssetRoutes playbackAssets_{playbackAssetServices()};
  MarkerRoutes markers_{withStreams(f_.markers)};
  TrickplayRoutes trickplay_{withStreams(f_.trickplay)};
  SubtitleRoutes subtitles_{withStreams(f_.subtitles)};
  PrewarmRoutes prewarm_{withStreams(f_.prewarm)};
  DiagRoutes diag_{f_.diag};
  DatasetRoutes datasets_{f_.datasets};
  ArtworkRoutes artwork_{withStreams(f_.artwork)};
  HomeRoutes home_{f_.home};
  SettingsRoutes settings_{f_.settings};
  MetadataMaintenanceRoutes metadataMaintenance_{f_.metadataMaintenance};
  ScanRoutes scanRoutes_{f_.scans};
  EnrichRoutes enrichRoutes_{f_.enrich};
  PluginRoutes plugins_{f_.plugins};
  HealthReportRoutes healthReport_{f_.healthReport};
  WebSocketRoutes ws_{f_.ws};
  DeviceRoutes devices_{f_.devices};
  HouseholdRoutes household_{f_.household};
  ProfileRoutes profiles_{f_.profiles};
  EntityListRoutes entityList_{f_.entityList};
  PlayStateRoutes playState_{f_.playState};
  ProgressRoutes progress_{f_.progress};
  PlayEventRoutes playEvents_{f_.playEvents};
  EntityDetailRoutes entityDetail_{f_.entityDetail};
  EntityWaveformRoutes entityWaveform_{f_.entityWaveform};
  MixRoutes mixes_{f_.mixes};
  GenreCardRoutes genreCards_{f_.genreCards};
  HomeRailRoutes homeRails_{f_.homeRails};
  StationRoutes stations_{f_.stations};
  CollectionRoutes collections_{f_.collections};
  RelatedRoutes related_{f_.related};
  BrowseRoutes browse_{f_.browse};
  // The reference views; the shutdown stops their background cache writes.
  ReferenceRoutes reference_{f_.reference};
  UnmatchedRoutes unmatched_{f_.unmatched};
  CoverageRoutes coverage_{f_.coverage};
  SearchRoutes search_{f_.search};
  RemoteAccessRoutes remoteAccess_{f_.remoteAccess};
  import::ImportQueueRoutes importQueue_{f_.importQueue};
  ImportRoutes importRoutes_{f_.importRoutes};
  ZoneRoutes zoneRoutes_{f_.zones};
  AgentServices agentServices_{f_.agent};
  AgentRoutes agent_{agentRouteServices()};
  MCPRoutes mcp_{mcpServices()};
  ActivityRoutes activityRoutes_{*f_.activity};
  SMBRoutes smb_{f_.smb};
  // The favicons of outside services, fetched through a guarded client and
  // kept in the folder the Server names (inside the artwork cache folder).
  const std::unique_ptr<httpclient::Client> faviconClient_;
  FaviconRoutes favicon_;
  // The snapshot endpoints and their cache; the shutdown stops their builds.
  HydrateRoutes hydrate_{f_.hydrate};
  VersionSetRoutes versionSets_{f_.versionSets};
  ConsoleRoutes console_{f_.console};
  // Last, so that its background task is joined first on destruction.
  SupportBundleRoutes supportBundle_{f_.supportBundle};
};

}  // namespace orvane::server::routes
