// The route table of the Server: every pattern with its gate and handler.
// Handlers of subsystems that are not built yet answer 501 with the error
// "not implemented" until their subsystem takes their place.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "server/http/middleware.h"
#include "server/http/pprof.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"
#include "server/routes/route_table.h"

namespace orvane::server::routes {

using access::AccessAudit;
using access::AccessControl;
using access::consoleOnly;
using http::pprofIndex;
using http::pprofProfile;
using http::pprofTrace;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::ServeWebClient;
using http::WebFiles;
using import::ImportQueueRoutes;

namespace {

// The refusals of the console gates whose routes name what is restricted.
constexpr std::string_view kLibrariesConsoleOnly =
    "library management is restricted to the local console";
// Used by the row that assigns an unmatched file, whose gate is kOwnerConsole. A caller who fails
// the owner check is turned away by that check, which is not given this text.
constexpr std::string_view kMatchingConsoleOnly =
    "manual matching is restricted to the local console";
// Kept apart from the matching text although both rows sit under /api/unmatched, because this one
// covers the removal of broken files rather than a choice of match.
constexpr std::string_view kDeletingConsoleOnly =
    "deleting files is restricted to the local console";
// Shared by the GET and PUT rows, so reading the settings is held to the console just as writing
// them is.
constexpr std::string_view kSettingsConsoleOnly = "settings are restricted to the local console";
// Shared by the rescan, enable and disable rows. Listing the plugins is not covered: that row
// admits a signed-in caller and carries no refusal.
constexpr std::string_view kPluginsConsoleOnly =
    "plugin management is restricted to the local console";
// Shared by the music artist repair and the artwork hash backfill, so the wording has to fit both
// jobs.
constexpr std::string_view kRepairConsoleOnly = "repair jobs are restricted to the local console";
constexpr std::string_view kReindexConsoleOnly = "reindex jobs are restricted to the local console";
// Covers listing, adding and deleting shares. Browsing a share has its own text below, so a caller
// can tell which of the two was refused.
constexpr std::string_view kSMBConfigConsoleOnly =
    "SMB configuration is restricted to the local console";
constexpr std::string_view kSMBBrowseConsoleOnly = "SMB browse is restricted to the local console";
constexpr std::string_view kFolderBrowseConsoleOnly =
    "local folder browse is restricted to the local console";

// Stands in for a row whose handler is empty. BuildRouter puts it in before gating, so it has to
// keep the signature of a Handler, which is why the unused request is still a parameter.
void notImplemented(ResponseWriter& w, Request&) { writeErr(w, 501, "not implemented"); }

// h behind gate. The anyone and signed-in gates add nothing: the
// authentication middleware leaves the first kind of path public and
// identifies every caller of the second.
server::http::Handler gated(const AccessControl& access, Gate gate, server::http::Handler h) {
  // A row that names only an Admits value leaves the refusal empty and gets the general word: GET
  // /debug/pprof/ answers "forbidden", while GET /api/settings answers "settings are restricted to
  // the local console". Only the two console cases below use this text. A refusal put on a gate of
  // another kind is therefore dropped without notice.
  const std::string_view refusal = gate.refusal.empty() ? "forbidden" : gate.refusal;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when Admits grows. Each case returns, so h is moved from at most once.
  switch (gate.admits) {
    case Admits::kAnyone:
    case Admits::kSignedIn:
      // Both kinds come back unwrapped, so changing a row from kSignedIn to kAnyone, or the
      // reverse, alters nothing in the handler built here. A row that needs a check of the
      // caller's role or of the entity must use one of the kinds below, or its handler must do the
      // check itself, as the import rows do.
      return h;
    case Admits::kMember:
      return access.gateMember(std::move(h));
    case Admits::kEntityViewer:
      return access.gateEntityView(std::move(h));
    case Admits::kEntityPlayer:
      return access.gateEntityPlay(std::move(h));
    case Admits::kOwner:
      return access.ownerOnly(std::move(h));
    case Admits::kOwnerEntityViewer:
      // The wrapper applied last is the outermost, so the owner check comes first and the entity
      // check is reached only by a caller who passed it. PUT /api/entities/{id}/artwork/selection
      // takes this path: both conditions have to hold, not just one.
      return access.ownerOnly(access.gateEntityView(std::move(h)));
    case Admits::kConsole:
      // The console check stands alone here and does not ask for the owner. Rows that need both,
      // such as the metadata maintenance ones, must use kOwnerConsole.
      return consoleOnly(std::move(h), refusal);
    case Admits::kOwnerConsole:
      // The owner check wraps the console check, so the refusal text is seen only by a caller who
      // is the owner but is not at the console. Swapping the two would keep the same set of
      // admitted callers but change which answer a caller gets when both checks fail.
      return access.ownerOnly(consoleOnly(std::move(h), refusal));
  }
  // Reached when gate.admits holds a value that matches no case above, such as an enumerator added
  // without one. No refusal is passed, so the row's own text is not used on this path. Without
  // this return, control would run off the end of a function that must return a value, which is
  // undefined behaviour.
  return consoleOnly(std::move(h));  // a gate of no kind: fail closed
}

// A family's handler method bound to the family object, which the Server
// owns and which outlives the handler.
template <typename Family>
server::http::Handler on(Family& family, void (Family::*method)(ResponseWriter&, Request&)) {
  // The object is captured by reference and the method pointer by value, so copies of the handler
  // all act on the same family object and share its state. The parentheses around family.*method
  // are needed because a call binds tighter than the .* operator. Family is deduced from both
  // arguments and they must agree: a method inherited from a base class has a pointer of the
  // base's type and will not compile here, nor will a const method.
  return [&family, method](ResponseWriter& w, Request& r) { (family.*method)(w, r); };
}

}  // namespace

// Builds a new list at each call. Handlers are returned bare, with the gate beside them as data;
// BuildRouter is what joins the two. Calling a row's handler directly therefore skips its gate. An
// empty handler is allowed and marks a route whose subsystem is not built, which both BuildRouter
// and OfferedServices depend on. f_.audit is dereferenced while the list is built, so it must be
// set before this is called.
std::vector<Route> RouteTable::RouteRows() {
  // A shared_ptr copy for the last row's lambda to capture. It keeps the web files alive for as
  // long as a copy of that handler exists, independently of f_.
  const std::shared_ptr<const WebFiles> web = f_.web;
  // Each row is a pattern, a gate, a label and a handler. The label is free text and need not
  // match the method: "writeUnmatched (all libraries)" is bound to unmatchedAll. Neither
  // BuildRouter nor OfferedServices reads it. Gates belong to rows, not to handlers, so where one
  // method serves several rows, such as GET and HEAD of /playback/..., or /api/import/apply and
  // /api/import/resume, a change of access has to be made in each of them.
  return {
      {"GET /debug/pprof/", Admits::kConsole, "profiling index", pprofIndex},
      {"GET /debug/pprof/profile", Admits::kConsole, "CPU profile", pprofProfile},
      {"GET /debug/pprof/trace", Admits::kConsole, "execution trace", pprofTrace},
      {"GET /api/health", Admits::kAnyone, "health", on(health_, &HealthRoutes::health)},
      {"GET /api/hydrate", Admits::kSignedIn, "hydrate", on(hydrate_, &HydrateRoutes::hydrate)},
      {"GET /api/hydrate/status", Admits::kSignedIn, "hydrateStatus",
       on(hydrate_, &HydrateRoutes::hydrateStatus)},
      {"GET /api/datasets", Admits::kSignedIn, "datasets", on(datasets_, &DatasetRoutes::datasets)},
      {"GET /api/modes", Admits::kSignedIn, "getModes", on(health_, &HealthRoutes::getModes)},
      {"GET /api/libraries", Admits::kMember, "listLibraries",
       on(libraries_, &LibraryRoutes::listLibraries)},
      {"POST /api/libraries", Gate{Admits::kConsole, kLibrariesConsoleOnly}, "createLibrary",
       on(libraries_, &LibraryRoutes::createLibrary)},
      {"PUT /api/libraries/{id}", Gate{Admits::kConsole, kLibrariesConsoleOnly}, "updateLibrary",
       on(libraries_, &LibraryRoutes::updateLibrary)},
      {"DELETE /api/libraries/{id}", Gate{Admits::kConsole, kLibrariesConsoleOnly}, "deleteLibrary",
       on(libraries_, &LibraryRoutes::deleteLibrary)},
      {"POST /api/libraries/{id}/scan", Admits::kOwner, "scanLibrary",
       on(scanRoutes_, &ScanRoutes::scanLibrary)},
      {"DELETE /api/libraries/{id}/scan", Admits::kOwner, "cancelScan",
       on(scanRoutes_, &ScanRoutes::cancelScan)},
      {"POST /api/libraries/{id}/enrich", Admits::kOwner, "reEnrich",
       on(scanRoutes_, &ScanRoutes::reEnrich)},
      {"POST /api/enrich/backfill", Admits::kOwner, "enrichBackfill",
       on(enrichRoutes_, &EnrichRoutes::enrichBackfill)},
      {"GET /api/scans", Admits::kOwner, "scanStatus", on(scanRoutes_, &ScanRoutes::scanStatus)},
      {"GET /api/import-queue", Admits::kOwner, "importQueueStatus",
       on(importQueue_, &ImportQueueRoutes::importQueueStatus)},
      {"GET /api/metadata-maintenance",
       Gate{Admits::kOwnerConsole, kMetadataMaintenanceConsoleOnly}, "getMetadataMaintenance",
       on(metadataMaintenance_, &MetadataMaintenanceRoutes::getMetadataMaintenance)},
      {"POST /api/metadata-maintenance",
       Gate{Admits::kOwnerConsole, kMetadataMaintenanceConsoleOnly}, "runMetadataMaintenance",
       on(metadataMaintenance_, &MetadataMaintenanceRoutes::runMetadataMaintenance)},
      {"GET /api/metadata/coverage", Admits::kOwner, "metadataCoverage",
       on(coverage_, &CoverageRoutes::metadataCoverage)},
      {"GET /api/unmatched", Admits::kOwner, "writeUnmatched (all libraries)",
       on(unmatched_, &UnmatchedRoutes::unmatchedAll)},
      {"GET /api/libraries/{id}/unmatched", Admits::kOwner, "unmatchedForLibrary",
       on(unmatched_, &UnmatchedRoutes::unmatchedForLibrary)},
      {"POST /api/unmatched/{fileId}/assign", Gate{Admits::kOwnerConsole, kMatchingConsoleOnly},
       "assignUnmatched", on(unmatched_, &UnmatchedRoutes::assignUnmatched)},
      {"POST /api/unmatched/delete-broken", Gate{Admits::kOwnerConsole, kDeletingConsoleOnly},
       "deleteBrokenUnmatched", on(unmatched_, &UnmatchedRoutes::deleteBrokenUnmatched)},
      {"GET /api/entities", Admits::kMember, "listEntities",
       on(entityList_, &EntityListRoutes::listEntities)},
      {"GET /api/entities/{id}", Admits::kEntityViewer, "getEntity",
       on(entityDetail_, &EntityDetailRoutes::getEntity)},
      {"PUT /api/entities/{id}/artwork/selection", Admits::kOwnerEntityViewer,
       "setArtworkSelection", on(artwork_, &ArtworkRoutes::setArtworkSelection)},
      {"POST /api/version-sets/group", Admits::kOwner, "groupAlternateVersions",
       on(versionSets_, &VersionSetRoutes::groupAlternateVersions)},
      {"DELETE /api/version-sets/{setId}/members/{memberId}", Admits::kOwner,
       "removeAlternateVersion", on(versionSets_, &VersionSetRoutes::removeAlternateVersion)},
      {"PUT /api/version-sets/{setId}/primary", Admits::kOwner, "makePrimaryVersion",
       on(versionSets_, &VersionSetRoutes::makePrimaryVersion)},
      {"POST /api/entities/{id}/watched", Admits::kEntityViewer, "setWatched",
       on(playState_, &PlayStateRoutes::setWatched)},
      {"GET /api/entities/{id}/related", Admits::kEntityViewer, "getRelated",
       on(related_, &RelatedRoutes::getRelated)},
      {"GET /api/entities/{id}/franchise-titles", Admits::kEntityViewer,
       "movieCollectionFranchiseTitles",
       on(reference_, &ReferenceRoutes::movieCollectionFranchiseTitles)},
      {"GET /api/titles/{tconst}/similar", Admits::kMember, "titleSimilar",
       on(reference_, &ReferenceRoutes::titleSimilar)},
      {"GET /api/people/{nconst}/known-for", Admits::kMember, "personKnownFor",
       on(reference_, &ReferenceRoutes::personKnownFor)},
      {"GET /api/people/{nconst}/filmography", Admits::kMember, "personFilmography",
       on(reference_, &ReferenceRoutes::personFilmography)},
      {"GET /api/music/genre-cards", Admits::kSignedIn, "musicGenreCards",
       on(genreCards_, &GenreCardRoutes::musicGenreCards)},
      {"GET /api/artists/{name}/discography", Admits::kMember, "artistDiscography",
       on(reference_, &ReferenceRoutes::artistDiscography)},
      {"GET /api/labels/{name}/roster", Admits::kMember, "labelRoster",
       on(reference_, &ReferenceRoutes::labelRoster)},
      {"GET /api/browse/{kind}/{name}", Admits::kMember, "browseEntity",
       on(browse_, &BrowseRoutes::browseEntity)},
      {"GET /api/favorites", Admits::kMember, "listFavorites",
       on(playState_, &PlayStateRoutes::listFavorites)},
      {"POST /api/favorites/{entityId}", Admits::kEntityViewer, "addFavorite",
       on(playState_, &PlayStateRoutes::addFavorite)},
      {"DELETE /api/favorites/{entityId}", Admits::kEntityViewer, "removeFavorite",
       on(playState_, &PlayStateRoutes::removeFavorite)},
      {"GET /api/listen-later", Admits::kMember, "getListenLater",
       on(collections_, &CollectionRoutes::getListenLater)},
      {"POST /api/listen-later/{entityId}", Admits::kOwnerEntityViewer, "addListenLater",
       on(collections_, &CollectionRoutes::addListenLater)},
      {"GET /api/progress", Admits::kMember, "listProgress",
       on(progress_, &ProgressRoutes::listProgress)},
      {"GET /api/progress/{entityId}", Admits::kEntityViewer, "getProgress",
       on(progress_, &ProgressRoutes::getProgress)},
      {"PUT /api/progress/{entityId}", Admits::kEntityViewer, "putProgress",
       on(progress_, &ProgressRoutes::putProgress)},
      {"DELETE /api/progress/{entityId}", Admits::kEntityViewer, "deleteProgress",
       on(progress_, &ProgressRoutes::deleteProgress)},
      {"GET /api/continue", Admits::kMember, "listContinue",
       on(playState_, &PlayStateRoutes::listContinue)},
      {"POST /api/play-events/{entityId}", Admits::kEntityViewer, "recordPlayEvent",
       on(playEvents_, &PlayEventRoutes::recordPlayEvent)},
      {"GET /api/home", Admits::kMember, "home", on(home_, &HomeRoutes::home)},
      {"GET /api/mode/{id}/nav", Admits::kSignedIn, "modeNav", on(home_, &HomeRoutes::modeNav)},
      {"GET /api/home/rails", Admits::kSignedIn, "homeRails",
       on(homeRails_, &HomeRailRoutes::homeRails)},
      {"GET /api/home/recent-artists", Admits::kSignedIn, "recentArtists",
       on(homeRails_, &HomeRailRoutes::recentArtists)},
      {"GET /api/home/listening", Admits::kSignedIn, "listeningStats",
       on(homeRails_, &HomeRailRoutes::listeningStats)},
      {"GET /api/home/recommended-artists", Admits::kSignedIn, "recommendedArtists",
       on(homeRails_, &HomeRailRoutes::recommendedArtists)},
      {"GET /api/entities/{id}/waveform", Admits::kEntityViewer, "entityWaveform",
       on(entityWaveform_, &EntityWaveformRoutes::entityWaveform)},
      {"GET /api/stations", Admits::kSignedIn, "listStations",
       on(stations_, &StationRoutes::listStations)},
      {"GET /api/stations/{id}/queue", Admits::kSignedIn, "stationQueue",
       on(stations_, &StationRoutes::stationQueue)},
      {"GET /api/mixes", Admits::kSignedIn, "listMixes", on(mixes_, &MixRoutes::listMixes)},
      {"GET /api/mixes/history", Admits::kSignedIn, "mixHistory",
       on(mixes_, &MixRoutes::mixHistory)},
      {"POST /api/items/{entityId}/playback-info", Admits::kEntityPlayer, "createPlaybackPlan",
       on(playback_, &PlaybackRoutes::createPlaybackPlan)},
      {"GET /api/play-sessions/{entityId}/{sessionId}", Admits::kEntityPlayer,
       "playbackSessionInfo", on(playback_, &PlaybackRoutes::playbackSessionInfo)},
      {"POST /api/play-sessions/{entityId}/{sessionId}/heartbeat", Admits::kEntityPlayer,
       "playbackHeartbeat", on(playback_, &PlaybackRoutes::playbackHeartbeat)},
      {"DELETE /api/play-sessions/{entityId}/{sessionId}", Admits::kEntityPlayer,
       "deletePlaybackSession", on(playback_, &PlaybackRoutes::deletePlaybackSession)},
      {"POST /api/playback/prewarm/{entityId}", Admits::kEntityPlayer, "playbackPrewarm",
       on(prewarm_, &PrewarmRoutes::playbackPrewarm)},
      {"GET /api/video/{entityId}/tracks", Admits::kEntityViewer, "videoTracks",
       on(tracks_, &TrackRoutes::videoTracks)},
      {"GET /api/video/{entityId}/trickplay.vtt", Admits::kEntityViewer, "videoTrickplayVTT",
       on(trickplay_, &TrickplayRoutes::videoTrickplayVTT)},
      // The sprite shows up to 600 frames of the film: only for those who
      // may play it.
      {"GET /api/video/{entityId}/trickplay.jpg", Admits::kEntityPlayer, "videoTrickplayImage",
       on(trickplay_, &TrickplayRoutes::videoTrickplayImage)},
      {"GET /api/video/{entityId}/markers", Admits::kEntityViewer, "videoMarkers",
       on(markers_, &MarkerRoutes::videoMarkers)},
      {"GET /stream/{entityId}", Admits::kSignedIn, "stream", on(streams_, &StreamRoutes::stream)},
      {"HEAD /stream/{entityId}", Admits::kSignedIn, "stream", on(streams_, &StreamRoutes::stream)},
      {"GET /subtitles/{entityId}/{track}", Admits::kEntityPlayer, "videoSubtitle",
       on(subtitles_, &SubtitleRoutes::videoSubtitle)},
      {"GET /playback/{entityId}/{sessionId}/{asset}", Admits::kEntityPlayer, "playbackAsset",
       on(playbackAssets_, &PlaybackAssetRoutes::playbackAsset)},
      {"HEAD /playback/{entityId}/{sessionId}/{asset}", Admits::kEntityPlayer, "playbackAsset",
       on(playbackAssets_, &PlaybackAssetRoutes::playbackAsset)},
      {"GET /artwork/{entityId}", Admits::kEntityViewer, "artwork",
       on(artwork_, &ArtworkRoutes::artwork)},
      {"GET /api/search", Admits::kMember, "search", on(search_, &SearchRoutes::search)},
      {"POST /api/query", Admits::kSignedIn, "postQuery", on(agent_, &AgentRoutes::postQuery)},
      {"POST /api/query-plan", Admits::kSignedIn, "postQueryPlan",
       on(agent_, &AgentRoutes::postQueryPlan)},
      {"POST /api/agent/plan", Admits::kSignedIn, "postQueryPlan",
       on(agent_, &AgentRoutes::postQueryPlan)},
      {"POST /api/ask", Admits::kSignedIn, "postAsk", on(agent_, &AgentRoutes::postAsk)},
      {"GET /api/agent/search", Admits::kSignedIn, "agentSearch",
       on(agent_, &AgentRoutes::agentSearch)},
      {"POST /api/agent/semantic", Admits::kSignedIn, "agentSemantic",
       on(agent_, &AgentRoutes::agentSemantic)},
      {"POST /api/agent/similar", Admits::kSignedIn, "agentSimilar",
       on(agent_, &AgentRoutes::agentSimilar)},
      {"GET /api/agent/facets", Admits::kSignedIn, "agentFacets",
       on(agent_, &AgentRoutes::agentFacets)},
      {"GET /api/agent/entity/{id}", Admits::kSignedIn, "agentEntity",
       on(agent_, &AgentRoutes::agentEntity)},
      {"GET /api/agent/features/{id}", Admits::kSignedIn, "agentFeatures",
       on(agent_, &AgentRoutes::agentFeatures)},
      {"POST /api/agent/playlist", Admits::kSignedIn, "agentPlaylist",
       on(agent_, &AgentRoutes::agentPlaylist)},
      {"POST /api/agent/playback", Admits::kSignedIn, "agentPlayback",
       on(agent_, &AgentRoutes::agentPlayback)},
      {"GET /api/agent/players", Admits::kSignedIn, "agentPlayers",
       on(agent_, &AgentRoutes::agentPlayers)},
      {"GET /api/zones", Admits::kMember, "listZones", on(zoneRoutes_, &ZoneRoutes::listZones)},
      {"POST /api/zones/{id}/command", Admits::kMember, "zoneCommand",
       on(zoneRoutes_, &ZoneRoutes::zoneCommand)},
      {"POST /mcp", Admits::kSignedIn, "mcpHTTP", on(mcp_, &MCPRoutes::mcpHTTP)},
      {"GET /mcp", Admits::kSignedIn, "mcpSSE", on(mcp_, &MCPRoutes::mcpSSE)},
      {"GET /api/collections", Admits::kMember, "listCollections",
       on(collections_, &CollectionRoutes::listCollections)},
      {"POST /api/collections", Admits::kOwner, "createCollection",
       on(collections_, &CollectionRoutes::createCollection)},
      {"GET /api/collections/{id}", Admits::kMember, "getCollection",
       on(collections_, &CollectionRoutes::getCollection)},
      {"DELETE /api/collections/{id}", Admits::kOwner, "deleteCollection",
       on(collections_, &CollectionRoutes::deleteCollection)},
      {"POST /api/collections/{id}/items", Admits::kOwner, "addCollectionItem",
       on(collections_, &CollectionRoutes::addCollectionItem)},
      {"DELETE /api/collections/{id}/items/{entityId}", Admits::kOwner, "removeCollectionItem",
       on(collections_, &CollectionRoutes::removeCollectionItem)},
      {"GET /api/profiles", Admits::kMember, "listProfiles",
       on(profiles_, &ProfileRoutes::listProfiles)},
      {"POST /api/profiles", Admits::kMember, "createProfile",
       on(profiles_, &ProfileRoutes::createProfile)},
      {"DELETE /api/profiles/{id}", Admits::kMember, "deleteProfile",
       on(profiles_, &ProfileRoutes::deleteProfile)},
      {"POST /api/profiles/{id}/activate", Admits::kSignedIn, "activateProfile",
       on(profiles_, &ProfileRoutes::activateProfile)},
      {"GET /api/users", Admits::kOwner, "listUsers", on(household_, &HouseholdRoutes::listUsers)},
      {"GET /api/sharing", Admits::kOwner, "sharingOverview",
       on(household_, &HouseholdRoutes::sharingOverview)},
      {"POST /api/users", Admits::kOwner, "createUser",
       on(household_, &HouseholdRoutes::createUser)},
      {"PATCH /api/users/{id}", Admits::kOwner, "updateUser",
       on(household_, &HouseholdRoutes::updateUser)},
      {"DELETE /api/users/{id}", Admits::kOwner, "deleteUser",
       on(household_, &HouseholdRoutes::deleteUser)},
      {"GET /api/users/{id}/identities", Admits::kOwner, "listIdentityBindings",
       on(household_, &HouseholdRoutes::listIdentityBindings)},
      {"POST /api/users/{id}/identities", Admits::kOwner, "addIdentityBinding",
       on(household_, &HouseholdRoutes::addIdentityBinding)},
      {"DELETE /api/users/{id}/identities/{bindingId}", Admits::kOwner, "deleteIdentityBinding",
       on(household_, &HouseholdRoutes::deleteIdentityBinding)},
      {"GET /api/users/{id}/grants", Admits::kOwner, "listUserGrants",
       on(household_, &HouseholdRoutes::listUserGrants)},
      {"PUT /api/users/{id}/grants", Admits::kOwner, "replaceUserGrants",
       on(household_, &HouseholdRoutes::replaceUserGrants)},
      {"GET /api/invitations", Admits::kOwner, "listInvitations",
       on(household_, &HouseholdRoutes::listInvitations)},
      {"POST /api/invitations", Admits::kOwner, "createInvitation",
       on(household_, &HouseholdRoutes::createInvitation)},
      {"POST /api/invitations/claim", Admits::kSignedIn, "claimInvitation",
       on(household_, &HouseholdRoutes::claimInvitation)},
      {"POST /api/invitations/{id}/revoke", Admits::kOwner, "revokeInvitation",
       on(household_, &HouseholdRoutes::revokeInvitation)},
      {"GET /api/remote-access", Admits::kOwner, "getRemoteAccess",
       on(remoteAccess_, &RemoteAccessRoutes::getRemoteAccess)},
      {"PUT /api/remote-access", Admits::kOwner, "putRemoteAccess",
       on(remoteAccess_, &RemoteAccessRoutes::putRemoteAccess)},
      {"GET /api/access/audit", Admits::kOwner, "listAccessAudit",
       on(*f_.audit, &AccessAudit::listAccessAudit)},
      {"GET /api/devices", Admits::kOwner, "listDevices", on(devices_, &DeviceRoutes::listDevices)},
      {"DELETE /api/devices/{id}", Admits::kOwner, "deleteDevice",
       on(devices_, &DeviceRoutes::deleteDevice)},
      {"GET /api/admin/activity", Admits::kOwner, "adminActivity",
       on(activityRoutes_, &ActivityRoutes::adminActivity)},
      // The import routes ask for the owner themselves.
      {"POST /api/import/plex/validate", Admits::kSignedIn, "importPlexValidate",
       on(importRoutes_, &ImportRoutes::importPlexValidate)},
      {"POST /api/import/plex/preview", Admits::kSignedIn, "importPlexPreview",
       on(importRoutes_, &ImportRoutes::importPlexPreview)},
      {"POST /api/import/roon/validate", Admits::kSignedIn, "importRoonValidate",
       on(importRoutes_, &ImportRoutes::importRoonValidate)},
      {"POST /api/import/roon/preview", Admits::kSignedIn, "importRoonPreview",
       on(importRoutes_, &ImportRoutes::importRoonPreview)},
      {"POST /api/import/apply", Admits::kSignedIn, "importApply",
       on(importRoutes_, &ImportRoutes::importApply)},
      {"POST /api/import/resume", Admits::kSignedIn, "importApply",
       on(importRoutes_, &ImportRoutes::importApply)},
      {"GET /api/import/status", Admits::kSignedIn, "importStatus",
       on(importRoutes_, &ImportRoutes::importStatus)},
      {"POST /api/import/libraries/confirm", Admits::kSignedIn, "importConfirmLibraries",
       on(importRoutes_, &ImportRoutes::importConfirmLibraries)},
      {"GET /api/settings", Gate{Admits::kConsole, kSettingsConsoleOnly}, "getSettings",
       on(settings_, &SettingsRoutes::getSettings)},
      {"PUT /api/settings", Gate{Admits::kConsole, kSettingsConsoleOnly}, "putSettings",
       on(settings_, &SettingsRoutes::putSettings)},
      {"GET /api/health-report", Admits::kOwner, "healthReport",
       on(healthReport_, &HealthReportRoutes::healthReport)},
      {"POST /api/health-report", Admits::kOwner, "healthReport",
       on(healthReport_, &HealthReportRoutes::healthReport)},
      {"/api/support-bundle", Admits::kSignedIn, "supportBundleDownload",
       on(supportBundle_, &SupportBundleRoutes::supportBundleDownload)},
      {"GET /api/plugins", Admits::kSignedIn, "listPlugins",
       on(plugins_, &PluginRoutes::listPlugins)},
      {"POST /api/plugins/rescan", Gate{Admits::kConsole, kPluginsConsoleOnly}, "rescanPlugins",
       on(plugins_, &PluginRoutes::rescanPlugins)},
      {"POST /api/plugins/{id}/enable", Gate{Admits::kConsole, kPluginsConsoleOnly},
       "setPluginEnabled (enable)", on(plugins_, &PluginRoutes::enablePlugin)},
      {"POST /api/plugins/{id}/disable", Gate{Admits::kConsole, kPluginsConsoleOnly},
       "setPluginEnabled (disable)", on(plugins_, &PluginRoutes::disablePlugin)},
      {"POST /api/console/repair-music-artists", Gate{Admits::kConsole, kRepairConsoleOnly},
       "consoleRepairMusicArtists", on(console_, &ConsoleRoutes::consoleRepairMusicArtists)},
      {"POST /api/console/backfill-artwork-hashes", Gate{Admits::kConsole, kRepairConsoleOnly},
       "consoleBackfillArtworkHashes", on(console_, &ConsoleRoutes::consoleBackfillArtworkHashes)},
      {"POST /api/console/reindex", Gate{Admits::kConsole, kReindexConsoleOnly}, "consoleReindex",
       on(console_, &ConsoleRoutes::consoleReindex)},
      {"GET /api/diag", Admits::kOwnerConsole, "diagSummary", on(diag_, &DiagRoutes::diagSummary)},
      {"GET /api/diag/streams", Admits::kOwnerConsole, "diagStreams",
       on(diag_, &DiagRoutes::diagStreams)},
      {"GET /api/smb/shares", Gate{Admits::kConsole, kSMBConfigConsoleOnly}, "listSMBShares",
       on(smb_, &SMBRoutes::listSMBShares)},
      {"POST /api/smb/shares", Gate{Admits::kConsole, kSMBConfigConsoleOnly}, "addSMBShare",
       on(smb_, &SMBRoutes::addSMBShare)},
      {"DELETE /api/smb/shares", Gate{Admits::kConsole, kSMBConfigConsoleOnly}, "deleteSMBShare",
       on(smb_, &SMBRoutes::deleteSMBShare)},
      {"GET /api/smb/browse", Gate{Admits::kConsole, kSMBBrowseConsoleOnly}, "browseSMB",
       on(smb_, &SMBRoutes::browseSMB)},
      {"GET /api/fs/browse", Gate{Admits::kConsole, kFolderBrowseConsoleOnly}, "browseFS",
       on(fsRoutes_, &FSRoutes::browseFS)},
      {"GET /ws", Admits::kMember, "webSocket", on(ws_, &WebSocketRoutes::webSocket)},
      {"GET /api/favicon", Admits::kSignedIn, "favicon", on(favicon_, &FaviconRoutes::favicon)},
      {"GET /plugins/{id}/{asset...}", Admits::kAnyone, "servePluginAsset",
       on(plugins_, &PluginRoutes::servePluginAsset)},
      {"HEAD /plugins/{id}/{asset...}", Admits::kAnyone, "servePluginAsset",
       on(plugins_, &PluginRoutes::servePluginAsset)},
      {"/", Admits::kAnyone, "serveWeb",
       [web, version = f_.version](ResponseWriter& w, Request& r) {
         // ServeWebClient gets a bare pointer, which stays valid during the call because the
         // lambda holds the shared_ptr. The version is the one captured when the rows were built,
         // so assigning a new one to f_ afterwards does not reach this handler.
         ServeWebClient(web.get(), version, w, r);
       }},
  };
}

// Names the services that are ready, judged from the table itself: a service is listed when at
// least one row lies under its paths and every such row has a handler. With the rows above and a
// health reporter the result is agent, healthReport, import; without a reporter it is agent,
// import. The rows must come straight from RouteRows, since rows whose empty handlers had been
// filled with a placeholder would all count as built.
std::vector<std::string> OfferedServices(const std::vector<Route>& rows, bool healthReporter) {
  // Each service by name with the beginnings of its routes' paths.
  struct Service {
    // This is the exact string put into the result, and the health report test below compares
    // against it, so a rename has to be made in both places.
    std::string_view name;
    // Plain text prefixes, compared without regard to path segments. The closing slash matters:
    // "/api/import/" takes in /api/import/status but not /api/import-queue, which is a different
    // feature. "/api/ask" has no slash, so it would also take in a later route such as /api/asked.
    std::vector<std::string_view> paths;
  };
  // Built once, on the first call, and shared by later calls; the language makes that first
  // initialisation happen once even when threads race. The views point at string literals, which
  // live as long as the program. The order here is the order of the result.
  static const std::vector<Service> kServices = {
      {"agent", {"/api/agent/", "/api/ask"}},
      {"healthReport", {"/api/health-report"}},
      {"import", {"/api/import/"}},
      {"steamFriends", {"/api/account/steam/friends"}},
  };
  std::vector<std::string> out;
  for (const auto& service : kServices) {
    // The health report rows are in the table whether or not a reporter exists, so the rows alone
    // cannot tell. The flag decides first, and the rows still have to pass the test below.
    if (service.name == "healthReport" && !healthReporter) continue;
    // built starts as true and only a matching row can lower it, so it says nothing until a row
    // has matched. any covers that gap: no row lies under /api/account/steam/friends, so
    // steamFriends ends with built true and any false and is left out.
    bool any = false, built = true;
    for (const auto& row : rows) {
      // A pattern may or may not begin with a method. "GET /api/ask" has its space at index 3, so
      // the path starts at index 4 and is "/api/ask". "/api/support-bundle" has no space and is
      // taken whole. Without this step no prefix would match a pattern that names a method.
      const auto space = row.pattern.find(' ');
      const std::string_view path =
          space == std::string_view::npos ? row.pattern : row.pattern.substr(space + 1);
      // There is no break after a match. A row that fitted two prefixes of one service would only
      // repeat the same two updates, which changes nothing.
      for (const auto begin : service.paths) {
        if (!path.starts_with(begin)) continue;
        any = true;
        // Once false, this stays false for the service. Eight rows lie under /api/import/; if a
        // single one had an empty handler, import would not be offered at all, rather than being
        // offered in part.
        built = built && static_cast<bool>(row.handler);
      }
    }
    // Appended in the order of kServices, and at most once for each service however many rows
    // matched.
    if (any && built) out.emplace_back(service.name);
  }
  return out;
}

// Turns the rows into a working router: each handler is filled in if empty, wrapped in its gate
// and registered under its pattern. f_.access is dereferenced for every row and f_.audit inside
// RouteRows, so both must be set first. The router is returned only when all rows were accepted.
Router RouteTable::BuildRouter() {
  Router mux;
  // The list is a temporary that lives until the loop ends. What the router receives is built from
  // a copy of each handler, so nothing registered refers back to the rows.
  for (const auto& route : RouteRows()) {
    server::http::Handler h = route.handler ? route.handler : server::http::Handler(notImplemented);
    // Handle reports a problem through its return value, and a result that tests false means the
    // pattern was accepted. Testing it for each row ties the message to the very pattern that
    // failed.
    if (auto err = mux.Handle(route.pattern, gated(*f_.access, route.gate, std::move(h)))) {
      // A malformed or conflicting pattern in the table above is a bug.
      base::Logf("route table: {}: {}", route.pattern, err);
      // The message is logged first because abort ends the process at once, without unwinding or
      // running destructors. Going on instead would give a router that lacks a route. Since the
      // check runs while the router is being built, a bad row shows up then and not at the first
      // request for it.
      std::abort();
    }
  }
  return mux;
}

}  // namespace orvane::server::routes
