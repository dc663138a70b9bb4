// Reduced renditions of cached artwork: files in the folder "thumbs" under
// the artwork cache root, made on first request, at most four at a time and
// never twice at once for the same file. The rendering itself is
// artphash::RenderThumbnail.
//
// Thread safety: every call is safe from any thread at once; the in-flight
// map and the free slots are guarded by mu_.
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

#include "base/context.h"
#include "core/catalog.h"
#include "server/maintenance/artwork_prepare.h"

namespace orvane::server::inline routes {

// True for a regular file of more than 0 bytes.
bool fileNonEmpty(const std::string& path);

class ArtworkThumbs {
 public:
  static constexpr int kSlots = 4;

  // onRender, when set, is called with the rendition's path just before
  // each rendering starts (on the rendering thread, holding a slot); tests
  // count and hold renderings with it.
  explicit ArtworkThumbs(std::function<void(const std::string&)> onRender = {})
      : onRender_(std::move(onRender)) {}
  ArtworkThumbs(const ArtworkThumbs&) = delete;
  ArtworkThumbs& operator=(const ArtworkThumbs&) = delete;

  // The path of the artwork's rendition width pixels wide under
  // cacheRoot/thumbs, rendered from sourcePath when it does not exist yet;
  // nothing when no rendition applies (width not positive, no source, the
  // artwork's known width not above width, no cache root, an id without a
  // file name), when rendering fails or when ctx ends while waiting for a
  // slot or for another request's rendering of the same file.
  std::optional<std::string> artworkThumbFor(const base::Context& ctx, const std::string& cacheRoot,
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
  std::optional<std::string> renderOwned(const base::Context& ctx, const std::string& sourcePath,
                                         const std::string& target, int64_t width,
                                         const core::Artwork& artwork);

  const std::function<void(const std::string&)> onRender_;
  std::mutex mu_;
  std::condition_variable changed_;                          // a slot freed or a flight ended
  int freeSlots_ = kSlots;                                   // guarded by mu_
  int waiting_ = 0;                                          // guarded by mu_; in waitUntil
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;  // guarded by mu_
};

}  // namespace orvane::server::inline routes
