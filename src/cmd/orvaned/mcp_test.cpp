#include "cmd/orvaned/mcp.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::orvaned {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace mcp {

// The length counts bytes, not characters. Expected outputs use this helper too, because
// writeMCPMessage emits the same header; frame("") is a valid frame of length 0.
std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Every body readMCPMessage yields from input, and the error that ended it.
std::pair<std::vector<std::string>, base::Error> readAll(const std::string& input) {
  std::istringstream in(input);
  std::vector<std::string> bodies;
  while (true) {
    auto body = readMCPMessage(in);
    if (!body) return {bodies, body.error()};
    bodies.push_back(*body);
  }
}

TEST(MCPFraming, ReadTable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> bodies;
    std::string err;  // "" for the end of input
  };
  // In the third case 99 is replaced by 2, since the last length wins and the name and value are
  // trimmed around the colon. A length of -1 parses as a number but is then reported as missing,
  // while "1e3" fails because parsing stops at the "e". The oversize length is one byte over 16 *
  // 1024 * 1024. Input that stops inside a header, a header block or a body counts as ended input,
  // not as a malformed message.
  const std::vector<Case> cases = {
      {"one frame", frame("{}"), {"{}"}, ""},
      {"two frames in one read, any header case, bare line feeds",
       "content-length: 2\n\n{}CONTENT-LENGTH:3\n\n[1]",
       {"{}", "[1]"},
       ""},
      {"other headers ignored, the last length counts",
       "X-Trace: a:b\r\nContent-Length: 99\r\n Content-Length : 2 \r\n\r\n{}",
       {"{}"},
       ""},
      {"empty body", frame(""), {""}, ""},
      {"partial header line", "Content-Len", {}, ""},
      {"header block cut off", "Content-Length: 2\r\n", {}, ""},
      {"body cut off", "Content-Length: 10\r\n\r\n{}", {}, ""},
      {"missing length", "X-Other: 1\r\n\r\n{}", {}, "missing Content-Length"},
      {"negative length", "Content-Length: -1\r\n\r\n", {}, "missing Content-Length"},
      {"length not a number", "Content-Length: 1e3\r\n\r\n", {}, "invalid Content-Length \"1e3\""},
      {"oversize",
       "Content-Length: 16777217\r\n\r\n",
       {},
       "message too large: Content-Length 16777217 exceeds 16777216"},
      {"over-long header line",
       std::string(9000, 'x') + "\r\n\r\n",
       {},
       "header line longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bodies, err] = readAll(c.input);
    EXPECT_EQ(bodies, c.bodies);
    if (c.err.empty()) {
      EXPECT_TRUE(err.Is(kErrMCPInputEnded)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

TEST(MCPFraming, OversizeIsRefusedUnread) {
  // About 100 GB is announced, so the bound has to be checked before the body string is allocated.
  std::istringstream in("Content-Length: 99999999999\r\n\r\nbody-bytes");
  std::ostringstream out;
  NoAgentTools tools;
  auto err = serveMCPStdio(base::Context::Background(), in, out, tools, NewScopeSet("read"), "1.0");
  // The sentinel must still be recognised after wrapping, though the message now carries the
  // actual numbers.
  EXPECT_TRUE(err.Is(kErrMCPMessageTooLarge)) << err.message();
  const std::string body =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"message too large: Content-Length 99999999999 exceeds 16777216"}})";
  EXPECT_EQ(out.str(), frame(body));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "body-bytes");  // nothing of the frame's body was read
}

TEST(MCPServe, AnswersInOrder) {
  // Ten requests give eight answers: the notification and the null id are passed over in silence.
  // The ids 0 and "" are answered, so it is the presence of an id that counts, not its value. An
  // empty body, an array and a numeric method each give a parse error, and serving goes on after
  // them.
  std::string input = frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})") +
                      frame(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") +
                      frame(R"({"jsonrpc":"2.0","id":null,"method":"ping"})") +
                      frame(R"({"jsonrpc":"2.0","id":0,"method":"ping"})") + frame("") +
                      frame("[1,2]") + frame(R"({"id":"","method":"tools/list"})") +
                      frame(R"({"id":{"b":1,"a":"<x>"},"method":"tools/call"})") +
                      frame(R"({"id":2.5,"method":"tools/call","params":{"name":"search"}})") +
                      frame(R"({"id":3,"method":5})");
  std::istringstream in(input);
  std::ostringstream out;
  NoAgentTools tools;
  auto err =
      serveMCPStdio(base::Context::Background(), in, out, tools, NewScopeSet("READ"), "1.2.3");
  EXPECT_TRUE(err.Is(kErrMCPInputEnded));
  const std::string parseError =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";
  // An object id comes back re-serialised: its keys are sorted and "<" and ">" are escaped. The
  // call without params fails as a tool error (-32000) that still carries its id, whereas parse
  // errors carry none.
  const std::string want =
      frame(
          R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"quorvex","version":"1.2.3"}}})") +
      frame(R"({"jsonrpc":"2.0","id":0,"result":{}})") + frame(parseError) + frame(parseError) +
      frame(R"({"jsonrpc":"2.0","id":"","result":{"tools":[]}})") +
      frame(
          R"({"jsonrpc":"2.0","id":{"a":"\u003cx\u003e","b":1},"error":{"code":-32000,"message":"unexpected end of JSON input"}})") +
      frame(
          R"({"jsonrpc":"2.0","id":2.5,"error":{"code":-32000,"message":"unknown tool \"search\""}})") +
      frame(parseError);
  EXPECT_EQ(out.str(), want);
}

// Lines of JSON and Content-Length frames, as the next byte says.
TEST(MCPFraming, LinesAndFrames) {
  // Stray line ends must be skipped before the framing is chosen; otherwise one would read as an
  // empty header block and fail with a missing length. The carriage return ending the first line
  // is dropped from its body. The final line has no line feed, so it is discarded as ended input.
  std::istringstream in("\r\n{\"id\":1}\r\n" + frame("[2]") + "\n\n{\"id\":3}\n{\"cut\"");
  std::vector<std::pair<std::string, bool>> got;
  base::Error end;
  while (true) {
    auto msg = readMCPInput(in);
    if (!msg) {
      end = msg.error();
      break;
    }
    got.emplace_back(msg->body, msg->line);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {R"({"id":1})", true}, {"[2]", false}, {R"({"id":3})", true}}));
  EXPECT_TRUE(end.Is(kErrMCPInputEnded)) << end.message();
}

// A tool whose answer is a list, as a traversal's is.
class ListTool final : public AgentToolService {
 public:
  std::vector<agentapi::Tool> ListTools(const ScopeSet&) override {
    return {{"paths", "Paths.", "read"}};
  }
  base::Result<base::JsonValue> Call(const base::Context&, std::string_view, const base::RawJson&,
                                     const ScopeSet&) override {
    return base::ParseJson(R"([{"entityIds":["a"]}])");
  }
};

// Each answer takes its request's framing; a line over the bound is
// refused and the next line is served; a list answer has no structured
// content.
TEST(MCPServe, LinesAreAnsweredAsLines) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"paths"}})";
  // The second line is 16777218 bytes long, two over the bound. Its tail is discarded up to the
  // line feed, so the call after it is read from its first byte.
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n{" +
                            std::string(kMaxMCPMessageBytes, ' ') + "}\n" + call + "\n" +
                            frame(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::istringstream in(input);
  std::ostringstream out;
  ListTool tools;
  auto err = serveMCPStdio(base::Context::Background(), in, out, tools, NewScopeSet("read"), "1");
  EXPECT_TRUE(err.Is(kErrMCPInputEnded)) << err.message();
  // The last answer is framed again, which shows that the framing is chosen anew for each message
  // and does not stick after lines.
  const std::string want =
      std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})") + "\n" +
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"message too large: line exceeds 16777216 bytes"}})" +
      "\n" +
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"[{\"entityIds\":[\"a\"]}]","type":"text"}]}})" +
      "\n" + frame(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(out.str(), want);
}

// tools/list names each tool's parameters, as the HTTP transport does.
TEST(MCPServe, ToolsListCarriesSchemas) {
  // The line feed is needed: without it the request would count as cut off and get no answer.
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\n");
  std::ostringstream out;
  agentapi::Service tools;
  auto err = serveMCPStdio(base::Context::Background(), in, out, tools, NewScopeSet("read"), "1");
  EXPECT_TRUE(err.Is(kErrMCPInputEnded)) << err.message();
  auto answer = base::ParseJson(out.str());
  ASSERT_TRUE(answer) << out.str();
  const auto& listed = answer->at("result").at("tools").as_array();
  // An exact count, so adding or removing a listed tool means changing it here.
  ASSERT_EQ(listed.size(), 9u);
  const auto entity = std::find_if(listed.begin(), listed.end(), [](const base::JsonValue& t) {
    return t.at("name").as_string() == "get_entity";
  });
  // Must stop the test on failure, because the iterator is dereferenced next.
  ASSERT_NE(entity, listed.end());
  // Compared as text, so the order of the serialised keys matters as well as their values.
  EXPECT_EQ(
      base::ToJSON(entity->at("inputSchema")),
      R"({"properties":{"id":{"type":"string"},"include":{"items":{"type":"string"},"type":"array"}},"required":["id"],"type":"object"})");
}

TEST(MCPServe, ScopesAndFirstNonEmpty) {
  // Scope names are split at spaces and tabs and lower-cased, so "Read" and "read" grant the same
  // scope.
  EXPECT_EQ(NewScopeSet("  Read \tPLAYBACK "), (ScopeSet{"playback", "read"}));
  EXPECT_EQ(firstNonEmptyMain({"  ", " read ", "x"}), "read");
  EXPECT_EQ(firstNonEmptyMain({" ", ""}), "");
}

}  // namespace mcp
}  // namespace
}  // namespace orvane::orvaned
