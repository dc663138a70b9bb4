// What the supervisor needs of the operating system, as one small interface
// per concern. The Win32 layer (tray/win32) and the POSIX layer (tray/posix)
// implement them; the core (supervisor, staged copies, health probe) uses
// only these and the standard library, and its tests use fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tray/error.h"

namespace orvane::tray {

// A started server process and its containment (a Windows Job Object that
// kills every process in it when closed; on POSIX the process group).
// Thread-safe: the drainers read the two pipes, the exit waiter waits and
// any thread may stop or kill.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;

  virtual int64_t pid() const = 0;

  enum class Stream { kStdout, kStderr };
  struct ReadResult {
    size_t n = 0;      // bytes read into the buffer; 0 with ok at the end
    bool end = false;  // the pipe has ended (the server closed its side)
    Error error;       // a read failure other than the end
  };
  // Blocks until some output of that stream arrives or the pipe ends.
  virtual ReadResult read(Stream stream, std::span<char> buffer) = 0;

  struct Exit {
    int status = -1;  // the exit code; -1 when none is available
    Error error;      // the wait's failure
  };
  // Blocks until the process has exited; call it once.
  virtual Exit wait() = 0;

  // The graceful stop: a console break event to the process group (Windows,
  // with the console-attach fallback) or SIGINT to it (POSIX).
  virtual Error interrupt() = 0;

  // Ends the containment once: closing the job kills every process still in
  // it (POSIX: SIGKILL to the process group). Later calls return the first
  // call's result.
  virtual Error closeContainment() = 0;

  // Kills the process itself (not its tree).
  virtual Error kill() = 0;
};

// One server launch as the supervisor builds it.
struct Command {
  std::string path;               // the executable
  std::vector<std::string> args;  // the arguments after the program name
  std::string workDir;            // the executable's folder
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

// Why a launch failed, so that the supervisor can word its message.
struct LaunchFailure {
  enum class Stage { kStdoutPipe, kStderrPipe, kStart, kContain } stage = Stage::kStart;
  Error error;
};

// Starts processes: with piped output, its own process group, its window
// hidden (Windows), contained before it runs (Windows: created suspended,
// assigned to a new Job Object with kill-on-close, then resumed).
class Launcher {
 public:
  virtual ~Launcher() = default;
  struct Launched {
    std::unique_ptr<ServerProcess> process;  // null when failure is set
    LaunchFailure failure;
  };
  virtual Launched launch(const Command& command) = 0;

  // Runs path with args in its own folder and process group (window hidden),
  // standard error discarded, and returns what it printed on standard output.
  struct Captured {
    std::string output;     // at most maxOutput bytes
    bool overflow = false;  // it printed more than maxOutput bytes
    bool timedOut = false;  // killed at the time-out
    Error error;            // any other failure, a non-zero exit included
  };
  virtual Captured capture(const std::string& path, const std::vector<std::string>& args,
                           size_t maxOutput, std::chrono::milliseconds timeout) = 0;
};

// TCP as the supervisor needs it.
class Network {
 public:
  virtual ~Network() = default;
  // Listens on TCP port 0 of host (an IPv6 host, recognised by a colon, in
  // brackets), reads the port the system assigned and closes the listener.
  // Returns the port as the system reported it (0 or a non-TCP address is
  // passed on as 0, for the caller to refuse).
  virtual Result<int> listenOnFreePort(const std::string& host) = 0;

  struct Exchange {
    std::string received;  // the bytes read, at most maxBytes
    Error error;           // a connect, write or read failure, or the deadline
  };
  // Connects to host:port within connectTimeout, sends request, and reads
  // until the peer closes, ioDeadline after the connection passes, or
  // maxBytes have arrived.
  virtual Exchange exchange(const std::string& host, uint16_t port, const std::string& request,
                            std::chrono::milliseconds connectTimeout,
                            std::chrono::milliseconds ioDeadline, size_t maxBytes) = 0;
};

// What the core asks of the system beside processes and sockets.
class System {
 public:
  virtual ~System() = default;
  // Fills buffer from the cryptographic random source; false when it fails.
  virtual bool randomBytes(std::span<uint8_t> buffer) = 0;
  virtual uint32_t processId() = 0;
  // This process's environment, "NAME=value" each.
  virtual std::vector<std::string> environment() = 0;
};

// Checks that path carries a trusted signature (Windows: Authenticode). On
// success it returns a pin that keeps the checked file from being written,
// replaced or deleted until the pin is released, which the supervisor does
// after the process was created, so that the file cannot be swapped between
// the check and the start. An empty function means no verifier exists here.
using PayloadVerifier = std::function<Result<std::shared_ptr<void>>(const std::string& path)>;

}  // namespace orvane::tray
