// Storage session warm-up: opening the first file on a network share costs a
// dial and a mount, so the server keeps the pooled storage sessions of every
// library warm by opening one recent file of each library, at start and
// every minute, and reading its first byte. A small state file beside the
// catalogue ("storage-warm.json", a JSON array of URIs) remembers what to
// touch, so that the sessions warm up at start before the catalogue is
// asked. Nothing a warm-up finds is reported: every failure is silent and
// leaves the previous state in place.
//
// Thread safety: the free functions are safe from any thread. StorageWarmer
// is shared by its loop and the Server; warmURIs_ is guarded by warmURIsMu_.
// Start and Stop are called by the Server's owner and shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "server/http/bounded_open.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::scan {

// A warm-up never takes longer than this; its open waits at most the open
// bound for a slot and for the open itself.
inline constexpr std::chrono::seconds kStorageWarmTimeout{15};
inline constexpr std::chrono::seconds kStorageWarmOpenBound{8};
// The loop's ticker, and every how many ticks it asks the catalogue again.
inline constexpr std::chrono::seconds kStorageWarmTick{60};
inline constexpr int kStorageWarmRefreshTicks = 10;

// Opens uri through the bounded opener with slots and reads one byte; every
// failure (no provider, open error, time-out, read error) is ignored.
// resolver's providers must outlive an open that is given up on.
void warmStorageURI(const base::Context& ctx, const storage::Resolver& resolver,
                    const http::OpenSlots& slots, std::string_view uri);

// Warms every URI of the state file at path, each on a task of its own, and
// returns once all have returned. Nothing without a resolver or a path, or
// when the file cannot be read or is not a JSON array of texts; the URIs
// after the first empty one, and those reached once ctx has ended, are not
// started.
void WarmStorageSessionsFromCache(const base::Context& ctx, const storage::Resolver* resolver,
                                  const http::OpenSlots& slots, const std::string& path);

// Rewrites the state file at path with the map's URIs: written to
// path + ".tmp" with mode 0600, then moved over path. The folder is made
// (0700) only when it is missing. The error is for tests; callers ignore it.
base::Error persistWarmCache(const std::string& path,
                             const std::map<std::string, std::string>& uris);

class StorageWarmer {
 public:
  struct Options {
    graph::Store* store = nullptr;                // borrowed; null: passes do nothing
    const storage::Resolver* resolver = nullptr;  // borrowed; null: passes do nothing
    http::OpenSlots slots{2};                     // the server-wide background open slots
    std::string cachePath;                        // the state file; empty: not written
    // Whether a library cannot be reached now; empty: none is offline.
    std::function<bool(const base::Context&, std::string_view libraryId)> libraryOffline;
    // Waits for the loop's next tick; false once ctx has ended. Empty: a
    // 60 s ticker.
    std::function<bool(const base::Context&)> waitTick;
  };
  explicit StorageWarmer(Options options);
  ~StorageWarmer();  // stops
  StorageWarmer(const StorageWarmer&) = delete;
  StorageWarmer& operator=(const StorageWarmer&) = delete;

  // Runs StorageSessionWarmLoop on a task of its own with a context that
  // Stop cancels. Only the first call starts it; none after Stop.
  void Start();
  // Cancels the loop and waits for it and its warm-ups. Safe to call more
  // than once.
  void Stop();

  // A pass with refresh at once, then one pass per tick until ctx ends,
  // with refresh on every tenth tick.
  void StorageSessionWarmLoop(const base::Context& ctx);
  // One pass: with refresh (or while the map is empty) the catalogue's most
  // recent file per library replaces the map and the state file when it
  // names at least one; then every library that is not offline is warmed
  // on a task of its own, launching stops once ctx has ended. Returns once
  // every warm-up has returned, so passes never overlap.
  void storageWarmOnce(const base::Context& ctx, bool refresh);

  // A copy of the current map of library id to URI.
  std::map<std::string, std::string> warmURIs();

 private:
  const Options options_;
  const base::CancelableContext loopCtx_;

  std::mutex warmURIsMu_;
  std::map<std::string, std::string> warmURIs_;  // guarded by warmURIsMu_

  std::mutex loopMu_;
  bool started_ = false;  // guarded by loopMu_
  bool stopped_ = false;  // guarded by loopMu_
  std::thread loop_;      // guarded by loopMu_
};

}  // namespace orvane::server::scan
