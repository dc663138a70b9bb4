// The playback progress routes against a real catalogue: the list's limit
// and access filter, the report's stored record, derived history events,
// activity and frames, the refusals, and the delete.
#include "server/routes/routes_progress.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using access::kProfileHeader;
using access::kProfileUnavailablePrefix;
using http::Request;
using routes::ActivityOptions;
using routes::ActivityTracker;
using routes::progressPlayEventType;
using routes::ProgressRoutes;

namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Keeps every frame as "topic data".
class Frames final : public LiveHub {
 public:
  // The data is serialised at once, so a frame keeps the text it had when it was published,
  // whatever becomes of the value later.
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    std::lock_guard lk(mu_);
    frames_.push_back(std::string(topic) + " " + base::ToJSON(data));
  }
  // There are no connections to close, and the frames stay readable for the checks.
  void CloseAll() override {}
  // Returns copies of one topic's frames, oldest first, with the topic cut off: "progress {...}"
  // comes back as "{...}". The space after the topic is part of the match, so a longer topic that
  // merely starts with the same letters is not picked up.
  V of(std::string_view topic) {
    std::lock_guard lk(mu_);
    V out;
    for (const auto& f : frames_) {
      if (f.starts_with(std::string(topic) + " ")) out.push_back(f.substr(topic.size() + 1));
    }
    return out;
  }

 private:
  // Guards frames_; both Publish and of take it.
  std::mutex mu_;
  V frames_;
};

// Drives the handlers by direct calls on a clock that stands still until a test moves now_. The
// tracker and the routes read the same now_, so one step of it moves both. Nothing here calls
// Start, so no recorder thread runs: kept reports wait until a test calls RecordKeptReports or
// Stop, which makes the history after each step predictable.
class ProgressRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    // The tracker has to exist before the routes, whose constructor dereferences the activity
    // pointer. Both publish into the same Frames, so a test tells their frames apart by topic.
    activity_ = std::make_unique<ActivityTracker>(ActivityOptions{.store = store_.get(),
                                                                  .live = &frames_,
                                                                  .now = [this] { return now_; },
                                                                  .activeProfile = {},
                                                                  .diag = {}});
    routes_ =
        std::make_unique<ProgressRoutes>(ProgressRoutes::Services{.store = store_.get(),
                                                                  .access = access_.get(),
                                                                  .active = active_.get(),
                                                                  .activity = activity_.get(),
                                                                  .live = &frames_,
                                                                  .now = [this] { return now_; }});
  }

  using Method = void (ProgressRoutes::*)(ResponseWriter&, Request&);
  // Runs one handler without a router, so the entity id is put into the path values by hand, and a
  // gate of the route table plays no part. An empty id is set as well, which is how the tests
  // reach "entityId required". The list has no entity in its path and gets none.
  ResponseRecorder call(Method m, Request r, const std::string& entityId = "") {
    if (m != &ProgressRoutes::listProgress) r.pathValues["entityId"] = entityId;
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }
  // The body is sent as raw text, not built from values, so a test can also send malformed JSON,
  // an empty body or numbers too large for a double.
  ResponseRecorder put(const std::string& id, std::string body) {
    return call(&ProgressRoutes::putProgress,
                console("PUT", "/api/progress/" + id, std::move(body)), id);
  }
  ResponseRecorder get(const std::string& id) {
    return call(&ProgressRoutes::getProgress, console("GET", "/api/progress/" + id), id);
  }
  ResponseRecorder list(Request r) { return call(&ProgressRoutes::listProgress, std::move(r)); }
  // The query is appended as written, with its "?" and its escapes, so a case can hold "%2B5" and
  // leave the decoding to the request.
  ResponseRecorder list(const std::string& query = "") {
    return list(console("GET", "/api/progress" + query));
  }
  static V listIDs(const ResponseRecorder& w) { return column(json(w).at("items"), "entityId"); }

  // The entity's history kinds, oldest first.
  V kinds(const std::string& entityId) {
    V out;
    // rowid settles the order of events that share a created_at, which can happen because the
    // clock moves only when a test moves it.
    base::Error err = store_->DB().Query(
        bg, "SELECT event_type FROM play_events WHERE entity_id=? ORDER BY created_at, rowid",
        {entityId}, [&](const base::sqlite::Row& row) {
          out.push_back(row.Text(0));
          return base::Error();
        });
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. On a failure the caller gets the kinds read so far.
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // A stored progress row written with plain SQL.
  void row(const std::string& entityId, const std::string& profile, bool completed,
           const std::string& updatedAt) {
    // Writing past the store lets a test choose updated_at, which the list sorts by, and leaves no
    // history event or frame behind. The id joins profile and entity, so one entity can have a row
    // for each of several profiles.
    exec(
        "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,"
        "completed,updated_at) VALUES(?,?,?,10,100,?,?)",
        {"p-" + profile + "-" + entityId, entityId, profile, completed ? 1 : 0, updatedAt});
  }

  base::Time now_ = base::Time::FromUnix(1'700'000'000, 0);
  // The order of these members matters: they are destroyed from the last to the first, so the
  // routes go before the tracker and the tracker before the frames. Each is gone before what it
  // refers to; the destructor of the routes still runs Stop, which may add kept reports.
  Frames frames_;
  std::unique_ptr<ActivityTracker> activity_;
  std::unique_ptr<ProgressRoutes> routes_;
};

TEST_F(ProgressRoutesTest, ListLimitReadsDigitsOnly) {
  // 210 rows are more than the largest limit of 200, so the size of each answer shows the limit in
  // force and not the number of rows.
  for (int i = 0; i < 210; ++i) {
    const std::string id = fmt::format("m{:03d}", i);
    entity(id, "movies.movie");
    // The rows lie one second apart, so the order has no ties: i = 209 gives 00:03:29 and makes
    // m209 the newest.
    row(id, "default", false, fmt::format("2024-01-01T00:{:02d}:{:02d}Z", i / 60, i % 60));
  }
  // A value outside the range falls back to 40 and is not clamped: 201 gives 40, not 200. "%2B5"
  // decodes to "+5", whose sign is no digit, so it gives 40 too. Leading zeros are accepted, and
  // of a repeated limit the first one counts.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {
      {"", 40},         {"?limit=", 40},    {"?limit=abc", 40},        {"?limit=-5", 40},
      {"?limit=0", 40}, {"?limit=201", 40}, {"?limit=%2B5", 40},       {"?limit=200", 200},
      {"?limit=7", 7},  {"?limit=007", 7},  {"?limit=7&limit=abc", 7}, {"?limit=1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = list(c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(listIDs(w).size(), c.want);
  }
  // Newest first.
  EXPECT_EQ(listIDs(list("?limit=2")), (V{"m209", "m208"}));
}

TEST_F(ProgressRoutesTest, ListLeavesOutCompletedAndHiddenRows) {
  entity("done", "movies.movie");
  row("done", "default", true, "2024-01-01T00:00:00Z");
  auto w = list();
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"items\":[]}\n");

  // ana's newest rows point outside libA: fewer rows than the limit, none
  // of them hidden.
  const std::string anaProfile = active_->activeProfileID(member("GET", "/api/progress"));
  ASSERT_FALSE(anaProfile.starts_with(kProfileUnavailablePrefix));
  owned("a1", "movies.movie", "libA");
  owned("a2", "movies.movie", "libA");
  owned("b1", "movies.movie", "libB");
  owned("b2", "movies.movie", "libB");
  row("a1", anaProfile, false, "2024-01-01T00:00:01Z");
  row("a2", anaProfile, false, "2024-01-01T00:00:02Z");
  row("b1", anaProfile, false, "2024-01-01T00:00:03Z");
  row("b2", anaProfile, false, "2024-01-01T00:00:04Z");
  // The limit of 3 first picks b2, b1 and a2; the filter then drops the two of libB. a1 is not
  // fetched to fill the gap, so a2 stands alone.
  EXPECT_EQ(listIDs(list(member("GET", "/api/progress?limit=3"))), (V{"a2"}));
  // The default limit of 40 covers all four rows, so here only the filter shortens the list.
  EXPECT_EQ(listIDs(list(member("GET", "/api/progress"))), (V{"a2", "a1"}));
  // The owner's console sees the profile's rows as read.
  auto asOwner = console("GET", "/api/progress?limit=3");
  // The header switches the profile whose rows are read, while the caller stays the console's
  // user. That is why the rows of libB appear here though ana does not see them.
  asOwner.headers.Set(kProfileHeader, anaProfile);
  EXPECT_EQ(listIDs(list(asOwner)), (V{"b2", "b1", "a2"}));

  // Without a single granted library the list is still a 200 with no items, not a 403.
  setGrants("ana", {});
  auto denied = list(member("GET", "/api/progress"));
  EXPECT_EQ(denied.code(), 200);
  EXPECT_EQ(denied.body(), "{\"items\":[]}\n");
}

TEST_F(ProgressRoutesTest, GetAnswersTheRecordOrNull) {
  entity("m", "movies.movie");
  auto none = get("m");
  ASSERT_EQ(none.code(), 200);
  EXPECT_EQ(none.body(), "{\"progress\":null}\n");
  // Reading does not tell an unknown entity from one without progress; only a report answers 404
  // for it.
  EXPECT_EQ(get("unknown").body(), "{\"progress\":null}\n");
  auto stored = put("m", R"({"positionSec":12.5,"durationSec":100})");
  ASSERT_EQ(stored.code(), 200) << stored.body();
  auto got = get("m");
  ASSERT_EQ(got.code(), 200);
  // The whole record can be compared because 12.5 of 100 completes nothing: a completing event
  // would write the row again after the answer was made.
  EXPECT_EQ(json(got).at("progress"), json(stored));
}

// One report of a sequence on one entity and what it must leave.
struct Report {
  std::string body;
  // Added to the clock before the report is sent.
  base::Duration after;  // time since the previous report
  std::string want;      // "position|duration|completed" as answered
  V events;              // the entity's whole history afterwards
};

// Reduces a record to one comparable string. A missing duration prints as "-", which keeps it
// apart from a stored 0, and whole numbers print without a fraction, so 96.0 reads "96".
std::string answered(const base::JsonValue& v) {
  const auto& o = v.get_object();
  const base::JsonValue* dur = o.if_contains("durationSec");
  return fmt::format("{}|{}|{}", o.at("positionSec").to_number<double>(),
                     dur == nullptr ? "-" : fmt::format("{}", dur->to_number<double>()),
                     o.at("completed").get_bool() ? 1 : 0);
}

TEST_F(ProgressRoutesTest, ReportsStoreTheRecordAndDeriveHistory) {
  // One sequence of reports on an entity of its own, so its history starts empty. attrs are the
  // entity's attributes; a durationSec in them is the catalogue's length, which is stored in place
  // of the one the player reports.
  struct Case {
    std::string name;
    std::string type;
    std::vector<Report> reports;
    std::string attrs = "{}";
  };
  // In the pacing case the report at 29 s is kept, and the one at 30 s goes in and replaces it, so
  // two progress events stand, not three; the completion a second later is not held back. After
  // the restart at 3 s, 99 of 100 completes a second time. In the catalogue case the player claims
  // 21.6 of 21.6, but against 200 s that is about 11 %, so the flag is refused; 191 of 200 is 95.5
  // % and completes.
  const std::vector<Case> cases = {
      {"an empty report on a new entity", "movies.movie", {{"{}", 0s, "0|-|0", {"progress"}}}},
      {"null reads as an empty report", "movies.movie", {{"null", 0s, "0|-|0", {"progress"}}}},
      {"96 of 100 completes once; later reports keep it and add nothing",
       "movies.movie",
       {{R"({"positionSec":96,"durationSec":100,"completed":false})", 0s, "96|100|1", {"complete"}},
        {R"({"positionSec":30,"durationSec":100})", 5s, "30|100|1", {"complete"}},
        {R"({"positionSec":40,"durationSec":100})", 40s, "40|100|1", {"complete"}},
        {R"({"positionSec":97,"durationSec":100})", 5s, "97|100|1", {"complete"}}}},
      {"a restart below 5 s clears completion",
       "movies.movie",
       {{R"({"positionSec":99,"durationSec":100})", 0s, "99|100|1", {"complete"}},
        {R"({"positionSec":3,"durationSec":100})", 1s, "3|100|0", {"complete", "progress"}},
        {R"({"positionSec":99,"durationSec":100})",
         60s,
         "99|100|1",
         {"complete", "progress", "complete"}}}},
      {"progress events are paced per 30 s",
       "movies.movie",
       {{R"({"positionSec":10,"durationSec":100})", 0s, "10|100|0", {"progress"}},
        {R"({"positionSec":20,"durationSec":100})", 29s, "20|100|0", {"progress"}},
        {R"({"positionSec":30,"durationSec":100})", 1s, "30|100|0", {"progress", "progress"}},
        {R"({"positionSec":96,"durationSec":100})",
         1s,
         "96|100|1",
         {"progress", "progress", "complete"}}}},
      {"a zero duration keeps the stored one",
       "movies.movie",
       {{R"({"positionSec":10,"durationSec":100})", 0s, "10|100|0", {"progress"}},
        {R"({"positionSec":20,"durationSec":0})", 30s, "20|100|0", {"progress", "progress"}}}},
      {"a flag without any length is only progress",
       "tv.episode",
       {{R"({"positionSec":10,"completed":true,"other":"ignored"})", 0s, "10|-|0", {"progress"}}}},
      {"a flag is checked against the catalogue's length, which is stored",
       "movies.movie",
       {{R"({"positionSec":21.6,"durationSec":21.6,"completed":true})",
         0s,
         "21.6|200|0",
         {"progress"}},
        {R"({"positionSec":191,"durationSec":21.6,"completed":true})",
         1s,
         "191|200|1",
         {"progress", "complete"}}},
       R"({"durationSec":200})"},
      {"a game only ever adds progress",
       "games.game",
       {{R"({"positionSec":96,"durationSec":100})", 0s, "96|100|1", {"progress"}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids follow the position in the list, and the checks after the loop name e0 (the empty
    // report) and e2 (96 of 100). A case inserted before them, or a new order, means changing
    // those ids.
    const std::string id = "e" + std::to_string(n++);
    entity(id, c.type, "", c.attrs);
    int step = 0;
    for (const auto& rep : c.reports) {
      SCOPED_TRACE("report " + std::to_string(step++) + " " + rep.body);
      now_ = now_.Add(rep.after);
      auto w = put(id, rep.body);
      ASSERT_EQ(w.code(), 200) << w.body();
      const base::JsonValue got = json(w);
      EXPECT_EQ(answered(got), rep.want);
      EXPECT_EQ(got.at("entityId").get_string(), id);
      EXPECT_EQ(got.at("profileId").get_string(), "default");
      EXPECT_EQ(kinds(id), rep.events);
      // The answer is the record as this report stored it (a completing
      // event writes the row again, later), and the frame carries it too.
      const base::JsonValue read = json(get(id)).at("progress");
      EXPECT_EQ(answered(read), rep.want);
      EXPECT_EQ(read.at("id"), got.at("id"));
      ASSERT_FALSE(frames_.of("progress").empty());
      // The frame is compared as text, so it must hold the same members in the same order as the
      // answer.
      EXPECT_EQ(frames_.of("progress").back(), base::ToJSON(got));
    }
    now_ = now_.Add(1h);
  }
  // Derived events carry the record's numbers and their own source.
  EXPECT_EQ(one("SELECT position_sec||'|'||duration_sec||'|'||queue_source||'|'||"
                "COALESCE(session_id,'NULL')||'|'||COALESCE(attrs,'NULL') FROM play_events "
                "WHERE entity_id='e0'"),
            "0.0|0.0|progress|NULL|NULL");
  // Only the completions count as plays.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id='e2'"), "1");
  // A film completed and then reported at 30 % stays out of continue
  // watching.
  auto cont =
      store_->playState().ContinueWatchingForProfile(base::Context::Background(), "default", 40);
  ASSERT_TRUE(cont) << cont.error().message();
  std::vector<std::string> continuing;
  for (const auto& item : *cont) continuing.push_back(item.entityId);
  // Counts e2 alone, since unfinished films of the other cases belong to the same profile and may
  // be listed too.
  EXPECT_EQ(std::count(continuing.begin(), continuing.end(), "e2"), 0);
}

TEST_F(ProgressRoutesTest, PacingKeepsTheLatestReportAndRecordsItsLastWord) {
  // 200 s long: under way past 6 s.
  entity("m", "movies.movie", "", R"({"durationSec":200})");
  // The film's history as "kind@position", oldest first.
  auto history = [&] {
    // The inner query sorts and the outer one joins the rows in that order. Positions are stored
    // as reals, so 7 shows up as "7.0".
    return one(
        "SELECT group_concat(k, ' ') FROM (SELECT event_type||'@'||position_sec AS k "
        "FROM play_events WHERE entity_id='m' ORDER BY created_at, rowid)");
  };
  // Gives the position of the first item, or "none" for an empty list. While this is called, m is
  // the only entity, so the first item can only be m.
  auto continuing = [&] {
    auto items =
        store_->playState().ContinueWatchingForProfile(base::Context::Background(), "default", 40);
    EXPECT_TRUE(items) << items.error().message();
    return items && !items->empty() ? fmt::format("{}", (*items)[0].positionSec)
                                    : std::string("none");
  };
  struct Step {
    std::string name;
    base::Duration after;
    std::string body;  // "" records the kept reports that are due instead
    std::string history;
    std::string continuing;
  };
  // Needed after the loop has moved now_: the report at 15 came 12 s after the start but was added
  // only at 34 s, and its event has to show the earlier time.
  const base::Time start = now_;
  // Counted from the start, the steps fall at 0, 4, 8, 12, 16, 34, 35, 36 and 96 s. The event at 4
  // s opens an interval that ends at 34 s, so nothing is due at 16 s. At 34 s the report kept at
  // 12 s goes in; the one from 8 s was replaced and never shows. 19 comes one second later and is
  // kept again, until the final report at 36 s goes in and drops it, which leaves nothing for 96
  // s.
  const std::vector<Step> steps = {
      {"the first report goes in", 0s, R"({"positionSec":3.2,"durationSec":0})", "progress@3.2",
       "none"},
      {"the first past 3 % goes in at once", 4s, R"({"positionSec":7,"durationSec":0})",
       "progress@3.2 progress@7.0", "7"},
      {"a report inside the interval is kept", 4s, R"({"positionSec":11})",
       "progress@3.2 progress@7.0", "7"},
      {"and replaced by the next", 4s, R"({"positionSec":15})", "progress@3.2 progress@7.0", "7"},
      {"nothing is due yet", 4s, "", "progress@3.2 progress@7.0", "7"},
      {"the kept report once the interval passed", 18s, "",
       "progress@3.2 progress@7.0 progress@15.0", "15"},
      {"kept again", 1s, R"({"positionSec":19})", "progress@3.2 progress@7.0 progress@15.0", "15"},
      {"a pause or a close goes in at once", 1s, R"({"positionSec":20,"final":true})",
       "progress@3.2 progress@7.0 progress@15.0 progress@20.0", "20"},
      {"and leaves nothing kept", 60s, "", "progress@3.2 progress@7.0 progress@15.0 progress@20.0",
       "20"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now_ = now_.Add(step.after);
    if (step.body.empty()) {
      routes_->RecordKeptReports();
    } else {
      auto w = put("m", step.body);
      ASSERT_EQ(w.code(), 200) << w.body();
    }
    EXPECT_EQ(history(), step.history);
    EXPECT_EQ(continuing(), step.continuing);
  }
  // A kept event carries the time of its report.
  EXPECT_EQ(one("SELECT created_at FROM play_events WHERE position_sec=15"),
            base::FormatNineTime(start.Add(12s)));
  // The stop adds what is kept, due or not.
  now_ = now_.Add(1s);
  // The last event went in 61 s ago, so 21 is added at once and takes the slot; 22 follows a
  // second later and is kept for the stop.
  put("m", R"({"positionSec":21})");
  now_ = now_.Add(1s);
  put("m", R"({"positionSec":22})");
  // Stop needs no Start before it, and the routes still take reports afterwards, as those on n
  // below show.
  routes_->Stop();
  EXPECT_EQ(history(),
            "progress@3.2 progress@7.0 progress@15.0 progress@20.0 progress@21.0 "
            "progress@22.0");
  // A completion drops what is kept.
  entity("n", "movies.movie", "", R"({"durationSec":100})");
  put("n", R"({"positionSec":10})");
  now_ = now_.Add(1s);
  put("n", R"({"positionSec":20})");
  now_ = now_.Add(1s);
  put("n", R"({"positionSec":99})");
  // Far beyond the 30 s, so a report still kept would be due now, and 20 would show up as a second
  // progress event.
  now_ = now_.Add(1h);
  routes_->RecordKeptReports();
  EXPECT_EQ(kinds("n"), (V{"progress", "complete"}));
}

// The clock never moves here, so all four reports fall into one interval and only the pace key can
// let an event through.
TEST_F(ProgressRoutesTest, PacingIsPerEntityAndProfile) {
  entity("a", "movies.movie");
  entity("b", "movies.movie");
  EXPECT_EQ(put("a", R"({"positionSec":10})").code(), 200);
  EXPECT_EQ(put("b", R"({"positionSec":10})").code(), 200);
  auto kids = household().CreateProfileForUser(bg, "ana", "Kids", "");
  ASSERT_TRUE(kids) << kids.error().message();
  auto other = console("PUT", "/api/progress/a", R"({"positionSec":10})");
  other.headers.Set(kProfileHeader, kids->id);
  EXPECT_EQ(call(&ProgressRoutes::putProgress, std::move(other), "a").code(), 200);
  EXPECT_EQ(put("a", R"({"positionSec":11})").code(), 200);
  // d is 1 for the default profile and 0 for the new one. Three of the four reports left an event;
  // the second one on a for the default profile was kept.
  EXPECT_EQ(one("SELECT group_concat(e||'/'||d, ' ') FROM (SELECT entity_id AS e, "
                "profile_id='default' AS d FROM play_events ORDER BY e, d DESC)"),
            "a/1 a/0 b/1");
}

TEST_F(ProgressRoutesTest, ActivityFollowsTheRecord) {
  owned("m", "movies.movie", "libA");
  put("m", R"({"positionSec":10,"durationSec":100})");
  ASSERT_EQ(frames_.of("activity").size(), 1u);
  auto live = base::ParseJson(frames_.of("activity").back());
  ASSERT_TRUE(live);
  const auto& sessions = live->at("sessions").get_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("entityId").get_string(), "m");
  EXPECT_EQ(sessions[0].at("positionSec").to_number<double>(), 10);
  // A completed record ends the session.
  put("m", R"({"positionSec":99,"durationSec":100})");
  // back() has to be a new frame: had the completing report published no activity, this would
  // still be the first frame with its one session, and the check below would fail.
  auto ended = base::ParseJson(frames_.of("activity").back());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->at("sessions").get_array().empty());
}

TEST_F(ProgressRoutesTest, ReportRefusals) {
  entity("m", "movies.movie");
  struct Case {
    std::string name;
    std::string entityId;
    std::string body;
    int code;
    std::string error;  // "" when only the code matters
  };
  // The oversized body is valid JSON, so only its length can refuse it. 1e400 does not fit a
  // double and reads as infinity; it passes the JSON reader and is stopped by the range check, as
  // is 10000000.5, just above the bound of 1e7.
  const std::vector<Case> cases = {
      {"no entity", "", "{}", 400, "entityId required"},
      {"a body over 4096 bytes", "m",
       R"({"positionSec":1,"pad":")" + std::string(5000, 'x') + "\"}", 400, ""},
      {"not JSON", "m", "{positionSec:1}", 400, ""},
      {"an empty body", "m", "", 400, ""},
      {"not an object", "m", "[1]", 400, "json: request body is not an object"},
      {"a position that is no number", "m", R"({"positionSec":"10"})", 400,
       "json: member positionSec is not a number"},
      {"a flag that is no boolean", "m", R"({"completed":1})", 400,
       "json: member completed is not a boolean"},
      {"an infinite position", "m", R"({"positionSec":1e400})", 400, "positionSec out of range"},
      {"a position beyond any media", "m", R"({"positionSec":1e308})", 400,
       "positionSec out of range"},
      {"a position just past the bound", "m", R"({"positionSec":10000000.5})", 400,
       "positionSec out of range"},
      {"an infinite duration", "m", R"({"positionSec":1,"durationSec":1e400})", 400,
       "durationSec out of range"},
      {"a duration beyond any media", "m", R"({"durationSec":2e7})", 400,
       "durationSec out of range"},
      {"an unknown entity", "nope", "{}", 404, "entity not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = put(c.entityId, c.body);
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error);
    }
    // Also holds for the cases that leave the text open: a refusal must always say something.
    EXPECT_FALSE(errorOf(w).empty());
  }
  // None of them wrote, noted or published anything.
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM play_events"), "0");
  EXPECT_TRUE(frames_.of("progress").empty());
  EXPECT_TRUE(frames_.of("activity").empty());
}

TEST_F(ProgressRoutesTest, AFailedHistoryEventChangesNothingElse) {
  entity("m", "movies.movie");
  // The trigger makes every insert into play_events fail while playback_progress stays writable,
  // so the report itself succeeds and only its history event is lost.
  exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON play_events "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto w = put("m", R"({"positionSec":10,"durationSec":100})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answered(json(w)), "10|100|0");
  EXPECT_EQ(frames_.of("progress").size(), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "1");
  // The failed event does not hold the next one back.
  exec("DROP TRIGGER refuse_events");
  // One second is well inside the interval, so this event goes in only because the failed one gave
  // its slot back. With the slot still taken, the report would be kept and the history stay empty.
  now_ = now_.Add(1s);
  put("m", R"({"positionSec":11,"durationSec":100})");
  EXPECT_EQ(kinds("m"), (V{"progress"}));
}

TEST_F(ProgressRoutesTest, DeleteAnswersTheEntityWhateverWasStored) {
  entity("m", "movies.movie");
  put("m", R"({"positionSec":10,"durationSec":100})");
  const size_t framesBefore = frames_.of("progress").size() + frames_.of("activity").size();
  // The three rounds delete a stored row, the same row once it is gone, and one that never
  // existed; all three answer alike.
  for (const std::string id : {"m", "m", "never-reported"}) {
    SCOPED_TRACE(id);
    auto w = call(&ProgressRoutes::deleteProgress, console("DELETE", "/api/progress/" + id), id);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.body(), "{\"deleted\":\"" + id + "\"}\n");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
  // The history outlives the progress row: the event of the report is still there.
  EXPECT_EQ(kinds("m"), (V{"progress"}));
  EXPECT_EQ(frames_.of("progress").size() + frames_.of("activity").size(), framesBefore);
  // An empty id is refused, unlike an unknown one, which answers 200.
  EXPECT_EQ(call(&ProgressRoutes::deleteProgress, console("DELETE", "/api/progress/"), "").code(),
            400);
}

TEST(ProgressPlayEventTypeTest, CompleteOnlyWhenCompletionTurnsOn) {
  // An empty want means that no event is added, since the completion stood before. Going from true
  // to false is a restart and counts as progress, and a game stays at progress even when its
  // completion turns on.
  struct Case {
    std::string type;
    bool completed;
    bool wasCompleted;
    std::string want;
  } cases[] = {
      {"movies.movie", true, false, "complete"}, {"movies.movie", true, true, ""},
      {"movies.movie", false, true, "progress"}, {"movies.movie", false, false, "progress"},
      {"games.game", true, false, "progress"},   {"tv.episode", true, false, "complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.completed) + std::to_string(c.wasCompleted));
    // Only the two flags are set, since the kind is derived from them and the entity type; no
    // store is needed.
    graph::ProgressWrite w;
    w.progress.completed = c.completed;
    w.wasCompleted = c.wasCompleted;
    EXPECT_EQ(progressPlayEventType(c.type, w), c.want);
  }
}

}  // namespace
}  // namespace orvane::server
