// The transport-free protocol: what the decoder accepts, how ids come
// back, the tool schemas, and the methods over the real tool service.
#include "agentapi/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentapi/service.h"
#include "agentapi/test_fixture.h"

namespace orvane::agentapi {
namespace {
namespace mcp_dispatch {

using testing::AgentFixture;

// The whole response a transport would send for body: the parse error
// for an undecodable body, "" for a notification.
std::string respond(AgentToolService& tools, const ScopeSet& scopes, std::string_view body) {
  auto req = decodeMCPRequest(body);
  if (!req) return mcpErrorText(nullptr, kMCPParseError, kMCPParseErrorMessage);
  if (!req->id) return "";
  return answerMCP(base::Context::Background(), tools, scopes, *req, "1.2.3");
}

// The names of a tools/list result, each checked to carry its schema.
std::vector<std::string> listedNames(AgentToolService& tools, const ScopeSet& scopes) {
  auto result = handleMCP(base::Context::Background(), tools, scopes, "tools/list", {}, "1");
  EXPECT_TRUE(result) << result.error().message();
  std::vector<std::string> names;
  if (!result) return names;
  auto v = base::ParseJson(*result);
  EXPECT_TRUE(v);
  for (const auto& t : v->at("tools").as_array()) {
    const std::string name(t.at("name").as_string());
    EXPECT_EQ(base::ToJSON(t.at("inputSchema")), base::ToJSON(base::JsonValue(toolSchema(name))))
        << name;
    EXPECT_FALSE(t.at("description").as_string().empty()) << name;
    names.push_back(name);
  }
  return names;
}

// A tool service that answers every call with its canned JSON and keeps
// the arguments it was given.
class CannedTools final : public AgentToolService {
 public:
  explicit CannedTools(std::string answer) : answer_(std::move(answer)) {}
  std::vector<Tool> ListTools(const ScopeSet&) override { return {}; }
  base::Result<base::JsonValue> Call(const base::Context&, std::string_view name,
                                     const base::RawJson& arguments, const ScopeSet&) override {
    calls.emplace_back(std::string(name) + " " + arguments.text);
    return base::ParseJson(answer_);
  }
  std::vector<std::string> calls;

 private:
  std::string answer_;
};

// Ids come back as they came (a number as a number, a text as a text),
// whatever the method's outcome; notifications get nothing.
TEST(MCPDispatch, IdsAndNotifications) {
  Service tools;
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":-2.5,"error":{"code":-32000,"message":"unsupported MCP method"}})"},
      // The client's notice after initialisation, sent with an id, is just
      // another method.
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unsupported MCP method"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      // Member names are matched without regard to case.
      {R"({"JSONRPC":"2.0","ID":3,"Method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      // Only the first value is read.
      {" \n{\"id\":4,\"method\":\"ping\"} [1]", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(respond(tools, ScopeSet::All(), c.body), c.want);
  }
}

// Everything that is not one request object is a parse error without id.
TEST(MCPDispatch, UndecodableBodies) {
  const std::string parseError =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
  const std::vector<std::string> bodies = {
      "",
      "  ",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":1,"method":"ping")",
      R"({"id":1,"method":5})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      "7",
      R"("ping")",
      "{nope}",
  };
  Service tools;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeMCPRequest(body));
    EXPECT_EQ(respond(tools, ScopeSet::All(), body), parseError);
  }
}

TEST(MCPDispatch, Initialize) {
  Service tools;
  EXPECT_EQ(
      respond(tools, NewScopeSet(""), R"({"id":1,"method":"initialize","params":[1]})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"quorvex","version":"1.2.3"}}})");
}

// The tools a caller is shown: a member (no player control) with a paired
// device's scopes, the console (every scope, player control), and a
// session that may only read.
TEST(MCPDispatch, ToolsListFollowsPlayerControlAndScopes) {
  const std::vector<std::string> read = {"search_library", "semantic_search",    "find_similar",
                                         "traverse_graph", "execute_query_plan", "facet_browse",
                                         "get_entity",     "features",           "build_playlist"};
  std::vector<std::string> member = read;
  member.push_back("radio_feedback");
  std::vector<std::string> console = member;
  console.insert(console.end(), {"playback", "list_players"});
  struct Case {
    const char* name;
    bool playerControl;
    ScopeSet scopes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"member device", false, NewScopeSet("read playback"), member},
      {"console", true, ScopeSet::All(), console},
      {"read only", true, NewScopeSet("read"), read},
      {"no scope", true, NewScopeSet(""), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service tools;
    tools.AllowPlayerControl = c.playerControl;
    EXPECT_EQ(listedNames(tools, c.scopes), c.want);
  }
}

TEST(MCPDispatch, ToolSchemas) {
  struct Case {
    const char* tool;
    std::string want;
  };
  const std::string none = R"({"properties":{},"required":[],"type":"object"})";
  const std::vector<Case> cases = {
      {"traverse_graph", none},
      {"execute_query_plan", none},
      {"radio_feedback", none},
      {"list_players", none},
      {"no_such_tool", none},
      {"search_library",
       R"({"properties":{"limit":{"type":"integer"},"mode":{"type":"string"},"q":{"type":"string"},"type":{"type":"string"}},"required":[],"type":"object"})"},
      {"semantic_search",
       R"({"properties":{"ids":{"items":{"type":"string"},"type":"array"},"k":{"type":"integer"},"mode":{"type":"string"},"seedId":{"type":"string"},"text":{"type":"string"},"type":{"type":"string"}},"required":[],"type":"object"})"},
      {"find_similar",
       R"({"properties":{"by":{"type":"string"},"k":{"type":"integer"},"seedId":{"type":"string"}},"required":["seedId"],"type":"object"})"},
      {"facet_browse",
       R"({"properties":{"facet":{"type":"string"},"limit":{"type":"integer"},"mode":{"type":"string"}},"required":["facet"],"type":"object"})"},
      {"get_entity",
       R"({"properties":{"id":{"type":"string"},"include":{"items":{"type":"string"},"type":"array"}},"required":["id"],"type":"object"})"},
      {"features", R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})"},
      {"build_playlist",
       R"({"properties":{"ids":{"items":{"type":"string"},"type":"array"},"intent":{"type":"string"},"length":{"type":"string"},"limit":{"type":"integer"},"probe":{"type":"string"}},"required":[],"type":"object"})"},
      {"playback",
       R"({"properties":{"action":{"type":"string"},"cmd":{"type":"string"},"ids":{"items":{"type":"string"},"type":"array"}},"required":["action"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(base::ToJSON(base::JsonValue(toolSchema(c.tool))), c.want);
  }
}

// Failures of tools/call: its params, the tool table, scopes and player
// control, each answered as the method's error.
TEST(MCPDispatch, ToolsCallErrors) {
  Service member;  // no player control
  struct Case {
    std::string params;  // "" for none
    ScopeSet scopes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ScopeSet::All(), "unexpected end of JSON input"},
      {"[1]", ScopeSet::All(), "tools/call: params must be an object"},
      {R"({"name":5})", ScopeSet::All(), "name"},
      {R"({"name":"search"})", ScopeSet::All(), "unknown tool \"search\""},
      {R"({"name":"radio_feedback"})", NewScopeSet("read"), "missing playback scope"},
      {R"({"name":"playback","arguments":{"action":"play_now","ids":["t1"]}})",
       NewScopeSet("read playback"), "player control is owner-only"},
      {R"({"name":"list_players"})", ScopeSet::All(), "player list is owner-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = handleMCP(base::Context::Background(), member, c.scopes, "tools/call",
                       base::RawJson{c.params}, "1");
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

// The result is both text and structured content when it is an object;
// a list (a traversal's paths) is only text. Arguments go to the tool as
// JSON text, absent ones as nothing.
TEST(MCPDispatch, ToolsCallResultShapes) {
  struct Case {
    std::string answer;
    std::string params;
    std::string wantCall;
    std::string wantResult;
  };
  const std::vector<Case> cases = {
      {R"({"b":[1],"a":"x"})", R"({"name":"t","arguments":{"q":"rain"}})", R"(t {"q":"rain"})",
       R"({"content":[{"text":"{\"a\":\"x\",\"b\":[1]}","type":"text"}],"structuredContent":{"a":"x","b":[1]}})"},
      {R"([{"entityIds":["a"]}])", R"({"name":"t"})", "t ",
       R"({"content":[{"text":"[{\"entityIds\":[\"a\"]}]","type":"text"}]})"},
      {"null", R"({"name":"t","arguments":null})", "t null",
       R"({"content":[{"text":"null","type":"text"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    CannedTools tools(c.answer);
    auto r = handleMCP(base::Context::Background(), tools, ScopeSet::All(), "tools/call",
                       base::RawJson{c.params}, "1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.wantResult);
    EXPECT_EQ(tools.calls, std::vector<std::string>{c.wantCall});
  }
}

class MCPEntityTest : public AgentFixture {};

// A real tool call passes the caller's visibility: a hidden entity is not
// found, a visible one comes back as structured content.
TEST_F(MCPEntityTest, GetEntityFollowsVisibility) {
  entity("t1", "music.track", "Rain");
  entity("t2", "music.track", "Snow");
  hideAllBut({"t1"});
  const auto call = [&](std::string_view id) {
    return respond(
        svc, NewScopeSet("read playback"),
        R"({"id":1,"method":"tools/call","params":{"name":"get_entity","arguments":{"id":")" +
            std::string(id) + "\"}}}");
  };
  EXPECT_EQ(call("t2"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"entity not found"}})");
  auto visible = base::ParseJson(call("t1"));
  ASSERT_TRUE(visible);
  const auto& result = visible->at("result");
  EXPECT_EQ(result.at("structuredContent").at("entity").at("id").as_string(), "t1");
  EXPECT_EQ(base::ParseJson(result.at("content").at(0).at("text").as_string())
                ->at("entity")
                .at("id")
                .as_string(),
            "t1");
}

}  // namespace mcp_dispatch
}  // namespace
}  // namespace orvane::agentapi
