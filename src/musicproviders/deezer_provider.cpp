// The Deezer provider; see deezer_provider.h.
#include "musicproviders/deezer_provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/tracklist.h"

namespace orvane::musicproviders {

// Members are read in turn and the first error ends the read, so out may be partly filled when an
// error comes back.
base::Error ReadJSON(const base::JsonValue& v, deezerArtist& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: artist is not an object");
  base::Error err;
  if ((err = base::ReadMember(*obj, "id", out.id))) return err;
  if ((err = base::ReadMember(*obj, "name", out.name))) return err;
  if ((err = base::ReadMember(*obj, "nb_fan", out.nbFan))) return err;
  if ((err = base::ReadMember(*obj, "nb_album", out.nbAlbum))) return err;
  if ((err = base::ReadMember(*obj, "picture_xl", out.pictureXL))) return err;
  return base::ReadMember(*obj, "picture_big", out.pictureBig);
}

namespace {

// The "error" object the API answers in place of a record (often with
// status 200): a quota refusal, an unknown identifier, ...
struct deezerAPIError {
  // Kept apart from code, since an error object without a numeric code still counts as a refusal
  // and leaves code at 0.
  bool present = false;
  int64_t code = 0;
  std::string message{};
};

// The API's list answers and list members: the items under "data".
template <typename T>
struct deezerList {
  std::vector<T> data{};
};

// Serves both for the artist inside an album hit and for an album's genres, where just the name is
// used.
struct deezerNamed {
  std::string name{};
};

struct deezerAlbumHit {
  int64_t id = 0;
  std::string title{};
  deezerNamed artist{};
};

// An id of 0 stands for a track without an identifier; deezerAlbumResult leaves such a track out
// of the tracklist.
struct deezerTrack {
  int64_t id = 0;
  std::string title{};
  int64_t duration = 0;  // seconds
};

// The id stays 0 when the service answers 404, and deezerEnrichAlbum takes that as not found.
struct deezerAlbumDetail {
  int64_t id = 0;
  std::string title{};
  std::string label{};
  std::string releaseDate{};  // "release_date"
  std::string coverXL{};      // "cover_xl"
  deezerList<deezerNamed> genres{};
  deezerList<deezerTrack> tracks{};
};

// Returns null and sets err when v is not an object; otherwise err is left alone. Callers test the
// pointer first and return err when it is null.
const base::JsonObject* deezerObject(const base::JsonValue& v, std::string_view what,
                                     base::Error& err) {
  const auto* obj = v.if_object();
  if (!obj) err = base::errorf("json: {} is not an object", what);
  return obj;
}

base::Error ReadJSON(const base::JsonValue& v, deezerNamed& out) {
  base::Error err;
  const auto* obj = deezerObject(v, "named record", err);
  if (!obj) return err;
  return base::ReadMember(*obj, "name", out.name);
}

// One template covers search answers, related artists and an album's genres and tracks, because
// they all wrap their items in the same "data" member.
template <typename T>
base::Error ReadJSON(const base::JsonValue& v, deezerList<T>& out) {
  base::Error err;
  const auto* obj = deezerObject(v, "list", err);
  if (!obj) return err;
  return base::ReadMemberList(*obj, "data", out.data);
}

base::Error ReadJSON(const base::JsonValue& v, deezerAlbumHit& out) {
  base::Error err;
  const auto* obj = deezerObject(v, "album hit", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "id", out.id))) return err;
  if ((err = base::ReadMember(*obj, "title", out.title))) return err;
  return base::ReadMemberRecord(*obj, "artist", out.artist);
}

base::Error ReadJSON(const base::JsonValue& v, deezerTrack& out) {
  base::Error err;
  const auto* obj = deezerObject(v, "track", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "id", out.id))) return err;
  if ((err = base::ReadMember(*obj, "title", out.title))) return err;
  return base::ReadMember(*obj, "duration", out.duration);
}

// Genres and tracks are read as nested records, so each passes through the list reader above
// rather than being an array directly under the album.
base::Error ReadJSON(const base::JsonValue& v, deezerAlbumDetail& out) {
  base::Error err;
  const auto* obj = deezerObject(v, "album", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "id", out.id))) return err;
  if ((err = base::ReadMember(*obj, "title", out.title))) return err;
  if ((err = base::ReadMember(*obj, "label", out.label))) return err;
  if ((err = base::ReadMember(*obj, "release_date", out.releaseDate))) return err;
  if ((err = base::ReadMember(*obj, "cover_xl", out.coverXL))) return err;
  if ((err = base::ReadMemberRecord(*obj, "genres", out.genres))) return err;
  return base::ReadMemberRecord(*obj, "tracks", out.tracks);
}

// Every path returns an empty error; the finding is in out.present. An answer that is no object,
// or whose "error" is missing or not an object, counts as no refusal and goes on to the record's
// own reader.
base::Error ReadJSON(const base::JsonValue& v, deezerAPIError& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error();
  auto it = obj->find("error");
  if (it == obj->end() || !it->value().is_object()) return base::Error();
  // Set before code and message are looked at, so even an empty "error" object marks a refusal.
  out.present = true;
  const auto& e = it->value().get_object();
  // The code and message are only read for the error text; a malformed one
  // still marks the answer as refused.
  if (auto code = e.find("code"); code != e.end() && code->value().is_number()) {
    out.code = static_cast<int64_t>(enrich::floatFromAny(code->value()));
  }
  if (auto msg = e.find("message"); msg != e.end() && msg->value().is_string()) {
    out.message = std::string(base::TrimSpace(std::string_view(msg->value().get_string())));
  }
  return base::Error();
}

// The record at path (with its query) decoded into out; false when the
// service answered 404, which leaves out empty.
template <typename T>
base::Result<bool> deezerGetJSON(const base::Context& ctx, const deezerProvider& p,
                                 const std::string& pathAndQuery, T& out) {
  httpclient::Request req;
  // Paths begin with "/", so slashes at the end of the base are removed: a base ending in "/" and
  // "/album/7" join with a single slash.
  req.url = std::string(base::TrimTrailingSlashes(p.baseURL)) + pathAndQuery;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p.httpClient, req, "deezer", kDeezerMaxBytes);
  // Two levels are tested: a failed result is passed on as an error, while a successful result
  // holding no body is the 404 case and returns false.
  if (!body) return body.error();
  if (!*body) return false;
  auto parsed = base::ParseJson(**body);
  if (!parsed) return parsed.error();
  deezerAPIError apiErr;
  // The refusal is looked for before the record is decoded, because it can come with a success
  // status. On a refusal out is left untouched and the caller gets an error, not an empty record.
  if (auto err = ReadJSON(*parsed, apiErr)) return err;
  if (apiErr.present) {
    // The service's message, kept short, tells a quota refusal from others.
    std::string message = base::AsciiLower(std::string_view(apiErr.message).substr(0, 120));
    if (message.empty()) return base::errorf("deezer api error {}", apiErr.code);
    return base::errorf("deezer api error {}: {}", apiErr.code, message);
  }
  if (auto err = ReadJSON(*parsed, out)) return err;
  return true;
}

// The limit asks for at most eight hits, so the matching done later chooses among those and never
// sees further ones.
std::string deezerSearchPath(std::string_view kind, std::string_view query) {
  return fmt::format("/search/{}?{}", kind,
                     enrich::formQuery({{"q", std::string(query)}, {"limit", "8"}}));
}

// kind names the identifier's namespace and page the path on the site: "deezer.artist", "artist"
// and 27 give the externalId "27" and an address ending in "/artist/27".
core::ExternalID deezerID(std::string_view kind, std::string_view page, int64_t id) {
  core::ExternalID ext;
  ext.provider = std::string(kind);
  ext.externalId = std::to_string(id);
  ext.url = fmt::format("{}/{}/{}", kDeezerSiteOrigin, page, id);
  return ext;
}

enrich::Art deezerArt(std::string_view kind, std::string path) {
  enrich::Art art;
  art.kind = std::string(kind);
  art.path = std::move(path);
  art.sourceLabel = "Deezer";
  return art;
}

std::vector<enrich::Art> deezerArtistImages(const deezerArtist& a) {
  std::vector<enrich::Art> out;
  std::vector<std::string> taken;
  for (const std::string* pic : {&a.pictureXL, &a.pictureBig}) {
    std::string url(base::TrimSpace(*pic));
    if (url.empty() || !enrich::isWebURL(url) || isDeezerBlankImage(url)) continue;
    // Both fields may hold the same address, which then gives one photo instead of two. pictureXL
    // is tried first and so also comes first in the result.
    if (std::find(taken.begin(), taken.end(), url) != taken.end()) continue;
    // taken needs its own copy before the next line moves url away.
    taken.push_back(url);
    out.push_back(deezerArt(core::kArtworkKindPhoto, std::move(url)));
  }
  return out;
}

// Up to kDeezerMaxRelated related artists of id as "name"/"image" maps; any
// failure gives none, since they only add to an artist already found.
base::JsonArray deezerRelatedArtists(const base::Context& ctx, const deezerProvider& p,
                                     int64_t id) {
  base::JsonArray out;
  deezerList<deezerArtist> related;
  auto got = deezerGetJSON(ctx, p, fmt::format("/artist/{}/related?limit=12", id), related);
  // The order matters: a failed result must be caught before it is dereferenced. A 404 gives false
  // and ends here too.
  if (!got || !*got) return out;
  for (const auto& a : related.data) {
    // Counts entries kept, not artists seen, so those skipped below do not use up the limit.
    if (out.size() >= kDeezerMaxRelated) break;
    if (a.name.empty()) continue;
    // The preference is the reverse of deezerArtistImages: pictureBig first, pictureXL just as a
    // fallback.
    std::string picture = a.pictureBig.empty() ? a.pictureXL : a.pictureBig;
    // A blank placeholder drops the whole artist, while an artist with no picture at all stays
    // with an empty "image".
    if (isDeezerBlankImage(picture)) continue;
    // A picture that is not a web address is dropped; the artist stays.
    if (!enrich::isWebURL(picture)) picture.clear();
    base::JsonObject entry;
    entry["name"] = a.name;
    entry["image"] = picture;
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<enrich::Outcome> deezerArtistResult(const base::Context& ctx, const deezerProvider& p,
                                                 const deezerArtist& a) {
  // An id of 0 is the default of an unfilled record, which is what EnrichExact passes on after a
  // 404.
  if (a.id == 0) return enrich::NotFound();
  enrich::Result r;
  r.artworkPaths = deezerArtistImages(a);
  r.attrs["popularity"] = a.nbFan;
  r.attrs["albumCount"] = a.nbAlbum;
  r.externalIds.push_back(deezerID("deezer.artist", "artist", a.id));
  // This is a further request, made after the artist is settled. Its failure leaves out "similar"
  // and does not affect the rest of the result.
  base::JsonArray similar = deezerRelatedArtists(ctx, p, a.id);
  if (!similar.empty()) r.attrs["similar"] = std::move(similar);
  return enrich::Found(std::move(r));
}

// The first hit of the answer whose artist and title match the keys.
std::optional<deezerAlbumHit> deezerMatchAlbumHit(const deezerList<deezerAlbumHit>& answer,
                                                  std::string_view artistKey,
                                                  std::string_view titleKey) {
  // Names can normalize to nothing, and an empty key would then equal the empty key of an
  // unrelated hit.
  if (artistKey.empty() || titleKey.empty()) return std::nullopt;
  for (const auto& hit : answer.data) {
    // The artist must be equal after normalization, while the title needs just a score above 0.
    // Hits are taken in the service's order, so the first match wins even if a later title would
    // score higher.
    if (enrich::normalizeArtistName(hit.artist.name) != artistKey) continue;
    if (enrich::titleScore(titleKey, hit.title, "") > 0) return hit;
  }
  return std::nullopt;
}

// The album hit for title and artist: a fielded search, then, after an
// empty answer, a free one. A failed request is an error.
base::Result<std::optional<deezerAlbumHit>> deezerSearchAlbum(const base::Context& ctx,
                                                              const deezerProvider& p,
                                                              std::string_view title,
                                                              std::string_view artist) {
  deezerList<deezerAlbumHit> answer;
  auto got = deezerGetJSON(
      ctx, p, deezerSearchPath("album", fmt::format("artist:\"{}\" album:\"{}\"", artist, title)),
      answer);
  if (!got) return got.error();
  // The free search depends on an empty list, not on a missing match: if the fielded search gives
  // hits and none fits, there is no second request. A 404 also leaves the list empty and so leads
  // to the free search.
  if (answer.data.empty()) {
    got = deezerGetJSON(ctx, p, deezerSearchPath("album", fmt::format("{} {}", artist, title)),
                        answer);
    if (!got) return got.error();
  }
  return deezerMatchAlbumHit(answer, enrich::normalizeArtistName(artist),
                             enrich::normalizeTitle(title));
}

// Reads the first four characters as digits: "1997-05-21" builds 1, 19, 199, 1997. Short or
// non-digit text gives 0, as does a year up to 1900, so "0000-00-00" is an unknown year.
int64_t deezerReleaseYear(std::string_view date) {
  if (date.size() < 4) return 0;
  int64_t year = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year > 1900 ? year : 0;
}

enrich::Result deezerAlbumResult(const deezerAlbumDetail& album) {
  enrich::Result r;
  r.externalIds.push_back(deezerID("deezer.album", "album", album.id));
  for (const auto& g : album.genres.data) enrich::appendUniqueString(r.genres, g.name);
  std::string label(base::TrimSpace(album.label));
  if (!label.empty()) r.labels.push_back(std::move(label));
  r.year = deezerReleaseYear(album.releaseDate);
  std::string cover(base::TrimSpace(album.coverXL));
  if (!cover.empty() && enrich::isWebURL(cover)) {
    r.artworkPaths.push_back(deezerArt(core::kArtworkKindCover, std::move(cover)));
  }
  std::vector<enrich::MBTracklistEntry> tracklist;
  int64_t pos = 0;
  // Tracks are numbered by their place in the list, all on disc 1. If the second of three has id
  // 0, the entries have positions 1 and 3.
  for (const auto& t : album.tracks.data) {
    ++pos;  // a skipped track keeps its place
    if (t.id == 0) continue;
    enrich::MBTracklistEntry e;
    e.disc = 1;
    e.pos = pos;
    e.title = std::string(base::TrimSpace(t.title));
    // Seconds become milliseconds: 215 is stored as 215000.
    e.lengthMs = t.duration * 1000;
    // recMbid carries the Deezer track id here; the provider field set next tells which service it
    // belongs to.
    e.recMbid = std::to_string(t.id);
    e.provider = "deezer.track";
    tracklist.push_back(std::move(e));
  }
  // The attribute is left unset when no track has an id, rather than set to an empty list.
  if (!tracklist.empty()) r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(tracklist);
  return r;
}

// The provider is trimmed and lower-cased before comparing, so " Deezer.Album " counts. The
// identifier's value is not looked at.
bool deezerAlbumIdentified(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    std::string kind = base::AsciiLower(base::TrimSpace(id.provider));
    if (kind == "deezer.album" || kind == "musicbrainz.release_group") return true;
  }
  return false;
}

// Searches by title and artist, then loads the matched album by id. Nothing to search with or no
// match gives NotFound; a failed request is returned as an error. An album that already has one of
// the identifiers tested first causes no request.
base::Result<enrich::Outcome> deezerEnrichAlbum(const base::Context& ctx, const deezerProvider& p,
                                                const enrich::Input& in) {
  if (deezerAlbumIdentified(in.externalIds)) return enrich::NotFound();
  std::string title = enrich::stringAttr(in.attrs, "title");
  // The "title" attribute goes before the input's own title, which is used just when the attribute
  // is empty.
  if (title.empty()) title = std::string(base::TrimSpace(in.title));
  title = enrich::stripZeroWidth(title);
  title = std::string(base::TrimSpace(title));
  std::string artist = enrich::stripZeroWidth(enrich::stringAttr(in.attrs, "artist"));
  artist = std::string(base::TrimSpace(artist));
  // Tested after the zero-width characters and blanks are removed, so text made up of these alone
  // counts as empty.
  if (title.empty() || artist.empty()) return enrich::NotFound();

  auto hit = deezerSearchAlbum(ctx, p, title, artist);
  if (!hit) return hit.error();
  if (!*hit) {
    std::string primary = enrich::primaryArtistName(artist);
    // A second search is worth its requests only if the primary name differs by more than letter
    // case; otherwise it would repeat the first.
    if (!primary.empty() && !base::EqualFold(primary, artist)) {
      hit = deezerSearchAlbum(ctx, p, title, primary);
      if (!hit) return hit.error();
    }
  }
  if (!*hit) return enrich::NotFound();

  // The hit holds just id, title and artist, so label, date, cover, genres and tracks need this
  // second request.
  deezerAlbumDetail album;
  auto got = deezerGetJSON(ctx, p, fmt::format("/album/{}", (*hit)->id), album);
  if (!got) return got.error();
  if (album.id == 0) return enrich::NotFound();
  return enrich::Found(deezerAlbumResult(album));
}

}  // namespace

// Matches addresses with an empty segment or a leading space after "artist/", so
// "images/artist//500.jpg" is blank. Both the artist's photos and the related artists are filtered
// with it.
bool isDeezerBlankImage(std::string_view url) {
  return url.find("/artist//") != std::string_view::npos ||
         url.find("images/artist/ ") != std::string_view::npos;
}

// Several artists can share a normalized name; the one with most fans is taken. The comparison is
// strict, so a tie keeps the earlier one: with 10, 50 and 50 fans the second wins. best points
// into artists, and the caller gets a copy.
std::optional<deezerArtist> pickDeezerArtist(const std::vector<deezerArtist>& artists,
                                             std::string_view name) {
  const std::string key = enrich::normalizeArtistName(name);
  if (key.empty()) return std::nullopt;
  const deezerArtist* best = nullptr;
  for (const auto& a : artists) {
    if (enrich::normalizeArtistName(a.name) != key) continue;
    if (!best || a.nbFan > best->nbFan) best = &a;
  }
  if (!best) return std::nullopt;
  return *best;
}

DeezerProvider::DeezerProvider(deezerProvider record) : p_(std::move(record)) {
  // deezerGetJSON dereferences the client without a test, so a record that comes without one gets
  // the default here.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kDeezerTimeout);
}

// Looks at the entity type alone; the mode is tested in Enrich.
bool DeezerProvider::WantsInput(const enrich::Input& in) const {
  return in.entityType == "music.artist" || in.entityType == "music.album";
}

// Albums go to deezerEnrichAlbum; artists are searched by name here and picked by
// pickDeezerArtist. Another mode or type is NotFound, not an error.
base::Result<enrich::Outcome> DeezerProvider::Enrich(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  if (in.modeId != "music") return enrich::NotFound();
  if (in.entityType == "music.album") return deezerEnrichAlbum(ctx, p_, in);
  if (in.entityType != "music.artist") return enrich::NotFound();

  std::string name(base::TrimSpace(in.title));
  if (name.empty()) return enrich::NotFound();
  // A context that has already ended stops here, before a request is prepared.
  if (auto err = ctx.Err()) return err;
  deezerList<deezerArtist> answer;
  auto got = deezerGetJSON(ctx, p_, deezerSearchPath("artist", name), answer);
  if (!got) return got.error();
  auto artist = pickDeezerArtist(answer.data, name);
  if (!artist) return enrich::NotFound();
  return deezerArtistResult(ctx, p_, *artist);
}

// Loads an artist by a known identifier, with no search and no comparison of names. Albums are not
// handled here.
base::Result<enrich::Outcome> DeezerProvider::EnrichExact(const base::Context& ctx,
                                                          const enrich::Input& in) const {
  if (in.modeId != "music" || in.entityType != "music.artist") return enrich::NotFound();
  std::string value = enrich::externalIDValue(in.externalIds, "deezer.artist");
  // The specific "deezer.artist" identifier goes first; the plain "deezer" one is a fallback. A
  // value that does not parse to a positive number gives NotFound.
  if (value.empty()) value = enrich::externalIDValue(in.externalIds, "deezer");
  const int64_t id = enrich::parsePositiveInt(value);
  if (id <= 0) return enrich::NotFound();
  deezerArtist artist;
  // The false of a 404 needs no test here: artist keeps its default id, which deezerArtistResult
  // turns into NotFound.
  auto got = deezerGetJSON(ctx, p_, fmt::format("/artist/{}", id), artist);
  if (!got) return got.error();
  return deezerArtistResult(ctx, p_, artist);
}

std::shared_ptr<const enrich::Provider> NewDeezerProvider(
    const std::vector<DeezerOption>& options) {
  deezerProvider record;
  record.httpClient = enrich::SecureHTTPClient(kDeezerTimeout);
  // Options run in the given order after the default client is set, so each can replace it and a
  // later option overrides an earlier one. Empty options are skipped. If an option clears the
  // client, the constructor fills it in again.
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<DeezerProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
