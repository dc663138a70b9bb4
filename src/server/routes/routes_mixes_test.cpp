// The daily-mix and play-history routes against a real catalogue: the
// query integers, the caller's library scope, the chart's window errors
// and a missing store.
#include "server/routes/routes_mixes.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using http::Request;
using routes::MixRoutes;

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace mixes_routes_test {

using testing::ResponseRecorder;

class MixRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    routes_ = std::make_unique<MixRoutes>(MixRoutes::Services{
        .store = store_.get(), .access = access_.get(), .active = active_.get()});
  }

  // Albums A1 by Ann and A3 by Cat in libA, AH by Hid in libB, each with
  // its played tracks: a1 three times and a2 once, h1 twice, a3 once, by
  // the console's profile and by the member's.
  void library() {
    album("A1", "Ann", "libA", {{"a1", 3}, {"a2", 1}});
    album("AH", "Hid", "libB", {{"h1", 2}});
    album("A3", "Cat", "libA", {{"a3", 1}});
  }
  void album(const std::string& id, const std::string& artist, const std::string& library,
             const std::vector<std::pair<std::string, int>>& tracks) {
    owned(id, "music.album", library, "", R"({"artist":")" + artist + "\"}");
    for (const auto& [track, plays] : tracks) {
      owned(track, "music.track", library, "", R"({"albumId":")" + id + "\"}");
      // The same plays for the console's profile and the member's own.
      const std::string memberProfile = active_->activeProfileID(member("GET", "/api/mixes"));
      for (int i = 0; i < plays; ++i) {
        const std::string at = recent(++played_);
        event(track, "play", 0, 0, at);
        event(track, "play", 0, 0, at, memberProfile);
      }
    }
  }
  // The nine-digit text of minutes ago (the routes read at the current time).
  static std::string recent(int minutes) {
    return base::FormatNineTime(
        base::Time::Now().Add(-base::Duration(std::chrono::minutes(minutes))));
  }

  ResponseRecorder get(const std::string& target, bool asMember = false,
                       MixRoutes* routes = nullptr) {
    Request r = asMember ? member("GET", target) : console("GET", target);
    ResponseRecorder w;
    MixRoutes& m = routes ? *routes : *routes_;
    if (target.starts_with("/api/mixes/history")) {
      m.mixHistory(w, r);
    } else {
      m.listMixes(w, r);
    }
    return w;
  }
  base::JsonValue mixes(const std::string& target, bool asMember = false) {
    auto w = get(target, asMember);
    EXPECT_EQ(w.code(), 200) << target << ": " << w.body();
    if (w.code() != 200) return base::JsonArray();
    return json(w).at("mixes");
  }

  int played_ = 0;
  std::unique_ptr<MixRoutes> routes_;
};

TEST_F(MixRoutesTest, CountAndLimitReadDigitsOnly) {
  library();
  struct Case {
    std::string query;
    std::size_t mixes;  // three seeds make at most three
    std::size_t firstSize;
  };
  // A limit of 1 keeps each album's top track in a mix of its own; a
  // limit of 25 tops the first up with every other play.
  const std::vector<Case> cases = {
      {"?limit=1", 3, 1},           {"?count=1&limit=1", 1, 1},  {"?count=2&limit=1", 2, 1},
      {"?count=abc&limit=1", 3, 1}, {"?count=-2&limit=1", 3, 1}, {"?count=20&limit=1", 3, 1},
      {"?count=&limit=1", 3, 1},    {"?count=1", 1, 4},          {"?count=1&limit=+1", 1, 4},
      {"?count=1&limit=1x", 1, 4},
  };
  for (const Case& c : cases) {
    auto got = mixes("/api/mixes" + c.query);
    ASSERT_TRUE(got.is_array()) << c.query;
    ASSERT_EQ(got.as_array().size(), c.mixes) << c.query;
    EXPECT_EQ(got.as_array()[0].at("items").as_array().size(), c.firstSize) << c.query;
  }
}

TEST_F(MixRoutesTest, AMemberGetsOnlyItsLibrariesUnderPlainTitles) {
  library();
  auto owner = mixes("/api/mixes?limit=1");
  EXPECT_EQ(column(owner, "id"), (std::vector<std::string>{"daily-01", "daily-02", "daily-03"}));
  EXPECT_EQ(column(owner, "title"), (std::vector<std::string>{"Ann Mix", "Hid Mix", "Cat Mix"}));
  EXPECT_EQ(column(owner, "basis"),
            (std::vector<std::string>(3, "recent-heavy-rotation+semantic")));

  // Hid's mix lies wholly in libB: left out, the others keep their ids.
  auto scoped = mixes("/api/mixes?limit=1", true);
  EXPECT_EQ(column(scoped, "id"), (std::vector<std::string>{"daily-01", "daily-03"}));
  EXPECT_EQ(column(scoped, "title"), (std::vector<std::string>{"Daily Mix", "Daily Mix"}));
  EXPECT_EQ(column(scoped, "basis"), (std::vector<std::string>{"library-scope", "library-scope"}));
  for (const auto& m : scoped.as_array()) EXPECT_FALSE(m.as_object().contains("theme"));
  const auto& first = scoped.as_array()[0];
  EXPECT_EQ(column(first.at("seedIds"), ""), (std::vector<std::string>{"A1", "a1"}));
  std::vector<std::string> items;
  for (const auto& t : first.at("items").as_array()) {
    items.emplace_back(t.at("entity").at("id").as_string());
    EXPECT_EQ(t.at("seedId").as_string(), "A1");
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a1"}));

  // With room for more, the owner's first mix is topped up with h1, which
  // the member loses.
  auto topped = mixes("/api/mixes?count=1", true);
  ASSERT_EQ(topped.as_array().size(), 1u);
  std::vector<std::string> ids;
  for (const auto& t : topped.as_array()[0].at("items").as_array()) {
    ids.emplace_back(t.at("entity").at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(MixRoutesTest, HistoryScopesItemsAndRefusesUnknownWindows) {
  library();
  const auto ids = [&](const std::string& target, bool asMember) {
    auto w = get(target, asMember);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> out;
    if (w.code() != 200) return out;
    const base::JsonValue chart = json(w);
    for (const auto& i : chart.at("items").as_array()) {
      out.emplace_back(i.at("entity").at("id").as_string());
    }
    return out;
  };
  EXPECT_EQ(ids("/api/mixes/history", false), (std::vector<std::string>{"a1", "h1", "a2", "a3"}));
  EXPECT_EQ(ids("/api/mixes/history?window=30d&limit=abc", true),
            (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(ids("/api/mixes/history?limit=2", false), (std::vector<std::string>{"a1", "h1"}));

  auto refused = get("/api/mixes/history?window=fortnight");
  EXPECT_EQ(refused.code(), 400) << refused.body();
  EXPECT_EQ(json(refused).at("error").as_string(), "unsupported history window \"fortnight\"");
}

TEST_F(MixRoutesTest, WithoutAStoreBothRoutesAnswer503) {
  MixRoutes none(
      MixRoutes::Services{.store = nullptr, .access = access_.get(), .active = active_.get()});
  for (const std::string target : {"/api/mixes", "/api/mixes/history"}) {
    auto w = get(target, false, &none);
    EXPECT_EQ(w.code(), 503) << target;
    EXPECT_EQ(json(w).at("error").as_string(), "store unavailable") << target;
  }
}

// A ranking that records its query and answers a fixed list, or fails.
class RecordingSearcher final : public semantic::Searcher {
 public:
  base::Result<semantic::Response> Search(const base::Context&, const semantic::Query& q) override {
    queries.push_back(q);
    if (fail) return base::Error::New("ranking failed");
    return answer;
  }
  std::vector<semantic::Query> queries;
  semantic::Response answer;
  bool fail = false;
};

// The engine's neighbours: the anchor as an audio seed among music tracks,
// the mix weights with spreading, and the results in the engine's order.
TEST(SemanticMixNeighbors, AskTheEngineAndKeepItsOrder) {
  RecordingSearcher engine;
  semantic::Result b{.id = "b", .score = 0.9, .similarity = 0.8, .basis = "vector"};
  b.entity.id = "b";
  semantic::Result a{.id = "a", .score = 0.4, .similarity = 0.2, .basis = "vector"};
  a.entity.id = "a";
  engine.answer = {.results = {b, a}, .basis = "vector"};
  routes::SemanticMixNeighborProvider provider(&engine);
  auto got = provider.MixNeighbors(base::Context::Background(), "anchor", 75);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].subjectId, "b");
  EXPECT_EQ((*got)[0].entity.id, "b");
  EXPECT_DOUBLE_EQ((*got)[0].score, 0.9);
  EXPECT_DOUBLE_EQ((*got)[0].similarity, 0.8);
  EXPECT_EQ((*got)[1].subjectId, "a");
  ASSERT_EQ(engine.queries.size(), 1u);
  const semantic::Query& q = engine.queries[0];
  EXPECT_EQ(q.entityType, "music.track");
  EXPECT_EQ(q.probe, (semantic::Probe{.kind = "near_id", .seedId = "anchor", .space = "audio"}));
  EXPECT_EQ(q.rank, (semantic::RankSpec{.similarity = 0.75,
                                        .popularity = 0.05,
                                        .context = 0.05,
                                        .novelty = 0.15,
                                        .diversify = true}));
  EXPECT_EQ(q.limit, 75);
  EXPECT_TRUE(q.profileId.empty());

  engine.fail = true;
  EXPECT_EQ(provider.MixNeighbors(base::Context::Background(), "anchor", 5).error().message(),
            "ranking failed");
  routes::SemanticMixNeighborProvider none(nullptr);
  auto empty = none.MixNeighbors(base::Context::Background(), "anchor", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace mixes_routes_test
}  // namespace orvane::server
