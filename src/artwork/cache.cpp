// The per-scan cache of folder image indexes: one listing per folder, however
// many workers ask for it and however many media files it holds.
#include "artwork/sidecar.h"

#include <condition_variable>
#include <utility>

#include "artwork/internal/names.h"
#include "base/text.h"

namespace orvane::artwork {

// One folder of the cache. The index is written once, before ready is set,
// and only read afterwards.
struct Cache::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;                       // guarded by mu
  std::shared_ptr<const ImageIndex> index;  // set before ready; null: no index
};

Cache::Cache() = default;
Cache::~Cache() = default;

std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(); }

std::shared_ptr<const Cache::ImageIndex> Cache::index(const base::Context& ctx,
                                                      core::StorageProvider* provider,
                                                      std::string_view folderUri) {
  if (provider == nullptr || folderUri.empty()) return nullptr;

  std::shared_ptr<Entry> entry;
  bool builder = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(folderUri);
    if (it != entries_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>();
      entries_.emplace(std::string(folderUri), entry);
      builder = true;
    }
  }

  if (builder) {
    // Listed outside the cache's mutex so that other folders are not held up.
    std::shared_ptr<const ImageIndex> built;
    if (auto index = internal::BuildIndex(ctx, *provider, folderUri)) {
      built = std::make_shared<const ImageIndex>(std::move(*index));
    }
    {
      std::lock_guard<std::mutex> lock(entry->mu);
      entry->index = std::move(built);
      entry->ready = true;
    }
    entry->cv.notify_all();
    return entry->index;
  }

  // Wait for the builder, or give up when this caller's context ends. The
  // wake-up holds the entry itself, so it stays valid even if it fires late.
  auto stop = ctx.AfterFunc([entry] {
    std::lock_guard<std::mutex> lock(entry->mu);
    entry->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(entry->mu);
  entry->cv.wait(lock, [&] { return entry->ready || ctx.Done(); });
  const bool ready = entry->ready;
  lock.unlock();
  stop();
  return ready ? entry->index : nullptr;
}

std::vector<Found> Cache::Find(const base::Context& ctx, core::StorageProvider* provider,
                               std::string_view mediaFileUri) {
  auto parts = internal::SplitMediaFile(mediaFileUri);
  if (!parts) return {};
  auto idx = index(ctx, provider, parts->folder);
  if (!idx) return {};
  return internal::PicturesFor(*idx, parts->base);
}

std::vector<Found> Cache::FindInDir(const base::Context& ctx, core::StorageProvider* provider,
                                    std::string_view folderUri) {
  auto idx = index(ctx, provider, folderUri);
  if (!idx) return {};
  return internal::PicturesFor(*idx, internal::FolderBase(folderUri));
}

std::vector<Found> Cache::FindEpisode(const base::Context& ctx, core::StorageProvider* provider,
                                      std::string_view episodeFileUri) {
  auto parts = internal::SplitMediaFile(episodeFileUri);
  if (!parts) return {};
  auto idx = index(ctx, provider, parts->folder);
  if (!idx) return {};
  return internal::EpisodePictures(*idx, parts->base);
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view uri) {
  while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
  return uri;
}
template <base::TemporaryString S>
std::string_view withoutTrailingSlashes(S&& uri) = delete;

}  // namespace

std::vector<Found> Cache::seasonPictures(const base::Context& ctx, core::StorageProvider* provider,
                                         std::string_view episodeFolderUri,
                                         std::string_view seriesFolderUri, int season) {
  // The episode's folder is a season folder of its own when it is not the
  // series folder; only then do its generic names belong to the season.
  const bool ownFolder =
      withoutTrailingSlashes(episodeFolderUri) != withoutTrailingSlashes(seriesFolderUri);
  std::vector<Found> out;
  if (auto idx = index(ctx, provider, episodeFolderUri)) {
    out = internal::SeasonPicturesInFolder(*idx, season, ownFolder);
  }
  if (!seriesFolderUri.empty() && ownFolder) {
    if (auto idx = index(ctx, provider, seriesFolderUri)) {
      internal::AppendUnique(out, internal::SeasonPicturesInFolder(*idx, season, false));
    }
  }
  return out;
}

void Cache::Attach(const base::Context& ctx, core::StorageProvider* provider,
                   std::string_view mediaFileUri, const std::string& entityId,
                   const core::ScanContext& scan) {
  internal::AttachFound(Find(ctx, provider, mediaFileUri), entityId, scan);
}

void Cache::AttachDir(const base::Context& ctx, core::StorageProvider* provider,
                      std::string_view folderUri, const std::string& entityId,
                      const core::ScanContext& scan) {
  internal::AttachFound(FindInDir(ctx, provider, folderUri), entityId, scan);
}

void Cache::AttachEpisode(const base::Context& ctx, core::StorageProvider* provider,
                          std::string_view episodeFileUri, const std::string& entityId,
                          const core::ScanContext& scan) {
  internal::AttachFound(FindEpisode(ctx, provider, episodeFileUri), entityId, scan);
}

void Cache::AttachSeason(const base::Context& ctx, core::StorageProvider* provider,
                         std::string_view episodeFolderUri, std::string_view seriesFolderUri,
                         int season, const std::string& seasonEntityId,
                         const core::ScanContext& scan) {
  internal::AttachFound(seasonPictures(ctx, provider, episodeFolderUri, seriesFolderUri, season),
                        seasonEntityId, scan);
}

}  // namespace orvane::artwork
