/*
 * Enriches local albums and artists from a MusicBrainz store and a Discogs store, and can work
 * with only one of them. Enrich picks the album or the artist path by entity type; each path
 * gathers into one Result and returns an empty optional when nothing was found. For an album
 * MusicBrainz goes first, because its match decides whether Discogs is asked at all and which
 * values are still open. An artist is looked up by identifier, and by name only when it has none.
 * The free functions turn JSON attributes into track hints and store records into result values.
 */
#include "musicproviders/local_music.h"

#include <cmath>
#include <initializer_list>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "musicproviders/discogs_provider.h"
#include "musicproviders/musicbrainz_results.h"

namespace orvane::musicproviders {

namespace {

using enrich::Result;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A number in any form cut toward zero; 0 beyond the signed 64-bit range.
int64_t wholeNumber(const base::JsonValue& v) {
  const double f = std::trunc(enrich::floatFromAny(v));
  // Converting a double outside the int64_t range is undefined behaviour. The bound of 9.2e18 lies
  // just inside 2^63, about 9.22e18, and the first test removes NaN and infinities.
  if (!std::isfinite(f) || f >= 9.2e18 || f <= -9.2e18) return 0;
  return static_cast<int64_t>(f);
}

// An absent attribute and a stored 0 look the same to the caller; enrichAlbum takes a year of 0 as
// unknown.
int64_t wholeAttr(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  return v == nullptr ? 0 : wholeNumber(*v);
}

// The value of the first of keys that o holds, even when it reads as 0.
int64_t firstPresent(const base::JsonObject& o, std::initializer_list<std::string_view> keys) {
  // Presence decides, not the value: for the keys "pos" and "trackNo", {"pos": 0, "trackNo": 5}
  // gives 0.
  for (std::string_view key : keys) {
    if (const base::JsonValue* v = o.if_contains(key)) return wholeNumber(*v);
  }
  return 0;
}

// The trimmed text under key when it is a text that is not blank.
std::string titleMember(const base::JsonObject& o, std::string_view key) {
  const base::JsonValue* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return trimmed(std::string_view(v->as_string()));
}

// The kind becomes the provider name of the identifier, while page selects the sort of Discogs
// page for the link, as in "discogs.master" with "master".
core::ExternalID discogsExternalID(std::string_view kind, std::string_view page, int64_t id) {
  core::ExternalID e;
  e.provider = std::string(kind);
  e.externalId = std::to_string(id);
  e.url = discogsPageURL(page, id);
  return e;
}

// A blank value leaves the attribute as it was, so a sparse record can't wipe out a value set
// earlier.
void setTrimmedAttr(Result& r, std::string_view key, std::string_view value) {
  std::string v = trimmed(value);
  if (!v.empty()) r.attrs[key] = std::move(v);
}

// Genres are joined with those already in r, whereas a non-blank attribute replaces an earlier
// value under its key.
void mergeMBArtist(Result& r, const mbds::Artist& a) {
  r.genres = enrich::unionStrings(r.genres, a.Genres);
  setTrimmedAttr(r, "artistType", a.Type);
  setTrimmedAttr(r, "began", a.Begin);
  setTrimmedAttr(r, "ended", a.End);
  setTrimmedAttr(r, "origin", a.Area);
  if (!a.MBID.empty()) r.externalIds.push_back(mbExternalID("musicbrainz", "artist", a.MBID));
}

void mergeDiscogsArtist(Result& r, const discogsds::Artist& a) {
  std::string profile = cleanDiscogsText(a.Profile);
  if (!profile.empty()) {
    // Copied here first, because the text block below moves the profile away.
    r.overview = profile;
    r.texts.push_back(enrich::TextBlock{.kind = "bio",
                                        .text = std::move(profile),
                                        .source = "Discogs",
                                        .url = discogsPageURL("artist", a.ID)});
  }
  setTrimmedAttr(r, "realName", a.RealName);
  r.externalIds.push_back(discogsExternalID("discogs.artist", "artist", a.ID));
}

}  // namespace

// The name is written in any case, the other members only when they hold something. An entry
// without "mbid" is thus an artist known by name alone.
base::JsonObject localMainArtistValue(const LocalMainArtist& a) {
  base::JsonObject o;
  if (!a.mbid.empty()) o["mbid"] = a.mbid;
  o["name"] = a.name;
  if (!a.creditedName.empty()) o["creditedName"] = a.creditedName;
  if (!a.joinPhrase.empty()) o["joinPhrase"] = a.joinPhrase;
  return o;
}

// Accepts several spellings of the member names. Items that are not objects or have no title are
// skipped, and a missing number becomes 0, so the list can be shorter than the attribute's array.
std::vector<mbds::TrackHint> localAlbumTrackHints(const base::JsonObject& attrs) {
  std::vector<mbds::TrackHint> hints;
  const base::JsonValue* v = attrs.if_contains(kLocalAlbumTracksAttr);
  if (v == nullptr || !v->is_array()) return hints;
  for (const base::JsonValue& item : v->as_array()) {
    if (!item.is_object()) continue;
    const base::JsonObject& o = item.as_object();
    std::string title = titleMember(o, "title");
    // Unlike the numbers below, a title that is present but blank does not end the search; the
    // second spelling is still tried.
    if (title.empty()) title = titleMember(o, "Title");
    if (title.empty()) continue;
    hints.push_back(mbds::TrackHint{
        .Disc = firstPresent(o, {"disc", "Disc"}),
        .Pos = firstPresent(o, {"pos", "Pos", "trackNo", "track_no"}),
        .Title = std::move(title),
        .LengthMs = firstPresent(o, {"lengthMs", "LengthMs", "length_ms"}),
    });
  }
  return hints;
}

// Tracks without a recording identifier are left out, and the others keep their own disc and
// position. If the second of three tracks has none, the entries have positions 1 and 3.
std::vector<enrich::MBTracklistEntry> mbTracklistEntries(const std::vector<mbds::Track>& tracks) {
  std::vector<enrich::MBTracklistEntry> out;
  for (const mbds::Track& t : tracks) {
    std::string rid = trimmed(t.RecordingMBID);
    if (rid.empty()) continue;
    out.push_back(enrich::MBTracklistEntry{.disc = t.Disc,
                                           .pos = t.Pos,
                                           .title = trimmed(t.Title),
                                           .lengthMs = t.LengthMs,
                                           .recMbid = std::move(rid),
                                           .provider = "musicbrainz.recording"});
  }
  return out;
}

// The outcome is either found or not found; no error is made here. Other entity types leave r
// empty and so end as not found.
base::Result<enrich::Outcome> localMusicProvider::Enrich(const base::Context& ctx,
                                                         const enrich::Input& in) const {
  std::optional<Result> r;
  if (in.entityType == "music.album") {
    r = enrichAlbum(ctx, in);
  } else if (in.entityType == "music.artist") {
    r = enrichArtist(ctx, in);
  }
  if (!r) return enrich::NotFound();
  return enrich::Found(std::move(*r));
}

// One store is enough to take part, since the lookups check each store before they use it.
bool localMusicProvider::ForMode(std::string_view mode) const {
  return mode == "music" && (discogs_ || mb_);
}

// Looks at the type only; a missing title or artist is dealt with in the lookups.
bool localMusicProvider::WantsInput(const enrich::Input& in) const {
  return in.entityType == "music.album" || in.entityType == "music.artist";
}

// Keeps each credit that has a name, in the given order, which the join phrases depend on. A
// doubtful identifier is dropped, but its artist stays.
std::vector<LocalMainArtist> localMusicProvider::verifiedMainArtists(
    const base::Context& ctx, const std::vector<mbds::ArtistCredit>& credits) const {
  std::vector<LocalMainArtist> out;
  for (const mbds::ArtistCredit& c : credits) {
    if (base::TrimSpace(c.Name).empty()) continue;
    std::string mbid = trimmed(c.MBID);
    if (!mbid.empty()) {
      // The check uses the name as credited on the album, and the artist's own name only when no
      // credited name is given.
      std::string_view asked = base::TrimSpace(c.CreditedName);
      if (asked.empty()) asked = base::TrimSpace(c.Name);
      const mbds::ArtistNameMatch m =
          mb_ ? mb_->ArtistNameMatchesMBID(ctx, asked, mbid) : mbds::ArtistNameMatch{};
      // Both answers must be positive for the identifier to stay; otherwise the credit goes on by
      // name alone.
      if (!m.exists || !m.belongs) mbid.clear();
    }
    out.push_back(LocalMainArtist{.mbid = std::move(mbid),
                                  .name = c.Name,
                                  .creditedName = c.CreditedName,
                                  .joinPhrase = c.JoinPhrase});
  }
  return out;
}

// Returns false and leaves r untouched when no credit has a name. The track-based lookup in
// enrichAlbum needs this answer, as the artists may be all it finds.
bool localMusicProvider::setMainArtists(const base::Context& ctx, Result& r,
                                        const std::vector<mbds::ArtistCredit>& credits) const {
  const std::vector<LocalMainArtist> artists = verifiedMainArtists(ctx, credits);
  if (artists.empty()) return false;
  base::JsonArray list;
  list.reserve(artists.size());
  for (const LocalMainArtist& a : artists) list.emplace_back(localMainArtistValue(a));
  r.attrs["mainArtists"] = std::move(list);
  return true;
}

std::optional<Result> localMusicProvider::enrichAlbum(const base::Context& ctx,
                                                      const enrich::Input& in) const {
  // This is the album's own year, kept apart from the lookup year below. It later decides whether
  // a store's year may be filled in.
  const int64_t year = in.year != 0 ? in.year : wholeAttr(in.attrs, "year");
  std::string title = enrich::stringAttr(in.attrs, "title");
  if (title.empty()) title = trimmed(in.title);
  const enrich::TitleYear lookup = enrich::albumLookupTitleYear(title, year);
  const std::string artist =
      trimmed(enrich::stripZeroWidth(enrich::stringAttr(in.attrs, "artist")));
  const std::vector<mbds::TrackHint> hints = localAlbumTrackHints(in.attrs);
  const bool reliable = mbds::reliableTrackHints(hints);
  if (base::TrimSpace(lookup.title).empty()) return std::nullopt;
  // Without an artist, the title alone is too weak to search with, so the track hints have to be
  // reliable.
  if (artist.empty() && !reliable) return std::nullopt;
  const int64_t trackCount = wholeAttr(in.attrs, "trackCount");

  Result r;
  bool found = false;
  bool matched = false;
  // Reliable hints MusicBrainz does not confirm keep Discogs out: its
  // match by artist and title alone would overrule the album's own tracks.
  bool hintsReliable = false;
  if (mbReady()) {
    std::optional<mbds::ReleaseGroup> group;
    if (!hints.empty()) {
      // Set only when MusicBrainz is really asked. If that store is not ready, reliable hints do
      // not shut out Discogs.
      hintsReliable = reliable;
      group = mb_->MatchReleaseGroupWithTracks(ctx, artist, lookup.title, lookup.year, trackCount,
                                               hints);
    } else {
      group = mb_->MatchReleaseGroup(ctx, artist, lookup.title, lookup.year, trackCount);
    }
    if (group) {
      matched = true;
      found = true;
      r.genres = enrich::unionStrings(r.genres, group->Genres);
      if (!group->MBID.empty()) {
        r.externalIds.push_back(
            mbExternalID("musicbrainz.release_group", "release-group", group->MBID));
      }
      // An album that already has a year keeps it; the store's year only fills a gap.
      if (group->FirstYear > 0 && year == 0) r.year = group->FirstYear;
      setTrimmedAttr(r, "releaseDate", group->FirstReleaseDate);
      setTrimmedAttr(r, "primaryType", group->PrimaryType);
      if (!group->ArtistCredits.empty()) setMainArtists(ctx, r, group->ArtistCredits);
      if (group->Release) {
        const mbds::Release& rel = *group->Release;
        enrich::appendUniqueString(r.labels, rel.Label);
        if (!rel.CatNo.empty()) r.attrs["catalogNumber"] = rel.CatNo;
        // The matched release does not supply its tracks here, so they are fetched separately by
        // its identifier.
        const auto entries = mbTracklistEntries(mb_->ReleaseTracks(ctx, rel.MBID));
        if (!entries.empty()) r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(entries);
      }
    }
  }
  // Even without a matching release group, the tracks can identify the main artists, and that
  // alone counts as found. matched stays false, so reliable hints still keep Discogs out
  // afterwards.
  if (!matched && !hints.empty() && mbReady()) {
    if (auto credits = mb_->MatchArtistCreditsByTracks(ctx, lookup.title, lookup.year, hints)) {
      if (setMainArtists(ctx, r, *credits)) found = true;
    }
  }
  // Hints that are present but not reliable do not block Discogs. An album without an artist never
  // gets here, because this match needs the name.
  if (!artist.empty() && (!hintsReliable || matched) && discogsReady()) {
    if (auto rel = discogs_->MatchRelease(ctx, artist, lookup.title, lookup.year, trackCount)) {
      found = true;
      std::vector<std::string> tags = rel->Genres;
      tags.insert(tags.end(), rel->Styles.begin(), rel->Styles.end());
      r.genres = enrich::unionStrings(r.genres, tags);
      enrich::appendUniqueString(r.labels, rel->Label);
      // The catalogue number from MusicBrainz stands and Discogs only fills a gap; genres and
      // labels are instead added to those already found.
      if (!rel->CatNo.empty() && !r.attrs.contains("catalogNumber")) {
        r.attrs["catalogNumber"] = rel->CatNo;
      }
      if (rel->Year > 0 && year == 0 && r.year == 0) r.year = rel->Year;
      if (rel->ID > 0)
        r.externalIds.push_back(discogsExternalID("discogs.release", "release", rel->ID));
      if (rel->MasterID > 0) {
        r.externalIds.push_back(discogsExternalID("discogs.master", "master", rel->MasterID));
      }
    }
  }
  if (!found) return std::nullopt;
  return r;
}

// With MusicBrainz ready, more than one candidate makes a name ambiguous, so a count up to 2 tells
// enough. Without it, a single word of fewer than five characters is taken as ambiguous: "Echo"
// is, "Ember" and "The Echo" are not. An empty name would pass, which is why the caller tests for
// it first.
bool localMusicProvider::artistNameAmbiguous(const base::Context& ctx,
                                             std::string_view name) const {
  if (mbReady()) return mb_->ArtistCandidateCount(ctx, name, 2) > 1;
  const std::vector<std::string_view> words = base::Fields(name);
  return words.size() == 1 && base::RuneCount(words.front()) < 5;
}

std::optional<Result> localMusicProvider::enrichArtist(const base::Context& ctx,
                                                       const enrich::Input& in) const {
  const std::string name = trimmed(enrich::stripZeroWidth(base::TrimSpace(in.title)));
  // The specific provider name is tried before the general one, here and for Discogs.
  std::string mbid = enrich::externalValue(in.externalIds, "musicbrainz.artist");
  if (mbid.empty()) mbid = enrich::externalValue(in.externalIds, "musicbrainz");
  std::string discogsValue = enrich::externalValue(in.externalIds, "discogs.artist");
  if (discogsValue.empty()) discogsValue = enrich::externalValue(in.externalIds, "discogs");
  // A result of 0 or less counts as having no Discogs identifier, which leaves the lookup by name
  // open.
  const int64_t discogsID = enrich::parsePositiveInt(discogsValue);

  Result r;
  bool found = false;
  // The two identifiers are followed independently, and both records may end up in the same
  // result.
  if (!mbid.empty() && mbReady()) {
    if (auto a = mb_->ArtistByMBID(ctx, mbid)) {
      mergeMBArtist(r, *a);
      found = true;
    }
  }
  if (discogsID > 0 && discogsReady()) {
    if (auto a = discogs_->ArtistByID(ctx, discogsID)) {
      mergeDiscogsArtist(r, *a);
      found = true;
    }
  }
  // An artist with an identifier is never looked up by name: a name that
  // the identifier contradicts would bring in a namesake.
  if (mbid.empty() && discogsID <= 0) {
    // The ambiguity check comes before either store is searched by name, so a name shared by
    // several artists brings in nothing.
    if (name.empty() || artistNameAmbiguous(ctx, name)) return std::nullopt;
    // The two merges write different attributes, so asking Discogs first affects only the order of
    // the external identifiers.
    if (discogsReady()) {
      if (auto a = discogs_->Artist(ctx, name)) {
        mergeDiscogsArtist(r, *a);
        found = true;
      }
    }
    if (mbReady()) {
      if (auto a = mb_->ArtistByName(ctx, name)) {
        mergeMBArtist(r, *a);
        found = true;
      }
    }
  }
  // A MusicBrainz record can be found and still add nothing when its fields are blank, so found
  // alone is not enough.
  if (!found || !enrich::resultHasAnything(r)) return std::nullopt;
  return r;
}

// Either store may be null; with both null, ForMode answers false for every mode.
std::shared_ptr<const enrich::Provider> NewLocalMusicProvider(
    std::shared_ptr<discogsds::Store> discogs, std::shared_ptr<mbds::Store> mb) {
  return std::make_shared<localMusicProvider>(std::move(discogs), std::move(mb));
}

}  // namespace orvane::musicproviders
