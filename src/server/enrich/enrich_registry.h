// The enrichment provider registry of the server: the providers this build
// has, in the server's fixed order, configured from the owner's settings
// and the environment, and the check that keeps a sidecar's pictures within
// the library folders.
//
// Thread safety: the functions keep no state; the registry they build is
// read-only and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discogsds/store.h"
#include "enrich/registry.h"
#include "httpclient/httpclient.h"
#include "imdbds/store.h"
#include "mbds/store.h"
#include "mediaproviders/gcd_provider.h"
#include "mediaproviders/igdb_provider.h"
#include "mediaproviders/imdb_web_provider.h"
#include "mediaproviders/mobygames_provider.h"
#include "mediaproviders/openlibrary_provider.h"
#include "mediaproviders/podcast_directory_provider.h"
#include "musicproviders/acoustid_provider.h"
#include "musicproviders/allmusic_provider.h"
#include "musicproviders/deezer_provider.h"
#include "musicproviders/discogs_provider.h"
#include "musicproviders/fanarttv_provider.h"
#include "musicproviders/itunes_provider.h"
#include "musicproviders/lastfm_provider.h"
#include "musicproviders/listenbrainz_provider.h"
#include "musicproviders/lrclib_provider.h"
#include "musicproviders/musicbrainz_provider.h"
#include "musicproviders/setlistfm_provider.h"
#include "musicproviders/theaudiodb_provider.h"
#include "musicproviders/vgmdb_provider.h"
#include "nfo/provider.h"
#include "server/kernel/services.h"
#include "tmdb/provider.h"
#include "wikimedia/access.h"

namespace orvane::server {

// The roots a sidecar's pictures must lie in: canonRoots of the library
// folders, then the link-resolved local mount location of every smb folder
// that mountedSMBPath finds mounted here (a sidecar read through a mount
// names its pictures by local paths).
std::vector<std::string> pictureRoots(const std::vector<std::string>& folderUris,
                                      const nfo::MountedSMBPathFunc& mountedSMBPath);

// True when the picture at location (a local path or a file URI) lies, with
// every link resolved, under one of roots (confinedPath); a picture that
// does not exist is not.
bool pictureWithinRoots(std::string_view location, const std::vector<std::string>& roots);

// The public origin of the MusicBrainz web service (its API lies under
// "/ws/2").
inline constexpr std::string_view kMusicBrainzOrigin = "https://musicbrainz.org";

// The base addresses of the outside services the providers reach: the
// public https origins, without path. Nothing but the Server's test seam
// changes them.
struct ServiceEndpoints {
  std::string wikipedia{wikimedia::kWikipediaOrigin};
  std::string wikidata{wikimedia::kWikidataOrigin};
  std::string commons{wikimedia::kCommonsOrigin};
  std::string musicbrainz{kMusicBrainzOrigin};
  std::string coverartarchive{musicproviders::kCoverArtArchiveBase};
  std::string listenbrainz{musicproviders::kListenBrainzOrigin};
  std::string acoustid{musicproviders::kAcoustIDOrigin};
  std::string theaudiodb{musicproviders::kTheAudioDBOrigin};
  std::string deezer{musicproviders::kDeezerOrigin};
  std::string itunes{musicproviders::kITunesOrigin};
  std::string discogs{musicproviders::kDiscogsOrigin};
  std::string fanarttv{musicproviders::kFanartTVOrigin};
  std::string lrclib{musicproviders::kLRCLIBOrigin};
  std::string vgmdb{musicproviders::kVGMdbInfoOrigin};  // the JSON mirror; pages stay fixed
  std::string allmusic{musicproviders::kAllMusicOrigin};
  std::string lastfm{musicproviders::kLastFMOrigin};
  std::string setlistfm{musicproviders::kSetlistFMOrigin};
  std::string tmdb{tmdb::kTMDbAPIOrigin};  // the API; pictures stay at their own origin
  // The page sites: where pages are fetched; identifier addresses keep the
  // sites' own origins.
  std::string imdbweb{mediaproviders::kIMDbWebOrigin};
  std::string mobygames{mediaproviders::kMobyGamesOrigin};
  std::string gcd{mediaproviders::kGCDOrigin};
  std::string openlibrary{mediaproviders::kOpenLibraryOrigin};  // covers stay at their origin
  std::string podcastdirectory{mediaproviders::kPodcastDirectoryOrigin};
  std::string igdb{mediaproviders::kIGDBAPIOrigin};        // the API (under "/v4"); pictures stay
  std::string twitch{mediaproviders::kTwitchOAuthOrigin};  // IGDB's token endpoint
};

// Every service at origin: a loopback fake that stands in for all of them.
ServiceEndpoints serviceEndpointsAt(const std::string& origin);

// Reads one stored setting (secret ones come back opened); an error or a
// blank value counts as unset.
using ProviderSettingReader = std::function<base::Result<std::string>(std::string_view key)>;

// A provider's value: the stored setting trimmed when it reads and is not
// blank, else the environment's value trimmed.
std::string providerSetting(const ProviderSettingReader& setting, std::string_view key,
                            std::string_view envValue);

struct EnrichRegistryDeps {
  // The mount lookup of smb locations (storage::MountedSMBPath); empty: smb
  // locations are not read.
  nfo::MountedSMBPathFunc mountedSMBPath;
  // The folder URIs of every library, read when a picture is checked; empty
  // or failing: no picture is kept.
  std::function<base::Result<std::vector<std::string>>()> libraryFolders;
  // The owner's settings; empty: the environment alone.
  ProviderSettingReader setting;
  // The environment's values, as the program read them.
  ProviderKeyEnv env;
  ServiceEndpoints endpoints;
  // The client every network provider shares; null: each makes its own
  // guarded client. Only the test seam sets one.
  std::shared_ptr<httpclient::Client> client;
  // The IMDb index the Server holds; null: no "imdbdatasets" provider.
  std::shared_ptr<imdbds::Store> imdb;
  // The Discogs and MusicBrainz indexes the Server holds (either may be
  // null); both null: no "localmusic" provider.
  std::shared_ptr<discogsds::Store> discogs;
  std::shared_ptr<mbds::Store> mb;
  // The providers of the enabled plug-ins, in order; they go after every
  // other provider and before "wikipedia".
  std::vector<std::shared_ptr<const enrich::Provider>> pluginProviders;
};

// A registry as built, with the secret values it was configured with (the
// keys and tokens handed to providers, trimmed, non-blank), which every
// text the pipeline keeps or reports has masked.
struct EnrichRegistryBuild {
  std::shared_ptr<const enrich::Registry> registry;
  std::vector<std::string> secrets;
};

// A new registry with the providers of this build, in order: "nfo",
// "imdbdatasets" (when the Server holds an IMDb index store), "localmusic"
// (when it holds a Discogs or a MusicBrainz index store), "acoustid"
// (when a key is configured: the setting acoustid_api_key, else the
// environment's, else the installation default), "musicbrainz",
// "acousticbrainz" (serving no mode without a dump path: the setting
// acousticbrainz_dump, else the environment's), "lrclib", "listenbrainz",
// "vgmdb", "theaudiodb" (its public key segment: the setting
// theaudiodb_api_key, else the built-in one), "deezer", "itunes",
// "allmusic" (serving no mode unless the setting allmusic_enabled, else the
// environment's, is truthy), "imdbweb", "mobygames", "gcd", "openlibrary",
// "podcastdirectory", "lastfm" (when a key is configured: the
// setting lastfm_api_key, else the environment's), "discogs" (searching
// only with a token: the setting discogs_token, else the environment's,
// else the installation default), "fanarttv" and "setlistfm" (each when a
// key is configured: the settings fanarttv_api_key and setlistfm_api_key,
// else the environment's), "tmdb" (when a key is configured: the setting
// tmdb_api_key, else the environment's, else the installation default),
// "igdb" (when both the settings igdb_client_id and igdb_client_secret,
// each else the environment's, are set), "wikidata", "wikigenre", "tagnorm" (when an endpoint is
// configured), the plug-in providers, "wikipedia". The secrets are the AcoustID, Last.fm,
// fanart.tv, setlist.fm and TMDB keys, the Discogs token, the IGDB client secret and the tag
// normaliser's API key, as used.
EnrichRegistryBuild newEnrichRegistry(const EnrichRegistryDeps& deps);

// The built-in modes, in their order.
inline constexpr std::string_view kBuiltInModes[] = {"music",  "movies",     "tv",      "games",
                                                     "comics", "audiobooks", "podcasts"};

// The distinct identifiers of the providers the registry serves the built-in
// modes with, normalised, in order of first appearance; empty without a
// registry.
std::vector<std::string> activeMetadataProviderIDs(const enrich::Registry* registry);

// The built-in modes the registry has at least one provider for, in their
// order; empty without a registry.
std::vector<std::string> modesWithProviders(const enrich::Registry* registry);

}  // namespace orvane::server
