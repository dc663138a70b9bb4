// The route table of the Server: every pattern with its gate and handler.
// Handlers of subsystems that are not built yet answer 501 with the error
// "not implemented" until their subsystem takes their place.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "server/http/middleware.h"
#include "server/http/pprof.h"
#include "server/http/reply.h"
#include "server/routes/route_table.h"
#include "server/access/session_context.h"

namespace orvane::server::inline routes {
namespace {

// The access gate in front of a route's handler.
enum class Gate {
  kNone,           // the handler makes its own access decisions
  kOwner,          // owner only
  kEntityView,     // the entity named by entityId, else id, must be visible
  kEntityPlay,     // the entity named by entityId must be visible and playable
  kOwnerThenView,  // owner only, then entity view
  kConsole,        // the local console only
};

struct Route {
  std::string_view pattern;
  Gate gate;
  std::string_view name;    // the handler that serves (or will serve) the route
  server::Handler handler;  // empty: its subsystem is not built yet
};

void notImplemented(ResponseWriter& w, Request&) { writeErr(w, 501, "not implemented"); }

server::Handler consoleOnly(server::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!isConsole(r)) {
      writeErr(w, 403, "forbidden");
      return;
    }
    next(w, r);
  };
}

server::Handler gated(const AccessControl& access, Gate gate, server::Handler h) {
  switch (gate) {
    case Gate::kNone:
      return h;
    case Gate::kOwner:
      return access.ownerOnly(std::move(h));
    case Gate::kEntityView:
      return access.gateEntityView(std::move(h));
    case Gate::kEntityPlay:
      return access.gateEntityPlay(std::move(h));
    case Gate::kOwnerThenView:
      return access.ownerOnly(access.gateEntityView(std::move(h)));
    case Gate::kConsole:
      return consoleOnly(std::move(h));
  }
  return consoleOnly(std::move(h));  // unreachable; fail closed
}

// A family's handler method bound to the family object, which the Server
// owns and which outlives the handler.
template <typename Family>
server::Handler on(Family& family, void (Family::*method)(ResponseWriter&, Request&)) {
  return [&family, method](ResponseWriter& w, Request& r) { (family.*method)(w, r); };
}

}  // namespace

Router RouteTable::BuildRouter() {
  const std::shared_ptr<const WebFiles> web = s_.web;
  const std::vector<Route> routes = {
      {"GET /debug/pprof/", Gate::kConsole, "profiling index", pprofIndex},
      {"GET /debug/pprof/profile", Gate::kConsole, "CPU profile", pprofProfile},
      {"GET /debug/pprof/trace", Gate::kConsole, "execution trace", pprofTrace},
      {"GET /api/health", Gate::kNone, "health", on(health_, &HealthRoutes::health)},
      {"GET /api/hydrate", Gate::kNone, "hydrate", on(hydrate_, &HydrateRoutes::hydrate)},
      {"GET /api/hydrate/status", Gate::kNone, "hydrateStatus",
       on(hydrate_, &HydrateRoutes::hydrateStatus)},
      {"GET /api/datasets", Gate::kNone, "datasets", {}},
      {"GET /api/modes", Gate::kNone, "getModes", on(health_, &HealthRoutes::getModes)},
      {"GET /api/libraries", Gate::kNone, "listLibraries",
       on(libraries_, &LibraryRoutes::listLibraries)},
      {"POST /api/libraries", Gate::kNone, "createLibrary",
       on(libraries_, &LibraryRoutes::createLibrary)},
      {"PUT /api/libraries/{id}", Gate::kNone, "updateLibrary",
       on(libraries_, &LibraryRoutes::updateLibrary)},
      {"DELETE /api/libraries/{id}", Gate::kNone, "deleteLibrary",
       on(libraries_, &LibraryRoutes::deleteLibrary)},
      {"POST /api/libraries/{id}/scan", Gate::kOwner, "scanLibrary",
       on(scanRoutes_, &ScanRoutes::scanLibrary)},
      {"DELETE /api/libraries/{id}/scan", Gate::kOwner, "cancelScan",
       on(scanRoutes_, &ScanRoutes::cancelScan)},
      {"POST /api/libraries/{id}/enrich", Gate::kOwner, "reEnrich",
       on(scanRoutes_, &ScanRoutes::reEnrich)},
      {"POST /api/enrich/backfill", Gate::kOwner, "enrichBackfill", {}},
      {"GET /api/scans", Gate::kOwner, "scanStatus", on(scanRoutes_, &ScanRoutes::scanStatus)},
      {"GET /api/import-queue", Gate::kOwner, "importQueueStatus",
       on(importQueue_, &ImportQueueRoutes::importQueueStatus)},
      {"GET /api/metadata-maintenance", Gate::kOwner, "getMetadataMaintenance", {}},
      {"POST /api/metadata-maintenance", Gate::kOwner, "runMetadataMaintenance", {}},
      {"GET /api/metadata/coverage", Gate::kOwner, "metadataCoverage",
       on(coverage_, &CoverageRoutes::metadataCoverage)},
      {"GET /api/unmatched", Gate::kOwner, "writeUnmatched (all libraries)",
       on(unmatched_, &UnmatchedRoutes::unmatchedAll)},
      {"GET /api/libraries/{id}/unmatched", Gate::kOwner, "unmatchedForLibrary",
       on(unmatched_, &UnmatchedRoutes::unmatchedForLibrary)},
      {"POST /api/unmatched/{fileId}/assign", Gate::kOwner, "assignUnmatched",
       on(unmatched_, &UnmatchedRoutes::assignUnmatched)},
      {"POST /api/unmatched/delete-broken", Gate::kOwner, "deleteBrokenUnmatched",
       on(unmatched_, &UnmatchedRoutes::deleteBrokenUnmatched)},
      {"GET /api/entities", Gate::kNone, "listEntities",
       on(entityList_, &EntityListRoutes::listEntities)},
      {"GET /api/entities/{id}", Gate::kEntityView, "getEntity",
       on(entityDetail_, &EntityDetailRoutes::getEntity)},
      {"PUT /api/entities/{id}/artwork/selection", Gate::kOwnerThenView, "setArtworkSelection", {}},
      {"POST /api/version-sets/group", Gate::kOwner, "groupAlternateVersions",
       on(versionSets_, &VersionSetRoutes::groupAlternateVersions)},
      {"DELETE /api/version-sets/{setId}/members/{memberId}", Gate::kOwner,
       "removeAlternateVersion", on(versionSets_, &VersionSetRoutes::removeAlternateVersion)},
      {"PUT /api/version-sets/{setId}/primary", Gate::kOwner, "makePrimaryVersion",
       on(versionSets_, &VersionSetRoutes::makePrimaryVersion)},
      {"POST /api/entities/{id}/watched", Gate::kEntityView, "setWatched",
       on(playState_, &PlayStateRoutes::setWatched)},
      {"GET /api/entities/{id}/related", Gate::kEntityView, "getRelated",
       on(related_, &RelatedRoutes::getRelated)},
      {"GET /api/entities/{id}/franchise-titles", Gate::kEntityView,
       "movieCollectionFranchiseTitles",
       on(reference_, &ReferenceRoutes::movieCollectionFranchiseTitles)},
      {"GET /api/titles/{tconst}/similar", Gate::kNone, "titleSimilar",
       on(reference_, &ReferenceRoutes::titleSimilar)},
      {"GET /api/people/{nconst}/known-for", Gate::kNone, "personKnownFor",
       on(reference_, &ReferenceRoutes::personKnownFor)},
      {"GET /api/people/{nconst}/filmography", Gate::kNone, "personFilmography",
       on(reference_, &ReferenceRoutes::personFilmography)},
      {"GET /api/music/genre-cards", Gate::kNone, "musicGenreCards", {}},
      {"GET /api/artists/{name}/discography", Gate::kNone, "artistDiscography",
       on(reference_, &ReferenceRoutes::artistDiscography)},
      {"GET /api/labels/{name}/roster", Gate::kNone, "labelRoster",
       on(reference_, &ReferenceRoutes::labelRoster)},
      {"GET /api/browse/{kind}/{name}", Gate::kNone, "browseEntity",
       on(browse_, &BrowseRoutes::browseEntity)},
      {"GET /api/favorites", Gate::kNone, "listFavorites",
       on(playState_, &PlayStateRoutes::listFavorites)},
      {"POST /api/favorites/{entityId}", Gate::kEntityView, "addFavorite",
       on(playState_, &PlayStateRoutes::addFavorite)},
      {"DELETE /api/favorites/{entityId}", Gate::kEntityView, "removeFavorite",
       on(playState_, &PlayStateRoutes::removeFavorite)},
      {"GET /api/listen-later", Gate::kNone, "getListenLater",
       on(collections_, &CollectionRoutes::getListenLater)},
      {"POST /api/listen-later/{entityId}", Gate::kOwnerThenView, "addListenLater",
       on(collections_, &CollectionRoutes::addListenLater)},
      {"GET /api/progress", Gate::kNone, "listProgress",
       on(progress_, &ProgressRoutes::listProgress)},
      {"GET /api/progress/{entityId}", Gate::kEntityView, "getProgress",
       on(progress_, &ProgressRoutes::getProgress)},
      {"PUT /api/progress/{entityId}", Gate::kEntityView, "putProgress",
       on(progress_, &ProgressRoutes::putProgress)},
      {"DELETE /api/progress/{entityId}", Gate::kEntityView, "deleteProgress",
       on(progress_, &ProgressRoutes::deleteProgress)},
      {"GET /api/continue", Gate::kNone, "listContinue",
       on(playState_, &PlayStateRoutes::listContinue)},
      {"POST /api/play-events/{entityId}", Gate::kEntityView, "recordPlayEvent",
       on(playEvents_, &PlayEventRoutes::recordPlayEvent)},
      {"GET /api/home", Gate::kNone, "home", on(home_, &HomeRoutes::home)},
      {"GET /api/mode/{id}/nav", Gate::kNone, "modeNav", on(home_, &HomeRoutes::modeNav)},
      {"GET /api/home/rails", Gate::kNone, "homeRails", {}},
      {"GET /api/home/recent-artists", Gate::kNone, "recentArtists", {}},
      {"GET /api/home/listening", Gate::kNone, "listeningStats", {}},
      {"GET /api/home/recommended-artists", Gate::kNone, "recommendedArtists", {}},
      {"GET /api/entities/{id}/waveform", Gate::kEntityView, "entityWaveform", {}},
      {"GET /api/stations", Gate::kNone, "listStations", {}},
      {"GET /api/stations/{id}/queue", Gate::kNone, "stationQueue", {}},
      {"GET /api/mixes", Gate::kNone, "listMixes", {}},
      {"GET /api/mixes/history", Gate::kNone, "mixHistory", {}},
      {"POST /api/items/{entityId}/playback-info", Gate::kEntityPlay, "createPlaybackPlan",
       on(playback_, &PlaybackRoutes::createPlaybackPlan)},
      {"GET /api/play-sessions/{entityId}/{sessionId}",
       Gate::kEntityPlay,
       "playbackSessionInfo",
       on(playback_, &PlaybackRoutes::playbackSessionInfo)},
      {"POST /api/play-sessions/{entityId}/{sessionId}/heartbeat",
       Gate::kEntityPlay,
       "playbackHeartbeat",
       on(playback_, &PlaybackRoutes::playbackHeartbeat)},
      {"DELETE /api/play-sessions/{entityId}/{sessionId}",
       Gate::kEntityPlay,
       "deletePlaybackSession",
       on(playback_, &PlaybackRoutes::deletePlaybackSession)},
      {"POST /api/playback/prewarm/{entityId}", Gate::kEntityPlay, "playbackPrewarm",
       on(prewarm_, &PrewarmRoutes::playbackPrewarm)},
      {"GET /api/video/{entityId}/tracks", Gate::kEntityView, "videoTracks",
       on(tracks_, &TrackRoutes::videoTracks)},
      {"GET /api/video/{entityId}/trickplay.vtt", Gate::kEntityView, "videoTrickplayVTT",
       on(trickplay_, &TrickplayRoutes::videoTrickplayVTT)},
      // The sprite shows up to 600 frames of the film: only for those who
      // may play it.
      {"GET /api/video/{entityId}/trickplay.jpg", Gate::kEntityPlay, "videoTrickplayImage",
       on(trickplay_, &TrickplayRoutes::videoTrickplayImage)},
      {"GET /api/video/{entityId}/markers", Gate::kEntityView, "videoMarkers",
       on(markers_, &MarkerRoutes::videoMarkers)},
      {"GET /stream/{entityId}", Gate::kNone, "stream", on(streams_, &StreamRoutes::stream)},
      {"HEAD /stream/{entityId}", Gate::kNone, "stream", on(streams_, &StreamRoutes::stream)},
      {"GET /subtitles/{entityId}/{track}", Gate::kEntityPlay, "videoSubtitle",
       on(subtitles_, &SubtitleRoutes::videoSubtitle)},
      {"GET /playback/{entityId}/{sessionId}/{asset}", Gate::kEntityPlay, "playbackAsset",
       on(playbackAssets_, &PlaybackAssetRoutes::playbackAsset)},
      {"HEAD /playback/{entityId}/{sessionId}/{asset}", Gate::kEntityPlay, "playbackAsset",
       on(playbackAssets_, &PlaybackAssetRoutes::playbackAsset)},
      {"GET /artwork/{entityId}", Gate::kEntityView, "artwork",
       on(artwork_, &ArtworkRoutes::artwork)},
      {"GET /api/search", Gate::kNone, "search", on(search_, &SearchRoutes::search)},
      {"POST /api/query", Gate::kNone, "postQuery", {}},
      {"POST /api/query-plan", Gate::kNone, "postQueryPlan", {}},
      {"POST /api/agent/plan", Gate::kNone, "postQueryPlan", {}},
      {"POST /api/ask", Gate::kNone, "postAsk", {}},
      {"GET /api/agent/search", Gate::kNone, "agentSearch", {}},
      {"POST /api/agent/semantic", Gate::kNone, "agentSemantic", {}},
      {"POST /api/agent/similar", Gate::kNone, "agentSimilar", {}},
      {"GET /api/agent/facets", Gate::kNone, "agentFacets", {}},
      {"GET /api/agent/entity/{id}", Gate::kNone, "agentEntity", {}},
      {"GET /api/agent/features/{id}", Gate::kNone, "agentFeatures", {}},
      {"POST /api/agent/playlist", Gate::kNone, "agentPlaylist", {}},
      {"POST /api/agent/playback", Gate::kNone, "agentPlayback", {}},
      {"GET /api/agent/players", Gate::kNone, "agentPlayers", {}},
      {"GET /api/zones", Gate::kNone, "listZones", on(zoneRoutes_, &ZoneRoutes::listZones)},
      {"POST /api/zones/{id}/command", Gate::kNone, "zoneCommand",
       on(zoneRoutes_, &ZoneRoutes::zoneCommand)},
      {"POST /mcp", Gate::kNone, "mcpHTTP", {}},
      {"GET /mcp", Gate::kNone, "mcpSSE", {}},
      {"GET /api/collections", Gate::kNone, "listCollections",
       on(collections_, &CollectionRoutes::listCollections)},
      {"POST /api/collections", Gate::kOwner, "createCollection",
       on(collections_, &CollectionRoutes::createCollection)},
      {"GET /api/collections/{id}", Gate::kNone, "getCollection",
       on(collections_, &CollectionRoutes::getCollection)},
      {"DELETE /api/collections/{id}", Gate::kOwner, "deleteCollection",
       on(collections_, &CollectionRoutes::deleteCollection)},
      {"POST /api/collections/{id}/items", Gate::kOwner, "addCollectionItem",
       on(collections_, &CollectionRoutes::addCollectionItem)},
      {"DELETE /api/collections/{id}/items/{entityId}", Gate::kOwner, "removeCollectionItem",
       on(collections_, &CollectionRoutes::removeCollectionItem)},
      {"GET /api/profiles", Gate::kNone, "listProfiles",
       on(profiles_, &ProfileRoutes::listProfiles)},
      {"POST /api/profiles", Gate::kNone, "createProfile",
       on(profiles_, &ProfileRoutes::createProfile)},
      {"DELETE /api/profiles/{id}", Gate::kNone, "deleteProfile",
       on(profiles_, &ProfileRoutes::deleteProfile)},
      {"POST /api/profiles/{id}/activate", Gate::kNone, "activateProfile",
       on(profiles_, &ProfileRoutes::activateProfile)},
      {"GET /api/users", Gate::kNone, "listUsers", on(household_, &HouseholdRoutes::listUsers)},
      {"GET /api/sharing", Gate::kNone, "sharingOverview",
       on(household_, &HouseholdRoutes::sharingOverview)},
      {"POST /api/users", Gate::kNone, "createUser", on(household_, &HouseholdRoutes::createUser)},
      {"PATCH /api/users/{id}", Gate::kNone, "updateUser",
       on(household_, &HouseholdRoutes::updateUser)},
      {"DELETE /api/users/{id}", Gate::kNone, "deleteUser",
       on(household_, &HouseholdRoutes::deleteUser)},
      {"GET /api/users/{id}/identities", Gate::kNone, "listIdentityBindings",
       on(household_, &HouseholdRoutes::listIdentityBindings)},
      {"POST /api/users/{id}/identities", Gate::kNone, "addIdentityBinding",
       on(household_, &HouseholdRoutes::addIdentityBinding)},
      {"DELETE /api/users/{id}/identities/{bindingId}", Gate::kNone, "deleteIdentityBinding",
       on(household_, &HouseholdRoutes::deleteIdentityBinding)},
      {"GET /api/users/{id}/grants", Gate::kNone, "listUserGrants",
       on(household_, &HouseholdRoutes::listUserGrants)},
      {"PUT /api/users/{id}/grants", Gate::kNone, "replaceUserGrants",
       on(household_, &HouseholdRoutes::replaceUserGrants)},
      {"GET /api/invitations", Gate::kNone, "listInvitations",
       on(household_, &HouseholdRoutes::listInvitations)},
      {"POST /api/invitations", Gate::kNone, "createInvitation",
       on(household_, &HouseholdRoutes::createInvitation)},
      {"POST /api/invitations/claim", Gate::kNone, "claimInvitation",
       on(household_, &HouseholdRoutes::claimInvitation)},
      {"POST /api/invitations/{id}/revoke", Gate::kNone, "revokeInvitation",
       on(household_, &HouseholdRoutes::revokeInvitation)},
      {"GET /api/remote-access", Gate::kOwner, "getRemoteAccess",
       on(remoteAccess_, &RemoteAccessRoutes::getRemoteAccess)},
      {"PUT /api/remote-access", Gate::kOwner, "putRemoteAccess",
       on(remoteAccess_, &RemoteAccessRoutes::putRemoteAccess)},
      {"GET /api/access/audit", Gate::kOwner, "listAccessAudit",
       on(*s_.audit, &AccessAudit::listAccessAudit)},
      {"GET /api/devices", Gate::kOwner, "listDevices", on(devices_, &DeviceRoutes::listDevices)},
      {"DELETE /api/devices/{id}", Gate::kOwner, "deleteDevice",
       on(devices_, &DeviceRoutes::deleteDevice)},
      {"GET /api/admin/activity", Gate::kOwner, "adminActivity",
       on(activityRoutes_, &ActivityRoutes::adminActivity)},
      {"POST /api/import/plex/validate", Gate::kNone, "importPlexValidate", {}},
      {"POST /api/import/plex/preview", Gate::kNone, "importPlexPreview", {}},
      {"POST /api/import/roon/validate", Gate::kNone, "importRoonValidate", {}},
      {"POST /api/import/roon/preview", Gate::kNone, "importRoonPreview", {}},
      {"POST /api/import/apply", Gate::kNone, "importApply", {}},
      {"POST /api/import/resume", Gate::kNone, "importApply", {}},
      {"GET /api/import/status", Gate::kNone, "importStatus", {}},
      {"POST /api/import/libraries/confirm", Gate::kNone, "importConfirmLibraries", {}},
      {"GET /api/settings", Gate::kNone, "getSettings",
       on(settings_, &SettingsRoutes::getSettings)},
      {"PUT /api/settings", Gate::kNone, "putSettings",
       on(settings_, &SettingsRoutes::putSettings)},
      {"GET /api/health-report", Gate::kOwner, "healthReport",
       on(healthReport_, &HealthReportRoutes::healthReport)},
      {"POST /api/health-report", Gate::kOwner, "healthReport",
       on(healthReport_, &HealthReportRoutes::healthReport)},
      {"/api/support-bundle", Gate::kNone, "supportBundleDownload",
       on(supportBundle_, &SupportBundleRoutes::supportBundleDownload)},
      {"GET /api/plugins", Gate::kNone, "listPlugins", on(plugins_, &PluginRoutes::listPlugins)},
      {"POST /api/plugins/rescan", Gate::kNone, "rescanPlugins",
       on(plugins_, &PluginRoutes::rescanPlugins)},
      {"POST /api/plugins/{id}/enable", Gate::kNone, "setPluginEnabled (enable)",
       on(plugins_, &PluginRoutes::enablePlugin)},
      {"POST /api/plugins/{id}/disable", Gate::kNone, "setPluginEnabled (disable)",
       on(plugins_, &PluginRoutes::disablePlugin)},
      {"POST /api/console/repair-music-artists", Gate::kNone, "consoleRepairMusicArtists",
       on(console_, &ConsoleRoutes::consoleRepairMusicArtists)},
      {"POST /api/console/backfill-artwork-hashes", Gate::kNone, "consoleBackfillArtworkHashes",
       on(console_, &ConsoleRoutes::consoleBackfillArtworkHashes)},
      {"POST /api/console/reindex", Gate::kNone, "consoleReindex",
       on(console_, &ConsoleRoutes::consoleReindex)},
      {"GET /api/diag", Gate::kOwner, "diagSummary", on(diag_, &DiagRoutes::diagSummary)},
      {"GET /api/diag/streams", Gate::kOwner, "diagStreams",
       on(diag_, &DiagRoutes::diagStreams)},
      {"GET /api/smb/shares", Gate::kNone, "listSMBShares", on(smb_, &SMBRoutes::listSMBShares)},
      {"POST /api/smb/shares", Gate::kNone, "addSMBShare", on(smb_, &SMBRoutes::addSMBShare)},
      {"DELETE /api/smb/shares", Gate::kNone, "deleteSMBShare",
       on(smb_, &SMBRoutes::deleteSMBShare)},
      {"GET /api/smb/browse", Gate::kNone, "browseSMB", on(smb_, &SMBRoutes::browseSMB)},
      {"GET /api/fs/browse", Gate::kNone, "browseFS", on(fsRoutes_, &FSRoutes::browseFS)},
      {"GET /ws", Gate::kNone, "webSocket", on(ws_, &WebSocketRoutes::webSocket)},
      {"GET /api/favicon", Gate::kNone, "favicon", on(favicon_, &FaviconRoutes::favicon)},
      {"GET /plugins/{id}/{asset...}", Gate::kNone, "servePluginAsset",
       on(plugins_, &PluginRoutes::servePluginAsset)},
      {"HEAD /plugins/{id}/{asset...}", Gate::kNone, "servePluginAsset",
       on(plugins_, &PluginRoutes::servePluginAsset)},
      {"/", Gate::kNone, "serveWeb",
       [web, version = s_.version](ResponseWriter& w, Request& r) {
         ServeWebClient(web.get(), version, w, r);
       }},
  };
  Router mux;
  for (const auto& route : routes) {
    server::Handler h = route.handler ? route.handler : server::Handler(notImplemented);
    if (auto err = mux.Handle(route.pattern, gated(*s_.access, route.gate, std::move(h)))) {
      // A malformed or conflicting pattern in the table above is a bug.
      base::Logf("route table: {}: {}", route.pattern, err);
      std::abort();
    }
  }
  return mux;
}


}  // namespace orvane::server::routes
