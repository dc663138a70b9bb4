/*
 * Checks watched states from the outside: the tests build a small catalogue, report progress or
 * set marks, and compare the states read back, along with the raw table rows where those matter.
 * The usual catalogue is one show with two seasons of three episodes each. Roll-up rows exist only
 * once a rebuild or a refresh has written them, so tests that expect container totals call
 * RebuildWatchedRollups, mostly before the first report. The last test also counts the statements
 * that a large read takes.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/playstate/playstate_test_fixture.h"
#include "graph/query_counter.h"

namespace orvane::graph {
namespace {

class WatchedTest : public PlayStateFixture {};

// What unknown ids, types that cannot be watched and containers without a roll-up row read as.
constexpr WatchedState kZero{false, 0, 0};

TEST_F(WatchedTest, RollupsFollowProgressOfEpisodes) {
  series();
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  // The rebuild writes rows with count 0 too, so an untouched show reads 0 of 6 rather than 0 of
  // 0.
  EXPECT_EQ(state("show"), (WatchedState{false, 0, 6}));
  EXPECT_EQ(state("s1"), (WatchedState{false, 0, 3}));

  upsert(report("s1e1", 95, 100));
  // A claim the position does not bear out completes nothing.
  upsert(report("s2e1", 10, 100, true));
  EXPECT_EQ(state("s2"), (WatchedState{false, 0, 3}));
  upsert(report("s2e1", 97, 100, true));
  // s1e1 at 95 of 100 completes without a claim and s2e1 at 97 with one, which makes one per
  // season and two in the show.
  EXPECT_EQ(state("show"), (WatchedState{false, 2, 6}));
  EXPECT_EQ(state("s1"), (WatchedState{false, 1, 3}));
  EXPECT_EQ(state("s2"), (WatchedState{false, 1, 3}));
  // An update that leaves completion as it was refreshes nothing, and
  // needs nothing refreshed.
  upsert(report("s1e1", 50, 100));
  // Going back from 95 to 50 of 100 keeps s1e1 completed; only a report near the start, as for
  // s2e3 below, clears it.
  EXPECT_EQ(state("s1"), (WatchedState{false, 1, 3}));

  // The four episodes still open bring the show from 2 to 6.
  for (const std::string e : {"s1e2", "s1e3", "s2e2", "s2e3"}) upsert(report(e, 99, 100));
  EXPECT_EQ(state("show"), (WatchedState{true, 6, 6}));
  EXPECT_EQ(state("s1"), (WatchedState{true, 3, 3}));

  // A restart clears completion and the roll-ups with it.
  upsert(report("s2e3", 1, 100));
  EXPECT_EQ(state("show"), (WatchedState{false, 5, 6}));
  EXPECT_EQ(state("s2"), (WatchedState{false, 2, 3}));
  // Deleting a completed episode's progress refreshes as well.
  ASSERT_FALSE(ps().DeleteProgress(ctx(), "", "s2e2"));
  EXPECT_EQ(state("s2"), (WatchedState{false, 1, 3}));
  EXPECT_EQ(state("show"), (WatchedState{false, 4, 6}));

  // The full rebuild agrees with the refreshes.
  const std::string before =
      one("SELECT group_concat(entity_id||':'||watched_count||'/'||watch_total) FROM "
          "(SELECT * FROM watched_rollups ORDER BY entity_id)");
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  EXPECT_EQ(one("SELECT group_concat(entity_id||':'||watched_count||'/'||watch_total) FROM "
                "(SELECT * FROM watched_rollups ORDER BY entity_id)"),
            before);
  // The literal makes sure that the two readings do not agree on wrong or empty rows: s1 has all
  // three, s2 only s2e1 left, together 4 of 6.
  EXPECT_EQ(before, "s1:3/3,s2:1/3,show:4/6");
}

TEST_F(WatchedTest, AnEpisodeInTwoSeasonsCountsOnceInTheSeries) {
  series();
  // s1e1 now belongs to both seasons, so s2 has four members. The seasons add up to seven, but the
  // show still has six distinct episodes.
  rel("s1e1", "s2", "tv.in_season");
  upsert(report("s1e1", 99, 100));
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  EXPECT_EQ(state("show"), (WatchedState{false, 1, 6}));
  EXPECT_EQ(state("s2"), (WatchedState{false, 1, 4}));
  EXPECT_EQ(state("s1"), (WatchedState{false, 1, 3}));
}

TEST_F(WatchedTest, SetWatchedMarksAndUnmarks) {
  series();
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  // Leaves a row with a position and a duration, so that the mark can be seen to reset the first
  // and keep the second.
  upsert(report("s1e1", 40, 1200));

  auto marked = ps().SetWatched(ctx(), "", "s1e1", true);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(*marked, (WatchedState{true, 1, 1}));
  EXPECT_EQ(one("SELECT event_type,profile_id,queue_source,position_sec,duration_sec,"
                "session_id,attrs FROM play_events"),
            "complete|default|manual|0.0|0.0|NULL|{\"manual\":true,\"watched\":true}");
  EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress"),
            "0.0|1200.0|1");
  // SetWatched has refreshed the roll-ups itself; no rebuild runs in between.
  EXPECT_EQ(state("s1"), (WatchedState{false, 1, 3}));
  EXPECT_EQ(state("show"), (WatchedState{false, 1, 6}));
  // A counted play.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id='s1e1'"), "1");

  auto unmarked = ps().SetWatched(ctx(), "", "s1e1", false);
  ASSERT_TRUE(unmarked) << unmarked.error().message();
  EXPECT_EQ(*unmarked, (WatchedState{false, 0, 1}));
  EXPECT_EQ(one("SELECT attrs FROM play_events WHERE event_type='unwatched'"),
            "{\"manual\":true,\"watched\":false}");
  // Unmarking removes the row, not just its flag.
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
  EXPECT_EQ(state("s1"), (WatchedState{false, 0, 3}));
  EXPECT_EQ(state("show"), (WatchedState{false, 0, 6}));

  // A film without progress row is marked all the same.
  entity("m", "movies.movie", "Film");
  auto film = ps().SetWatched(ctx(), "", "m", true);
  ASSERT_TRUE(film);
  EXPECT_EQ(*film, (WatchedState{true, 1, 1}));
  // With no earlier row there is no duration to keep, hence NULL.
  EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress "
                "WHERE entity_id='m'"),
            "0.0|NULL|1");
  // An unknown entity fails and leaves no event behind.
  EXPECT_FALSE(ps().SetWatched(ctx(), "", "nope", true));
  EXPECT_EQ(one("SELECT COUNT(*) FROM play_events WHERE entity_id='nope'"), "0");
}

TEST_F(WatchedTest, StatesByTypeAndManyAtOnce) {
  series();
  entity("m", "movies.movie", "Film");
  entity("done", "movies.movie", "Done");
  entity("empty", "tv.season", "Empty season");
  entity("album", "music.album", "Album");
  upsert(report("done", 100, 100));
  upsert(report("s1e1", 100, 100));
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));

  // The spellings of "m" with spaces and the blank ids must add no keys of their own.
  auto got = ps().WatchedStates(
      ctx(), "", {"m", " m ", "", "  ", "done", "empty", "album", "unknown", "s1", "show", "s1e1"});
  ASSERT_TRUE(got) << got.error().message();
  const std::map<std::string, WatchedState> want = {
      {"m", {false, 0, 1}},     {"done", {true, 1, 1}},  {"empty", kZero},
      {"album", kZero},         {"unknown", kZero},      {"s1", {false, 1, 3}},
      {"show", {false, 1, 6}},  {"s1e1", {true, 1, 1}},
  };
  // Comparing whole maps also fails on an extra key, not only on a wrong state.
  EXPECT_EQ(*got, want);
  // The single read agrees.
  for (const auto& [id, st] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state(id), st);
  }
}

TEST_F(WatchedTest, AProfileCreatedAfterTheRebuildReadsZeroUntilTheNext) {
  series();
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  auto kid = hh().CreateProfileForUser(ctx(), "owner", "Kid", "");
  ASSERT_TRUE(kid);
  // The rebuild ran before this profile existed and wrote no rows for it, so even the total is 0.
  EXPECT_EQ(state("show", kid->id), kZero);
  EXPECT_EQ(state("show"), (WatchedState{false, 0, 6}));
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  EXPECT_EQ(state("show", kid->id), (WatchedState{false, 0, 6}));
  // Each profile's progress is its own.
  upsert(report("s1e1", 100, 100, false, kid->id));
  // The refresh rewrites the rows of both profiles, but each count joins only that profile's own
  // progress.
  EXPECT_EQ(state("s1", kid->id), (WatchedState{false, 1, 3}));
  EXPECT_EQ(state("s1"), (WatchedState{false, 0, 3}));
}

TEST_F(WatchedTest, ManyIDsAreReadInBatchesOf500) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    // Starting at 10000 gives ids of equal length, from m10000 to m11999.
    ids.push_back("m" + std::to_string(10000 + i));
    entity(ids.back(), "movies.movie", ids.back());
  }
  // The two completed films sit in the first and the last batch, so a batch that is skipped at
  // either end shows.
  upsert(report("m10000", 100, 100));
  upsert(report("m11999", 100, 100));
  // The counter is attached after the set-up, so the statements that create films and progress are
  // not counted.
  CountedContext counted = WithQueryCounter(ctx());
  auto got = ps().WatchedStates(counted.ctx, "", ids);
  ASSERT_TRUE(got) << got.error().message();
  // Four type reads and four leaf reads.
  EXPECT_EQ(Count(counted.counter), 8);
  ASSERT_EQ(got->size(), 2000u);
  EXPECT_EQ(got->at("m10000"), (WatchedState{true, 1, 1}));
  EXPECT_EQ(got->at("m11999"), (WatchedState{true, 1, 1}));
  // m10500 is at index 500, where the second batch starts.
  EXPECT_EQ(got->at("m10500"), (WatchedState{false, 0, 1}));
}

}  // namespace
}  // namespace orvane::graph
