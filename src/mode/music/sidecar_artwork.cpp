// Sidecar artwork of music folders: the scan-wide folder cache, the
// time-bounded folder lookup and the attachment to an entity.
#include "mode/music/sidecar_artwork.h"

#include <condition_variable>

#include "base/log.h"
#include "base/time.h"
#include "core/sink.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {

std::vector<artwork::Found> findArtworkInDirWithTimeout(const base::Context& ctx,
                                                        core::StorageProvider& provider,
                                                        std::string_view folderUri,
                                                        std::chrono::nanoseconds timeout,
                                                        WorkerGroup& workers) {
  // Cancelled below on both outcomes, so a finder run that outlasts the wait is told to stop
  // instead of working on for nobody.
  base::CancelableContext child = base::WithCancel(ctx);
  core::StorageProvider* p = &provider;
  // The run can outlive this call, so the lambda owns a copy of the folder URI and of the child
  // context. The provider is held as a bare pointer.
  auto found = runWithTimeout<std::vector<artwork::Found>>(
      ctx, &workers, timeout,
      [p, c = child.ctx, uri = std::string(folderUri)] { return artwork::FindInDir(c, *p, uri); });
  child.cancel();
  if (found) return std::move(*found);
  // An ended ctx means the caller gave up, so the folder is not reported as slow.
  if (!ctx.Done()) {
    base::Logf("music artwork: timed out scanning {} after {}; skipping sidecar art",
               storage::LocalPath(folderUri), base::FormatDuration(timeout));
  }
  return {};
}

// Held by shared_ptr, so waiters and their cancellation callbacks keep using the entry without
// holding mu_.
struct scanArtworkCache::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;                 // guarded by mu
  std::vector<artwork::Found> found;  // written before ready is raised
};

scanArtworkCache::scanArtworkCache(std::chrono::nanoseconds timeout, WorkerGroup& workers)
    : timeout_(timeout), workers_(workers) {}

std::size_t scanArtworkCache::listings() const {
  std::lock_guard lock(mu_);
  // A folder counts as soon as a caller claims it, even while its listing is still running.
  return dirs_.size();
}

std::vector<core::Artwork> scanArtworkCache::find(const base::Context& ctx,
                                                  core::StorageProvider* provider,
                                                  std::string_view fileUri) {
  if (provider == nullptr || fileUri.empty()) return {};
  const std::size_t slash = fileUri.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::string_view folder = fileUri.substr(0, slash);

  std::shared_ptr<Entry> entry;
  bool mine = false;
  {
    // mu_ covers only the lookup and the claim. Listing under it would hold up callers for all
    // other folders.
    std::lock_guard lock(mu_);
    auto it = dirs_.find(folder);
    if (it != dirs_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>();
      dirs_.emplace(std::string(folder), entry);
      mine = true;
    }
  }

  if (mine) {
    std::vector<artwork::Found> found =
        findArtworkInDirWithTimeout(ctx, *provider, folder, timeout_, workers_);
    {
      std::lock_guard lock(entry->mu);
      entry->found = std::move(found);
      entry->ready = true;
    }
    entry->cv.notify_all();
  } else {
    // Wakes the wait when ctx ends. Taking mu first means the notification cannot fall between the
    // waiter's check of ctx and its going to sleep.
    auto stop = ctx.AfterFunc([entry] {
      std::lock_guard lock(entry->mu);
      entry->cv.notify_all();
    });
    std::unique_lock lock(entry->mu);
    entry->cv.wait(lock, [&] { return entry->ready || ctx.Done(); });
    const bool ready = entry->ready;
    // The callback locks mu, so stop is called without holding it.
    lock.unlock();
    stop();
    // A finished listing wins: if ready is set, the pictures are returned even when ctx has ended
    // too.
    if (!ready) return {};
  }

  // Once ready, found is never written again: read it without the lock.
  std::vector<core::Artwork> out;
  out.reserve(entry->found.size());
  for (const artwork::Found& f : entry->found) {
    out.push_back(core::Artwork{
        .kind = f.kind, .uri = f.uri, .source = std::string(artwork::kSourceSidecar)});
  }
  return out;
}

void attachSidecarArtwork(const std::string& entityId, const std::vector<core::Artwork>& artwork,
                          const core::ScanContext& scan) {
  if (entityId.empty() || scan.sink == nullptr) return;
  for (const core::Artwork& a : artwork) {
    // The same pictures may be attached elsewhere, so the id goes into a copy.
    core::Artwork copy = a;
    copy.entityId = entityId;
    if (copy.source.empty()) copy.source = std::string(artwork::kSourceSidecar);
    (void)scan.sink->AddArtwork(copy);
  }
}

}  // namespace orvane::mode::music
