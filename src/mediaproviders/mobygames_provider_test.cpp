/*
 * Runs the provider against a fake site and checks both what it returns and which requests the
 * site received, then calls the page, rating, identifier and link functions directly on text
 * written in the cases. Most provider tests follow one path: build routes, start a fake, create a
 * provider pointed at it, call Enrich, then read the fake's recorded requests. The helpers at the
 * top build inputs, routes and expected values. Most tests are tables that start a new fake for
 * each case, so a request count belongs to that case alone.
 */
#include "mediaproviders/mobygames_provider.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "enrich/pages.h"
#include "enrich/secure_client.h"
#include "enrich/testing/page_clock.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/testing/fake_mobygames.h"

namespace orvane::mediaproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace moby_test {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::fakeMobyGamesOptions;
using testing::mobyGamesPageRoute;
using testing::useFakeMobyGames;
// No case here is about the spacing between the search and the game page:
// the fetcher's sleeps end at once.
using enrich::testing::instantPageClock;

// The address behind the exact "Lantern Drift" link of the search page. It is compared as a full
// request target, so its trailing slash counts.
constexpr std::string_view kGamePath = "/game/4411/lantern-drift/";

// Leaves the identifier's own url unset, so a page can be named only through the value.
core::ExternalID heldID(std::string provider, std::string value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

// An input the provider accepts as it stands. Tests that need a refused one change a single field,
// which ties the refusal to that field.
enrich::Input game(std::string title = "Lantern Drift", std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "games";
  in.entityType = "games.game";
  in.title = std::move(title);
  in.externalIds = std::move(ids);
  return in;
}

// The search page of "Lantern Drift" (any search text), its game pages and
// every other game path answered with the full game page.
std::vector<FakeRoute> siteRoutes() {
  // As a prefix route it gives the same page for any game path, so the content cannot tell which
  // link was chosen; tests have to look at the recorded request for that.
  FakeRoute anyGame = mobyGamesPageRoute("/game/", "game_lantern_drift.html");
  anyGame.prefix = true;
  return {mobyGamesPageRoute("/search/", "search_lantern.html", {{"type", "game"}}),
          std::move(anyGame)};
}

// Path and query together, for tests where the query has to arrive unchanged.
std::vector<std::string> targets(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.target);
  return out;
}

// Without the query, for tests that care about which pages were asked for but not about the search
// text.
std::vector<std::string> paths(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.path);
  return out;
}

FakeRoute answerRoute(std::string path, FakeAnswer answer, bool prefix = false) {
  FakeRoute route;
  route.path = std::move(path);
  route.prefix = prefix;
  // The answer is captured by copy, so the route can outlive the argument and answer repeatedly.
  route.respond = [answer](const FakeRequest&) { return answer; };
  return route;
}

// Spells the label out instead of sharing the provider's constant, so a change to that constant
// makes the comparisons fail.
enrich::Art art(std::string kind, std::string path, std::string caption) {
  return enrich::Art{.kind = std::move(kind),
                     .path = std::move(path),
                     .caption = std::move(caption),
                     .sourceLabel = "MobyGames"};
}

// The character is left unset, as the provider leaves it; otherwise whole-credit equality would
// fail.
enrich::Credit credit(std::string name, std::string role) {
  return enrich::Credit{.name = std::move(name), .role = std::move(role), .source = "MobyGames"};
}

// The identity every game page result carries.
void expectPageIdentity(const enrich::Result& r, const std::string& pageURL,
                        const std::string& id) {
  // Protects the [0] reads below. A failed ASSERT leaves only this helper, so the calling test
  // goes on with its remaining checks.
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "mobygames");
  EXPECT_EQ(r.externalIds[0].externalId, id);
  EXPECT_EQ(r.externalIds[0].url, pageURL);
  EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{
                                 {.label = "MobyGames", .url = pageURL, .provider = "mobygames"}}));
}

TEST(MobyGamesProviderTest, SearchesByTitleAndReadsTheGamePage) {
  FakeService site(siteRoutes(), fakeMobyGamesOptions());
  // The null option in front shows that an empty one is skipped rather than called.
  auto provider = NewMobyGamesProvider({nullptr, useFakeMobyGames(site, instantPageClock())});
  EXPECT_EQ(provider->ID(), "mobygames");

  // The blanks around the title must not reach the search text, as the request target checked
  // below shows.
  auto got = provider->Enrich(base::Context::Background(), game("  Lantern Drift "));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  // A copy, because parts that are checked on their own are cleared from it before the comparison
  // of the whole result.
  enrich::Result r = *got->result;

  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/search/?q=Lantern+Drift&type=game");
  EXPECT_EQ(requests[0].accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  // The exact title wins over the earlier "Deluxe" link and the later
  // repeat of the same title.
  EXPECT_EQ(requests[1].target, kGamePath);

  const std::string pageURL = site.origin() + std::string(kGamePath);
  ASSERT_EQ(r.rawPayloads.size(), 1u);
  const core::RawPayload& raw = r.rawPayloads[0];
  EXPECT_EQ(raw.source, "mobygames");
  EXPECT_EQ(raw.requestKey, "GET " + pageURL);
  EXPECT_EQ(raw.contentType, "text/html");
  EXPECT_NE(raw.bodyZstd.find("Lantern Drift"), std::string::npos);
  // Already checked piece by piece. The expected result below has no payload, so this one has to
  // go before the two are compared.
  r.rawPayloads.clear();

  // Built in full, so that the closing comparison also catches a member the provider fills
  // unexpectedly.
  enrich::Result want;
  want.overview = "A raft drifts through a flooded city & its lanterns.";
  want.texts = {{.kind = "overview", .text = want.overview, .source = "MobyGames", .url = pageURL}};
  // "Game" comes from the second key, "applicationCategory": the values of both genre keys are
  // joined into one list.
  want.genres = {"Adventure", "Puzzle", "Game"};
  want.year = 1996;
  want.attrs["platforms"] = base::JsonArray{"DOS", "Windows"};
  want.attrs["themes"] = base::JsonArray{"Flooded city", "Rafts", "Lanterns"};
  // "author" and "developer" both name the studio: two credits, one studio.
  // The composer is credited once per key; repeats within a key collapse.
  want.people = {credit("Tidewater Softworks", "developer"),
                 credit("Tidewater Softworks", "developer"),
                 credit("Pier Nine Studio", "developer"),
                 credit("Harbourlight Games", "publisher"),
                 credit("Mara Quill", "composer"),
                 credit("Mara Quill", "composer"),
                 credit("Ode Fenwick", "director"),
                 credit("Ode Fenwick", "designer"),
                 credit("Lio Sand", "designer"),
                 credit("Pell Avery", "artist"),
                 credit("Rin Osk", "producer")};
  // In the order of the first credit for each name. Persons are absent because only developer and
  // publisher credits count as studios.
  want.studios = {"Tidewater Softworks", "Pier Nine Studio", "Harbourlight Games"};
  // The JSON-LD images (a poster, then screenshots), then the page's
  // screenshot images: the logo left out, each address once (the JSON-LD
  // thumbnail may repeat), relative ones resolved, twelve at most.
  const std::string caption = "Lantern Drift";
  want.artworkPaths = {
      art("poster", "https://img.example.test/covers/front.jpg", caption),
      art("screenshot", "https://img.example.test/covers/back.jpg", caption),
      art("screenshot", "https://img.example.test/screens/thumb-1.jpg", caption),
      art("screenshot", site.origin() + "/images/screens/1.png", caption),
      art("screenshot", "https://img.example.test/screens/thumb-1.jpg", caption),
      art("screenshot", site.origin() + "/images/SCREENSHOT-2.png", caption),
  };
  // These nine, with 1.png, thumb-1.jpg and SCREENSHOT-2.png above, make up the twelve images the
  // scan may take. The three from the JSON-LD object are outside that limit, so the full list
  // holds fifteen.
  for (int i = 3; i <= 11; ++i) {
    want.artworkPaths.push_back(
        art("screenshot", site.origin() + "/images/shots/" + std::to_string(i) + ".png", caption));
  }
  for (const std::string name : {"Copper Lagoon", "Night Ferry"}) {
    enrich::RelatedEntity rel;
    rel.name = name;
    rel.entityType = "games.game";
    rel.relType = "similar";
    rel.source = "mobygames";
    rel.attrs["title"] = name;
    want.related.push_back(rel);
  }
  want.externalIds = {
      core::ExternalID{.provider = "mobygames", .externalId = "4411", .url = pageURL}};
  want.externalLinks = {{.label = "MobyGames", .url = pageURL, .provider = "mobygames"}};

  // 78 out of 100.
  EXPECT_DOUBLE_EQ(r.rating, 7.8);
  // The rating comes out of a division and is compared with a tolerance above. It is then set to
  // the expected result's 0, because the final comparison covers every other member.
  r.rating = 0;
  // People and artwork are compared first on their own, so that a mismatch there is reported by
  // part and not only as two unequal results.
  EXPECT_EQ(r.people, want.people);
  EXPECT_EQ(r.artworkPaths, want.artworkPaths);
  EXPECT_EQ(r, want);
}

// Shows which held values lead straight to a page and which fall back to the search. In the
// fallback cases the reported identifier is that of the page found, 4411, and not the 77 inside
// the refused value.
TEST(MobyGamesProviderTest, HeldIdentifiersAndAddresses) {
  struct Case {
    std::string name;
    std::string value;       // the held "mobygames" value; "@" stands for the fake's origin,
                             // "^" for it with its scheme in capitals
    std::string wantTarget;  // the one request; empty: a title search first
    std::string wantID;
  };
  const Case cases[] = {
      {"number", "77", "/game/77", "77"},
      {"number between slashes", "/77/", "/game/77", "77"},
      {"number and slug", "77/lantern-drift/", "/game/77/lantern-drift", "77"},
      {"address on the site", "@/game/4411/lantern-drift/?tab=credits",
       "/game/4411/lantern-drift/?tab=credits", "4411"},
      {"address on the site, scheme in capitals", "^/game/77/", "/game/77/", "77"},
      {"slug in capitals", "77/Lantern-Drift", "", "4411"},
      {"slug with a space", "77/lantern drift", "", "4411"},
      {"two slugs", "77/lantern/drift", "", "4411"},
      {"climbing path", "../77", "", "4411"},
      {"query in a value", "77?x=1", "", "4411"},
      {"not a number", "lantern-drift", "", "4411"},
      {"address without host", "http://", "", "4411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService site(siteRoutes(), fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    std::string value = c.value;
    if (value.starts_with("@")) value = site.origin() + value.substr(1);
    if (value.starts_with("^")) {
      std::string origin = site.origin();
      // Stops at the first ":", which ends the scheme, so "http" turns into "HTTP" while host and
      // port stay as they were.
      for (std::size_t i = 0; i < origin.find(':'); ++i) {
        origin[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(origin[i])));
      }
      value = origin + value.substr(1);
    }
    // The identifier is held under "MobyGames", while the provider looks for "mobygames": the
    // lookup has to ignore case for these cases to pass.
    auto got = provider->Enrich(base::Context::Background(),
                                game("Lantern Drift", {heldID("MobyGames", value)}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const std::string wantTarget = c.wantTarget.empty() ? std::string(kGamePath) : c.wantTarget;
    // After a search only the paths are compared. For a held value the full target is, which
    // proves that "?tab=credits" survives and that no search request came first.
    if (c.wantTarget.empty()) {
      EXPECT_EQ(paths(site), (std::vector<std::string>{"/search/", wantTarget}));
    } else {
      EXPECT_EQ(targets(site), (std::vector<std::string>{wantTarget}));
    }
    expectPageIdentity(*got->result, site.origin() + wantTarget, c.wantID);
  }
}

// A held address or a search link on another host is never fetched: the
// second fake, reachable by the client, must see no request.
TEST(MobyGamesProviderTest, NothingIsFetchedOffTheSitesHost) {
  // Answers any path with a real page, so a request that strayed here would succeed and be
  // recorded instead of failing unnoticed.
  FakeRoute anyPage = mobyGamesPageRoute("/", "game_meta_only.html");
  anyPage.prefix = true;
  FakeService elsewhere({anyPage}, fakeMobyGamesOptions());
  std::string other = elsewhere.origin();
  other.replace(other.find("127.0.0.1"), 9, "localhost");

  // Builds a search page from the given anchors alone, so the order of the links is plain in the
  // case.
  auto searchWith = [](std::string links) {
    FakeRoute search;
    search.path = "/search/";
    search.body = "<html><body>" + links + "</body></html>";
    return search;
  };
  struct Case {
    std::string name;
    std::vector<core::ExternalID> ids;
    std::string searchLinks;  // the search page's anchors; empty: search_lantern.html
    std::string wantGame;     // the game path fetched; empty: not found
  };
  // In the first case the refused address counts as absent and the search finds the usual page. In
  // the second, an inexact link on the site beats an exact one elsewhere. In the third, the second
  // link has no scheme: it takes that of the search page but keeps its foreign host, so nothing is
  // left to fetch.
  const Case cases[] = {
      {"held address on another host",
       {heldID("mobygames", other + "/game/77/lantern-drift/")},
       "",
       std::string(kGamePath)},
      {"exact search link on another host",
       {},
       "<a href=\"" + other +
           "/game/77/lantern-drift/\">Lantern Drift</a>"
           "<a href=\"/game/4411/lantern-drift-remastered/\">Lantern Drift Remastered</a>",
       "/game/4411/lantern-drift-remastered/"},
      {"only links on another host",
       {},
       "<a href=\"" + other +
           "/game/77/\">Lantern Drift</a>"
           "<a href=\"//" +
           other.substr(other.find("//") + 2) + "/game/78/\">Lantern Drift</a>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute anyGame = mobyGamesPageRoute("/game/", "game_lantern_drift.html");
    anyGame.prefix = true;
    std::vector<FakeRoute> routes = {c.searchLinks.empty()
                                         ? mobyGamesPageRoute("/search/", "search_lantern.html")
                                         : searchWith(c.searchLinks),
                                     anyGame};
    FakeService site(std::move(routes), fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    auto got = provider->Enrich(base::Context::Background(), game("Lantern Drift", c.ids));
    // Stands before the assertions that can end the test, so a stray request is reported even when
    // the call itself failed.
    EXPECT_TRUE(elsewhere.requests().empty());
    ASSERT_TRUE(got) << got.error().message();
    if (c.wantGame.empty()) {
      EXPECT_FALSE(got->found);
      EXPECT_EQ(paths(site), (std::vector<std::string>{"/search/"}));
      continue;
    }
    ASSERT_TRUE(got->found);
    EXPECT_EQ(paths(site), (std::vector<std::string>{"/search/", c.wantGame}));
    const std::string pageURL = site.origin() + c.wantGame;
    // Both game paths in the table hold 4411, so one expected identifier serves every case that
    // gets this far.
    expectPageIdentity(*got->result, pageURL, "4411");
    EXPECT_EQ(got->result->rawPayloads.at(0).urlRedacted, pageURL);
  }
}

// Checks what goes into the search text: the trimmed title and, when it is a text that is not
// blank, the trimmed platform.
TEST(MobyGamesProviderTest, SearchText) {
  struct Case {
    std::string name;
    base::JsonObject attrs;
    int64_t year;
    std::string wantQ;
  };
  // " DOS " is trimmed and joined with one space. The number 5 is not a text and counts as no
  // platform. The year 1996 is set to show that it stays out of the query.
  const Case cases[] = {
      // The platform joins the search text but not the link comparison: the
      // exact "Lantern Drift" link still wins.
      {"platform", {{"platform", " DOS "}}, 0, "Lantern Drift DOS"},
      {"platform not a text", {{"platform", 5}}, 0, "Lantern Drift"},
      {"blank platform and a year", {{"platform", "  "}}, 1996, "Lantern Drift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService site(siteRoutes(), fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    enrich::Input in = game();
    in.attrs = c.attrs;
    in.year = c.year;
    auto got = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compares decoded values, so the case can be written as plain text; the encoded form is
    // covered by the first test.
    EXPECT_EQ(requests[0].query,
              (httpclient::testing::FakeValues{{"q", c.wantQ}, {"type", "game"}}));
    EXPECT_EQ(requests[1].target, kGamePath);
  }
}

// Without an exact title the first game link on the page is taken, even if it names another game.
// Without any game link the call ends after one request.
TEST(MobyGamesProviderTest, SearchPagesWithoutAnExactTitle) {
  struct Case {
    std::string name;
    std::string searchFile;
    std::string wantGame;  // empty: not found after the search alone
  };
  const Case cases[] = {
      {"the first game link", "search_no_exact.html", "/game/777/harbour-nights/"},
      {"no game link", "search_empty.html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute anyGame = mobyGamesPageRoute("/game/", "game_lantern_drift.html");
    anyGame.prefix = true;
    FakeService site({mobyGamesPageRoute("/search/", c.searchFile), anyGame},
                     fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    auto got = provider->Enrich(base::Context::Background(), game());
    ASSERT_TRUE(got) << got.error().message();
    if (c.wantGame.empty()) {
      // A search that offers nothing is a successful answer without a result, not an error, which
      // is why the call itself was asserted to succeed first.
      EXPECT_FALSE(got->found);
      EXPECT_FALSE(got->result.has_value());
      EXPECT_EQ(paths(site), (std::vector<std::string>{"/search/"}));
      continue;
    }
    ASSERT_TRUE(got->found);
    EXPECT_EQ(paths(site), (std::vector<std::string>{"/search/", c.wantGame}));
  }
}

// One fake serves the whole table, so the single check after the loop that no request was recorded
// covers every case.
TEST(MobyGamesProviderTest, InputsOutsideItsScopeSendNothing) {
  FakeService site(siteRoutes(), fakeMobyGamesOptions());
  auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);
  // The provider offers the input filter but not this interface, so code that asks for the
  // capability gets null.
  EXPECT_EQ(enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider), nullptr);

  struct Case {
    std::string name;
    std::string mode, type, title;
  };
  const Case cases[] = {
      {"type with a trailing space", "games", "games.game ", "Lantern Drift"},
      {"type in capitals", "games", "Games.Game", "Lantern Drift"},
      {"another type", "games", "games.platform", "Lantern Drift"},
      {"another mode", "movies", "games.game", "Lantern Drift"},
      {"blank title", "games", "games.game", " \t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid held identifier would lead to a page without a search, so only the scope check can
    // be what stops the request.
    enrich::Input in = game(c.title, {heldID("mobygames", "77")});
    in.modeId = c.mode;
    in.entityType = c.type;
    // The filter and Enrich must agree on every input; here both are asked about the same one.
    EXPECT_FALSE(filter->WantsInput(in));
    auto got = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(got->result.has_value());
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(filter->WantsInput(game(" Lantern Drift ")));

  // The mode is compared exactly, without trimming or folding of case.
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"games", true}, {"Games", false}, {"games ", false}, {"movies", false}, {"", false}}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(provider->ForMode(mode), want);
  }
}

TEST(MobyGamesProviderTest, FailuresEndTheCallWithoutAResult) {
  // The tags add 13 characters (6 and 7) to a body already at the limit, so the page is over it by
  // 13.
  FakeAnswer huge{.body = "<html>" + std::string(enrich::kStructuredWebMaxBytes, 'x') + "</html>"};
  struct Case {
    std::string name;
    std::vector<FakeRoute> routes;
    std::vector<core::ExternalID> ids;
    base::Error wantIs;
    std::string wantMessage;
  };
  // Refusal and excess size are tried on both the search page and the game page, since Enrich
  // passes on errors from two separate fetches.
  const Case cases[] = {
      {"search page refused",
       {answerRoute("/search/", FakeAnswer{.status = 500, .body = "down"})},
       {},
       enrich::kErrStructuredWebStatus,
       "structured web http status 500"},
      {"game page refused",
       {answerRoute("/game/77", FakeAnswer{.status = 404, .body = "gone"})},
       {heldID("mobygames", "77")},
       enrich::kErrStructuredWebStatus,
       "structured web http status 404"},
      {"game page over 3 MiB",
       {answerRoute("/game/77", huge)},
       {heldID("mobygames", "77")},
       enrich::kErrStructuredWebTooLarge,
       "structured web response too large"},
      {"search page over 3 MiB",
       {answerRoute("/search/", huge)},
       {},
       enrich::kErrStructuredWebTooLarge,
       "structured web response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService site(c.routes, fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    auto got = provider->Enrich(base::Context::Background(), game("Lantern Drift", c.ids));
    ASSERT_FALSE(got);
    // Checks the kind of error and, on the next line, its exact text: the status code appears only
    // in the text.
    EXPECT_TRUE(base::Is(got.error(), c.wantIs)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.wantMessage);
    // A failed search must not lead to a game fetch, and a failed page is neither asked for again
    // nor replaced by a search.
    EXPECT_EQ(site.requests().size(), 1u);
  }

  // An ended context ends the call before any request.
  FakeService site(siteRoutes(), fakeMobyGamesOptions());
  auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
  // Cancelled before the call, so the error has to come from the check at the start of Enrich and
  // not from a fetch under way.
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto got = provider->Enrich(cancelled.ctx, game());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  EXPECT_TRUE(site.requests().empty());
}

TEST(MobyGamesProviderTest, PagesThatAreNotHTMLAreACleanMiss) {
  // The body mentions a game address on purpose: text that is not an HTML page must yield no link,
  // even when it contains one.
  const FakeAnswer json{.headers = {{"Content-Type", "application/json"}},
                        .body = R"({"games": [{"url": "/game/4411/lantern-drift/"}]})"};
  // The length is given because the bytes include zeros. Without it the string would end at the
  // first one, after 8 bytes instead of 16.
  const FakeAnswer picture{.headers = {{"Content-Type", "image/png"}},
                           .body = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)};
  struct Case {
    std::string name;
    std::vector<FakeRoute> routes;
    std::vector<core::ExternalID> ids;
    std::size_t wantRequests;
  };
  // The request counts show where each call stopped: 1 when the search page or the held page is
  // not HTML, 2 when the search worked and the game page was the one refused.
  const Case cases[] = {
      {"search page", {answerRoute("/search/", json)}, {}, 1},
      {"game page after a search",
       {mobyGamesPageRoute("/search/", "search_lantern.html"),
        answerRoute("/game/", picture, true)},
       {},
       2},
      {"held game page", {answerRoute("/game/77", json)}, {heldID("mobygames", "77")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService site(c.routes, fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    auto got = provider->Enrich(base::Context::Background(), game("Lantern Drift", c.ids));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(got->result.has_value());
    EXPECT_EQ(site.requests().size(), c.wantRequests);
  }
}

// Pages without a game object in readable JSON-LD give only what their meta
// tags hold: no screenshots, credits, genres or year.
TEST(MobyGamesProviderTest, MetaTagFallback) {
  struct Case {
    std::string name;
    std::string file;
    std::string title;    // the input title
    enrich::Result want;  // identity, link and texts added below
  };
  // The input titles carry a year that the expected captions lack, which shows that the caption
  // comes from the page while it has a title of its own.
  const Case cases[] = {
      {"only a WebPage object",
       "game_meta_only.html",
       "Copper Lagoon (2001)",
       {.overview = "Divers chart a lagoon of sunken copper mines.",
        .artworkPaths = {art("poster", "https://img.example.test/og/copper.jpg",
                             "Copper Lagoon - MobyGames")}}},
      {"JSON-LD that does not decode",
       "game_broken_jsonld.html",
       "Night Ferry (2003)",
       {.overview = "A ferry crosses a strait between two sleeping towns.",
        .artworkPaths = {art("poster", "https://img.example.test/og/ferry.jpg", "Night Ferry")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact route, not a prefix: only the address built from the held value "12/page" is
    // answered with the page.
    FakeService site({mobyGamesPageRoute("/game/12/page", c.file)}, fakeMobyGamesOptions());
    auto provider = NewMobyGamesProvider({useFakeMobyGames(site, instantPageClock())});
    auto got = provider->Enrich(base::Context::Background(),
                                game(c.title, {heldID("mobygames", "12/page")}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    enrich::Result r = *got->result;
    ASSERT_EQ(r.rawPayloads.size(), 1u);
    // The payload holds the page body and was only counted; the comparison below covers the rest.
    r.rawPayloads.clear();
    const std::string pageURL = site.origin() + "/game/12/page";
    enrich::Result want = c.want;
    want.texts = {
        {.kind = "overview", .text = want.overview, .source = "MobyGames", .url = pageURL}};
    want.externalIds = {
        core::ExternalID{.provider = "mobygames", .externalId = "12", .url = pageURL}};
    want.externalLinks = {{.label = "MobyGames", .url = pageURL, .provider = "mobygames"}};
    // Comparing whole results is what proves the absences: a genre, credit or screenshot added on
    // this path would fail here without a check of its own.
    EXPECT_EQ(r, want);
  }
}

// What a game object without some members gives, read from pages in the
// test: the fallbacks for the caption, overview, year and poster.
TEST(MobyGamesProviderTest, GameObjectFallbacks) {
  // Used only to resolve addresses and to read the identifier 5; the function under test works on
  // the text it is given and sends no request.
  const std::string pageURL = "https://www.mobygames.com/game/5/tide/";
  // Every page built here holds the same relative screenshot, so each case also shows it resolved
  // against pageURL and captioned like the poster.
  auto page = [](std::string ld, std::string head = "") {
    return "<html><head>" + head + "<script type=\"application/ld+json\">" + ld +
           "</script></head><body><img src=\"/s/screen-a.png\"></body></html>";
  };
  struct Case {
    std::string name;
    std::string html;
    std::string wantOverview;
    int64_t wantYear;
    std::vector<enrich::Art> wantArt;
  };
  // The second case gives a first date that cannot be read, so the year comes from "releaseDate".
  // The third writes the type as "videogame", which still counts as a game object, and has no
  // description, so neither an overview nor a text entry is expected.
  const Case cases[] = {
      {"headline as caption, og:image as poster",
       page(R"({"@type": "Game", "headline": "Tide Clock", "releaseDate": "2011-02-01"})",
            R"(<meta property="og:image" content="https://img.example.test/t.jpg">)"
            R"(<meta property="og:description" content=" From the meta tag. ">)"),
       "From the meta tag.",
       2011,
       {art("poster", "https://img.example.test/t.jpg", "Tide Clock"),
        art("screenshot", "https://www.mobygames.com/s/screen-a.png", "Tide Clock")}},
      {"og:title as caption, uncut",
       page(R"({"@type": "Product", "description": "Own text.", "datePublished": "n/a",
                "releaseDate": "2012"})",
            R"(<meta property="og:title" content="Tide Clock (2012) - MobyGames">)"),
       "Own text.",
       2012,
       {art("screenshot", "https://www.mobygames.com/s/screen-a.png",
            "Tide Clock (2012) - MobyGames")}},
      {"the input title as caption",
       page(R"({"@type": "videogame", "image": "https://img.example.test/c.jpg"})"),
       "",
       0,
       {art("poster", "https://img.example.test/c.jpg", "Input Title"),
        art("screenshot", "https://www.mobygames.com/s/screen-a.png", "Input Title")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input title is padded, while the expected caption in the last case is not: the fallback
    // trims it.
    enrich::Result r = mobyResultFromHTML(c.html, pageURL, game(" Input Title "));
    EXPECT_EQ(r.overview, c.wantOverview);
    EXPECT_EQ(r.texts.size(), c.wantOverview.empty() ? 0u : 1u);
    EXPECT_EQ(r.year, c.wantYear);
    EXPECT_EQ(r.artworkPaths, c.wantArt);
    // Neither platforms nor themes: no attributes at all.
    EXPECT_TRUE(r.attrs.empty());
    EXPECT_TRUE(r.people.empty());
    EXPECT_EQ(r.rating, 0.0);
    expectPageIdentity(r, pageURL, "5");
  }
}

// Only web addresses become artwork, from the game object, og:image and
// the screenshot scan alike: a relative or local one would pass for
// artwork the game already has. og:image stands in whenever no game object
// image is left.
TEST(MobyGamesProviderTest, OnlyWebAddressesBecomeArtwork) {
  const std::string pageURL = "https://www.mobygames.com/game/5/tide/";
  // With no ld text the script element is left out altogether, which sends the page down the path
  // for pages without a game object.
  auto page = [](std::string ld, std::string ogImage, std::string body = "") {
    std::string head = "<meta property=\"og:image\" content=\"" + ogImage + "\">";
    if (!ld.empty()) head += "<script type=\"application/ld+json\">" + ld + "</script>";
    return "<html><head>" + head + "</head><body>" + body + "</body></html>";
  };
  struct Case {
    std::string name;
    std::string html;
    std::vector<enrich::Art> want;
  };
  const Case cases[] = {
      {"a relative og:image without a game object", page("", "/images/tide.jpg"), {}},
      {"a relative og:image under a game object without images",
       page(R"({"@type": "Game", "name": "Tide"})", "images/tide.jpg"),
       {}},
      {"a local game image leaves og:image as the poster",
       page(R"({"@type": "Game", "name": "Tide", "image": "file:///x.jpg"})",
            "https://img.example.test/og.jpg"),
       {art("poster", "https://img.example.test/og.jpg", "Tide")}},
      {"a mix keeps the web addresses, the first as the poster",
       page(R"({"@type": "Game", "name": "Tide",
                "image": ["file:///x.jpg", "/covers/1.jpg", "HTTPS://img.example.test/2.jpg"],
                "thumbnailUrl": "http://img.example.test/3.jpg"})",
            "https://img.example.test/og.jpg",
            R"(<img src="file:///screens/1.png"><img src="data:image/png;base64,screenshot">)"
            R"(<img src="/screens/2.png">)"),
       {art("poster", "HTTPS://img.example.test/2.jpg", "Tide"),
        art("screenshot", "http://img.example.test/3.jpg", "Tide"),
        art("screenshot", "https://www.mobygames.com/screens/2.png", "Tide")}},
      {"nothing left anywhere",
       page(R"({"@type": "Game", "name": "Tide", "image": ["file:///x.jpg", "//"]})",
            "file:///og.jpg", R"(<img src="file:///screens/1.png">)"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the artwork is compared, since the other members are not what these cases vary.
    EXPECT_EQ(mobyResultFromHTML(c.html, pageURL, game()).artworkPaths, c.want);
  }
}

// Walks through the branches of mobySchemaRating, with numbers given as JSON numbers and as text.
TEST(MobyGamesProviderTest, RatingOnATenPointScale) {
  struct Case {
    std::string json;
    double want;
  };
  // With bestRating 5, 4.2 is scaled to 8.4. With 10 no scaling takes place, yet 45 is above ten
  // and is divided to 4.5. A bestRating of -4 is ignored, so 3 stays 3. Text that is no number
  // reads as 0, and an array around the object is not looked into.
  const Case cases[] = {
      {R"({"aggregateRating": {"ratingValue": 4.2, "bestRating": 5}})", 8.4},
      {R"({"aggregateRating": {"ratingValue": "8", "bestRating": "10"}})", 8},
      {R"({"aggregateRating": {"ratingValue": 87}})", 8.7},
      {R"({"aggregateRating": {"ratingValue": 45, "bestRating": 10}})", 4.5},
      {R"({"aggregateRating": {"ratingValue": 7.5}})", 7.5},
      {R"({"aggregateRating": {"ratingValue": 78, "bestRating": 100}})", 7.8},
      {R"({"aggregateRating": {"ratingValue": 3, "bestRating": -4}})", 3},
      {R"({"aggregateRating": {"ratingValue": 0, "bestRating": 5}})", 0},
      {R"({"aggregateRating": {"ratingValue": -2}})", 0},
      {R"({"aggregateRating": {"ratingValue": "n/a", "bestRating": 5}})", 0},
      {R"({"aggregateRating": {"bestRating": 5}})", 0},
      {R"({"aggregateRating": 8.5})", 0},
      {R"({"aggregateRating": [{"ratingValue": 8}]})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = base::ParseJson(c.json);
    ASSERT_TRUE(v) << v.error().message();
    // Requires the case's JSON to be an object at the top level, as all of them are, even the
    // empty one.
    EXPECT_DOUBLE_EQ(mobySchemaRating(v->as_object()), c.want);
  }
}

TEST(MobyGamesProviderTest, GameIDFromAnAddress) {
  struct Case {
    std::string url;
    std::string want;
  };
  // With two "game" segments the first one counts, giving 9 and not 10. A relative address works
  // as well as a full one. A segment of "%20" comes out blank and is trimmed to nothing, and the
  // unclosed "[" in the host makes the last address fail to parse.
  const Case cases[] = {
      {"https://www.mobygames.com/game/12345/some-title/?tab=credits", "12345"},
      {"https://www.mobygames.com/game/12345", "12345"},
      {"https://www.mobygames.com/de/game/9/x/game/10/", "9"},
      {"https://www.mobygames.com/games/9/", ""},
      {"https://www.mobygames.com/list/game", ""},
      {"https://www.mobygames.com/game/", ""},
      {"https://www.mobygames.com/", ""},
      {"/game/31/x", "31"},
      {"https://www.mobygames.com/game/%20/", ""},
      {"http://[::1/game/1/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mobyGameIDFromURL(c.url), c.want);
  }
}

TEST(MobyGamesProviderTest, GameLinkOfASearchPage) {
  // Relative links are resolved against the path "/search/" and not against the site root, so
  // "./game/4/c" becomes "/search/game/4/c" on the site.
  const std::string searchURL = "https://www.mobygames.com/search/?q=x&type=game";
  struct Case {
    std::string name;
    std::string body;
    std::string title;
    std::string want;
  };
  const Case cases[] = {
      {"exact text after markup and references",
       R"(<a href="/game/1/a/">Tide</a><a href='/game/2/b/'><i>Tide</i> &amp; Clock!</a>)",
       "Tide: Clock", "https://www.mobygames.com/game/2/b/"},
      {"the first game link without an exact text",
       R"(<a href="/company/3/">Tide Clock</a><a href="./game/4/c">Other</a><a href="/game/5/">Tide</a>)",
       "Tide Clock", "https://www.mobygames.com/search/game/4/c"},
      {"links off the host are passed over, even exact ones",
       R"(<a href="https://mobygames.example/game/6/">Tide Clock</a>)"
       R"(<a href="HTTPS://WWW.MOBYGAMES.COM/game/7/">Other</a>)",
       "Tide Clock", "HTTPS://WWW.MOBYGAMES.COM/game/7/"},
      {"a link with user information names another host",
       R"(<a href="https://www.mobygames.com@elsewhere.example/game/8/">Tide Clock</a>)",
       "Tide Clock", ""},
      {"a blank title takes the first link",
       R"(<a href="/game/9/">Tide</a><a href="/game/10/"></a>)", "  ",
       "https://www.mobygames.com/game/9/"},
      {"an empty text never counts as exact",
       R"(<a href="/game/11/"><img src="x.png"></a><a href="/game/12/">!!!</a>)", "???",
       "https://www.mobygames.com/game/11/"},
      {"no game link", R"(<a href="/game/">All</a><a href="/games/1/">Tide Clock</a>)",
       "Tide Clock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestMobyGameLink(c.body, searchURL, c.title), c.want);
  }
}

// The anchors as written on real pages: several candidates and "href" in
// one tag, capitals, quotes of the other kind, an address across a ">",
// anchors left open, look-alike tags and character references.
TEST(MobyGamesProviderTest, GameLinkAmongAwkwardAnchors) {
  const std::string searchURL = "https://www.mobygames.com/search/?q=x&type=game";
  const std::string site = "https://www.mobygames.com";
  struct Case {
    std::string name;
    std::string body;
    std::string title;
    std::string want;
  };
  // "Ti<B>de</B>" reads as "Ti de" because a tag separates words. The anchor left open at 8 runs
  // to the first closing tag, so its text is "Tide Clock" and the link to 9 is swallowed with it;
  // 10 is then the exact match. In the case with 16 to 18, the exact text on the foreign host is
  // skipped and the scan goes on to 18 instead of settling for 16.
  const Case cases[] = {
      {"the tag's last href that leads to a game counts",
       R"(<a href="/game/1/" data-href="/company/1/">Tide</a><a href="/game/2/">Clock</a>)",
       "Tide", site + "/game/1/"},
      {"a later href in the tag wins over an earlier one",
       R"(<a href="/game/3/" data-href="/game/4/">Tide</a>)", "Tide", site + "/game/4/"},
      {"capitals, spaces and single quotes",
       "<A\nCLASS=x HREF = '/GAME/5/tide'>Ti<B>de</B></A>", "Ti de", site + "/GAME/5/tide"},
      {"a look-alike tag is no anchor",
       R"(<abbr href="/game/6/">Tide</abbr><a href="/game/7/">Other</a>)", "Tide",
       site + "/game/7/"},
      {"an anchor left open holds the next one's text",
       R"(<a href="/game/8/">Tide <a href="/game/9/">Clock</a><a href="/game/10/">Clock</a>)",
       "Clock", site + "/game/10/"},
      {"an address across a \">\" up to the quote of either kind, which does not resolve",
       R"(<a href="/x>/game/11/'>Tide</a><a href="/game/11/">Tide</a>)", "Tide",
       site + "/game/11/"},
      {"an anchor without a close is passed over",
       R"(<a href="/game/12/">Other</a><a href="/game/13/">Tide)", "Tide", site + "/game/12/"},
      {"a character reference spells the title",
       R"(<a href="/game/14/">Other</a><a href="/game/15/">&#84;ide</a>)", "Tide",
       site + "/game/15/"},
      {"an exact text off the host does not end the search",
       R"(<a href="/game/16/">Other</a><a href="https://elsewhere.example/game/17/">Tide</a>)"
       R"(<a href="/game/18/">Tide</a>)",
       "Tide", site + "/game/18/"},
      {"an unquoted address is no game link", R"(<a href=/game/19/>Tide</a>)", "Tide", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrong scan tends to return another game's address rather than empty text, so the full
    // address is compared.
    EXPECT_EQ(bestMobyGameLink(c.body, searchURL, c.title), c.want);
  }
}

}  // namespace moby_test
}  // namespace
}  // namespace orvane::mediaproviders
