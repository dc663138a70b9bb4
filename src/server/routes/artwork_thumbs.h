// Reduced renditions of cached artwork: files in the folder "thumbs" under
// the artwork cache root, made on first request, at most four at a time and
// never twice at once for the same file, each decode holding its picture's
// bytes from the server's decode budget. The rendering itself is
// artphash::RenderThumbnail. A rendering that failed is not tried again for
// an hour while the source keeps its size and modification time: requests
// meanwhile get the remembered outcome, without a decode and without a log
// line.
//
// Thread safety: every call is safe from any thread at once; the in-flight
// map and the free slots are guarded by mu_, which is never held across a
// rendering or a wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "artphash/decode_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/catalog.h"
#include "server/artwork/artwork_prepare.h"
#include "server/routes/failure_memory.h"

namespace orvane::server::routes {

// True for a regular file of more than 0 bytes.
bool fileNonEmpty(const std::string& path);

class ArtworkThumbs {
 public:
  static constexpr int kSlots = 4;
  // How long a failed rendering is answered from memory.
  static constexpr base::Duration kFailureMemory = std::chrono::hours(1);

  struct Services {
    // The budget the decodes hold their bytes from, shared with the
    // server's other decodes; null: a budget of its own.
    std::shared_ptr<artphash::DecodeBudget> budget{};
    // Called with the rendition's path just before each rendering starts
    // (on the rendering thread, holding a slot); tests count and hold
    // renderings with it.
    std::function<void(const std::string&)> onRender{};
    // The clock of the remembered failures; empty: the system clock.
    std::function<base::Time()> now{};
  };
  ArtworkThumbs();
  explicit ArtworkThumbs(Services s);
  ArtworkThumbs(const ArtworkThumbs&) = delete;
  ArtworkThumbs& operator=(const ArtworkThumbs&) = delete;

  // What a request for a rendition gets.
  struct Rendition {
    // The rendition's file; nothing when none is served.
    std::optional<std::string> path{};
    // The source fails the picture check (artphash::IsRefusedPicture): it
    // must not be served whole either.
    bool refused = false;
  };

  // The artwork's rendition width pixels wide under cacheRoot/thumbs,
  // rendered from sourcePath when it does not exist yet. No path when no
  // rendition applies (width not positive, no source, the artwork's known
  // width not above width, no cache root, an id without a file name), when
  // rendering fails (now or, remembered, within kFailureMemory), or when ctx
  // ends while waiting for a slot, for the budget or for another request's
  // rendering of the same file.
  Rendition artworkThumbFor(const base::Context& ctx, const std::string& cacheRoot,
                            const std::string& sourcePath, int64_t width,
                            const core::Artwork& artwork);

  // Test seam: how many requests wait right now for a slot or for another
  // request's rendering of the same file.
  int waitingForTest() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    bool done = false;  // guarded by mu_
  };
  // Blocks until ready() (called with mu_ held; it may take what it finds)
  // answers true, or until ctx ends; true when ready() did. Without mu_.
  bool waitUntil(const base::Context& ctx, const std::function<bool()>& ready);
  // Renders as the owner of target's in-flight entry.
  Rendition renderOwned(const base::Context& ctx, const std::string& sourcePath,
                        const std::string& target, int64_t width, const core::Artwork& artwork);
  // What a request gets for the failure remembered for target, when there
  // is one.
  std::optional<Rendition> remembered(const std::string& target, const std::string& sourcePath);
  base::Time now() const { return s_.now ? s_.now() : base::Time::Now(); }

  const Services s_;
  std::mutex mu_;
  std::condition_variable changed_;                          // a slot freed or a flight ended
  int freeSlots_ = kSlots;                                   // guarded by mu_
  int waiting_ = 0;                                          // guarded by mu_; in waitUntil
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;  // guarded by mu_
  FailureMemory failures_{kFailureMemory};                   // by target
};

}  // namespace orvane::server::routes
