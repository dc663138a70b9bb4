// Shared pipeline rules; see pipeline_helpers.h.
#include "enrich/pipeline_helpers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "base/text.h"
#include "core/entity_text.h"

namespace orvane::enrich {

namespace {

constexpr std::string_view kPluginPrefix = "plugin.";

bool isBlankText(std::string_view s) { return base::TrimSpace(s).empty(); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// The attribute's text value, or empty for any other type.
std::string_view textAttr(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->value().is_string()) return {};
  return std::string_view(it->value().get_string());
}

int64_t wholeMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string percentEncoded(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

int64_t attrInt(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  if (v.is_double() && std::isfinite(v.get_double())) {
    return static_cast<int64_t>(std::trunc(v.get_double()));
  }
  return 0;
}

std::string enrichmentInputTitle(const core::Entity& entity) {
  return core::firstNonEmptyString({textAttr(entity.attrs, "title"),
                                    textAttr(entity.attrs, "scanTitle"),
                                    textAttr(entity.attrs, "name"), entity.canonicalName});
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& t : texts) {
    const std::string_view trimmed = base::TrimSpace(t);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::string normalizeProviderID(std::string_view id) {
  return base::ToLowerSimple(base::TrimSpace(id));
}

bool isOfflineProvider(std::string_view id) {
  return oneOf(normalizeProviderID(id),
               {"nfo", "localmusic", "imdbdatasets", "imdb_datasets", "acousticbrainz"});
}

bool isNetworkProvider(std::string_view id) {
  const std::string p = normalizeProviderID(id);
  if (p.starts_with(kPluginPrefix)) return true;
  return oneOf(p, {"gcd",         "igdb",        "tmdb",         "vgmdb",           "lastfm",
                   "lrclib",      "deezer",      "itunes",       "discogs",         "imdbweb",
                   "tagnorm",     "fanarttv",    "acoustid",     "wikidata",        "allmusic",
                   "wikigenre",   "wikipedia",   "mobygames",    "setlistfm",       "theaudiodb",
                   "musicbrainz", "openlibrary", "listenbrainz", "podcastdirectory"});
}

bool isLocalDatasetProvider(std::string_view id) {
  return oneOf(normalizeProviderID(id), {"localmusic", "imdbdatasets", "imdb_datasets"});
}

bool modeHasNetworkEnrich(const Registry* registry, std::string_view mode) {
  if (registry == nullptr) return false;
  for (const auto& p : registry->Providers(mode)) {
    if (isNetworkProvider(p->ID())) return true;
  }
  return false;
}

std::string providerImplementationVersion(const Provider& provider) {
  std::string version = "1";
  if (const auto* v = CapabilityOf<VersionedProvider>(provider)) {
    const std::string given = v->ProviderVersion();
    if (!isBlankText(given)) version = std::string(base::TrimSpace(given));
  }
  return "provider-cache.v1:" + version;
}

bool hasAnyExternalID(const std::vector<core::ExternalID>& ids,
                      std::initializer_list<std::string_view> providers) {
  std::set<std::string> wanted;
  for (std::string_view p : providers) wanted.insert(normalizeProviderID(p));
  for (const core::ExternalID& id : ids) {
    if (!isBlankText(id.externalId) && wanted.contains(normalizeProviderID(id.provider)))
      return true;
  }
  return false;
}

bool hasMBRecordingExternalID(const std::vector<core::ExternalID>& ids) {
  return hasAnyExternalID(ids, {"musicbrainz", "musicbrainz.recording"});
}

bool hasTrackIdentity(const std::vector<core::ExternalID>& ids) {
  return hasAnyExternalID(ids, {"musicbrainz", "musicbrainz.recording", "deezer.track"});
}

std::vector<core::ExternalID> mergeExternalIDs(const std::vector<core::ExternalID>& first,
                                               const std::vector<core::ExternalID>& second) {
  std::vector<core::ExternalID> out;
  out.reserve(first.size() + second.size());
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto* list : {&first, &second}) {
    for (const core::ExternalID& id : *list) {
      if (seen.emplace(id.provider, id.externalId).second) out.push_back(id);
    }
  }
  return out;
}

base::JsonObject mergeAttrMaps(const base::JsonObject& first, const base::JsonObject& second) {
  base::JsonObject out = first;
  for (const auto& kv : second) {
    if (!out.contains(kv.key())) out.emplace(kv.key(), kv.value());
  }
  return out;
}

bool entityTypeUsuallyHasExternalIdentity(std::string_view type) {
  return oneOf(core::modeFromType(type),
               {"tv", "movies", "music", "games", "comics", "podcasts", "audiobooks"});
}

bool entityHasUsefulIdentity(std::string_view type, const std::vector<core::ExternalID>& ids) {
  if (oneOf(type, {"tv.show", "tv.season", "tv.episode", "movies.movie"})) {
    return hasAnyExternalID(ids, {"imdb", "tmdb", "tmdb.tv"});
  }
  if (type == "music.album") {
    return hasAnyExternalID(ids,
                            {"musicbrainz.release_group", "musicbrainz.release", "discogs.release",
                             "discogs.master", "deezer.album", "itunes.album"});
  }
  if (type == "music.artist") {
    return hasAnyExternalID(ids, {"musicbrainz", "musicbrainz.artist", "discogs", "discogs.artist",
                                  "deezer.artist", "theaudiodb.artist"});
  }
  if (type == "music.track") {
    // A MusicBrainz recording or a Deezer track is the track identity; an
    // iTunes track counts as well.
    return hasAnyExternalID(
        ids, {"musicbrainz", "musicbrainz.recording", "deezer.track", "itunes.track"});
  }
  for (const core::ExternalID& id : ids) {
    if (!isBlankText(id.externalId)) return true;
  }
  return !entityTypeUsuallyHasExternalIdentity(type);
}

bool localDatasetCoverageSufficient(std::string_view type, const Result* result) {
  if (result == nullptr) return false;
  const auto& ids = result->externalIds;
  if (oneOf(type, {"tv.show", "tv.episode", "movies.movie"}))
    return hasAnyExternalID(ids, {"imdb"});
  if (type == "music.album") {
    return hasAnyExternalID(ids,
                            {"musicbrainz.release_group", "discogs.release", "discogs.master"});
  }
  if (type == "music.artist") {
    return hasAnyExternalID(ids,
                            {"musicbrainz", "musicbrainz.artist", "discogs", "discogs.artist"});
  }
  return false;
}

std::vector<std::string_view> primaryArtKinds(std::string_view type) {
  if (type == "music.album") return {core::kArtworkKindCover};
  if (type == "music.artist" || type == "music.composer") return {core::kArtworkKindPhoto};
  return {core::kArtworkKindPoster, core::kArtworkKindCover, core::kArtworkKindBackdrop,
          core::kArtworkKindPhoto, core::kArtworkKindFanart};
}

bool hasPrimaryImageArt(std::string_view type, const Result& result) {
  const auto kinds = primaryArtKinds(type);
  for (const Art& art : result.artworkPaths) {
    for (std::string_view k : kinds) {
      if (art.kind == k) return true;
    }
  }
  return false;
}

bool hasMaterializedPrimaryArtworkRows(std::string_view type,
                                       const std::vector<core::Artwork>& rows) {
  const auto kinds = primaryArtKinds(type);
  for (const core::Artwork& row : rows) {
    if (!row.materialized) continue;
    for (std::string_view k : kinds) {
      if (row.kind == k) return true;
    }
  }
  return false;
}

bool hasUsefulDescription(std::string_view text) {
  return base::RuneCount(base::TrimSpace(text)) > 50;
}

bool entityTypeNeedsCredits(std::string_view type) {
  return oneOf(type, {"tv.show", "tv.episode", "movies.movie", "games.game", "comics.issue",
                      "audiobooks.book", "podcasts.episode"});
}

bool entityHasCredits(const core::Entity& entity) {
  if (auto it = entity.attrs.find("cast"); it != entity.attrs.end() && it->value().is_array()) {
    for (const base::JsonValue& v : it->value().get_array()) {
      if (v.is_string()) return true;
    }
  }
  auto it = entity.attrs.find("credits");
  if (it == entity.attrs.end() || it->value().is_null()) return false;
  if (it->value().is_array()) return !it->value().get_array().empty();
  return true;
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> keys;
  for (const std::string& s : secrets) {
    const std::string_view k = base::TrimSpace(s);
    if (!k.empty()) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view k : keys) {
    replaceAll(out, k, "[redacted]");
    replaceAll(out, percentEncoded(k, true), "[redacted]");
    replaceAll(out, percentEncoded(k, false), "[redacted]");
  }
  return out;
}

base::JsonObject providerTiming(std::string_view provider, bool network, std::string_view status,
                                std::string_view reason, base::Duration wait, base::Duration run,
                                bool found, const base::Error& err,
                                const std::vector<std::string>& secrets) {
  base::JsonObject t;
  t["provider"] = provider;
  t["network"] = network;
  t["status"] = status;
  t["found"] = found;
  t["wait_ms"] = wholeMillis(wait);
  t["run_ms"] = wholeMillis(run);
  t["duration_ms"] = wholeMillis(wait + run);
  if (!reason.empty()) t["reason"] = reason;
  if (err) t["error"] = maskSecrets(err.message(), secrets);
  return t;
}

}  // namespace orvane::enrich
