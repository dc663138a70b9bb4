// The TMDB provider: its requests, identity resolution and dispatch; see
// provider.h.
#include "tmdb/provider.h"

#include <utility>

#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::tmdb {

// fetch returns this one value for a 404, and notFoundOn404 recognises it by base::Is, so callers
// can tell a missing record from a failed request.
const base::Error kErrTMDbNotFound = base::Error::Sentinel("tmdb http status 404");

namespace {

// Sent as append_to_response, with which TMDB returns these parts inside the detail answer and
// spares a request for each. The names are separated by commas without spaces.
constexpr std::string_view kMovieAppend =
    "credits,images,reviews,videos,similar,recommendations,keywords,release_dates,external_ids";
// The two literals join into one list, so the comma that ends the first is needed.
constexpr std::string_view kTVAppend =
    "credits,aggregate_credits,images,reviews,videos,similar,recommendations,keywords,"
    "content_ratings,external_ids";
// The shorter list for a season or an episode.
constexpr std::string_view kPartAppend = "credits,images,external_ids";

// Compares the type as it stands, without the trimming that the person and company checks do. In
// Enrich it limits the lookup by identifier alone to these four kinds.
bool isSeriesOrFilmKind(std::string_view type) {
  return type == "tv.show" || type == "tv.season" || type == "tv.episode" || type == "movies.movie";
}

// Accepts a mode prefix followed by exactly one of the five kinds: "tv.actor" and
// "movies.director" pass, "music.artist" does not. The prefix is not compared with the input's
// mode.
bool isPersonKind(std::string_view type) {
  const std::string_view t = base::TrimSpace(type);
  for (std::string_view mode : {"tv.", "movies."}) {
    if (!t.starts_with(mode)) continue;
    const std::string_view kind = t.substr(mode.size());
    for (std::string_view k : {"actor", "writer", "composer", "director", "cinematographer"}) {
      if (kind == k) return true;
    }
  }
  return false;
}

bool isCompanyKind(std::string_view type) {
  const std::string_view t = base::TrimSpace(type);
  return t == "tv.studio" || t == "tv.network" || t == "movies.studio";
}

// A 404 as not found; every other outcome unchanged.
base::Result<enrich::Outcome> notFoundOn404(base::Result<enrich::Outcome> got) {
  if (!got && base::Is(got.error(), kErrTMDbNotFound)) return enrich::NotFound();
  return got;
}

}  // namespace

TMDbProvider::TMDbProvider(tmdbProvider record) : p_(std::move(record)) {
  // fetch dereferences the client without a check, so a record that arrives without one, even
  // after an option cleared it, gets the default here.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kTMDbTimeout);
}

// Defaults are set first and the options then run in the order given, so an option can replace the
// key or the client and a later one overrides an earlier one. Empty options are skipped.
std::shared_ptr<const enrich::Provider> NewTMDbProvider(std::string_view apiKey,
                                                        const std::vector<TMDbOption>& options) {
  tmdbProvider record;
  record.apiKey = std::string(apiKey);
  record.httpClient = enrich::SecureHTTPClient(kTMDbTimeout);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<TMDbProvider>(std::move(record));
}

// All requests end here. The path must begin with a slash and be escaped already, since it is
// appended as it stands. The query is taken by value because the key is added to it.
base::Result<std::string> TMDbProvider::fetch(const base::Context& ctx, std::string_view path,
                                              TMDbQuery query) const {
  // Set after the caller's parameters, so it replaces an entry of the same name.
  query["api_key"] = p_.apiKey;
  httpclient::Request req;
  // Trailing slashes of the base address go, as each path brings its own leading one; otherwise
  // the two would double.
  req.url = std::string(base::TrimTrailingSlashes(p_.baseURL)) + std::string(path) + "?" +
            enrich::formQuery(query);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  // The answer has two layers: an error means the request failed, an empty body inside a success
  // stands for a 404. Both must be tested before the body is moved out.
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "tmdb", kTMDbMaxBytes);
  if (!body) return body.error();
  if (!*body) return kErrTMDbNotFound;
  return std::move(**body);
}

// --- identity resolution ---

base::Result<int64_t> TMDbProvider::findID(const base::Context& ctx, std::string_view externalId,
                                           std::string_view source, bool series) const {
  // Asks TMDB which title carries another service's identifier. The answer lists films and series
  // apart, and only the list for the wanted kind is read, so an identifier known as a film gives 0
  // when a series is asked for. Zero means unknown and is not an error.
  tmdbFindResponse found;
  // The identifier comes from the input, so it is escaped to remain a single part of the path.
  if (auto err = getJSON(ctx, "/find/" + enrich::escapePathSegment(externalId),
                         {{"external_source", std::string(source)}}, found)) {
    return err;
  }
  const int64_t id = series ? (found.tvResults.empty() ? 0 : found.tvResults.front().id)
                            : (found.movieResults.empty() ? 0 : found.movieResults.front().id);
  return id > 0 ? id : 0;
}

// Tries the TMDB id first, which needs no request, then the IMDb one. Zero tells the caller that
// no identifier settled the film.
base::Result<int64_t> TMDbProvider::resolveExactMovieID(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  if (int64_t id = enrich::tmdbIDFromExternalIDs(in.externalIds, "movie"); id > 0) return id;
  const std::string imdb = enrich::externalIDValue(in.externalIds, "imdb");
  if (imdb.empty()) return int64_t{0};
  return findID(ctx, imdb, "imdb_id", false);
}

base::Result<int64_t> TMDbProvider::resolveMovieID(const base::Context& ctx,
                                                   const enrich::Input& in) const {
  auto exact = resolveExactMovieID(ctx, in);
  // Only a clean 0 goes on to the title search; a failed lookup is returned rather than replaced
  // by a guess from the title.
  if (!exact || *exact > 0) return exact;
  TMDbQuery query{{"query", std::string(base::TrimSpace(in.title))}};
  // The year narrows the search and is also checked by bestMovieMatch, which refuses a candidate
  // of another year. A year of 0 or less is left out of both.
  if (in.year > 0) query["year"] = std::to_string(in.year);
  tmdbMovieSearchResponse found;
  if (auto err = getJSON(ctx, "/search/movie", std::move(query), found)) return err;
  return bestMovieMatch(found.results, in.title, in.year).id;
}

base::Result<int64_t> TMDbProvider::resolveExactTVID(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  if (int64_t id = enrich::tmdbTVShowIDFromExternalIDs(in); id > 0) return id;
  // An IMDb identifier TMDB does not know as a series lets TheTVDB's try.
  if (const std::string imdb = enrich::externalIDValue(in.externalIds, "imdb"); !imdb.empty()) {
    auto id = findID(ctx, imdb, "imdb_id", true);
    // An error or a found id ends the search here; only 0 goes on to the next identifier.
    if (!id || *id > 0) return id;
  }
  const std::string tvdb = enrich::externalIDValue(in.externalIds, "tvdb");
  if (tvdb.empty()) return int64_t{0};
  return findID(ctx, tvdb, "tvdb_id", true);
}

// Like resolveMovieID, but the title and year come from the caller, because for a season or an
// episode they differ from the input's own.
base::Result<int64_t> TMDbProvider::resolveTVID(const base::Context& ctx,
                                                std::string_view showTitle, int64_t year,
                                                const enrich::Input& in) const {
  auto exact = resolveExactTVID(ctx, in);
  if (!exact || *exact > 0) return exact;
  std::string query(base::TrimSpace(showTitle));
  // The input's own title stands in for a blank series title. If that is blank too, the answer is
  // 0 without a search.
  if (query.empty()) query = std::string(base::TrimSpace(in.title));
  if (query.empty()) return int64_t{0};
  TMDbQuery values{{"query", query}};
  if (year > 0) values["first_air_date_year"] = std::to_string(year);
  tmdbTVSearchResponse found;
  if (auto err = getJSON(ctx, "/search/tv", std::move(values), found)) return err;
  return bestTVMatch(found.results, query, year).id;
}

// --- entry points ---

bool TMDbProvider::WantsInput(const enrich::Input& in) const {
  if (!ForMode(in.modeId) || base::TrimSpace(in.title).empty()) return false;
  const std::string& type = in.entityType;
  if (in.modeId == "music") return type == "music.artist" || type == "music.composer";
  if (isPersonKind(type) || isCompanyKind(type)) return true;
  if (in.modeId == "movies") return type == "movies.movie";
  return type == "tv.show" || type == "tv.season" || type == "tv.episode";
}

// The order of the checks matters: identifiers come first, then music, then persons and companies,
// and what remains goes by mode to the film or the series path. Persons and companies must be
// taken out before that, since the last two lines do not look at the type.
base::Result<enrich::Outcome> TMDbProvider::Enrich(const base::Context& ctx,
                                                   const enrich::Input& in) const {
  if (!ForMode(in.modeId) || base::TrimSpace(in.title).empty()) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  const std::string& type = in.entityType;
  // An entity a video service identified is looked up by that alone.
  if (isSeriesOrFilmKind(type) && enrich::trustedVideoIDPresent(in.externalIds)) {
    // Whatever this returns is final. A not found does not fall back to the title, which might
    // pick a different work from the identified one.
    auto got = EnrichExact(ctx, in);
    // The result is touched only when the lookup succeeded, found something and holds a result;
    // the mark records that an identifier settled the identity.
    if (got && got->found && got->result) got->result->identityLockSource = "external_id";
    return got;
  }
  if (in.modeId == "music") {
    if (type == "music.artist" || type == "music.composer") return enrichPerson(ctx, in);
    return enrich::NotFound();
  }
  if (isPersonKind(type)) return enrichPerson(ctx, in);
  if (isCompanyKind(type)) return enrichCompany(ctx, in);
  if (in.modeId == "movies") return enrichMovie(ctx, in);
  return enrichTV(ctx, in);
}

// Uses identifiers alone and never searches by title, so a blank title is no obstacle. Persons and
// the music mode have no such path and give not found. A 404 on the way counts as not found, while
// other errors are passed on.
base::Result<enrich::Outcome> TMDbProvider::EnrichExact(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  if (!ForMode(in.modeId)) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  if (in.modeId == "music") return enrich::NotFound();
  const std::string& type = in.entityType;
  // Tested before the mode, because companies occur under both films and series.
  if (isCompanyKind(type)) {
    const int64_t id = enrich::tmdbIDFromExternalIDs(in.externalIds, "company");
    if (id <= 0) return enrich::NotFound();
    return notFoundOn404(enrichCompanyByID(ctx, id));
  }
  if (isPersonKind(type)) return enrich::NotFound();
  if (in.modeId == "movies") {
    auto id = resolveExactMovieID(ctx, in);
    // The lookup of an IMDb identifier can itself end in a 404, so its error is converted as well.
    if (!id) return notFoundOn404(id.error());
    if (*id <= 0) return enrich::NotFound();
    return notFoundOn404(enrichMovieByID(ctx, *id));
  }
  auto show = resolveExactTVID(ctx, in);
  if (!show) return notFoundOn404(show.error());
  if (*show <= 0) return enrich::NotFound();
  const int64_t season = enrich::attrIntValue(in.attrs, "season");
  if (type == "tv.season") {
    // Season 0 is allowed, as TMDB keeps specials there; only a negative number is refused.
    // Episodes start at 1.
    if (season < 0) return enrich::NotFound();
    // Not wrapped in notFoundOn404, since the season and episode fetches convert a 404 themselves.
    return enrichTVSeasonByShowID(ctx, *show, season);
  }
  if (type == "tv.episode") {
    const int64_t episode = enrich::attrIntValue(in.attrs, "episode");
    if (season < 0 || episode < 1) return enrich::NotFound();
    return enrichTVEpisodeByShowID(ctx, *show, season, episode);
  }
  return notFoundOn404(enrichTVByID(ctx, *show));
}

// Accepts only a season in the "tv" mode and answers with that season's result. It takes the
// ordinary path, so the series may be found by identifier or by title.
base::Result<enrich::Outcome> TMDbProvider::EnrichTVEpisodeBatch(const base::Context& ctx,
                                                                 const enrich::Input& in) const {
  if (in.modeId != "tv" || in.entityType != "tv.season") return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  return enrichTVSeason(ctx, in);
}

// --- the title path and the fetches by identifier ---

base::Result<enrich::Outcome> TMDbProvider::enrichMovie(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  auto id = resolveMovieID(ctx, in);
  if (!id) return id.error();
  if (*id <= 0) return enrich::NotFound();
  // A 404 here stays an error, unlike in EnrichExact.
  return enrichMovieByID(ctx, *id);
}

base::Result<enrich::Outcome> TMDbProvider::enrichTV(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  // Seasons and episodes branch off first; every other type is treated as a whole series, searched
  // with the input's year.
  if (in.entityType == "tv.season") return enrichTVSeason(ctx, in);
  if (in.entityType == "tv.episode") return enrichTVEpisode(ctx, in);
  auto id = resolveTVID(ctx, enrich::tvShowTitle(in), in.year, in);
  if (!id) return id.error();
  if (*id <= 0) return enrich::NotFound();
  return enrichTVByID(ctx, *id);
}

// A season's or episode's own year is not its series' first one, so the
// series is searched without a year.
base::Result<enrich::Outcome> TMDbProvider::enrichTVSeason(const base::Context& ctx,
                                                           const enrich::Input& in) const {
  const int64_t season = enrich::attrIntValue(in.attrs, "season");
  // Checked before the series is resolved, so an unusable number costs no request.
  if (season < 0) return enrich::NotFound();
  auto show = resolveTVID(ctx, enrich::tvShowTitle(in), 0, in);
  if (!show) return show.error();
  if (*show <= 0) return enrich::NotFound();
  return enrichTVSeasonByShowID(ctx, *show, season);
}

base::Result<enrich::Outcome> TMDbProvider::enrichTVEpisode(const base::Context& ctx,
                                                            const enrich::Input& in) const {
  const int64_t season = enrich::attrIntValue(in.attrs, "season");
  const int64_t episode = enrich::attrIntValue(in.attrs, "episode");
  // Both numbers are tested before any request: season 0 with episode 1 passes, season 1 with
  // episode 0 does not.
  if (season < 0 || episode < 1) return enrich::NotFound();
  auto show = resolveTVID(ctx, enrich::tvShowTitle(in), 0, in);
  if (!show) return show.error();
  if (*show <= 0) return enrich::NotFound();
  return enrichTVEpisodeByShowID(ctx, *show, season, episode);
}

// Needs an id already settled by the caller. A 404 is returned as an error, which EnrichExact
// converts and enrichMovie does not.
base::Result<enrich::Outcome> TMDbProvider::enrichMovieByID(const base::Context& ctx,
                                                            int64_t id) const {
  tmdbMovieDetail d;
  if (auto err = getJSON(ctx, "/movie/" + std::to_string(id),
                         {{"append_to_response", std::string(kMovieAppend)}}, d)) {
    return err;
  }
  if (d.id == 0) d.id = id;
  return enrich::Found(movieResult(d));
}

base::Result<enrich::Outcome> TMDbProvider::enrichTVByID(const base::Context& ctx,
                                                         int64_t id) const {
  tmdbTVDetail d;
  if (auto err = getJSON(ctx, "/tv/" + std::to_string(id),
                         {{"append_to_response", std::string(kTVAppend)}}, d)) {
    return err;
  }
  // The result is built from d alone, so the requested id is filled in when the answer lacks one.
  if (d.id == 0) d.id = id;
  return enrich::Found(tvResult(d));
}

base::Result<enrich::Outcome> TMDbProvider::enrichTVSeasonByShowID(const base::Context& ctx,
                                                                   int64_t showId,
                                                                   int64_t season) const {
  tmdbSeasonDetail d;
  if (auto err = getJSON(ctx, "/tv/" + std::to_string(showId) + "/season/" + std::to_string(season),
                         {{"append_to_response", std::string(kPartAppend)}}, d)) {
    // Converted here and not by the callers, so a series without this season is not found on both
    // the title and the identifier path.
    return notFoundOn404(err);
  }
  // The series id is handed over separately, because the season was requested by its number under
  // that series.
  return enrich::Found(tvSeasonResult(showId, d));
}

base::Result<enrich::Outcome> TMDbProvider::enrichTVEpisodeByShowID(const base::Context& ctx,
                                                                    int64_t showId, int64_t season,
                                                                    int64_t episode) const {
  tmdbEpisodeDetail d;
  // For show 12, season 0 and episode 3 the path is /tv/12/season/0/episode/3.
  if (auto err = getJSON(ctx,
                         "/tv/" + std::to_string(showId) + "/season/" + std::to_string(season) +
                             "/episode/" + std::to_string(episode),
                         {{"append_to_response", std::string(kPartAppend)}}, d)) {
    return notFoundOn404(err);
  }
  // The result receives the season and episode numbers that were asked for, next to the detail
  // itself.
  return enrich::Found(tvEpisodeResult(showId, season, episode, d));
}

}  // namespace orvane::tmdb
