// The host of WebAssembly plug-ins: loading a plug-in's module file and
// running one export of it per call, JSON in and bytes out, with the host
// functions "fetch", "plugin_read" and "log" of the module "quorvex", each
// guarded by the plug-in's permissions.
//
// Each call runs in a child process of its own, the runner program
// (orvane-wasm-runner), which compiles the module afresh, runs it on an
// interpreter and asks this process for every host function through
// frames on its standard input and output (wasm_frame.h). The child has an
// address-space and a CPU-time limit, an empty environment, "/" as its
// folder, no descriptors but the three standard ones, can never gain
// privileges, and gives up all system calls but reading, writing and memory
// management once the module is compiled. The call's time-out, or the end
// of the caller's context, kills its process group.
//
// Thread safety: calls may run at the same time from any threads; they
// share only the module bytes (read only) and the WASMRunners slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/httpclient.h"
#include "server/plugins/manifest.h"

namespace orvane::server::plugins {

// Limits of a call (all inclusive).
inline constexpr int64_t kMaxWASMModuleBytes = 16777216;
inline constexpr std::size_t kMaxWASMInputBytes = 1048576;
inline constexpr std::size_t kMaxWASMOutputBytes = 4194304;
inline constexpr int64_t kMaxWASMHostResultBytes = 3145728;
inline constexpr std::size_t kMaxWASMFetchesPerCall = 32;
inline constexpr std::size_t kMaxWASMLogLinesPerCall = 64;
// The time-out of the guarded client a call builds when it is given none.
inline constexpr std::chrono::milliseconds kWASMFetchTimeout{12000};
// The runner's address-space limit.
inline constexpr uint64_t kWASMRunnerAddressSpace = uint64_t{512} << 20;

// The runner program's name; the server installs it beside its own
// executable.
inline constexpr std::string_view kWASMRunnerProgram = "orvane-wasm-runner";
// The runner beside the executable at executablePath.
std::string wasmRunnerBeside(std::string_view executablePath);

struct WASMRunnerOptions {
  // The runner program (orvane-wasm-runner), by path.
  std::string runnerPath;
  // How many runners may run at once; 0 for one per processor core.
  int slots = 0;
};

// The runner program and the bound on concurrent runners: a call waits for
// a free slot (or the end of its context) before it starts its child. One
// object serves the whole server; it must outlive every call using it.
class WASMRunners {
 public:
  explicit WASMRunners(WASMRunnerOptions options);
  WASMRunners(const WASMRunners&) = delete;
  WASMRunners& operator=(const WASMRunners&) = delete;

  const std::string& runnerPath() const { return options_.runnerPath; }
  int slots() const { return options_.slots; }

  // Takes a slot, waiting while all are taken; ctx.Err() when ctx ends first.
  base::Error acquire(const base::Context& ctx);
  void release();

 private:
  WASMRunnerOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;  // guarded by mu_
};

// The bytes of the plug-in's module file (entry "wasm"): "wasm plugin
// requires wasm permission", "wasm path is not confined", "wasm path
// escapes plugin directory", or readSmallFile's errors (16 MiB cap).
base::Result<std::string> loadWASMModule(const Plugin& plugin);

// One call of the export exportName with inputJSON (at most 1 MiB, else
// "wasm input too large"): the output bytes (possibly empty), or the
// call's one error. client is the guarded client of the call's fetches;
// null: a new guarded client (kWASMFetchTimeout) for this call.
base::Result<std::string> runWASMCall(const base::Context& ctx, WASMRunners& runners,
                                      std::string_view module, std::string_view exportName,
                                      std::string_view inputJSON, const Plugin& plugin,
                                      std::chrono::milliseconds timeout,
                                      httpclient::Client* client = nullptr);

// runWASMCall with the input value encoded as JSON here.
template <typename T>
base::Result<std::string> runWASMJSON(const base::Context& ctx, WASMRunners& runners,
                                      std::string_view module, std::string_view exportName,
                                      const T& input, const Plugin& plugin,
                                      std::chrono::milliseconds timeout,
                                      httpclient::Client* client = nullptr) {
  const std::string json = base::ToJSON(input);
  return runWASMCall(ctx, runners, module, exportName, json, plugin, timeout, client);
}

// A log text as written: control characters (and DEL) as "\xNN".
std::string escapeWASMLogText(std::string_view text);

}  // namespace orvane::server::plugins
