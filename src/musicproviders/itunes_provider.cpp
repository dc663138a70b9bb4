// The iTunes Search provider; see itunes_provider.h.
#include "musicproviders/itunes_provider.h"

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/tracklist.h"

namespace orvane::musicproviders {

namespace {

// One entry of a search or lookup answer: an album of the search, or the
// collection and its songs of the lookup. Absent or null members read as
// empty or 0.
struct iTunesItem {
  // 0 doubles as "absent" for the numbers: searchAlbum passes over an item without a collectionId,
  // and albumTracks over one without a trackId.
  int64_t collectionId = 0;
  std::string collectionName{};
  std::string artistName{};
  std::string primaryGenreName{};
  std::string releaseDate{};
  std::string artworkUrl100{};
  // wrapperType and kind tell the songs of a lookup from the collection's own entry; albumTracks
  // keeps an item only when they read "track" and "song".
  std::string wrapperType{};
  std::string kind{};
  int64_t trackNumber = 0;
  int64_t discNumber = 0;
  int64_t trackTimeMillis = 0;
  int64_t trackId = 0;
  std::string trackName{};
};

struct iTunesResponse {
  std::vector<iTunesItem> results{};
};

base::Error ReadJSON(const base::JsonValue& v, iTunesItem& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: itunes result is not an object");
  // Pairs each JSON key with the field it fills. The pointers lead into out, so a new text member
  // needs a field and a row here, and a number a row in the second table.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"collectionName", &out.collectionName},
      {"artistName", &out.artistName},
      {"primaryGenreName", &out.primaryGenreName},
      {"releaseDate", &out.releaseDate},
      {"artworkUrl100", &out.artworkUrl100},
      {"wrapperType", &out.wrapperType},
      {"kind", &out.kind},
      {"trackName", &out.trackName},
  };
  for (const auto& [key, field] : texts) {
    // An Error tests true when it holds a failure. The first bad member ends the reading and
    // leaves the fields before it filled, so out is of use only after success.
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  const std::pair<std::string_view, int64_t*> numbers[] = {
      {"collectionId", &out.collectionId}, {"trackNumber", &out.trackNumber},
      {"discNumber", &out.discNumber},     {"trackTimeMillis", &out.trackTimeMillis},
      {"trackId", &out.trackId},
  };
  for (const auto& [key, field] : numbers) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, iTunesResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: itunes answer is not an object");
  return base::ReadMemberList(*obj, "results", out.results);
}

// An album that some provider has already identified.
bool alreadyIdentified(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    const std::string kind = base::AsciiLower(base::TrimSpace(id.provider));
    if (kind == "deezer.album" || kind == "itunes.album" || kind == "musicbrainz.release_group") {
      return true;
    }
  }
  return false;
}

std::string_view withoutSuffix(std::string_view s, std::string_view suffix, std::size_t minSize) {
  if (s.size() >= minSize && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Whether a collection name fits the title key: the name without a
// trailing " - Single" and then " - EP", and neither key empty.
bool nameFitsTitle(std::string_view titleKey, std::string_view collectionName) {
  // The order matters for names with both endings: "X - EP - Single" loses both and becomes "X",
  // while "X - Single - EP" loses only " - EP". The sizes 9 and 5 are the lengths of the suffixes,
  // and the match minds letter case.
  std::string_view name = withoutSuffix(collectionName, " - Single", 9);
  name = withoutSuffix(name, " - EP", 5);
  const std::string key = enrich::normalizeTitle(name);
  // Must come before the prefix tests, because every string starts with an empty one and an empty
  // key would fit everything.
  if (key.empty() || titleKey.empty()) return false;
  // A prefix in either direction is enough: the keys "abbey road" and "abbey road remastered" fit
  // whichever of them is the title asked for.
  return enrich::titleScore(titleKey, name, "") > 0 || key.starts_with(titleKey) ||
         titleKey.starts_with(key);
}

class iTunesClient {
 public:
  explicit iTunesClient(const iTunesProvider& p) : p_(p) {}

  // The decoded answer of base + pathAndQuery; nothing for a 404.
  base::Result<std::optional<iTunesResponse>> get(const base::Context& ctx,
                                                  const std::string& pathAndQuery) const {
    httpclient::Request req;
    // pathAndQuery begins with a slash, so slashes at the end of the base are dropped to avoid a
    // double one.
    req.url = std::string(base::TrimTrailingSlashes(p_.baseURL)) + pathAndQuery;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
    auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "itunes", kITunesMaxBytes);
    if (!body) return body.error();
    if (!*body) return std::optional<iTunesResponse>{};
    iTunesResponse out;
    // A malformed answer is an error, kept apart from the empty optional of a 404, which callers
    // treat as no match.
    if (auto err = base::FromJSON(**body, out)) return err;
    return std::optional<iTunesResponse>{std::move(out)};
  }

  // The first album of the search by artist and title that is by the
  // artist and fits the title; nothing when none does.
  base::Result<std::optional<iTunesItem>> searchAlbum(const base::Context& ctx,
                                                      std::string_view title,
                                                      std::string_view artist) const {
    const std::string titleKey = enrich::normalizeTitle(title);
    const std::string artistKey = enrich::normalizeArtistName(artist);
    // An empty key (a title in another script, say) would fit any album.
    if (titleKey.empty() || artistKey.empty()) return std::optional<iTunesItem>{};
    // The search gets the text as given; the normalized keys serve only to judge the answers.
    const std::string term = std::string(artist) + " " + std::string(title);
    auto answer = get(
        ctx, "/search?" + enrich::formQuery({{"entity", "album"}, {"limit", "8"}, {"term", term}}));
    if (!answer) return answer.error();
    if (!*answer) return std::optional<iTunesItem>{};
    for (const auto& item : (*answer)->results) {
      if (item.collectionId == 0) continue;
      // The artist keys must be equal, whereas the title may fit loosely. That strictness keeps a
      // same-named album by someone else out.
      if (enrich::normalizeArtistName(item.artistName) != artistKey) continue;
      // Returns a copy, since the answer that holds the item ends with this call.
      if (nameFitsTitle(titleKey, item.collectionName)) return std::optional<iTunesItem>{item};
    }
    return std::optional<iTunesItem>{};
  }

  // The songs of a collection in answer order; none for a 404.
  base::Result<std::vector<enrich::MBTracklistEntry>> albumTracks(const base::Context& ctx,
                                                                  int64_t collectionId) const {
    // The identifier is a number and needs no escaping. One request asks for up to 200 songs, and
    // no further page is fetched.
    auto answer = get(ctx, "/lookup?id=" + std::to_string(collectionId) + "&entity=song&limit=200");
    if (!answer) return answer.error();
    std::vector<enrich::MBTracklistEntry> tracks;
    if (!*answer) return tracks;
    for (const auto& item : (*answer)->results) {
      if (item.wrapperType != "track" || item.kind != "song" || item.trackId == 0) continue;
      // The place this song will take among those kept, used when the answer gives no track
      // number: with two songs kept, an unnumbered third gets position 3. Skipped items do not
      // count.
      const auto kept = static_cast<int64_t>(tracks.size()) + 1;
      enrich::MBTracklistEntry entry;
      entry.disc = item.discNumber > 0 ? item.discNumber : 1;
      entry.pos = item.trackNumber > 0 ? item.trackNumber : kept;
      entry.title = std::string(base::TrimSpace(item.trackName));
      entry.lengthMs = item.trackTimeMillis;
      // Holds the iTunes track number here, not a MusicBrainz identifier; the provider value
      // "itunes.track" set next tells readers which it is.
      entry.recMbid = std::to_string(item.trackId);
      entry.provider = "itunes.track";
      tracks.push_back(std::move(entry));
    }
    return tracks;
  }

 private:
  // Borrowed, not copied: the record must outlive the client. Enrich keeps to this by making a
  // client on its own stack from its member.
  const iTunesProvider& p_;
};

// The text without zero-width characters and surrounding white space.
std::string cleanText(std::string_view text) {
  // Zero-width characters go first, because one standing before a leading space would shield that
  // space from the trimming.
  const std::string visible = enrich::stripZeroWidth(text);
  return std::string(base::TrimSpace(visible));
}

// Reads the year from the first four characters: "2009-09-09T07:00:00Z" gives 2009. A shorter
// date, or a year up to and including 1900, gives 0 for unknown.
int64_t releaseYear(std::string_view date) {
  if (date.size() < 4) return 0;
  const int64_t year = enrich::parsePositiveInt(date.substr(0, 4));
  return year > 1900 ? year : 0;
}

}  // namespace

// Asks for a larger picture by rewriting the size in the address: "100x100bb.jpg" becomes
// "1200x1200bb.jpg". Only the first occurrence changes, and an address without that size is just
// trimmed.
std::string itunesHighResArt(std::string_view url) {
  std::string out(base::TrimSpace(url));
  constexpr std::string_view kSmall = "100x100bb";
  if (auto at = out.find(kSmall); at != std::string::npos) {
    out.replace(at, kSmall.size(), "1200x1200bb");
  }
  return out;
}

ITunesProvider::ITunesProvider(iTunesProvider record) : p_(std::move(record)) {
  // Requests dereference this pointer unchecked, so a record that arrives without a client gets
  // the default one here.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kITunesTimeout);
}

base::Result<enrich::Outcome> ITunesProvider::Enrich(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  if (in.modeId != "music" || in.entityType != "music.album") return enrich::NotFound();
  if (alreadyIdentified(in.externalIds)) return enrich::NotFound();
  // The "title" attribute goes before the input's own title. Emptiness is tested again after
  // cleaning, since a title of zero-width characters alone would pass as text until then.
  std::string given = enrich::stringAttr(in.attrs, "title");
  if (given.empty()) given = std::string(base::TrimSpace(in.title));
  const std::string title = cleanText(given);
  const std::string artist = cleanText(enrich::stringAttr(in.attrs, "artist"));
  if (title.empty() || artist.empty()) return enrich::NotFound();

  const iTunesClient client(p_);
  auto hit = client.searchAlbum(ctx, title, artist);
  if (!hit) return hit.error();
  if (!*hit) {
    const std::string primary = enrich::primaryArtistName(artist);
    // Searches again under the primary artist name only when the first search matched nothing, and
    // only when that name differs by more than letter case, as it would otherwise repeat the
    // request. With the track lookup, a call sends at most three requests.
    if (!primary.empty() && !base::EqualFold(primary, artist)) {
      hit = client.searchAlbum(ctx, title, primary);
      if (!hit) return hit.error();
    }
  }
  if (!*hit) return enrich::NotFound();
  // Refers into hit, which must not be assigned again from here on.
  const iTunesItem& album = **hit;

  enrich::Result r;
  core::ExternalID id;
  id.provider = "itunes.album";
  id.externalId = std::to_string(album.collectionId);
  r.externalIds.push_back(std::move(id));
  if (auto genre = base::TrimSpace(album.primaryGenreName); !genre.empty()) {
    r.genres.emplace_back(genre);
  }
  r.year = releaseYear(album.releaseDate);
  if (std::string art = itunesHighResArt(album.artworkUrl100); enrich::isWebURL(art)) {
    enrich::Art cover;
    cover.kind = std::string(core::kArtworkKindCover);
    cover.path = std::move(art);
    cover.sourceLabel = "Apple Music";
    r.artworkPaths.push_back(std::move(cover));
  }
  auto tracks = client.albumTracks(ctx, album.collectionId);
  // A failed lookup fails the whole call and drops the album data gathered so far. A 404 or an
  // answer without songs only leaves the track list out, and the album is still found.
  if (!tracks) return tracks.error();
  if (!tracks->empty()) r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(*tracks);
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewITunesProvider(
    const std::vector<ITunesOption>& options) {
  iTunesProvider record;
  // Set before the options run, so that an option can replace it; if one clears it, the
  // constructor fills it in again.
  record.httpClient = enrich::SecureHTTPClient(kITunesTimeout);
  for (const auto& option : options) {
    // Calling an empty std::function throws, so empty options are skipped.
    if (option) option(record);
  }
  return std::make_shared<ITunesProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
