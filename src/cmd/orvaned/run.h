// The body of orvaned: dispatch of the command line, the wiring of the
// server run in its fixed order, the wait for a stop signal and the ordered
// shutdown. main() only calls Main.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cmd/orvaned/config.h"
#include "modes/registry.h"

namespace orvane::graph {
class Store;
}
namespace orvane::server::routes {
class SMBShares;
}

namespace orvane::orvaned {

// Runs the program with the arguments after the program name; returns the
// exit status (0 normal, 1 fatal, 2 flag error).
int Main(const std::vector<std::string>& args);

// The enrichment worker counts of the command line, as parsed (0: their
// defaults).
struct EnrichFlags {
  int64_t local = 0;   // -enrich-local-concurrency
  int64_t online = 0;  // -enrich-online-concurrency
};

// The server run in its phases: open (data folder, boot handler on the
// listener, catalogue), build (modes, storage, Server, handler switch),
// start the loops, wait for a stop signal, shut down in order. env is read
// for the settings that have no flag; enrich goes to the Server's
// enrichment pipeline. Returns the exit status.
int RunServer(const Config& cfg, const EnvLookup& env, EnrichFlags enrich = {});

// The mode registry with the built-in modes that this build has.
std::unique_ptr<modes::Registry> builtInRegistry();

// Logs one loud line when stored secrets (secret settings, SMB passwords)
// cannot be opened with the key file at keyPath, saying whether that file
// was just made because it was missing (a catalogue restored without its
// key) and which secrets to restore or enter again; nothing when all open.
void warnOfUnopenedSecrets(graph::Store& store, server::routes::SMBShares& shares,
                           const std::string& keyPath, bool keyCreated);

// --- tool location ---

// True when path names an existing entry that is not a folder.
bool binaryFileExists(const std::string& path);
// The file names to try for a tool: the name alone when it ends in ".exe"
// (any case), else name + ".exe" and then the name.
std::vector<std::string> binaryFileNames(std::string_view name);
// Candidate paths beside the executable, in order and without repeats:
// (for a macOS bundle) Contents/Resources/bin and Contents/Resources, then
// the executable's folder, then its "bin" folder; none when the name or the
// executable path is blank.
std::vector<std::string> bundledBinaryCandidates(std::string_view name, std::string_view exe);

using SearchPath = std::function<std::optional<std::string>(const std::string& name)>;
using FileExists = std::function<bool(const std::string& path)>;
// A configured path is taken when it exists, else searched on the path; an
// empty one tries the bundled candidates, then the bare name on the path.
// "" means the tool is off.
std::string resolveBinaryFrom(std::string_view configured, std::string_view name,
                              std::string_view exe, const SearchPath& search,
                              const FileExists& exists);
// resolveBinaryFrom with the running executable, $PATH and the file system.
std::string resolveBinary(std::string_view configured, std::string_view name);

// The path of a file named name in the catalogue's directory.
std::string besideCatalogue(const std::string& dbPath, std::string_view name);
// The executable search of $PATH: the first regular, executable file; a
// name with a "/" is checked as it is.
std::optional<std::string> lookPath(const std::string& name);

// --- signals ---

// The signal context: cancelled by the first SIGINT or SIGTERM. Later ones
// are swallowed until Release, which restores the handling found before.
// Making one replaces the process's handlers of both signals; at most one
// may exist at a time. ctx() is safe from any thread.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();  // Release
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return cc_.ctx; }
  // Restores the earlier handling and stops the watcher. Idempotent.
  void Release();

 private:
  base::CancelableContext cc_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
  bool released_ = false;
};

}  // namespace orvane::orvaned
