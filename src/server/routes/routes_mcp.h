// The agent tools for Model Context Protocol clients over HTTP at /mcp:
// POST /mcp takes one JSON-RPC 2.0 request per HTTP request and answers it
// in the response (agentapi::handleMCP); GET /mcp opens an event stream
// that names the posting endpoint and then only keeps the connection
// alive. The transport keeps no session: every POST is served with the
// caller's current policy and scopes.
//
// Access: neither route carries a route gate; each asks the access policy
// itself (500 with its message, 403 "access denied", as {"error": ...}
// objects, not JSON-RPC messages).
//
// Thread safety: every handler is safe from any thread at once; the
// stream counts are guarded by mu_. A stream occupies its handler's
// thread until the client goes or the request context ends (the server's
// shutdown ends it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentapi/service.h"
#include "base/time.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::server::routes {

// The most body bytes of a POST that are read.
inline constexpr std::size_t kMaxMCPBodyBytes = 2 * 1024 * 1024;
// Open event streams: in all, and of one caller (one session, or the
// local console).
inline constexpr std::size_t kMaxMCPStreams = 8;
inline constexpr std::size_t kMaxMCPStreamsPerCaller = 2;
// The refusal of a stream over either limit (429).
inline constexpr std::string_view kTooManyMCPStreams = "too many event streams";

class MCPRoutes {
 public:
  // The tool service of one request for its caller under the policy
  // requirePolicy gave.
  using ToolServiceFactory = std::function<std::unique_ptr<agentapi::AgentToolService>(
      const http::Request&, const access::AccessPolicy&)>;
  // The caller's agent scopes (All() for the local console).
  using ScopeReader = std::function<agentapi::ScopeSet(const http::Request&)>;

  // access must outlive this object.
  struct Services {
    const access::AccessControl* access = nullptr;
    ToolServiceFactory tools{};
    ScopeReader scopes{};
    std::string version{};  // the server's version text, for initialize
    // The pause between two keep-alive comments of a stream.
    base::Duration keepAlive = std::chrono::seconds(25);
  };
  explicit MCPRoutes(Services s);
  MCPRoutes(const MCPRoutes&) = delete;
  MCPRoutes& operator=(const MCPRoutes&) = delete;

  // POST /mcp: reads at most kMaxMCPBodyBytes and decodes the first JSON
  // value. 400 {"jsonrpc":"2.0","error":{"code":-32700,"message":"parse
  // error"}} when that is not one request object (an empty or invalid
  // body, a batch array, a value cut at the limit); 202 with an empty body
  // for a notification (no id, or a null id); else 200 with the response
  // echoing the id, its result or its error (-32000). The tool service is
  // made only when a method uses it.
  void mcpHTTP(http::ResponseWriter& w, http::Request& r);
  // GET /mcp: 200 text/event-stream (no-cache, X-Accel-Buffering no), the
  // event "event: endpoint\ndata: /mcp\n\n" at once, then ": keepalive\n\n"
  // every keepAlive until a write fails or the request context ends. 429
  // kTooManyMCPStreams when kMaxMCPStreams streams are open, or
  // kMaxMCPStreamsPerCaller of this caller.
  void mcpSSE(http::ResponseWriter& w, http::Request& r);

 private:
  // Takes a stream place for the caller; false when a limit is reached.
  bool openStream(const std::string& caller);
  void closeStream(const std::string& caller);

  const access::AccessControl& access_;
  const Services s_;

  std::mutex mu_;
  std::size_t streams_ = 0;                     // guarded by mu_
  std::map<std::string, std::size_t> callers_;  // open streams by caller; guarded by mu_
};

}  // namespace orvane::server::routes
