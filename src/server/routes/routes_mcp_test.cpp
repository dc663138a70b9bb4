// The MCP routes through their handlers over the real access control: the
// status codes of POST /mcp, the tools as the caller's policy and scopes
// allow them, and the event stream's start, keep-alive, end and limits.
#include "server/routes/routes_mcp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/routes/routes_playstate_test_fixture.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using http::Request;
using routes::MCPRoutes;

namespace mcp_routes_test {

using testing::kPatience;
using testing::MakeRequest;
using testing::ResponseRecorder;

// A response writer for a handler on another thread: the test waits for
// the text it expects; writes fail once the client has "gone".
class StreamWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
    cv_.notify_all();
  }
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (gone_) return base::Error::New("client gone");
    if (status_ == 0) status_ = 200;
    body_.append(data);
    cv_.notify_all();
    return {};
  }
  base::Error Flush() override { return {}; }
  int status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  int64_t bytesWritten() const override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(body_.size());
  }
  bool headerWritten() const override { return status() != 0; }

  // Waits until the body holds text n times; false at the safety net.
  bool waitFor(std::string_view text, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return occurrences(text) >= n; });
  }
  // Waits until a status was written and answers it (0 at the safety net).
  int waitStatus() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return status_ != 0; });
    return status_;
  }
  void goAway() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  int occurrences(std::string_view text) const {
    int n = 0;
    for (auto at = body_.find(text); at != std::string::npos; at = body_.find(text, at + 1)) ++n;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  http::Headers header_;
  int status_ = 0;  // guarded by mu_
  bool gone_ = false;
  std::string body_;
};

// A tool service that lists every tool its caller's policy allows, made
// the way the server makes it: player control only with access to every
// library.
class PolicyTools final : public agentapi::AgentToolService {
 public:
  explicit PolicyTools(bool all) { service_.AllowPlayerControl = all; }
  std::vector<agentapi::Tool> ListTools(const agentapi::ScopeSet& scopes) override {
    return service_.ListTools(scopes);
  }
  base::Result<base::JsonValue> Call(const base::Context& ctx, std::string_view name,
                                     const base::RawJson& arguments,
                                     const agentapi::ScopeSet& scopes) override {
    return service_.Call(ctx, name, arguments, scopes);
  }

 private:
  agentapi::Service service_;
};

class MCPRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    routes_ = makeRoutes(std::chrono::seconds(25));
  }

  std::unique_ptr<MCPRoutes> makeRoutes(base::Duration keepAlive) {
    return std::make_unique<MCPRoutes>(MCPRoutes::Services{
        .access = access_.get(),
        .tools =
            [this](const Request&, const access::AccessPolicy& policy) {
              ++made_;
              return std::make_unique<PolicyTools>(policy.All);
            },
        // The console has every scope; a session the words it names in
        // its scope text.
        .scopes =
            [](const Request& r) {
              auto session = http::AuthenticatedSessionFrom(r.ctx);
              return session ? agentapi::NewScopeSet(session->scope) : agentapi::ScopeSet::All();
            },
        .version = "9.9.9",
        .keepAlive = keepAlive});
  }

  static Request withScope(Request r, const std::string& user, const std::string& scope) {
    r.ctx = http::WithSession(
        r.ctx, auth::Session{.id = "s-" + user + "-" + scope, .userId = user, .scope = scope});
    return r;
  }

  ResponseRecorder post(Request r) {
    ResponseRecorder w;
    routes_->mcpHTTP(w, r);
    return w;
  }

  // The tool names of a tools/list answer.
  static std::vector<std::string> toolNames(const ResponseRecorder& w) {
    std::vector<std::string> out;
    auto v = base::ParseJson(w.body());
    if (!v) return out;
    for (const auto& t : v->at("result").at("tools").as_array()) {
      out.emplace_back(t.at("name").as_string());
    }
    return out;
  }

  int made_ = 0;
  std::unique_ptr<MCPRoutes> routes_;
};

TEST_F(MCPRoutesTest, PostStatusCodes) {
  const std::string parseError =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
      "\n";
  // One request whose value does not end within the bytes read.
  const std::string cut = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                          std::string(routes::kMaxMCPBodyBytes, 'x') + "\"}}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n"},
      {"text id", R"({"jsonrpc":"2.0","id":"7","method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":"7","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"quorvex","version":"9.9.9"}}})"
       "\n"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/call"})", 202, ""},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       400, parseError},
      {"empty", "", 400, parseError},
      {"cut at the limit", cut, 400, parseError},
      {"no params", R"({"jsonrpc":"2.0","id":0,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"unexpected end of JSON input"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(console("POST", "/mcp", c.body));
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.want);
    if (c.status != 202) {
      EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
    }
  }
  // None of these needed the tool service.
  EXPECT_EQ(made_, 0);
}

// A refused policy is a plain error object, before the body is looked at.
TEST_F(MCPRoutesTest, RefusedCallerGetsPlainError) {
  for (const std::string& body : {std::string(R"({"id":1,"method":"ping"})"), std::string("[")}) {
    auto w = post(memberOf("nobody", "POST", "/mcp", body));
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(json(w).at("error").as_string(), "access denied");
  }
  StreamWriter w;
  Request r = memberOf("nobody", "GET", "/mcp");
  routes_->mcpSSE(w, r);
  EXPECT_EQ(w.status(), 403);
}

// The tools follow the caller: the member "ana" (access to libA only) with
// a paired device's scopes, the console, and a session that may only read.
TEST_F(MCPRoutesTest, ToolsFollowPolicyAndScopes) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    const char* name;
    Request r;
    std::size_t count;
    bool players;
  };
  std::vector<Case> cases;
  cases.push_back({"member device",
                   withScope(MakeRequest("POST", "/mcp", list), "ana", "read playback"), 10,
                   false});
  cases.push_back({"console", console("POST", "/mcp", list), 12, true});
  cases.push_back(
      {"read only", withScope(MakeRequest("POST", "/mcp", list), "ana", "READ"), 9, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(std::move(c.r));
    ASSERT_EQ(w.code(), 200) << w.body();
    const auto names = toolNames(w);
    EXPECT_EQ(names.size(), c.count);
    EXPECT_EQ(std::count(names.begin(), names.end(), "playback"), c.players ? 1 : 0);
  }
  auto w = post(withScope(
      MakeRequest(
          "POST", "/mcp",
          R"({"id":2,"method":"tools/call","params":{"name":"playback","arguments":{"action":"play_now"}}})"),
      "ana", "read playback"));
  EXPECT_EQ(
      w.body(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"player control is owner-only"}})"
      "\n");
}

// A stream runs on its own thread until its context ends or its client
// goes.
struct OpenStream {
  base::CancelableContext ctx;
  StreamWriter w;
  std::thread handler;

  OpenStream(MCPRoutes& routes, Request r) : ctx(base::WithCancel(r.ctx)) {
    r.ctx = ctx.ctx;
    handler = std::thread([&routes, this, r = std::move(r)]() mutable { routes.mcpSSE(w, r); });
  }
  ~OpenStream() { end(); }
  void end() {
    ctx.cancel();
    if (handler.joinable()) handler.join();
  }
};

TEST_F(MCPRoutesTest, StreamStartsWithEndpointAndKeepsAlive) {
  auto routes = makeRoutes(std::chrono::milliseconds(1));
  OpenStream s(*routes, console("GET", "/mcp"));
  ASSERT_TRUE(s.w.waitFor(": keepalive\n\n", 2)) << s.w.body();
  EXPECT_EQ(s.w.status(), 200);
  EXPECT_TRUE(s.w.body().starts_with("event: endpoint\ndata: /mcp\n\n: keepalive\n\n"))
      << s.w.body();
  const auto& h = s.w.header();
  EXPECT_EQ(h.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(h.Get("X-Accel-Buffering"), "no");
  // The client goes: the next keep-alive fails and the handler returns.
  s.w.goAway();
  s.handler.join();
}

// The context's end (the server's shutdown, a reset connection) ends a
// stream long before its next keep-alive.
TEST_F(MCPRoutesTest, ContextEndEndsStream) {
  OpenStream s(*routes_, console("GET", "/mcp"));
  ASSERT_TRUE(s.w.waitFor("event: endpoint\ndata: /mcp\n\n"));
  s.ctx.cancel();
  s.handler.join();
  EXPECT_EQ(s.w.body(), "event: endpoint\ndata: /mcp\n\n");
}

TEST_F(MCPRoutesTest, StreamLimits) {
  const auto session = [](int n) {
    return withScope(MakeRequest("GET", "/mcp"), "ana", "read s" + std::to_string(n));
  };
  const auto refused = [&](Request r) {
    StreamWriter w;
    routes_->mcpSSE(w, r);  // a refusal returns at once
    return w.status() == 429 && w.body().find(routes::kTooManyMCPStreams) != std::string::npos;
  };
  std::vector<std::unique_ptr<OpenStream>> open;
  const auto start = [&](Request r) {
    open.push_back(std::make_unique<OpenStream>(*routes_, std::move(r)));
    ASSERT_TRUE(open.back()->w.waitFor("event: endpoint"));
  };
  // Two of the console's, then a third is refused while another caller
  // may still open one.
  start(console("GET", "/mcp"));
  start(console("GET", "/mcp"));
  EXPECT_TRUE(refused(console("GET", "/mcp")));
  start(session(1));
  start(session(1));
  EXPECT_TRUE(refused(session(1)));
  for (int n = 2; n <= 4; ++n) start(session(n));
  ASSERT_EQ(open.size(), routes::kMaxMCPStreams - 1);
  start(session(5));
  // Eight in all: no caller may open another, not even a new one.
  EXPECT_TRUE(refused(session(6)));
  // An ended stream gives its place back, in all and to its caller.
  open.front()->end();
  start(console("GET", "/mcp"));
  EXPECT_TRUE(refused(session(6)));
}

}  // namespace mcp_routes_test
}  // namespace orvane::server
