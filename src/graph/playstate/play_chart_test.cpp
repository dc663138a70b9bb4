/*
 * Checks the play-history chart on stores filled with events timed backwards from one fixed
 * instant. Small cases compare the answer with rows written out by hand; large generated histories
 * compare it with one plain grouped SQL read of the same events. A test first creates entities,
 * then adds events through `ev`, which dates them with `ago`, and reads the result through `chart`
 * or its text form `lines`. The totals kept per profile and entity are also compared with the
 * events they summarise, after inserts, changes, deletes and a migration. Query plans are checked
 * as well, so that a statement that starts to scan a table fails here.
 */
#include "graph/playstate/play_chart.h"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/entity_rows.h"
#include "graph/playstate/play_chart_totals.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;

// Events are dated from this instant and the chart is asked at this same instant, so which events
// fall in a window does not depend on the machine's clock.
const base::Time kNow = base::Time::FromCivil({2026, 6, 15, 12, 0, 0});

// The nine-digit text of kNow minus h hours.
std::string ago(double h) {
  // Hours may be fractional: ago(2.5) is 09:30 on the same day. The fixed number of digits matters
  // because SQL compares these times as text, and text order equals time order only when the texts
  // have the same shape.
  return base::FormatNineTime(
      kNow.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(h * 3600))));
}

// Needs no store: the window is resolved from the text and the given time alone.
TEST(HistoryWindowTest, TextsGiveTheirLabelAndSpanOrTheUnsupportedError) {
  struct Case {
    std::string text;
    std::string label;  // "" when the text fails
    int64_t hours;      // the span; -1 for no start
    // The exact message expected; empty means the text is accepted, and the loop below branches on
    // that.
    std::string error;
  };
  // Both limits are tested from each side: 3650d and 8760h pass, 3651d and 8761h fail. The label
  // is not always the typed text: 24h becomes "1d" and names become day counts, but 48h and 2d
  // keep their own labels though they span the same time. "007d" and "+5d" also keep their
  // spelling while their numbers are read as 7 and 5. The twenty nines do not fit in 64 bits and
  // must fail like any other bad number.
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
    // A failing case checks both the text and the error's identity, since callers can test for the
    // kind without parsing the message. It then moves on, because a failed result holds no window
    // to look at.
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
      // An ASSERT, not an EXPECT: the next line dereferences the optional, which is undefined when
      // it is empty.
      ASSERT_TRUE(w->start.has_value());
      EXPECT_EQ(w->end.Sub(*w->start), base::Duration(hours(c.hours)));
    }
  }
}

class PlayChartTest : public PlayStateFixture {
 protected:
  // An empty profile is passed on as it is, and the store answers for "default", the profile that
  // `ev` writes to unless told otherwise.
  base::Result<PlayHistoryChart> chart(const std::string& window, int64_t limit = 50,
                                       const std::string& profile = "") {
    return store().playEvents().PlayHistoryChartForProfile(ctx(), profile, kNow, window, limit);
  }
  // The chart's rows as "id plays/starts/completes/repeats/skips/progress seconds score last".
  std::vector<std::string> lines(const std::string& window, int64_t limit = 50,
                                 const std::string& profile = "") {
    auto c = chart(window, limit, profile);
    // ASSERT macros cannot be used in a function that returns a value, so a failed read is
    // recorded here and an empty list is returned below.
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
  // Numbers the events of one test so that their ids differ. The id also decides which of two
  // events at the same time is the newest, and it compares as text: "ev9" comes after "ev10".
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

  // The film's two counted events give 2 plays, and its one complete adds 0.5, so it scores 2.5.
  // Its seconds come from the duration of the complete alone.
  ev("film", "complete", 0, 200, 5);   // 200 s; plays 1, score 1.5
  ev("film", "start", 0, 0, 6);        // never seconds
  ev("film", "pause", 10, 0, 1);       // not counted, but the newest event
  ev("ep", "play", 0, 0, 2);           // a position of 0 adds nothing
  ev("ep", "play", 30, 0, 3);          // 30 s
  ev("ep", "skip", 40, 0, 4);          // -0.25
  ev("track", "repeat", 0, 0, 2);      // 1.5
  ev("track", "progress", 12.5, 0, 2.5);  // 12.5 s, progress counts 0
  ev("prog", "progress", 7, 0, 1);
  // An entity needs a play or a progress event to be listed, so two skips leave this one out of
  // every chart instead of showing it at -0.5.
  ev("skipped", "skip", 0, 0, 1);
  ev("skipped", "skip", 0, 0, 2);
  ev("old", "complete", 0, 100, 24 * 20);  // outside a week
  ev("old", "play", 50, 0, 24 * 6);        // inside: the week counts only this one
  ev("theirs", "complete", 0, 100, 1, "kid");

  // Scores fall 2.5, 1.75, 1.5, 1, 0. The film's last event is "pause" because that column looks
  // at events of any type, while its counts and its place do not use the pause.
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
  // The same window read for another profile shows that profile's event and nothing of the default
  // one's.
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
  // A week is 168 hours back from the request, not the start of a calendar week or day.
  EXPECT_EQ(*week->startAt, kNow.Add(-base::Duration(hours(168))));
  ASSERT_EQ(week->items.size(), 1u);
  EXPECT_EQ(week->items[0].lastPlayedAt, parseGraphTime(ago(3)));
  const std::string json = base::ToJSON(*week);
  EXPECT_NE(json.find(R"("window":"7d","startAt":"2026-06-08T12:00:00Z","endAt":"2026-06-15T12:00:00Z")"),
            std::string::npos)
      << json;
  // The match needs "completes" directly after "plays" and "seconds" directly after "completes",
  // so it also proves that the zero starts, repeats, skips and progress are left out.
  EXPECT_NE(json.find(R"("plays":1,"completes":1,"seconds":180,"score":1.5,)"), std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"starts\""), std::string::npos) << json;

  // A profile without events, even an unknown one, is a success with an empty list. The "all"
  // window has no start, so startAt is left out of the JSON.
  auto all = chart("all", 50, "nobody");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(base::ToJSON(*all),
            R"({"profileId":"nobody","window":"all","endAt":"2026-06-15T12:00:00Z","items":[]})");

  // The window error must come through the store's read unchanged, with both its identity and its
  // message.
  auto bad = chart("fortnight");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrUnsupportedHistoryWindow));
  EXPECT_EQ(bad.error().message(), R"(unsupported history window "fortnight")");
}

TEST_F(PlayChartTest, TiesGoByNewestPlayThenSortNameThenID) {
  // All score 1: a single "play" each.
  entity("b-newest", "music.track", "Zed");
  // Ids are chosen to run against the sort names: by id this entity would come before
  // "z-sorted-a", by sort name it comes after it. A chart that skipped the sort name step would
  // give another order.
  entity("a-sorted-c", "music.track", "Charlie", "{}", "c");
  entity("z-sorted-a", "music.track", "Alpha", "{}", "a");
  entity("y-unsorted", "music.track", "b");  // its canonical name stands in for its sort name
  // With a NULL sort name the canonical name "b" is the key, which places this entity between "a"
  // and "c".
  exec("UPDATE entities SET sort_name=NULL WHERE id='y-unsorted'");
  // Two entities share the key "same", so their ids decide. They are created in the reverse of the
  // expected order, so creation order cannot pass for id order.
  entity("x-same", "music.track", "Same X", "{}", "same");
  entity("w-same", "music.track", "Same W", "{}", "same");
  entity("top", "music.track", "Top");
  ev("b-newest", "play", 0, 0, 1);
  for (const std::string id : {"a-sorted-c", "z-sorted-a", "y-unsorted", "x-same", "w-same"}) {
    ev(id, "play", 0, 0, 2);
  }
  // A repeat scores 1 + 0.5 = 1.5, so this entity comes first although its event is the oldest:
  // score goes before time.
  ev("top", "repeat", 0, 0, 3);
  std::vector<std::string> ids;
  auto c = chart("7d");
  ASSERT_TRUE(c) << c.error().message();
  for (const auto& i : c->items) ids.push_back(i.entity.id);
  // Each step of the order decides one place: score puts "top" first, the newer play puts
  // "b-newest" second, the keys a, b and c order the next three, and the id settles the last two.
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "b-newest", "z-sorted-a", "y-unsorted",
                                           "a-sorted-c", "w-same", "x-same"}));
}

TEST_F(PlayChartTest, LimitsOutsideOneTo500MeanFifty) {
  // Sixty entities are more than the default of 50 and fewer than the maximum of 500, so a limit
  // that fell back to 50 can be told from one that was honoured. The oldest event is 60 hours old,
  // well inside the week.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "t" + std::to_string(100 + i);
    entity(id, "music.track", id);
    ev(id, "play", 0, 0, 1 + i);
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // 0, -1 and 501 are out of range and give 50 rows; 500 is still allowed and gives all 60. A
  // limit that is too large is not cut down to 500.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{501, 50}, Case{1, 1}, Case{2, 2},
                       Case{500, 60}, Case{55, 55}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    auto got = chart("7d", c.limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->items.size(), c.want);
    EXPECT_EQ(got->items.front().entity.id, "t100");  // the newest play first
  }
}

// The statements of the chart read by index, whatever the catalogue
// holds: the window's events of each kind from its start on from the
// covering index, the all-time page from the kept totals' rank index, the
// entities, their sort keys and the last event per row of the page by key.
TEST_F(PlayChartTest, ThePlanSeeksTheWindowAndThePageByIndex) {
  exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES('kid','owner','Kid',?)", {ago(1)});
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(i);
    entity(id, "music.track", id);
    // The plays go to "kid" and the skips to "default", so both profiles share the same entities
    // and an index that leads with the profile has something to separate.
    for (int k = 0; k < 5; ++k) ev(id, k % 2 ? "play" : "complete", 10, 100, i * 24 + k, "kid");
    ev(id, "skip", 1, 100, i * 30);
  }
  const PlayChartStatements& q = playChartStatements();
  const std::string ids = R"(["t1","t2"])";
  struct Case {
    std::string name, sql;
    base::sqlite::Args args;
    std::string want;  // a line the plan holds
  };
  // Arguments follow the order in which each statement binds them: the windowed page takes a start
  // between the profile and the ids, the all-time page does not.
  const std::vector<Case> cases = {
      {"earliest", q.earliest, {"kid"}, "idx_play_events_profile"},
      {"window", q.window, {"kid", ago(24)},
       "SEARCH play_events USING COVERING INDEX idx_play_events_profile_type_created_listened "
       "(profile_id=? AND event_type=? AND created_at>?)"},
      {"totals", q.totals, {"kid"}, "SEARCH t USING INDEX idx_play_chart_totals_rank (profile_id=?)"},
      {"sort keys", q.sortKeys, {ids}, "SEARCH e USING "},
      {"windowed page", q.windowedPage, {"kid", ago(24), ids},
       "SEARCH l USING INDEX idx_play_events_entity (entity_id=? AND created_at>?)"},
      {"all-time page", q.allTimePage, {"kid", ids},
       "SEARCH l USING INDEX idx_play_events_entity (entity_id=?)"},
  };
  // SQLite's planner chooses differently once ANALYZE has stored statistics, so each plan must
  // hold both without and with them.
  for (bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(analysed ? "analysed, " : "no statistics, ") + c.name);
      std::string plan;
      base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + c.sql, c.args,
                                   [&](const base::sqlite::Row& row) {
                                     // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a
                                     // step; the columns before it are ids.
                                     plan += row.Text(3) + "\n";
                                     return base::Error();
                                   });
      ASSERT_FALSE(err) << err.message();
      // None of these may occur in any plan. The newline after "SCAN e" and "SCAN t" limits the
      // match to a line that ends at the alias. The two temporary B-tree entries demand that order
      // and grouping come from an index, not from a sort.
      for (const char* scan : {"SCAN play_events", "SCAN pe", "SCAN l", "SCAN e\n", "SCAN entities",
                               "SCAN t\n", "SCAN play_chart_totals", "TEMP B-TREE FOR ORDER BY",
                               "TEMP B-TREE FOR GROUP BY"}) {
        EXPECT_EQ(plan.find(scan), std::string::npos) << scan << " in\n" << plan;
      }
      EXPECT_NE(plan.find(c.want), std::string::npos) << plan;
    }
  }
}

// The chart as one grouped read of the events computes it (the chart's
// definition): the profile's counted events (?1) from the start (?2) on
// grouped per existing entity, ranked and cut to the limit, with each row's
// newest event of any kind in the window and its entity.
std::string referenceChartSQL(bool windowed) {
  // The counted events and the newest event are cut at the same start, each through its own alias.
  // Without a start ?2 does not occur in the SQL, but the limit stays ?3, so callers bind three
  // values either way.
  const std::string since = windowed ? " AND pe.created_at >= ?2" : "";
  const std::string lastSince = windowed ? " AND l.created_at >= ?2" : "";
  // Seconds take the duration of a complete and the position of a play or progress; a NULL fails
  // the comparison with 0 and counts as 0. The join with entities comes before the LIMIT, so
  // events of a deleted entity take no place on the page. The outer ORDER BY repeats the ranking
  // because the second join does not promise to keep the order of g.
  return "WITH a AS ("
         " SELECT pe.entity_id AS entity_id,"
         "  SUM(pe.event_type IN ('start','play','complete','repeat')) AS plays,"
         "  SUM(pe.event_type='start') AS starts,"
         "  SUM(pe.event_type='complete') AS completes,"
         "  SUM(pe.event_type='repeat') AS repeats,"
         "  SUM(pe.event_type='skip') AS skips,"
         "  SUM(pe.event_type='progress') AS progress,"
         "  COALESCE(SUM(CASE"
         "   WHEN pe.event_type='complete' AND pe.duration_sec>0 THEN pe.duration_sec"
         "   WHEN pe.event_type IN ('play','progress') AND pe.position_sec>0 THEN pe.position_sec"
         "   ELSE 0 END),0) AS seconds,"
         "  MAX(pe.created_at) AS last_played"
         " FROM play_events pe WHERE pe.profile_id=?1 AND pe.event_type IN"
         " ('start','play','progress','complete','skip','repeat')" +
         since +
         " GROUP BY pe.entity_id HAVING plays>0 OR progress>0),"
         " g AS ("
         " SELECT a.*, a.plays+0.5*a.completes+0.5*a.repeats-0.25*a.skips AS score,"
         "  COALESCE(e.sort_name, e.canonical_name) AS sort_key"
         " FROM a JOIN entities e ON e.id=a.entity_id"
         " ORDER BY score DESC, a.last_played DESC, sort_key ASC, a.entity_id ASC LIMIT ?3)"
         " SELECT g.plays, g.starts, g.completes, g.repeats, g.skips, g.progress, g.seconds,"
         "  g.score, g.last_played,"
         "  (SELECT l.event_type FROM play_events l WHERE l.profile_id=?1 AND"
         "   l.entity_id=g.entity_id" +
         lastSince +
         "   ORDER BY l.created_at DESC, l.id DESC LIMIT 1), " + entityRowColumns("e") +
         " FROM g JOIN entities e ON e.id=g.entity_id"
         " ORDER BY g.score DESC, g.last_played DESC, g.sort_key ASC, g.entity_id ASC";
}

// The kept totals as grouped from the events: every row, skips only too.
constexpr const char* kGroupedTotals = R"sql(
SELECT pe.profile_id, pe.entity_id,
 SUM(pe.event_type IN ('start','play','complete','repeat')), SUM(pe.event_type='start'),
 SUM(pe.event_type='complete'), SUM(pe.event_type='repeat'), SUM(pe.event_type='skip'),
 SUM(pe.event_type='progress'),
 COALESCE(SUM(CASE WHEN pe.event_type='complete' AND pe.duration_sec>0 THEN pe.duration_sec
  WHEN pe.event_type IN ('play','progress') AND pe.position_sec>0 THEN pe.position_sec
  ELSE 0 END),0)+0.0,
 MAX(pe.created_at), SUM(pe.event_type IN ('start','play','complete','repeat'))
  +0.5*SUM(pe.event_type='complete')+0.5*SUM(pe.event_type='repeat')
  -0.25*SUM(pe.event_type='skip')
FROM play_events pe
WHERE pe.event_type IN ('start','play','progress','complete','skip','repeat')
GROUP BY pe.profile_id, pe.entity_id ORDER BY 1, 2)sql";
// Columns and row order match kGroupedTotals, so the two results can be compared directly. A
// column added to one must be added to the other at the same place.
constexpr const char* kKeptTotals =
    "SELECT profile_id, entity_id, plays, starts, completes, repeats, skips, progress,"
    " seconds, last_played, score FROM play_chart_totals ORDER BY 1, 2";

// Runs the same request through the store and through the reference SQL and demands equal answers,
// so a shortcut in the fast read may not change a single field.
class PlayChartEqualityTest : public PlayChartTest {
 protected:
  base::Result<PlayHistoryChart> reference(const std::string& window, int64_t limit,
                                           const std::string& profile) {
    // Both sides resolve the window with the same function, so differences found here lie in the
    // events and totals; the window's own rules are covered by HistoryWindowTest. The profile is
    // used as given, so an empty one would not become "default" here.
    auto w = historyWindow(window, kNow);
    if (!w) return w.error();
    PlayHistoryChart chart;
    chart.profileId = profile;
    chart.window = w->label;
    chart.startAt = w->start;
    chart.endAt = w->end;
    base::sqlite::Args args{profile, w->start ? base::FormatNineTime(*w->start) : "", limit};
    base::Error err = db().Query(ctx(), referenceChartSQL(w->start.has_value()), args,
                                 [&](const base::sqlite::Row& row) {
                                   PlayChartItem item;
                                   item.plays = row.Int(0);
                                   item.starts = row.Int(1);
                                   item.completes = row.Int(2);
                                   item.repeats = row.Int(3);
                                   item.skips = row.Int(4);
                                   item.progress = row.Int(5);
                                   item.seconds = row.Double(6);
                                   item.score = row.Double(7);
                                   item.lastPlayedAt = parseGraphTime(row.TextView(8));
                                   item.lastEventType = row.Text(9);
                                   // The ten chart columns come first, 0 to 9, and the entity's
                                   // columns start at 10. This offset must move with any column
                                   // added to the select.
                                   item.entity = scanEntityRow(row, 10);
                                   chart.items.push_back(std::move(item));
                                   return base::Error();
                                 });
    if (err) return err;
    return chart;
  }

  // Every window, limit and profile: the chart equals the reference, and
  // the kept totals equal the grouped ones.
  void expectEqual(const std::string& stage) {
    SCOPED_TRACE(stage);
    // The totals are compared directly too, because a chart cannot show them all: an entity with
    // skips alone has a kept row but is not listed.
    EXPECT_EQ(rows(kKeptTotals), rows(kGroupedTotals));
    size_t listed = 0;
    for (const std::string profile : {"default", "kid", "guest", "nobody"}) {
      // "all" and "3650d" both hold the whole generated history, one without a start and one with
      // it, while the shorter windows cut through it.
      for (const std::string window : {"all", "1d", "48h", "7d", "30d", "90d", "3650d"}) {
        for (int64_t limit : {1, 2, 3, 7, 50, 500}) {
          SCOPED_TRACE(profile + " " + window + " limit " + std::to_string(limit));
          auto got = chart(window, limit, profile);
          auto want = reference(window, limit, profile);
          ASSERT_TRUE(got) << got.error().message();
          ASSERT_TRUE(want) << want.error().message();
          ASSERT_EQ(got->items.size(), want->items.size());
          for (size_t i = 0; i < got->items.size(); ++i) {
            EXPECT_EQ(got->items[i].entity.id, want->items[i].entity.id) << "row " << i;
            // Doubles are compared exactly. That works because the generated positions and
            // durations are multiples of 0.5 and the score weights are quarters, so the sums have
            // no rounding and do not depend on the order of adding.
            EXPECT_EQ(got->items[i], want->items[i]) << "row " << i;
          }
          EXPECT_EQ(*got, *want);
          listed += got->items.size();
        }
      }
    }
    // Two empty charts are equal as well, so at least one listed row is required for the stage to
    // prove anything.
    EXPECT_GT(listed, 0u);
  }
};

// Generated histories of several profiles and kinds with many ties (few
// distinct times and sort names, scores from few events), then deleted
// events, moved and changed events, an entity merge, deleted entities and
// a deleted profile: at each stage every chart equals the grouped one.
TEST_F(PlayChartEqualityTest, TheChartEqualsTheGroupedReadThroughEveryChange) {
  for (const char* p : {"kid", "guest"}) {
    exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES(?,'owner',?,?)",
         {p, p, ago(5000)});
  }
  constexpr int kEntities = 90;
  const char* kTypes[] = {"music.track", "movies.movie", "tv.episode"};
  // An entity without a sort name sorts by its canonical name: "Name 9"
  // ties with the sort names drawn.
  const char* kSortNames[] = {"alpha", "beta", "Beta", "Name 9"};
  // A fixed seed gives the same sequence of numbers on each run. The remainder is taken by hand
  // because std::uniform_int_distribution may give different values with different standard
  // libraries.
  std::mt19937 rng(20260615);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> live;
  for (int i = 0; i < kEntities; ++i) {
    // 37 shares no factor with 90, so i * 37 % 90 takes each value from 0 to 89 once: i = 1 gives
    // e1037, i = 3 gives 111 - 90 = 21, e1021. The ids are unique but not created in order, so the
    // tie by id is really tested.
    const std::string id = "e" + std::to_string(1000 + (i * 37) % kEntities);
    live.push_back(id);
    entity(id, kTypes[i % 3], "Name " + std::to_string(i), "{}", kSortNames[below(4)]);
    if (i % 9 == 0) exec("UPDATE entities SET sort_name=NULL WHERE id=?", {id});
  }
  // Times on a coarse grid (ties in the newest play) over 120 days, some in
  // the last hours.
  const char* kKinds[] = {"start",  "play",  "progress", "complete", "skip",
                          "repeat", "pause", "stop",     "play",     "complete"};
  const char* kProfiles[] = {"default", "default", "kid", "guest"};
  // Removes an entity from the store and from `live` together; otherwise events generated later
  // could be given to an entity that is gone.
  auto drop = [&](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      exec("DELETE FROM entities WHERE id=?", {id});
      std::erase(live, id);
    }
  };
  auto eventAt = [&]() {
    // About a quarter of the events fall on a whole hour of the last 30; the others lie 0 to 119
    // days back plus 0, 6 or 12 hours. The shortest windows therefore have rows, and many events
    // share a time.
    const double hoursAgo = below(4) == 0 ? below(30) : below(120) * 24.0 + below(3) * 6;
    const double pos = below(3) == 0 ? 0 : below(1200) * 0.5;
    const double dur = below(4) == 0 ? 0 : 60 + below(600) * 0.5;
    ev(live[static_cast<size_t>(below(static_cast<int>(live.size())))], kKinds[below(10)], pos,
       dur, hoursAgo, kProfiles[below(4)]);
  };
  for (int n = 0; n < 3000; ++n) eventAt();
  // A position may be NULL, and must then add no seconds in the chart, the kept totals and the
  // reference alike.
  exec("UPDATE play_events SET position_sec=NULL WHERE rowid % 17 = 0");
  expectEqual("generated");

  // Removing an entity's newest counted event must move its last play back to an older one, and
  // removing its last counted event must remove the kept row, since the grouped read has no row
  // for it either.
  exec("DELETE FROM play_events WHERE rowid % 7 = 3");
  expectEqual("deleted events");

  // Changes each part of an event that the totals depend on. A pause turned into a skip starts to
  // count, a play turned into a skip lowers the plays, and a new profile moves the event from one
  // total to another. Setting many events to the same half hour ago makes new ties for the newest
  // play.
  exec("UPDATE play_events SET event_type='skip' WHERE rowid % 13 = 5");
  exec("UPDATE play_events SET created_at=? WHERE rowid % 19 = 2", {ago(0.5)});
  exec("UPDATE play_events SET profile_id='kid' WHERE rowid % 23 = 4");
  exec("UPDATE play_events SET duration_sec=duration_sec+10 WHERE rowid % 11 = 1");
  expectEqual("changed events");

  // A merge: the loser's events go to the survivor, then the loser goes.
  exec("UPDATE play_events SET entity_id='e1001' WHERE entity_id IN ('e1002','e1003')");
  drop({"e1002", "e1003"});
  expectEqual("merged");

  // These entities go without their events being moved first, unlike in the merge, and must vanish
  // from every chart.
  drop({"e1010", "e1020", "e1030", "e1040"});
  expectEqual("deleted entities");

  // New events after the deletions check that the totals still follow inserts, and give "guest"
  // fresh rows before it is deleted.
  for (int n = 0; n < 300; ++n) eventAt();
  ASSERT_FALSE(hh().DeleteProfile(ctx(), "guest"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM play_chart_totals WHERE profile_id='guest'"), "0");
  expectEqual("deleted profile");
}

// A catalogue from before the kept totals: the migration fills them once
// from its history, and the triggers keep them from then on.
TEST_F(PlayChartTest, TheMigrationFillsACatalogueKeptWithoutTheTotalsOnce) {
  // Takes the schema back to a state without the kept totals. The triggers go along with their
  // table, so the events added below leave no trace in any total, and the marker in meta goes so
  // that the migration sees the fill as not yet done.
  for (const char* t : {"play_chart_totals_event_insert", "play_chart_totals_event_delete",
                        "play_chart_totals_event_update"}) {
    exec("DROP TRIGGER " + std::string(t));
  }
  exec("DROP TABLE play_chart_totals");
  exec("DROP INDEX idx_play_events_profile_type_created_listened");
  exec("DELETE FROM meta WHERE key='play_chart_totals_filled'");
  entity("a", "music.track", "A");
  entity("b", "movies.movie", "B");
  entity("s", "music.track", "Skipped");
  ev("a", "complete", 0, 200, 30 * 24);
  ev("a", "play", 20, 0, 2);
  ev("b", "progress", 40, 0, 1);
  ev("s", "skip", 0, 0, 1);
  ev("b", "pause", 0, 0, 0.5);

  // The history is already there when the migration runs, so these totals can only come from its
  // fill.
  ASSERT_FALSE(migratePlayChartTotals(db()));
  EXPECT_EQ(rows(kKeptTotals), rows(kGroupedTotals));
  EXPECT_EQ(rows(kKeptTotals).size(), 3u);  // the skipped one too, for its later plays
  // "a" sums its complete of 200 s and its play at 20 s: 2 plays, 220 s, score 2.5. In the week
  // below, the complete of 30 days ago drops out and leaves 20 s and a score of 1.
  EXPECT_EQ(lines("all"), (std::vector<std::string>{"a 2/0/1/0/0/0 220 2.5 play",
                                                    "b 0/0/0/0/0/1 40 0 pause"}));
  EXPECT_EQ(lines("7d"), (std::vector<std::string>{"a 1/0/0/0/0/0 20 1 play",
                                                   "b 0/0/0/0/0/1 40 0 pause"}));
  // From now on the triggers keep them; a second run fills nothing again.
  ev("s", "play", 5, 0, 0.25);
  // The row of "b" is removed by hand while its events stay. A second fill would bring it back, so
  // its absence from the chart below shows that the migration did not fill again.
  exec("DELETE FROM play_chart_totals WHERE entity_id='b'");
  ASSERT_FALSE(migratePlayChartTotals(db()));
  // "s" had a kept row with one skip; the play added after the migration raises it to 1 - 0.25 =
  // 0.75 and lists it, which shows that the triggers are back at work.
  EXPECT_EQ(lines("all"), (std::vector<std::string>{"a 2/0/1/0/0/0 220 2.5 play",
                                                    "s 1/0/0/0/1/0 5 0.75 play"}));
}

}  // namespace
}  // namespace orvane::graph
