// The TMDB provider ("tmdb"): films of the "movies" mode, series, seasons
// and episodes of the "tv" mode, the people credited on them and the
// studios and networks behind them, and in the "music" mode artists and
// composers looked up as persons, from the TMDB web API with the owner's
// key, which the service takes in the query value "api_key".
//
// A film, series, season or episode that already holds a video service's
// identifier (trustedVideoIDPresent) is looked up by it alone: a TMDB
// identifier directly, an IMDb or TheTVDB one through the find endpoint;
// otherwise a title search picks a candidate only when the match is
// convincing (bestMovieMatch, bestTVMatch). One request per title gathers
// its details, credits, pictures, reviews, videos, similar and recommended
// titles, keywords, certifications and identifiers; one request per season
// brings all its episodes (EnrichTVEpisodeBatch). People and companies are
// searched by name, then fetched.
//
// Requests: each bounded by the client's 10 s time-out and a 2 MiB answer,
// paced by the call's request pacer (the pipeline's "tmdb" bucket). Errors:
// transport and pacer errors unchanged, "tmdb http status <code>", "tmdb
// response too large", the decoding error of an answer that is not JSON or
// has a member of the wrong type. No error holds the key: the client quotes
// request addresses without their query.
//
// Only identifiers in their service's shape are taken from answers (IMDb
// titles "tt" and digits, persons "nm" and digits); review, homepage and
// video addresses only as http or https addresses.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"
#include "tmdb/records.h"

namespace orvane::tmdb {

// The public origins: the API (its base lies under "/3"), the pictures
// (renditions under "/t/p/"), and the web sites that identifier addresses
// point to.
inline constexpr std::string_view kTMDbAPIOrigin = "https://api.themoviedb.org";
inline constexpr std::string_view kTMDbImageOrigin = "https://image.tmdb.org";
inline constexpr std::string_view kTMDbSiteOrigin = "https://www.themoviedb.org";
inline constexpr std::string_view kIMDbSiteOrigin = "https://www.imdb.com";
inline constexpr std::string_view kTVDBSiteOrigin = "https://thetvdb.com";
inline constexpr std::string_view kYouTubeOrigin = "https://www.youtube.com";
inline constexpr std::chrono::seconds kTMDbTimeout{10};
// The most one answer may hold: 2 MiB.
inline constexpr int64_t kTMDbMaxBytes = 2 << 20;

// The error of a 404 answer, "tmdb http status 404"; the callers decide
// whether it means not found (test with Is).
extern const base::Error kErrTMDbNotFound;

// Query values of a request; written in the order of their keys.
using TMDbQuery = std::map<std::string, std::string>;

struct tmdbProvider {
  std::string apiKey{};  // as given
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL = std::string(kTMDbAPIOrigin) + "/3";
  // Every picture address: this base and the image path (the rendition
  // 780 pixels wide). The artwork store fetches these addresses itself.
  std::string imageBase = std::string(kTMDbImageOrigin) + "/t/p/w780";
};

using TMDbOption = std::function<void(tmdbProvider&)>;

class TMDbProvider : public enrich::Provider,
                     public enrich::InputFilter,
                     public enrich::ExactMetadataProvider,
                     public enrich::TVEpisodeBatchProvider {
 public:
  explicit TMDbProvider(tmdbProvider record);

  // Not found for a mode it does not serve or a blank title; the context's
  // error when it already ended. A film, series, season or episode holding
  // a trusted video identifier: EnrichExact's answer, a found result locked
  // under "external_id", never a title search. Otherwise by kind: a film by
  // title and year, a series by title and year, a season or episode by its
  // series' title (the attribute "show", searched without a year) and the
  // attributes "season" and "episode"; persons (and music artists and
  // composers) and companies by name. A 404 of a film or series request
  // fails; of a season or episode request it is not found.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // The lookup by held identifiers alone (a company by its TMDB identifier,
  // films and series as Enrich's identifier path); persons and music are
  // not found; a 404 is not found.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // A "tv.season" of the mode "tv": the season with every episode in
  // tvEpisodes (and "tvEpisodeBatchChecked" true when it lists any), in one
  // request once the series is known; anything else not found.
  base::Result<enrich::Outcome> EnrichTVEpisodeBatch(const base::Context& ctx,
                                                     const enrich::Input& in) const override;
  // True for exactly "tv", "movies" and "music".
  bool ForMode(std::string_view mode) const override {
    return mode == "tv" || mode == "movies" || mode == "music";
  }
  std::string ID() const override { return "tmdb"; }
  // A non-blank title of a kind the mode serves: in "tv" series, seasons,
  // episodes, persons and companies; in "movies" films, persons and
  // companies; in "music" artists and composers.
  bool WantsInput(const enrich::Input& in) const override;

  // --- result builders: no request, no failure ---

  // The film document as a result: overview, genres, studios, people,
  // reviews, related persons, studios, collection, similar and recommended
  // films, year, rating, artwork, the "tmdb" and "imdb" identifiers and the
  // attributes (title, tagline, runtime, voteCount, popularity, language,
  // certification, keywords, videos).
  enrich::Result movieResult(const tmdbMovieDetail& d) const;
  // The series document as a result, as movieResult with networks, creators,
  // season and episode counts, status, the last air date and the "tvdb"
  // identifier; aggregate credits stand in for empty ones.
  enrich::Result tvResult(const tmdbTVDetail& d) const;
  // The season document of series showId as a result with its episodes.
  enrich::Result tvSeasonResult(int64_t showId, const tmdbSeasonDetail& d) const;
  // The episodes of a season as summaries; entries without a positive
  // episode number are left out.
  std::vector<enrich::TVEpisode> tvEpisodeSummaries(
      int64_t showId, int64_t season, const std::vector<tmdbEpisodeItem>& episodes) const;
  // The episode document as a result, under the numbers asked for.
  enrich::Result tvEpisodeResult(int64_t showId, int64_t season, int64_t episode,
                                 const tmdbEpisodeDetail& d) const;
  // Cast (the first 40) and crew of a known role as related persons of a
  // title of the mode ("tv": series types, else film types).
  std::vector<enrich::RelatedEntity> relatedFromTMDbCredits(std::string_view mode,
                                                            const tmdbCredits& credits) const;
  // Companies as related studios or networks (kind "network" in "tv").
  std::vector<enrich::RelatedEntity> relatedCompanies(std::string_view mode,
                                                      const std::vector<tmdbNamedItem>& items,
                                                      std::string_view kind) const;
  // A person's films and series (music crew credits first, then cast), at
  // most 60.
  std::vector<enrich::RelatedEntity> relatedFromPersonCredits(std::string_view mode,
                                                              const tmdbPersonDetail& d) const;

  // --- pictures ---

  // The absolute address of an image path: an http or https address as it
  // is (trimmed), else the image base (trailing "/" removed), "/" and the
  // trimmed path; empty for a blank path.
  std::string imageURL(std::string_view path) const;
  // A "poster" and then a "backdrop" for the paths that are not blank.
  std::vector<enrich::Art> artFromPaths(std::string_view posterPath,
                                        std::string_view backdropPath) const;
  // art with a "poster", "backdrop" and "logo" appended for every image.
  std::vector<enrich::Art> artFromImages(std::vector<enrich::Art> art,
                                         const tmdbImages& images) const;
  // One "logo" captioned caption, or none for a blank path.
  std::vector<enrich::Art> logoArt(std::string_view path, std::string_view caption) const;

 private:
  // One GET of the base, path and query (with "api_key" set to the key):
  // the answer decoded into out. A 404 gives kErrTMDbNotFound.
  template <typename T>
  base::Error getJSON(const base::Context& ctx, std::string_view path, TMDbQuery query,
                      T& out) const {
    auto body = fetch(ctx, path, std::move(query));
    if (!body) return body.error();
    return base::FromJSONInArena(*body, out);
  }
  base::Result<std::string> fetch(const base::Context& ctx, std::string_view path,
                                  TMDbQuery query) const;

  // Identity resolution: a positive identifier, 0 for none, or an error.
  base::Result<int64_t> findID(const base::Context& ctx, std::string_view externalId,
                               std::string_view source, bool series) const;
  base::Result<int64_t> resolveExactMovieID(const base::Context& ctx,
                                            const enrich::Input& in) const;
  base::Result<int64_t> resolveMovieID(const base::Context& ctx, const enrich::Input& in) const;
  base::Result<int64_t> resolveExactTVID(const base::Context& ctx, const enrich::Input& in) const;
  base::Result<int64_t> resolveTVID(const base::Context& ctx, std::string_view showTitle,
                                    int64_t year, const enrich::Input& in) const;

  base::Result<enrich::Outcome> enrichMovie(const base::Context& ctx,
                                            const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichTV(const base::Context& ctx, const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichMovieByID(const base::Context& ctx, int64_t id) const;
  base::Result<enrich::Outcome> enrichTVByID(const base::Context& ctx, int64_t id) const;
  base::Result<enrich::Outcome> enrichTVSeason(const base::Context& ctx,
                                               const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichTVSeasonByShowID(const base::Context& ctx, int64_t showId,
                                                       int64_t season) const;
  base::Result<enrich::Outcome> enrichTVEpisode(const base::Context& ctx,
                                                const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichTVEpisodeByShowID(const base::Context& ctx, int64_t showId,
                                                        int64_t season, int64_t episode) const;
  base::Result<enrich::Outcome> enrichPerson(const base::Context& ctx,
                                             const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichCompany(const base::Context& ctx,
                                              const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichCompanyByID(const base::Context& ctx, int64_t id) const;

  tmdbProvider p_;
};

// A provider with the key, the guarded client, the public API base and
// image base, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewTMDbProvider(
    std::string_view apiKey, const std::vector<TMDbOption>& options = {});

// --- matching (pure) ---

// The film of the candidates whose title (else original title) equals
// title under normalizeTitle: of the wanted year only when year > 0 (score
// 95, else 70), plus 0 to 5 for popularity (1, 5, 20, 100); the first of
// the highest scores; accepted at 75, or at 70 when it was the only title
// match. An empty record (id 0) when none is accepted.
tmdbMovieSearchResult bestMovieMatch(const std::vector<tmdbMovieSearchResult>& candidates,
                                     std::string_view title, int64_t year);
// The same rule on series (name, original name, first air date).
tmdbTVSearchResult bestTVMatch(const std::vector<tmdbTVSearchResult>& candidates,
                               std::string_view title, int64_t year);
// The person whose name equals (100) or contains or is contained in (30)
// name under normalizeArtistName, 20 more from a sound or music
// department; the first of the highest; none below 20.
tmdbPersonSearchResult bestPersonMatch(const std::vector<tmdbPersonSearchResult>& candidates,
                                       std::string_view name);
// The company by titleScore of its name; the first of the highest; none
// below 20.
tmdbCompanySearchResult bestCompanyMatch(const std::vector<tmdbCompanySearchResult>& candidates,
                                         std::string_view name);

// --- credits and the small converters (pure) ---

// The trimmed names, blanks dropped, in order.
std::vector<std::string> namesFromTMDb(const std::vector<tmdbNamedItem>& items);
// Creators as writers, cast as actors with their characters, crew of a
// known role; each name, role and character once.
std::vector<enrich::Credit> peopleFromTMDbCredits(const std::vector<tmdbCastCredit>& cast,
                                                  const std::vector<tmdbCrewCredit>& crew,
                                                  const std::vector<std::string>& creators);
// "cinematographer", "director", "writer", "composer" or "" for a crew job.
std::string tmdbCrewRole(std::string_view job);
// Whether a person's crew credit is about music (composer, music, song,
// score or sound in the job or department).
bool tmdbMusicCredit(std::string_view job, std::string_view department);
// The relationship type of a person's credit on a film or on a series.
std::string movieCreditRelType(std::string_view role);
std::string tvCreditRelType(std::string_view role);
// The attribute map {"videos": up to eight videos}, or an empty map when
// no video has a key. Only YouTube videos get a watch address.
base::JsonObject tmdbVideoAttrs(const std::vector<tmdbVideo>& videos);
// Up to five reviews with content as "review" texts; an address that is
// not http or https is left out.
std::vector<enrich::TextBlock> textsFromTMDbReviews(const std::vector<tmdbReview>& reviews);
// The first certification of the country's release dates; empty for none.
std::string movieCertification(const std::vector<tmdbReleaseCountry>& countries,
                               std::string_view country);
// The rating of the country's first entry (possibly empty).
std::string tvCertification(const std::vector<tmdbContentRating>& ratings,
                            std::string_view country);

}  // namespace orvane::tmdb
