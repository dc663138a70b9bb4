// The playback prewarm endpoint: a client about to play an entity asks the
// server to read the first 512 KiB and the last 256 KiB of its file ahead of
// time, so that both sit in the storage layer's and the host's caches when
// playback begins, and to hurry the file's pending probes. One task per
// entity at a time, each bounded to 20 s, on background open slots; the
// server's shutdown ends them.
//
// Thread safety: every call is safe from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "server/http/bounded_open.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"
#include "server/play/transcode_proxy.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

class PrewarmRoutes {
 public:
  struct Services {
    graph::Store* store = nullptr;               // null: no job boost
    const storage::Resolver* storage = nullptr;  // null: only mounted paths are read
    StreamRoutes* streams = nullptr;             // resolves the entity's file; null: nothing
    http::OpenSlots slots{2};                    // the server's background pool
    play::MountedPathFunc mountedPath{};         // empty: this machine's mount table
    // Records a diagnostic event; may be empty.
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> diagEvent{};
  };
  // Every pointer is borrowed and must outlive this object.
  explicit PrewarmRoutes(Services services);
  ~PrewarmRoutes();  // Stop()
  PrewarmRoutes(const PrewarmRoutes&) = delete;
  PrewarmRoutes& operator=(const PrewarmRoutes&) = delete;

  // POST /api/playback/prewarm/{entityId}: 202 with no body, always; the
  // body is not read. Starts the entity's prewarm unless one runs already
  // (or the routes have stopped). The task resolves the file within the
  // caller's libraries, boosts its pending jobs, reads its regions and
  // records the diagnostic event "playback_prewarm" (entity, file, bytes,
  // tailBytes); any failure ends it silently.
  void playbackPrewarm(http::ResponseWriter& w, http::Request& r);

  // Ends the running prewarms, waits for them and joins their threads;
  // later requests start none. Idempotent.
  void Stop();

 private:
  void prewarm(const base::Context& ctx, const std::string& entityId,
               const std::optional<std::map<std::string, bool>>& allowed);

  Services s_;
  base::CancelableContext life_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;
  std::set<std::string> inFlight_;  // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
  base::WaitGroup tasks_;
  base::OwnedThreads taskThreads_;  // the prewarms' threads, joined by Stop
};

}  // namespace orvane::server::routes
