// Library reachability for the library list: whether every folder of a
// library can be reached right now, probed in parallel with a short bound,
// and a cache of the answers that is refreshed in the background so that
// the list answers without waiting for a share that has gone away.
//
// Thread safety: LibraryHealth is shared by every request; each call is
// safe from any thread. The cache is guarded by libraryHealthMu_. Stop is
// called once, by the Server's shutdown.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::scan {

class ScanClock;

// How long one folder check may take, and how long a cached answer counts
// as fresh.
inline constexpr std::chrono::milliseconds kFolderCheckLimit{2500};
inline constexpr base::Duration kLibraryHealthFreshness = std::chrono::seconds(20);

// Whether a library's folders can be reached; err is the first failing
// folder's message (empty when reachable).
struct LibraryReachability {
  bool reachable = true;
  std::string err;
};

// One library as the owner sees it in the library list.
struct LibraryView {
  core::Library library;
  bool reachable = true;
  std::string storageError;  // left out of the JSON when empty
};
// Every member of the library record, then reachable and storageError.
void WriteJSON(base::JsonWriter& j, const LibraryView& v);

// The cache key of a library: its id and the URI of each folder, in folder
// order, joined with a zero byte, so that changed folders start afresh.
std::string libraryHealthKey(const core::Library& library);

// Checks every folder with a non-blank URI at once, each under its own
// limit from now; the first verdict that is not ok, in the order the
// verdicts arrive, ends the check. A library without folders, or with only
// blank folder URIs, is reachable; without a resolver nothing is. Each stat
// runs on a thread kept in stats; one still running when the check ends
// finishes there and its result is dropped (joining stats waits for it).
// resolver is borrowed; its providers must outlive every such thread.
LibraryReachability checkLibraryReachability(const base::Context& ctx,
                                             const storage::Resolver* resolver,
                                             const core::Library& library,
                                             base::OwnedThreads& stats,
                                             std::chrono::nanoseconds limit = kFolderCheckLimit);

class LibraryHealth {
 public:
  struct Options {
    std::chrono::nanoseconds folderCheckLimit = kFolderCheckLimit;
  };
  // resolver (may be null) and clock are borrowed and must outlive this
  // object.
  LibraryHealth(const storage::Resolver* resolver, ScanClock& clock);
  LibraryHealth(const storage::Resolver* resolver, ScanClock& clock, Options options);
  // Stops, then joins the folder stats that checks left behind.
  ~LibraryHealth();
  LibraryHealth(const LibraryHealth&) = delete;
  LibraryHealth& operator=(const LibraryHealth&) = delete;

  // One view per library, in the given order.
  std::vector<LibraryView> libraryViews(const base::Context& ctx,
                                        const std::vector<core::Library>& libraries, bool refresh);
  // With refresh: checks now under ctx and stores the answer. Without it:
  // the cached answer (reachable when there is none yet), starting one
  // background refresh of the library when the answer is missing or at
  // least 20 s old and none is running for it.
  LibraryReachability libraryReachability(const base::Context& ctx, bool refresh,
                                          const core::Library& library);

  // Blocks until no background refresh runs (tests wait for them here).
  void waitForRefreshes();
  // Cancels the background refreshes and joins their threads; later
  // lookups start none. Does not wait for a folder stat that a check left
  // behind (the destructor does). Safe to call more than once.
  void Stop();

 private:
  struct Entry {
    bool reachable = true;
    std::string err;
    base::Time checked{};
  };

  const storage::Resolver* const resolver_;
  ScanClock& clock_;
  const Options options_;
  const base::CancelableContext background_;

  std::mutex libraryHealthMu_;
  std::map<std::string, Entry> libraryHealth_;     // guarded by libraryHealthMu_
  std::set<std::string> libraryHealthRefreshing_;  // guarded by libraryHealthMu_
  bool stopped_ = false;                           // guarded by libraryHealthMu_
  base::WaitGroup refreshes_;
  base::OwnedThreads statThreads_;     // the folder stats of every check
  base::OwnedThreads refreshThreads_;  // last member: joined first
};

}  // namespace orvane::server::scan
