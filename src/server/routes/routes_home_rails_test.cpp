// The home rail, recent artist, listening and recommendation routes through
// their handlers, on a real catalogue: the console, the member "ana" of
// libA and a member without libraries; the rail cache's recomputes run
// when the test says so.
#include "server/routes/routes_home_rails.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {
namespace {
namespace home_rails_test {

using routes::HomeRailRoutes;
using routes::RailCache;
using testing::ResponseRecorder;

class HomeRailRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    addUser("bo");  // no library
    cache_ = std::make_unique<RailCache>(
        [this](std::function<void()> task) { posted_.push_back(std::move(task)); });
    routes_ = std::make_unique<HomeRailRoutes>(HomeRailRoutes::Services{
        .store = store_.get(), .access = access_.get(), .rails = cache_.get(), .background = {}});
  }

  // An album of the library, played once at the minute given, with artwork
  // unless told otherwise.
  void playedAlbum(const std::string& id, const std::string& library, int minute,
                   bool picture = true) {
    owned(id, "music.album", library);
    if (picture) artwork(id);
    event(id, "play", 10, 100, fmt::format("2026-12-01T10:{:02d}:00Z", minute));
  }

  base::JsonValue get(std::function<void(ResponseRecorder&, http::Request&)> handler,
                      http::Request r) {
    ResponseRecorder w;
    handler(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    return v ? *v : base::JsonValue();
  }
  base::JsonValue rails(http::Request r) {
    return get([this](ResponseRecorder& w, http::Request& q) { routes_->homeRails(w, q); },
               std::move(r));
  }
  // The entity ids of a list member of the answer.
  static std::vector<std::string> ids(const base::JsonValue& v, std::string_view list) {
    std::vector<std::string> out;
    if (!v.is_object() || !v.as_object().contains(list)) return {"<no " + std::string(list) + ">"};
    for (const auto& item : v.at(list).as_array()) {
      out.emplace_back(item.at("entity").at("id").as_string());
    }
    return out;
  }
  static http::Request bo(std::string_view target) { return memberOf("bo", "GET", target); }

  std::vector<std::function<void()>> posted_;
  std::unique_ptr<RailCache> cache_;
  std::unique_ptr<HomeRailRoutes> routes_;
};

// The limit's digits, the store's bound, the artwork filter and the mode.
TEST_F(HomeRailRoutesTest, LimitsArtworkAndModeOfThePlayedRails) {
  for (int i = 0; i < 20; ++i) playedAlbum(fmt::format("a{:02d}", i), "libA", i);
  playedAlbum("bare", "libA", 30, /*picture=*/false);
  // The newest play is the album without artwork: the filter drops it
  // after the read's limit.
  struct Case {
    std::string query;
    std::size_t recent;
    bool bare;  // the album without artwork is listed
  };
  const Case cases[] = {
      {"limit=05", 4, false},     {"limit=500", 17, false}, {"limit=%2B5", 17, false},
      {"limit=5x", 17, false},    {"limit=", 17, false},    {"limit=3&all=1", 3, true},
      {"limit=3&all=", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto v = rails(console("GET", "/api/home/rails?" + c.query));
    const auto recent = ids(v, "recentPlays");
    EXPECT_EQ(recent.size(), c.recent);
    EXPECT_EQ(!recent.empty() && recent.front() == "bare", c.bare);
    EXPECT_TRUE(v.at("onThisDay").is_array());
    // Each item says whether it has artwork.
    for (const auto& item : v.at("recentPlays").as_array()) {
      const auto& o = item.as_object();
      ASSERT_TRUE(o.contains("hasArt")) << base::SerializeJson(item);
      EXPECT_EQ(o.at("hasArt").as_bool(), item.at("entity").at("id").as_string() != "bare");
    }
  }
  // A mode that is no mode name gives empty played rails.
  const auto none = rails(console("GET", "/api/home/rails?mode=mus%25"));
  EXPECT_EQ(ids(none, "recentPlays"), std::vector<std::string>{});
  EXPECT_EQ(ids(none, "mostPlayed"), std::vector<std::string>{});
  // A rail none of whose items has artwork is kept whole, each item saying
  // it has none.
  const auto whole = rails(console("GET", "/api/home/rails?mode=music&limit=1"));
  EXPECT_EQ(ids(whole, "recentPlays"), std::vector<std::string>{"bare"});
  EXPECT_FALSE(whole.at("recentPlays").at(0).at("hasArt").as_bool());
}

// A member sees the items of its libraries; one without libraries gets
// empty lists; a member's statistics carry no genres and its
// recommendations no reasons.
TEST_F(HomeRailRoutesTest, MembersSeeWhatTheirLibrariesHold) {
  playedAlbum("mine", "libA", 1);
  playedAlbum("theirs", "libB", 2);
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"),
            (std::vector<std::string>{"theirs", "mine"}));
  EXPECT_EQ(ids(rails(member("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"mine"});
  const auto empty = rails(bo("/api/home/rails"));
  for (const char* list : {"recentPlays", "onThisDay", "mostPlayed"}) {
    EXPECT_EQ(ids(empty, list), std::vector<std::string>{}) << list;
  }
  const auto stats =
      get([this](ResponseRecorder& w, http::Request& q) { routes_->listeningStats(w, q); },
          member("GET", "/api/home/listening?days=0"));
  EXPECT_EQ(stats.at("days").as_int64(), 0);
  EXPECT_TRUE(stats.at("genres").as_array().empty());
  const auto artists =
      get([this](ResponseRecorder& w, http::Request& q) { routes_->recentArtists(w, q); },
          bo("/api/home/recent-artists"));
  EXPECT_TRUE(artists.at("items").as_array().empty());
  const auto recommended =
      get([this](ResponseRecorder& w, http::Request& q) { routes_->recommendedArtists(w, q); },
          member("GET", "/api/home/recommended-artists"));
  for (const auto& item : recommended.at("items").as_array()) {
    EXPECT_FALSE(item.as_object().contains("reasons"));
  }
}

// The rails are kept: a new play shows once the cache was made stale and
// its recompute ran, while the kept answer serves meanwhile.
TEST_F(HomeRailRoutesTest, KeptRailsServeUntilTheirRecomputeRan) {
  playedAlbum("first", "libA", 1);
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  playedAlbum("second", "libA", 2);
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  cache_->Bump();
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  ASSERT_FALSE(posted_.empty());
  for (auto& task : std::exchange(posted_, {})) task();
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"),
            (std::vector<std::string>{"second", "first"}));
}

// A member's scoped copy of a kept rail serves the callers of the same
// libraries until the rail is recomputed, and never a caller of other
// libraries.
TEST_F(HomeRailRoutesTest, MembersCopiesFollowTheRailAndTheirLibraries) {
  playedAlbum("first", "libA", 1);
  playedAlbum("other", "libB", 2);
  const std::vector<std::string> both{"other", "first"};
  EXPECT_EQ(ids(rails(member("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  EXPECT_EQ(ids(rails(member("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  EXPECT_EQ(ids(rails(bo("/api/home/rails")), "recentPlays"), std::vector<std::string>{});
  EXPECT_EQ(ids(rails(console("GET", "/api/home/rails")), "recentPlays"), both);
  // A member of both libraries has its own copy.
  addUser("cy");
  setGrants("cy", {grant("libA", true, true), grant("libB", true, true)});
  EXPECT_EQ(ids(rails(memberOf("cy", "GET", "/api/home/rails")), "recentPlays"), both);
  EXPECT_EQ(ids(rails(member("GET", "/api/home/rails")), "recentPlays"),
            std::vector<std::string>{"first"});
  // The recomputed rail is scoped again.
  playedAlbum("second", "libA", 3);
  cache_->Bump();
  (void)rails(member("GET", "/api/home/rails"));
  for (auto& task : std::exchange(posted_, {})) task();
  EXPECT_EQ(ids(rails(member("GET", "/api/home/rails")), "recentPlays"),
            (std::vector<std::string>{"second", "first"}));
  // The listening statistics and recommendations, as a member, twice.
  for (int i = 0; i < 2; ++i) {
    const auto stats =
        get([this](ResponseRecorder& w, http::Request& q) { routes_->listeningStats(w, q); },
            memberOf("cy", "GET", "/api/home/listening?days=0"));
    EXPECT_TRUE(stats.at("genres").as_array().empty());
  }
}

}  // namespace home_rails_test
}  // namespace
}  // namespace orvane::server
