// Processor plug-ins: one run of a plug-in of the type "processor" over one
// analysed file. A processor is either a WebAssembly module (entry.wasm)
// or an executable in the plug-in's folder (entry.sidecar); both take the
// file's analysis request as JSON and answer the observations they made.
//
// A sidecar runs with the plug-in's folder as its working directory, the
// usual child environment of proc (PATH, LANG, HOME, TMPDIR: none of the
// server's keys), no descriptor of the server but its three standard ones
// and no way to gain privileges. Its process group is killed at the run's
// time-out, as soon as either output stream passes its bound, and once the
// sidecar itself has exited (helpers it left behind would otherwise hold
// the pipes open).
//
// Everything here is stateless and safe from any thread; runs may overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/evidence.h"
#include "core/mode.h"
#include "server/plugins/manifest.h"
#include "server/plugins/wasm_host.h"

namespace orvane::server::plugins {

// The bound of one processor run.
inline constexpr std::chrono::seconds kProcessorTimeout{30};
// What is read of each of a sidecar's output streams; a stream that goes
// past it fails the run.
inline constexpr std::size_t kSidecarStreamLimit = 8388608;
// The export a WebAssembly processor offers.
inline constexpr std::string_view kProcessorExport = "Process";

struct ProcessorOptions {
  // Each run's bound; the caller's context may end it earlier.
  std::chrono::nanoseconds timeout = kProcessorTimeout;
  // The runners a module runs on (borrowed); null: a module's run fails
  // with "webassembly plug-ins are not available in this build".
  WASMRunners* runners = nullptr;
};

// One run of the processor plug-in p over req: the module when entry.wasm
// is set (whatever entry.sidecar says), else the sidecar. Answers the
// observations (none for an empty answer). Errors of a sidecar: "sidecar
// processor requires exec permission", "sidecar path is not confined",
// "sidecar path escapes plugin directory", the start error, the sidecar's
// standard-error text exactly as read when it failed and wrote any, else
// the exit error ("exit status N", "signal: killed" at the time-out),
// "sidecar standard output exceeds 8388608 bytes" (or standard error), and
// the decoding error of its output. Those of a module:
// runWASMProcessor's.
base::Result<std::vector<core::Observation>> runProcessor(const base::Context& ctx, const Plugin& p,
                                                          const core::ScanAnalysisRequest& req,
                                                          const ProcessorOptions& options = {});

// One run of the WebAssembly processor p: the module's "Process" export
// with req as input, its answer decoded (decodeModuleProcessorOutput). The
// module is read for every run (loadWASMModule's errors) and runs on
// options.runners; without runners every run fails with "webassembly
// plug-ins are not available in this build".
base::Result<std::vector<core::Observation>> runWASMProcessor(const base::Context& ctx,
                                                              const Plugin& p,
                                                              const core::ScanAnalysisRequest& req,
                                                              const ProcessorOptions& options = {});

// A sidecar's standard output: a JSON object whose "observations" member
// is a list of observations; member names are matched without regard to
// case and unknown members are ignored. Empty output is not decoded here
// (the run treats it as no observations). Errors: the JSON reader's.
base::Result<std::vector<core::Observation>> decodeSidecarOutput(std::string_view bytes);

// A module's answer: empty is no observations; otherwise the sidecar's form
// with a member "error" in addition, whose text, when not blank after
// trimming, fails the run as given. Errors: that text, or the JSON
// reader's.
base::Result<std::vector<core::Observation>> decodeModuleProcessorOutput(std::string_view bytes);

}  // namespace orvane::server::plugins
