/*
 * Checks query plans at two levels. A table feeds JSON plans to validateQueryPlan and compares the
 * exact message, with no store involved. The AgentPlans tests then run plans and traversals
 * against a small music graph, either through svc directly or through call, which returns the
 * tool's text. The fixture's engine records the queries it receives, so the similarity test
 * inspects the request that was built rather than any ranking. Visibility and the role callback
 * are switched on inside the tests that need them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentapi/service.h"
#include "agentapi/test_fixture.h"

namespace orvane::agentapi {
namespace {
namespace plans {

using V = std::vector<std::string>;

// The plan decoded from JSON text.
QueryPlan planOf(const std::string& json) {
  QueryPlan plan;
  auto parsed = base::ParseJson(json);
  // These are EXPECT and not ASSERT because a fatal assertion needs a function that returns void.
  // After a bad decode the caller therefore goes on with a default or partly filled plan, and the
  // JSON printed here points to the cause.
  EXPECT_TRUE(parsed) << json;
  if (parsed) {
    auto err = ReadJSON(*parsed, plan);
    EXPECT_FALSE(err) << err.message();
  }
  return plan;
}

// Joins n copies of a format template with commas, putting the index in place of {}: "i{}" with n
// = 3 gives "i0","i1","i2". Literal braces in a template must be doubled. The template is no
// compile-time constant, hence fmt::runtime.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(fmt::runtime(item), i);
  return out;
}

TEST(AgentPlanValidation, Table) {
  const std::string sel = R"({"id":"s","ids":["x"]})";
  const std::string trav = R"({"id":"t","from":"s","steps":[{}]})";
  struct Case {
    const char* name;
    std::string plan;
    std::string want;  // "" for a valid plan
  };
  // Many cases sit one step past a limit: 9 selectors against 8, 51 ids against 50, 7 + 6 spaces
  // against 12. The id of 40 is one letter plus 39 more and passes; one more letter fails. Some
  // cases depend on the order of checks: the nine avoid sources name "s", which no selector
  // defines, yet the size error is expected because sizes are tested before sources. Reordering
  // validateQueryPlan can therefore change the expected texts.
  const std::vector<Case> cases = {
      {"nothing in it", "{}", ""},
      {"version 1", R"({"version":1})", ""},
      {"version 2", R"({"version":2})", "unsupported query plan version 2"},
      {"nine selectors", R"({"selectors":[)" + repeat(R"({{"id":"s{}","ids":["x"]}})", 9) + "]}",
       "query plan exceeds selector or traversal limits"},
      {"five traversals",
       R"({"selectors":[)" + sel + R"(],"traversals":[)" +
           repeat(R"({{"id":"t{}","from":"s","steps":[{{}}]}})", 5) + "]}",
       "query plan exceeds selector or traversal limits"},
      {"id of 40", R"({"selectors":[{"id":"a)" + std::string(39, 'b') + R"(","ids":["x"]}]})", ""},
      {"id of 41", R"({"selectors":[{"id":"a)" + std::string(40, 'b') + R"(","ids":["x"]}]})",
       R"(invalid or duplicate selector id "a)" + std::string(40, 'b') + "\""},
      {"id starts with a digit", R"({"selectors":[{"id":"1a","ids":["x"]}]})",
       R"(invalid or duplicate selector id "1a")"},
      {"id with a blank", R"({"selectors":[{"id":" a","ids":["x"]}]})",
       R"(invalid or duplicate selector id " a")"},
      {"duplicate selector", R"({"selectors":[)" + sel + "," + sel + "]}",
       R"(invalid or duplicate selector id "s")"},
      {"neither ids nor query", R"({"selectors":[{"id":"s","query":"  "}]})",
       "selector s requires ids or query"},
      {"51 ids", R"({"selectors":[{"id":"s","ids":[)" + repeat(R"("i{}")", 51) + "]}]}",
       "selector s exceeds input limits"},
      {"25 types",
       R"({"selectors":[{"id":"s","ids":["x"],"entityTypes":[)" + repeat(R"("t{}")", 25) + "]}]}",
       "selector s exceeds input limits"},
      {"long query", R"({"selectors":[{"id":"s","query":")" + std::string(2001, 'q') + "\"}]}",
       "selector s exceeds input limits"},
      {"limit -1", R"({"selectors":[{"id":"s","ids":["x"],"limit":-1}]})",
       "selector s limit must be 0..50"},
      {"limit 51", R"({"selectors":[{"id":"s","ids":["x"],"limit":51}]})",
       "selector s limit must be 0..50"},
      {"traversal id taken by a selector",
       R"({"selectors":[)" + sel + R"(],"traversals":[{"id":"s","from":"s","steps":[{}]}]})",
       R"(invalid or duplicate traversal id "s")"},
      {"traversal from a later one",
       R"({"selectors":[)" + sel +
           R"(],"traversals":[{"id":"a","from":"b","steps":[{}]},{"id":"b","from":"s","steps":[{}]}]})",
       R"(traversal a references unknown source "b")"},
      {"no steps", R"({"selectors":[)" + sel + R"(],"traversals":[{"id":"t","from":"s"}]})",
       "traversal t requires 1..3 steps"},
      {"four steps",
       R"({"selectors":[)" + sel +
           R"(],"traversals":[{"id":"t","from":"s","steps":[{},{},{},{}]}]})",
       "traversal t requires 1..3 steps"},
      {"nine avoid sources", R"({"similarity":{"avoidSources":[)" + repeat(R"("s")", 9) + "]}}",
       "similarity exceeds input limits"},
      {"long text", R"({"similarity":{"text":")" + std::string(2001, 'x') + "\"}}",
       "similarity exceeds input limits"},
      {"similarity limit 201", R"({"similarity":{"limit":201}})",
       "similarity limit must be 0..200"},
      {"unknown candidate source", R"({"similarity":{"candidateSource":"nope"}})",
       R"(similarity references unknown source "nope")"},
      {"unknown avoid source",
       R"({"selectors":[)" + sel + R"(],"similarity":{"seedSource":"s","avoidSources":["s","z"]}})",
       R"(similarity references unknown source "z")"},
      {"thirteen spaces",
       R"({"similarity":{"textSpaces":[)" + repeat(R"({{"space":"a"}})", 7) +
           R"(],"seedSpaces":[)" + repeat(R"({{"space":"a"}})", 6) + "]}}",
       "similarity exceeds 12 vector probes"},
      {"space with a capital", R"({"similarity":{"textSpaces":[{"space":"Audio"}]}})",
       R"(invalid vector space or weight "Audio")"},
      {"space surrounded by blanks", R"({"similarity":{"textSpaces":[{"space":" audio "}]}})", ""},
      {"weight 11", R"({"similarity":{"seedSpaces":[{"space":"audio","weight":11}]}})",
       R"(invalid vector space or weight "audio")"},
      {"long model",
       R"({"similarity":{"seedSpaces":[{"space":"audio","model":")" + std::string(101, 'm') +
           "\"}]}}",
       R"(invalid vector space or weight "audio")"},
      {"rank weight -1", R"({"similarity":{"rank":{"novelty":-1}}})",
       "rank weights must be between 0 and 10"},
      {"rank preference 10", R"({"similarity":{"rank":{"preference":10}}})", ""},
      {"return results without similarity", R"({"return":"results"})", ""},
      {"return unknown", R"({"return":"x"})", R"(return references unknown source "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = validateQueryPlan(planOf(c.plan));
    // A valid plan gives a default Error, whose message is empty, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.want);
  }
}

// A catalogue of one artist with three albums, each with two tracks.
class AgentPlans : public testing::AgentFixture {
 protected:
  // Ids follow a pattern: albums are al0 to al2, and the tracks of al1 are al1t0 and al1t1.
  // Relations point upwards, from track to album and from album to artist, so walking from the
  // artist down to tracks takes two incoming steps. The names share the word "Plan", so that query
  // can match artist, albums and tracks alike.
  void SetUp() override {
    AgentFixture::SetUp();
    entity("artist", "music.artist", "Plan Artist");
    for (int a = 0; a < 3; ++a) {
      std::string album = "al" + std::to_string(a);
      entity(album, "music.album", "Plan Album " + std::to_string(a));
      relate(album, "artist", "music.by");
      for (int t = 0; t < 2; ++t) {
        std::string track = album + "t" + std::to_string(t);
        entity(track, "music.track", "Plan Track " + track);
        relate(track, album, "music.on");
      }
    }
  }
};

// The missing version is reported as 1, the basis is "graph" without a similarity step, and the
// empty paths map is left out of the JSON.
TEST_F(AgentPlans, EmptyPlan) {
  EXPECT_EQ(call("execute_query_plan", "{}"),
            R"({"plan":{"version":1},"sets":{},"results":{"results":[],"basis":"graph"},)"
            R"("return":""})");
}

// "art" checks that ids are trimmed, that repeats and blanks go, and that the unknown "gone" is
// dropped without an error. "albums" matches three albums but is held to its limit of 2, with
// blanks around the type ignored. "none" asks for a mode al0 does not have, which gives an empty
// set rather than a missing one.
TEST_F(AgentPlans, SelectorsTraversalsAndReturn) {
  auto got = svc.ExecuteQueryPlan(
      ctx(), planOf(R"({"selectors":[{"id":"art","ids":[" artist ","artist","","gone"]},)"
                    R"({"id":"albums","query":"Plan","entityTypes":[" music.album "],"limit":2},)"
                    R"({"id":"none","ids":["al0"],"mode":"tv"}],)"
                    R"("traversals":[{"id":"down","from":"art",)"
                    R"("steps":[{"direction":"incoming","relationshipTypes":["music.by"]},)"
                    R"({"direction":"incoming"}]}]})"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sets.at("art"), V{"artist"});
  EXPECT_EQ(got->sets.at("albums").size(), 2u);
  EXPECT_EQ(got->sets.at("none"), V{});
  // Sorted because the order of paths is not under test. One artist, three albums and two tracks
  // on each make six ends.
  V down = got->sets.at("down");
  std::sort(down.begin(), down.end());
  EXPECT_EQ(down, (V{"al0t0", "al0t1", "al1t0", "al1t1", "al2t0", "al2t1"}));
  EXPECT_EQ(got->paths.at("down").size(), 6u);
  // The plan names no return and has no similarity step, so the last traversal is chosen.
  EXPECT_EQ(got->return_, "down");
  EXPECT_EQ(got->results.basis, "graph");
  EXPECT_TRUE(engine.queries.empty());
}

// Eight seeds and the two default seed spaces make twelve probes of the
// first six seeds; the avoided ids are the avoid sets and the seeds.
TEST_F(AgentPlans, SimilarityRequest) {
  svc.ProfileID = "me";
  // The selectors give no limit; the default of 10 still lets all eight seeds through.
  auto got = svc.ExecuteQueryPlan(
      ctx(),
      planOf(R"({"selectors":[{"id":"seeds","ids":["al0t0","al0t1","al1t0","al1t1","al2t0",)"
             R"("al2t1","al0","al1"]},{"id":"avoid","ids":["al2"," al2 "]}],)"
             R"("similarity":{"seedSource":"seeds","avoidSources":["avoid"],"excludeSeeds":true,)"
             R"("candidateSource":"avoid","limit":7,"mode":"music",)"
             R"("rank":{"intent":"top","continuityWeight":0.5}}})"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(engine.queries.size(), 1u);
  const auto& q = engine.queries[0];
  ASSERT_EQ(q.probes.size(), 12u);
  EXPECT_EQ(
      q.probes[0],
      (semantic::Probe{.kind = "near_id", .seedId = "al0t0", .space = "semantic", .weight = 1}));
  EXPECT_EQ(
      q.probes[1],
      (semantic::Probe{.kind = "near_id", .seedId = "al0t0", .space = "audio", .weight = 0.5}));
  // Two probes per seed put the sixth seed at positions 10 and 11.
  EXPECT_EQ(q.probes[11].seedId, "al2t1");
  // The avoid set comes first, then all eight seeds, including al0 and al1, which got no probe.
  EXPECT_EQ(q.avoidIds,
            (V{"al2", "al0t0", "al0t1", "al1t0", "al1t1", "al2t0", "al2t1", "al0", "al1"}));
  EXPECT_EQ(q.candidateIds, V{"al2"});
  EXPECT_EQ(q.profileId, "me");
  EXPECT_EQ(q.limit, 7);
  EXPECT_EQ(q.modeId, "music");
  // The plan does not ask for diversify; SemanticSearch sets it whatever the request says.
  EXPECT_EQ(q.rank,
            (semantic::RankSpec{.intent = "top", .continuityWeight = 0.5, .diversify = true}));
  EXPECT_EQ(got->return_, "results");

  // A text probe counts towards the twelve.
  engine.queries.clear();
  // Here one text probe and eleven seed probes fill the list. The query log was cleared so that
  // index 0 is this run's query. The explicit return wins over the default "results".
  got = svc.ExecuteQueryPlan(
      ctx(), planOf(R"({"selectors":[{"id":"seeds","ids":["al0t0","al0t1","al1t0","al1t1",)"
                    R"("al2t0","al2t1","al0","al1"]}],)"
                    R"("similarity":{"seedSource":"seeds","text":"calm"},"return":"seeds"})"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(engine.queries.size(), 1u);
  ASSERT_EQ(engine.queries[0].probes.size(), 12u);
  EXPECT_EQ(engine.queries[0].probes[0],
            (semantic::Probe{.kind = "text", .text = "calm", .space = "semantic", .weight = 1}));
  EXPECT_EQ(got->return_, "seeds");
}

TEST_F(AgentPlans, TraversalBounds) {
  std::string many = "[" + repeat(R"("s{}")", 21) + "]";
  for (int i = 0; i < 21; ++i)
    entity("s" + std::to_string(i), "music.track", "S" + std::to_string(i));
  // The selector's limit of 50 lets all 21 tracks through, so it is the store's own bound of 20
  // start ids that fails. ExecuteQueryPlan adds the "traversal b:" prefix, which the direct call
  // below lacks.
  EXPECT_EQ(call("execute_query_plan", R"({"selectors":[{"id":"a","query":"S","limit":50}],)"
                                       R"("traversals":[{"id":"b","from":"a","steps":[{}]}]})"),
            "error: traversal b: at most 20 traversal start IDs are allowed");
  EXPECT_EQ(call("traverse_graph", R"({"startIds":["artist"],"steps":[{},{},{},{}]})"),
            "error: traversal requires 1..3 steps");
  EXPECT_EQ(call("traverse_graph", R"({"startIds":["artist"],"steps":{}})"),
            "error: json: member steps is not a list");

  // Roles become the registry's types; roles it knows no type for end the
  // walk before the store sees its (here too many) start ids.
  std::vector<V> asked;
  svc.CatalogEntityTypes = [&](const V& roles) {
    asked.push_back(roles);
    return roles == V{"release"} ? V{"music.album", "music.single"} : V{};
  };
  // The 21 start ids would be an error in the store, so the empty list shows that the walk ended
  // before reaching it.
  EXPECT_EQ(call("traverse_graph",
                 R"({"startIds":)" + many + R"(,"steps":[{"catalogRoles":["agent"]}]})"),
            "[]");
  auto paths =
      call("traverse_graph", R"({"startIds":["artist"],)"
                             R"("steps":[{"catalogRoles":["release"],"direction":"incoming"}]})");
  EXPECT_NE(paths.find(R"("entity":{"id":"al0")"), std::string::npos) << paths;
  // One step reaches the albums and stops, so no track may appear.
  EXPECT_EQ(paths.find("al0t0"), std::string::npos) << paths;
  // The callback was installed after the first calls, so it has seen one request for each of the
  // two traversals above, in order.
  EXPECT_EQ(asked, (std::vector<V>{{"agent"}, {"release"}}));
  // A step's own types narrow the registry's.
  EXPECT_EQ(call("traverse_graph", R"({"startIds":["artist"],"steps":[{"catalogRoles":["release"],)"
                                   R"("entityTypes":["music.single"],"direction":"incoming"}]})"),
            "[]");
}

// A path through a hidden entity is dropped even when its end is visible,
// and hidden start ids are not walked from.
TEST_F(AgentPlans, TraversalHidesPathsThroughHiddenEntities) {
  // Of the tracks, just al0t0 and al1t0 stay visible, and their albums and the artist do too, so
  // those two paths survive. The start id al2 is hidden and gets dropped without an error.
  hideAllBut({"artist", "al0", "al0t0", "al1t0", "al1"});
  auto paths = svc.TraverseGraph(ctx(), {"artist", "al2"},
                                 {{.direction = "incoming"}, {.direction = "incoming"}}, 0);
  ASSERT_TRUE(paths) << paths.error().message();
  V ends;
  for (const auto& p : *paths) ends.push_back(p.entity.id);
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (V{"al0t0", "al1t0"}));
  // The three tracks are visible but the artist is not, so no start id is left to walk from and
  // the answer is empty, not an error.
  hideAllBut({"al0t0", "al1t0", "al2t0"});
  paths = svc.TraverseGraph(ctx(), {"artist"},
                            {{.direction = "incoming"}, {.direction = "incoming"}}, 0);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_TRUE(paths->empty());
}

}  // namespace plans
}  // namespace
}  // namespace orvane::agentapi
