#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testsupport/paths.h"
#include "tmdb/provider.h"

namespace orvane::tmdb {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace results_cases {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kImages = "https://image.tmdb.org/t/p/w780";

std::string image(std::string_view path) { return std::string(kImages) + std::string(path); }

template <typename T>
T fixture(std::string_view name) {
  std::ifstream in(testsupport::TestdataDir() / "tmdb" / std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  T out{};
  auto err = base::FromJSON(text.str(), out);
  EXPECT_FALSE(err) << name << ": " << err.message();
  return out;
}

// A provider that sends nothing: the builders alone.
TMDbProvider builders(std::string imageBase = std::string(kImages)) {
  tmdbProvider record;
  record.imageBase = std::move(imageBase);
  return TMDbProvider(std::move(record));
}

Pairs ids(const std::vector<core::ExternalID>& list) {
  Pairs out;
  for (const auto& id : list) out.emplace_back(id.provider, id.externalId + " " + id.url);
  return out;
}

Pairs art(const std::vector<enrich::Art>& list) {
  Pairs out;
  for (const auto& a : list)
    out.emplace_back(a.kind, a.path + (a.caption.empty() ? "" : " " + a.caption));
  return out;
}

// "entity type / relationship type / name / role".
std::vector<std::string> related(const std::vector<enrich::RelatedEntity>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    out.push_back(r.entityType + " / " + r.relType + " / " + r.name + " / " + r.role);
  }
  return out;
}

TEST(TMDbResultsTest, FilmDocument) {
  const enrich::Result r = builders().movieResult(fixture<tmdbMovieDetail>("movie_603.json"));

  EXPECT_EQ(base::SerializeJson(r.attrs),
            R"({"videos":[{"name":"Trailer","site":"YouTube","type":"Trailer",)"
            R"("url":"https://www.youtube.com/watch?v=abc+123"},)"
            R"({"name":"Clip","site":"Vimeo","type":"Clip","url":""}],)"
            R"("title":"Glass Harbour","tagline":"The tide remembers.","voteCount":5120,)"
            R"("popularity":4.25E1,"certification":"PG-13","keywords":["lighthouse","sea"],)"
            R"("runtime":121,"language":"en"})");
  EXPECT_EQ(r.overview, "A lighthouse keeper finds a city under the sea.");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Drama", "Science Fiction"}));
  EXPECT_EQ(r.studios, (std::vector<std::string>{"Northlight Pictures", "Small Boat Films"}));
  EXPECT_EQ(r.year, 1999);
  EXPECT_DOUBLE_EQ(r.rating, 7.8);
  // A repeated cast line once, a second directing job already held dropped,
  // the producer left out.
  EXPECT_EQ(r.people, (std::vector<enrich::Credit>{{"Mara Quill", "actor", "Ada Vell", ""},
                                                   {"Tom Reed", "actor", "", ""},
                                                   {"Ivo Stern", "director", "", ""},
                                                   {"Ivo Stern", "writer", "", ""},
                                                   {"Lena Holt", "cinematographer", "", ""},
                                                   {"Pia Gray", "composer", "", ""}}));
  EXPECT_EQ(art(r.artworkPaths), (Pairs{{"poster", image("/gh_poster.jpg")},
                                        {"backdrop", image("/gh_backdrop.jpg")},
                                        {"poster", image("/gh_poster.jpg")},
                                        {"poster", "https://image.tmdb.org/t/p/original/alt.jpg"},
                                        {"backdrop", image("/gh_b2.jpg")},
                                        {"logo", image("/gh_logo.png")}}));
  for (const auto& a : r.artworkPaths) EXPECT_EQ(a.sourceLabel, "TMDb");
  // The review without content is skipped; one whose address is not a web
  // address keeps its text without it.
  EXPECT_EQ(r.texts,
            (std::vector<enrich::TextBlock>{{"review", "A quiet marvel.", "TMDb",
                                             "https://www.themoviedb.org/review/1", "tidewatcher"},
                                            {"review", "Strange and slow.", "TMDb", "", "odd"}}));
  EXPECT_EQ(related(r.related),
            (std::vector<std::string>{
                "movies.actor / movies.acted_in / Mara Quill / Ada Vell",
                "movies.actor / movies.acted_in / Mara Quill / Ada Vell",
                "movies.actor / movies.acted_in / Tom Reed / ",
                "movies.director / movies.directed / Ivo Stern / ",
                "movies.writer / movies.wrote / Ivo Stern / ",
                "movies.cinematographer / movies.cinematography / Lena Holt / ",
                "movies.composer / movies.composed / Pia Gray / ",
                "movies.director / movies.directed / Ivo Stern / ",
                "movies.studio / movies.produced / Northlight Pictures / ",
                "movies.studio / movies.produced / Small Boat Films / ",
                "movies.collection / movies.in_collection / Glass Harbour Collection / ",
                "movies.movie / similar / Glass Harbour II / ",
                "movies.movie / similar / Salt Roads / ",
                "movies.movie / recommended / Glass Harbour II / ",
            }));
  const auto& actor = r.related[0];
  EXPECT_TRUE(actor.reverse);
  EXPECT_EQ(actor.source, "tmdb");
  EXPECT_EQ(art(actor.artworkPaths), (Pairs{{"photo", image("/mq.jpg")}}));
  EXPECT_TRUE(r.related[1].artworkPaths.empty());
  const auto& studio = r.related[8];
  EXPECT_TRUE(studio.reverse);
  EXPECT_EQ(base::SerializeJson(studio.attrs),
            R"({"name":"Northlight Pictures","countryCode":"GB"})");
  EXPECT_EQ(ids(studio.externalIds),
            (Pairs{{"tmdb.company", "41 https://www.themoviedb.org/company/41"}}));
  EXPECT_EQ(art(studio.artworkPaths),
            (Pairs{{"logo", image("/northlight.png") + " Northlight Pictures"}}));
  EXPECT_TRUE(r.related[9].externalIds.empty());  // no id
  const auto& collection = r.related[10];
  EXPECT_FALSE(collection.reverse);
  EXPECT_EQ(ids(collection.externalIds),
            (Pairs{{"tmdb.collection", "900 https://www.themoviedb.org/collection/900"}}));
  EXPECT_EQ(art(collection.artworkPaths), (Pairs{{"poster", image("/coll.jpg")}}));
  const auto& similar = r.related[11];
  EXPECT_FALSE(similar.reverse);
  EXPECT_EQ(base::SerializeJson(similar.attrs), R"({"title":"Glass Harbour II","year":2003})");
  EXPECT_EQ(ids(similar.externalIds),
            (Pairs{{"tmdb", "604 https://www.themoviedb.org/movie/604"}}));
  EXPECT_EQ(base::SerializeJson(r.related[12].attrs), R"({"title":"Salt Roads","year":0})");

  // The IMDb identifier of external_ids, trimmed, as the top one is blank.
  EXPECT_EQ(ids(r.externalIds),
            (Pairs{{"tmdb", "603 https://www.themoviedb.org/movie/603"},
                   {"imdb", "tt0990603 https://www.imdb.com/title/tt0990603/"}}));
  EXPECT_TRUE(r.identityLockSource.empty());
}

TEST(TMDbResultsTest, FilmIdentifiersAndAttributesUnderTheirConditions) {
  struct Case {
    std::string name;
    tmdbMovieDetail doc;
    Pairs wantIds;
    std::string wantAttrs;
  };
  tmdbMovieDetail top;
  top.id = 7;
  top.imdbId = "tt7";
  top.externalIds.imdbId = "tt8";
  tmdbMovieDetail shapeless;
  shapeless.id = 7;
  shapeless.imdbId = "7";
  shapeless.externalIds.imdbId = "nm8";
  tmdbMovieDetail zeros;
  zeros.id = 7;
  zeros.popularity = -1;
  zeros.voteAverage = 0;
  const Case cases[] = {
      {"the top identifier first",
       top,
       {{"tmdb", "7 https://www.themoviedb.org/movie/7"},
        {"imdb", "tt7 https://www.imdb.com/title/tt7/"}},
       "{}"},
      {"identifiers out of shape are dropped",
       shapeless,
       {{"tmdb", "7 https://www.themoviedb.org/movie/7"}},
       "{}"},
      {"zero and negative numbers give no attribute",
       zeros,
       {{"tmdb", "7 https://www.themoviedb.org/movie/7"}},
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const enrich::Result r = builders().movieResult(c.doc);
    EXPECT_EQ(ids(r.externalIds), c.wantIds);
    EXPECT_EQ(base::SerializeJson(r.attrs), c.wantAttrs);
    EXPECT_EQ(r.rating, 0);
  }
}

TEST(TMDbResultsTest, SeriesDocument) {
  const enrich::Result r = builders().tvResult(fixture<tmdbTVDetail>("tv_1399.json"));
  // No runtime (the first run time is 0), no certification (the first US
  // rating is empty), no popularity, no tagline.
  EXPECT_EQ(base::SerializeJson(r.attrs),
            R"({"title":"Night Lanterns","voteCount":900,"keywords":["harbour"],)"
            R"("lastAirDate":"2012-06-01","status":"Ended","seasonCount":2,"episodeCount":3})");
  EXPECT_EQ(r.studios, (std::vector<std::string>{"Coastline", "Pier Works"}));
  EXPECT_EQ(r.year, 2011);
  // The aggregate credits, crew included, as the plain cast is empty; the
  // creator's writing credit once.
  EXPECT_EQ(r.people, (std::vector<enrich::Credit>{{"Ivo Stern", "writer", "", ""},
                                                   {"Mara Quill", "actor", "Keeper", ""}}));
  EXPECT_EQ(related(r.related), (std::vector<std::string>{
                                    "tv.actor / tv.acted_in / Mara Quill / Keeper",
                                    "tv.writer / tv.wrote / Ivo Stern / ",
                                    "tv.network / tv.aired_on / Coastline / ",
                                    "tv.studio / tv.produced / coastline / ",
                                    "tv.studio / tv.produced / Pier Works / ",
                                    "tv.show / similar / Day Lanterns / ",
                                }));
  EXPECT_EQ(ids(r.related[5].externalIds),
            (Pairs{{"tmdb", "1400 https://www.themoviedb.org/tv/1400"}}));
  EXPECT_EQ(ids(r.externalIds),
            (Pairs{{"tmdb", "1399 https://www.themoviedb.org/tv/1399"},
                   {"imdb", "tt0991399 https://www.imdb.com/title/tt0991399/"},
                   {"tvdb", "81189 https://thetvdb.com/?tab=series&id=81189"}}));
  EXPECT_EQ(art(r.artworkPaths), (Pairs{{"poster", image("/nl.jpg")}}));
}

TEST(TMDbResultsTest, SeasonWithItsEpisodes) {
  const enrich::Result r =
      builders().tvSeasonResult(1399, fixture<tmdbSeasonDetail>("season_1399_1.json"));
  EXPECT_EQ(base::SerializeJson(r.attrs),
            R"({"title":"Season 1","air_date":"2011-04-17","season":1,"episodeCount":3,)"
            R"("tvEpisodeBatchChecked":true})");
  EXPECT_EQ(r.overview, "The first winter.");
  EXPECT_EQ(r.people.size(), 2u);
  EXPECT_EQ(r.related.size(), 2u);
  EXPECT_EQ(art(r.artworkPaths),
            (Pairs{{"poster", image("/s1.jpg")}, {"poster", image("/s1b.jpg")}}));
  EXPECT_EQ(ids(r.externalIds),
            (Pairs{{"tmdb.season", "3624 https://www.themoviedb.org/tv/1399/season/1"}}));
  EXPECT_EQ(r.year, 0);
  EXPECT_TRUE(r.genres.empty());

  // The unnumbered entry is left out; the second, of season 0 inside
  // season 1, counts as season 1.
  ASSERT_EQ(r.tvEpisodes.size(), 2u);
  const enrich::TVEpisode& first = r.tvEpisodes[0];
  EXPECT_EQ(first.season, 1);
  EXPECT_EQ(first.episode, 1);
  EXPECT_EQ(first.title, "Lamplight");
  EXPECT_EQ(first.overview, "The first lamp.");
  EXPECT_EQ(first.airDate, "2011-04-17");
  EXPECT_EQ(first.runtime, 47);
  EXPECT_DOUBLE_EQ(first.rating, 7.9);
  EXPECT_EQ(
      base::SerializeJson(first.attrs),
      R"({"season":1,"episode":1,"title":" Lamplight ","air_date":"2011-04-17","runtime":47})");
  EXPECT_EQ(ids(first.externalIds),
            (Pairs{{"tmdb", "63056 https://www.themoviedb.org/tv/1399/season/1/episode/1"}}));
  EXPECT_EQ(art(first.artworkPaths), (Pairs{{"thumbnail", image("/e1.jpg") + "  Lamplight "}}));
  const enrich::TVEpisode& second = r.tvEpisodes[1];
  EXPECT_EQ(second.season, 1);
  EXPECT_EQ(second.episode, 2);
  EXPECT_TRUE(second.externalIds.empty());
  EXPECT_TRUE(second.artworkPaths.empty());
  EXPECT_EQ(second.runtime, 0);
}

TEST(TMDbResultsTest, SeasonsWithoutEpisodesOrNumbers) {
  struct Case {
    std::string name;
    std::string doc;
    std::string wantAttrs;
    std::size_t wantEpisodes;
    std::string wantID;
  };
  const Case cases[] = {
      {"no episodes: no flag", R"({"id":5,"name":"Empty","season_number":3})",
       R"({"title":"Empty","season":3})", 0, "5 https://www.themoviedb.org/tv/1399/season/3"},
      {"only unnumbered episodes: the flag, no summaries",
       R"({"id":5,"season_number":3,"episodes":[{"id":1,"episode_number":0}]})",
       R"({"season":3,"episodeCount":1,"tvEpisodeBatchChecked":true})", 0,
       "5 https://www.themoviedb.org/tv/1399/season/3"},
      {"specials", R"({"id":6,"season_number":0,"episodes":[{"id":1,"episode_number":1}]})",
       R"({"season":0,"episodeCount":1,"tvEpisodeBatchChecked":true})", 1,
       "6 https://www.themoviedb.org/tv/1399/season/0"},
      {"no identifier", R"({"season_number":1})", R"({"season":1})", 0,
       "0 https://www.themoviedb.org/tv/1399/season/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmdbSeasonDetail d;
    ASSERT_FALSE(base::FromJSON(c.doc, d));
    const enrich::Result r = builders().tvSeasonResult(1399, d);
    EXPECT_EQ(base::SerializeJson(r.attrs), c.wantAttrs);
    EXPECT_EQ(r.tvEpisodes.size(), c.wantEpisodes);
    EXPECT_EQ(ids(r.externalIds), (Pairs{{"tmdb.season", c.wantID}}));
    for (const auto& e : r.tvEpisodes) EXPECT_EQ(e.season, 0);
  }
}

TEST(TMDbResultsTest, EpisodeDocument) {
  const enrich::Result r =
      builders().tvEpisodeResult(1399, 1, 1, fixture<tmdbEpisodeDetail>("episode_1399_1_1.json"));
  // The numbers asked for, not the document's.
  EXPECT_EQ(base::SerializeJson(r.attrs),
            R"({"season":1,"episode":1,"title":" Lamplight ","air_date":"2011-04-17",)"
            R"("runtime":47,"voteCount":31})");
  EXPECT_EQ(r.year, 2011);
  EXPECT_EQ(r.people, (std::vector<enrich::Credit>{{"Mara Quill", "actor", "Keeper", ""},
                                                   {"Ivo Stern", "writer", "", ""}}));
  EXPECT_EQ(ids(r.externalIds),
            (Pairs{{"tmdb", "63056 https://www.themoviedb.org/tv/1399/season/1/episode/1"},
                   {"imdb", "tt0991401 https://www.imdb.com/title/tt0991401/"}}));
  EXPECT_EQ(art(r.artworkPaths), (Pairs{{"thumbnail", image("/e1.jpg") + "  Lamplight "},
                                        {"backdrop", image("/e1b.jpg")}}));

  tmdbEpisodeDetail undated;
  undated.externalIds.tvdbId = 12;
  const enrich::Result bare = builders().tvEpisodeResult(1, 0, 2, undated);
  EXPECT_EQ(bare.year, 0);
  EXPECT_EQ(ids(bare.externalIds),
            (Pairs{{"tmdb", "0 https://www.themoviedb.org/tv/1/season/0/episode/2"},
                   {"tvdb", "12 https://thetvdb.com/?tab=episode&id=12"}}));
}

TEST(TMDbResultsTest, TheFortyFirstCastMemberIsNotRelated) {
  tmdbCredits credits;
  for (int i = 1; i <= 41; ++i) credits.cast.push_back({"Actor " + std::to_string(i), "", ""});
  for (int i = 1; i <= 45; ++i)
    credits.crew.push_back({"Crew " + std::to_string(i), "Director", ""});
  const auto rel = builders().relatedFromTMDbCredits("movies", credits);
  ASSERT_EQ(rel.size(), 40u + 45u);
  EXPECT_EQ(rel[39].name, "Actor 40");
  EXPECT_EQ(rel[40].name, "Crew 1");
  EXPECT_EQ(peopleFromTMDbCredits(credits.cast, credits.crew, {}).size(), 41u + 45u);
}

TEST(TMDbResultsTest, CrewRoles) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Director of Photography", "cinematographer"},
      {" Cinematographer ", "cinematographer"},
      {"Casting Director", "director"},
      {"Art Director", "director"},
      {"Writer", "writer"},
      {"Story", "writer"},
      {"Screenplay", "writer"},
      {"Teleplay", "writer"},
      {"Story Editor", ""},
      {"Music Composer", "composer"},
      {"Music Supervisor", "composer"},
      {"Producer", ""},
      {"", ""},
  };
  for (const auto& [job, want] : cases) {
    SCOPED_TRACE(job);
    EXPECT_EQ(tmdbCrewRole(job), want);
  }
}

TEST(TMDbResultsTest, ImageAddresses) {
  struct Case {
    std::string base;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"https://img.example/t/p/w780", "/a.jpg", "https://img.example/t/p/w780/a.jpg"},
      {"https://img.example/t/p/w780", " a.jpg ", "https://img.example/t/p/w780/a.jpg"},
      {"https://img.example/t/p/w780//", "/a.jpg", "https://img.example/t/p/w780/a.jpg"},
      {"https://img.example/t/p/w780", " https://cdn.example/b.png ", "https://cdn.example/b.png"},
      {"https://img.example/t/p/w780", "HTTPS://cdn.example/b.png",
       "https://img.example/t/p/w780/HTTPS://cdn.example/b.png"},
      {"https://img.example/t/p/w780", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(builders(c.base).imageURL(c.path), c.want);
  }
  EXPECT_EQ(art(builders().artFromPaths("", "/b.jpg")), (Pairs{{"backdrop", image("/b.jpg")}}));
  EXPECT_TRUE(builders().logoArt(" ", "x").empty());
}

TEST(TMDbResultsTest, VideosAndReviewsAreCapped) {
  std::vector<tmdbVideo> videos = {{"blank", " ", "YouTube", "Clip"}};
  for (int i = 1; i <= 9; ++i) {
    videos.push_back({"V" + std::to_string(i), "k&" + std::to_string(i),
                      i == 2 ? "youtube" : "YouTube", "Trailer"});
  }
  const base::JsonObject attrs = tmdbVideoAttrs(videos);
  const auto& list = attrs.at("videos").as_array();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].as_object().at("url").as_string(), "https://www.youtube.com/watch?v=k%261");
  EXPECT_EQ(list[1].as_object().at("url").as_string(), "https://www.youtube.com/watch?v=k%262");
  EXPECT_EQ(list[7].as_object().at("name").as_string(), "V8");
  EXPECT_TRUE(tmdbVideoAttrs({{"none", "", "YouTube", ""}}).empty());

  std::vector<tmdbReview> reviews = {{"a", "  ", ""}};
  for (int i = 1; i <= 6; ++i) reviews.push_back({"a", "text " + std::to_string(i), ""});
  const auto texts = textsFromTMDbReviews(reviews);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[4].text, "text 5");
}

TEST(TMDbResultsTest, Certifications) {
  const std::vector<tmdbReleaseCountry> releases = {
      {"GB", {{"15", 3}}},
      {" us ", {{"", 1}, {" PG-13 ", 3}}},
      {"US", {{"R", 3}}},
  };
  EXPECT_EQ(movieCertification(releases, "US"), "PG-13");
  EXPECT_EQ(movieCertification(releases, " gb "), "15");
  EXPECT_EQ(movieCertification(releases, "FR"), "");
  EXPECT_EQ(movieCertification({{"US", {{"", 1}}}, {"US", {{"G", 3}}}}, "US"), "G");

  const std::vector<tmdbContentRating> ratings = {{"GB", "12"}, {"US", ""}, {"US", "TV-14"}};
  EXPECT_EQ(tvCertification(ratings, "US"), "");
  EXPECT_EQ(tvCertification(ratings, "gb"), "12");
  EXPECT_EQ(tvCertification({{" us ", " TV-MA "}}, "US"), "TV-MA");
}

}  // namespace results_cases
}  // namespace
}  // namespace orvane::tmdb
