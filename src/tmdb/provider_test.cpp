/*
 * Runs the TMDB provider against a fake HTTP service and checks both the outcome and the exact
 * requests it cost. The small builders make lookup inputs, allRoutes pairs API paths with fixture
 * documents, and Fixture joins a fake and a provider that talks to it. A test calls the provider,
 * then reads the requests the fake recorded; reusing a fixture for another call means clearing
 * that record first, or the counts and indexes include the earlier call. Cases that need a failure
 * or an unusual answer give Fixture their own routes instead of the full set.
 */
#include "tmdb/provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "httpclient/testing/test_server.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"
#include "tmdb/testing/fake_tmdb.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::tmdb {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace provider_cases {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using httpclient::testing::FakeValues;
using musicproviders::testing::expectNothingOrError;
using musicproviders::testing::heldID;
using testing::tmdbRoute;

// A key that needs escaping; its "c4nary" must never show in an error or a
// log line.
constexpr std::string_view kKey = "c4nary k/+=";
// A stretch of the key that escaping leaves alone, so one search finds the key in both its raw and
// its escaped form. A search for the whole of kKey would miss "c4nary+k%2F%2B%3D".
constexpr std::string_view kCanary = "c4nary";

// The order of the names counts: one test compares the whole request target, so reordering the
// list in the provider fails here although the API call would mean the same.
constexpr std::string_view kMovieAppend =
    "credits,images,reviews,videos,similar,recommendations,keywords,release_dates,external_ids";

// The title is stored as given, blanks included, so that tests can pass padded or blank titles and
// see what the provider makes of them.
enrich::Input input(std::string mode, std::string type, std::string title,
                    std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = std::move(mode);
  in.entityType = std::move(type);
  in.title = std::move(title);
  in.externalIds = std::move(ids);
  return in;
}

// The default year is the one that picks film 603 from the search fixture. A year of 0 stands for
// no year, and ids left empty lead to the title search.
enrich::Input film(std::vector<core::ExternalID> ids = {}, int64_t year = 1999) {
  enrich::Input in = input("movies", "movies.movie", "Glass Harbour", std::move(ids));
  in.year = year;
  return in;
}

// The number goes in as a JSON number. The title "Season 1" is not what gets searched: the series
// is found by the attribute "show", so both attributes matter when no series identifier is held.
enrich::Input season(int64_t number, std::vector<core::ExternalID> ids = {}) {
  enrich::Input in = input("tv", "tv.season", "Season " + std::to_string(number), std::move(ids));
  in.attrs["show"] = "Night Lanterns";
  in.attrs["season"] = number;
  in.year = 2012;  // the season's own year, not the series' first
  return in;
}

// Routes of every document the fixtures hold.
std::vector<FakeRoute> allRoutes() {
  // The find routes also carry the external_source that goes with the identifier, imdb_id for the
  // "tt" values and tvdb_id for 81189. Both series identifiers share one fixture, which leads to
  // series 1399.
  return {
      tmdbRoute("/movie/603", "movie_603.json"),
      tmdbRoute("/tv/1399/season/1/episode/1", "episode_1399_1_1.json"),
      tmdbRoute("/tv/1399/season/1", "season_1399_1.json"),
      tmdbRoute("/tv/1399/season/2", "season_1399_2.json"),
      tmdbRoute("/tv/1399", "tv_1399.json"),
      tmdbRoute("/search/movie", "search_movie.json"),
      tmdbRoute("/search/tv", "search_tv.json"),
      tmdbRoute("/find/tt0990603", "find_movie.json", {{"external_source", "imdb_id"}}),
      tmdbRoute("/find/tt0991399", "find_tv.json", {{"external_source", "imdb_id"}}),
      tmdbRoute("/find/81189", "find_tv.json", {{"external_source", "tvdb_id"}}),
      tmdbRoute("/search/person", "search_person.json"),
      tmdbRoute("/person/77", "person_77.json"),
      tmdbRoute("/search/company", "search_company.json"),
      tmdbRoute("/company/41", "company_41.json"),
  };
}

// One provider wired to one fake service. Tests make a fresh one per case where they count
// requests, so that no case sees another's.
struct Fixture {
  explicit Fixture(std::vector<FakeRoute> routes = allRoutes())
      : fake(std::move(routes), testing::fakeTMDbOptions()),
        provider(NewTMDbProvider(kKey, {testing::useFakeTMDb(fake)})),
        tmdb(dynamic_cast<const TMDbProvider&>(*provider)) {}

  // The paths asked, in order; every request checked for the key, its
  // headers and a GET.
  std::vector<std::string> paths() const {
    // Besides collecting paths this checks each recorded request, so a test that compares paths()
    // also verifies the key and the headers. The checks are EXPECT and not ASSERT because ASSERT
    // cannot be used in a function that returns a value.
    std::vector<std::string> out;
    for (const FakeRequest& r : fake.requests()) {
      EXPECT_EQ(r.method, "GET");
      // The count guards at(), which throws for an absent name; a request without the key is
      // reported as a mismatch along with its target. The query values are already decoded here,
      // hence the comparison with the unescaped key.
      EXPECT_EQ(r.query.count("api_key") ? r.query.at("api_key") : "", kKey) << r.target;
      EXPECT_EQ(r.accept, "application/json");
      EXPECT_EQ(r.userAgent, enrich::kUserAgent);
      out.push_back(r.path);
    }
    return out;
  }

  // The declaration order matters: members are initialised from top to bottom, and the provider's
  // option is made from the fake. In the other direction this reference to the provider is
  // released before the fake is destroyed.
  FakeService fake;
  std::shared_ptr<const enrich::Provider> provider;
  const TMDbProvider& tmdb;
};

// Gives the first identifier of the kind, or an empty string when there is none, so a missing
// identifier shows as a failed comparison and not as an access out of range.
std::string idValue(const enrich::Result& r, std::string_view kind) {
  for (const auto& id : r.externalIds) {
    if (id.provider == kind) return id.externalId;
  }
  return "";
}

TEST(TMDbProviderTest, AFilmByItsTMDbIdentifierTakesOneRequest) {
  Fixture f;
  EXPECT_EQ(f.provider->ID(), "tmdb");
  auto got = f.provider->Enrich(base::Context::Background(), film({heldID("tmdb", "603")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->result->identityLockSource, "external_id");
  EXPECT_EQ(got->result->overview, "A lighthouse keeper finds a city under the sea.");
  EXPECT_EQ(idValue(*got->result, "imdb"), "tt0990603");

  // The expected target below gets its escaped list from formQuery with an empty name, which
  // writes "=" and then the value. The substr(1) drops that "=", because the literal before it
  // already ends in "append_to_response=".
  const auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/3/movie/603"}));
  // The values in the order of their keys, the key escaped.
  EXPECT_EQ(requests[0].target, "/3/movie/603?api_key=c4nary+k%2F%2B%3D&append_to_response=" +
                                    enrich::formQuery({{"", std::string(kMovieAppend)}}).substr(1));
  // The target above proves the escaping; this checks the same value once decoded, against the
  // plain list.
  EXPECT_EQ(requests[0].query.at("append_to_response"), kMovieAppend);
}

// Which requests a film or series costs by what it holds.
TEST(TMDbProviderTest, RequestsByWhatTheEntityHolds) {
  struct Case {
    std::string name;
    enrich::Input in;
    // The complete list in order, not a subset: an extra request fails the case as much as a
    // missing one. An empty list means the provider must answer without sending anything.
    std::vector<std::string> wantPaths;
    bool wantFound;
    // Compared only when a result is found. It is empty for results reached by a title search,
    // since only a held identifier locks the identity.
    std::string wantLock;
  };
  // The rule behind the cases: once a film or series holds a trusted video identifier, the title
  // is no longer searched, even if that identifier leads nowhere. That is why a film with only a
  // TheTVDB identifier costs no request, and why "tt404" ends after one find. An identifier of the
  // season itself does not name the series, so that case still searches.
  const Case cases[] = {
      {"IMDb identifier only: one find, no search",
       film({heldID("imdb", "tt0990603")}),
       {"/3/find/tt0990603", "/3/movie/603"},
       true,
       "external_id"},
      {"no identifier: one search", film(), {"/3/search/movie", "/3/movie/603"}, true, ""},
      {"a TheTVDB identifier on a film: nothing", film({heldID("tvdb", "81189")}), {}, false, ""},
      {"an IMDb identifier TMDB does not know: no search after it",
       film({heldID("imdb", "tt404")}),
       {"/3/find/tt404"},
       false,
       ""},
      {"a series by TheTVDB after an unknown IMDb identifier",
       input("tv", "tv.show", "Night Lanterns", {heldID("imdb", "tt404"), heldID("tvdb", "81189")}),
       {"/3/find/tt404", "/3/find/81189", "/3/tv/1399"},
       true,
       "external_id"},
      {"a series by title",
       input("tv", "tv.show", "Night Lanterns"),
       {"/3/search/tv", "/3/tv/1399"},
       true,
       ""},
      {"a season by its series' identifier",
       season(2, {heldID("tmdb.tv", "1399")}),
       {"/3/tv/1399/season/2"},
       true,
       "external_id"},
      {"a season's own TMDB identifier is not its series'",
       season(2, {heldID("tmdb.season", "3625")}),
       {"/3/search/tv", "/3/tv/1399/season/2"},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adds a catch-all for finds after the exact find routes, whose answers have to win for
    // tt0990603, tt0991399 and 81189. It makes "tt404" an identifier with empty result lists; with
    // no route at all the fake would answer 404, which is a different path through the provider.
    Fixture f([] {
      auto routes = allRoutes();
      routes.push_back(tmdbRoute("/find/", "", {}));
      routes.back().prefix = true;
      routes.back().body = R"({"movie_results":[],"tv_results":[]})";
      return routes;
    }());
    auto got = f.provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.wantFound);
    if (got->found) {
      EXPECT_EQ(got->result->identityLockSource, c.wantLock);
    }
    EXPECT_EQ(f.paths(), c.wantPaths);
  }
}

// Checks what the title search sends and how year and popularity decide. With the year 1999 only
// the film of that year is eligible. Without a year both films of the title start at 70, and
// popularity 150 lies above the top step of 100, so film 700 reaches 70 + 5 = 75, the mark for
// acceptance among several matches.
TEST(TMDbProviderTest, SearchValues) {
  Fixture f;
  // The film of the year asked refuses the more popular one of 1998.
  auto got = f.provider->Enrich(base::Context::Background(), film({}, 1999));
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(idValue(*got->result, "tmdb"), "603");
  auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].query,
      (FakeValues{{"api_key", std::string(kKey)}, {"query", "Glass Harbour"}, {"year", "1999"}}));

  // Without a year: no year value; of the two of that title the one of
  // popularity 150 is taken (which the fake does not know).
  f.fake.clearRequests();
  // The call fails although the search succeeded: film 700 has no route, and a 404 of the detail
  // request is an error on the title path. The recorded path is what shows the choice.
  EXPECT_FALSE(f.provider->Enrich(base::Context::Background(), film({}, 0)));
  requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.count("year"), 0u);
  EXPECT_EQ(requests[1].path, "/3/movie/700");

  // A season searches its series without its own year.
  f.fake.clearRequests();
  ASSERT_TRUE(f.provider->Enrich(base::Context::Background(), season(1)));
  requests = f.fake.requests();
  ASSERT_FALSE(requests.empty());
  // Comparing the whole map proves that no year was sent. The season input carries 2012, which
  // would look for a series that first aired in that year.
  EXPECT_EQ(requests[0].query,
            (FakeValues{{"api_key", std::string(kKey)}, {"query", "Night Lanterns"}}));
  // A series keeps its year.
  f.fake.clearRequests();
  // The padding shows that the query gets the trimmed title, as checked at the end.
  enrich::Input show = input("tv", "tv.show", " Night Lanterns ");
  show.year = 2011;
  ASSERT_TRUE(f.provider->Enrich(base::Context::Background(), show));
  requests = f.fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].query.at("first_air_date_year"), "2011");
  EXPECT_EQ(requests[0].query.at("query"), "Night Lanterns");
}

// The identifier comes from outside, so its "/" and "?" have to be escaped. Left raw, "/../" could
// climb to another endpoint and "?" would start the query early.
TEST(TMDbProviderTest, AnIMDbIdentifierIsOnePathSegment) {
  Fixture f(std::vector<FakeRoute>{});
  auto got = f.provider->Enrich(base::Context::Background(), film({heldID("imdb", "tt1/../x?y")}));
  ASSERT_TRUE(got) << got.error().message();  // a 404 of the exact path
  EXPECT_FALSE(got->found);
  ASSERT_EQ(f.fake.requests().size(), 1u);
  // The prefix is exactly 25 characters: 8 for "/3/find/", 16 for the escaped identifier and 1 for
  // the "?" that opens the real query. The rest of the target, with the key, is left out of the
  // comparison.
  EXPECT_EQ(f.fake.requests()[0].target.substr(0, 25), "/3/find/tt1%2F..%2Fx%3Fy?");
}

TEST(TMDbProviderTest, SeasonBatch) {
  Fixture f;
  // The batch interface is reached through the provider's capabilities, as a caller holding only
  // enrich::Provider would do; null would mean that the capability is not offered.
  const auto* batch = enrich::CapabilityOf<enrich::TVEpisodeBatchProvider>(*f.provider);
  ASSERT_NE(batch, nullptr);
  const base::Context bg = base::Context::Background();

  auto got = batch->EnrichTVEpisodeBatch(bg, season(1, {heldID("tmdb.tv", "1399")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->result->attrs.at("tvEpisodeBatchChecked"), true);
  ASSERT_EQ(got->result->tvEpisodes.size(), 2u);
  EXPECT_EQ(got->result->tvEpisodes[0].title, "Lamplight");
  // The held series identifier saves the search, so both episodes arrive with a single request and
  // no request per episode.
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/3/tv/1399/season/1"}));
  EXPECT_EQ(f.fake.requests()[0].query.at("append_to_response"), "credits,images,external_ids");

  struct Case {
    std::string name;
    enrich::Input in;
    std::vector<FakeRoute> routes;
    bool wantFound;
    std::size_t wantRequests;
  };
  // The route is made without a fixture file and gets its body in the next line: a valid season
  // whose episode list is empty.
  FakeRoute empty = tmdbRoute("/tv/1399/season/0", "");
  empty.body = R"({"id":3626,"name":"Specials","season_number":0,"episodes":[]})";
  // Erasing the attribute leaves the season number absent. It then counts as 0, so the request
  // goes to "/tv/1399/season/0", the route prepared above.
  enrich::Input noNumber = season(0, {heldID("tmdb.tv", "1399")});
  noNumber.attrs.erase("season");
  // This input and the next differ from a valid season batch in one property alone, the type here
  // and the mode there, so nothing else can explain their being refused.
  enrich::Input episode = season(1, {heldID("tmdb.tv", "1399")});
  episode.entityType = "tv.episode";
  enrich::Input filmMode = season(1, {heldID("tmdb.tv", "1399")});
  filmMode.modeId = "movies";
  const Case cases[] = {
      {"a season without a number is season 0, and empty: no flag", noNumber, {empty}, true, 1},
      {"a season TMDB does not know", season(7, {heldID("tmdb.tv", "1399")}), {}, false, 1},
      {"a negative season", season(-1, {heldID("tmdb.tv", "1399")}), {}, false, 0},
      {"a series not found", season(1), {tmdbRoute("/search/tv", "", {})}, false, 1},
      {"an episode is no batch", episode, {}, false, 0},
      {"a season of another mode", filmMode, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeRoute> routes = c.routes;
    // Fills routes that have neither file nor body with an empty search result, which is how the
    // series search finds nothing without failing. The route for season 0 has a body already and
    // stays as it is.
    for (auto& r : routes) {
      if (r.file.empty() && r.body.empty()) r.body = R"({"results":[]})";
    }
    Fixture g(routes);
    auto out = enrich::CapabilityOf<enrich::TVEpisodeBatchProvider>(*g.provider)
                   ->EnrichTVEpisodeBatch(bg, c.in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->found, c.wantFound);
    if (out->found) {
      // These two checks fit the single found case, the season without episodes. A new found case
      // that lists episodes would need expectations of its own.
      EXPECT_FALSE(out->result->attrs.contains("tvEpisodeBatchChecked"));
      EXPECT_TRUE(out->result->tvEpisodes.empty());
    }
    EXPECT_EQ(g.fake.requests().size(), c.wantRequests);
  }
}

TEST(TMDbProviderTest, EpisodesAndTheirNumbers) {
  Fixture f;
  const base::Context bg = base::Context::Background();
  enrich::Input ep = input("tv", "tv.episode", "Lamplight", {heldID("tmdb.tv", "1399")});
  // The season is given as a string and the episode as a number; both forms are accepted and end
  // in the same kind of path.
  ep.attrs["season"] = "1";
  ep.attrs["episode"] = 1;
  auto got = f.provider->Enrich(bg, ep);
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->result->identityLockSource, "external_id");
  EXPECT_EQ(idValue(*got->result, "imdb"), "tt0991401");
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/3/tv/1399/season/1/episode/1"}));

  // Episode numbers start at 1, and a string with a sign is not taken as a number. Such values are
  // not found, with no error, and are refused before a request is sent.
  for (const base::JsonValue& number :
       {base::JsonValue(0), base::JsonValue(-2), base::JsonValue("+1")}) {
    SCOPED_TRACE(base::SerializeJson(number));
    f.fake.clearRequests();
    ep.attrs["episode"] = number;
    auto none = f.provider->Enrich(bg, ep);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->found);
    EXPECT_TRUE(f.fake.requests().empty());
  }
  // An absent episode number does not fall back to a default, unlike an absent season number,
  // which counts as 0. The record was cleared in the last round of the loop, so an empty one still
  // speaks for this call.
  ep.attrs.erase("episode");
  ASSERT_TRUE(f.provider->Enrich(bg, ep));
  EXPECT_TRUE(f.fake.requests().empty());
}

// The same 404 means different things by path. By identifier it says that the title is gone, which
// is not found; after a title search it is a failure, since the search itself had just named the
// film.
TEST(TMDbProviderTest, NotFoundStatusByPath) {
  Fixture f(std::vector<FakeRoute>{});  // every request answers 404
  const base::Context bg = base::Context::Background();
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*f.provider);
  ASSERT_NE(exact, nullptr);

  // The title path fails on a 404 (here of the search).
  auto byTitle = f.provider->Enrich(bg, film());
  ASSERT_FALSE(byTitle);
  EXPECT_TRUE(base::Is(byTitle.error(), kErrTMDbNotFound));
  EXPECT_EQ(byTitle.error().message(), "tmdb http status 404");

  // The film's own 404: not found by identifier, a failure by title.
  auto byID = exact->EnrichExact(bg, film({heldID("tmdb.movie", "603")}));
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_FALSE(byID->found);
  // Only the search has a route here, so it succeeds and picks film 603, and the 404 comes from
  // the detail request. The first fixture could not show this, as its search already failed.
  Fixture g({tmdbRoute("/search/movie", "search_movie.json")});
  auto titlePath = g.provider->Enrich(bg, film());
  ASSERT_FALSE(titlePath);
  EXPECT_EQ(titlePath.error().message(), "tmdb http status 404");
  // Through Enrich with an identifier, too.
  auto enrichByID = f.provider->Enrich(bg, film({heldID("tmdb", "603")}));
  ASSERT_TRUE(enrichByID);
  EXPECT_FALSE(enrichByID->found);
  // A season's or episode's 404 is not found in either path.
  auto seasonGone = f.provider->Enrich(bg, season(1, {heldID("tmdb.tv", "1399")}));
  ASSERT_TRUE(seasonGone);
  EXPECT_FALSE(seasonGone->found);
  // A company's 404 fails by name, and is not found by identifier.
  auto studio = input("movies", "movies.studio", "Northlight", {heldID("tmdb.company", "41")});
  auto companyExact = exact->EnrichExact(bg, studio);
  ASSERT_TRUE(companyExact);
  EXPECT_FALSE(companyExact->found);
  // The same input as just before, held identifier included: Enrich keeps the 404 as an error for
  // companies, because only films, series, seasons and episodes are handed on to EnrichExact.
  EXPECT_FALSE(f.provider->Enrich(bg, studio));
}

// Covers the ways one answer can fail: size, status and decoding. The input holds the film's
// identifier, so each case rests on exactly one request and the error can come from nowhere else.
TEST(TMDbProviderTest, AnswersThatFail) {
  // The limit is inclusive: 2 << 20 is 2097152, so an answer of 2097152 bytes is decoded and one
  // of 2097153 is refused.
  const std::string limit = wikimedia::testing::paddedJSON(kTMDbMaxBytes);
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: found
  };
  // The cases with status 429 and 503 send "{}", which is valid JSON, so their error has to come
  // from the status and not from decoding.
  auto answer = [](std::string body, int status = 200) {
    return FakeRoute{.path = "/3/movie/603", .body = std::move(body), .status = status};
  };
  const Case cases[] = {
      {"exactly 2 MiB decodes", answer(limit), ""},
      {"one byte more is too large", answer(wikimedia::testing::paddedJSON(kTMDbMaxBytes + 1)),
       "tmdb response too large"},
      {"a refused rate", answer("{}", 429), "tmdb http status 429"},
      {"a server error", answer("{}", 503), "tmdb http status 503"},
      {"not JSON", answer("<html>busy</html>"), "json: "},
      {"a member of the wrong type", answer(R"({"id":603,"title":["Glass Harbour"]})"),
       "json: member title is not a string"},
      {"a nested member of the wrong type", answer(R"({"id":603,"credits":{"cast":{}}})"),
       "json: member cast is not a list"},
      {"not an object", answer("[]"), "json: tmdb film is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.route});
    auto got = f.provider->Enrich(base::Context::Background(), film({heldID("tmdb", "603")}));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->found);
      // The requested identifier stands in for the missing one.
      EXPECT_EQ(idValue(*got->result, "tmdb"), "603");
      continue;
    }
    expectNothingOrError(got, c.wantError);
    if (!got) {
      EXPECT_EQ(got.error().message().find(kCanary), std::string::npos);
    }
  }
}

// Follows one person through search, detail and result, then repeats the lookup in another mode to
// show which parts depend on it. The order of the credits is part of what is checked.
TEST(TMDbProviderTest, APersonAndTheTitlesOnTheirCredits) {
  Fixture f;
  const base::Context bg = base::Context::Background();
  auto got = f.provider->Enrich(bg, input("music", "music.composer", " Pia Gray "));
  ASSERT_TRUE(got && got->found) << (got ? "" : got.error().message());
  const enrich::Result& r = *got->result;
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/3/search/person", "/3/person/77"}));
  EXPECT_EQ(f.fake.requests()[0].query.at("query"), "Pia Gray");
  EXPECT_EQ(f.fake.requests()[1].query.at("append_to_response"),
            "combined_credits,external_ids,images");

  EXPECT_EQ(r.overview, "A composer of sea songs.");
  EXPECT_EQ(r.texts,
            (std::vector<enrich::TextBlock>{{"bio", "A composer of sea songs.", "TMDb",
                                             "https://www.themoviedb.org/person/77", ""}}));
  // Serialising compares the names, the values and their order at once, and shows that no other
  // attribute was added.
  EXPECT_EQ(base::SerializeJson(r.attrs), R"({"born":"1970-02-01","birthPlace":"Bristol"})");
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  EXPECT_EQ(r.artworkPaths[0].caption, "");
  EXPECT_EQ(r.artworkPaths[1].caption, "Pia Gray");
  EXPECT_EQ(r.externalIds.size(), 2u);
  EXPECT_EQ(idValue(r, "tmdb.person"), "77");
  EXPECT_EQ(idValue(r, "imdb"), "nm0990077");
  EXPECT_EQ(r.externalIds[1].url, "https://www.imdb.com/name/nm0990077");

  // Music crew first (the directing job and the credit of no known medium
  // left out), then every cast credit; all of a music person's credits
  // link the catalogues.
  std::vector<std::string> titles;
  for (const auto& rel : r.related) {
    // Each credit becomes one line of type, relationship, name and role, so a single list
    // comparison covers content and order, and a mismatch prints readably.
    titles.push_back(rel.entityType + " " + rel.relType + " " + rel.name + " / " + rel.role);
    EXPECT_FALSE(rel.reverse);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "movies.movie music.film_tv_credit Glass Harbour / Original Music Composer",
                        "tv.show music.film_tv_credit Night Lanterns / Songs",
                        "movies.movie music.film_tv_credit Untitled Sound Work / Sound Designer",
                        "movies.movie music.film_tv_credit Glass Harbour / performer",
                        "tv.show music.film_tv_credit Night Lanterns / Herself",
                    }));
  EXPECT_EQ(base::SerializeJson(r.related[0].attrs),
            R"({"title":"Glass Harbour","creditRole":"Original Music Composer","year":1999})");
  EXPECT_EQ(r.related[0].externalIds[0].provider, "tmdb.movie");
  EXPECT_EQ(r.related[1].externalIds[0].provider, "tmdb.tv");
  EXPECT_EQ(r.related[1].externalIds[0].url, "https://www.themoviedb.org/tv/1399");
  // The third credit shows what happens when details are lacking: the title is still related, but
  // without an identifier and without the attribute "year", not with an empty or zero one.
  EXPECT_TRUE(r.related[2].externalIds.empty());
  EXPECT_FALSE(r.related[2].attrs.contains("year"));

  // A film person: the film credits by their role, the series ones link.
  f.fake.clearRequests();
  // The person and the five credits stay the same and keep their order; only the relationship
  // types change with the mode of the input.
  auto asFilmPerson = f.provider->Enrich(bg, input("movies", "movies.composer", "Pia Gray"));
  ASSERT_TRUE(asFilmPerson && asFilmPerson->found);
  std::vector<std::string> types;
  for (const auto& rel : asFilmPerson->result->related) types.push_back(rel.relType);
  EXPECT_EQ(types,
            (std::vector<std::string>{"movies.composed", "music.film_tv_credit", "movies.acted_in",
                                      "movies.acted_in", "music.film_tv_credit"}));
}

TEST(TMDbProviderTest, APersonIsRelatedToSixtyTitlesAtMost) {
  // 50 music crew credits and 30 cast credits, then a credit of no medium.
  FakeRoute detail{.path = "/3/person/77"};
  // The body is built when the request arrives, since it is generated in loops and not read from a
  // fixture.
  detail.reply = [](const FakeRequest&) {
    base::JsonArray crew;
    base::JsonArray cast;
    // This entry stands at the head of the cast, before the 30 usable ones. If it were counted or
    // kept, it would take index 50, where the test expects "Role 1".
    cast.push_back(base::JsonObject{{"id", 1}, {"media_type", "person"}, {"title", "Odd"}});
    for (int i = 1; i <= 50; ++i) {
      crew.push_back(base::JsonObject{{"id", i},
                                      {"media_type", i % 2 ? "movie" : "tv"},
                                      {"title", "Score " + std::to_string(i)},
                                      {"job", "Composer"}});
    }
    for (int i = 1; i <= 30; ++i) {
      // Identifiers from 101 to 130 keep clear of the crew's 1 to 50, so no cast credit can be
      // taken for a title already listed.
      cast.push_back(base::JsonObject{{"id", 100 + i},
                                      {"media_type", "movie"},
                                      {"title", "Role " + std::to_string(i)},
                                      {"character", "X"}});
    }
    return base::SerializeJson(base::JsonObject{
        {"id", 77}, {"combined_credits", base::JsonObject{{"cast", cast}, {"crew", crew}}}});
  };
  Fixture f({tmdbRoute("/search/person", "search_person.json"), detail});
  auto got =
      f.provider->Enrich(base::Context::Background(), input("music", "music.artist", "Pia Gray"));
  ASSERT_TRUE(got && got->found);
  const auto& related = got->result->related;
  // Of 80 usable credits 60 remain: the 50 of the crew fill indexes 0 to 49 and the first 10 of
  // the cast fill 50 to 59. The limit therefore cuts the cast and leaves the music credits whole.
  ASSERT_EQ(related.size(), 60u);
  EXPECT_EQ(related[49].name, "Score 50");
  EXPECT_EQ(related[50].name, "Role 1");
  EXPECT_EQ(related[59].name, "Role 10");
}

// Checks a company by name, by held identifier and without a match. The network here goes through
// the same company search and detail requests as a studio.
TEST(TMDbProviderTest, Companies) {
  Fixture f;
  const base::Context bg = base::Context::Background();
  auto got = f.provider->Enrich(bg, input("tv", "tv.network", "Northlight Pictures"));
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"/3/search/company", "/3/company/41"}));
  const enrich::Result& r = *got->result;
  EXPECT_EQ(r.overview, "Films from the north.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "overview");
  EXPECT_EQ(r.texts[0].url, "https://www.themoviedb.org/company/41");
  EXPECT_EQ(base::SerializeJson(r.attrs), R"({"headquarters":"Leeds","countryCode":"GB"})");
  // The homepage is not a web address.
  EXPECT_TRUE(r.externalLinks.empty());
  ASSERT_EQ(r.artworkPaths.size(), 1u);
  EXPECT_EQ(r.artworkPaths[0].kind, "logo");
  EXPECT_EQ(r.artworkPaths[0].caption, "Northlight Pictures");
  EXPECT_EQ(idValue(r, "tmdb.company"), "41");

  // Held identifier: no search; a web homepage is kept.
  FakeRoute company{.path = "/3/company/42",
                    .body = R"({"name":"Pier Works","homepage":"https://pier.example"})"};
  Fixture g({company});
  auto byID =
      g.provider->Enrich(bg, input("movies", "movies.studio", "Pier", {heldID("tmdb", "42")}));
  ASSERT_TRUE(byID && byID->found);
  EXPECT_EQ(g.paths(), (std::vector<std::string>{"/3/company/42"}));
  EXPECT_EQ(byID->result->externalLinks,
            (std::vector<enrich::ExternalLink>{
                {"Official homepage", "https://pier.example", "official"}}));
  // The answer for this company has no "id" member, so the 42 comes from the identifier that was
  // asked for.
  EXPECT_EQ(idValue(*byID->result, "tmdb.company"), "42");

  // No candidate contains the name: no detail request.
  f.fake.clearRequests();
  auto none = f.provider->Enrich(bg, input("tv", "tv.studio", "Southlight"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // The one request is the search. Without a convincing candidate the lookup ends as not found,
  // with no error and no detail request.
  EXPECT_EQ(f.fake.requests().size(), 1u);
}

TEST(TMDbProviderTest, WhatIsServed) {
  Fixture f;
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*f.provider);
  ASSERT_NE(filter, nullptr);
  struct Case {
    std::string mode;
    std::string type;
    std::string title;
    bool want;
  };
  // The type is trimmed before it is compared. Person types cross between the film and series
  // modes, so "tv.actor" is served in "movies" and "movies.actor" in "tv", but music takes only
  // its own two. Titles do not cross: a series is refused in "movies" and a film in "tv".
  const Case cases[] = {
      {"movies", "movies.movie", "Glass Harbour", true},
      {"movies", " movies.actor ", "Mara Quill", true},
      {"movies", "tv.actor", "Mara Quill", true},
      {"movies", "movies.studio", "Northlight", true},
      {"movies", "tv.show", "Night Lanterns", false},
      {"tv", "tv.show", "Night Lanterns", true},
      {"tv", "tv.season", "Season 1", true},
      {"tv", "tv.episode", "Lamplight", true},
      {"tv", "movies.actor", "Mara Quill", true},
      {"tv", "tv.network", "Coastline", true},
      {"tv", "movies.movie", "Glass Harbour", false},
      {"music", "music.artist", "Pia Gray", true},
      {"music", "music.composer", "Pia Gray", true},
      {"music", "music.album", "Sea Songs", false},
      {"music", "tv.actor", "Pia Gray", false},
      {"games", "movies.movie", "Glass Harbour", false},
      {"movies", "movies.movie", "   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.type);
    EXPECT_EQ(filter->WantsInput(input(c.mode, c.type, c.title)), c.want);
  }
  EXPECT_TRUE(f.provider->ForMode("music"));
  // Modes are compared exactly, so a capital letter is enough to be refused.
  EXPECT_FALSE(f.provider->ForMode("Movies"));

  // Inputs out of scope send nothing.
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*f.provider);
  const base::Context bg = base::Context::Background();
  for (const enrich::Input& in :
       {input("music", "music.album", "Sea Songs"), input("games", "games.game", "Harbour"),
        input("movies", "movies.movie", " ")}) {
    auto got = f.provider->Enrich(bg, in);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
  }
  // The exact lookup ignores persons and music artists even when they hold an identifier, and has
  // nothing to go by for a studio or film without one. It does not fall back to a search by name.
  for (const enrich::Input& in :
       {input("music", "music.artist", "Pia Gray", {heldID("tmdb", "77")}),
        input("movies", "movies.actor", "Mara Quill", {heldID("tmdb", "9")}),
        input("tv", "tv.studio", "Coastline"), film()}) {
    auto got = exact->EnrichExact(bg, in);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
  }
  // One fixture serves both loops and the record is not cleared, so this holds for all the inputs
  // above together.
  EXPECT_TRUE(f.fake.requests().empty());
}

// The input would need just one request, so an empty record shows that the ended context is
// noticed before anything is sent, in Enrich as well as in EnrichExact.
TEST(TMDbProviderTest, AnEndedCallFailsWithItsContext) {
  Fixture f;
  auto cancelable = base::WithCancel(base::Context::Background());
  cancelable.cancel();
  auto got = f.provider->Enrich(cancelable.ctx, film({heldID("tmdb", "603")}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  auto exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*f.provider)
                   ->EnrichExact(cancelable.ctx, film({heldID("tmdb", "603")}));
  EXPECT_FALSE(exact);
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(TMDbProviderTest, RequestsAreTakenThroughThePacer) {
  // The refusal carries a Retry-After of 20, and the expected "after 429 20" shows that both the
  // status and the wait are passed on to the pacer.
  FakeRoute refused{
      .path = "/3/movie/603", .body = "{}", .status = 429, .headers = {{"Retry-After", "20"}}};
  Fixture f({refused});
  musicproviders::testing::expectRequestsPaced(*f.provider, film({heldID("tmdb", "603")}), f.fake,
                                               "after 429 20");
}

// The key travels in the query only; no error of a failed exchange quotes
// it, and nothing is logged.
TEST(TMDbProviderTest, TheKeyIsInNoErrorOrLogLine) {
  // Guards lines, because log lines may be written from other threads than the test's own.
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const base::Context bg = base::Context::Background();
  const enrich::Input in = film({heldID("tmdb", "603")});
  std::vector<std::string> errors;

  // A guarded client refuses to dial the loopback fake.
  {
    FakeService fake({tmdbRoute("/movie/603", "movie_603.json")}, testing::fakeTMDbOptions());
    // The option changes only the base address. With no client set, the provider makes its own
    // guarded one, which is the client under test here.
    auto provider =
        NewTMDbProvider(kKey, {[&](tmdbProvider& p) { p.baseURL = fake.origin() + "/3"; }});
    auto got = provider->Enrich(bg, in);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("refusing to dial"), std::string::npos)
        << got.error().message();
    errors.push_back(got.error().message());
    // The film has a route, so the call would have succeeded had it connected; the empty record
    // confirms that it was stopped before a request went out.
    EXPECT_TRUE(fake.requests().empty());
  }
  // A connection closed without an answer.
  {
    httpclient::testing::TestServer reset([](const httpclient::testing::ServerRequest&) {
      httpclient::testing::ServerResponse r;
      r.drop = true;
      return r;
    });
    // This fake receives nothing. It only lends its option, whose client may reach a loopback
    // address; the base address is then pointed at the server that drops connections. The option
    // has to be applied first, or it would set the base address back to this fake.
    FakeService admits({}, testing::fakeTMDbOptions());
    auto provider = NewTMDbProvider(kKey, {[&](tmdbProvider& p) {
                                      testing::useFakeTMDb(admits)(p);
                                      p.baseURL = reset.URL("/3");
                                    }});
    auto got = provider->Enrich(bg, in);
    ASSERT_FALSE(got);
    errors.push_back(got.error().message());
  }
  // A redirect to another host, with the key in its address.
  {
    // The address in the Location header holds the searched part of the key, so an error that
    // quoted the redirect's target in full would be caught below.
    FakeRoute away{.path = "/3/movie/603",
                   .status = 302,
                   .headers = {{"Location", "http://elsewhere.example/3/movie/603?api_key=" +
                                                std::string(kCanary)}}};
    Fixture f({away});
    auto got = f.provider->Enrich(bg, in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), enrich::kErrCrossHostRedirect)) << got.error().message();
    errors.push_back(got.error().message());
  }
  // An answer too large.
  {
    Fixture f({FakeRoute{.path = "/3/movie/603",
                         .body = wikimedia::testing::paddedJSON(kTMDbMaxBytes + 1)}});
    auto got = f.provider->Enrich(bg, in);
    ASSERT_FALSE(got);
    errors.push_back(got.error().message());
  }
  base::SetLogSinkForTest(nullptr);

  // Makes sure that all four failures left a message, since the loop below would pass on an empty
  // list without checking anything.
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(kCanary), std::string::npos) << e;
    // The name of the query value is looked for too: its presence would mean that a request's
    // query was quoted, even if the key itself had been cut out.
    EXPECT_EQ(e.find("api_key"), std::string::npos) << e;
  }
  std::lock_guard lock(mu);
  for (const auto& line : lines) EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
}

}  // namespace provider_cases
}  // namespace
}  // namespace orvane::tmdb
