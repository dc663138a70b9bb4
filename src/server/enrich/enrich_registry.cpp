// The server's provider registry and the sidecar picture confinement.
#include "server/enrich/enrich_registry.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "enrich/imdb_datasets.h"
#include "enrich/pages.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/tagnorm.h"
#include "musicproviders/acousticbrainz.h"
#include "musicproviders/local_music.h"
#include "server/access/confinement.h"
#include "server/enrich/setting_values.h"
#include "wikimedia/genre_provider.h"
#include "wikimedia/wikidata_provider.h"
#include "wikimedia/wikipedia_provider.h"

namespace orvane::server {

using access::canonicalDir;
using access::canonRoots;
using access::confinedPath;
using pipeline::truthy;

// Begins with the whole list from canonRoots and then only appends, so mounted smb locations come
// after the ordinary roots and a folder that is found both ways may stand twice. The picture check
// built in newEnrichRegistry calls this for each picture it judges, so the roots follow the
// folders and mounts of that moment.
std::vector<std::string> pictureRoots(const std::vector<std::string>& folderUris,
                                      const nfo::MountedSMBPathFunc& mountedSMBPath) {
  std::vector<std::string> roots = canonRoots(folderUris);
  // An empty std::function throws when called, so without a mount lookup the function ends here
  // with the roots of canonRoots alone.
  if (!mountedSMBPath) return roots;
  for (const auto& uri : folderUris) {
    if (!uri.starts_with("smb://")) continue;
    auto local = mountedSMBPath(uri);
    // An smb folder that the lookup does not find gives no root and does not stop the loop; the
    // result is then narrower, never wider.
    if (!local) continue;
    auto dir = canonicalDir(*local);
    if (dir) roots.push_back(std::move(*dir));
  }
  return roots;
}

bool pictureWithinRoots(std::string_view location, const std::vector<std::string>& roots) {
  return confinedPath(location, roots).has_value();
}

// The origin is given without a closing slash, because the options below append paths such as
// "/ws/2" and "/v4" directly to it. A field left out of this list would keep its default from
// ServiceEndpoints, the public origin, so a service added to the struct must be added here too.
ServiceEndpoints serviceEndpointsAt(const std::string& origin) {
  return ServiceEndpoints{.wikipedia = origin,
                          .wikidata = origin,
                          .commons = origin,
                          .musicbrainz = origin,
                          .coverartarchive = origin,
                          .listenbrainz = origin,
                          .acoustid = origin,
                          .theaudiodb = origin,
                          .deezer = origin,
                          .itunes = origin,
                          .discogs = origin,
                          .fanarttv = origin,
                          .lrclib = origin,
                          .vgmdb = origin,
                          .allmusic = origin,
                          .lastfm = origin,
                          .setlistfm = origin,
                          .tmdb = origin,
                          .imdbweb = origin,
                          .mobygames = origin,
                          .gcd = origin,
                          .openlibrary = origin,
                          .podcastdirectory = origin,
                          .igdb = origin,
                          .twitch = origin};
}

// A stored " abc " gives "abc" whatever the environment holds; a stored "  " or a failed read with
// " k " in the environment gives "k". A blank setting therefore cannot switch off an environment
// value. When both are blank the result is empty, which newEnrichRegistry takes as not configured.
std::string providerSetting(const ProviderSettingReader& setting, std::string_view key,
                            std::string_view envValue) {
  if (setting) {
    auto stored = setting(key);
    if (stored && !base::TrimSpace(*stored).empty()) return std::string(base::TrimSpace(*stored));
  }
  return std::string(base::TrimSpace(envValue));
}

namespace {

// The options that point a Wikimedia provider at the endpoints and, when
// given, the shared client.
wikimedia::wikiOption wikiEndpoints(const EnrichRegistryDeps& deps) {
  // The lambda holds copies of the endpoints and of the client pointer, so the option does not
  // depend on deps staying alive.
  return [endpoints = deps.endpoints, client = deps.client](wikimedia::wikiProvider& p) {
    p.baseURL = endpoints.wikipedia;
    p.wikidataBase = endpoints.wikidata;
    // A record whose commonsBase is empty keeps it empty; only an address already present is
    // redirected.
    if (!p.commonsBase.empty()) p.commonsBase = endpoints.commons;
    if (client) p.httpClient = client;
  };
}

wikimedia::WikidataOption wikidataEndpoints(const EnrichRegistryDeps& deps) {
  return [endpoints = deps.endpoints, client = deps.client](wikimedia::wikidataProvider& p) {
    // This field takes the full API address, path included, while wikiEndpoints hands over the
    // bare Wikidata origin.
    p.apiURL = endpoints.wikidata + "/w/api.php";
    if (client) p.httpClient = client;
  };
}

// Points the MusicBrainz provider (and its Cover Art Archive requests) at
// the endpoints and, when given, the shared client.
enrich::MBOption musicBrainzEndpoints(const EnrichRegistryDeps& deps) {
  return [endpoints = deps.endpoints, client = deps.client](enrich::mbProvider& p) {
    // The two services have separate origins, and only the MusicBrainz one gets the "/ws/2" path;
    // the cover art base is used as it stands.
    p.mbBase = endpoints.musicbrainz + "/ws/2";
    p.caaBase = endpoints.coverartarchive;
    if (client) p.httpClient = client;
  };
}

musicproviders::ListenBrainzOption listenBrainzEndpoints(const EnrichRegistryDeps& deps) {
  return [endpoint = deps.endpoints.listenbrainz,
          client = deps.client](musicproviders::listenBrainzProvider& p) {
    p.baseURL = endpoint;
    if (client) p.httpClient = client;
  };
}

musicproviders::AcoustIDOption acoustIDEndpoints(const EnrichRegistryDeps& deps) {
  return [endpoint = deps.endpoints.acoustid,
          client = deps.client](musicproviders::acoustidProvider& p) {
    // Unlike most baseURL fields set here, this one receives the complete lookup address and not
    // just an origin.
    p.baseURL = endpoint + std::string(musicproviders::kAcoustIDLookupPath);
    if (client) p.httpClient = client;
  };
}

// The base and, when given, the shared client of a provider record with
// fields baseURL and httpClient.
template <typename Record>
std::function<void(Record&)> serviceAt(std::string base, const EnrichRegistryDeps& deps) {
  // Record appears only in the parameter of the returned function, so callers must name it
  // explicitly. A path the service needs, such as "/2.0", must already be part of base, as nothing
  // is appended here.
  return [base = std::move(base), client = deps.client](Record& p) {
    p.baseURL = base;
    if (client) p.httpClient = client;
  };
}

// The fetch origin of a page provider record (fields baseURL and web) and,
// when given, its fetcher over the shared client.
template <typename Record>
std::function<void(Record&)> pagesAt(std::string base, const EnrichRegistryDeps& deps) {
  return [base = std::move(base), client = deps.client](Record& p) {
    p.baseURL = base;
    // The fetcher is made when the option is applied to a record, over the shared client but with
    // kPageHostDelay still passed. Without a shared client the record keeps the fetcher it already
    // has.
    if (client) p.web = enrich::newStructuredWebClient(client, "", enrich::kPageHostDelay);
  };
}

}  // namespace

// Registration order is the provider order, so moving a Register call changes it. The key values
// are read once during the build and handed over as strings: a setting changed later reaches those
// providers only through a new build. Keys are added to out.secrets beside the registration that
// uses them.
EnrichRegistryBuild newEnrichRegistry(const EnrichRegistryDeps& deps) {
  auto reg = std::make_shared<enrich::Registry>();
  EnrichRegistryBuild out;
  nfo::PictureCheck pictureOk;
  if (deps.libraryFolders) {
    // The check lives on inside the sidecar provider, so it owns copies of both functions. It asks
    // for the folders on each call, which lets a library added after the build count at once.
    pictureOk = [folders = deps.libraryFolders,
                 mounted = deps.mountedSMBPath](std::string_view location) {
      auto uris = folders();
      // When the folders cannot be read the picture is refused, since there are no roots to hold
      // it against.
      if (!uris) return false;
      return pictureWithinRoots(location, pictureRoots(*uris, mounted));
    };
  }
  reg->Register(std::make_shared<nfo::NFOProvider>(
      nfo::NFOProvider::Options{.mountedSMBPath = deps.mountedSMBPath, .pictureOk = pictureOk}));
  if (deps.imdb) reg->Register(enrich::NewIMDbDatasetsProvider(deps.imdb));
  // One index is enough to register the provider; the other pointer may then be passed as null.
  if (deps.discogs || deps.mb) {
    reg->Register(musicproviders::NewLocalMusicProvider(deps.discogs, deps.mb));
  }
  std::string acoustidKey =
      providerSetting(deps.setting, "acoustid_api_key", deps.env.AcoustIDAPIKey);
  // The bundled key is tried only when both the setting and the environment are blank. It goes
  // through the same branch below, so it too joins the secrets.
  if (acoustidKey.empty()) acoustidKey = base::TrimSpace(deps.env.BundledAcoustIDKey);
  if (!acoustidKey.empty()) {
    out.secrets.push_back(acoustidKey);
    reg->Register(musicproviders::NewAcoustIDProvider(acoustidKey, {acoustIDEndpoints(deps)}));
  }
  reg->Register(musicproviders::NewMusicBrainzProvider({musicBrainzEndpoints(deps)}));
  reg->Register(musicproviders::NewAcousticBrainzProvider(
      providerSetting(deps.setting, "acousticbrainz_dump", deps.env.AcousticBrainzDump)));
  reg->Register(musicproviders::NewLRCLIBProvider(
      {serviceAt<musicproviders::lrclibProvider>(deps.endpoints.lrclib, deps)}));
  reg->Register(musicproviders::NewListenBrainzProvider({listenBrainzEndpoints(deps)}));
  // This record names its address field infoBaseURL, so serviceAt, which sets baseURL, does not
  // fit and the option is written out.
  reg->Register(musicproviders::NewVGMdbProvider(
      {[base = deps.endpoints.vgmdb, client = deps.client](musicproviders::vgmdbProvider& p) {
        p.infoBaseURL = base;
        if (client) p.httpClient = client;
      }}));
  reg->Register(musicproviders::NewTheAudioDBProvider(
      {serviceAt<musicproviders::theAudioDBProvider>(deps.endpoints.theaudiodb, deps),
       musicproviders::withTheAudioDBAPIKey(
           providerSetting(deps.setting, "theaudiodb_api_key", ""))}));
  reg->Register(musicproviders::NewDeezerProvider(
      {serviceAt<musicproviders::deezerProvider>(deps.endpoints.deezer, deps)}));
  reg->Register(musicproviders::NewITunesProvider(
      {serviceAt<musicproviders::iTunesProvider>(deps.endpoints.itunes, deps)}));
  // The setting is chosen before it is judged: a stored "0" with "1" in the environment passes "0"
  // to truthy, and the environment is not consulted.
  reg->Register(musicproviders::NewAllMusicProvider(
      truthy(providerSetting(deps.setting, "allmusic_enabled", deps.env.AllMusicEnabled)),
      {serviceAt<musicproviders::allMusicProvider>(deps.endpoints.allmusic, deps)}));
  reg->Register(mediaproviders::NewIMDbWebProvider(
      {pagesAt<mediaproviders::imdbWebProvider>(deps.endpoints.imdbweb, deps)}));
  reg->Register(mediaproviders::NewMobyGamesProvider(
      {pagesAt<mediaproviders::mobyGamesProvider>(deps.endpoints.mobygames, deps)}));
  reg->Register(mediaproviders::NewGCDProvider(
      {pagesAt<mediaproviders::gcdProvider>(deps.endpoints.gcd, deps)}));
  reg->Register(mediaproviders::NewOpenLibraryProvider(
      {serviceAt<mediaproviders::openLibraryProvider>(deps.endpoints.openlibrary, deps)}));
  reg->Register(mediaproviders::NewPodcastDirectoryProvider(
      {serviceAt<mediaproviders::podcastDirectoryProvider>(deps.endpoints.podcastdirectory,
                                                           deps)}));
  const std::string lastfmKey =
      providerSetting(deps.setting, "lastfm_api_key", deps.env.LastFMAPIKey);
  if (!lastfmKey.empty()) {
    out.secrets.push_back(lastfmKey);
    reg->Register(musicproviders::NewLastFMProvider(
        lastfmKey,
        {serviceAt<musicproviders::lastFMProvider>(deps.endpoints.lastfm + "/2.0", deps)}));
  }
  std::string discogsToken = providerSetting(deps.setting, "discogs_token", deps.env.DiscogsToken);
  if (discogsToken.empty()) discogsToken = base::TrimSpace(deps.env.BundledDiscogsToken);
  // The provider is registered with or without a token, so this test guards only the secrets list,
  // which must hold no blank entry.
  if (!discogsToken.empty()) out.secrets.push_back(discogsToken);
  reg->Register(musicproviders::NewDiscogsProvider(
      discogsToken, {serviceAt<musicproviders::discogsProvider>(deps.endpoints.discogs, deps)}));
  const std::string fanartKey =
      providerSetting(deps.setting, "fanarttv_api_key", deps.env.FanartTVAPIKey);
  if (!fanartKey.empty()) {
    out.secrets.push_back(fanartKey);
    reg->Register(musicproviders::NewFanartTVProvider(
        fanartKey,
        {serviceAt<musicproviders::fanartProvider>(deps.endpoints.fanarttv + "/v3", deps)}));
  }
  const std::string setlistfmKey =
      providerSetting(deps.setting, "setlistfm_api_key", deps.env.SetlistFMAPIKey);
  if (!setlistfmKey.empty()) {
    out.secrets.push_back(setlistfmKey);
    reg->Register(musicproviders::NewSetlistFMProvider(
        setlistfmKey, {serviceAt<musicproviders::setlistFMProvider>(
                          deps.endpoints.setlistfm + "/rest/1.0", deps)}));
  }
  std::string tmdbKey = providerSetting(deps.setting, "tmdb_api_key", deps.env.TMDBAPIKey);
  if (tmdbKey.empty()) tmdbKey = base::TrimSpace(deps.env.BundledTMDBAPIKey);
  if (!tmdbKey.empty()) {
    out.secrets.push_back(tmdbKey);
    reg->Register(tmdb::NewTMDbProvider(
        tmdbKey, {serviceAt<tmdb::tmdbProvider>(deps.endpoints.tmdb + "/3", deps)}));
  }
  const std::string igdbID = providerSetting(deps.setting, "igdb_client_id", deps.env.IGDBClientID);
  const std::string igdbSecret =
      providerSetting(deps.setting, "igdb_client_secret", deps.env.IGDBClientSecret);
  // Both halves are needed. An identifier without its secret, or the reverse, registers nothing
  // and adds nothing to the secrets; with both present, only the secret is added.
  if (!igdbID.empty() && !igdbSecret.empty()) {
    out.secrets.push_back(igdbSecret);
    reg->Register(
        mediaproviders::NewIGDBProvider(igdbID, igdbSecret,
                                        {[api = deps.endpoints.igdb, token = deps.endpoints.twitch,
                                          client = deps.client](mediaproviders::igdbProvider& p) {
                                          // API calls and token requests go to different services,
                                          // so the record gets two addresses. With
                                          // serviceEndpointsAt both share one origin and are told
                                          // apart by their paths.
                                          p.baseURL = api + "/v4";
                                          p.tokenURL = token + "/oauth2/token";
                                          if (client) p.httpClient = client;
                                        }}));
  }
  reg->Register(wikimedia::NewWikidataProvider({wikidataEndpoints(deps)}));
  reg->Register(wikimedia::NewGenreWikipediaProvider({wikiEndpoints(deps)}));
  enrich::TagNormEnvironment tagEnv{
      .endpoint = deps.env.LLMEndpoint, .apiKey = deps.env.LLMAPIKey, .model = deps.env.LLMModel};
  // The factory decides from the settings and environment whether there is a normaliser; a null
  // result leaves it out.
  if (auto tagnorm = enrich::TagNormProviderFromSettings(deps.setting, tagEnv, deps.client)) {
    // Read again by the setting-then-environment rule, solely for the secrets list. A normaliser
    // configured without a key adds nothing.
    const std::string key = providerSetting(deps.setting, "llm_api_key", deps.env.LLMAPIKey);
    if (!key.empty()) out.secrets.push_back(key);
    reg->Register(std::shared_ptr<const enrich::Provider>(std::move(tagnorm)));
  }
  for (const auto& provider : deps.pluginProviders) {
    // Null entries in the plug-in list are skipped, and the others keep their given order.
    if (provider) reg->Register(provider);
  }
  reg->Register(wikimedia::NewWikipediaProvider({wikiEndpoints(deps)}));
  // The registry is filled through a mutable pointer and leaves as a pointer to const, so no
  // Register call can follow through the result.
  out.registry = std::move(reg);
  return out;
}

// Identifiers are normalised before they are compared, so a provider serving several modes is
// listed once. If music gives a and b, and movies gives b and c, the result is a, b, c. A
// registered provider that serves none of the built-in modes does not appear.
std::vector<std::string> activeMetadataProviderIDs(const enrich::Registry* registry) {
  std::vector<std::string> ids;
  if (registry == nullptr) return ids;
  for (std::string_view mode : kBuiltInModes) {
    for (const auto& p : registry->Providers(mode)) {
      std::string id = enrich::normalizeProviderID(p->ID());
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

// A provider that is registered but serves no mode, such as one switched off by its setting, does
// not make a mode count here.
std::vector<std::string> modesWithProviders(const enrich::Registry* registry) {
  std::vector<std::string> out;
  if (registry == nullptr) return out;
  for (std::string_view mode : kBuiltInModes) {
    if (!registry->Providers(mode).empty()) out.emplace_back(mode);
  }
  return out;
}

}  // namespace orvane::server
