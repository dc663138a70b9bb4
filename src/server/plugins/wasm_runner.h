// The inside of the WebAssembly runner program: one call of one export of a
// plug-in module, in this process, by the frames of wasm_frame.h on the
// given descriptors. The server starts the program per call, so a call
// that runs too long is ended by killing the process.
//
// After the module is compiled, and before any of its code runs, the
// process gives up every system call but reading its input, writing its
// output, memory management without executable pages and exiting.
#pragma once

namespace orvane::server::plugins {

// The linear memory cap, in 64 KiB pages: a module that asks for more at
// start is refused, and a larger maximum is cut to it.
inline constexpr unsigned kWASMMaxPages = 256;

// Runs the call: reads the request from inFd, serves the module's host
// calls through inFd and outFd, writes the final frame. Returns the
// process's exit status: 0 once the final frame was written (an error of
// the call included), 1 when the request or a reply could not be read.
// sandbox false leaves the system-call filter out (tests of this library).
int runWASMRunner(int inFd, int outFd, bool sandbox = true);

}  // namespace orvane::server::plugins
