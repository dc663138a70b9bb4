/*
 * Answers enrichment requests for films, series and episodes from the local IMDb store. Enrich
 * checks the store, then sends the entity by its type to enrichTitle or enrichEpisode, which pick
 * at most one title and let titleResult or episodeResult turn it into a result with credits. Each
 * decision ends in one of three ways: a found result, nothing, or a found result that only asks
 * for a review. The private methods use the store without checking it, so they must be reached
 * through Enrich.
 */
#include "enrich/imdb_datasets.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "episodetitle/episodetitle.h"

namespace orvane::enrich {

namespace {

// These two lists decide whether a looked-up title suits the entity. "tvEpisode" is in neither, so
// an episode's identifier on a film or show leads to a review.
constexpr std::string_view kFilmTypes[] = {"movie", "short", "video", "tvMovie", "tvSpecial"};
constexpr std::string_view kSeriesTypes[] = {"tvSeries", "tvMiniSeries", "tvShort"};

template <size_t N>
bool typeIn(std::string_view type, const std::string_view (&types)[N]) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

bool isIMDbProvider(std::string_view provider) {
  return base::EqualFold(base::TrimSpace(provider), "imdb");
}

// An attribute as a whole number, cut toward zero; 0 when it is missing.
int64_t wholeAttr(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  if (v == nullptr) return 0;
  const double f = std::trunc(floatFromAny(*v));
  // The range is tested before the cast because converting a double that int64_t can't hold is
  // undefined. The limit 9.2e18 lies just under 2^63, about 9.223e18; NaN and infinities also
  // become 0.
  if (!std::isfinite(f) || f >= 9.2e18 || f <= -9.2e18) return 0;
  return static_cast<int64_t>(f);
}

core::ExternalID imdbExternalID(std::string_view tconst) {
  core::ExternalID id;
  id.provider = "imdb";
  id.externalId = std::string(tconst);
  id.url = std::string(imdbds::kIMDbSiteOrigin) + "/title/" + std::string(tconst) + "/";
  return id;
}

// The answer goes out as found, not as a miss, so that the reason reaches the caller.
Outcome review(std::string_view reason) {
  Result r;
  r.needsReview = std::string(reason);
  return Found(std::move(r));
}

// The rating and its votes, when the title has a rating.
void setRating(Result& r, const imdbds::Title& t) {
  // A rating of 0 or less counts as none, and the votes are then left out too.
  if (t.Rating <= 0) return;
  r.rating = t.Rating;
  r.attrs["imdbVotes"] = t.Votes;
}

bool containsTitle(const std::vector<imdbds::Title>& list, std::string_view tconst) {
  return std::any_of(list.begin(), list.end(),
                     [&](const imdbds::Title& t) { return t.Tconst == tconst; });
}

}  // namespace

// For example, ["Ann","Bea"] becomes "Ann / Bea", while ["Ann",5] becomes empty: one element of
// another type discards the whole text, not just itself.
std::string imdbCharacters(std::string_view stored) {
  std::string_view text = base::TrimSpace(stored);
  // "\N" is the two-character mark for a missing value in the IMDb datasets.
  if (text.empty() || text == "\\N") return "";
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed.value().is_array()) return "";
  std::string out;
  // A flag is used, not a test for empty output, so that an empty first string still gets its
  // separator.
  bool first = true;
  for (const base::JsonValue& v : parsed.value().as_array()) {
    if (!v.is_string()) return "";
    if (!first) out += " / ";
    out += std::string_view(v.as_string());
    first = false;
  }
  return out;
}

std::vector<Credit> IMDbCreditsToPeople(const std::vector<imdbds::Credit>& credits) {
  std::vector<Credit> out;
  for (const imdbds::Credit& c : credits) {
    std::string role;
    if (c.Category == "self" || c.Category == "actor" || c.Category == "actress") {
      role = "actor";
    } else if (c.Category == "director" || c.Category == "writer" || c.Category == "composer" ||
               c.Category == "cinematographer") {
      role = c.Category;
    } else {
      continue;
    }
    out.push_back(Credit{.name = c.Name,
                         .role = std::move(role),
                         .character = imdbCharacters(c.Characters),
                         .source = "imdb-datasets"});
  }
  return out;
}

// The first IMDb identifier ends the search even when its value is blank; later ones are not
// tried.
std::optional<std::string> imdbTitleID(const std::vector<core::ExternalID>& ids) {
  for (const core::ExternalID& id : ids) {
    if (isIMDbProvider(id.provider)) return std::string(base::TrimSpace(id.externalId));
  }
  return std::nullopt;
}

void appendUniqueIMDbTitle(std::vector<imdbds::Title>& list, const imdbds::Title& t) {
  if (t.Tconst.empty() || containsTitle(list, t.Tconst)) return;
  list.push_back(t);
}

// Readiness is not asked here; Enrich checks it on each call.
bool imdbDatasetsProvider::ForMode(std::string_view mode) const {
  return store_ != nullptr && (mode == "movies" || mode == "tv");
}

base::Result<Outcome> imdbDatasetsProvider::Enrich(const base::Context& ctx,
                                                   const Input& in) const {
  if (store_ == nullptr || !store_->Ready()) return NotFound();
  if (in.entityType == "movies.movie") return enrichTitle(ctx, in, true);
  if (in.entityType == "tv.show") return enrichTitle(ctx, in, false);
  if (in.entityType == "tv.episode") return enrichEpisode(ctx, in);
  return NotFound();
}

Result imdbDatasetsProvider::titleResult(const base::Context& ctx, const imdbds::Title& t,
                                         std::string_view lockSource) const {
  Result r;
  // "external_id" when the entity's own identifier led to the title, empty when a title match did.
  r.identityLockSource = std::string(lockSource);
  r.externalIds.push_back(imdbExternalID(t.Tconst));
  r.genres = t.Genres;
  setRating(r, t);
  if (t.Year > 0) r.year = t.Year;
  r.people = IMDbCreditsToPeople(store_->Credits(ctx, t.Tconst, 24));
  return r;
}

Outcome imdbDatasetsProvider::enrichTitle(const base::Context& ctx, const Input& in,
                                          bool film) const {
  // Having an IMDb identifier at all, even a blank one, rules out the title match below.
  if (std::optional<std::string> own = imdbTitleID(in.externalIds)) {
    std::optional<imdbds::Title> t = store_->TitleByTconst(ctx, *own);
    // The type is read only when a title was found. A show whose identifier belongs to a "movie"
    // fails here just like an unknown identifier.
    const bool kindFits = t && (film ? typeIn(t->Type, kFilmTypes) : typeIn(t->Type, kSeriesTypes));
    if (!kindFits) return review("trusted_imdb_id_not_found");
    return Found(titleResult(ctx, *t, "external_id"));
  }
  // Only entities that no video service identified yet are matched by title.
  if (trustedVideoIDPresent(in.externalIds)) return NotFound();
  // The "title" attribute goes before the entity's own title, whereas for the year below the
  // entity's own value goes first. The year stays 0 when neither source has one.
  std::string title = stringAttr(in.attrs, "title");
  if (title.empty()) title = std::string(base::TrimSpace(in.title));
  if (title.empty()) return NotFound();
  const int64_t year = in.year != 0 ? in.year : wholeAttr(in.attrs, "year");
  std::optional<imdbds::Title> t =
      film ? store_->MatchMovie(ctx, title, year) : store_->MatchSeries(ctx, title, year);
  if (!t) return review("ambiguous_or_low_confidence_title");
  return Found(titleResult(ctx, *t, ""));
}

Result imdbDatasetsProvider::episodeResult(const base::Context& ctx, const imdbds::Title& t,
                                           std::string_view how) const {
  Result r;
  r.externalIds.push_back(imdbExternalID(t.Tconst));
  // Records which evidence chose the episode: "number_title", "title", "number", "existing" or
  // "existing_title".
  r.attrs["imdbEpisodeMatch"] = how;
  std::string_view title = base::TrimSpace(t.TitleText);
  if (!title.empty()) {
    r.attrs["imdbTitle"] = title;
    r.attrs["title"] = title;
  }
  setRating(r, t);
  // For an episode the year is stored as an attribute, not in the result's year field as
  // titleResult does.
  if (t.Year > 0) r.attrs["airYear"] = t.Year;
  r.people = IMDbCreditsToPeople(store_->Credits(ctx, t.Tconst, 16));
  return r;
}

// Gathers candidates from three sources (stored episode identifiers, number lookups and title
// lookups in the known series) and only then decides. The lists hold no duplicates, so a size of 1
// means that all hits of that source agree.
Outcome imdbDatasetsProvider::enrichEpisode(const base::Context& ctx, const Input& in) const {
  const int64_t season = wholeAttr(in.attrs, "season");
  const int64_t number = wholeAttr(in.attrs, "episode");
  // An episode number is required, but season 0, which a missing season also gives, is let
  // through.
  if (number <= 0) return NotFound();

  // The entity's own IMDb identifiers, sorted into episodes and series.
  std::vector<imdbds::Title> knownEpisodes;
  std::vector<imdbds::Title> knownSeries;
  for (const core::ExternalID& id : in.externalIds) {
    if (!isIMDbProvider(id.provider)) continue;
    std::string_view value = base::TrimSpace(id.externalId);
    if (value.empty()) continue;
    std::optional<imdbds::Title> t = store_->TitleByTconst(ctx, value);
    // Identifiers the store doesn't know are skipped, as are titles that are neither episode nor
    // series.
    if (!t) continue;
    if (t->Type == "tvEpisode") {
      appendUniqueIMDbTitle(knownEpisodes, *t);
    } else if (typeIn(t->Type, kSeriesTypes)) {
      appendUniqueIMDbTitle(knownSeries, *t);
    }
  }

  // The title from the scan is preferred; "title" may hold a name that an earlier result of
  // episodeResult supplied.
  std::string local = stringAttr(in.attrs, "scanTitle");
  if (local.empty()) local = stringAttr(in.attrs, "title");
  const std::string cleaned = episodetitle::Clean(local);
  const bool meaningful =
      episodetitle::Meaningful(cleaned, static_cast<int>(season), static_cast<int>(number));

  std::vector<imdbds::Title> byNumber;
  std::vector<imdbds::Title> byTitle;
  for (const imdbds::Title& series : knownSeries) {
    // Two series identifiers that lead to the same episode add it once, so they don't count as a
    // conflict.
    if (auto t = store_->Episode(ctx, series.Tconst, season, number)) {
      appendUniqueIMDbTitle(byNumber, *t);
    }
    if (!meaningful) continue;
    if (auto t = store_->EpisodeByTitle(ctx, series.Tconst, season, cleaned)) {
      appendUniqueIMDbTitle(byTitle, *t);
    }
  }

  if (meaningful) {
    // Suppose the numbers lead to tt10 and the local title to tt11: byTitle holds just tt11, which
    // is not in byNumber, so tt11 is returned with "title". Had both led to tt11, the mark would
    // be "number_title".
    if (byTitle.size() == 1) {
      const imdbds::Title& t = byTitle.front();
      return Found(
          episodeResult(ctx, t, containsTitle(byNumber, t.Tconst) ? "number_title" : "title"));
    }
    if (byTitle.size() > 1) return review("ambiguous_episode_title");
    // No series had an episode of this title, so the stored episodes are compared by title. Both
    // sides go through Norm, and the first equal one wins.
    const std::string key = imdbds::Norm(cleaned);
    for (const imdbds::Title& t : knownEpisodes) {
      if (imdbds::Norm(t.TitleText) == key) return Found(episodeResult(ctx, t, "existing_title"));
    }
    // With no candidate there is nothing to contradict the local title. Otherwise a number hit or
    // stored episode exists whose title could not be confirmed, and it must not be accepted
    // silently.
    if (byNumber.empty() && knownEpisodes.empty()) return NotFound();
    return review("episode_number_title_conflict");
  }
  // From here on the local title says nothing useful. A single stored episode is taken without
  // comparing it with the number lookups.
  if (knownEpisodes.size() == 1)
    return Found(episodeResult(ctx, knownEpisodes.front(), "existing"));
  if (knownEpisodes.size() > 1) return review("conflicting_episode_ids");
  if (byNumber.size() == 1) return Found(episodeResult(ctx, byNumber.front(), "number"));
  // The known series place different episodes at the same numbers, so at least one series
  // identifier is in doubt.
  if (byNumber.size() > 1) return review("conflicting_parent_show_ids");
  return NotFound();
}

std::shared_ptr<const Provider> NewIMDbDatasetsProvider(std::shared_ptr<imdbds::Store> store) {
  return std::make_shared<imdbDatasetsProvider>(std::move(store));
}

}  // namespace orvane::enrich
