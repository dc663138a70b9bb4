// The records decoded from TMDB answers: search and find answers, the film,
// series, season, episode, person and company documents with the
// sub-documents appended to them. Members are read by their JSON names;
// members not listed are ignored, a missing or null member leaves its field
// empty or zero, and a member of another type fails the decoding naming it
// (an answer of the wrong shape is an error, never "nothing found").
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::tmdb {

// --- search and find answers ---

// A film among search results, find results, similar and recommended
// films.
struct tmdbMovieSearchResult {
  int64_t id = 0;               // "id"
  std::string title{};          // "title"
  std::string originalTitle{};  // "original_title"
  std::string releaseDate{};    // "release_date"
  std::string posterPath{};     // "poster_path"
  std::string backdropPath{};   // "backdrop_path"
  double popularity = 0;        // "popularity"
};

struct tmdbMovieSearchResponse {
  std::vector<tmdbMovieSearchResult> results{};  // "results"
};

// A series among search results, find results, similar and recommended
// series.
struct tmdbTVSearchResult {
  int64_t id = 0;              // "id"
  std::string name{};          // "name"
  std::string originalName{};  // "original_name"
  std::string firstAirDate{};  // "first_air_date"
  std::string posterPath{};    // "poster_path"
  std::string backdropPath{};  // "backdrop_path"
  double popularity = 0;       // "popularity"
};

struct tmdbTVSearchResponse {
  std::vector<tmdbTVSearchResult> results{};  // "results"
};

struct tmdbFindResponse {
  std::vector<tmdbMovieSearchResult> movieResults{};  // "movie_results"
  std::vector<tmdbTVSearchResult> tvResults{};        // "tv_results"
};

struct tmdbPersonSearchResult {
  int64_t id = 0;                    // "id"
  std::string name{};                // "name"
  std::string knownForDepartment{};  // "known_for_department"
  std::string profilePath{};         // "profile_path"
};

struct tmdbPersonSearchResponse {
  std::vector<tmdbPersonSearchResult> results{};  // "results"
};

struct tmdbCompanySearchResult {
  int64_t id = 0;          // "id"
  std::string name{};      // "name"
  std::string logoPath{};  // "logo_path"
};

struct tmdbCompanySearchResponse {
  std::vector<tmdbCompanySearchResult> results{};  // "results"
};

// --- parts of the detail documents ---

// A genre, company, network, keyword or creator.
struct tmdbNamedItem {
  int64_t id = 0;               // "id"
  std::string name{};           // "name"
  std::string logoPath{};       // "logo_path"
  std::string originCountry{};  // "origin_country"
};

struct tmdbCollection {
  int64_t id = 0;              // "id"
  std::string name{};          // "name"
  std::string posterPath{};    // "poster_path"
  std::string backdropPath{};  // "backdrop_path"
};

struct tmdbCastCredit {
  std::string name{};         // "name"
  std::string character{};    // "character"
  std::string profilePath{};  // "profile_path"
};

struct tmdbCrewCredit {
  std::string name{};         // "name"
  std::string job{};          // "job"
  std::string profilePath{};  // "profile_path"
};

struct tmdbCredits {
  std::vector<tmdbCastCredit> cast{};  // "cast"
  std::vector<tmdbCrewCredit> crew{};  // "crew"
};

struct tmdbExternalIDs {
  std::string imdbId{};  // "imdb_id"
  int64_t tvdbId = 0;    // "tvdb_id"
};

struct tmdbImage {
  std::string filePath{};  // "file_path"
};

struct tmdbImages {
  std::vector<tmdbImage> posters{};    // "posters"
  std::vector<tmdbImage> backdrops{};  // "backdrops"
  std::vector<tmdbImage> logos{};      // "logos"
};

struct tmdbVideo {
  std::string name{};  // "name"
  std::string key{};   // "key"
  std::string site{};  // "site"
  std::string type{};  // "type"
};

struct tmdbVideos {
  std::vector<tmdbVideo> results{};  // "results"
};

struct tmdbReview {
  std::string author{};   // "author"
  std::string content{};  // "content"
  std::string url{};      // "url"
};

struct tmdbReviews {
  std::vector<tmdbReview> results{};  // "results"
};

struct tmdbReleaseRating {
  std::string certification{};  // "certification"
  int64_t type = 0;             // "type" (read, not used)
};

struct tmdbReleaseCountry {
  std::string iso31661{};                         // "iso_3166_1"
  std::vector<tmdbReleaseRating> releaseDates{};  // "release_dates"
};

struct tmdbReleaseDates {
  std::vector<tmdbReleaseCountry> results{};  // "results"
};

struct tmdbContentRating {
  std::string iso31661{};  // "iso_3166_1"
  std::string rating{};    // "rating"
};

struct tmdbContentRatings {
  std::vector<tmdbContentRating> results{};  // "results"
};

struct tmdbMovieKeywords {
  std::vector<tmdbNamedItem> keywords{};  // "keywords"
};

struct tmdbTVKeywords {
  std::vector<tmdbNamedItem> results{};  // "results"
};

// --- detail documents ---

struct tmdbMovieDetail {
  int64_t id = 0;                                       // "id"
  std::string imdbId{};                                 // "imdb_id"
  std::string title{};                                  // "title"
  std::string tagline{};                                // "tagline"
  std::string overview{};                               // "overview"
  std::vector<tmdbNamedItem> genres{};                  // "genres"
  std::vector<tmdbNamedItem> productionCompanies{};     // "production_companies"
  std::optional<tmdbCollection> belongsToCollection{};  // "belongs_to_collection"
  int64_t runtime = 0;                                  // "runtime", minutes
  int64_t voteCount = 0;                                // "vote_count"
  double voteAverage = 0;                               // "vote_average"
  double popularity = 0;                                // "popularity"
  std::string releaseDate{};                            // "release_date"
  std::string originalLanguage{};                       // "original_language"
  std::string posterPath{};                             // "poster_path"
  std::string backdropPath{};                           // "backdrop_path"
  tmdbCredits credits{};                                // "credits"
  tmdbImages images{};                                  // "images"
  tmdbReviews reviews{};                                // "reviews"
  tmdbVideos videos{};                                  // "videos"
  tmdbMovieSearchResponse similar{};                    // "similar"
  tmdbMovieSearchResponse recommendations{};            // "recommendations"
  tmdbMovieKeywords keywords{};                         // "keywords"
  tmdbReleaseDates releaseDates{};                      // "release_dates"
  tmdbExternalIDs externalIds{};                        // "external_ids"
};

struct tmdbTVDetail {
  int64_t id = 0;                                    // "id"
  std::string name{};                                // "name"
  std::string tagline{};                             // "tagline"
  std::string overview{};                            // "overview"
  std::vector<tmdbNamedItem> genres{};               // "genres"
  std::vector<tmdbNamedItem> networks{};             // "networks"
  std::vector<tmdbNamedItem> productionCompanies{};  // "production_companies"
  std::vector<tmdbNamedItem> createdBy{};            // "created_by"
  double voteAverage = 0;                            // "vote_average"
  int64_t voteCount = 0;                             // "vote_count"
  double popularity = 0;                             // "popularity"
  std::string firstAirDate{};                        // "first_air_date"
  std::string lastAirDate{};                         // "last_air_date"
  std::string status{};                              // "status"
  int64_t numberOfSeasons = 0;                       // "number_of_seasons"
  int64_t numberOfEpisodes = 0;                      // "number_of_episodes"
  std::vector<int64_t> episodeRunTime{};             // "episode_run_time", minutes
  std::string posterPath{};                          // "poster_path"
  std::string backdropPath{};                        // "backdrop_path"
  tmdbCredits credits{};                             // "credits"
  tmdbCredits aggregateCredits{};                    // "aggregate_credits"
  tmdbImages images{};                               // "images"
  tmdbReviews reviews{};                             // "reviews"
  tmdbVideos videos{};                               // "videos"
  tmdbTVSearchResponse similar{};                    // "similar"
  tmdbTVSearchResponse recommendations{};            // "recommendations"
  tmdbTVKeywords keywords{};                         // "keywords"
  tmdbContentRatings contentRatings{};               // "content_ratings"
  tmdbExternalIDs externalIds{};                     // "external_ids"
};

// One episode of a season document; also the common part of an episode
// document.
struct tmdbEpisodeItem {
  int64_t id = 0;             // "id"
  std::string name{};         // "name"
  std::string overview{};     // "overview"
  std::string airDate{};      // "air_date"
  int64_t episodeNumber = 0;  // "episode_number"
  int64_t seasonNumber = 0;   // "season_number"
  int64_t runtime = 0;        // "runtime", minutes
  std::string stillPath{};    // "still_path"
  double voteAverage = 0;     // "vote_average"
};

struct tmdbSeasonDetail {
  int64_t id = 0;                           // "id"
  std::string name{};                       // "name"
  std::string overview{};                   // "overview"
  std::string airDate{};                    // "air_date"
  int64_t seasonNumber = 0;                 // "season_number"
  std::string posterPath{};                 // "poster_path"
  std::vector<tmdbEpisodeItem> episodes{};  // "episodes"
  tmdbCredits credits{};                    // "credits"
  tmdbImages images{};                      // "images"
  tmdbExternalIDs externalIds{};            // "external_ids" (read, not used)
};

struct tmdbEpisodeDetail : tmdbEpisodeItem {
  int64_t voteCount = 0;          // "vote_count"
  tmdbCredits credits{};          // "credits"
  tmdbImages images{};            // "images"
  tmdbExternalIDs externalIds{};  // "external_ids"
};

struct tmdbPersonImages {
  std::vector<tmdbImage> profiles{};  // "profiles"
};

struct tmdbPersonExternalIDs {
  std::string imdbId{};  // "imdb_id"
};

// A film or series a person is credited on, as cast or as crew.
struct tmdbPersonCredit {
  int64_t id = 0;              // "id"
  std::string mediaType{};     // "media_type"
  std::string title{};         // "title"
  std::string name{};          // "name"
  std::string character{};     // "character" (cast)
  std::string job{};           // "job" (crew)
  std::string department{};    // "department" (crew)
  std::string releaseDate{};   // "release_date"
  std::string firstAirDate{};  // "first_air_date"
  std::string posterPath{};    // "poster_path"
  std::string backdropPath{};  // "backdrop_path"
};

using tmdbPersonCastCredit = tmdbPersonCredit;
using tmdbPersonCrewCredit = tmdbPersonCredit;

struct tmdbPersonCombinedCredits {
  std::vector<tmdbPersonCredit> cast{};  // "cast"
  std::vector<tmdbPersonCredit> crew{};  // "crew"
};

struct tmdbPersonDetail {
  int64_t id = 0;                               // "id"
  std::string name{};                           // "name"
  std::string biography{};                      // "biography"
  std::string birthday{};                       // "birthday"
  std::string deathday{};                       // "deathday"
  std::string placeOfBirth{};                   // "place_of_birth"
  std::string profilePath{};                    // "profile_path"
  tmdbPersonImages images{};                    // "images"
  tmdbPersonExternalIDs externalIds{};          // "external_ids"
  tmdbPersonCombinedCredits combinedCredits{};  // "combined_credits"
};

// "parent_company" may hold any value and is not read.
struct tmdbCompanyDetail {
  int64_t id = 0;               // "id"
  std::string name{};           // "name"
  std::string description{};    // "description"
  std::string headquarters{};   // "headquarters"
  std::string homepage{};       // "homepage"
  std::string logoPath{};       // "logo_path"
  std::string originCountry{};  // "origin_country"
};

base::Error ReadJSON(const base::JsonValue& v, tmdbMovieSearchResult& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbTVSearchResult& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbTVSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbFindResponse& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonSearchResult& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCompanySearchResult& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCompanySearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbNamedItem& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCollection& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCastCredit& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCrewCredit& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCredits& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbExternalIDs& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbImage& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbImages& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbVideo& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbVideos& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbReview& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbReviews& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseRating& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseCountry& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseDates& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbContentRating& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbContentRatings& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieKeywords& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbTVKeywords& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieDetail& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbTVDetail& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbEpisodeItem& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbSeasonDetail& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbEpisodeDetail& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonImages& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonExternalIDs& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonCredit& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonCombinedCredits& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonDetail& out);
base::Error ReadJSON(const base::JsonValue& v, tmdbCompanyDetail& out);

}  // namespace orvane::tmdb
