/*
 * Runs the provider against a fake HTTP service that records requests and answers from canned
 * routes, so both the returned outcome and the traffic behind it can be checked. Fixture ties a
 * test together: it starts the fake with the given routes, points a provider at it and swaps the
 * token clock for one that moves only on request. Tests then call run() and read back the token
 * requests and the bearer tokens that reached the games route. The pure helpers, such as the
 * candidate choice and the year, are called directly with tables of cases. A marker inside the
 * client secret is searched for in addresses, headers, errors and log lines.
 */
#include "mediaproviders/igdb_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "httpclient/testing/test_server.h"
#include "mediaproviders/testing/fake_igdb.h"

namespace orvane::mediaproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace igdb_test {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::fakeIGDBOptions;
using testing::igdbGamesRoute;
using testing::igdbTokenRoute;
using testing::useFakeIGDB;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientID = "lk-client";
// The secret needs form escaping; its "c4nary" must never show in an
// address, an error or a log line.
constexpr std::string_view kSecret = "c4nary s/+=cret";
// Plain characters that form escaping leaves as they are, so one substring search finds the secret
// whether it leaked raw or escaped.
constexpr std::string_view kCanary = "c4nary";

// What follows the search clause in a games request. The request body is compared as a whole, so a
// field added, dropped or reordered in igdbGameQuery has to be changed here too.
constexpr std::string_view kQueryClause =
    "fields name,summary,storyline,genres.name,keywords.name,first_release_date,"
    "cover.image_id,artworks.image_id,screenshots.image_id,videos.name,videos.video_id,"
    "websites.url,similar_games.name,similar_games.first_release_date,"
    "similar_games.cover.image_id,involved_companies.company.name,"
    "involved_companies.developer,involved_companies.publisher,rating; limit 5;";

// Release dates, Unix seconds.
constexpr int64_t kJune2001 = 992563200;  // 2001-06-15
// Mid-year dates keep their year under a shift of some hours, so the matching cases depend on the
// year alone; the edges of a year are tried in the igdbYear cases.
constexpr int64_t kJune1999 = 929404800;  // 1999-06-15

// The defaults pass the checks on mode, type and title, so a test changes just the member it is
// about. A year of 0 means that no year is wanted.
enrich::Input gameInput(std::string title = "Lantern Keep", int64_t year = 2001) {
  enrich::Input in;
  in.modeId = "games";
  in.entityType = "games.game";
  in.title = std::move(title);
  in.year = year;
  return in;
}

// The token clock of a test: moves only when the test says so.
class ManualClock {
 public:
  Clock::time_point now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  // Needed because the concurrent test lets two calls run at once, and either may read the clock
  // through the provider's now function.
  mutable std::mutex mu_;
  // Starts well past the zero point of the clock, so a default-constructed time point, such as an
  // expiry that was never set, lies in the past.
  Clock::time_point t_{std::chrono::hours(1000)};  // guarded by mu_
};

FakeRoute bodyRoute(std::string path, std::string body, int status = 200) {
  return FakeRoute{.path = std::move(path), .body = std::move(body), .status = status};
}

FakeRoute gamesBody(std::string body, int status = 200) {
  return bodyRoute("/v4/games", std::move(body), status);
}

FakeRoute tokenBody(std::string body, int status = 200) {
  return bodyRoute("/oauth2/token", std::move(body), status);
}

// A token endpoint that grants "tok-1", "tok-2", ... for expiresIn seconds;
// refuses, when given, the grant of that number with status 503.
FakeRoute tokenGrants(int64_t expiresIn, int refuse = 0) {
  // Held by a shared pointer because routes and their respond functions are copied; the copies go
  // on counting together, which the concurrent test relies on when it wraps this respond in its
  // own.
  auto granted = std::make_shared<std::atomic<int>>(0);
  return FakeRoute{.path = "/oauth2/token",
                   .method = "POST",
                   .respond = [granted, expiresIn, refuse](const FakeRequest&) {
                     const int n = ++*granted;
                     // Counting starts at 1, so a refuse of 0 never matches. A refused request
                     // still uses up its number: with refuse 2 the tokens handed out are tok-1 and
                     // then tok-3.
                     if (n == refuse) return FakeAnswer{.status = 503, .body = "{}"};
                     return FakeAnswer{.body = R"({"access_token":"tok-)" + std::to_string(n) +
                                               R"(","expires_in":)" + std::to_string(expiresIn) +
                                               "}"};
                   }};
}

// A JSON text of exactly size bytes: prefix, padding, suffix.
std::string padded(std::string_view prefix, std::string_view suffix, int64_t size) {
  std::string out(prefix);
  // The size must be at least that of prefix and suffix together, since the unsigned subtraction
  // would wrap otherwise. For the result to be JSON, the prefix has to end inside an open string
  // and the suffix has to close it.
  out.append(static_cast<std::size_t>(size) - prefix.size() - suffix.size(), 'x');
  out.append(suffix);
  return out;
}

// One fake service and one provider wired to it. Members are initialised in the order they are
// declared, not in the order of the constructor's list: the clock and the fake must come before
// the provider, whose options use both, and the provider before the reference into it.
struct Fixture {
  // The extra option is applied last, so it can replace or build on what the earlier ones set; one
  // test appends a query to the token address that already points at the fake. Left out, it is an
  // empty function, which NewIGDBProvider skips.
  explicit Fixture(std::vector<FakeRoute> routes, IGDBOption extra = nullptr)
      : fake(std::move(routes), fakeIGDBOptions()),
        provider(NewIGDBProvider(
            std::string(kClientID), std::string(kSecret),
            {useFakeIGDB(fake),
             [clock = clock](igdbProvider& p) { p.now = [clock] { return clock->now(); }; },
             std::move(extra)})),
        igdb(dynamic_cast<const IGDBProvider&>(*provider)) {}

  base::Result<enrich::Outcome> run(const enrich::Input& in = gameInput()) const {
    return provider->Enrich(base::Context::Background(), in);
  }
  // Compares the path without the query, so a token request sent to "/oauth2/token?audience=games"
  // is still found under "/oauth2/token". The order of arrival is kept.
  std::vector<FakeRequest> requestsTo(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t tokenRequests() const { return requestsTo("/oauth2/token").size(); }
  // The Authorization header of each games request, in order.
  std::vector<std::string> bearers() const {
    // Since tokenGrants numbers its tokens, this list shows which grant each search used and also
    // how many searches were sent.
    std::vector<std::string> out;
    for (const auto& r : requestsTo("/v4/games")) out.push_back(r.header("Authorization"));
    return out;
  }

  // Shared with the provider's now function, which holds its own copy of the pointer, so a test
  // can move the time after the provider was built.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeService fake;
  std::shared_ptr<const enrich::Provider> provider;
  // The same object as provider, seen as its concrete type to reach the result builders that
  // enrich::Provider does not offer. The cast throws if the factory returns another type.
  const IGDBProvider& igdb;
};

// Collects the process log lines while it lives.
class LogLines {
 public:
  LogLines() {
    // The sink belongs to the whole process and may be called from other threads, hence the lock.
    // It captures this object, so it must not outlive it.
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink away before the members die; a line logged later would otherwise be written
  // into a destroyed vector.
  ~LogLines() { base::SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// This and the next two helpers flatten records into strings, so that one comparison covers
// content and order and a mismatch prints readably.
std::vector<std::string> artLines(const std::vector<enrich::Art>& art) {
  std::vector<std::string> out;
  for (const auto& a : art) {
    out.push_back(a.kind + " " + a.path);
  }
  return out;
}

// Joins name, role, character and source. "Tern Press|publisher||" therefore also asserts that
// character and source are empty.
std::vector<std::string> creditLines(const std::vector<enrich::Credit>& credits) {
  std::vector<std::string> out;
  for (const auto& c : credits)
    out.push_back(c.name + "|" + c.role + "|" + c.character + "|" + c.source);
  return out;
}

std::vector<std::string> linkLines(const std::vector<enrich::ExternalLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.label + "|" + l.url + "|" + l.provider);
  return out;
}

// A release time of 0 stands for an unknown date: igdbYear turns it into 0, and the match then
// neither adds nor takes points for the year.
igdbGame candidate(int64_t id, std::string name, int64_t released = 0) {
  igdbGame g;
  g.id = id;
  g.name = std::move(name);
  g.firstReleaseDate = released;
  return g;
}

// --- the result of a search ---

TEST(IGDBProviderTest, TheBestGameMapsIntoTheResult) {
  Fixture f({igdbTokenRoute("token.json"), igdbGamesRoute("games.json")});
  // The blanks around the title check that it is trimmed before the search and the match.
  auto got = f.run(gameInput("  Lantern Keep ", 2001));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;

  EXPECT_EQ(r.overview, "A keeper relights the drowned coast.");
  // Genres keep their repeats, while the studios below list a company once even when it is both
  // developer and publisher.
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Adventure", "Puzzle", "Puzzle"}));
  EXPECT_EQ(r.studios, (std::vector<std::string>{"Quayside Works", "Tern Press"}));
  // The company with both flags gets two credits, developer before publisher, because credits are
  // unique by name and role together and not by name alone.
  EXPECT_EQ(creditLines(r.people),
            (std::vector<std::string>{"Quayside Works|developer||", "Quayside Works|publisher||",
                                      "Tern Press|publisher||"}));
  EXPECT_EQ(r.year, 2001);
  // The answer's scale runs to 100 and the result's to 10, so 8.55 stands for a rating of 85.5.
  EXPECT_DOUBLE_EQ(r.rating, 8.55);
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "igdb");
  EXPECT_EQ(r.externalIds[0].externalId, "7001");
  EXPECT_EQ(r.externalIds[0].url, "https://www.igdb.com/games/lantern-keep");
  const std::string upload = "https://images.igdb.com/igdb/image/upload";
  EXPECT_EQ(artLines(r.artworkPaths), (std::vector<std::string>{
                                          "poster " + upload + "/t_cover_big/co1lk.jpg",
                                          "backdrop " + upload + "/t_1080p/ar1lk.jpg",
                                          "backdrop " + upload + "/t_1080p/ar2lk.jpg",
                                          "screenshot " + upload + "/t_screenshot_big/sc1lk.jpg",
                                      }));
  // The video id is escaped for a query: "+" stands for a blank and "%26" for "&". Unescaped, the
  // "&" would end the v parameter and cut the id short.
  EXPECT_EQ(base::ToJSON(r.attrs),
            R"({"keywords":["lighthouse","tides"],"videos":[{"name":"Launch Trailer",)"
            R"("url":"https://www.youtube.com/watch?v=lk+A%261"}]})");
  EXPECT_EQ(linkLines(r.externalLinks),
            (std::vector<std::string>{
                "wikipedia|https://en.wikipedia.org/wiki/Lantern_Keep|wikipedia",
                "official|https://lanternkeep.example/|official",
            }));
  ASSERT_EQ(r.related.size(), 2u);
  for (const auto& rel : r.related) {
    EXPECT_EQ(rel.entityType, "games.game");
    EXPECT_EQ(rel.relType, "similar");
    EXPECT_EQ(rel.role, "");
    EXPECT_EQ(rel.source, "igdb");
    EXPECT_FALSE(rel.reverse);
    EXPECT_TRUE(rel.externalIds.empty());
  }
  EXPECT_EQ(r.related[0].name, "Harbour Lights");
  EXPECT_EQ(base::ToJSON(r.related[0].attrs), R"({"title":"Harbour Lights","year":2003})");
  EXPECT_EQ(artLines(r.related[0].artworkPaths),
            (std::vector<std::string>{"poster " + upload + "/t_cover_big/co2hl.jpg"}));
  EXPECT_EQ(r.related[1].name, "Fog Bell");
  // A similar game without a release date still carries a year member, as 0, and one without a
  // cover gets no picture rather than an empty address.
  EXPECT_EQ(base::ToJSON(r.related[1].attrs), R"({"title":"Fog Bell","year":0})");
  EXPECT_TRUE(r.related[1].artworkPaths.empty());

  // These members are not filled by this provider and have to stay empty.
  EXPECT_TRUE(r.labels.empty());
  EXPECT_TRUE(r.aliases.empty());
  EXPECT_TRUE(r.texts.empty());
  EXPECT_TRUE(r.identityLockSource.empty());
  EXPECT_TRUE(r.needsReview.empty());
  EXPECT_TRUE(r.tvEpisodes.empty());
  EXPECT_TRUE(r.rawPayloads.empty());
}

// Calls gameResult directly, so the fixture needs no routes. Ratings above 10 are divided by ten
// and others kept: 85.5 gives 8.55, 100 gives 10, while 9 and exactly 10 stay. The page name drops
// what normalizeTitle drops, so "Tides: Chapter 2" becomes "tides-chapter-2" and the accented
// letter leaves "caf-noir". A name with nothing left falls back to the id, here 42.
TEST(IGDBProviderTest, SmallMappingsOfTheResult) {
  Fixture f({});
  struct Case {
    std::string name;
    igdbGame game;
    std::string wantOverview;
    double wantRating;
    std::string wantURL;
  };
  auto game = [](std::string name, std::string summary, std::string storyline, double rating,
                 int64_t id = 5) {
    igdbGame g = candidate(id, std::move(name));
    g.summary = std::move(summary);
    g.storyline = std::move(storyline);
    g.rating = rating;
    return g;
  };
  const std::vector<Case> cases = {
      {"summary first", game("Lantern Keep", " Relit. ", "Dark.", 85.5), "Relit.", 8.55,
       "https://www.igdb.com/games/lantern-keep"},
      {"storyline when no summary", game("Lantern Keep", "", " Dark. ", 9), "Dark.", 9,
       "https://www.igdb.com/games/lantern-keep"},
      {"a 0 to 10 rating stays", game("Tides: Chapter 2", "", "", 10), "", 10,
       "https://www.igdb.com/games/tides-chapter-2"},
      {"a full rating", game("Caf\u00e9 Noir", "", "", 100), "", 10,
       "https://www.igdb.com/games/caf-noir"},
      {"no rating", game("Lantern Keep", "", "", 0), "", 0,
       "https://www.igdb.com/games/lantern-keep"},
      {"a name without letters", game("\u2605 \u2606!", "", "", 0, 42), "", 0,
       "https://www.igdb.com/games/42"},
      {"no name", game("", "", "", 0, 0), "", 0, "https://www.igdb.com/games/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const enrich::Result r = f.igdb.gameResult(c.game);
    EXPECT_EQ(r.overview, c.wantOverview);
    EXPECT_DOUBLE_EQ(r.rating, c.wantRating);
    ASSERT_EQ(r.externalIds.size(), 1u);
    EXPECT_EQ(r.externalIds[0].url, c.wantURL);
    EXPECT_EQ(r.externalIds[0].externalId, std::to_string(c.game.id));
    // The cases set no keywords, videos or release date, so the attributes must be missing
    // altogether and not be present as empty lists.
    EXPECT_TRUE(r.attrs.empty());
    EXPECT_EQ(r.year, 0);
  }
}

// Pairs sit on both sides of a change of year: 946684799 is the last second of 1999 and 946684800
// the first of 2000. 951782400 is 29 February 2000, 59 days later, and 978307199 ends that leap
// year after 366 days. Times of 0 or less give 0 instead of 1970 or 1969, since 0 also marks a
// missing date.
TEST(IGDBProviderTest, ReleaseYearsAreUTCCalendarYears) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0},
      {-86400, 0},
      {1, 1970},
      {946684799, 1999},
      {946684800, 2000},
      {951782400, 2000},
      {978307199, 2000},
      {978307200, 2001},
      {kJune2001, 2001},
  };
  for (const auto& [seconds, year] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(igdbYear(seconds), year);
  }
}

// The root is trimmed, loses its trailing slashes and is cut at its last "/t_" before the wanted
// size is added. So ".../t_thumb/t_small//" keeps "t_thumb" and only "t_small" is replaced by
// "t_1080p". A root without a size segment gets one only if it is the public upload root, which
// also stands in for an empty root. The id is escaped as a single path segment: "../x?y" becomes
// "..%2Fx%3Fy" and can neither climb the path nor start a query.
TEST(IGDBProviderTest, ImageAddressesFollowTheImageRoot) {
  const std::string upload = "https://images.igdb.com/igdb/image/upload";
  struct Case {
    std::string imageBase;
    std::string imageId;
    std::string want;  // empty: no picture
  };
  const std::vector<Case> cases = {
      {upload + "/t_cover_big", " ar1 ", upload + "/t_1080p/ar1.jpg"},
      {" https://img.example/igdb/t_thumb/t_small// ", "ar1",
       "https://img.example/igdb/t_thumb/t_1080p/ar1.jpg"},
      {"", "ar1", upload + "/t_1080p/ar1.jpg"},
      {upload + "/", "ar1", upload + "/t_1080p/ar1.jpg"},
      {"https://cdn.example/pictures/", "ar1", "https://cdn.example/pictures/ar1.jpg"},
      {upload + "/t_cover_big", "../x?y", upload + "/t_1080p/..%2Fx%3Fy.jpg"},
      {upload + "/t_cover_big", "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imageBase + " " + c.imageId);
    // Capturing the case by reference works because the options are applied while the provider is
    // being built, inside this statement.
    Fixture f({}, [&](igdbProvider& p) { p.imageBase = c.imageBase; });
    auto art = f.igdb.igdbImage("backdrop", "t_1080p", c.imageId);
    if (c.want.empty()) {
      EXPECT_FALSE(art.has_value());
      continue;
    }
    ASSERT_TRUE(art.has_value());
    EXPECT_EQ(art->kind, "backdrop");
    EXPECT_EQ(art->path, c.want);
    // Compares the whole record, so it also fails if a member other than kind and path gets a
    // value.
    EXPECT_EQ(*art, (enrich::Art{.kind = "backdrop", .path = c.want}));
  }
  Fixture f({});
  EXPECT_FALSE(f.igdb.coverArt(std::nullopt).has_value());
  EXPECT_FALSE(f.igdb.coverArt(igdbCover{" "}).has_value());
  EXPECT_EQ(f.igdb.coverArt(igdbCover{"co9"})->path, upload + "/t_cover_big/co9.jpg");
}

// --- the choice among candidates ---

TEST(IGDBMatchTest, TheBestCandidateByTitleAndYear) {
  // Year points come on top of the title score: 100 for the wanted year, minus 20 for another
  // known year, nothing for an unknown date. That is why a Deluxe edition of 2001 beats the exact
  // name from 1999, and why an undated exact name beats a dated one of the wrong year. The title
  // score decides alone whether a candidate counts, so the 100 points cannot lift a name that
  // shares nothing with the title.
  struct Case {
    std::string name;
    std::vector<igdbGame> candidates;
    std::string title;
    int64_t year;
    int64_t wantID;  // 0: none
  };
  const std::vector<Case> cases = {
      {"equal scores: the first wins",
       {candidate(1, "Lantern Keep"), candidate(2, "Lantern Keep")},
       "Lantern Keep",
       0,
       1},
      {"a strictly better later one wins",
       {candidate(1, "Lantern Keep Deluxe"), candidate(2, "Lantern Keep")},
       "Lantern Keep",
       0,
       2},
      {"id 0 is never chosen, even alone", {candidate(0, "Lantern Keep")}, "Lantern Keep", 0, 0},
      {"id 0 is skipped",
       {candidate(0, "Lantern Keep"), candidate(5, "Lantern Keep Deluxe")},
       "Lantern Keep",
       0,
       5},
      {"the right year beats an exact name of another year",
       {candidate(1, "Lantern Keep", kJune1999), candidate(2, "Lantern Keep Deluxe", kJune2001)},
       "Lantern Keep",
       2001,
       2},
      {"an exact name without a date beats one of another year",
       {candidate(1, "Lantern Keep", kJune1999), candidate(3, "Lantern Keep")},
       "Lantern Keep",
       2001,
       3},
      {"another year alone is still chosen",
       {candidate(1, "Lantern Keep", kJune1999)},
       "Lantern Keep",
       2001,
       1},
      {"no year: no year adjustment",
       {candidate(1, "Lantern Keep Deluxe"), candidate(2, "Lantern Keep", kJune1999)},
       "Lantern Keep",
       0,
       2},
      {"the right year does not rescue a name that shares nothing",
       {candidate(1, "Foghorn Saga", kJune2001), candidate(2, "Lantern Keep", kJune1999)},
       "Lantern Keep",
       2001,
       2},
      {"names that share nothing: none",
       {candidate(1, "Foghorn Saga", kJune2001), candidate(2, "Tern Island")},
       "Lantern Keep",
       2001,
       0},
      {"the title is normalised", {candidate(4, "Lantern Keep")}, "  LANTERN-keep! ", 0, 4},
      {"a title without letters or digits matches nothing",
       {candidate(4, "Lantern Keep")},
       "!!!",
       0,
       0},
      {"no candidates", {}, "Lantern Keep", 2001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestIGDBGameMatch(c.candidates, c.title, c.year).id, c.wantID);
  }
}

// The candidate has the wanted year but no word of the title. Having no match is a successful
// answer with found false and no result, not an error.
TEST(IGDBMatchTest, OnlyNamesThatShareTheTitleAreFoundThroughEnrich) {
  Fixture f({igdbTokenRoute("token.json"),
             gamesBody(R"([{"id":1,"name":"Foghorn Saga","first_release_date":992563200}])")});
  auto got = f.run(gameInput("Lantern Keep", 2001));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
  EXPECT_FALSE(got->result.has_value());
}

// --- the requests ---

TEST(IGDBProviderTest, TheSearchSendsTheEscapedTitleWithTheToken) {
  // Backslashes are doubled before quotes are escaped. In the last case the title's own backslash
  // becomes two, and the quote then gets one of its own, which makes three before the quote. In
  // the opposite order the backslash added for a quote would be doubled as well, leaving the quote
  // bare to end the search string early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Lantern Keep  ", R"(search "Lantern Keep"; )"},
      {R"(Say "Hi" \ Bye)", R"(search "Say \"Hi\" \\ Bye"; )"},
      {R"(back\"slash)", R"(search "back\\\"slash"; )"},
  };
  for (const auto& [title, wantStart] : cases) {
    SCOPED_TRACE(title);
    // An empty list is a valid answer, so the call succeeds without a match and the request can be
    // examined on its own.
    Fixture f({igdbTokenRoute("token.json"), gamesBody("[]")});
    auto got = f.run(gameInput(title));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    auto games = f.requestsTo("/v4/games");
    ASSERT_EQ(games.size(), 1u);
    const FakeRequest& r = games[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v4/games");
    EXPECT_EQ(r.body, wantStart + std::string(kQueryClause));
    EXPECT_EQ(r.accept, "application/json");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Client-ID"), kClientID);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-fixture");
    EXPECT_EQ(r.userAgent, enrich::kUserAgent);
  }
}

TEST(IGDBProviderTest, TheCredentialsTravelInTheTokenFormOnly) {
  // Created before the fixture so that lines logged while the provider is being built are
  // collected too.
  LogLines log;
  // The token address keeps its own query.
  Fixture f({igdbTokenRoute("token.json"), igdbGamesRoute("games.json")},
            [](igdbProvider& p) { p.tokenURL = " " + p.tokenURL + "?audience=games "; });
  auto got = f.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);

  auto tokens = f.requestsTo("/oauth2/token");
  ASSERT_EQ(tokens.size(), 1u);
  const FakeRequest& t = tokens[0];
  EXPECT_EQ(t.method, "POST");
  EXPECT_EQ(t.target, "/oauth2/token?audience=games");
  EXPECT_EQ(t.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(t.accept, "application/json");
  // Compared after the fake has parsed the form, with the secret as it was configured. This holds
  // only if it was escaped properly: a bare "+" in the body, for instance, would be read back as a
  // blank.
  EXPECT_EQ(t.form, (httpclient::testing::FakeValues{{"client_id", std::string(kClientID)},
                                                     {"client_secret", std::string(kSecret)},
                                                     {"grant_type", "client_credentials"}}));
  for (const auto& r : f.fake.requests()) {
    EXPECT_EQ(r.target.find(kCanary), std::string::npos) << r.target;
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find(kCanary), std::string::npos) << name;
    }
    // The token form is the one body that has to contain the secret, so it is left out of this
    // check.
    if (r.path != "/oauth2/token") {
      EXPECT_EQ(r.body.find(kCanary), std::string::npos);
    }
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
}

// WantsInput and Enrich differ on purpose in the table: WantsInput also checks the entity type, so
// a "games.platform" input is not wanted, yet Enrich searches for it when called directly. The
// mode is compared exactly, so "Games" is refused.
TEST(IGDBProviderTest, NothingIsAskedForAnotherModeOrABlankTitle) {
  Fixture f({igdbTokenRoute("token.json"), igdbGamesRoute("games.json")});
  struct Case {
    std::string mode;
    std::string type;
    std::string title;
    bool wants;
    bool asks;  // Enrich makes its requests
  };
  const std::vector<Case> cases = {
      {"games", "games.game", "Lantern Keep", true, true},
      {"games", "games.game", " \t ", false, false},
      {"movies", "games.game", "Lantern Keep", false, false},
      {"Games", "games.game", "Lantern Keep", false, false},
      // Enrich looks at the mode and the title only.
      {"games", "games.platform", "Lantern Keep", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.type + " [" + c.title + "]");
    // One fixture serves the whole table, so requests of the row before must be cleared or a row
    // that asks nothing would seem to have asked.
    f.fake.clearRequests();
    enrich::Input in = gameInput(c.title);
    in.modeId = c.mode;
    in.entityType = c.type;
    EXPECT_EQ(f.igdb.WantsInput(in), c.wants);
    auto got = f.run(in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.asks);
    EXPECT_EQ(f.fake.requests().empty(), !c.asks);
  }
  EXPECT_EQ(f.provider->ID(), "igdb");
  EXPECT_TRUE(f.provider->ForMode("games"));
  EXPECT_FALSE(f.provider->ForMode("movies"));

  f.fake.clearRequests();
  auto cancelable = base::WithCancel(base::Context::Background());
  // Cancelled before the call starts: the context's own error has to come back, and neither a
  // token nor a search may be requested.
  cancelable.cancel();
  auto got = f.provider->Enrich(cancelable.ctx, gameInput());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  EXPECT_TRUE(f.fake.requests().empty());
}

TEST(IGDBProviderTest, BothRequestsGoThroughThePacer) {
  Fixture f({igdbTokenRoute("token.json"), igdbGamesRoute("games.json")});
  enrich::testing::EventLog log;
  auto paced = enrich::WithRequestPacer(base::Context::Background(),
                                        std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = f.provider->Enrich(paced, gameInput());
  ASSERT_TRUE(got) << got.error().message();
  // The first pair belongs to the token request and the second to the search; each is announced to
  // the pacer before it is sent and reported afterwards with its status.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 200 "}));

  Fixture refused({igdbTokenRoute("token.json"), igdbGamesRoute("games.json")});
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = refused.provider->Enrich(refusing, gameInput());
  ASSERT_FALSE(none);
  // The pacer stops the token request, the first one of the call. Its error must come through as
  // it is, so that callers can recognise it, and not as "igdb token request failed".
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline)) << none.error().message();
  EXPECT_TRUE(refused.fake.requests().empty());
}

// --- the token cache ---

TEST(IGDBProviderTest, ATokenIsKeptForItsLifetimeLessAMinute) {
  struct Case {
    int64_t expiresIn;
    int64_t keptSeconds;
  };
  // The minute is taken off only when the lifetime is longer than 60 s: 3600 is kept for 3540 s
  // and 61 for 1 s, but 60 for the full 60 s. A lifetime of 0 or less still serves the call that
  // fetched the token, and the next call fetches again.
  const std::vector<Case> cases = {{3600, 3540}, {60, 60}, {61, 1}, {0, 0}, {-30, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    Fixture f({tokenGrants(c.expiresIn), gamesBody("[]")});
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.tokenRequests(), 1u);
    std::vector<std::string> want = {"Bearer tok-1"};
    if (c.keptSeconds > 0) {
      // Still in use a second before the expiry ...
      f.clock->advance(std::chrono::seconds(c.keptSeconds - 1));
      ASSERT_TRUE(f.run());
      EXPECT_EQ(f.tokenRequests(), 1u);
      want.push_back("Bearer tok-1");
      // ... and replaced at it.
      f.clock->advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.tokenRequests(), 2u);
    want.push_back("Bearer tok-2");
    EXPECT_EQ(f.bearers(), want);
  }
}

TEST(IGDBProviderTest, AFailedRefreshSendsNoExpiredToken) {
  // A lifetime of 61 s leaves one usable second, so the step below is enough to expire the first
  // token. The second grant is refused.
  Fixture f({tokenGrants(61, /*refuse=*/2), gamesBody("[]")});
  ASSERT_TRUE(f.run());
  f.clock->advance(std::chrono::seconds(1));
  auto refused = f.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "igdb token http status 503");
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.tokenRequests(), 3u);
  // No entry stands for the failed call: it neither fell back on the expired token nor searched
  // without one. The failure is not remembered either, as the third call fetches tok-3.
  EXPECT_EQ(f.bearers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-3"}));
}

TEST(IGDBProviderTest, ConcurrentCallsShareOneTokenRequest) {
  // The token answer waits until both calls have started, so that the
  // second asks for a token while the first one's exchange is under way.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  auto grants = tokenGrants(3600);
  // Wraps the numbering respond with a wait. The handler owns a share of the gate, so the gate
  // stays alive for as long as the route does.
  FakeRoute token{.path = "/oauth2/token",
                  .method = "POST",
                  .respond = [gate, grant = grants.respond](const FakeRequest& r) {
                    std::unique_lock lock(gate->mu);
                    // A safety net only; the wait ends when both have started.
                    gate->cv.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return gate->started == 2; });
                    return grant(r);
                  }};
  Fixture f({token, igdbGamesRoute("games.json")});
  // Each thread fills its own slot and the slots are read only after the join, so they need no
  // lock. The checks stay on the test's thread.
  std::optional<base::Result<enrich::Outcome>> got[2];
  std::vector<std::thread> calls;
  for (auto& slot : got) {
    calls.emplace_back([&f, &slot, gate] {
      {
        std::lock_guard lock(gate->mu);
        // Counted just before the call, so the second caller may arrive while the exchange is open
        // or shortly after it. Either way it must take the token of the first: by waiting for the
        // provider's mutex or by finding the token cached.
        ++gate->started;
      }
      gate->cv.notify_all();
      slot.emplace(f.run());
    });
  }
  for (auto& t : calls) t.join();
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->started, 2);
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(*g) << g->error().message();
    EXPECT_TRUE((*g)->found);
  }
  EXPECT_EQ(f.tokenRequests(), 1u);
  EXPECT_EQ(f.bearers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
}

// A token taken from the cache may have been withdrawn since, so a 401 on it is worth one fresh
// token and one repeat. The refused token must leave the cache first, or the repeat would send it
// again.
TEST(IGDBProviderTest, AnUnauthorizedSearchFetchesOneNewTokenAndRetriesOnce) {
  struct Case {
    std::string name;
    int refusals;  // games answers of 401 after the first list
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"the retry succeeds", 1, ""},
      {"the retry is refused too", 5, "igdb http status 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = std::make_shared<std::atomic<int>>(0);
    FakeRoute games{.path = "/v4/games",
                    .method = "POST",
                    .respond = [answered, refusals = c.refusals](const FakeRequest&) {
                      const int n = ++*answered;
                      // Answer 1 is the list that lets the first call succeed. With one refusal
                      // only answer 2 is a 401 and the repeat gets through; with five, answers 2
                      // to 6 would be, but the call gives up after answer 3.
                      if (n > 1 && n - 1 <= refusals)
                        return FakeAnswer{.status = 401, .body = "{}"};
                      return FakeAnswer{.body = R"([{"id":7001,"name":"Lantern Keep"}])"};
                    }};
    Fixture f({tokenGrants(3600), games});
    // The first call caches its token; the second is refused with it.
    ASSERT_TRUE(f.run());
    auto got = f.run();
    EXPECT_EQ(f.tokenRequests(), 2u);
    EXPECT_EQ(f.bearers(),
              (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-2"}));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->found);
    // The new token is the one kept.
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.tokenRequests(), 2u);
    EXPECT_EQ(f.bearers().back(), "Bearer tok-2");
  }
}

// A token fetched for this very call and refused is not fetched again at
// once: the call fails, and the next call asks for a new one.
TEST(IGDBProviderTest, AFreshTokenRefusedIsNotRetried) {
  // Only the first search is refused, so a repeat within the same call would succeed and show up
  // here as a call without an error.
  auto answered = std::make_shared<std::atomic<int>>(0);
  FakeRoute games{.path = "/v4/games", .method = "POST", .respond = [answered](const FakeRequest&) {
                    if (++*answered == 1) return FakeAnswer{.status = 401, .body = "{}"};
                    return FakeAnswer{.body = R"([{"id":7001,"name":"Lantern Keep"}])"};
                  }};
  Fixture f({tokenGrants(3600), games});
  auto got = f.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "igdb http status 401");
  EXPECT_EQ(f.tokenRequests(), 1u);
  ASSERT_TRUE(f.run());
  // The refused token had nearly an hour of lifetime left, so a second fetch shows that it was
  // dropped even though the call did not repeat its search.
  EXPECT_EQ(f.tokenRequests(), 2u);
  EXPECT_EQ(f.bearers(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
}

// --- failures ---

TEST(IGDBProviderTest, FailuresEndWithTheirErrorAndNeverQuoteTheSecret) {
  // Declared ahead of the cases because one option refers to it and reads its address when that
  // fixture is built.
  httpclient::testing::TestServer dropping([](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse r;
    r.drop = true;
    return r;
  });
  // An answer that quotes the secret back, as an error page might. Any message built from the
  // answer's body would then contain the marker.
  const std::string echo = R"({"message":"bad client )" + std::string(kSecret) + R"("})";
  const FakeRoute goodToken = igdbTokenRoute("token.json");
  const FakeRoute goodGames = igdbGamesRoute("games.json");
  struct Case {
    std::string name;
    FakeRoute token;
    FakeRoute games;
    std::string want;
    bool exact = true;  // else the error starts with want
    IGDBOption option = nullptr;
  };
  const std::vector<Case> cases = {
      {"token refused", tokenBody(echo, 403), goodGames, "igdb token http status 403"},
      {"token not found", tokenBody(echo, 404), goodGames, "igdb token http status 404"},
      {"token too large",
       tokenBody(padded(R"({"access_token":"tok-big","pad":")" + std::string(kSecret), "\"}",
                        kIGDBMaxBytes + 1)),
       goodGames, "igdb token response too large"},
      {"token not JSON", tokenBody("bad client " + std::string(kSecret)), goodGames,
       "json: ", false},
      {"token of the wrong shape", tokenBody(R"({"access_token":["c4nary"]})"), goodGames,
       "json: member access_token is not a string"},
      {"token missing", tokenBody(echo), goodGames, "igdb token response missing access_token"},
      {"token blank", tokenBody(R"({"access_token":"  ","expires_in":3600})"), goodGames,
       "igdb token response missing access_token"},
      {"token url invalid", goodToken, goodGames, "igdb token url invalid", true,
       [](igdbProvider& p) { p.tokenURL = "not a url c4nary"; }},
      {"token transport failure", goodToken, goodGames, "igdb token request failed", true,
       [&dropping](igdbProvider& p) { p.tokenURL = dropping.URL("/oauth2/token"); }},
      {"games refused", goodToken, gamesBody(echo, 500), "igdb http status 500"},
      {"games not found", goodToken, gamesBody(echo, 404), "igdb http status 404"},
      {"games too large", goodToken,
       gamesBody(
           padded(R"([{"id":7001,"name":"Lantern Keep","summary":")", "\"}]", kIGDBMaxBytes + 1)),
       "igdb response too large"},
      {"games not JSON", goodToken, gamesBody("[{"), "json: ", false},
      {"games not a list", goodToken, gamesBody(R"({"id":7001})"),
       "json: igdb games answer is not a list"},
      {"games of the wrong shape", goodToken,
       gamesBody(R"([{"id":7001,"name":"Lantern Keep","similar_games":[7101]}])"),
       "similar_games: json: igdb game is not an object"},
  };
  // Collects over the whole table; the lines are searched once, after the last case.
  LogLines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.token, c.games}, c.option);
    auto got = f.run();
    ASSERT_FALSE(got);
    const std::string& message = got.error().message();
    if (c.exact) {
      EXPECT_EQ(message, c.want);
    } else {
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // prefix check. It is used where the rest of the message is the JSON parser's own wording.
      EXPECT_EQ(message.rfind(c.want, 0), 0u) << message;
    }
    EXPECT_EQ(message.find(kCanary), std::string::npos) << message;
    for (const auto& r : f.fake.requests()) {
      EXPECT_EQ(r.target.find(kCanary), std::string::npos) << r.target;
    }
    // A failed token exchange sends no search.
    if (c.name.starts_with("token")) {
      EXPECT_TRUE(f.requestsTo("/v4/games").empty());
    }
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kCanary), std::string::npos) << line;
}

// The limit is inclusive: an answer of 2097152 bytes is accepted and one of 2097153 refused, for
// the token and the search alike.
TEST(IGDBProviderTest, AnswersAreBoundedAtTwoMebibytes) {
  struct Case {
    std::string name;
    FakeRoute token;
    FakeRoute games;
    std::string wantError;  // empty: found
  };
  auto bigToken = [](int64_t size) {
    return tokenBody(padded(R"({"access_token":"tok-big","expires_in":3600,"pad":")", "\"}", size));
  };
  auto bigGames = [](int64_t size) {
    return gamesBody(padded(R"([{"id":7001,"name":"Lantern Keep","summary":")", "\"}]", size));
  };
  const std::vector<Case> cases = {
      {"games at the limit", igdbTokenRoute("token.json"), bigGames(kIGDBMaxBytes), ""},
      {"games a byte over", igdbTokenRoute("token.json"), bigGames(kIGDBMaxBytes + 1),
       "igdb response too large"},
      {"token at the limit", bigToken(kIGDBMaxBytes), igdbGamesRoute("games.json"), ""},
      {"token a byte over", bigToken(kIGDBMaxBytes + 1), igdbGamesRoute("games.json"),
       "igdb token response too large"},
  };
  // Pins the constant to a written number, since the sizes in the table are derived from it and
  // would silently follow a change.
  ASSERT_EQ(kIGDBMaxBytes, 2097152);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.token, c.games});
    auto got = f.run();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // A match also proves that the answer was read to its end: a body cut short would lack its
    // closing brackets and fail to decode.
    ASSERT_TRUE(got->found);
    EXPECT_EQ(got->result->externalIds.at(0).externalId, "7001");
  }
}

}  // namespace igdb_test
}  // namespace
}  // namespace orvane::mediaproviders
