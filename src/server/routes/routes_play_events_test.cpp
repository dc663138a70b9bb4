// The play events route against a real catalogue: what a report stores,
// its refusals, and the admin activity it keeps.
#include "server/routes/routes_play_events.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using http::Request;
using routes::ActivityOptions;
using routes::ActivityTracker;
using routes::PlayEventRoutes;

namespace {

using testing::ResponseRecorder;

// Calls the handler directly on a PlayEventRoutes built over the fixture's store, then checks its
// effects from two sides: the play_events table read with SQL, and the tracker's snapshot taken at
// the fixed now_. A report that is accepted must show up in the table, while a refused one must
// leave both empty.
class PlayEventRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    // The clock lambda reads now_ through this at each call, so the tracker and the snapshots the
    // tests ask for share one instant.
    activity_ = std::make_unique<ActivityTracker>(ActivityOptions{.store = store_.get(),
                                                                  .live = nullptr,
                                                                  .now = [this] { return now_; },
                                                                  .activeProfile = {},
                                                                  .diag = {}});
    // The routes keep references to the tracker and the active profiles, so both must exist by
    // now. The recorded callback is left empty, which the handler skips.
    routes_ = std::make_unique<PlayEventRoutes>(PlayEventRoutes::Services{
        .store = store_.get(), .active = active_.get(), .activity = activity_.get()});
    // Reports must name an entity the catalogue holds, or the handler answers 404 before storing
    // anything.
    owned("m", "movies.movie", "libA");
  }

  ResponseRecorder post(const std::string& entityId, std::string body) {
    Request r = console("POST", "/api/play-events/" + entityId, std::move(body));
    // The handler takes the entity id from the path values, and no route table runs here to fill
    // them from the URL.
    r.pathValues["entityId"] = entityId;
    ResponseRecorder w;
    routes_->recordPlayEvent(w, r);
    return w;
  }
  // The stored columns of one event, "|"-joined.
  std::string stored(const std::string& id) {
    // In SQL, joining with NULL gives NULL, so one unset column would blank the whole row without
    // COALESCE. The upper-case NULL also keeps an unset column apart from the text null that the
    // handler stores for missing attributes.
    return one(
        "SELECT entity_id||'|'||profile_id||'|'||event_type||'|'||position_sec||'|'||"
        "duration_sec||'|'||COALESCE(queue_source,'NULL')||'|'||COALESCE(session_id,'NULL')||"
        "'|'||COALESCE(attrs,'NULL') FROM play_events WHERE id=?",
        {id});
  }
  std::string events() { return one("SELECT COUNT(*) FROM play_events"); }

  base::Time now_ = base::Time::FromUnix(1'700'000'000, 0);
  // Declared before routes_, so it is destroyed after the object that refers to it.
  std::unique_ptr<ActivityTracker> activity_;
  std::unique_ptr<PlayEventRoutes> routes_;
};

TEST_F(PlayEventRoutesTest, StoresTheReport) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // In the first case "z" stands before "a" on both sides, so storing the attributes with sorted
  // keys would fail. The durationSec of 300 reads back as 300.0 because the column text comes from
  // a floating-point value.
  const Case cases[] = {
      {"every member, the type trimmed and lowered",
       R"({"eventType":"  PLAY ","positionSec":12.5,"durationSec":300,"queueSource":"album",)"
       R"("sessionId":"tab-1","attrs":{"z":1,"a":[true,null]},"other":"ignored"})",
       R"(m|default|play|12.5|300.0|album|tab-1|{"z":1,"a":[true,null]})"},
      {"negative numbers stay, absent ones are 0", R"({"eventType":"skip","positionSec":-4})",
       "m|default|skip|-4.0|0.0|NULL|NULL|null"},
      {"text after the object is ignored", R"({"eventType":"repeat"} and then {"eventType":)",
       "m|default|repeat|0.0|0.0|NULL|NULL|null"},
      {"null attributes are the text null", R"({"eventType":"play","attrs":null})",
       "m|default|play|0.0|0.0|NULL|NULL|null"},
      {"empty attributes stay an object", R"({"eventType":"play","attrs":{}})",
       "m|default|play|0.0|0.0|NULL|NULL|{}"},
  };
  // Shared by all cases: five bodies sent twice must give ten different ids.
  std::set<std::string> ids;
  for (const Case& c : cases) {
    // The same report twice makes two events.
    for (int i = 0; i < 2; ++i) {
      auto w = post("m", c.body);
      // Stops the test here on failure, since the next line needs an id in the reply.
      ASSERT_EQ(w.code(), 201) << c.name << ": " << w.body();
      const std::string id(json(w).at("id").as_string());
      EXPECT_TRUE(ids.insert(id).second) << c.name << ": id " << id << " given twice";
      EXPECT_EQ(stored(id), c.want) << c.name;
    }
  }
}

TEST_F(PlayEventRoutesTest, Refusals) {
  std::string big = R"({"eventType":"play","attrs":{"pad":")";
  // The opening text is 36 bytes and the closing quote and braces are 3, so 19,961 fillers make
  // 20,000. The cut at 16,384 then falls inside the pad string and leaves the JSON unfinished.
  big.append(20'000 - big.size() - 3, 'x');
  big += "\"}}";
  ASSERT_EQ(big.size(), 20'000u);
  struct Case {
    const char* name;
    std::string entityId;
    std::string body;
    int code;
    std::string error;
  };
  // The body and type are checked before the entity is looked up, so the "nope" case needs a valid
  // report to reach its 404.
  const Case cases[] = {
      {"a body cut at 16,384 bytes", "m", big, 400, "unexpected end of input"},
      {"an empty body", "m", "", 400, "unexpected end of input"},
      {"not JSON", "m", "play", 400, ""},
      {"not an object", "m", R"(["play"])", 400, "json: request body is not an object"},
      {"a member of the wrong kind", "m", R"({"eventType":"play","positionSec":"1"})", 400, ""},
      {"attributes that are no object", "m", R"({"eventType":"play","attrs":[1]})", 400, ""},
      {"an unknown type", "m", R"({"eventType":"pause"})", 400, "unsupported play event type"},
      {"no type", "m", R"({"positionSec":3})", 400, "unsupported play event type"},
      {"an unknown entity", "nope", R"({"eventType":"play"})", 404, "entity not found"},
  };
  for (const Case& c : cases) {
    auto w = post(c.entityId, c.body);
    EXPECT_EQ(w.code(), c.code) << c.name << ": " << w.body();
    const std::string error(json(w).at("error").as_string());
    // An empty expectation asks only for some message, leaving the JSON reader's wording open.
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  EXPECT_EQ(events(), "0");
  EXPECT_TRUE(activity_->activitySnapshot(now_).empty());
}

TEST_F(PlayEventRoutesTest, KeepsTheActivity) {
  // Each step: the report, then the caller's session's position (-1: none).
  struct Step {
    std::string body;
    double position;
  };
  // The steps share one tracker and depend on their order: "complete" removes the entry, so the
  // "progress" at 5 has to create it again before "skip" can end it.
  const Step steps[] = {
      {R"({"eventType":"start","positionSec":0,"durationSec":100})", 0},
      {R"({"eventType":"progress","positionSec":40,"durationSec":100})", 40},
      {R"({"eventType":"complete","positionSec":100,"durationSec":100})", -1},
      {R"({"eventType":"progress","positionSec":5,"durationSec":100})", 5},
      {R"({"eventType":"skip","positionSec":6,"durationSec":100})", -1},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(post("m", s.body).code(), 201) << s.body;
    auto sessions = activity_->activitySnapshot(now_);
    if (s.position < 0) {
      EXPECT_TRUE(sessions.empty()) << s.body;
      continue;
    }
    // One session after the second step shows that "progress" moved the entry from 0 to 40 instead
    // of adding another.
    ASSERT_EQ(sessions.size(), 1u) << s.body;
    EXPECT_EQ(sessions[0].entityId, "m");
    EXPECT_EQ(sessions[0].positionSec, s.position) << s.body;
    EXPECT_EQ(sessions[0].durationSec, 100);
  }
}

}  // namespace
}  // namespace orvane::server
