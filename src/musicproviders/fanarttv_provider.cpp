// The fanart.tv artwork provider; see fanarttv_provider.h.
#include "musicproviders/fanarttv_provider.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// One image of an answer; only its "url" is read.
struct fanartImage {
  // May stay empty or hold something other than a web address; appendFanartArt skips such images,
  // so a poor entry does not cost the others.
  std::string url{};
};

// The answer of the artist request; absent lists read as empty.
struct fanartArtist {
  std::vector<fanartImage> artistThumb{};       // "artistthumb"
  std::vector<fanartImage> artistBackground{};  // "artistbackground"
  std::vector<fanartImage> musicLogo{};         // "musiclogo"
  // Ends up under the same artwork kind as musicLogo, listed after it.
  std::vector<fanartImage> hdMusicLogo{};       // "hdmusiclogo"
  std::vector<fanartImage> artistBanner{};      // "artistbanner"
};

// One album entry of the album request's answer.
struct fanartAlbum {
  std::vector<fanartImage> albumCover{};  // "albumcover"
  // Filed as clear art, behind the covers.
  std::vector<fanartImage> cdArt{};       // "cdart"
};

base::Error ReadJSON(const base::JsonValue& v, fanartImage& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: fanart.tv image is not an object");
  return base::ReadMember(*obj, "url", out.url);
}

// Stops at the first list that cannot be read and may leave out partly filled; Enrich returns the
// error and drops the object, so a half-read answer is never used.
base::Error ReadJSON(const base::JsonValue& v, fanartArtist& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: fanart.tv artist answer is not an object");
  if (auto err = base::ReadMemberList(*obj, "artistthumb", out.artistThumb)) return err;
  if (auto err = base::ReadMemberList(*obj, "artistbackground", out.artistBackground)) return err;
  if (auto err = base::ReadMemberList(*obj, "musiclogo", out.musicLogo)) return err;
  if (auto err = base::ReadMemberList(*obj, "hdmusiclogo", out.hdMusicLogo)) return err;
  return base::ReadMemberList(*obj, "artistbanner", out.artistBanner);
}

base::Error ReadJSON(const base::JsonValue& v, fanartAlbum& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: fanart.tv album is not an object");
  if (auto err = base::ReadMemberList(*obj, "albumcover", out.albumCover)) return err;
  return base::ReadMemberList(*obj, "cdart", out.cdArt);
}

// The album entry of the album answer keyed by id (letter case aside);
// absent when the answer holds none. The other entries are not read.
base::Result<std::optional<fanartAlbum>> fanartAlbumEntry(std::string_view body,
                                                          std::string_view id) {
  // There are three outcomes: an error for an answer that is malformed, an empty optional when the
  // album is not in it, and a filled one for a match. Enrich treats the first as a failure and the
  // second as nothing found.
  auto parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  const auto* obj = parsed->if_object();
  if (!obj) return base::Error::New("json: fanart.tv album answer is not an object");
  // Kept as raw JSON so that only the matching entry is converted; a malformed entry for some
  // other album cannot spoil the result.
  base::JsonObject albums;
  if (auto err = base::ReadMember(*obj, "albums", albums)) return err;
  // Both sides are put in lower case because the identifier comes from the input in whatever case
  // it was stored: "AB12" has to find the key "ab12".
  const std::string want = base::AsciiLower(id);
  for (const auto& entry : albums) {
    if (base::AsciiLower(entry.key()) != want) continue;
    // A null entry under the right key counts as no album and ends the search; passed on to
    // ReadJSON it would be an error, since null is not an object.
    if (entry.value().is_null()) return std::optional<fanartAlbum>{};
    fanartAlbum album;
    if (auto err = ReadJSON(entry.value(), album)) return err;
    return std::optional<fanartAlbum>{std::move(album)};
  }
  return std::optional<fanartAlbum>{};
}

// Adds one artwork of kind for every image whose trimmed URL is an http or
// https address.
void appendFanartArt(std::vector<enrich::Art>& out, const std::vector<fanartImage>& images,
                     std::string_view kind) {
  for (const auto& image : images) {
    // Only a view into image.url, which is why the path below is stored as a string of its own.
    const std::string_view url = base::TrimSpace(image.url);
    if (url.empty() || !enrich::isWebURL(url)) continue;
    enrich::Art art;
    art.kind = std::string(kind);
    art.path = std::string(url);
    art.sourceLabel = std::string(kFanartTVSourceLabel);
    out.push_back(std::move(art));
  }
}

std::string_view fanartBaseWithoutSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The caller appends a path that begins with a slash, so a base ending in "//" must lose both to
  // avoid doubled slashes.
  return s;
}

// Artwork is the only thing this provider supplies. If every image was skipped, the result is
// empty and is reported as not found, not as an empty success.
enrich::Outcome fanartOutcome(std::vector<enrich::Art> art) {
  enrich::Result r;
  r.artworkPaths = std::move(art);
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

}  // namespace

// The kinds are tried in order and the first with a non-empty value decides, even if that value is
// no UUID; the callers then turn the input down without trying the next kind. Any other entity
// type leaves the list empty and yields "", which the callers' UUID check rejects as well.
std::string fanartLookupID(const enrich::Input& in) {
  std::vector<std::string_view> kinds;
  if (in.entityType == "music.artist") {
    kinds = {"musicbrainz.artist", "musicbrainz.release_group", "musicbrainz"};
  } else if (in.entityType == "music.album") {
    kinds = {"musicbrainz.release_group", "musicbrainz"};
  }
  for (std::string_view kind : kinds) {
    if (std::string id = enrich::externalValue(in.externalIds, kind); !id.empty()) return id;
  }
  return "";
}

FanartTVProvider::FanartTVProvider(fanartProvider record) : p_(std::move(record)) {
  // Enrich dereferences the client without checking it, so the constructor makes sure there is
  // one, also for a record built without the factory or with the client cleared by an option.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kFanartTVTimeout);
}

// Makes the same tests as the start of Enrich without sending anything. The two must be changed
// together, or inputs will be accepted here and dropped there.
bool FanartTVProvider::WantsInput(const enrich::Input& in) const {
  if (in.modeId != "music" || p_.apiKey.empty()) return false;
  return enrich::isUUID(fanartLookupID(in));
}

base::Result<enrich::Outcome> FanartTVProvider::Enrich(const base::Context& ctx,
                                                       const enrich::Input& in) const {
  // Repeated from WantsInput, since nothing forces a caller to ask that first.
  if (in.modeId != "music" || p_.apiKey.empty()) return enrich::NotFound();
  const std::string id = fanartLookupID(in);
  // MusicBrainz identifiers are UUIDs; anything else never reaches the
  // request path.
  if (!enrich::isUUID(id)) return enrich::NotFound();
  // At this point the type is either artist or album: for any other, fanartLookupID returned ""
  // and the UUID check ended the call. So "not an album" can safely be read as "artist" below.
  const bool album = in.entityType == "music.album";

  httpclient::Request req;
  // An album gives base + "/music/albums/" + id, an artist base + "/music/" + id. The API key is
  // part of the query, so printing req.url anywhere would print the key too.
  req.url = std::string(fanartBaseWithoutSlashes(p_.baseURL)) +
            (album ? "/music/albums/" : "/music/") + enrich::escapePathSegment(id) + "?" +
            enrich::formQuery({{"api_key", p_.apiKey}});
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  // Sends the request through the pacer carried in ctx and limits the size of the answer. A
  // failure is passed on as an error, while success without a body means that nothing was found.
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "fanart.tv", kFanartTVMaxBytes);
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();

  std::vector<enrich::Art> art;
  // The answers differ in shape: album data sits under "albums", keyed by identifier, whereas the
  // artist's lists stand at the top level.
  if (album) {
    auto entry = fanartAlbumEntry(**body, id);
    if (!entry) return entry.error();
    if (!*entry) return enrich::NotFound();
    appendFanartArt(art, (*entry)->albumCover, core::kArtworkKindCover);
    appendFanartArt(art, (*entry)->cdArt, core::kArtworkKindClearart);
    return fanartOutcome(std::move(art));
  }
  fanartArtist artist;
  // Read completely before any artwork is added, so an unreadable answer gives an error and never
  // part of the images.
  if (auto err = base::FromJSON(**body, artist)) return err;
  appendFanartArt(art, artist.artistThumb, core::kArtworkKindPhoto);
  appendFanartArt(art, artist.artistBackground, core::kArtworkKindFanart);
  appendFanartArt(art, artist.musicLogo, core::kArtworkKindLogo);
  appendFanartArt(art, artist.hdMusicLogo, core::kArtworkKindLogo);
  appendFanartArt(art, artist.artistBanner, core::kArtworkKindBanner);
  return fanartOutcome(std::move(art));
}

// The key is trimmed here, so a key of blanks becomes empty and the provider then declines every
// input without sending a request. Options run after the defaults are set, in the order given, so
// they can replace any of them and a later option overrides an earlier one.
std::shared_ptr<const enrich::Provider> NewFanartTVProvider(
    std::string_view apiKey, const std::vector<FanartTVOption>& options) {
  fanartProvider record;
  record.apiKey = std::string(base::TrimSpace(apiKey));
  record.httpClient = enrich::SecureHTTPClient(kFanartTVTimeout);
  for (const auto& option : options) {
    // An empty std::function would throw when called, so unset options are skipped.
    if (option) option(record);
  }
  return std::make_shared<FanartTVProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
