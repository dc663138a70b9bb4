// The Model Context Protocol over the agent tools, apart from any
// transport: the JSON-RPC 2.0 request decoder, the response writer, the
// input schemas of the tools and the method dispatch. The standard-input
// server and the HTTP routes frame messages their own way and share
// everything here.
//
// Thread safety: free functions over their arguments; the tool service is
// called on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentapi/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvane::agentapi {

// The protocol version both transports announce.
inline constexpr std::string_view kMCPProtocolVersion = "2025-03-26";

// JSON-RPC error codes: a body that is not one request object, a message
// the transport refused (too large), and every failure of a method.
inline constexpr int64_t kMCPParseError = -32700;
inline constexpr int64_t kMCPInvalidRequest = -32600;
inline constexpr int64_t kMCPMethodError = -32000;

inline constexpr std::string_view kMCPParseErrorMessage = "parse error";

// One decoded request. JSON members (names matched without regard to
// case): jsonrpc (text, not checked), id (any value), method (text),
// params (any value, kept as its JSON text).
struct MCPRequest {
  std::optional<base::JsonValue> id{};  // absent or null: a notification
  std::string method{};
  base::RawJson params{};  // empty when absent
};

// The first JSON value of body as a request; whatever follows it is not
// read. Nullopt when that value is missing, invalid, cut short or not an
// object (a batch array among them), or when jsonrpc or method is there
// with a type other than text (null counts as absent).
std::optional<MCPRequest> decodeMCPRequest(std::string_view body);

// {"jsonrpc":"2.0","id":id,"result":result}; result is JSON text. A
// numeric id is written back as the double it was read as.
std::string mcpResultText(const base::JsonValue& id, std::string_view result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}, the
// id left out when null.
std::string mcpErrorText(const base::JsonValue* id, int64_t code, std::string_view message);

// The input schema of the tool: {"type":"object","properties":{...},
// "required":[...]}, each property {"type":"string"|"integer"}, a list
// {"type":"array","items":{"type":"string"}}. A name outside the tool table
// gets empty properties and an empty required list.
base::JsonObject toolSchema(std::string_view name);

// The result JSON text of one method, or its error (answered with
// kMCPMethodError):
//   initialize  protocolVersion, serverInfo {name "quorvex", version},
//               capabilities {tools {}}; params not read
//   ping        {}
//   tools/list  {"tools":[{name, description, inputSchema}]} for the tools
//               tools.ListTools(scopes) allows, in its order
//   tools/call  params {name, arguments}: {"content":[{"type":"text",
//               "text": the result as compact JSON}], "structuredContent":
//               the result} (left out when the result is not an object).
//               Errors: "unexpected end of JSON input" without params,
//               "tools/call: params must be an object", the member
//               decoder's, and Call's.
// Any other method: "unsupported MCP method".
base::Result<std::string> handleMCP(const base::Context& ctx, AgentToolService& tools,
                                    const ScopeSet& scopes, std::string_view method,
                                    const base::RawJson& params, std::string_view version);

// The whole response to a request that has an id: handleMCP's result, or
// its error with kMCPMethodError.
std::string answerMCP(const base::Context& ctx, AgentToolService& tools, const ScopeSet& scopes,
                      const MCPRequest& req, std::string_view version);

}  // namespace orvane::agentapi
