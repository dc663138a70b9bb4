// The decoding of TMDB answers; see records.h.
#include "tmdb/records.h"

#include <string_view>
#include <type_traits>

namespace orvane::tmdb {

namespace {

// True for a std::vector of any element type and false for everything else. MemberReader tests it
// at compile time to tell lists from single records.
template <typename T>
struct isList : std::false_type {};
template <typename T>
struct isList<std::vector<T>> : std::true_type {};

// A list of whole numbers ("episode_run_time"); another value in it fails.
base::Error readIntList(const base::JsonObject& obj, std::string_view key,
                        std::vector<int64_t>& out) {
  // An absent key and an explicit null both count as success and leave out as it was: it is not
  // cleared, so a caller that reuses a record keeps the old values.
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return base::Error();
  if (!it->value().is_array()) return base::errorf("json: member {} is not a list", key);
  // Values gather in a local list first, so a bad element halfway through leaves out untouched.
  // With [45, "x"], 45 is stored here, "x" fails, and the caller still has its former list.
  std::vector<int64_t> values;
  for (const auto& v : it->value().get_array()) {
    // base::ReadMember works on a named member of an object, so each bare element is put into a
    // one-member object under the made-up key "value". This gives list elements the same number
    // rules as plain int64_t members.
    base::JsonObject one{{"value", v}};
    int64_t n = 0;
    // The inner error knows only the made-up key, so it is wrapped with the real one to show which
    // list was at fault.
    if (auto err = base::ReadMember(one, "value", n)) return base::wrap(err, key);
    values.push_back(n);
  }
  // Reached only when each element was read. An empty list gets here too and, unlike null,
  // replaces out with an empty vector.
  out = std::move(values);
  return base::Error();
}

// Reads the members of one object in turn and keeps the first failure.
class MemberReader {
 public:
  // Only a reference to the object is kept, so the object must outlive the reader. readObject
  // meets this by using the reader within a single call.
  explicit MemberReader(const base::JsonObject& obj) : obj_(obj) {}

  // Returns the reader itself so that calls chain as r("id", a)("name", b). The calls run from
  // left to right, and that order decides which failure is reported when several members are bad.
  template <typename T>
  MemberReader& operator()(std::string_view key, T& out) {
    // After a failure the rest of the chain does nothing. Members read earlier keep their new
    // values and later ones are untouched, so a record must not be used as complete when an error
    // came back.
    if (err_) return *this;
    // The declared type of the field alone picks the reader, at compile time. This test has to
    // come before the isList one, because a vector of int64_t is a list as well and would
    // otherwise be read as a list of records.
    if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
      err_ = readIntList(obj_, key, out);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, double>) {
      // Only these three exact types are read as plain values. A field declared as int or bool
      // would fall through to the record branch at the end, so new number fields should be int64_t
      // or double.
      err_ = base::ReadMember(obj_, key, out);
    } else if constexpr (isList<T>::value) {
      err_ = base::ReadMemberList(obj_, key, out);
    } else {
      err_ = base::ReadMemberRecord(obj_, key, out);
    }
    return *this;
  }

  base::Error error() const { return err_; }

 private:
  const base::JsonObject& obj_;
  base::Error err_;
};

// The members of the object v, read by read(MemberReader&); a value that is
// not an object fails naming what it should have been.
template <typename F>
base::Error readObject(const base::JsonValue& v, std::string_view what, F&& read) {
  // The pointer is null for any value that is not an object, JSON null included, and then read is
  // never called. For what = "film result" the message is "json: tmdb film result is not an
  // object".
  const auto* obj = v.if_object();
  if (!obj) return base::errorf("json: tmdb {} is not an object", what);
  MemberReader r(*obj);
  // read returns nothing; its outcome is held in r, which is why the error is fetched from r
  // afterwards. The callbacks capture out by reference, which holds because they run before this
  // function returns.
  read(r);
  return r.error();
}

// Shared by the ReadJSON overloads for tmdbEpisodeItem and tmdbEpisodeDetail. It takes a reader
// and not a JSON value, so that the detail can go on reading its own members with the same reader
// and the same error state.
void readEpisodeItem(MemberReader& r, tmdbEpisodeItem& out) {
  r("id", out.id)("name", out.name)("overview", out.overview)("air_date", out.airDate)(
      "episode_number", out.episodeNumber)("season_number", out.seasonNumber)(
      "runtime", out.runtime)("still_path", out.stillPath)("vote_average", out.voteAverage);
}

}  // namespace

// The overloads from here on share one pattern: readObject checks the shape and makes the reader,
// and the lambda ties JSON keys to fields. The text passed as the second argument appears only in
// the error message.
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieSearchResult& out) {
  return readObject(v, "film result", [&](MemberReader& r) {
    r("id", out.id)("title", out.title)("original_title", out.originalTitle)(
        "release_date", out.releaseDate)("poster_path", out.posterPath)(
        "backdrop_path", out.backdropPath)("popularity", out.popularity);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbMovieSearchResponse& out) {
  return readObject(v, "film results", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbTVSearchResult& out) {
  return readObject(v, "series result", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("original_name", out.originalName)(
        "first_air_date", out.firstAirDate)("poster_path", out.posterPath)(
        "backdrop_path", out.backdropPath)("popularity", out.popularity);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbTVSearchResponse& out) {
  return readObject(v, "series results", [&](MemberReader& r) { r("results", out.results); });
}

// One answer carries films and series under separate keys. A failure in "movie_results" means
// "tv_results" is not read at all.
base::Error ReadJSON(const base::JsonValue& v, tmdbFindResponse& out) {
  return readObject(v, "find answer", [&](MemberReader& r) {
    r("movie_results", out.movieResults)("tv_results", out.tvResults);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbPersonSearchResult& out) {
  return readObject(v, "person result", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("known_for_department", out.knownForDepartment)(
        "profile_path", out.profilePath);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbPersonSearchResponse& out) {
  return readObject(v, "person results", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCompanySearchResult& out) {
  return readObject(v, "company result", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("logo_path", out.logoPath);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCompanySearchResponse& out) {
  return readObject(v, "company results", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbNamedItem& out) {
  return readObject(v, "named item", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("logo_path", out.logoPath)("origin_country",
                                                                 out.originCountry);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCollection& out) {
  return readObject(v, "collection", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("poster_path", out.posterPath)("backdrop_path",
                                                                     out.backdropPath);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCastCredit& out) {
  return readObject(v, "cast credit", [&](MemberReader& r) {
    r("name", out.name)("character", out.character)("profile_path", out.profilePath);
  });
}

// If "job" fails here, out.name is already set, out.profilePath keeps its former value and the
// error for "job" is returned.
base::Error ReadJSON(const base::JsonValue& v, tmdbCrewCredit& out) {
  return readObject(v, "crew credit", [&](MemberReader& r) {
    r("name", out.name)("job", out.job)("profile_path", out.profilePath);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCredits& out) {
  return readObject(v, "credits", [&](MemberReader& r) { r("cast", out.cast)("crew", out.crew); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbExternalIDs& out) {
  return readObject(v, "external identifiers",
                    [&](MemberReader& r) { r("imdb_id", out.imdbId)("tvdb_id", out.tvdbId); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbImage& out) {
  return readObject(v, "image", [&](MemberReader& r) { r("file_path", out.filePath); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbImages& out) {
  return readObject(v, "images", [&](MemberReader& r) {
    r("posters", out.posters)("backdrops", out.backdrops)("logos", out.logos);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbVideo& out) {
  return readObject(v, "video", [&](MemberReader& r) {
    r("name", out.name)("key", out.key)("site", out.site)("type", out.type);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbVideos& out) {
  return readObject(v, "videos", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbReview& out) {
  return readObject(v, "review", [&](MemberReader& r) {
    r("author", out.author)("content", out.content)("url", out.url);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbReviews& out) {
  return readObject(v, "reviews", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseRating& out) {
  return readObject(v, "release date", [&](MemberReader& r) {
    r("certification", out.certification)("type", out.type);
  });
}

// The key "release_dates" occurs at two levels. In a film it holds an object with "results"; each
// country in there has its own "release_dates", which holds the certifications. Hence the separate
// records for the outer answer, the country and the rating.
base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseCountry& out) {
  return readObject(v, "release country", [&](MemberReader& r) {
    r("iso_3166_1", out.iso31661)("release_dates", out.releaseDates);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbReleaseDates& out) {
  return readObject(v, "release dates", [&](MemberReader& r) { r("results", out.results); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbContentRating& out) {
  return readObject(v, "content rating",
                    [&](MemberReader& r) { r("iso_3166_1", out.iso31661)("rating", out.rating); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbContentRatings& out) {
  return readObject(v, "content ratings", [&](MemberReader& r) { r("results", out.results); });
}

// Films give their keywords under "keywords" while series give them under "results", so the two
// need separate records. Both use the same text in the error message.
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieKeywords& out) {
  return readObject(v, "keywords", [&](MemberReader& r) { r("keywords", out.keywords); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbTVKeywords& out) {
  return readObject(v, "keywords", [&](MemberReader& r) { r("results", out.results); });
}

// Besides plain members, this takes in whole nested answers such as "credits", "images" and
// "similar". An error from one of them ends the reading like any other, so the film as a whole
// fails and the members after it stay unread.
base::Error ReadJSON(const base::JsonValue& v, tmdbMovieDetail& out) {
  return readObject(v, "film", [&](MemberReader& r) {
    r("id", out.id)("imdb_id", out.imdbId)("title", out.title)("tagline", out.tagline)(
        "overview", out.overview)("genres", out.genres)("production_companies",
                                                        out.productionCompanies)(
        "belongs_to_collection", out.belongsToCollection)("runtime", out.runtime)(
        "vote_count", out.voteCount)("vote_average", out.voteAverage)("popularity", out.popularity)(
        "release_date", out.releaseDate)("original_language", out.originalLanguage)(
        "poster_path", out.posterPath)("backdrop_path", out.backdropPath)("credits", out.credits)(
        "images", out.images)("reviews", out.reviews)("videos", out.videos)("similar", out.similar)(
        "recommendations", out.recommendations)("keywords", out.keywords)(
        "release_dates", out.releaseDates)("external_ids", out.externalIds);
  });
}

// Differs from the film in several keys: "name" for "title", "first_air_date" for "release_date",
// "content_ratings" for "release_dates". "episode_run_time" is a list of numbers, the case
// readIntList exists for, where a film has a single "runtime".
base::Error ReadJSON(const base::JsonValue& v, tmdbTVDetail& out) {
  return readObject(v, "series", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("tagline", out.tagline)("overview", out.overview)(
        "genres", out.genres)("networks", out.networks)(
        "production_companies", out.productionCompanies)("created_by", out.createdBy)(
        "vote_average", out.voteAverage)("vote_count", out.voteCount)("popularity", out.popularity)(
        "first_air_date", out.firstAirDate)("last_air_date", out.lastAirDate)("status", out.status)(
        "number_of_seasons", out.numberOfSeasons)("number_of_episodes", out.numberOfEpisodes)(
        "episode_run_time", out.episodeRunTime)("poster_path", out.posterPath)(
        "backdrop_path", out.backdropPath)("credits", out.credits)(
        "aggregate_credits", out.aggregateCredits)("images", out.images)("reviews", out.reviews)(
        "videos", out.videos)("similar", out.similar)("recommendations", out.recommendations)(
        "keywords", out.keywords)("content_ratings", out.contentRatings)("external_ids",
                                                                         out.externalIds);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbEpisodeItem& out) {
  return readObject(v, "episode", [&](MemberReader& r) { readEpisodeItem(r, out); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbSeasonDetail& out) {
  return readObject(v, "season", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("overview", out.overview)("air_date", out.airDate)(
        "season_number", out.seasonNumber)("poster_path", out.posterPath)("episodes", out.episodes)(
        "credits", out.credits)("images", out.images)("external_ids", out.externalIds);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbEpisodeDetail& out) {
  return readObject(v, "episode", [&](MemberReader& r) {
    // The detail is passed as a tmdbEpisodeItem, so the common fields are filled in place. No
    // check is needed before the next chain: if a common member failed, r already holds the error
    // and skips the rest.
    readEpisodeItem(r, out);
    r("vote_count", out.voteCount)("credits", out.credits)("images", out.images)("external_ids",
                                                                                 out.externalIds);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbPersonImages& out) {
  return readObject(v, "person images", [&](MemberReader& r) { r("profiles", out.profiles); });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbPersonExternalIDs& out) {
  return readObject(v, "person identifiers", [&](MemberReader& r) { r("imdb_id", out.imdbId); });
}

// One record takes the keys of both kinds of work: "title" and "release_date" for films, "name"
// and "first_air_date" for series. It likewise has "character" for cast and "job" and "department"
// for crew.
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonCredit& out) {
  return readObject(v, "person credit", [&](MemberReader& r) {
    r("id", out.id)("media_type", out.mediaType)("title", out.title)("name", out.name)(
        "character", out.character)("job", out.job)("department", out.department)(
        "release_date", out.releaseDate)("first_air_date", out.firstAirDate)(
        "poster_path", out.posterPath)("backdrop_path", out.backdropPath);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbPersonCombinedCredits& out) {
  return readObject(v, "person credits",
                    [&](MemberReader& r) { r("cast", out.cast)("crew", out.crew); });
}

// "combined_credits" is read last, so a failure there leaves the other fields of the person filled
// in, though the call still returns an error.
base::Error ReadJSON(const base::JsonValue& v, tmdbPersonDetail& out) {
  return readObject(v, "person", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("biography", out.biography)("birthday", out.birthday)(
        "deathday", out.deathday)("place_of_birth", out.placeOfBirth)(
        "profile_path", out.profilePath)("images", out.images)("external_ids", out.externalIds)(
        "combined_credits", out.combinedCredits);
  });
}

base::Error ReadJSON(const base::JsonValue& v, tmdbCompanyDetail& out) {
  return readObject(v, "company", [&](MemberReader& r) {
    r("id", out.id)("name", out.name)("description", out.description)(
        "headquarters", out.headquarters)("homepage", out.homepage)("logo_path", out.logoPath)(
        "origin_country", out.originCountry);
  });
}

}  // namespace orvane::tmdb
