// The MCP routes: one JSON-RPC request per POST, and the keep-alive event
// stream.
#include "server/routes/routes_mcp.h"

#include <utility>

#include "agentapi/mcp.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// The caller's tool service, made at its first use: initialize and ping
// need none.
class McpLazyTools final : public agentapi::AgentToolService {
 public:
  McpLazyTools(const MCPRoutes::ToolServiceFactory& factory, const Request& r,
               const access::AccessPolicy& policy)
      : factory_(factory), r_(r), policy_(policy) {}

  std::vector<agentapi::Tool> ListTools(const agentapi::ScopeSet& scopes) override {
    return tools().ListTools(scopes);
  }
  base::Result<base::JsonValue> Call(const base::Context& ctx, std::string_view name,
                                     const base::RawJson& arguments,
                                     const agentapi::ScopeSet& scopes) override {
    return tools().Call(ctx, name, arguments, scopes);
  }

 private:
  agentapi::AgentToolService& tools() {
    if (!made_) made_ = factory_(r_, policy_);
    return *made_;
  }

  const MCPRoutes::ToolServiceFactory& factory_;
  const Request& r_;
  const access::AccessPolicy& policy_;
  std::unique_ptr<agentapi::AgentToolService> made_;
};

// Whose streams count together: one session, the local console, or (for
// a caller with neither) every such caller.
std::string mcpStreamCaller(const Request& r) {
  const http::CallerIdentity id = http::CallerIdentityFrom(r.ctx);
  if (id.console) return "console";
  return "session:" + id.sessionId;
}

}  // namespace

MCPRoutes::MCPRoutes(Services s) : access_(*s.access), s_(std::move(s)) {}

void MCPRoutes::mcpHTTP(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  auto req = agentapi::decodeMCPRequest(r.Body(kMaxMCPBodyBytes));
  if (!req) {
    writeJSONBody(
        w, 400,
        agentapi::mcpErrorText(nullptr, agentapi::kMCPParseError, agentapi::kMCPParseErrorMessage));
    return;
  }
  // A notification (the client's notice that initialisation is complete,
  // among others) is accepted unhandled.
  if (!req->id) {
    w.WriteHeader(202);
    return;
  }
  McpLazyTools tools(s_.tools, r, *policy);
  writeJSONBody(w, 200, agentapi::answerMCP(r.ctx, tools, s_.scopes(r), *req, s_.version));
}

void MCPRoutes::mcpSSE(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string caller = mcpStreamCaller(r);
  if (!openStream(caller)) {
    writeErr(w, 429, kTooManyMCPStreams);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // A failed write means the client went away.
  const auto send = [&w](std::string_view text) {
    if (base::Error err = w.Write(text)) return false;
    return !w.Flush();
  };
  if (send("event: endpoint\ndata: /mcp\n\n")) {
    while (!r.ctx.WaitFor(s_.keepAlive)) {
      if (!send(": keepalive\n\n")) break;
    }
  }
  closeStream(caller);
}

bool MCPRoutes::openStream(const std::string& caller) {
  std::lock_guard lock(mu_);
  std::size_t& mine = callers_[caller];
  if (streams_ >= kMaxMCPStreams || mine >= kMaxMCPStreamsPerCaller) {
    if (mine == 0) callers_.erase(caller);
    return false;
  }
  ++mine;
  ++streams_;
  return true;
}

void MCPRoutes::closeStream(const std::string& caller) {
  std::lock_guard lock(mu_);
  --streams_;
  if (auto it = callers_.find(caller); it != callers_.end() && --it->second == 0) {
    callers_.erase(it);
  }
}

}  // namespace orvane::server::routes
