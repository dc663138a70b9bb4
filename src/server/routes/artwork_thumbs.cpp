// Artwork renditions: the in-flight map that lets one request render a file
// while the others wait for it, the rendering slots, and the memory of the
// renderings that failed.
#include "server/routes/artwork_thumbs.h"

#include <sys/stat.h>

#include "artphash/artphash.h"
#include "artphash/thumbnail.h"
#include "base/log.h"

namespace orvane::server::routes {

using artwork::thumbFileName;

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

namespace {

ArtworkThumbs::Services withBudget(ArtworkThumbs::Services s) {
  if (!s.budget) s.budget = std::make_shared<artphash::DecodeBudget>();
  return s;
}

}  // namespace

ArtworkThumbs::ArtworkThumbs() : ArtworkThumbs(Services{}) {}
ArtworkThumbs::ArtworkThumbs(Services s) : s_(withBudget(std::move(s))) {}

std::optional<ArtworkThumbs::Rendition> ArtworkThumbs::remembered(
    const std::string& target, const std::string& sourcePath) {
  const base::Error err = failures_.Find(target, FailureMemory::Stamp(sourcePath), now());
  if (!err) return std::nullopt;
  return Rendition{.refused = artphash::IsRefusedPicture(err)};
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

ArtworkThumbs::Rendition ArtworkThumbs::artworkThumbFor(const base::Context& ctx,
                                                        const std::string& cacheRoot,
                                                        const std::string& sourcePath,
                                                        int64_t width,
                                                        const core::Artwork& artwork) {
  if (width <= 0 || sourcePath.empty()) return {};
  // The picture is not wider than the rendition: the full file serves.
  if (artwork.width > 0 && artwork.width <= width) return {};
  if (cacheRoot.empty()) return {};
  const std::optional<std::string> name = thumbFileName(artwork.id, width, artwork.hasTransparency);
  if (!name) return {};
  const std::string target = cacheRoot + "/thumbs/" + *name;
  if (fileNonEmpty(target)) return {.path = target};
  if (auto failed = remembered(target, sourcePath)) return *failed;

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
    if (!waitUntil(ctx, [&] { return flight->done; })) return {};
    if (fileNonEmpty(target)) return {.path = target};
    // The owner's failure, remembered before its flight ended.
    return remembered(target, sourcePath).value_or(Rendition{});
  }
  OnExit land([&] {
    std::lock_guard lock(mu_);
    flight->done = true;
    inFlight_.erase(target);
    changed_.notify_all();
  });
  return renderOwned(ctx, sourcePath, target, width, artwork);
}

ArtworkThumbs::Rendition ArtworkThumbs::renderOwned(const base::Context& ctx,
                                                    const std::string& sourcePath,
                                                    const std::string& target, int64_t width,
                                                    const core::Artwork& artwork) {
  // A request that rendered it may have left the map between our look at
  // the file and our entry.
  if (fileNonEmpty(target)) return {.path = target};
  const bool slot = waitUntil(ctx, [this] {
    if (freeSlots_ == 0) return false;
    --freeSlots_;
    return true;
  });
  if (!slot) return {};
  OnExit release([this] {
    std::lock_guard lock(mu_);
    ++freeSlots_;
    changed_.notify_all();
  });
  if (s_.onRender) s_.onRender(target);
  // The source as it was when the rendering began: a change during it makes
  // the next request try again.
  const FailureMemory::FileStamp stamp = FailureMemory::Stamp(sourcePath);
  base::Error err = artphash::RenderThumbnail(ctx, *s_.budget, sourcePath, target, width,
                                              artwork.hasTransparency);
  if (!err) return {.path = target};
  // A picture not wider than asked is served whole; nothing to report.
  if (err.Is(artphash::kErrNotLarger)) return {};
  // A rendering cut short (the request gone) or turned away by a full
  // queue may well succeed next time; any other failure would fail the
  // same way again.
  if (ctx.Done() || err.Is(artphash::kErrDecodeBusy)) return {};
  base::Logf("artwork: thumbnail {}: {}", artwork.id, err);
  failures_.Remember(target, err, stamp, now());
  return {.refused = artphash::IsRefusedPicture(err)};
}

}  // namespace orvane::server::routes
