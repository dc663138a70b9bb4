// The TheAudioDB provider; see theaudiodb_provider.h.
#include "musicproviders/theaudiodb_provider.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// One artist of an answer; every member a text, absent or null read as
// empty.
struct tadbArtist {
  std::string id, name, biographyEN, genre, style, mood, country;
  std::string bornYear, formedYear, diedYear, disbandedYear;
  std::string thumb, wideThumb, fanart, fanart2, fanart3, fanart4, banner, logo, clearart;
  std::string website, facebook, twitter;
};

// One album of an answer, read by the same rules as tadbArtist. The year stays text until
// albumResult parses it.
struct tadbAlbum {
  std::string id, album, descriptionEN, review, genre, style, mood, releaseFormat;
  std::string yearReleased, label, thumb, thumbBack, cdArt;
};

// Pairs a JSON key with the string field it fills, so that one loop in readMembers serves both
// record types.
template <typename T>
struct member {
  std::string_view key;
  std::string T::*field;
};

// A new artist field needs a line here as well as in the struct; without one it stays empty,
// because nothing else fills it from the answer.
constexpr member<tadbArtist> kArtistMembers[] = {
    {"idArtist", &tadbArtist::id},
    {"strArtist", &tadbArtist::name},
    {"strBiographyEN", &tadbArtist::biographyEN},
    {"strGenre", &tadbArtist::genre},
    {"strStyle", &tadbArtist::style},
    {"strMood", &tadbArtist::mood},
    {"strCountry", &tadbArtist::country},
    {"intBornYear", &tadbArtist::bornYear},
    {"intFormedYear", &tadbArtist::formedYear},
    {"intDiedYear", &tadbArtist::diedYear},
    {"intDisbandedYear", &tadbArtist::disbandedYear},
    {"strArtistThumb", &tadbArtist::thumb},
    {"strArtistWideThumb", &tadbArtist::wideThumb},
    {"strArtistFanart", &tadbArtist::fanart},
    {"strArtistFanart2", &tadbArtist::fanart2},
    {"strArtistFanart3", &tadbArtist::fanart3},
    {"strArtistFanart4", &tadbArtist::fanart4},
    {"strArtistBanner", &tadbArtist::banner},
    {"strArtistLogo", &tadbArtist::logo},
    {"strArtistClearart", &tadbArtist::clearart},
    {"strWebsite", &tadbArtist::website},
    {"strFacebook", &tadbArtist::facebook},
    {"strTwitter", &tadbArtist::twitter},
};

constexpr member<tadbAlbum> kAlbumMembers[] = {
    {"idAlbum", &tadbAlbum::id},
    {"strAlbum", &tadbAlbum::album},
    {"strDescriptionEN", &tadbAlbum::descriptionEN},
    {"strReview", &tadbAlbum::review},
    {"strGenre", &tadbAlbum::genre},
    {"strStyle", &tadbAlbum::style},
    {"strMood", &tadbAlbum::mood},
    {"strReleaseFormat", &tadbAlbum::releaseFormat},
    {"intYearReleased", &tadbAlbum::yearReleased},
    {"strLabel", &tadbAlbum::label},
    {"strAlbumThumb", &tadbAlbum::thumb},
    {"strAlbumThumbBack", &tadbAlbum::thumbBack},
    {"strAlbumCDart", &tadbAlbum::cdArt},
};

// Fills out in table order and stops at the first member that cannot be read. On an error out may
// be partly filled, so the caller must drop it, as decodeList does by returning the error in place
// of the list.
template <typename T, std::size_t N>
base::Error readMembers(const base::JsonValue& v, const member<T> (&members)[N], T& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: theaudiodb record is not an object");
  for (const auto& m : members) {
    // An Error tests true when it holds a failure; the default one returned at the end means
    // success.
    if (auto err = base::ReadMember(*obj, m.key, out.*m.field)) return err;
  }
  return base::Error();
}

// This overload and the album one below tie each record type to its table, which lets decodeList
// work for both.
base::Error ReadJSON(const base::JsonValue& v, tadbArtist& out) {
  return readMembers(v, kArtistMembers, out);
}

base::Error ReadJSON(const base::JsonValue& v, tadbAlbum& out) {
  return readMembers(v, kAlbumMembers, out);
}

// The records listed under key of an answer; none when that member is
// absent or null.
template <typename T>
base::Result<std::vector<T>> decodeList(const std::string& body, std::string_view key) {
  auto doc = base::ParseJson(body);
  if (!doc) return doc.error();
  const auto* obj = doc->if_object();
  // An answer of "[]" is an error here, while {"artists": null} passes and gives an empty list,
  // which the callers report as not found.
  if (!obj) return base::Error::New("json: theaudiodb answer is not an object");
  std::vector<T> out;
  if (auto err = base::ReadMemberList(*obj, key, out)) return err;
  return out;
}

// Drops all trailing slashes, because the path that get() appends starts with one: "host//"
// becomes "host". The result is a view into s, so s must outlive it.
std::string_view tadbOrigin(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The order of values is the order of preference, and the winner comes back trimmed: {" ", " 1999
// "} gives "1999". With nothing but blanks the result is empty, which setText and addText skip.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Stores the pieces of text as a JSON array, so "Calm/Dreamy" becomes ["Calm", "Dreamy"]. When no
// piece is left the key is not set at all, rather than set to an empty array.
void setList(base::JsonObject& attrs, std::string_view key, std::string_view text) {
  auto values = splitTADBValues(text);
  if (values.empty()) return;
  base::JsonArray list;
  for (auto& v : values) list.emplace_back(std::move(v));
  attrs[key] = std::move(list);
}

// Tests for empty, not blank, so callers pass text that is already trimmed.
void setText(base::JsonObject& attrs, std::string_view key, std::string value) {
  if (!value.empty()) attrs[key] = std::move(value);
}

// Records the service's own identifier, which EnrichExact can later look up directly. page is the
// path segment of the public page, "artist" or "album".
void addIdentifier(enrich::Result& r, std::string_view id, std::string_view page) {
  auto trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return;
  core::ExternalID ext;
  ext.provider = "theaudiodb";
  ext.externalId = std::string(trimmed);
  // Built on the public origin, not on the configured base, so the link leads to the public site
  // even when requests go elsewhere. The identifier comes from the answer and is escaped to stay
  // one path segment.
  ext.url = std::string(kTheAudioDBOrigin) + "/" + std::string(page) + "/" +
            enrich::escapePathSegment(trimmed);
  r.externalIds.push_back(std::move(ext));
}

void addText(enrich::Result& r, std::string kind, std::string text) {
  if (text.empty()) return;
  // A copy, and it has to come first: text is moved into the block below.
  r.overview = text;
  enrich::TextBlock block;
  block.kind = std::move(kind);
  block.text = std::move(text);
  block.source = "TheAudioDB";
  r.texts.push_back(std::move(block));
}

// A matching record that yielded nothing usable counts as not found, so callers never get a found
// outcome with an empty result.
enrich::Outcome foundIfAnything(enrich::Result r) {
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

// Maps an artist record to a result. Blank fields need no checks here because the helpers skip
// them.
enrich::Outcome artistResult(const tadbArtist& a) {
  enrich::Result r;
  addText(r, "bio", std::string(base::TrimSpace(a.biographyEN)));
  r.genres = splitTADBValues(a.genre);
  setList(r.attrs, "styles", a.style);
  setList(r.attrs, "moods", a.mood);
  setText(r.attrs, "country", std::string(base::TrimSpace(a.country)));
  // People have a birth year and bands a formation year; both end up in "began", with birth first.
  // A blank birth year and a formation year of "1994" give "1994". "ended" works the same way.
  setText(r.attrs, "began", firstNonBlank({a.bornYear, a.formedYear}));
  setText(r.attrs, "ended", firstNonBlank({a.diedYear, a.disbandedYear}));
  addIdentifier(r, a.id, "artist");
  appendTADBArt(r.artworkPaths, core::kArtworkKindPhoto, {a.thumb});
  // The wide thumbnail is filed as fanart and leads that list, since artwork is appended in the
  // order given.
  appendTADBArt(r.artworkPaths, core::kArtworkKindFanart,
                {a.wideThumb, a.fanart, a.fanart2, a.fanart3, a.fanart4});
  appendTADBArt(r.artworkPaths, core::kArtworkKindBanner, {a.banner});
  appendTADBArt(r.artworkPaths, core::kArtworkKindLogo, {a.logo});
  appendTADBArt(r.artworkPaths, core::kArtworkKindClearart, {a.clearart});
  enrich::appendExternalURL(r.externalLinks, "Official site", a.website, "official");
  enrich::appendExternalURL(r.externalLinks, "Facebook", a.facebook, "facebook");
  enrich::appendExternalURL(r.externalLinks, "Twitter", a.twitter, "twitter");
  return foundIfAnything(std::move(r));
}

enrich::Outcome albumResult(const tadbAlbum& a) {
  enrich::Result r;
  // The review wins over the description; whichever is used, the block's kind is "review".
  addText(r, "review", firstNonBlank({a.review, a.descriptionEN}));
  r.genres = splitTADBValues(a.genre);
  setList(r.attrs, "styles", a.style);
  setList(r.attrs, "moods", a.mood);
  setText(r.attrs, "releaseFormat", std::string(base::TrimSpace(a.releaseFormat)));
  // A text that gives no positive year leaves r.year untouched.
  if (int64_t year = enrich::parseMBYear(a.yearReleased); year > 0) r.year = year;
  if (auto label = base::TrimSpace(a.label); !label.empty()) r.labels.emplace_back(label);
  addIdentifier(r, a.id, "album");
  // Front before back, both as covers; the picture of the disc goes under clearart instead.
  appendTADBArt(r.artworkPaths, core::kArtworkKindCover, {a.thumb, a.thumbBack});
  appendTADBArt(r.artworkPaths, core::kArtworkKindClearart, {a.cdArt});
  return foundIfAnything(std::move(r));
}

// err with a text that no longer quotes the request: the client's errors
// name the address, whose path holds the API key. The identity stays (a
// cancellation is still one); the client's detail after the address is
// kept. Errors that do not quote it come back unchanged.
base::Error withoutAddress(const base::Error& err, std::string_view keyedPath) {
  const std::string& message = err.message();
  // Looks for the path rather than the whole address, so that everything before it, the origin
  // included, is dropped with it.
  const std::size_t at = message.find(keyedPath);
  if (at == std::string::npos) return err;
  std::string_view detail = std::string_view(message).substr(at + keyedPath.size());
  // Avoids a doubled separator: if ": timeout" follows the path, the new text is "theaudiodb
  // request failed: timeout".
  if (detail.starts_with(": ")) detail.remove_prefix(2);
  std::string text = "theaudiodb request failed";
  if (!detail.empty()) text += ": " + std::string(detail);
  return base::Error::Wrapped(err, std::move(text));
}

}  // namespace

// Trims once, when the option is made. The key is stored unescaped; get() escapes it for the path.
TheAudioDBOption withTheAudioDBAPIKey(std::string key) {
  return [key = std::string(base::TrimSpace(key))](theAudioDBProvider& p) {
    if (!key.empty()) p.apiKey = key;
  };
}

std::vector<std::string> splitTADBValues(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is cut too; the size test comes
  // first to keep text[i] in range. "Rock, Pop/rock" is cut into "Rock", " Pop" and "rock", which
  // leaves "Rock" and "Pop".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != '/') continue;
    enrich::appendUniqueString(out, text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

void appendTADBArt(std::vector<enrich::Art>& art, std::string_view kind,
                   const std::vector<std::string_view>& values) {
  for (auto value : values) {
    auto path = base::TrimSpace(value);
    // Absent fields arrive as empty strings and are dropped here, so callers can pass them
    // unchecked.
    if (!enrich::isWebURL(path)) continue;
    enrich::Art a;
    a.kind = std::string(kind);
    a.path = std::string(path);
    a.sourceLabel = "TheAudioDB";
    art.push_back(std::move(a));
  }
}

// Ensures a client even when the record was built by hand or an option cleared it; get()
// dereferences httpClient without a check.
TheAudioDBProvider::TheAudioDBProvider(theAudioDBProvider record) : p_(std::move(record)) {
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kTheAudioDBTimeout);
}

// Also the gate of Enrich. EnrichExact does not use it, since a lookup by identifier needs no
// title and accepts composers too.
bool TheAudioDBProvider::WantsInput(const enrich::Input& in) const {
  return in.modeId == "music" && !base::TrimSpace(in.title).empty() &&
         (in.entityType == "music.artist" || in.entityType == "music.album");
}

base::Result<std::optional<std::string>> TheAudioDBProvider::get(
    const base::Context& ctx, std::string_view path,
    const std::map<std::string, std::string>& query) const {
  // Kept apart from the origin because withoutAddress needs this exact text to find the key's
  // place in an error. Key "123" and "/search.php" give "/api/v1/json/123/search.php".
  const std::string keyedPath =
      "/api/v1/json/" + enrich::escapePathSegment(p_.apiKey) + std::string(path);
  httpclient::Request req;
  req.url = std::string(tadbOrigin(p_.baseURL)) + keyedPath;
  if (std::string encoded = enrich::formQuery(query); !encoded.empty()) {
    req.url += "?" + encoded;
  }
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "theaudiodb", kTheAudioDBMaxBytes);
  // Success includes an empty optional, the sign of a 404, so callers must test both the result
  // and the optional inside it.
  if (body) return body;
  return withoutAddress(body.error(), keyedPath);
}

base::Result<enrich::Outcome> TheAudioDBProvider::Enrich(const base::Context& ctx,
                                                         const enrich::Input& in) const {
  if (!WantsInput(in)) return enrich::NotFound();
  const std::string title(base::TrimSpace(in.title));

  if (in.entityType == "music.artist") {
    auto body = get(ctx, "/search.php", {{"s", title}});
    if (!body) return body.error();
    if (!*body) return enrich::NotFound();
    auto artists = decodeList<tadbArtist>(**body, "artists");
    if (!artists) return artists.error();
    const std::string want = enrich::normalizeArtistName(title);
    // A search can return other artists, so a record is taken only when its normalized name equals
    // the wanted one. The first match decides: if it yields nothing, later records are not tried.
    for (const auto& a : *artists) {
      if (enrich::normalizeArtistName(a.name) == want) return artistResult(a);
    }
    return enrich::NotFound();
  }

  const std::string artist = enrich::stringAttr(in.attrs, "artist");
  // An album search needs both names; without the artist nothing is sent.
  if (artist.empty()) return enrich::NotFound();
  // A title of only other scripts has an empty key, which would equal the
  // key of any album named in another script.
  const std::string want = enrich::normalizeTitle(title);
  if (want.empty()) return enrich::NotFound();
  auto body = get(ctx, "/searchalbum.php", {{"a", title}, {"s", artist}});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  auto albums = decodeList<tadbAlbum>(**body, "album");
  if (!albums) return albums.error();
  for (const auto& a : *albums) {
    if (enrich::normalizeTitle(a.album) == want) return albumResult(a);
  }
  return enrich::NotFound();
}

base::Result<enrich::Outcome> TheAudioDBProvider::EnrichExact(const base::Context& ctx,
                                                              const enrich::Input& in) const {
  if (in.modeId != "music") return enrich::NotFound();
  const std::string id = enrich::externalIDValue(in.externalIds, "theaudiodb");

  if (in.entityType == "music.artist" || in.entityType == "music.composer") {
    std::string path = "/artist.php";
    std::string value = id;
    // Endpoint and value change together, as each endpoint expects its own kind of identifier. The
    // service's own identifier is preferred.
    if (value.empty()) {
      path = "/artist-mb.php";
      // The artist-specific identifier goes before the general one.
      value = firstNonBlank({enrich::externalIDValue(in.externalIds, "musicbrainz.artist"),
                             enrich::externalIDValue(in.externalIds, "musicbrainz")});
    }
    if (value.empty()) return enrich::NotFound();
    auto body = get(ctx, path, {{"i", value}});
    if (!body) return body.error();
    if (!*body) return enrich::NotFound();
    auto artists = decodeList<tadbArtist>(**body, "artists");
    if (!artists) return artists.error();
    if (artists->empty()) return enrich::NotFound();
    // No name is compared, unlike in Enrich: the identifier has already selected the record.
    return artistResult(artists->front());
  }

  // Albums have no MusicBrainz fallback, so one without a "theaudiodb" identifier ends here with
  // no request.
  if (in.entityType != "music.album" || id.empty()) return enrich::NotFound();
  auto body = get(ctx, "/album.php", {{"m", id}});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  auto albums = decodeList<tadbAlbum>(**body, "album");
  if (!albums) return albums.error();
  if (albums->empty()) return enrich::NotFound();
  return albumResult(albums->front());
}

std::shared_ptr<const enrich::Provider> NewTheAudioDBProvider(
    const std::vector<TheAudioDBOption>& options) {
  theAudioDBProvider record;
  // Set before the options run, so that an option can replace it.
  record.httpClient = enrich::SecureHTTPClient(kTheAudioDBTimeout);
  for (const auto& option : options) {
    // Calling an empty std::function would throw. Options run in order, so a later one overrides
    // an earlier one.
    if (option) option(record);
  }
  return std::make_shared<TheAudioDBProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
