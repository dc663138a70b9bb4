/*
 * Checks how reconciliation rows split into connected components and how those components are
 * packed into tasks. The first test fills an album and a track union-find from each case, runs the
 * planner and compares its components, rendered as one-line texts, with the expected lines. Each
 * case runs twice, the second time with rows and unions reversed, so a result that depends on
 * input order fails. The second test bypasses the planner and hands the packer components that
 * carry nothing but a row count.
 */
#include "graph/music/reconcile_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/reconcile_rows_test_support.h"

namespace orvane::graph {
namespace {

namespace rc_test {

// One link row in short form; an empty album stands for a row that names none.
struct Row {
  std::string file, track, album;
};

// A component as one line: album groups (canonical: members), track
// groups, tracks, files, compilations and the row count.
std::string describe(const MusicReconcileComponent& c) {
  // An empty list gives an empty text, which is why the expected lines have two spaces after
  // "compilations" when there are none.
  const auto join = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  };
  std::string out = "albums";
  // Groups and members are printed in the order the planner gave them, with no sorting here, so
  // the comparison also checks that order.
  for (const auto& g : c.albumGroups) out += " [" + g.canonical + ": " + join(g.members) + "]";
  out += " | groups";
  for (const auto& g : c.trackGroups) out += " [" + join(g) + "]";
  out += " | tracks " + join(c.trackIds) + " | files " + join(c.fileIds) + " | compilations " +
         join(c.compilations) + " | rows " + std::to_string(c.rows);
  return out;
}

// The cases use designated initialisers, which must follow the declaration order of these fields;
// a field left out is empty.
struct Case {
  const char* label;
  std::vector<Row> rows;
  // A union can bring in an id that no row names: a2 of the third case enters the expected group
  // [a2: a2,a3] through its union alone.
  std::vector<std::pair<std::string, std::string>> albumUnions, trackUnions;
  std::vector<std::string> compilations;
  // In the last case a2 (3) beats a1 (1), while a3 and a4 tie at 2 and the lower rank, r8 before
  // r9, makes a4 canonical.
  std::vector<MusicAlbumStrength> strengths;
  std::vector<std::string> want;
};

// The plan of the case with the rows and unions taken forward or backward.
std::vector<std::string> plan(const Case& c, bool reversed) {
  std::vector<Row> rows = c.rows;
  auto albumUnions = c.albumUnions;
  auto trackUnions = c.trackUnions;
  if (reversed) {
    std::reverse(rows.begin(), rows.end());
    std::reverse(albumUnions.begin(), albumUnions.end());
    std::reverse(trackUnions.begin(), trackUnions.end());
  }
  std::vector<MusicReconcileTrack> tracks;
  // Built anew on each call, because the planner's finds may compress paths and the backward run
  // must not start from state left by the forward one.
  StringUnionFind albumUF, trackUF;
  for (const Row& r : rows) {
    MusicReconcileTrack t;
    t.fileId = musicTestText(r.file);
    t.trackId = musicTestText(r.track);
    t.albumId = musicTestText(r.album);
    tracks.push_back(t);
    // Adding the ids of each row gives those that no union touches a group of their own; without
    // it a row's album would be no member and the row would join only its track's group.
    albumUF.add(r.album);
    trackUF.add(r.track);
  }
  for (const auto& [a, b] : albumUnions) albumUF.unite(a, b);
  for (const auto& [a, b] : trackUnions) trackUF.unite(a, b);
  std::vector<std::string> out;
  for (const auto& component :
       planMusicReconcileComponents(tracks, albumUF, trackUF, c.compilations, c.strengths)) {
    out.push_back(describe(component));
  }
  return out;
}

}  // namespace rc_test

TEST(MusicReconcileComponentsTest, RowsJoinTheirTrackAndAlbumGroups) {
  // In the second case the union of t2 and t1 links a1 with a2, and f3 follows through a2, giving
  // one component of 3 rows; t3 is listed as a track but not as a group, being alone.
  const std::vector<rc_test::Case> cases = {
      {.label = "albums apart stay apart",
       .rows = {{"f1", "t1", "a1"}, {"f2", "t2", "a2"}},
       .want = {"albums [a1: a1] | groups | tracks t1 | files f1 | compilations  | rows 1",
                "albums [a2: a2] | groups | tracks t2 | files f2 | compilations  | rows 1"}},
      {.label = "two albums joined by one track group",
       .rows = {{"f1", "t1", "a1"}, {"f2", "t2", "a2"}, {"f3", "t3", "a2"}},
       .trackUnions = {{"t2", "t1"}},
       .want = {"albums [a1: a1] [a2: a2] | groups [t1,t2] | tracks t1,t2,t3 | files f1,f2,f3 | "
                "compilations  | rows 3"}},
      {.label = "a track on two album groups joins them",
       .rows = {{"f1", "t1", "a1"}, {"f2", "t1", "a3"}, {"f3", "t3", "a3"}, {"f4", "t4", "a4"}},
       .albumUnions = {{"a3", "a2"}},
       .want = {"albums [a1: a1] [a2: a2,a3] | groups | tracks t1,t3 | files f1,f2,f3 | "
                "compilations  | rows 3",
                "albums [a4: a4] | groups | tracks t4 | files f4 | compilations  | rows 1"}},
      {.label = "a file of two tracks counts once",
       .rows = {{"f1", "t1", "a1"}, {"f1", "t2", "a1"}},
       .want = {"albums [a1: a1] | groups | tracks t1,t2 | files f1 | compilations  | rows 2"}},
      {.label = "rows without an album form components of their track group",
       .rows = {{"f3", "t3", ""}, {"f4", "t4", ""}, {"f5", "t5", ""}, {"f1", "t1", "a9"}},
       .trackUnions = {{"t3", "t4"}},
       .want = {"albums [a9: a9] | groups | tracks t1 | files f1 | compilations  | rows 1",
                "albums | groups [t3,t4] | tracks t3,t4 | files f3,f4 | compilations  | rows 2",
                "albums | groups | tracks t5 | files f5 | compilations  | rows 1"}},
      {.label = "components in order of their smallest album or track id",
       .rows = {{"f1", "b-track", "z-album"}, {"f2", "c-track", "a-album"}},
       .want = {"albums [a-album: a-album] | groups | tracks c-track | files f2 | compilations  "
                "| rows 1",
                "albums [z-album: z-album] | groups | tracks b-track | files f1 | compilations  "
                "| rows 1"}},
      {.label = "a compilation marks its whole group; the strongest album is canonical",
       .rows = {{"f1", "t1", "a1"}, {"f2", "t2", "a2"}, {"f3", "t3", "a3"}, {"f4", "t4", "a4"}},
       .albumUnions = {{"a1", "a2"}, {"a3", "a4"}},
       .trackUnions = {{"t1", "t3"}},
       .compilations = {"a2"},
       .strengths = {{.albumId = "a1", .strength = 1, .rank = "r1"},
                     {.albumId = "a2", .strength = 3, .rank = "r2"},
                     {.albumId = "a3", .strength = 2, .rank = "r9"},
                     {.albumId = "a4", .strength = 2, .rank = "r8"}},
       .want = {"albums [a2: a2,a1] [a4: a4,a3] | groups [t1,t3] | tracks t1,t2,t3,t4 | files "
                "f1,f2,f3,f4 | compilations a1,a2 | rows 4"}},
  };
  for (const rc_test::Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rc_test::plan(c, false), c.want);
    EXPECT_EQ(rc_test::plan(c, true), c.want);
  }
}

TEST(MusicReconcileComponentsTest, TasksPackWholeComponentsUpToTheTarget) {
  const auto components = [](const std::vector<std::size_t>& rows) {
    std::vector<MusicReconcileComponent> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i].rows = rows[i];
    return out;
  };
  using Tasks = std::vector<std::pair<std::size_t, std::size_t>>;
  // Filled by position below, so reordering these fields changes what the cases mean.
  struct Case {
    const char* label;
    std::vector<std::size_t> rows;
    std::size_t target;
    Tasks want;
  };
  // With a target of 4, rows 3+1 fill the first task exactly; the next 1 stays alone because
  // adding 5 would make 6; 5 exceeds the target and stands alone; 2+2 fill the last.
  const std::vector<Case> cases = {
      {"nothing to pack", {}, 4, {}},
      {"filled up to the target, a large one alone",
       {3, 1, 1, 5, 2, 2},
       4,
       {{0, 2}, {2, 3}, {3, 4}, {4, 6}}},
      {"a target of zero gives each its own task", {1, 2}, 0, {{0, 1}, {1, 2}}},
      {"everything within the target is one task", {1, 2, 3}, 100, {{0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(packMusicReconcileTasks(components(c.rows), c.target), c.want);
  }
}

}  // namespace
}  // namespace orvane::graph
