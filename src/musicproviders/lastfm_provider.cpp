// The Last.fm provider; see lastfm_provider.h.
#include "musicproviders/lastfm_provider.h"

#include <map>
#include <utility>

#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "musicproviders/musicbrainz_results.h"

namespace orvane::musicproviders {

// The count is kept as the raw JSON value, whatever its type, and may be absent;
// weightedTagsFromLastFM turns it into a number later.
base::Error ReadJSON(const base::JsonValue& v, lastFMTag& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: lastfm tag is not an object");
  if (auto err = base::ReadMember(*obj, "name", out.name)) return err;
  if (auto it = obj->find("count"); it != obj->end()) out.count = it->value();
  return base::Error();
}

// Only the address under "#text" is kept. An image's size is not read, so the order of the list is
// all that later tells the images apart.
base::Error ReadJSON(const base::JsonValue& v, lastFMImage& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: lastfm image is not an object");
  return base::ReadMember(*obj, "#text", out.text);
}

namespace {

// Serves both the "bio" of an artist and the "wiki" of an album, which hold the same two texts.
struct lastFMWiki {
  std::string summary{};
  std::string content{};
};

// Both counts are texts in the service's answers.
struct lastFMStats {
  std::string listeners{};
  std::string playcount{};
};

struct lastFMTags {
  std::vector<lastFMTag> tag{};
};

// Declared ahead because the two types contain each other: an artist holds a similar list, and
// that list holds artists. A vector may name an incomplete type as long as the type is complete
// before the vector's members are used.
struct lastFMArtist;

// No default member initializer: clang 14 would define the vector's
// constructor here, while lastFMArtist is still incomplete.
struct lastFMSimilar {
  std::vector<lastFMArtist> artist;
};

// The same record holds the artist asked for and the entries of its similar list. Of the latter,
// lastFMSimilarArtist uses just name, url and image.
struct lastFMArtist {
  std::string name{};
  std::string mbid{};
  std::string url{};
  lastFMWiki bio{};
  lastFMStats stats{};
  lastFMTags tags{};
  lastFMSimilar similar{};
  std::vector<lastFMImage> image{};
};

struct lastFMAlbum {
  std::string name{};
  std::string artist{};  // the album's artist as Last.fm names it
  std::string mbid{};
  std::string url{};
  lastFMWiki wiki{};
  lastFMTags tags{};
  std::vector<lastFMImage> image{};
};

// If the answer has no "artist", the record stays empty, and lastFMEnrichArtist takes its blank
// name for "not found". The album answer below works the same way.
struct lastFMArtistResponse {
  lastFMArtist artist{};
};

struct lastFMAlbumResponse {
  lastFMAlbum album{};
};

struct lastFMTrackTagsResponse {
  lastFMTags toptags{};
};

// The service's error code when answers hold nothing for the names asked.
constexpr int64_t kLastFMNotFoundCode = 6;
// The service's error code of a refused rate.
constexpr int64_t kLastFMRateLimitCode = 29;

// The service writes an empty member as "" where a record would stand, and
// a list of one entry as that entry alone; both read as what they mean.
bool lastFMBlankMember(const base::JsonValue& v) {
  // A text that isn't blank gives false here and goes on to the record's reader, where it fails as
  // "not an object". Only emptiness is forgiven, not a wrong type.
  return v.is_null() ||
         (v.is_string() && base::TrimSpace(std::string_view(v.get_string())).empty());
}

// A missing or blank member is no error and leaves out as it was, so callers pass a freshly made
// record.
template <typename T>
base::Error readLastFMRecord(const base::JsonObject& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || lastFMBlankMember(it->value())) return base::Error();
  return base::ReadMemberRecord(obj, key, out);
}

// Accepts three shapes: "tag": "" leaves the list untouched, "tag": {"name": "rock"} gives a list
// of one, and an array is read entry by entry. ReadJSON is found through the type of T, so a new
// record's overload belongs in the same namespace as the record.
template <typename T>
base::Error readLastFMList(const base::JsonObject& obj, std::string_view key, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || lastFMBlankMember(it->value())) return base::Error();
  if (it->value().is_object()) {
    T item{};
    if (auto err = ReadJSON(it->value(), item)) return base::wrap(err, key);
    out = {std::move(item)};
    return base::Error();
  }
  return base::ReadMemberList(obj, key, out);
}

// Returns null and sets err when the value is no object; otherwise err is left alone. Each reader
// below must therefore return err as soon as it gets null.
const base::JsonObject* lastFMObject(const base::JsonValue& v, std::string_view what,
                                     base::Error& err) {
  const auto* obj = v.if_object();
  if (!obj) err = base::errorf("json: lastfm {} is not an object", what);
  return obj;
}

// As in the readers that follow, the first member that fails ends the reading, and out may by then
// be partly filled. That does no harm, because lastFMGetJSON passes the error on and its callers
// drop the record.
base::Error ReadJSON(const base::JsonValue& v, lastFMWiki& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "wiki", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "summary", out.summary))) return err;
  return base::ReadMember(*obj, "content", out.content);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMStats& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "stats", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "listeners", out.listeners))) return err;
  return base::ReadMember(*obj, "playcount", out.playcount);
}

// Reads both the "tags" of artists and albums and the "toptags" of a track; in either case an
// error speaks of "tags".
base::Error ReadJSON(const base::JsonValue& v, lastFMTags& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "tags", err);
  if (!obj) return err;
  return readLastFMList(*obj, "tag", out.tag);
}

// Artist and similar list are read by mutual recursion. It ends at entries that have no "similar"
// member of their own or a blank one.
base::Error ReadJSON(const base::JsonValue& v, lastFMArtist& out);

base::Error ReadJSON(const base::JsonValue& v, lastFMSimilar& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "similar", err);
  if (!obj) return err;
  return readLastFMList(*obj, "artist", out.artist);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMArtist& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "artist", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "name", out.name))) return err;
  if ((err = base::ReadMember(*obj, "mbid", out.mbid))) return err;
  if ((err = base::ReadMember(*obj, "url", out.url))) return err;
  // The nested records go through the forgiving helper because the service may send "" in their
  // place; a plain record read would have to deal with a text there.
  if ((err = readLastFMRecord(*obj, "bio", out.bio))) return err;
  if ((err = readLastFMRecord(*obj, "stats", out.stats))) return err;
  if ((err = readLastFMRecord(*obj, "tags", out.tags))) return err;
  if ((err = readLastFMRecord(*obj, "similar", out.similar))) return err;
  return readLastFMList(*obj, "image", out.image);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMAlbum& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "album", err);
  if (!obj) return err;
  if ((err = base::ReadMember(*obj, "name", out.name))) return err;
  // In an album answer the artist is a plain text and not a record. It is kept so that
  // lastFMEnrichAlbum can see whether the service corrected the artist.
  if ((err = base::ReadMember(*obj, "artist", out.artist))) return err;
  if ((err = base::ReadMember(*obj, "mbid", out.mbid))) return err;
  if ((err = base::ReadMember(*obj, "url", out.url))) return err;
  if ((err = readLastFMRecord(*obj, "wiki", out.wiki))) return err;
  if ((err = readLastFMRecord(*obj, "tags", out.tags))) return err;
  return readLastFMList(*obj, "image", out.image);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMArtistResponse& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "artist answer", err);
  if (!obj) return err;
  return readLastFMRecord(*obj, "artist", out.artist);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMAlbumResponse& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "album answer", err);
  if (!obj) return err;
  return readLastFMRecord(*obj, "album", out.album);
}

base::Error ReadJSON(const base::JsonValue& v, lastFMTrackTagsResponse& out) {
  base::Error err;
  const auto* obj = lastFMObject(v, "track answer", err);
  if (!obj) return err;
  return readLastFMRecord(*obj, "toptags", out.toptags);
}

// The answer to one method call decoded into out; false when there is
// nothing for the names asked (a 404 or the service's "not found" error),
// which leaves out empty. The service's other errors (a refused key, a
// refused rate, the service down) are errors naming only their code.
template <typename T>
base::Result<bool> lastFMGetJSON(const base::Context& ctx, const lastFMProvider& p,
                                 std::map<std::string, std::string> values, T& out) {
  // The map is this function's own copy, and these three values are set last, so they win over
  // entries of the same name from a caller. "autocorrect" lets the service answer for a corrected
  // spelling, which is why names are compared before a MusicBrainz identifier is taken over.
  values["api_key"] = p.apiKey;
  values["format"] = "json";
  values["autocorrect"] = "1";
  httpclient::Request req;
  // Ending slashes are cut before "/?" is added, so a base URL with or without one gives the same
  // request.
  req.url = std::string(base::TrimTrailingSlashes(p.baseURL)) + "/?" + enrich::formQuery(values);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p.httpClient, req, "lastfm", kLastFMMaxBytes);
  // Two separate outcomes: a failed result is an error to pass on, while a result that holds no
  // body is a 404 and means nothing was found.
  if (!body) return body.error();
  if (!*body) return false;
  auto parsed = base::ParseJson(**body);
  if (!parsed) return parsed.error();
  // Must come before the record is read. An error answer has no "artist" or "album" member, so the
  // reader would accept it as an empty record and a refused key would look like "not found".
  if (const auto* obj = parsed->if_object()) {
    if (auto it = obj->find("error"); it != obj->end() && it->value().is_number()) {
      const auto code = static_cast<int64_t>(enrich::floatFromAny(it->value()));
      if (code == kLastFMNotFoundCode) return false;
      // The service's message is not quoted: only the code, and for a
      // refused rate the words the outcome cache reads as a quota failure.
      if (code == kLastFMRateLimitCode) {
        return base::errorf("lastfm api error {}: rate limit exceeded", code);
      }
      return base::errorf("lastfm api error {}", code);
    }
  }
  if (auto err = ReadJSON(*parsed, out)) return err;
  return true;
}

// The tag names, trimmed, blanks and case-insensitive repeats dropped.
std::vector<std::string> lastFMGenres(const lastFMTags& tags) {
  // Keeps the service's order; of "Rock" and a later "rock" the first spelling stays.
  std::vector<std::string> out;
  for (const auto& tag : tags.tag) enrich::appendUniqueString(out, tag.name);
  return out;
}

// The first non-blank of the wiki's content and summary, trimmed.
std::string lastFMWikiText(const lastFMWiki& wiki) {
  // The content is tried first: with content "  " and a summary of "Formed in 1999." the summary
  // is returned.
  for (const std::string* text : {&wiki.content, &wiki.summary}) {
    std::string_view t = base::TrimSpace(*text);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The answer's page, when it is a web address.
std::string lastFMPage(std::string_view url) {
  // An empty result means "no page", and callers then leave out both the link and the identifier.
  std::string_view u = base::TrimSpace(url);
  return enrich::isWebURL(u) ? std::string(u) : std::string();
}

// The page address is the identifier itself as well as its link, so it must not be empty; both
// callers check that first.
core::ExternalID lastFMPageID(const std::string& page) {
  core::ExternalID id;
  id.provider = "lastfm";
  id.externalId = page;
  id.url = page;
  return id;
}

// The text of kind from the wiki (none when it is blank), the page link and
// the "lastfm" identifier of the page, and the genres: what artist and
// album answers share.
void addLastFMCommon(enrich::Result& r, std::string_view textKind, const lastFMWiki& wiki,
                     const std::string& page, const lastFMTags& tags) {
  // Meant for a fresh result: overview and genres are assigned, not added to. The overview takes
  // its copy before the text is moved into the block; the other way round it could end up empty.
  if (std::string text = lastFMWikiText(wiki); !text.empty()) {
    r.overview = text;
    enrich::TextBlock block;
    block.kind = std::string(textKind);
    block.text = std::move(text);
    block.source = "Last.fm";
    block.url = page;
    r.texts.push_back(std::move(block));
  }
  r.genres = lastFMGenres(tags);
  if (!page.empty()) {
    r.externalLinks.push_back(enrich::ExternalLink{"Last.fm", page, "lastfm"});
    r.externalIds.push_back(lastFMPageID(page));
  }
}

void addLastFMArt(enrich::Result& r, const std::vector<lastFMImage>& images,
                  std::string_view kind) {
  // The order of lastFMImages is kept, so the last image of the answer becomes the first artwork.
  for (auto& url : lastFMImages(images)) {
    enrich::Art art;
    art.kind = std::string(kind);
    art.path = std::move(url);
    r.artworkPaths.push_back(std::move(art));
  }
}

// Expects a name that isn't blank; lastFMEnrichArtist skips the others. The entry's MusicBrainz
// identifier is not carried over, only the Last.fm page.
enrich::RelatedEntity lastFMSimilarArtist(const lastFMArtist& a) {
  enrich::RelatedEntity rel;
  rel.name = a.name;
  rel.entityType = "music.artist";
  rel.relType = "similar";
  rel.source = "lastfm";
  if (std::string page = lastFMPage(a.url); !page.empty()) {
    rel.externalIds.push_back(lastFMPageID(page));
  }
  auto images = lastFMImages(a.image);
  // Only the first picture is taken, and front() needs this check, as an artist may have no usable
  // image at all.
  if (!images.empty()) {
    enrich::Art art;
    art.kind = std::string(core::kArtworkKindPoster);
    art.path = std::move(images.front());
    rel.artworkPaths.push_back(std::move(art));
  }
  return rel;
}

// Turns a result without any content into "not found", so an answer that holds just a name does
// not count as a find.
enrich::Outcome lastFMOutcome(enrich::Result r) {
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

base::Result<enrich::Outcome> lastFMEnrichArtist(const base::Context& ctx, const lastFMProvider& p,
                                                 const std::string& name) {
  lastFMArtistResponse resp;
  auto got = lastFMGetJSON(ctx, p, {{"method", "artist.getInfo"}, {"artist", name}}, resp);
  if (!got) return got.error();
  const lastFMArtist& a = resp.artist;
  // Covers both ways of finding nothing: the service said so, or it answered with a record that
  // has no name.
  if (!*got || base::TrimSpace(a.name).empty()) return enrich::NotFound();

  enrich::Result r;
  const std::string page = lastFMPage(a.url);
  addLastFMCommon(r, "bio", a.bio, page, a.tags);
  // The counts are stored as the texts the service sent, without conversion; an empty one is left
  // out and not stored as zero.
  if (!a.stats.listeners.empty()) r.attrs["listeners"] = a.stats.listeners;
  if (!a.stats.playcount.empty()) r.attrs["playcount"] = a.stats.playcount;
  // A corrected name is another artist: its identifier is not this one's.
  const std::string_view mbid = base::TrimSpace(a.mbid);
  // Asked for "Marlow Read" and answered "Marlow Reed", the call keeps biography, genres and
  // pictures but drops this identifier.
  if (!mbid.empty() && lastFMSameName(a.name, name)) {
    r.externalIds.push_back(mbExternalID("musicbrainz", "artist", mbid));
  }
  addLastFMArt(r, a.image, core::kArtworkKindPoster);
  for (const auto& similar : a.similar.artist) {
    if (base::TrimSpace(similar.name).empty()) continue;
    r.related.push_back(lastFMSimilarArtist(similar));
  }
  return lastFMOutcome(std::move(r));
}

base::Result<enrich::Outcome> lastFMEnrichAlbum(const base::Context& ctx, const lastFMProvider& p,
                                                const std::string& artist,
                                                const std::string& title) {
  lastFMAlbumResponse resp;
  auto got = lastFMGetJSON(
      ctx, p, {{"method", "album.getInfo"}, {"artist", artist}, {"album", title}}, resp);
  if (!got) return got.error();
  const lastFMAlbum& a = resp.album;
  if (!*got || base::TrimSpace(a.name).empty()) return enrich::NotFound();

  enrich::Result r;
  const std::string page = lastFMPage(a.url);
  addLastFMCommon(r, "review", a.wiki, page, a.tags);
  // The release group is this album's only when neither its title nor its
  // artist was corrected into another.
  const std::string_view mbid = base::TrimSpace(a.mbid);
  // Both comparisons have to hold: the right title under a corrected artist is still a different
  // release group. An answer that leaves out the artist fails the second comparison, so its
  // identifier is dropped too.
  if (!mbid.empty() && lastFMSameName(a.name, title) && lastFMSameName(a.artist, artist)) {
    r.externalIds.push_back(mbExternalID("musicbrainz", "release-group", mbid));
  }
  addLastFMArt(r, a.image, core::kArtworkKindCover);
  return lastFMOutcome(std::move(r));
}

base::Result<enrich::Outcome> lastFMEnrichTrack(const base::Context& ctx, const lastFMProvider& p,
                                                const std::string& artist,
                                                const std::string& title) {
  lastFMTrackTagsResponse resp;
  auto got = lastFMGetJSON(
      ctx, p, {{"method", "track.getTopTags"}, {"artist", artist}, {"track", title}}, resp);
  if (!got) return got.error();
  // Done before the not-found check, which is harmless: in that case resp is still empty and so is
  // the list.
  base::JsonArray weighted = weightedTagsFromLastFM(resp.toptags.tag);
  if (!*got || weighted.empty()) return enrich::NotFound();

  enrich::Result r;
  // The genres have repeats removed, whereas the weighted list keeps each named tag with its
  // weight.
  r.genres = lastFMGenres(resp.toptags);
  core::Observation o;
  o.namespace_ = "tags";
  o.key = "lastfm_top_tags";
  o.valueType = "json";
  // Serialized here, before the same array is moved into the attributes below; in the reverse
  // order the observation could lose its tags.
  o.jsonValue = base::RawJson{base::SerializeJson(weighted)};
  o.confidence = 0.7;
  o.source = "lastfm";
  o.analyzerVersion = "lastfm/v1";
  r.observations.push_back(std::move(o));
  r.attrs["folksonomy"] = std::move(weighted);
  // Needs no lastFMOutcome: the weighted list was checked above, so there is something to report.
  return enrich::Found(std::move(r));
}

}  // namespace

// {"name": " rock ", "count": 100} becomes {"tag": "rock", "weight": 100}. Blank names are
// dropped; repeated ones stay, in the order given.
base::JsonArray weightedTagsFromLastFM(const std::vector<lastFMTag>& tags) {
  base::JsonArray out;
  for (const auto& tag : tags) {
    std::string_view name = base::TrimSpace(tag.name);
    if (name.empty()) continue;
    base::JsonObject entry;
    entry["tag"] = name;
    entry["weight"] = enrich::floatFromAny(tag.count);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> lastFMImages(const std::vector<lastFMImage>& images) {
  std::vector<std::string> out;
  // Read from the back, since Last.fm lists its images from small to large: the addresses "", A, B
  // come out as B, A. Callers that want one picture can thus take the first.
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    std::string_view url = base::TrimSpace(it->text);
    if (url.empty() || !enrich::isWebURL(url)) continue;
    out.emplace_back(url);
  }
  return out;
}

bool lastFMSameName(std::string_view answered, std::string_view wanted) {
  const std::string want = enrich::normalizeArtistName(wanted);
  // A wanted name whose key is empty matches nothing. Without that condition two unrelated names
  // that both reduce to an empty key would count as the same.
  return !want.empty() && enrich::normalizeArtistName(answered) == want;
}

LastFMProvider::LastFMProvider(lastFMProvider record) : p_(std::move(record)) {
  // Gives a record without a client the default one, also when an option has cleared it;
  // lastFMGetJSON dereferences the client without a check.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kLastFMTimeout);
}

// Besides the input this looks at the key: without one no input is wanted, so no request is sent.
bool LastFMProvider::WantsInput(const enrich::Input& in) const {
  if (in.modeId != "music" || p_.apiKey.empty()) return false;
  if (base::TrimSpace(in.title).empty()) return false;
  return in.entityType == "music.artist" || in.entityType == "music.album" ||
         in.entityType == "music.track";
}

base::Result<enrich::Outcome> LastFMProvider::Enrich(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  // Repeats the filter for callers that did not ask it first. It also guarantees one of the three
  // entity types, which is why the last return below can take the input for a track.
  if (!WantsInput(in)) return enrich::NotFound();
  const std::string title(base::TrimSpace(in.title));
  // For an artist the title is the name, so this comes before the "artist" attribute is required;
  // albums and tracks can't be looked up without it.
  if (in.entityType == "music.artist") return lastFMEnrichArtist(ctx, p_, title);
  const std::string artist = enrich::stringAttr(in.attrs, "artist");
  if (artist.empty()) return enrich::NotFound();
  if (in.entityType == "music.album") return lastFMEnrichAlbum(ctx, p_, artist, title);
  // A track's own "title" attribute goes before the title of the input, which is only the
  // fallback. Albums use the input's title directly.
  std::string track = enrich::stringAttr(in.attrs, "title");
  if (track.empty()) track = title;
  return lastFMEnrichTrack(ctx, p_, artist, track);
}

std::shared_ptr<const enrich::Provider> NewLastFMProvider(
    std::string_view apiKey, const std::vector<LastFMOption>& options) {
  lastFMProvider record;
  // Trimmed, so that a key of only spaces counts as no key and WantsInput turns everything down.
  record.apiKey = std::string(base::TrimSpace(apiKey));
  record.httpClient = enrich::SecureHTTPClient(kLastFMTimeout);
  // Run after key and client are set, so an option can replace either of them. Calling an empty
  // std::function would throw, hence the check.
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<LastFMProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
