// The MCP server over its input stream: the bytes are what the agent sends
// (Content-Length framed JSON-RPC messages); serving ends where the input
// does or at the first error that ends it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/orvaned/mcp.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string bytes(fuzz::AsText(data, size));

  {
    std::istringstream in(bytes);
    while (orvaned::readMCPMessage(in)) {
    }
  }

  std::istringstream in(bytes);
  std::ostringstream out;
  orvaned::NoAgentTools tools;
  (void)orvaned::serveMCPStdio(base::Context::Background(), in, out, tools,
                               orvaned::NewScopeSet("read playback"), "0.0.0-fuzz");
  return 0;
}
