/*
 * Checks which tools a caller can list for given scopes and player control, and how Call treats
 * good and bad requests. The scope and text tests use plain functions or a bare Service, while the
 * AgentCall tests send a tool name and JSON text through the fixture's call helper and compare the
 * text that comes back. What reached the engine is read from engine.queries, which grows through a
 * test, so indexes follow the order of the calls unless the list is cleared first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentapi/service.h"
#include "agentapi/test_fixture.h"

namespace orvane::agentapi {
namespace {
namespace tools {

using testing::AgentFixture;
using V = std::vector<std::string>;

V names(const std::vector<Tool>& tools) {
  V out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Must stay in table order, because the lists are compared position by position.
const V kReadTools = {"search_library", "semantic_search",    "find_similar",
                      "traverse_graph", "execute_query_plan", "facet_browse",
                      "get_entity",     "features",           "build_playlist"};

TEST(AgentScopes, ListToolsTable) {
  V all = kReadTools;
  all.insert(all.end(), {"radio_feedback", "playback", "list_players"});
  V withoutPlayers = kReadTools;
  withoutPlayers.push_back("radio_feedback");
  struct Case {
    const char* name;
    ScopeSet scopes;
    bool playerControl;
    V want;
  };
  // Scope and player control filter independently. The last case shows it: "playback" admits three
  // tools, and the missing player control then takes away two, leaving radio_feedback.
  const std::vector<Case> cases = {
      {"no set, player control", ScopeSet::All(), true, all},
      {"no set, no player control", ScopeSet::All(), false, withoutPlayers},
      {"upper-case READ", NewScopeSet("READ"), true, kReadTools},
      {"mixed case words grant both", NewScopeSet(" READ\tPlayback "), true, all},
      {"blank text grants none", NewScopeSet("  "), true, {}},
      {"empty text grants none", NewScopeSet(""), true, {}},
      {"playback alone",
       NewScopeSet("playback"),
       true,
       {"radio_feedback", "playback", "list_players"}},
      {"playback alone, no player control", NewScopeSet("playback"), false, {"radio_feedback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare Service is enough, since ListTools reads just the table, the flag and the scopes.
    Service svc;
    svc.AllowPlayerControl = c.playerControl;
    EXPECT_EQ(names(svc.ListTools(c.scopes)), c.want);
  }
}

TEST(AgentScopes, SetsTellNoSetFromEmpty) {
  EXPECT_TRUE(ScopeSet::All().Has("anything"));
  EXPECT_FALSE(ScopeSet::All().present());
  EXPECT_FALSE(NewScopeSet("").Has("read"));
  EXPECT_TRUE(NewScopeSet("").present());
  EXPECT_FALSE(ScopeSet().Has("read"));  // a default set is an empty given one
  EXPECT_TRUE(NewScopeSet("Read").Has("READ"));
  // The repeated "read" and the differing letter case collapse, leaving two words that equal the
  // set built from a list.
  EXPECT_EQ(NewScopeSet("  Read \tPLAYBACK read"), (ScopeSet{"playback", "read"}));
  // Neither side holds a word, so this passes only if equality also compares whether a set was
  // given.
  EXPECT_NE(NewScopeSet(""), ScopeSet::All());
}

TEST(AgentScopes, TableRowsAndJSON) {
  ASSERT_EQ(ToolTable().size(), 12u);
  // Index 9 is the tenth row, the first with the playback scope. The exact text also pins the
  // member order name, description, scope.
  EXPECT_EQ(base::ToJSON(ToolTable()[9]),
            R"({"name":"radio_feedback","description":"Persist thumbs up/down feedback for )"
            R"(radio and discovery ranking.","scope":"playback"})");
}

TEST(AgentText, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"  ", " a b ", "c"}), "a b");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

class AgentCall : public AgentFixture {};

// The cases follow the order of checks in Call: the name, then the scope, then the arguments, then
// the operation's own refusal.
TEST_F(AgentCall, DispatchErrors) {
  // With this off and ScopeSet::All() as the scopes, the player cases pass the scope check and are
  // stopped inside Playback and ListPlayers.
  svc.AllowPlayerControl = false;
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    ScopeSet scopes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other letter case", "Search_Library", "{}", ScopeSet::All(),
       R"(error: unknown tool "Search_Library")"},
      {"not in the table", "delete_everything", "{}", ScopeSet::All(),
       R"(error: unknown tool "delete_everything")"},
      {"read set, playback tool", "radio_feedback", R"({"id":"x"})", NewScopeSet("read"),
       "error: missing playback scope"},
      {"empty set, read tool", "get_entity", R"({"id":"x"})", NewScopeSet(""),
       "error: missing read scope"},
      {"empty set, playback tool", "list_players", "", NewScopeSet(""),
       "error: missing playback scope"},
      {"no player control reaches the operation", "playback", R"({"action":"play_now"})",
       ScopeSet::All(), "error: player control is owner-only"},
      {"player list without control", "list_players", "", ScopeSet::All(),
       "error: player list is owner-only"},
      {"wrong member type", "search_library", R"({"limit":"ten"})", ScopeSet::All(),
       "error: json: member limit is not an integer"},
      {"arguments not an object", "get_entity", "[1]", ScopeSet::All(),
       "error: json: EntityRequest is not an object"},
      {"bad JSON", "get_entity", "{", ScopeSet::All(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = call(c.tool, c.args, c.scopes);
    // An empty want means that just the prefix is compared, which leaves the parser free in how it
    // words a syntax error.
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("error: json: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(AgentCall, EmptyArgumentsReadAsEmptyObject) {
  // Each answer names a missing member, which proves that decoding succeeded and the operation ran
  // on an empty record. " {} " covers text that reaches the parser with its spaces.
  for (const char* args : {"", "null", "{}", " {} "}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("get_entity", args), "error: id required");
    EXPECT_EQ(call("features", args), "error: id required");
    EXPECT_EQ(call("find_similar", args), "error: seedId required");
    EXPECT_EQ(call("facet_browse", args), "error: facet required");
    EXPECT_EQ(call("radio_feedback", args), "error: entityId required");
  }
}

// The engine's limit for each k the caller may send.
TEST_F(AgentCall, SemanticLimits) {
  struct Case {
    std::string tool;
    std::string k;
    int64_t want;
  };
  // The two tools treat an excessive k differently. semantic_search passes 200 but falls back to
  // 25 from 201 on, while find_similar cuts 500 down to 100. A k of -1 becomes 0 in the first and
  // 20 in the second.
  const std::vector<Case> cases = {
      {"semantic_search", "-1", 0},          {"semantic_search", "0", 0},
      {"semantic_search", "200", 200},       {"semantic_search", "201", 25},
      {"semantic_search", "1000000000", 25}, {"find_similar", "-1", 20},
      {"find_similar", "500", 100},          {"find_similar", "7", 7},
  };
  entity("seed", "music.track", "Seed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " k=" + c.k);
    // Clearing makes the size check below count this case's query alone.
    engine.queries.clear();
    std::string got = call(c.tool, R"({"seedId":"seed","k":)" + c.k + "}");
    ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
    ASSERT_EQ(engine.queries.size(), 1u);
    EXPECT_EQ(engine.queries[0].limit, c.want);
  }
}

TEST_F(AgentCall, TooManyCandidateIDs) {
  std::string ids = "[";
  // Builds 2001 different ids, one more than the limit.
  for (int i = 0; i < 2001; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  ids += "]";
  EXPECT_EQ(call("semantic_search", R"({"text":"x","ids":)" + ids + "}"),
            "error: at most 2000 ids");
  EXPECT_EQ(call("build_playlist", R"({"intent":"x","ids":)" + ids + "}"),
            "error: at most 2000 ids");
  // Both refusals must come before the engine is asked.
  EXPECT_TRUE(engine.queries.empty());
  // Repeats count once.
  std::string repeated = "[";
  // i % 10 yields 2500 entries but ten different ids, far below the limit once repeats are
  // dropped.
  for (int i = 0; i < 2500; ++i) repeated += (i ? ",\"" : "\"") + std::to_string(i % 10) + "\"";
  repeated += "]";
  EXPECT_EQ(call("semantic_search", R"({"text":"x","ids":)" + repeated + "}").rfind("error", 0),
            std::string::npos);
}

// A semantic request's seed and texts become the engine's probe and rank;
// the caller's own profile wins over the argument.
TEST_F(AgentCall, SemanticQueryAndProfilePrecedence) {
  entity("seed", "music.track", "Seed");
  svc.ProfileID = "A";
  ASSERT_EQ(call("semantic_search",
                 R"({"text":"warm","profileId":"B","intent":"top","continuityWeight":0.3,)"
                 R"("rank":{"intent":"ignored","similarity":2}})")
                .rfind("error", 0),
            std::string::npos);
  // With no profile of its own, the caller's "B" is used in the second query.
  svc.ProfileID = "";
  ASSERT_EQ(call("semantic_search", R"({"seedId":"seed","space":"semantic","profileId":"B"})")
                .rfind("error", 0),
            std::string::npos);
  ASSERT_EQ(engine.queries.size(), 2u);
  const auto& text = engine.queries[0];
  EXPECT_EQ(text.profileId, "A");
  EXPECT_EQ(text.probe, (semantic::Probe{.kind = "text", .text = "warm", .space = "audio"}));
  // The intent beside the text, "top", beats the one inside rank, while similarity 2 is kept from
  // rank. diversify is true although the request never sets it.
  EXPECT_EQ(text.rank,
            (semantic::RankSpec{
                .intent = "top", .similarity = 2, .continuityWeight = 0.3, .diversify = true}));
  const auto& seeded = engine.queries[1];
  EXPECT_EQ(seeded.profileId, "B");
  // A seed makes a near_id probe and the requested space is kept; the text query above named none
  // and got "audio".
  EXPECT_EQ(seeded.probe,
            (semantic::Probe{.kind = "near_id", .seedId = "seed", .space = "semantic"}));
}

}  // namespace tools
}  // namespace
}  // namespace orvane::agentapi
