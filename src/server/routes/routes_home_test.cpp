// The home page's cards through the handler, on a real catalogue: the
// "Continue" card of the active profile's unfinished playback first, then
// the living home's cards built from the catalogue, filtered for members.
#include "server/routes/routes_home.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/playstate/playstate.h"
#include "server/home/living_build.h"
#include "server/home/living_home.h"
#include "server/kernel/background.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {
namespace {
namespace home_routes_test {

using routes::HomeRoutes;
using testing::ResponseRecorder;

class HomeRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    addUser("bo");  // no library
    living_ = std::make_unique<home::LivingHome>(home::LivingHome::Services{
        .build =
            [this](const base::Context& ctx, const std::string& profile, const std::string& day) {
              return home::buildLivingData(ctx, *store_, profile, day, base::Time::Now());
            },
        .background = &background_});
    routes_ = std::make_unique<HomeRoutes>(HomeRoutes::Services{.registry = nullptr,
                                                                .access = access_.get(),
                                                                .store = store_.get(),
                                                                .active = active_.get(),
                                                                .living = living_.get()});
  }
  void TearDown() override {
    background_.cancel();
    background_.loops().Wait();
    routes_.reset();
    living_.reset();
    ListRoutesTest::TearDown();
  }

  // An album of the library with one live track, with artwork.
  void album(const std::string& id, const std::string& library) {
    entity(id, "music.album");
    artwork(id);
    owned(id + "-t", "music.track", library, "", R"({"albumId":")" + id + R"("})");
    rel(id, id + "-t", "music.has_track");
  }
  void progress(const std::string& entityId, double pos, double dur,
                const std::string& profile = "") {
    core::PlaybackProgress p;
    p.entityId = entityId;
    p.profileId = profile;
    p.positionSec = pos;
    p.durationSec = dur;
    auto stored = store_->playState().UpsertProgress(bg, p);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  base::JsonValue home(http::Request r, std::string* body = nullptr) {
    ResponseRecorder w;
    routes_->home(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    if (body != nullptr) *body = w.body();
    auto v = base::ParseJson(w.body());
    return v ? *v : base::JsonValue();
  }
  // The titles of the answer's cards, in order.
  static std::vector<std::string> titles(const base::JsonValue& v) {
    std::vector<std::string> out;
    if (!v.at("cards").is_array()) return out;
    for (const auto& c : v.at("cards").as_array()) out.emplace_back(c.at("title").as_string());
    return out;
  }
  static const base::JsonValue* card(const base::JsonValue& v, std::string_view title) {
    if (!v.at("cards").is_array()) return nullptr;
    for (const auto& c : v.at("cards").as_array()) {
      if (c.at("title").as_string() == title) return &c;
    }
    return nullptr;
  }
  static std::vector<std::string> itemIds(const base::JsonValue& c) {
    std::vector<std::string> out;
    for (const auto& i : c.at("items").as_array()) out.emplace_back(i.at("entityId").as_string());
    return out;
  }

  BackgroundContext background_;
  std::unique_ptr<home::LivingHome> living_;
  std::unique_ptr<HomeRoutes> routes_;
};

TEST_F(HomeRoutesTest, ContinueComesFirstWithEachEntrysProgress) {
  owned("film", "movies.movie", "libA");
  owned("gone", "movies.movie", "libA");
  owned("other", "movies.movie", "libB");
  progress("film", 300, 1200);
  progress("other", 10, 100);
  progress("gone", 50, 100);
  exec("DELETE FROM entities WHERE id='gone'");

  const auto v = home(console("GET", "/api/home"));
  ASSERT_FALSE(titles(v).empty());
  EXPECT_EQ(titles(v).front(), "Continue");
  const auto& c = v.at("cards").at(0);
  EXPECT_EQ(c.at("section").as_string(), "Continue");
  EXPECT_EQ(c.at("priority").as_int64(), 100);
  EXPECT_EQ(c.at("modeId").as_string(), "");
  EXPECT_EQ(itemIds(c), (std::vector<std::string>{"other", "film"}));
  const auto& film = c.at("items").at(1);
  EXPECT_EQ(film.at("title").as_string(), "film");
  EXPECT_EQ(film.at("route").as_string(), "#/entity/film");
  EXPECT_DOUBLE_EQ(film.at("progress").as_double(), 0.25);
  EXPECT_FALSE(film.at("hasArt").as_bool());  // no picture to ask for

  // A member's card is its own profile's, with only what its libraries
  // hold; one whose libraries hold none of it gets no continue card.
  const std::string anaProfile = active_->activeProfileID(member("GET", "/api/home"));
  ASSERT_NE(anaProfile, "default");
  progress("film", 300, 1200, anaProfile);
  progress("other", 10, 100, anaProfile);
  const auto ana = home(member("GET", "/api/home"));
  const auto* anaContinue = card(ana, "Continue");
  ASSERT_NE(anaContinue, nullptr);
  EXPECT_EQ(itemIds(*anaContinue), std::vector<std::string>{"film"});
  progress("film", 300, 1200, active_->activeProfileID(memberOf("bo", "GET", "/api/home")));
  EXPECT_EQ(card(home(memberOf("bo", "GET", "/api/home")), "Continue"), nullptr);
}

TEST_F(HomeRoutesTest, NoUnfinishedPlaybackNoContinueCardAndNoCardsAtAll) {
  std::string body;
  const auto v = home(console("GET", "/api/home"), &body);
  EXPECT_EQ(base::TrimSpace(std::string_view(body)), R"({"cards":null})");
  EXPECT_TRUE(titles(v).empty());
  // The next write shows on the next visit: the kept card follows the
  // catalogue.
  owned("film", "movies.movie", "libA");
  progress("film", 30, 120);
  const auto after = home(console("GET", "/api/home"));
  ASSERT_NE(card(after, "Continue"), nullptr);
  EXPECT_EQ(itemIds(*card(after, "Continue")), std::vector<std::string>{"film"});
}

TEST_F(HomeRoutesTest, LivingCardsFollowTheVisitAndTheMembersLibraries) {
  for (int i = 0; i < 8; ++i) album("a" + std::to_string(i), "libA");
  for (int i = 0; i < 8; ++i) album("b" + std::to_string(i), "libB");

  std::string first, again, other;
  const auto v = home(console("GET", "/api/home?session=a"), &first);
  const auto* fresh = card(v, "Fresh in Your Library");
  ASSERT_NE(fresh, nullptr) << first;
  EXPECT_EQ(fresh->at("modeId").as_string(), "music");
  EXPECT_EQ(fresh->at("items").as_array().size(), 12u);
  for (const auto& item : fresh->at("items").as_array()) {
    EXPECT_TRUE(item.at("hasArt").as_bool()) << base::SerializeJson(item);
  }
  home(console("GET", "/api/home?session=a"), &again);
  EXPECT_EQ(first, again);
  // Another visit ranks the same albums in another order (the jitter is
  // all that differs among these twelve of sixteen equal albums).
  home(console("GET", "/api/home?session=b"), &other);
  EXPECT_NE(first, other);

  const auto ana = home(member("GET", "/api/home?session=a"));
  const auto* anaFresh = card(ana, "Fresh in Your Library");
  ASSERT_NE(anaFresh, nullptr);
  // Ranked, then filtered: only her albums among the twelve.
  for (const auto& id : itemIds(*anaFresh)) EXPECT_EQ(id.front(), 'a') << id;
  const auto bo = home(memberOf("bo", "GET", "/api/home?session=a"));
  EXPECT_EQ(card(bo, "Fresh in Your Library"), nullptr);
}

// The pool keeps only the entities with artwork when they are at least
// five or a third of the merged lists, each entity once.
TEST_F(HomeRoutesTest, PoolsPreferArtworkWhenEnoughHaveIt) {
  for (int i = 0; i < 12; ++i) owned("m" + std::to_string(i + 10), "movies.movie", "libA");
  std::set<std::string> pictured;
  bool known = true;
  auto pool = [&](int64_t size) {
    auto p = home::livingPool(bg, *store_, "movies.movie", std::string("2025-03-01\0default", 18),
                              size, pictured, known);
    EXPECT_TRUE(p) << p.error().message();
    std::vector<std::string> ids;
    if (p) {
      for (const auto& e : *p) ids.push_back(e.id);
    }
    return ids;
  };
  for (const std::string id : {"m10", "m11", "m12"}) artwork(id);
  EXPECT_EQ(pool(12).size(), 12u);  // 3 of 12: all kept
  artwork("m13");
  auto third = pool(12);  // 4 of 12: only those
  std::sort(third.begin(), third.end());
  EXPECT_EQ(third, (std::vector<std::string>{"m10", "m11", "m12", "m13"}));
  EXPECT_EQ(pictured, (std::set<std::string>{"m10", "m11", "m12", "m13"}));
  EXPECT_TRUE(known);
  // Each list takes 4; their union holds each entity once.
  auto small = pool(4);
  std::set<std::string> once(small.begin(), small.end());
  EXPECT_EQ(once.size(), small.size());
}

}  // namespace home_routes_test
}  // namespace
}  // namespace orvane::server
