// The TMDB result builders: films, series, seasons and episodes, their
// credits and companies, pictures, videos, reviews and certifications; see
// provider.h.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "base/text.h"
#include "core/catalog.h"
#include "enrich/provider_helpers.h"
#include "tmdb/provider.h"
#include "tmdb/site.h"
#include "wikimedia/access.h"

namespace orvane::tmdb {

namespace {

// Every certification is read for this country.
constexpr std::string_view kCertificationCountry = "US";
// Counts related people made from the cast, not cast entries read, and applies only to related
// entities. The crew has no limit, and the people list takes the whole cast.
constexpr std::size_t kMaxRelatedCast = 40;
constexpr std::size_t kMaxVideos = 8;
constexpr std::size_t kMaxReviews = 5;

// Returns an owning copy, so the result may be moved into a record while the source document stays
// untouched.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::JsonArray textList(const std::vector<std::string>& texts) {
  base::JsonArray out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The attributes films and series share, each under its condition.
void setCommonAttrs(base::JsonObject& attrs, const std::string& title, const std::string& tagline,
                    int64_t voteCount, double popularity, const std::string& certification,
                    const std::vector<tmdbNamedItem>& keywords) {
  // An empty text or a count of zero is how a missing member reads after decoding, so such values
  // leave their key out instead of storing a blank.
  if (!title.empty()) attrs["title"] = title;
  if (!tagline.empty()) attrs["tagline"] = tagline;
  if (voteCount > 0) attrs["voteCount"] = voteCount;
  if (popularity > 0) attrs["popularity"] = popularity;
  if (!certification.empty()) attrs["certification"] = certification;
  // namesFromTMDb drops blank names, so keywords that are all blank leave the attribute out as
  // well.
  if (auto names = namesFromTMDb(keywords); !names.empty()) attrs["keywords"] = textList(names);
}

// The entity and relationship types of a role on a film or on a series.
struct CreditTypes {
  std::string_view role;
  // The order within the pair is relied on: relatedFromTMDbCredits reads index 0 as the entity
  // type and index 1 as the relationship type.
  std::string_view film[2];  // entity type, relationship type
  std::string_view series[2];
};
// The row order matters at the end: creditTypes falls back to the fifth row by its index, so
// inserting or reordering rows has to keep that index in step. A role added to tmdbCrewRole needs
// its own row here, or it takes the fallback types.
constexpr CreditTypes kCreditTypes[] = {
    {"actor", {"movies.actor", "movies.acted_in"}, {"tv.actor", "tv.acted_in"}},
    {"director", {"movies.director", "movies.directed"}, {"tv.director", "tv.directed"}},
    {"writer", {"movies.writer", "movies.wrote"}, {"tv.writer", "tv.wrote"}},
    {"composer", {"movies.composer", "movies.composed"}, {"tv.composer", "tv.composed"}},
    {"cinematographer",
     {"movies.cinematographer", "movies.cinematography"},
     {"tv.cinematographer", "tv.cinematography"}},
};

// The entity and relationship types of a role (one tmdbCrewRole gives, or
// "actor") on a film or on a series.
const std::string_view* creditTypes(std::string_view role, bool series) {
  // The pointer returned leads into the constant table, so it stays valid for the whole run and
  // callers need not copy the pair.
  for (const auto& t : kCreditTypes) {
    if (t.role == role) return series ? t.series : t.film;
  }
  // Reached only by a role that no row names, which then gets the cinematographer types; it also
  // keeps the result from ever being null.
  return series ? kCreditTypes[4].series : kCreditTypes[4].film;
}

// A similar or recommended title: a film or a series with its "tmdb"
// identifier, year and pictures.
enrich::RelatedEntity relatedTitle(const TMDbProvider& p, std::string_view relType,
                                   std::string_view entityType, std::string_view sitePath,
                                   int64_t id, const std::string& title, std::string_view date,
                                   std::string_view poster, std::string_view backdrop) {
  enrich::RelatedEntity rel;
  rel.name = title;
  rel.entityType = std::string(entityType);
  rel.relType = std::string(relType);
  rel.source = "tmdb";
  // The title is stored as given, both here and as the name; the callers trim it only to test that
  // it is not blank.
  rel.attrs["title"] = title;
  // Set without a condition, unlike the shared attributes of a full result, so the key is present
  // even when the date is empty.
  rel.attrs["year"] = enrich::parseTMDbYear(date);
  rel.externalIds.push_back(siteID("tmdb", id, sitePath));
  rel.artworkPaths = p.artFromPaths(poster, backdrop);
  return rel;
}

void addSimilarFilms(const TMDbProvider& p, std::vector<enrich::RelatedEntity>& out,
                     std::string_view relType, const tmdbMovieSearchResponse& films) {
  for (const auto& f : films.results) {
    // The identifier and the page link are both built from the id, so an entry whose id is missing
    // (zero) could not be told apart from others and is passed over, as is one with a blank title.
    if (f.id == 0 || base::TrimSpace(f.title).empty()) continue;
    out.push_back(relatedTitle(p, relType, "movies.movie", "/movie/", f.id, f.title, f.releaseDate,
                               f.posterPath, f.backdropPath));
  }
}

void addSimilarSeries(const TMDbProvider& p, std::vector<enrich::RelatedEntity>& out,
                      std::string_view relType, const tmdbTVSearchResponse& series) {
  for (const auto& s : series.results) {
    // The same rule as for films, with the series name in place of the title.
    if (s.id == 0 || base::TrimSpace(s.name).empty()) continue;
    out.push_back(relatedTitle(p, relType, "tv.show", "/tv/", s.id, s.name, s.firstAirDate,
                               s.posterPath, s.backdropPath));
  }
}

// Takes the second list by value so that a freshly built list is moved in and its entities are
// moved on, not copied.
void append(std::vector<enrich::RelatedEntity>& out, std::vector<enrich::RelatedEntity> more) {
  for (auto& r : more) out.push_back(std::move(r));
}

// Adds the "imdb" identifier of a title when value (trimmed) is an IMDb
// title identifier; false when it is not.
bool addIMDbTitleID(std::vector<core::ExternalID>& ids, std::string_view value) {
  // An empty result means the value is not a title identifier. The caller uses the false returned
  // then to try another member.
  const std::string imdb = wikimedia::imdbTitleID(base::TrimSpace(value));
  if (imdb.empty()) return false;
  ids.push_back(externalID("imdb", imdb, std::string(kIMDbSiteOrigin) + "/title/" + imdb + "/"));
  return true;
}

// The "tvdb" identifier of a series or episode (tab) when id is positive.
void addTVDBID(std::vector<core::ExternalID>& ids, int64_t id, std::string_view tab) {
  // Zero is the value of a missing "tvdb_id", so it must not become an identifier.
  if (id <= 0) return;
  const std::string tvdb = std::to_string(id);
  ids.push_back(externalID(
      "tvdb", tvdb, std::string(kTVDBSiteOrigin) + "/?tab=" + std::string(tab) + "&id=" + tvdb));
}

// The site path of a season, and of an episode of it.
std::string seasonPath(int64_t showId, int64_t season) {
  // Show 100 and season 2 give "/tv/100/season/2"; episodePath extends this with "/episode/5" for
  // episode 5.
  return "/tv/" + std::to_string(showId) + "/season/" + std::to_string(season);
}
std::string episodePath(int64_t showId, int64_t season, int64_t episode) {
  return seasonPath(showId, season) + "/episode/" + std::to_string(episode);
}

}  // namespace

// --- credits ---

std::vector<std::string> namesFromTMDb(const std::vector<tmdbNamedItem>& items) {
  // Keeps the order of the items and any repeated names; only names that are blank after trimming
  // are dropped.
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string name = trimmed(item.name);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Maps a free-text job to one of four crew roles, or to an empty string for a job that is not
// kept. Callers treat the empty string as a reason to skip the credit. The tests run from top to
// bottom and the first match wins.
std::string tmdbCrewRole(std::string_view job) {
  // The words looked for are ASCII, and no other letter lowers to one of
  // their letters: ASCII folding decides as full lower-casing, without a
  // copy.
  const std::string_view j = base::TrimSpace(job);
  auto has = [&](std::string_view s) { return base::ContainsFoldASCII(j, s); };
  // Equal length together with containment means equality without regard to case, so "WRITER"
  // passes and "Writers' Assistant" does not.
  auto is = [&](std::string_view s) { return j.size() == s.size() && has(s); };
  // Has to come before the director test: "Director of Photography" also contains "director" and
  // would otherwise be taken for a director.
  if (has("cinematographer") || has("director of photography")) return "cinematographer";
  if (has("director")) return "director";
  // "writer" and "story" must be the whole job, so "Story Editor" gives no role here, while
  // "screenplay" and "teleplay" may stand anywhere in it.
  if (is("writer") || has("screenplay") || is("story") || has("teleplay")) return "writer";
  if (has("composer") || has("music")) return "composer";
  return "";
}

namespace {

// The credits listed so far, found by name, role and character: an open
// table of positions in the list (a large cast takes no allocation per
// credit).
class CreditIndex {
 public:
  // Keeps a reference to the list, so the list must outlive the index. The second argument must be
  // an upper bound on the credits that will be added, since the table never grows.
  CreditIndex(const std::vector<enrich::Credit>& listed, std::size_t most) : listed_(listed) {
    // The size stays a power of two because contains wraps positions with a mask of size - 1, and
    // it is at least twice the bound so that a probe always meets an empty slot and ends. For 10
    // credits it goes from 16 to 32, as 16 is below 20.
    std::size_t size = 16;
    while (size < most * 2) size *= 2;
    slots_.assign(size, kEmpty);
  }

  // Whether the list holds the credit; when not, its slot is kept for add.
  bool contains(std::string_view name, std::string_view role, std::string_view character) {
    // The factors make the same text in different fields hash differently. A collision costs only
    // extra steps, because all three fields are compared before a match is reported.
    const std::hash<std::string_view> h;
    std::size_t at = (h(name) ^ (h(role) * 31) ^ (h(character) * 1009)) & (slots_.size() - 1);
    // Linear probing: each step moves one slot on and wraps at the end of the table. Entries are
    // never removed, so the first empty slot proves that the credit is not listed.
    for (; slots_[at] != kEmpty; at = (at + 1) & (slots_.size() - 1)) {
      const enrich::Credit& c = listed_[slots_[at]];
      if (c.name == name && c.role == role && c.character == character) return true;
    }
    // Remembered so that add need not hash again. Another call of contains overwrites it, so add
    // must follow directly on the call that returned false.
    free_ = at;
    return false;
  }
  // The credit just listed last, after contains said it was new.
  void add() { slots_[free_] = listed_.size() - 1; }

 private:
  // The largest std::size_t, which can never be a position in the list.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  // The slots hold positions rather than pointers, so the index would survive a reallocation of
  // the list.
  const std::vector<enrich::Credit>& listed_;
  std::vector<std::size_t> slots_;
  std::size_t free_ = 0;
};

}  // namespace

// Lists creators first, then cast, then crew, and keeps the first of any credits equal in name,
// role and character. A creator who is also in the crew as "Screenplay" is listed once as a
// writer, while an actor with two characters gets two credits. Creators are taken as they come, so
// the caller passes names already trimmed and not blank.
std::vector<enrich::Credit> peopleFromTMDbCredits(const std::vector<tmdbCastCredit>& cast,
                                                  const std::vector<tmdbCrewCredit>& crew,
                                                  const std::vector<std::string>& creators) {
  std::vector<enrich::Credit> out;
  // Each input gives at most one credit, so this sum bounds the list and serves as the capacity
  // the index needs.
  const std::size_t most = creators.size() + cast.size() + crew.size();
  out.reserve(most);
  CreditIndex seen(out, most);
  auto add = [&](std::string name, std::string role, std::string character) {
    // The lookup must come before the strings are moved into the list, and the push before
    // seen.add, which records the last position.
    if (seen.contains(name, role, character)) return;
    out.push_back(enrich::Credit{std::move(name), std::move(role), std::move(character), ""});
    seen.add();
  };
  for (const auto& name : creators) add(name, "writer", "");
  for (const auto& c : cast) {
    std::string name = trimmed(c.name);
    if (!name.empty()) add(std::move(name), "actor", trimmed(c.character));
  }
  for (const auto& c : crew) {
    std::string name = trimmed(c.name);
    std::string role = tmdbCrewRole(c.job);
    // Crew whose job maps to no role are left out. The character is empty, so two jobs of one
    // person that map to the same role merge into one credit.
    if (!name.empty() && !role.empty()) add(std::move(name), std::move(role), "");
  }
  return out;
}

// Makes one related entity per credit, cast before crew. Unlike peopleFromTMDbCredits it does not
// merge repeats, so someone credited for both "Screenplay" and "Story" appears twice. Any mode
// other than "tv" gets the film types.
std::vector<enrich::RelatedEntity> TMDbProvider::relatedFromTMDbCredits(
    std::string_view mode, const tmdbCredits& credits) const {
  const bool series = mode == "tv";
  std::vector<enrich::RelatedEntity> out;
  // An upper bound: crew without a known role are skipped below.
  out.reserve(std::min(credits.cast.size(), kMaxRelatedCast) + credits.crew.size());
  auto add = [&](std::string name, std::string_view role, std::string roleText,
                 std::string_view profilePath) {
    enrich::RelatedEntity rel;
    rel.name = std::move(name);
    const std::string_view* types = creditTypes(role, series);
    rel.entityType = std::string(types[0]);
    rel.relType = std::string(types[1]);
    // Holds the character for cast and stays empty for crew, whose role shows only in the entity
    // and relationship types.
    rel.role = std::move(roleText);
    rel.source = "tmdb";
    // Set for people and companies, but not for collections or similar titles.
    rel.reverse = true;
    if (std::string photo = imageURL(profilePath); !photo.empty()) {
      rel.artworkPaths.push_back(tmdbArt(core::kArtworkKindPhoto, std::move(photo)));
    }
    out.push_back(std::move(rel));
  };
  std::size_t castMade = 0;
  for (const auto& c : credits.cast) {
    // Compared with the entities made, so unnamed entries do not use up the limit: with 3 unnamed
    // among the first 43 cast entries, the 40 come from those 43.
    if (castMade == kMaxRelatedCast) break;
    std::string name = trimmed(c.name);
    if (name.empty()) continue;
    add(std::move(name), "actor", trimmed(c.character), c.profilePath);
    ++castMade;
  }
  for (const auto& c : credits.crew) {
    std::string name = trimmed(c.name);
    const std::string role = tmdbCrewRole(c.job);
    if (name.empty() || role.empty()) continue;
    add(std::move(name), role, "", c.profilePath);
  }
  return out;
}

std::vector<enrich::RelatedEntity> TMDbProvider::relatedCompanies(
    std::string_view mode, const std::vector<tmdbNamedItem>& items, std::string_view kind) const {
  // The film types are the default, and kind has an effect only in "tv" mode, where anything but
  // "network" is treated as a studio.
  std::string entityType = "movies.studio";
  std::string relType = "movies.produced";
  if (mode == "tv" && kind == "network") {
    entityType = "tv.network";
    relType = "tv.aired_on";
  } else if (mode == "tv") {
    entityType = "tv.studio";
    relType = "tv.produced";
  }
  std::vector<enrich::RelatedEntity> out;
  for (const auto& item : items) {
    std::string name = trimmed(item.name);
    if (name.empty()) continue;
    enrich::RelatedEntity rel;
    rel.entityType = entityType;
    rel.relType = relType;
    rel.source = "tmdb";
    rel.reverse = true;
    rel.attrs["name"] = name;
    if (!item.originCountry.empty()) rel.attrs["countryCode"] = item.originCountry;
    // The name serves as the caption here and as an attribute above, so it may be moved into the
    // entity only after both.
    rel.artworkPaths = logoArt(item.logoPath, name);
    // An item without an id is still listed, by name alone.
    if (item.id > 0) rel.externalIds.push_back(siteID("tmdb.company", item.id, "/company/"));
    rel.name = std::move(name);
    out.push_back(std::move(rel));
  }
  return out;
}

// --- films and series ---

enrich::Result TMDbProvider::movieResult(const tmdbMovieDetail& d) const {
  enrich::Result r;
  // Assigns the whole attribute object, so it has to come before the calls and lines that add
  // single attributes.
  r.attrs = tmdbVideoAttrs(d.videos.results);
  setCommonAttrs(r.attrs, d.title, d.tagline, d.voteCount, d.popularity,
                 movieCertification(d.releaseDates.results, kCertificationCountry),
                 d.keywords.keywords);
  if (d.runtime > 0) r.attrs["runtime"] = d.runtime;
  if (!d.originalLanguage.empty()) r.attrs["language"] = d.originalLanguage;

  r.overview = trimmed(d.overview);
  r.genres = namesFromTMDb(d.genres);
  r.studios = namesFromTMDb(d.productionCompanies);
  r.year = enrich::parseTMDbYear(d.releaseDate);
  // Passed on even when zero, unlike the vote count, which becomes an attribute only when
  // positive.
  r.rating = d.voteAverage;
  r.people = peopleFromTMDbCredits(d.credits.cast, d.credits.crew, {});
  // The document's own poster and backdrop go first, and the longer image lists follow them.
  r.artworkPaths = artFromImages(artFromPaths(d.posterPath, d.backdropPath), d.images);
  r.texts = textsFromTMDbReviews(d.reviews.results);

  r.related = relatedFromTMDbCredits("movies", d.credits);
  append(r.related, relatedCompanies("movies", d.productionCompanies, "studio"));
  // The member is null for a film outside any collection, so presence is tested before the id and
  // the name.
  if (const auto& c = d.belongsToCollection; c && c->id > 0 && !base::TrimSpace(c->name).empty()) {
    enrich::RelatedEntity rel;
    rel.name = c->name;
    rel.entityType = "movies.collection";
    rel.relType = "movies.in_collection";
    rel.source = "tmdb";
    rel.attrs["title"] = c->name;
    rel.externalIds.push_back(siteID("tmdb.collection", c->id, "/collection/"));
    rel.artworkPaths = artFromPaths(c->posterPath, c->backdropPath);
    r.related.push_back(std::move(rel));
  }
  addSimilarFilms(*this, r.related, "similar", d.similar);
  // A film found in both answers is listed twice, once under each relationship type.
  addSimilarFilms(*this, r.related, "recommended", d.recommendations);

  r.externalIds.push_back(siteID("tmdb", d.id, "/movie/"));
  // The first of the two members that holds an IMDb title identifier.
  if (!addIMDbTitleID(r.externalIds, d.imdbId)) addIMDbTitleID(r.externalIds, d.externalIds.imdbId);
  return r;
}

enrich::Result TMDbProvider::tvResult(const tmdbTVDetail& d) const {
  enrich::Result r;
  r.attrs = tmdbVideoAttrs(d.videos.results);
  setCommonAttrs(r.attrs, d.name, d.tagline, d.voteCount, d.popularity,
                 tvCertification(d.contentRatings.results, kCertificationCountry),
                 d.keywords.results);
  if (!d.lastAirDate.empty()) r.attrs["lastAirDate"] = d.lastAirDate;
  if (!d.status.empty()) r.attrs["status"] = d.status;
  if (d.numberOfSeasons > 0) r.attrs["seasonCount"] = d.numberOfSeasons;
  if (d.numberOfEpisodes > 0) r.attrs["episodeCount"] = d.numberOfEpisodes;
  // Only the first run time counts, even when it is not positive.
  if (!d.episodeRunTime.empty() && d.episodeRunTime.front() > 0) {
    r.attrs["runtime"] = d.episodeRunTime.front();
  }

  // Aggregate credits stand in, crew and all, when the plain cast is empty.
  const tmdbCredits& credits =
      d.credits.cast.empty() && !d.aggregateCredits.cast.empty() ? d.aggregateCredits : d.credits;
  r.overview = trimmed(d.overview);
  r.genres = namesFromTMDb(d.genres);
  // Networks and production companies share the one studios field here; the related entities below
  // keep them apart by kind.
  r.studios = enrich::unionStrings(namesFromTMDb(d.networks), namesFromTMDb(d.productionCompanies));
  r.year = enrich::parseTMDbYear(d.firstAirDate);
  r.rating = d.voteAverage;
  // Creators enter the people list as writers. The related entities come from cast and crew only,
  // so a creator missing from the crew gets none.
  r.people = peopleFromTMDbCredits(credits.cast, credits.crew, namesFromTMDb(d.createdBy));
  r.artworkPaths = artFromImages(artFromPaths(d.posterPath, d.backdropPath), d.images);
  r.texts = textsFromTMDbReviews(d.reviews.results);

  // Uses the same chosen credits as the people list, so both describe the same cast and crew.
  r.related = relatedFromTMDbCredits("tv", credits);
  append(r.related, relatedCompanies("tv", d.networks, "network"));
  append(r.related, relatedCompanies("tv", d.productionCompanies, "studio"));
  addSimilarSeries(*this, r.related, "similar", d.similar);
  addSimilarSeries(*this, r.related, "recommended", d.recommendations);

  r.externalIds.push_back(siteID("tmdb", d.id, "/tv/"));
  addIMDbTitleID(r.externalIds, d.externalIds.imdbId);
  addTVDBID(r.externalIds, d.externalIds.tvdbId, "series");
  return r;
}

// --- seasons and episodes ---

enrich::Result TMDbProvider::tvSeasonResult(int64_t showId, const tmdbSeasonDetail& d) const {
  enrich::Result r;
  if (!d.name.empty()) r.attrs["title"] = d.name;
  if (!d.airDate.empty()) r.attrs["air_date"] = d.airDate;
  // Zero is a real season number, used by TMDB for specials, so only negative numbers are refused.
  if (d.seasonNumber >= 0) r.attrs["season"] = d.seasonNumber;
  if (!d.episodes.empty()) {
    r.attrs["episodeCount"] = static_cast<int64_t>(d.episodes.size());
    // Set only when the document brought episodes, so an empty list leaves no mark of a finished
    // batch.
    r.attrs["tvEpisodeBatchChecked"] = true;
  }
  r.overview = trimmed(d.overview);
  r.people = peopleFromTMDbCredits(d.credits.cast, d.credits.crew, {});
  r.related = relatedFromTMDbCredits("tv", d.credits);
  // A season has no backdrop path of its own; the empty string makes artFromPaths add a poster at
  // most. Backdrops can still come from the image lists.
  r.artworkPaths = artFromImages(artFromPaths(d.posterPath, ""), d.images);
  r.externalIds.push_back(
      externalID("tmdb.season", std::to_string(d.id), siteURL(seasonPath(showId, d.seasonNumber))));
  // The season number goes along as the fallback for episodes that do not carry their own.
  r.tvEpisodes = tvEpisodeSummaries(showId, d.seasonNumber, d.episodes);
  return r;
}

std::vector<enrich::TVEpisode> TMDbProvider::tvEpisodeSummaries(
    int64_t showId, int64_t season, const std::vector<tmdbEpisodeItem>& episodes) const {
  std::vector<enrich::TVEpisode> out;
  for (const auto& e : episodes) {
    // Zero is what a missing episode number reads as, and the number is needed for both the
    // attributes and the page link.
    if (e.episodeNumber <= 0) continue;
    // The episode's own season wins when positive, then the season passed in, then zero: 0 with a
    // passed 3 gives 3, and 0 with a passed -1 gives 0.
    const int64_t s = e.seasonNumber > 0 ? e.seasonNumber : (season > 0 ? season : 0);
    enrich::TVEpisode ep;
    ep.season = s;
    ep.episode = e.episodeNumber;
    ep.title = trimmed(e.name);
    ep.overview = trimmed(e.overview);
    ep.airDate = trimmed(e.airDate);
    ep.runtime = e.runtime;
    ep.rating = e.voteAverage;
    ep.attrs["season"] = s;
    ep.attrs["episode"] = e.episodeNumber;
    // The attributes keep the texts as received, while the fields above hold trimmed copies.
    if (!e.name.empty()) ep.attrs["title"] = e.name;
    if (!e.airDate.empty()) ep.attrs["air_date"] = e.airDate;
    if (e.runtime > 0) ep.attrs["runtime"] = e.runtime;
    // The link is built from the season settled above, so it agrees with the season stored in the
    // summary.
    if (e.id > 0) {
      ep.externalIds.push_back(externalID("tmdb", std::to_string(e.id),
                                          siteURL(episodePath(showId, s, e.episodeNumber))));
    }
    if (std::string still = imageURL(e.stillPath); !still.empty()) {
      ep.artworkPaths.push_back(tmdbArt(core::kArtworkKindThumbnail, std::move(still), e.name));
    }
    out.push_back(std::move(ep));
  }
  return out;
}

enrich::Result TMDbProvider::tvEpisodeResult(int64_t showId, int64_t season, int64_t episode,
                                             const tmdbEpisodeDetail& d) const {
  enrich::Result r;
  // Season and episode are the caller's numbers, not those in the document, and the page link
  // below uses the same pair.
  r.attrs["season"] = season;
  r.attrs["episode"] = episode;
  if (!d.name.empty()) r.attrs["title"] = d.name;
  if (!d.airDate.empty()) r.attrs["air_date"] = d.airDate;
  if (d.runtime > 0) r.attrs["runtime"] = d.runtime;
  if (d.voteCount > 0) r.attrs["voteCount"] = d.voteCount;
  r.overview = trimmed(d.overview);
  r.year = enrich::parseTMDbYear(d.airDate);
  r.rating = d.voteAverage;
  r.people = peopleFromTMDbCredits(d.credits.cast, d.credits.crew, {});
  r.related = relatedFromTMDbCredits("tv", d.credits);
  r.externalIds.push_back(
      externalID("tmdb", std::to_string(d.id), siteURL(episodePath(showId, season, episode))));
  addIMDbTitleID(r.externalIds, d.externalIds.imdbId);
  addTVDBID(r.externalIds, d.externalIds.tvdbId, "episode");
  // The episode's own still goes in before the image lists, so it stays first among the pictures.
  if (std::string still = imageURL(d.stillPath); !still.empty()) {
    r.artworkPaths.push_back(tmdbArt(core::kArtworkKindThumbnail, std::move(still), d.name));
  }
  // The list is moved in and comes back extended, so the still is kept and not copied.
  r.artworkPaths = artFromImages(std::move(r.artworkPaths), d.images);
  return r;
}

// --- pictures ---

std::string TMDbProvider::imageURL(std::string_view path) const {
  const std::string_view p = base::TrimSpace(path);
  // An empty result stands for "no picture", and the callers in this file test for it before they
  // add artwork.
  if (p.empty()) return "";
  // A complete address is kept as it is; only a relative path is joined to the image base.
  if (p.starts_with("http://") || p.starts_with("https://")) return std::string(p);
  // Slashes are trimmed from the end of the base and one is added only if the path lacks it, so
  // "/a.jpg" and "a.jpg" give the same address with a single slash between.
  const std::string_view base = base::TrimTrailingSlashes(p_.imageBase);
  std::string out;
  out.reserve(base.size() + 1 + p.size());
  out.append(base);
  if (!p.starts_with('/')) out.push_back('/');
  out.append(p);
  return out;
}

std::vector<enrich::Art> TMDbProvider::artFromPaths(std::string_view posterPath,
                                                    std::string_view backdropPath) const {
  std::vector<enrich::Art> out;
  if (std::string poster = imageURL(posterPath); !poster.empty()) {
    out.push_back(tmdbArt(core::kArtworkKindPoster, std::move(poster)));
  }
  if (std::string backdrop = imageURL(backdropPath); !backdrop.empty()) {
    out.push_back(tmdbArt(core::kArtworkKindBackdrop, std::move(backdrop)));
  }
  return out;
}

// Appends to the list it is given and returns it, in the fixed order posters, backdrops, logos.
// Repeats are not removed, so a poster already added from the main path may appear again.
std::vector<enrich::Art> TMDbProvider::artFromImages(std::vector<enrich::Art> out,
                                                     const tmdbImages& images) const {
  // Pointers keep the image lists from being copied into the pairs.
  const std::pair<std::string_view, const std::vector<tmdbImage>*> lists[] = {
      {core::kArtworkKindPoster, &images.posters},
      {core::kArtworkKindBackdrop, &images.backdrops},
      {core::kArtworkKindLogo, &images.logos}};
  for (const auto& [kind, list] : lists) {
    for (const auto& image : *list) {
      if (std::string url = imageURL(image.filePath); !url.empty()) {
        out.push_back(tmdbArt(kind, std::move(url)));
      }
    }
  }
  return out;
}

std::vector<enrich::Art> TMDbProvider::logoArt(std::string_view path,
                                               std::string_view caption) const {
  std::vector<enrich::Art> out;
  if (std::string url = imageURL(path); !url.empty()) {
    out.push_back(tmdbArt(core::kArtworkKindLogo, std::move(url), std::string(caption)));
  }
  return out;
}

// --- videos, reviews, certifications ---

base::JsonObject tmdbVideoAttrs(const std::vector<tmdbVideo>& videos) {
  base::JsonArray list;
  for (const auto& v : videos) {
    // Tests the entries made, so videos without a key do not count towards the limit.
    if (list.size() == kMaxVideos) break;
    if (base::TrimSpace(v.key).empty()) continue;
    // Stays empty for any site but YouTube; such a video is still listed with its name, site and
    // type.
    std::string url;
    if (base::EqualFold(v.site, "YouTube")) {
      // The key goes through the form encoder rather than plain joining; the key abc gives
      // "/watch?v=abc" after the origin.
      url = std::string(kYouTubeOrigin) + "/watch?" + enrich::formQuery({{"v", v.key}});
    }
    list.push_back(
        base::JsonObject{{"name", v.name}, {"site", v.site}, {"type", v.type}, {"url", url}});
  }
  base::JsonObject out;
  // Without usable videos the key is absent, not an empty list.
  if (!list.empty()) out["videos"] = std::move(list);
  return out;
}

std::vector<enrich::TextBlock> textsFromTMDbReviews(const std::vector<tmdbReview>& reviews) {
  std::vector<enrich::TextBlock> out;
  for (const auto& review : reviews) {
    // Counts the blocks made, so reviews with blank text do not take up a place.
    if (out.size() == kMaxReviews) break;
    std::string text = trimmed(review.content);
    if (text.empty()) continue;
    enrich::TextBlock block;
    block.kind = "review";
    block.text = std::move(text);
    block.source = std::string(kTMDbSourceLabel);
    // A review whose link is not a web address keeps its text and author and only loses the link.
    if (enrich::isWebURL(review.url)) block.url = review.url;
    block.author = review.author;
    out.push_back(std::move(block));
  }
  return out;
}

namespace {

// Normalises the code alone: want must already be trimmed and in upper case, as both callers make
// it. " us " then matches "US".
bool sameCountry(std::string_view code, std::string_view want) {
  return base::ToUpperSimple(base::TrimSpace(code)) == want;
}

}  // namespace

std::string movieCertification(const std::vector<tmdbReleaseCountry>& countries,
                               std::string_view country) {
  const std::string want = base::ToUpperSimple(base::TrimSpace(country));
  for (const auto& c : countries) {
    if (!sameCountry(c.iso31661, want)) continue;
    // Takes the first certification that is not blank, so release entries of "" and then "PG-13"
    // give "PG-13". If all are blank, the search goes on to any later entry for the same country.
    for (const auto& date : c.releaseDates) {
      std::string cert = trimmed(date.certification);
      if (!cert.empty()) return cert;
    }
  }
  return "";
}

std::string tvCertification(const std::vector<tmdbContentRating>& ratings,
                            std::string_view country) {
  const std::string want = base::ToUpperSimple(base::TrimSpace(country));
  for (const auto& r : ratings) {
    // The first entry for the country decides, even when its rating is blank; unlike the film
    // search, this one does not look further.
    if (sameCountry(r.iso31661, want)) return trimmed(r.rating);
  }
  return "";
}

}  // namespace orvane::tmdb
