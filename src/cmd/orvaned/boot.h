// The boot phase of the server run: the private data directory and data
// files, the handler slot the listener reads on every request, the boot
// handler that answers while the catalogue opens, and the ready line.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/http/http.h"
#include "server/http/web_files.h"

namespace orvane::orvaned {

// Creates the cleaned directory part of the catalogue path with its missing
// parents (mode 0700) and sets its mode to 0700, also when it existed; "."
// and "/" are created when needed but keep their mode.
base::Error ensurePrivateDataDirectory(std::string_view dbPath);

// Sets mode 0600 on the catalogue file and its "-wal" and "-shm" companions,
// skipping those that do not exist; the first other failure is returned.
// ":memory:" changes nothing.
base::Error tightenDataFilePermissions(std::string_view dbPath);

// Splits "host:port" ("[v6]:port") the usual way; nullopt when the text is
// not of that form (no port, stray brackets, a bare IPv6 address).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// True only when addr splits into a non-empty host and a port and the host
// is a literal loopback IP (127.0.0.0/8 or ::1); "localhost" is not.
bool isLoopbackAddr(std::string_view addr);

// The web files of the run: the -web folder when given, else the files
// built into the program. An unusable -web folder is an error.
base::Result<std::shared_ptr<const server::http::WebFiles>> chooseWebFiles(std::string_view webDir);

// The boot handler: /api/health succeeds with {"nonce"?,"ok","starting",
// "time"}, /api/* and /stream* answer 503 "starting" with X-Orvane-Warming
// and Retry-After, every other path is served from web as the full handler
// serves it (ServeWebClient: policy, nosniff, single-page fallback) or,
// without web files, answers plain-text 503 "starting".
// web may be null; nonce is fixed now ("" means none).
server::http::Handler bootHandler(std::shared_ptr<const server::http::WebFiles> web,
                                  std::string nonce);

// One atomically replaceable handler. The listener's handler reads it on
// every request; a request sees either the whole old or the whole new
// handler, and one that is already inside the old handler finishes there.
// Safe from any thread.
class HandlerSlot {
 public:
  explicit HandlerSlot(server::http::Handler initial);
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  void Store(server::http::Handler next);
  void Serve(server::http::ResponseWriter& w, server::http::Request& r) const;
  // A handler that serves through this slot; the slot must outlive it.
  server::http::Handler AsHandler();

 private:
  std::atomic<std::shared_ptr<const server::http::Handler>> current_;
};

// A duration rounded to the millisecond in the compact form ("1.234s").
std::string roundedMillis(base::Duration d);

// The ready line: "orvaned <version> ready on <addr><note> in <elapsed>
// (db=<path>, modes=[a b])", the note warning when addr is not loopback.
std::string readyLine(std::string_view version, std::string_view addr, base::Duration elapsed,
                      std::string_view dbPath, std::vector<std::string> modeIds);

}  // namespace orvane::orvaned
