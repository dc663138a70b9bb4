#include "graph/playstate/play_chart.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;

const base::Time kNow = base::Time::FromCivil({2026, 6, 15, 12, 0, 0});

// The nine-digit text of kNow minus h hours.
std::string ago(double h) {
  return base::FormatNineTime(
      kNow.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(h * 3600))));
}

TEST(HistoryWindowTest, TextsGiveTheirLabelAndSpanOrTheUnsupportedError) {
  struct Case {
    std::string text;
    std::string label;  // "" when the text fails
    int64_t hours;      // the span; -1 for no start
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "7d", 168, ""},
      {"  7D ", "7d", 168, ""},
      {"week", "7d", 168, ""},
      {"24h", "1d", 24, ""},
      {"day", "1d", 24, ""},
      {"1d", "1d", 24, ""},
      {"48h", "48h", 48, ""},
      {"2d", "2d", 48, ""},
      {"Month", "30d", 720, ""},
      {"quarter", "90d", 2160, ""},
      {"year", "365d", 8760, ""},
      {"ALL", "all", -1, ""},
      {"3650d", "3650d", 3650 * 24, ""},
      {"8760h", "8760h", 8760, ""},
      {"007d", "007d", 168, ""},
      {"+5d", "+5d", 120, ""},
      {"3651d", "", 0, R"(unsupported history window "3651d")"},
      {"8761h", "", 0, R"(unsupported history window "8761h")"},
      {"0d", "", 0, R"(unsupported history window "0d")"},
      {"-1d", "", 0, R"(unsupported history window "-1d")"},
      {"2w", "", 0, R"(unsupported history window "2w")"},
      {" FortNight ", "", 0, R"(unsupported history window "fortnight")"},
      {"d", "", 0, R"(unsupported history window "d")"},
      {"1.5d", "", 0, R"(unsupported history window "1.5d")"},
      {"99999999999999999999d", "", 0, R"(unsupported history window "99999999999999999999d")"},
  };
  const base::Time at = kNow.In(2 * 3600);  // a non-UTC now: the end is still UTC
  for (const auto& c : cases) {
    SCOPED_TRACE("window '" + c.text + "'");
    auto w = historyWindow(c.text, at);
    if (!c.error.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.error);
      EXPECT_TRUE(w.error().Is(kErrUnsupportedHistoryWindow));
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->label, c.label);
    EXPECT_EQ(w->end, kNow.UTC());
    if (c.hours < 0) {
      EXPECT_FALSE(w->start.has_value());
    } else {
      ASSERT_TRUE(w->start.has_value());
      EXPECT_EQ(w->end.Sub(*w->start), base::Duration(hours(c.hours)));
    }
  }
}

class PlayChartTest : public PlayStateFixture {
 protected:
  base::Result<PlayHistoryChart> chart(const std::string& window, int64_t limit = 50,
                                       const std::string& profile = "") {
    return store().playEvents().PlayHistoryChartForProfile(ctx(), profile, kNow, window, limit);
  }
  // The chart's rows as "id plays/starts/completes/repeats/skips/progress seconds score last".
  std::vector<std::string> lines(const std::string& window, int64_t limit = 50,
                                 const std::string& profile = "") {
    auto c = chart(window, limit, profile);
    EXPECT_TRUE(c) << c.error().message();
    std::vector<std::string> out;
    if (!c) return out;
    for (const auto& i : c->items) {
      out.push_back(i.entity.id + " " + std::to_string(i.plays) + "/" + std::to_string(i.starts) +
                    "/" + std::to_string(i.completes) + "/" + std::to_string(i.repeats) + "/" +
                    std::to_string(i.skips) + "/" + std::to_string(i.progress) + " " +
                    base::ToJSON(i.seconds) + " " + base::ToJSON(i.score) + " " +
                    i.lastEventType);
    }
    return out;
  }
  int n_ = 0;
  void ev(const std::string& entity, const std::string& type, double pos, double dur,
          double hoursAgo, const std::string& profile = "default") {
    event("ev" + std::to_string(n_++), entity, type, pos, dur, ago(hoursAgo), profile);
  }
};

TEST_F(PlayChartTest, CountsSecondsScoreAndWhichEntitiesAreListed) {
  entity("film", "movies.movie", "Film");
  entity("ep", "tv.episode", "Episode");
  entity("track", "music.track", "Track");
  entity("prog", "music.track", "Only progress");
  entity("skipped", "music.track", "Only skips");
  entity("old", "music.track", "Played last month");
  entity("theirs", "music.track", "Another profile's");
  exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES('kid','owner','Kid',?)",
       {ago(1000)});

  ev("film", "complete", 0, 200, 5);   // 200 s; plays 1, score 1.5
  ev("film", "start", 0, 0, 6);        // never seconds
  ev("film", "pause", 10, 0, 1);       // not counted, but the newest event
  ev("ep", "play", 0, 0, 2);           // a position of 0 adds nothing
  ev("ep", "play", 30, 0, 3);          // 30 s
  ev("ep", "skip", 40, 0, 4);          // -0.25
  ev("track", "repeat", 0, 0, 2);      // 1.5
  ev("track", "progress", 12.5, 0, 2.5);  // 12.5 s, progress counts 0
  ev("prog", "progress", 7, 0, 1);
  ev("skipped", "skip", 0, 0, 1);
  ev("skipped", "skip", 0, 0, 2);
  ev("old", "complete", 0, 100, 24 * 20);  // outside a week
  ev("old", "play", 50, 0, 24 * 6);        // inside: the week counts only this one
  ev("theirs", "complete", 0, 100, 1, "kid");

  EXPECT_EQ(lines("7d"), (std::vector<std::string>{
                             "film 2/1/1/0/0/0 200 2.5 pause",
                             "ep 2/0/0/0/1/0 30 1.75 play",
                             "track 1/0/0/1/0/1 12.5 1.5 repeat",
                             "old 1/0/0/0/0/0 50 1 play",
                             "prog 0/0/0/0/0/1 7 0 progress",
                         }));
  // Over all time "old" ties film's 2.5; film's newer counted event goes first.
  EXPECT_EQ(lines("all"), (std::vector<std::string>{
                              "film 2/1/1/0/0/0 200 2.5 pause",
                              "old 2/0/1/0/0/0 150 2.5 play",
                              "ep 2/0/0/0/1/0 30 1.75 play",
                              "track 1/0/0/1/0/1 12.5 1.5 repeat",
                              "prog 0/0/0/0/0/1 7 0 progress",
                          }));
  EXPECT_EQ(lines("all", 50, "kid"),
            (std::vector<std::string>{"theirs 1/0/1/0/0/0 100 1.5 complete"}));
  // In four hours the film has only its pause, which lists nothing; the
  // skip of exactly four hours ago is inside (at or after the start).
  EXPECT_EQ(lines("4h"), (std::vector<std::string>{
                             "ep 2/0/0/0/1/0 30 1.75 play",
                             "track 1/0/0/1/0/1 12.5 1.5 repeat",
                             "prog 0/0/0/0/0/1 7 0 progress",
                         }));
}

TEST_F(PlayChartTest, TheChartRecordsItsWindowAndWritesTheAnswerForm) {
  entity("t", "music.track", "Track");
  ev("t", "complete", 0, 180, 3);
  auto week = chart(" Week ");
  ASSERT_TRUE(week) << week.error().message();
  EXPECT_EQ(week->profileId, "default");
  EXPECT_EQ(week->window, "7d");
  EXPECT_EQ(week->endAt, kNow);
  ASSERT_TRUE(week->startAt.has_value());
  EXPECT_EQ(*week->startAt, kNow.Add(-base::Duration(hours(168))));
  ASSERT_EQ(week->items.size(), 1u);
  EXPECT_EQ(week->items[0].lastPlayedAt, parseGraphTime(ago(3)));
  const std::string json = base::ToJSON(*week);
  EXPECT_NE(json.find(R"("window":"7d","startAt":"2026-06-08T12:00:00Z","endAt":"2026-06-15T12:00:00Z")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("plays":1,"completes":1,"seconds":180,"score":1.5,)"), std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"starts\""), std::string::npos) << json;

  auto all = chart("all", 50, "nobody");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(base::ToJSON(*all),
            R"({"profileId":"nobody","window":"all","endAt":"2026-06-15T12:00:00Z","items":[]})");

  auto bad = chart("fortnight");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrUnsupportedHistoryWindow));
  EXPECT_EQ(bad.error().message(), R"(unsupported history window "fortnight")");
}

TEST_F(PlayChartTest, TiesGoByNewestPlayThenSortNameThenID) {
  // All score 1: a single "play" each.
  entity("b-newest", "music.track", "Zed");
  entity("a-sorted-c", "music.track", "Charlie", "{}", "c");
  entity("z-sorted-a", "music.track", "Alpha", "{}", "a");
  entity("y-unsorted", "music.track", "b");  // its canonical name stands in for its sort name
  exec("UPDATE entities SET sort_name=NULL WHERE id='y-unsorted'");
  entity("x-same", "music.track", "Same X", "{}", "same");
  entity("w-same", "music.track", "Same W", "{}", "same");
  entity("top", "music.track", "Top");
  ev("b-newest", "play", 0, 0, 1);
  for (const std::string id : {"a-sorted-c", "z-sorted-a", "y-unsorted", "x-same", "w-same"}) {
    ev(id, "play", 0, 0, 2);
  }
  ev("top", "repeat", 0, 0, 3);
  std::vector<std::string> ids;
  auto c = chart("7d");
  ASSERT_TRUE(c) << c.error().message();
  for (const auto& i : c->items) ids.push_back(i.entity.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "b-newest", "z-sorted-a", "y-unsorted",
                                           "a-sorted-c", "w-same", "x-same"}));
}

TEST_F(PlayChartTest, LimitsOutsideOneTo500MeanFifty) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "t" + std::to_string(100 + i);
    entity(id, "music.track", id);
    ev(id, "play", 0, 0, 1 + i);
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{501, 50}, Case{1, 1}, Case{2, 2},
                       Case{500, 60}, Case{55, 55}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto got = chart("7d", c.limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->items.size(), c.want);
    EXPECT_EQ(got->items.front().entity.id, "t100");  // the newest play first
  }
}

// The chart reads the profile's events of each kind from the window's
// start on, by index, whatever the catalogue holds; entities and the last
// event are read per row of the page, by key.
TEST_F(PlayChartTest, ThePlanSeeksTheWindowAndThePageByIndex) {
  exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES('kid','owner','Kid',?)", {ago(1)});
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(i);
    entity(id, "music.track", id);
    for (int k = 0; k < 5; ++k) ev(id, k % 2 ? "play" : "complete", 10, 100, i * 24 + k, "kid");
    ev(id, "skip", 1, 100, i * 30);
  }
  for (bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    for (bool windowed : {true, false}) {
      SCOPED_TRACE(std::string(analysed ? "analysed" : "no statistics") +
                   (windowed ? ", windowed" : ", all"));
      std::string plan;
      base::Error err = db().Query(
          ctx(), "EXPLAIN QUERY PLAN " + playHistoryChartSQL(windowed),
          windowed ? base::sqlite::Args{"kid", ago(24), 50, "kid", ago(24)}
                   : base::sqlite::Args{"kid", 50, "kid"},
          [&](const base::sqlite::Row& row) {
            plan += row.Text(3) + "\n";
            return base::Error();
          });
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(plan.find("SCAN pe"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN l"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN e"), std::string::npos) << plan;
      if (windowed) {
        EXPECT_NE(plan.find("SEARCH pe USING INDEX idx_play_events_profile_type_created "
                            "(profile_id=? AND event_type=? AND created_at>?)"),
                  std::string::npos)
            << plan;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::graph
