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

const base::Time kSnapshotAt = base::Time::FromUnix(1'750'000'000);

// A folder of its own for each test, removed after it.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-plex-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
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
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fixture file, the fakes serving it and the options of a snapshot of it.
class PlexEnv {
 public:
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
    secure.test_allow_loopback = true;
    accountClient = std::make_unique<httpclient::Client>(secure);
  }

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
  std::string port() const { return plex->url().substr(plex->url().rfind(':') + 1); }

  std::unique_ptr<FakePlex> plex;
  std::unique_ptr<FakePlexAccount> account;
  std::unique_ptr<httpclient::Client> accountClient;

 private:
  TempFolder dir_;
};

const Item* findItem(const Manifest& m, std::string_view key) {
  for (const auto& item : m.items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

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

TEST(PlexSnapshotTest, SmallLibraryBecomesASealedManifest) {
  PlexEnv env;
  LogCapture log;
  auto opts = env.options();
  opts.includeShares = true;
  auto m = SnapshotPlex(base::Context::Background(), opts);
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
  EXPECT_EQ(m->counts, (std::map<std::string, int64_t>{
                           {"items", 17}, {"collections", 5}, {"libraries", 3}, {"shares", 2}}));
  EXPECT_FALSE(Validate(*m)) << Validate(*m).message();

  ASSERT_EQ(m->libraries.size(), 3u);
  EXPECT_EQ(m->libraries[1],
            (SourceLibrary{"2", "TV Shows", "show", {"/media/tv", "/media/tv-archive"}}));

  // A show of three seasons: shows, seasons and episodes are all items.
  std::map<std::string, int> byType;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Item* got = findItem(*m, c.key);
    ASSERT_NE(got, nullptr);
    Item want;
    want.key = c.key;
    want.fieldPresent = {{"title", true}};
    c.want(want);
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
  for (const auto& c : m->collections) keys.push_back(c.key + " " + c.kind + " " + c.name);
  EXPECT_THAT(keys, ::testing::ElementsAre(::testing::StartsWith("collection:1:"),
                                           ::testing::StartsWith("collection:2:"),
                                           ::testing::StartsWith("collection:3:"),
                                           "playlist:901 playlist Evening Mix",
                                           "playlist:902 playlist Empty List"));
  EXPECT_EQ(m->collections[0].itemKeys, (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(m->collections[0].name, "Favourites");
  EXPECT_EQ(m->collections[2].itemKeys, (std::vector<std::string>{"311", "3112"}));
  EXPECT_EQ(findCollection(*m, "playlist:901")->itemKeys,
            (std::vector<std::string>{"3112", "2121"}));
  EXPECT_TRUE(findCollection(*m, "playlist:902")->itemKeys.empty());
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
    auto query = r.query;
    if (want[i].paged) {
      EXPECT_EQ(query["X-Plex-Container-Start"], "0");
      EXPECT_EQ(query["X-Plex-Container-Size"], "200");
    }
    EXPECT_EQ(query.count("type") ? query["type"] : "", want[i].type);
    EXPECT_THAT(r.target, Not(HasSubstr(env.plex->token())));
  }
  const auto shares = env.account->requests();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].path, "/api/v2/shared_servers");
  EXPECT_EQ(shares[0].header("X-Plex-Token"), env.plex->token());
  EXPECT_EQ(shares[0].header("Accept"), "application/json");
}

}  // namespace
}  // namespace plex_test
}  // namespace orvane::migration
