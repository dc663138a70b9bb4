// The `mcp` subcommand: a Model Context Protocol server over standard input
// and output. Each message is JSON-RPC 2.0, either one JSON text per line
// (as MCP clients send them) or framed by a header block with
// Content-Length; each answer takes its request's framing, and requests
// are answered strictly one after another.
// Standard output carries only protocol messages.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentapi/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/orvaned/config.h"

namespace orvane::graph {
class Store;
}

namespace orvane::orvaned {

// The agent tools are agentapi's; these names keep the server's own code
// short.
using agentapi::AgentToolService;
using agentapi::NewScopeSet;
using agentapi::ScopeSet;

// No tool at all: the list is empty and every call names an unknown tool
// (what runMCP serves until it is given an agentapi::Service).
class NoAgentTools final : public AgentToolService {
 public:
  std::vector<agentapi::Tool> ListTools(const ScopeSet&) override { return {}; }
  base::Result<base::JsonValue> Call(const base::Context&, std::string_view name,
                                     const base::RawJson&, const ScopeSet&) override;
};

// The largest body accepted; a frame announcing more is refused without
// reading (or allocating) its body, and serving ends.
inline constexpr int64_t kMaxMCPMessageBytes = 16 * 1024 * 1024;
// The longest header line accepted.
inline constexpr std::size_t kMaxMCPHeaderLine = 8 * 1024;

// The input ended, between messages or inside one.
extern const base::Error kErrMCPInputEnded;
extern const base::Error kErrMCPMessageTooLarge;
// A line-framed message over kMaxMCPMessageBytes (its rest was passed over).
extern const base::Error kErrMCPLineTooLarge;

// One message as it came: its body, and whether it was a line of its own
// (the framing its answer takes).
struct MCPMessage {
  std::string body{};
  bool line = false;
};

// The next message: one whose first byte is "{" is a line of JSON (read to
// its line end, at most kMaxMCPMessageBytes, else kErrMCPLineTooLarge);
// any other is a Content-Length frame (readMCPMessage). Line ends between
// messages are skipped. Errors: kErrMCPInputEnded and readMCPMessage's.
base::Result<MCPMessage> readMCPInput(std::istream& in);

// One message body: header lines up to an empty line, then exactly
// Content-Length bytes. Errors: kErrMCPInputEnded, "missing Content-Length",
// an invalid length, kErrMCPMessageTooLarge, an over-long header line.
base::Result<std::string> readMCPMessage(std::istream& in);
// Writes "Content-Length: N\r\n\r\n" and the body, then flushes.
base::Error writeMCPMessage(std::ostream& out, std::string_view body);
// Writes the body and a line feed, then flushes.
base::Error writeMCPLine(std::ostream& out, std::string_view body);

// Reads, answers (agentapi::answerMCP) and writes until an error ends it;
// returns that error.
base::Error serveMCPStdio(const base::Context& ctx, std::istream& in, std::ostream& out,
                          AgentToolService& tools, const ScopeSet& scopes,
                          std::string_view version);

// The first text whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmptyMain(const std::vector<std::string>& texts);

// The model an embedding endpoint is asked for when none is configured.
inline constexpr std::string_view kMCPDefaultModel = "local-audio-dsp";

// The text-embedding endpoint of the subcommand's ranking engine.
struct MCPEmbedding {
  std::string endpoint{};  // blank: no embedder
  std::string apiKey{};
  std::string model{};
};

// Each of the settings "embedding_endpoint", "embedding_api_key" and
// "embedding_model", trimmed, else (missing, blank or unreadable) the
// trimmed QUORVEX_EMBEDDING_ENDPOINT, QUORVEX_EMBEDDING_API_KEY or
// QUORVEX_EMBEDDING_MODEL; the model kMCPDefaultModel when both are blank.
MCPEmbedding mcpEmbeddingConfig(const base::Context& ctx, graph::Store& store);

// The subcommand: opens the catalogue, serves the agent tools (ranked by
// the engine, with the embedder when an endpoint is configured) on
// standard input and output, and returns the exit status.
int runMCP(const Config& cfg);

}  // namespace orvane::orvaned
