/*
 * Checks the Plex migration against local fakes: a small library database is written to a
 * temporary folder, a fake server and a fake account service are opened on it, and SnapshotPlex
 * turns their answers into a manifest. The snapshot tests build a PlexEnv, take its options,
 * change what the case needs, run the snapshot and compare the manifest or error with the requests
 * the fakes recorded. The share tests drive SnapshotPlexShares against a bare FakeService, while
 * the dial rule and the fake server's own paging are tested directly. Options carry raw pointers
 * to HTTP clients, so whoever owns a client has to keep it alive until the snapshot returns.
 */
#include "migration/plex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "migration/testing/plex_fixture.h"

namespace orvane::migration {
namespace plex_test {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::FakePlex;
using testing::FakePlexAccount;
using testing::FakePlexOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PlexItemRow;
using testing::PlexLibraryRows;

// The clock in PlexEnv::options() returns this instant, so snapshotAt can be compared exactly
// instead of within a range.
const base::Time kSnapshotAt = base::Time::FromUnix(1'750'000'000);

// A folder of its own for each test, removed after it.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-plex-XXXXXX").string();
    // mkdtemp replaces the six X of the template in place, so tmpl holds the real folder name only
    // after the call succeeds, and path_ is taken from it only then.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing out
    // of a destructor.
    fs::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      // Lines may arrive from a thread other than the test's, so adding and reading take the same
      // lock.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it while further lines
    // arrive.
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fixture file, the fakes serving it and the options of a snapshot of it.
class PlexEnv {
 public:
  // The order matters: the database is written before either fake opens it, and the server fake
  // exists before the account fake, which is opened with the server's token, so that one token
  // serves both. Cases that need special answers pass them through fakeOptions.
  explicit PlexEnv(const PlexLibraryRows& rows = testing::SmallPlexLibrary(),
                   FakePlexOptions fakeOptions = {}) {
    const std::string path = dir_.file("plex.db");
    if (auto err = testing::WritePlexFixture(path, rows)) ADD_FAILURE() << err.message();
    auto fake = FakePlex::Open(path, std::move(fakeOptions));
    if (!fake) ADD_FAILURE() << fake.error().message();
    plex = std::move(*fake);
    auto account = FakePlexAccount::Open(path, plex->token());
    if (!account) ADD_FAILURE() << account.error().message();
    this->account = std::move(*account);
    httpclient::Options secure = enrich::SecureClientOptions(std::chrono::seconds(10), {});
    // The account fake runs on this machine, and the client built from the secure options has to
    // be let through to a loopback address to reach it.
    secure.test_allow_loopback = true;
    accountClient = std::make_unique<httpclient::Client>(secure);
  }

  // Gives a fresh set of options on each call, so a test can change its copy freely. The account
  // client is lent as a raw pointer that this env owns, so the options must not outlive the env.
  // The member client is left alone, and tests that need other name resolution set it themselves.
  // Shares are likewise left to the test to switch on.
  PlexSnapshotOptions options() const {
    PlexSnapshotOptions o;
    o.serverURL = plex->url();
    o.token = plex->token();
    o.targetProfileId = "p1";
    o.accountServiceURL = account->url();
    o.accountClient = accountClient.get();
    o.clock = [] { return kSnapshotAt; };
    return o;
  }

  // The port of the fake server.
  std::string port() const {
    const std::string origin = plex->service().origin();
    return origin.substr(origin.rfind(':') + 1);
  }

  std::unique_ptr<FakePlex> plex;
  std::unique_ptr<FakePlexAccount> account;
  std::unique_ptr<httpclient::Client> accountClient;

 private:
  TempFolder dir_;
};

// Returns a pointer into m.items, valid while the manifest lives and its vector is unchanged, or
// null when no item has the key. With a repeated key the first one is returned, so uniqueness has
// to be counted separately.
const Item* findItem(const Manifest& m, std::string_view key) {
  for (const auto& item : m.items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

// Follows the same rules as findItem: the first match, a pointer into the manifest, and null when
// the key is absent.
const Collection* findCollection(const Manifest& m, std::string_view key) {
  for (const auto& c : m.collections) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// The requests of the fake whose path is path, in order.
std::vector<FakeRequest> requestsTo(const FakePlex& plex, std::string_view path) {
  std::vector<FakeRequest> out;
  for (auto& r : plex.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Pins the whole result for the small fixture: header fields, counts, one item of each interesting
// shape, collections, playlists and shares. Adding a row to the fixture changes the counts here
// and the request lists of other tests.
TEST(PlexSnapshotTest, SmallLibraryBecomesASealedManifest) {
  PlexEnv env;
  // Created after the env, so what it collects comes from the snapshot and not from setting up the
  // fakes.
  LogCapture log;
  auto opts = env.options();
  opts.includeShares = true;
  auto m = SnapshotPlex(base::Context::Background(), opts);
  // The streamed message is evaluated only when the assertion fails, which is why error() may be
  // named here even though a good result has none.
  ASSERT_TRUE(m) << m.error().message();

  EXPECT_EQ(m->schemaVersion, 1);
  EXPECT_EQ(m->source, (Source{"plex", "fixture-machine-0001", "1.40.0.0000-fixture", "1", "1"}));
  EXPECT_EQ(m->snapshotAt, kSnapshotAt);
  EXPECT_EQ(m->targetProfileId, "p1");
  EXPECT_EQ(m->capabilities, (std::map<std::string, bool>{{"artworkMaterialized", false},
                                                          {"collections", true},
                                                          {"externalIds", true},
                                                          {"physicalParts", true},
                                                          {"playlists", true},
                                                          {"shares", true},
                                                          {"userState", true}}));
  // The 17 items are the sum of the types counted below: 1 album, 1 artist, 6 episodes, 2 movies,
  // 3 seasons, 1 show and 3 tracks. The 5 collections are three real ones and two playlists.
  EXPECT_EQ(m->counts, (std::map<std::string, int64_t>{
                           {"items", 17}, {"collections", 5}, {"libraries", 3}, {"shares", 2}}));
  // Validate returns an error that is false when the manifest holds together, so a false value is
  // the good outcome.
  EXPECT_FALSE(Validate(*m)) << Validate(*m).message();

  ASSERT_EQ(m->libraries.size(), 3u);
  EXPECT_EQ(m->libraries[1],
            (SourceLibrary{"2", "TV Shows", "show", {"/media/tv", "/media/tv-archive"}}));

  // A show of three seasons: shows, seasons and episodes are all items.
  std::map<std::string, int> byType;
  // A type seen for the first time starts from zero, because operator[] creates the missing entry
  // with value 0.
  for (const auto& item : m->items) byType[item.type]++;
  EXPECT_EQ(byType, (std::map<std::string, int>{{"album", 1},
                                                {"artist", 1},
                                                {"episode", 6},
                                                {"movie", 2},
                                                {"season", 3},
                                                {"show", 1},
                                                {"track", 3}}));

  struct ItemCase {
    const char* key;
    std::function<void(Item&)> want;  // fills what differs from a bare item
  } cases[] = {
      {"101",
       [](Item& i) {
         i.type = "movie";
         i.title = "The Long Walk";
         i.year = 1999;
         i.durationSec = 5400;
         // The language query of the IMDb guid is dropped; the server's own
         // guid gives nothing.
         i.externalIds = {{"imdb", "tt0111161"}, {"tmdb", "278"}};
         i.parts = {{"/media/movies/The Long Walk (1999)/The Long Walk.mkv", 1'500'000'000, 5400,
                     "5d41402abc4b2a76"}};
         i.userState = UserState{8.5, true, 0, 5400, base::Time::FromUnix(1'700'000'000)};
       }},
      {"102",
       [](Item& i) {
         i.type = "movie";
         i.title = "Two Parts & More";
         i.year = 2005;
         i.durationSec = 7200;
         i.externalIds = {{"imdb", "tt0000102"}};  // the agent's form is not an identifier
         // A part without a duration of its own takes the media's.
         i.parts = {{"/media/movies/Two Parts/cd1.avi", 700'000'000, 7200, ""},
                    {"/media/movies/Two Parts/cd2.avi", 690'000'000, 3600, "ff00ff00"}};
       }},
      {"211",
       [](Item& i) {
         i.parentKey = "201";
         i.type = "season";
         i.title = "Season 1";
       }},
      {"2111",
       [](Item& i) {
         i.parentKey = "211";
         i.type = "episode";
         i.title = "Episode 1.1";
         i.artist = "Harbour Lights";
         i.season = 1;
         i.episode = 1;
         i.durationSec = 2700;
         i.externalIds = {{"tvdb", "700011"}};
         i.parts = {{"/media/tv/Harbour Lights/Season 01/Harbour Lights - S01E01.mkv", 400'000'011,
                     2700, ""}};
         // viewCount 0: state, unwatched, no time.
         i.userState = UserState{std::nullopt, false, 0, 2700, base::Time()};
       }},
      {"2112",
       [](Item& i) {
         i.parentKey = "211";
         i.type = "episode";
         i.title = "Episode 1.2";
         i.artist = "Harbour Lights";
         i.season = 1;
         i.episode = 2;
         i.durationSec = 2700;
         i.externalIds = {{"tvdb", "700012"}};
         i.parts = {{"/media/tv/Harbour Lights/Season 01/Harbour Lights - S01E02.mkv", 400'000'012,
                     2700, ""}};
         // An offset without a view count: watched unknown, the update time.
         i.userState =
             UserState{std::nullopt, std::nullopt, 600, 2700, base::Time::FromUnix(1'700'000'500)};
       }},
      {"311",
       [](Item& i) {
         i.parentKey = "301";
         i.type = "album";
         i.title = "First Light";
         i.artist = "The Quiet Band";
         i.year = 2015;
         i.externalIds = {{"mbid", "f5093c06-23e3-404f-aeaa-40f72885ee3a"}};
       }},
      {"3112",
       [](Item& i) {
         i.parentKey = "311";
         i.type = "track";
         i.title = "Song 2";
         i.artist = "The Quiet Band";
         i.album = "First Light";
         i.disc = 1;
         i.track = 2;
         i.durationSec = 202;
         i.externalIds = {{"musicbrainz", "track/00000002-aaaa-bbbb-cccc-dddddddddddd"}};
         i.parts = {
             {"/media/music/The Quiet Band/First Light/02 - Song 2.flac", 30'000'002, 202, ""}};
       }},
  };
  // Each expected item starts bare, gets the key and the title mark that the cases share, and is
  // then filled by its own function. Because whole items are compared, a field the function leaves
  // alone must also be unset in the manifest: season "211", for example, must have no year,
  // duration, parts or user state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Item* got = findItem(*m, c.key);
    ASSERT_NE(got, nullptr);
    Item want;
    want.key = c.key;
    want.fieldPresent = {{"title", true}};
    c.want(want);
    // The hash is copied from the result so that it drops out of the comparison. Only its length
    // of 64 is checked, and a change of the hashed content does not break these cases.
    want.payloadHash = got->payloadHash;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->payloadHash.size(), 64u);
  }
  // An entry with neither view count, offset nor rating has no state.
  ASSERT_NE(findItem(*m, "2121"), nullptr);
  EXPECT_FALSE(findItem(*m, "2121")->userState);

  // Collections by section and tag id, playlists by their key; the track
  // that is both in a section and a playlist is one item and one entry.
  std::vector<std::string> keys;
  // Key, kind and name are joined so that one matcher covers order and content. For the three real
  // collections only the section number is matched, as the tag id after it is not pinned here.
  for (const auto& c : m->collections) keys.push_back(c.key + " " + c.kind + " " + c.name);
  EXPECT_THAT(keys, ::testing::ElementsAre(::testing::StartsWith("collection:1:"),
                                           ::testing::StartsWith("collection:2:"),
                                           ::testing::StartsWith("collection:3:"),
                                           "playlist:901 playlist Evening Mix",
                                           "playlist:902 playlist Empty List"));
  EXPECT_EQ(m->collections[0].itemKeys, (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(m->collections[0].name, "Favourites");
  EXPECT_EQ(m->collections[2].itemKeys, (std::vector<std::string>{"311", "3112"}));
  // Entries keep the order of the playlist: track "3112" stands before episode "2121", which
  // sorting by key would turn round.
  EXPECT_EQ(findCollection(*m, "playlist:901")->itemKeys,
            (std::vector<std::string>{"3112", "2121"}));
  EXPECT_TRUE(findCollection(*m, "playlist:902")->itemKeys.empty());
  // "3112" is reached through its section, through a collection and through a playlist, yet must
  // be stored once, since findItem alone would not notice a second copy.
  EXPECT_EQ(std::count_if(m->items.begin(), m->items.end(),
                          [](const Item& i) { return i.key == "3112"; }),
            1);

  // The same user listed twice with the same libraries is one share.
  EXPECT_EQ(m->shares, (std::vector<Share>{{"7002", "", "cousin", {"3"}},
                                           {"7001", "friend@example.com", "friend", {"1", "2"}}}));

  // The token is in no member of the manifest and in no log line.
  EXPECT_THAT(CanonicalJSON(*m), Not(HasSubstr(env.plex->token())));
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

// Pins the exact sequence of calls. A section is listed once for each kind of item it holds, so
// the movie section takes one request and the show and music sections three each; with identity,
// the section list, the playlist list and two playlists that makes 12.
TEST(PlexSnapshotTest, RequestsInOrderWithTheTokenInTheHeaderOnly) {
  PlexEnv env;
  auto opts = env.options();
  opts.includeShares = true;
  auto m = SnapshotPlex(base::Context::Background(), opts);
  ASSERT_TRUE(m) << m.error().message();

  struct Want {
    const char* path;
    const char* type;  // "" for none
    bool paged;
  } want[] = {
      {"/identity", "", false},
      {"/library/sections", "", false},
      {"/library/sections/1/all", "1", true},
      {"/library/sections/2/all", "2", true},
      {"/library/sections/2/all", "3", true},
      {"/library/sections/2/all", "4", true},
      {"/library/sections/3/all", "8", true},
      {"/library/sections/3/all", "9", true},
      {"/library/sections/3/all", "10", true},
      {"/playlists/all", "", false},
      {"/playlists/901/items", "", true},
      {"/playlists/902/items", "", true},
  };
  const auto got = env.plex->requests();
  // Has to stop the test on a mismatch, because the loop below uses the index of a received
  // request to read want.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(fmt::format("{} {}", i, want[i].path));
    const auto& r = got[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.header("X-Plex-Token"), env.plex->token());
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Plex-Product"), "Orvane Migration");
    EXPECT_EQ(r.header("X-Plex-Version"), "1");
    // A copy, because operator[] inserts missing keys and cannot be used on the const request.
    auto query = r.query;
    if (want[i].paged) {
      // Each list of the fixture fits into one page of 200, so a start other than 0 would mean a
      // needless second request.
      EXPECT_EQ(query["X-Plex-Container-Start"], "0");
      EXPECT_EQ(query["X-Plex-Container-Size"], "200");
    }
    EXPECT_EQ(query.count("type") ? query["type"] : "", want[i].type);
    // The target is the path with its query as sent, so this catches a token passed as a parameter
    // as well as one in the path.
    EXPECT_THAT(r.target, Not(HasSubstr(env.plex->token())));
  }
  // Shares are fetched from the account service and not from the media server, in a single request
  // that carries the same token in its header.
  const auto shares = env.account->requests();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].path, "/api/v2/shared_servers");
  EXPECT_EQ(shares[0].header("X-Plex-Token"), env.plex->token());
  EXPECT_EQ(shares[0].header("Accept"), "application/json");
}

// A route answering path with a redirect to location (made from the
// request, so that it may name the fake's own port).
FakeRoute redirectRoute(std::string path, std::function<std::string(const FakeRequest&)> location) {
  FakeRoute r;
  r.path = std::move(path);
  r.respond = [location = std::move(location)](const FakeRequest& req) {
    return FakeAnswer{302, {{"Location", location(req)}}, ""};
  };
  return r;
}

// Sets no status, so the answer keeps the default one of FakeRoute; the body is sent as given,
// even when it is not JSON.
FakeRoute bodyRoute(std::string path, std::string body) {
  FakeRoute r;
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// The identity the fixture serves, for routes that stand in for /identity.
constexpr std::string_view kIdentityBody =
    R"({"MediaContainer":{"machineIdentifier":"fixture-machine-0001","version":"1"}})";

// A chain of hops same-origin redirects from /identity to the identity.
std::vector<FakeRoute> redirectChain(int hops) {
  std::vector<FakeRoute> routes;
  for (int i = 0; i < hops; i++) {
    const std::string from = i == 0 ? "/identity" : fmt::format("/hop{}", i);
    const std::string to = fmt::format("/hop{}", i + 1);
    routes.push_back(redirectRoute(from, [to](const FakeRequest&) { return to; }));
  }
  routes.push_back(bodyRoute(fmt::format("/hop{}", hops), std::string(kIdentityBody)));
  return routes;
}

// A client like the snapshot's own that reaches the fake under other names
// and addresses: connectTo and resolve entries as httpclient takes them.
std::unique_ptr<httpclient::Client> clientReaching(std::vector<std::string> connectTo,
                                                   std::vector<std::string> resolve = {}) {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(2);
  o.test_connect_to = std::move(connectTo);
  o.test_resolve = std::move(resolve);
  return std::make_unique<httpclient::Client>(o);
}

// Each case breaks one thing and states the error text, the error kind where there is one, and how
// many requests the server saw. That number shows when the check happens: 0 means before any
// traffic, 1 at the identity, 2 at the section list, and 12 after the whole library has been read.
TEST(PlexSnapshotTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    FakePlexOptions fake;
    // May be null for cases in which only the fake's answers differ.
    std::function<void(PlexSnapshotOptions&, const PlexEnv&)> adjust;
    // Matched as a part of the message, so text that varies, such as a parser's detail after
    // "json: ", can be left out.
    std::string want;
    int requests;  // the fake server's; -1: not counted
    // Left empty when the case has no error kind of its own; the check is then skipped.
    base::Error is{};
  };
  // The options hold only a raw pointer, so the client lives out here for the length of a case.
  // The next call of reach replaces it, by which time the snapshot that used it has returned.
  std::unique_ptr<httpclient::Client> client;  // of the case running
  const auto reach = [&](std::vector<std::string> connectTo, std::vector<std::string> resolve) {
    client = clientReaching(std::move(connectTo), std::move(resolve));
    return client.get();
  };
  const Case cases[] = {
      {"blank token", {}, [](auto& o, auto&) { o.token = "  "; }, "plex: token is required", 0},
      {"wrong token", {}, [](auto& o, auto&) { o.token = "not-the-token"; },
       "plex: API status 401", 1},
      {"token in the query", {},
       [](auto& o, auto& env) { o.serverURL = env.plex->url() + "/?X-Plex-Token=" + o.token; },
       "plex: server URL must not contain credentials, query, or fragment", 0},
      {"user information", {},
       [](auto& o, auto& env) {
         o.serverURL = "http://owner:" + o.token + "@127.0.0.1:" + env.port();
       },
       "plex: server URL must not contain credentials, query, or fragment", 0},
      {"fragment", {}, [](auto& o, auto& env) { o.serverURL = env.plex->url() + "/#x"; },
       "plex: server URL must not contain credentials, query, or fragment", 0},
      {"another scheme", {}, [](auto& o, auto&) { o.serverURL = "ftp://127.0.0.1/"; },
       "plex: invalid HTTP(S) URL", 0},
      {"no host", {}, [](auto& o, auto&) { o.serverURL = "http:///identity"; },
       "plex: invalid HTTP(S) URL", 0},
      {"not a URL", {}, [](auto& o, auto&) { o.serverURL = "plex box"; },
       "plex: invalid HTTP(S) URL", 0},
      // Plain http to a public address: refused before any request, though
      // the client would reach the fake.
      {"plain http to a public address", {},
       [&](auto& o, auto& env) {
         o.serverURL = "http://8.8.8.8:" + env.port();
         o.client = reach({"8.8.8.8:" + env.port() + ":127.0.0.1:" + env.port()}, {});
       },
       "plex: plain http only to loopback and private addresses", 0, kErrPlexPlainHTTPRefused},
      {"link-local address", {},
       [&](auto& o, auto& env) {
         o.serverURL = "http://169.254.169.254:" + env.port();
         o.client = reach({"169.254.169.254:" + env.port() + ":127.0.0.1:" + env.port()}, {});
       },
       "plex: link-local address refused", 0, kErrPlexLinkLocalRefused},
      {"link-local IPv6 over https", {},
       [&](auto& o, auto& env) {
         o.serverURL = "https://[fe80::1]:" + env.port();
         // https does not help a link-local address: it is refused under either scheme, whereas a
         // public address is refused only for plain http.
         o.client = reach({"[fe80::1]:" + env.port() + ":127.0.0.1:" + env.port()}, {});
       },
       "plex: link-local address refused", 0, kErrPlexLinkLocalRefused},
      // A name is judged by the address it resolves to, when it is dialled.
      {"plain http to a name of a public address", {},
       [&](auto& o, auto& env) {
         o.serverURL = "http://plex.example:" + env.port();
         // The URL holds only a name, so nothing can be decided when it is parsed. The refusal
         // comes from the dial check, which is why the expected message names the address and not
         // the host.
         o.client = reach({}, {"plex.example:" + env.port() + ":192.0.2.10"});
       },
       "dial 192.0.2.10:", 0, kErrPlexPlainHTTPRefused},
      {"redirect to another host", {.extraRoutes = {redirectRoute("/identity",
                                                                 [](const FakeRequest& r) {
                                                                   std::string host =
                                                                       r.header("Host");
                                                                   return "http://localhost" +
                                                                          host.substr(
                                                                              host.find(':')) +
                                                                          "/identity";
                                                                 })}},
       nullptr, "plex: cross-origin redirect rejected", 1, kErrPlexCrossOriginRedirect},
      {"redirect to another port", {.extraRoutes = {redirectRoute("/identity", [](const FakeRequest&) {
                                      // The host is unchanged and only the port differs. Nothing
                                      // needs to listen on port 1, as the redirect is rejected
                                      // before it is followed.
                                      return std::string("http://127.0.0.1:1/identity");
                                    })}},
       nullptr, "plex: cross-origin redirect rejected", 1, kErrPlexCrossOriginRedirect},
      {"redirect to https", {.extraRoutes = {redirectRoute("/identity", [](const FakeRequest& r) {
                               // Host and port stay the same, so the scheme alone makes this
                               // cross-origin, even though the move is from http to https.
                               return "https://" + r.header("Host") + "/identity";
                             })}},
       nullptr, "plex: cross-origin redirect rejected", 1, kErrPlexCrossOriginRedirect},
      // Four redirects are followed, the fifth is not: five requests.
      {"five redirects", {.extraRoutes = redirectChain(5)}, nullptr, "plex: too many redirects",
       5, kErrPlexTooManyRedirects},
      {"the caller's redirect rule", {.extraRoutes = redirectChain(1)},
       [](auto& o, auto&) {
         // The chain has a single same-origin hop that the built-in rules would accept, so the
         // error can come only from this function. It has to reach the caller with its own text.
         o.redirectCheck = [](const httpclient::Request&, const std::vector<httpclient::Request>&) {
           return base::Error::New("caller: no redirects");
         };
       },
       "caller: no redirects", 1},
      {"body over the cap",
       {.extraRoutes = {bodyRoute("/library/sections",
                                  R"({"MediaContainer":{}})" +
                                      std::string(static_cast<std::size_t>(kPlexBodyLimit), ' '))}},
       nullptr, "plex: invalid JSON response: response body exceeds 33554432 bytes", 2},
      {"a body that is no JSON", {.extraRoutes = {bodyRoute("/identity", "{\"MediaContainer\":")}},
       nullptr, "plex: invalid JSON response: json: ", 1},
      {"a member of another type",
       {.extraRoutes = {bodyRoute("/library/sections",
                                  R"({"MediaContainer":{"Directory":[{"key":"1","year":"x"}]}})")}},
       nullptr, "plex: invalid JSON response: MediaContainer: Directory: json: member year", 2},
      {"no identity", {.extraRoutes = {bodyRoute("/identity", R"({"MediaContainer":{}})")}},
       nullptr, "plex: server identity missing", 1},
      {"a selected library missing", {},
       [](auto& o, auto&) {
         // One known key does not rescue the selection: "1" exists and "9" does not, and the
         // snapshot fails once it has the section list, before reading any items.
         o.sections = {"1", "9"};
       },
       "plex: one or more selected libraries were not found", 2},
      {"no library",
       {.extraRoutes = {bodyRoute("/library/sections", R"({"MediaContainer":{"Directory":[]}})")}},
       nullptr, "plex: no selected libraries", 2},
      // Checked while reading: the page that goes past the limit is the
      // last request (movies 2, shows 1, seasons 3).
      {"item limit", {}, [](auto& o, auto&) { o.itemLimit = 5; }, "plex: item limit exceeded", 5,
       kErrPlexItemLimit},
      {"shares refused", {},
       [](auto& o, auto&) {
         o.includeShares = true;
         o.token = o.token;
         // The extra path makes the account service answer 404. All 12 server requests have been
         // made by then, because shares are fetched last.
         o.accountServiceURL += "/elsewhere";
       },
       "plex: shares API status 404", 12},
      {"shares URL with a query", {},
       [](auto& o, auto&) {
         o.includeShares = true;
         // The count of 12 shows that the shares URL is checked only when shares are due, after
         // the library has been read. The token in this query also puts the check below to work,
         // which looks for it in the message.
         o.accountServiceURL += "/?X-Plex-Token=" + o.token;
       },
       "plex: invalid shares URL", 12},
  };
  // Lives across all the cases, so a line logged by any of them fails the test.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlexEnv env(testing::SmallPlexLibrary(), c.fake);
    auto opts = env.options();
    if (c.adjust) c.adjust(opts, env);
    auto m = SnapshotPlex(base::Context::Background(), opts);
    // Ends the whole test when a case succeeds unexpectedly; the cases after it do not run then.
    ASSERT_FALSE(m);
    const std::string& msg = m.error().message();
    EXPECT_THAT(msg, HasSubstr(c.want));
    if (c.is) {
      // Compares by kind through base::Is, so the error may carry additional text around the kind.
      EXPECT_TRUE(base::Is(m.error(), c.is)) << msg;
    }
    // Neither the token nor a query of the URL is ever quoted.
    EXPECT_THAT(msg, Not(HasSubstr(env.plex->token())));
    EXPECT_THAT(msg, Not(HasSubstr("?")));
    if (c.requests >= 0) {
      EXPECT_EQ(env.plex->requests().size(), static_cast<std::size_t>(c.requests));
    }
  }
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

// The accepting side of the limit that the five-redirect case exceeds: /identity, /hop1, /hop2 and
// /hop3 redirect, and /hop4 answers. The token has to be sent again at each hop, since the fake
// refuses requests without it.
TEST(PlexSnapshotTest, FourSameOriginRedirectsAreFollowed) {
  PlexEnv env(testing::SmallPlexLibrary(), {.extraRoutes = redirectChain(4)});
  auto m = SnapshotPlex(base::Context::Background(), env.options());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->source.instanceId, "fixture-machine-0001");
  EXPECT_EQ(requestsTo(*env.plex, "/hop4").size(), 1u);
  for (const auto& r : env.plex->requests()) {
    EXPECT_EQ(r.header("X-Plex-Token"), env.plex->token()) << r.path;
  }
}

TEST(PlexSnapshotTest, PathPrefixAndHostName) {
  // A server behind a path prefix, named by a host name that resolves to
  // loopback: requests go under the prefix with one slash before each
  // endpoint.
  PlexEnv env(testing::SmallPlexLibrary(), {.prefix = "/plex"});
  auto client = clientReaching({}, {"plex.example:" + env.port() + ":127.0.0.1"});
  auto opts = env.options();
  // The blanks around the URL and its last slash have to be removed before endpoints are added;
  // otherwise the target would become "/plex//identity". Plain http is accepted here because the
  // name resolves to loopback.
  opts.serverURL = "  http://plex.example:" + env.port() + "/plex/  ";
  opts.client = client.get();
  auto m = SnapshotPlex(base::Context::Background(), opts);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->counts["items"], 17);
  const auto got = env.plex->requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].target, "/plex/identity");
  for (const auto& r : got) {
    EXPECT_TRUE(r.path.starts_with("/plex/")) << r.path;
    // Looks at the target, which has no scheme, so a double slash can only come from joining
    // prefix and endpoint.
    EXPECT_THAT(r.target, Not(HasSubstr("//"))) << r.target;
  }
}

TEST(PlexSnapshotTest, SelectedLibrariesOnly) {
  PlexEnv env;
  auto opts = env.options();
  // The blanks around "3" are ignored, and the order given does not matter: the libraries come out
  // as 1, then 3.
  opts.sections = {" 3 ", "1"};
  auto m = SnapshotPlex(base::Context::Background(), opts);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->libraries.size(), 2u);
  EXPECT_EQ(m->libraries[0].key, "1");
  EXPECT_EQ(m->libraries[1].key, "3");
  EXPECT_TRUE(requestsTo(*env.plex, "/library/sections/2/all").empty());
  // The two movies of section 1, and from section 3 one artist, one album and three tracks.
  EXPECT_EQ(m->counts["items"], 2 + 5);
  // A playlist keeps the keys of items outside the selection.
  EXPECT_EQ(findCollection(*m, "playlist:901")->itemKeys,
            (std::vector<std::string>{"3112", "2121"}));
}

// A movie section of n movies and a playlist holding each of them times
// times.
PlexLibraryRows moviesAndPlaylist(int n, int times) {
  PlexLibraryRows lib;
  lib.sections = {{"1", "movie", "Movies", {"/m"}}};
  testing::PlexPlaylistRow list{"900", "All", {}};
  for (int i = 0; i < n; i++) {
    PlexItemRow row;
    row.ratingKey = fmt::format("{}", 1000 + i);
    row.sectionKey = "1";
    row.type = "movie";
    row.title = fmt::format("Movie {}", i);
    row.parts = {{fmt::format("/m/{}.mkv", i), 1000 + i, 60'000, ""}};
    lib.items.push_back(std::move(row));
  }
  for (int t = 0; t < times; t++) {
    for (int i = 0; i < n; i++) list.itemKeys.push_back(fmt::format("{}", 1000 + i));
  }
  lib.playlists = {list};
  return lib;
}

// A list ends when a page holds fewer than 200 entries or when the total is reached. With 201
// movies the first page is full and below the total, so a second starts at 200 and brings one.
// With 150 movies three times the section ends after one short page, while the 450 playlist
// entries need starts 0, 200 and 400.
TEST(PlexSnapshotTest, PagingStopsAtAShortPageOrTheTotal) {
  struct Case {
    int movies;
    int times;  // each movie's entries in the playlist
    // Makes the fake leave out the total size, so that only a short or empty page can end a list.
    bool omitTotal;
    std::vector<std::string> sectionStarts;
    std::vector<std::string> playlistStarts;
  } cases[] = {
      {199, 1, false, {"0"}, {"0"}},
      {200, 1, false, {"0"}, {"0"}},
      // A full page without a total: one more request, which comes back empty.
      {200, 1, true, {"0", "200"}, {"0", "200"}},
      {201, 1, false, {"0", "200"}, {"0", "200"}},
      {150, 3, true, {"0"}, {"0", "200", "400"}},
      {0, 1, false, {"0"}, {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} movies, {} times, total {}", c.movies, c.times, !c.omitTotal));
    PlexEnv env(moviesAndPlaylist(c.movies, c.times), {.omitTotalSize = c.omitTotal});
    auto m = SnapshotPlex(base::Context::Background(), env.options());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->counts["items"], c.movies);
    const Collection* list = findCollection(*m, "playlist:900");
    ASSERT_NE(list, nullptr);
    // Repeats in a playlist are kept as separate entries: 150 movies three times give 450 keys but
    // still 150 items.
    EXPECT_EQ(list->itemKeys.size(), static_cast<std::size_t>(c.movies * c.times));
    std::vector<std::string> starts;
    for (const auto& r : requestsTo(*env.plex, "/library/sections/1/all")) {
      starts.push_back(r.query.at("X-Plex-Container-Start"));
    }
    EXPECT_EQ(starts, c.sectionStarts);
    // The vector is reused for the playlist and must not carry over the section's starts.
    starts.clear();
    for (const auto& r : requestsTo(*env.plex, "/playlists/900/items")) {
      starts.push_back(r.query.at("X-Plex-Container-Start"));
    }
    EXPECT_EQ(starts, c.playlistStarts);
  }
}

// With 200 movies the section itself needs a second page. With 100 movies it ends at a short page
// and passes, and the playlist of 200 entries is the one to hit the limit.
TEST(PlexSnapshotTest, PageLimitHoldsForSectionsAndPlaylists) {
  struct Case {
    int movies;
    int times;
    const char* lastPath;  // the request before the limit
  } cases[] = {
      {200, 1, "/library/sections/1/all"},
      {100, 2, "/playlists/900/items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastPath);
    // Without the total, a full page of 200 does not show that the list is complete. With it, both
    // lists would end after one page and the limit would not be reached.
    PlexEnv env(moviesAndPlaylist(c.movies, c.times), {.omitTotalSize = true});
    auto opts = env.options();
    opts.pageLimit = 1;
    auto m = SnapshotPlex(base::Context::Background(), opts);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), kErrPlexPageLimit)) << m.error().message();
    // The last request is the one page allowed, which shows that the limit stops the next request
    // before it is sent.
    EXPECT_EQ(env.plex->requests().back().path, c.lastPath);
  }
}

// The body has no one shape, so share objects are looked for at any depth. Library keys are
// gathered from several member names, as numbers, text or lists, and come out as sorted text: "3,
// 1,," gives 1 and 3, and a section 5 with an inner section 6 gives both. In the first case the
// user is 42, and the object's own id 9 is not used.
TEST(PlexSharesTest, ShareObjectsWhereverTheyStand) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<Share> want;
  } cases[] = {
      {"a list of servers with library objects",
       R"([{"id":9,"userID":42,"username":"ann","email":"Ann@X.org",
            "libraries":[{"librarySectionID":"2"},{"librarySectionID":1}]}])",
       {{"42", "ann@x.org", "ann", {"1", "2"}}}},
      {"nested containers, keys as text and numbers",
       R"({"MediaContainer":{"SharedServer":[
            {"userId":"7","title":"bob","sharedLibraries":"3, 1,,"},
            {"username":"cy","Sections":[{"sectionId":5,"access":[{"sectionID":6}]}]}]}})",
       {{"7", "", "bob", {"1", "3"}}, {"", "", "cy", {"5", "6"}}}},
      {"no keys, no identity, a repeat",
       R"([{"email":"a@x.org","libraries":[]},{"libraries":"1"},
           {"email":"d@x.org","librarySectionIds":[4]},{"email":"D@x.org","librarySectionIds":"4"}])",
       {{"", "d@x.org", "", {"4"}}}},
      {"the same user with other libraries",
       R"([{"email":"e@x.org","sections":"1"},{"email":"e@x.org","sections":"2"}])",
       {{"", "e@x.org", "", {"1"}}, {"", "e@x.org", "", {"2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService account({FakeRoute{.path = "/api/v2/shared_servers", .body = c.body}});
    httpclient::Options secure = enrich::SecureClientOptions(std::chrono::seconds(10), {});
    auto client = account.client(secure);
    // The slash added to the origin must not appear doubled in the request, which the target check
    // below confirms.
    auto shares =
        SnapshotPlexShares(base::Context::Background(),
                           PlexSharesOptions{"tok", account.origin() + "/", client.get()});
    ASSERT_TRUE(shares) << shares.error().message();
    EXPECT_EQ(*shares, c.want);
    const auto got = account.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/v2/shared_servers");
    EXPECT_EQ(got[0].header("X-Plex-Token"), "tok");
  }
}

// URLs with user information or a scheme other than the accepted ones fail with one common text,
// and so do a broken and an oversized body. The oversized body is a valid empty list padded with
// blanks to two bytes over the limit, so its size is the only reason left to reject it.
TEST(PlexSharesTest, Failures) {
  struct Case {
    const char* name;
    std::vector<FakeRoute> routes;
    std::string url;  // "" for the fake's origin
    std::string token;
    std::string want;
  } cases[] = {
      {"blank token", {}, "", " ", "plex: token is required"},
      {"user information", {}, "https://u:p@plex.example", "tok", "plex: invalid shares URL"},
      {"another scheme", {}, "ftp://plex.example", "tok", "plex: invalid shares URL"},
      {"status",
       {FakeRoute{.path = "/api/v2/shared_servers", .status = 403}},
       "",
       "tok",
       "plex: shares API status 403"},
      {"not JSON",
       {FakeRoute{.path = "/api/v2/shared_servers", .body = "[{"}},
       "",
       "tok",
       "plex: invalid shares response"},
      {"over the cap",
       {FakeRoute{
           .path = "/api/v2/shared_servers",
           .body = "[" + std::string(static_cast<std::size_t>(kPlexSharesBodyLimit), ' ') + "]"}},
       "",
       "tok",
       "plex: invalid shares response"},
      {"redirect to another host",
       {redirectRoute("/api/v2/shared_servers",
                      [](const FakeRequest& r) {
                        std::string host = r.header("Host");
                        // The account service applies its own origin rule: the same port under the
                        // name localhost already counts as another host.
                        return "http://localhost" + host.substr(host.find(':')) + "/x";
                      })},
       "",
       "tok",
       "plex: shares request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService account(c.routes);
    httpclient::Options secure = enrich::SecureClientOptions(std::chrono::seconds(10), {});
    auto client = account.client(secure);
    auto shares = SnapshotPlexShares(
        base::Context::Background(),
        PlexSharesOptions{c.token, c.url.empty() ? account.origin() : c.url, client.get()});
    ASSERT_FALSE(shares);
    EXPECT_THAT(shares.error().message(), HasSubstr(c.want));
    // Only this case has an error kind to check, and it is picked by its name, so renaming the
    // case would silently drop the check. The string_view makes this a comparison of text and not
    // of pointers.
    if (std::string_view(c.name) == "redirect to another host") {
      EXPECT_TRUE(base::Is(shares.error(), kErrPlexCrossOriginSharesRedirect))
          << shares.error().message();
    }
  }
}

TEST(CheckPlexDialTest, PlainHTTPStaysInTheHousehold) {
  struct Case {
    const char* address;
    bool http;   // admitted for plain http
    bool https;  // admitted for https
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"::1", true, true},
      {"10.0.0.5", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"192.168.1.20", true, true},
      {"fd12:3456::1", true, true},
      {"::ffff:192.168.1.20", true, true},
      {"172.32.0.1", false, true},
      {"172.15.255.255", false, true},
      {"8.8.8.8", false, true},
      {"100.64.0.1", false, true},
      {"2001:4860::8888", false, true},
      {"0.0.0.0", false, true},
      {"169.254.169.254", false, false},
      {"169.254.0.1", false, false},
      {"::ffff:169.254.169.254", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = httpclient::ParseIPAddress(c.address);
    ASSERT_TRUE(ip);
    // CheckPlexDial returns an error for a refusal and an empty one for admission, so the negation
    // reads as "admitted".
    EXPECT_EQ(!CheckPlexDial("http", *ip), c.http);
    EXPECT_EQ(!CheckPlexDial("https", *ip), c.https);
  }
  auto metadata = httpclient::ParseIPAddress("169.254.169.254");
  // Checked with https to show that the link-local refusal has its own kind and does not depend on
  // the scheme.
  EXPECT_TRUE(base::Is(CheckPlexDial("https", *metadata), kErrPlexLinkLocalRefused));
  auto google = httpclient::ParseIPAddress("8.8.8.8");
  EXPECT_TRUE(base::Is(CheckPlexDial("http", *google), kErrPlexPlainHTTPRefused));
}

// The other tests trust the fake to refuse a misplaced token and to cut pages properly; this one
// checks the fake by itself, with a plain client and no snapshot.
TEST(FakePlexTest, AnswersOnlyTheTokenAndPagesByQueryOrHeader) {
  PlexEnv env;
  httpclient::Client client;
  auto get = [&](std::string target, std::vector<httpclient::Header> headers) {
    auto resp = client.Fetch(base::Context::Background(),
                             httpclient::Request{"GET", env.plex->url() + target, headers, ""});
    EXPECT_TRUE(resp) << resp.error().message();
    // A failed fetch is recorded above and yields an empty response, so the caller's status check
    // fails too instead of reading a result that is not there.
    return resp ? *resp : httpclient::Response{};
  };
  const httpclient::Header token{"X-Plex-Token", env.plex->token()};
  // A request without the token, or with another, is unauthorised.
  EXPECT_EQ(get("/identity", {}).head.status, 401);
  EXPECT_EQ(get("/identity", {{"X-Plex-Token", "other"}}).head.status, 401);
  // Even the right token is refused when it stands in the query, so a snapshot that put it there
  // could not pass against this fake.
  EXPECT_EQ(get("/identity?X-Plex-Token=" + env.plex->token(), {}).head.status, 401);
  EXPECT_EQ(get("/identity", {token}).head.status, 200);

  // Seasons of the show section, one to a page, from the second.
  struct Case {
    std::string target;
    std::vector<httpclient::Header> headers;
  } cases[] = {
      {"/library/sections/2/all?type=3&X-Plex-Container-Start=1&X-Plex-Container-Size=1", {token}},
      {"/library/sections/2/all?type=3",
       {token, {"X-Plex-Container-Start", "1"}, {"X-Plex-Container-Size", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = get(c.target, c.headers);
    ASSERT_EQ(resp.head.status, 200) << resp.body;
    auto doc = base::ParseJson(resp.body);
    ASSERT_TRUE(doc) << resp.body;
    const auto& mc = doc->at("MediaContainer");
    // The total counts the whole list of three seasons, while size counts only this page. Start 1
    // skips season 211, so the single entry is 212.
    EXPECT_EQ(mc.at("totalSize").as_int64(), 3);
    EXPECT_EQ(mc.at("size").as_int64(), 1);
    EXPECT_EQ(mc.at("Metadata").at(0).at("ratingKey").as_string(), "212");
  }
}

}  // namespace
}  // namespace plex_test
}  // namespace orvane::migration
