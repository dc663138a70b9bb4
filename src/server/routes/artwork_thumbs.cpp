// Artwork renditions: the in-flight map that lets one request
// render a file while the others wait for it, and the rendering slots.
#include "server/routes/artwork_thumbs.h"

#include <sys/stat.h>

#include "artphash/thumbnail.h"
#include "base/log.h"

namespace orvane::server::inline routes {

namespace {

// Runs fn when it goes out of scope.
template <typename Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace

bool fileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool ArtworkThumbs::waitUntil(const base::Context& ctx, const std::function<bool()>& ready) {
  // Registered before mu_ is taken: on a context already done the function
  // runs at once, on this thread.
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [&] {
      got = ready();
      return got || ctx.Done();
    });
    --waiting_;
  }
  stop();
  return got;
}

std::optional<std::string> ArtworkThumbs::artworkThumbFor(const base::Context& ctx,
                                                          const std::string& cacheRoot,
                                                          const std::string& sourcePath,
                                                          int64_t width,
                                                          const core::Artwork& artwork) {
  if (width <= 0 || sourcePath.empty()) return std::nullopt;
  // The picture is not wider than the rendition: the full file serves.
  if (artwork.width > 0 && artwork.width <= width) return std::nullopt;
  if (cacheRoot.empty()) return std::nullopt;
  const std::optional<std::string> name = thumbFileName(artwork.id, width, artwork.hasTransparency);
  if (!name) return std::nullopt;
  const std::string target = cacheRoot + "/thumbs/" + *name;
  if (fileNonEmpty(target)) return target;

  std::shared_ptr<Flight> flight;
  bool owner = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = inFlight_.try_emplace(target);
    if (inserted) it->second = std::make_shared<Flight>();
    flight = it->second;
    owner = inserted;
  }
  if (!owner) {
    if (!waitUntil(ctx, [&] { return flight->done; })) return std::nullopt;
    if (fileNonEmpty(target)) return target;
    return std::nullopt;
  }
  OnExit land([&] {
    std::lock_guard lock(mu_);
    flight->done = true;
    inFlight_.erase(target);
    changed_.notify_all();
  });
  return renderOwned(ctx, sourcePath, target, width, artwork);
}

std::optional<std::string> ArtworkThumbs::renderOwned(const base::Context& ctx,
                                                      const std::string& sourcePath,
                                                      const std::string& target, int64_t width,
                                                      const core::Artwork& artwork) {
  // A request that rendered it may have left the map between our look at
  // the file and our entry.
  if (fileNonEmpty(target)) return target;
  const bool slot = waitUntil(ctx, [this] {
    if (freeSlots_ == 0) return false;
    --freeSlots_;
    return true;
  });
  if (!slot) return std::nullopt;
  OnExit release([this] {
    std::lock_guard lock(mu_);
    ++freeSlots_;
    changed_.notify_all();
  });
  if (onRender_) onRender_(target);
  if (base::Error err =
          artphash::RenderThumbnail(sourcePath, target, width, artwork.hasTransparency)) {
    // A picture not wider than asked is served whole; nothing to report.
    if (!err.Is(artphash::kErrNotLarger)) {
      base::Logf("artwork: thumbnail {}: {}", artwork.id, err);
    }
    return std::nullopt;
  }
  return target;
}

}  // namespace orvane::server::inline routes
