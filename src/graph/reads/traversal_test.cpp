/*
 * Runs EntityReads::Traverse against a real store and checks which paths come back, in which
 * order, and which requests are refused. Each test builds a small graph with the fixture's helpers
 * and then goes through walk(), which flattens paths to text such as "track>art1>album", or
 * refusal(), which reduces a call to its error message. Tests that need directions or relationship
 * types call Traverse directly. Expected lists are compared in order, so they also pin down the
 * sorting by the last entity's sort name.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalog.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// walk() expects success and refusal() accepts either outcome, so a test that expects an error
// must use the latter.
class TraversalTest : public ReadsFixture {
 protected:
  // Each path as its entity ids joined by ">".
  std::vector<std::string> walk(const std::vector<std::string>& starts,
                                const std::vector<core::GraphStep>& steps, int64_t limit = 0) {
    // A limit of 0, the default here, makes Traverse use its own default of 100.
    auto paths = store().reads().Traverse(ctx(), starts, steps, limit);
    EXPECT_TRUE(paths) << paths.error().message();
    std::vector<std::string> out;
    if (!paths) return out;
    for (const auto& p : *paths) {
      std::string line;
      for (const auto& id : p.entityIds) line += (line.empty() ? "" : ">") + id;
      out.push_back(line);
      // Every returned path is checked for its shape: n entity ids go with n - 1 relationships and
      // n - 1 directions, and the entity it carries is the last one.
      EXPECT_EQ(p.relationships.size() + 1, p.entityIds.size());
      EXPECT_EQ(p.directions.size() + 1, p.entityIds.size());
      EXPECT_EQ(p.entity.id, p.entityIds.back());
    }
    return out;
  }
  // Any success gives "<accepted>", including one without paths, so this says nothing about what
  // was found.
  std::string refusal(const std::vector<std::string>& starts,
                      const std::vector<core::GraphStep>& steps) {
    auto paths = store().reads().Traverse(ctx(), starts, steps, 0);
    return paths ? "<accepted>" : paths.error().message();
  }
};

TEST_F(TraversalTest, Validation) {
  entity("a", "music.artist", "A");
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("id" + std::to_string(i));
  // Drops id20 and adds " id0 ", which leaves 21 strings but only 20 distinct ids after trimming.
  std::vector<std::string> manyWithRepeat(many.begin(), many.end() - 1);
  manyWithRepeat.push_back(" id0 ");
  core::GraphStep step;
  core::GraphStep manyTypes;
  // One type 25 times: the step limit of 24 counts entries, not distinct types.
  manyTypes.relationshipTypes.assign(25, "music.by");
  core::GraphStep manyRoles;
  // Uses a valid role, so only the count of 7 can cause the refusal.
  manyRoles.catalogRoles.assign(7, "work");
  core::GraphStep tooSure;
  tooSure.minConfidence = 1.5;
  core::GraphStep negative;
  negative.minConfidence = -0.1;
  core::GraphStep capital;
  capital.catalogRoles = {"Work"};

  // The numbered start ids name no entities; an accepted case shows only that validation passed.
  struct Case {
    std::string name;
    std::vector<std::string> starts;
    std::vector<core::GraphStep> steps;
    std::string want;
  } cases[] = {
      {"21 distinct starts", many, {step}, "at most 20 traversal start IDs are allowed"},
      {"21 starts, two equal after trimming", manyWithRepeat, {step}, "<accepted>"},
      {"zero steps", {"a"}, {}, "traversal requires 1..3 steps"},
      {"four steps", {"a"}, {step, step, step, step}, "traversal requires 1..3 steps"},
      {"25 relationship types", {"a"}, {manyTypes}, "traversal step exceeds type or role limits"},
      {"7 roles", {"a"}, {manyRoles}, "traversal step exceeds type or role limits"},
      {"confidence above 1",
       {"a"},
       {step, tooSure},
       "traversal confidence must be between 0 and 1"},
      {"negative confidence", {"a"}, {negative}, "traversal confidence must be between 0 and 1"},
      {"capital role", {"a"}, {capital}, "invalid catalog role \"Work\""},
      {"blank starts win over invalid steps", {" ", ""}, {}, "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.starts, c.steps), c.want);
  }
  // Confirms that the accepted blank start really gives an empty list.
  auto empty = store().reads().Traverse(ctx(), {"  "}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(TraversalTest, DirectionIsCheckedOnlyForALiveFrontier) {
  entity("a", "music.artist", "A");
  entity("b", "music.album", "B");
  rel("b", "a", "music.by");
  core::GraphStep out{.direction = "outgoing"};
  // Passes the up-front step checks, since those leave the direction out; it is refused only when
  // the step is run with entities to extend.
  core::GraphStep sideways{.direction = "sideways"};
  // From a, nothing goes out, so the second step never runs.
  EXPECT_EQ(refusal({"a"}, {out, sideways}), "<accepted>");
  // From b the first step reaches a, so the second step runs and its direction is looked at.
  EXPECT_EQ(refusal({"b"}, {out, sideways}),
            "traversal direction must be outgoing, incoming, or either");
}

TEST_F(TraversalTest, EitherDirectionAndCycles) {
  entity("a", "music.artist", "A");
  entity("b", "music.album", "B");
  entity("c", "music.album", "C");
  rel("a", "b", "music.made");
  // An edge back to the path's own end would repeat an entity, so it may not produce a path in
  // either direction.
  rel("a", "a", "music.self");
  rel("c", "a", "music.by");

  // Starting from both ends of the a to b edge shows it walked both ways: outgoing from a and
  // incoming from b.
  auto paths = store().reads().Traverse(ctx(), {"a", "b"}, {core::GraphStep{}}, 0);
  ASSERT_TRUE(paths) << paths.error().message();
  // From a: b outgoing, c incoming; from b: a incoming. The self edge is
  // never followed.
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ((*paths)[0].entityIds, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*paths)[0].directions, std::vector<std::string>{"incoming"});
  EXPECT_EQ((*paths)[1].entityIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*paths)[1].directions, std::vector<std::string>{"outgoing"});
  EXPECT_EQ((*paths)[1].relationships[0].relType, "music.made");
  EXPECT_EQ((*paths)[2].entityIds, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*paths)[2].directions, std::vector<std::string>{"incoming"});

  // Two steps never come back to a.
  EXPECT_EQ(walk({"a"}, {core::GraphStep{}, core::GraphStep{}}), std::vector<std::string>{});
}

// The album is reached through both artists and must be returned once for each way. Those two
// paths tie on sort name, so their ids decide: art1 comes before art2.
TEST_F(TraversalTest, TwoPathsMayReachTheSameEntity) {
  entity("track", "music.track", "Track");
  entity("art1", "music.artist", "Artist 1");
  entity("art2", "music.artist", "Artist 2");
  entity("album", "music.album", "Album");
  entity("single", "music.album", "Single");
  rel("track", "art1", "music.by");
  rel("track", "art2", "music.by");
  rel("album", "art1", "music.by");
  rel("album", "art2", "music.by");
  rel("single", "art2", "music.by");
  core::GraphStep toArtists{.relationshipTypes = {"music.by"}, .direction = "outgoing"};
  // The blank before the first entry is trimmed and the repeat dropped, so this filters on one
  // type.
  core::GraphStep toAlbums{.relationshipTypes = {" music.by", "music.by"},
                           .direction = "incoming",
                           .entityTypes = {"music.album"}};
  EXPECT_EQ(
      walk({"track"}, {toArtists, toAlbums}),
      (std::vector<std::string>{"track>art1>album", "track>art2>album", "track>art2>single"}));
  // Selecting by role must give the same paths as selecting by entity type, as the albums have the
  // role "release".
  core::GraphStep releases{.direction = "incoming", .catalogRoles = {"release"}};
  EXPECT_EQ(walk({"track"}, {toArtists, releases}), walk({"track"}, {toArtists, toAlbums}));
  // Only albums and the track itself point at the artists, and none of them is an agent, so the
  // second step leaves nothing.
  core::GraphStep agents{.direction = "incoming", .catalogRoles = {"agent"}};
  EXPECT_EQ(walk({"track"}, {toArtists, agents}), std::vector<std::string>{});
}

TEST_F(TraversalTest, LimitTakesEdgesInReadOrderAndResultsSortBySortName) {
  entity("root", "music.artist", "Root");
  // Written with plain SQL to set sort names that run against the ids, and to leave one NULL.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,created_at,updated_at) VALUES"
      "('x1','music.album','X1','b','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
      "('x2','music.album','X2','a','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
      "('x3','music.album','X3',NULL,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  rel("root", "x1", "music.b");
  rel("root", "x2", "music.b");
  // The type music.a sorts before music.b, so this edge is read first although it was added last.
  rel("root", "x3", "music.a");
  core::GraphStep out{.direction = "outgoing"};
  // Edge order: type music.a (x3), then music.b by sort name (x2 "a", x1 "b").
  EXPECT_EQ(walk({"root"}, {out}, 2), (std::vector<std::string>{"root>x3", "root>x2"}));
  // All three, ordered by the last entity's sort name, empty first.
  EXPECT_EQ(walk({"root"}, {out}, 900),
            (std::vector<std::string>{"root>x3", "root>x2", "root>x1"}));
}

TEST_F(TraversalTest, MinimumConfidence) {
  entity("a", "music.artist", "A");
  entity("b", "music.album", "B");
  entity("c", "music.album", "C");
  entity("d", "music.album", "D");
  rel("a", "b", "music.x");
  rel("a", "c", "music.x");
  rel("a", "d", "music.x");
  // Confidences are set afterwards for b and c only; d keeps what rel() stored, which the tests
  // below expect to fall under 0.5.
  exec("UPDATE relationships SET confidence=1 WHERE to_entity_id='b'");
  exec("UPDATE relationships SET confidence=0.9 WHERE to_entity_id='c'");
  // The bound is inclusive: exactly 1 passes a minimum of 1, while 0.9 does not.
  core::GraphStep sure{.direction = "outgoing", .minConfidence = 1};
  EXPECT_EQ(walk({"a"}, {sure}), std::vector<std::string>{"a>b"});
  core::GraphStep some{.direction = "outgoing", .minConfidence = 0.5};
  EXPECT_EQ(walk({"a"}, {some}), (std::vector<std::string>{"a>b", "a>c"}));
  core::GraphStep any{.direction = "outgoing"};
  // Without a minimum all three edges count, and the start id that names no entity is skipped
  // rather than refused.
  EXPECT_EQ(walk({"a", "missing-start"}, {any}).size(), 3u);
}

}  // namespace
}  // namespace orvane::graph
