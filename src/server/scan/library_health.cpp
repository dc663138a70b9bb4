// Library reachability: parallel folder checks with one shared queue of
// verdicts, and the cache the library list reads.
#include "server/scan/library_health.h"

#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "server/scan/scan_retry.h"
#include "storage/resolver.h"

namespace orvane::server::scan {

namespace {

constexpr std::string_view kFolderCheckTimedOut = "folder check timed out";

// A folder check's verdict.
struct Verdict {
  bool ok = false;
  std::string err;
};

// Where the folder checks of one library check report. It has room for
// every folder, so a check that ends after the collector has left never
// waits; the collector holds one reference, each stat task another.
struct VerdictQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Verdict> arrived;  // guarded by mu, in arrival order

  void post(Verdict v) {
    {
      std::lock_guard lk(mu);
      arrived.push_back(std::move(v));
    }
    cv.notify_all();
  }
};

}  // namespace

void WriteJSON(base::JsonWriter& j, const LibraryView& v) {
  const core::Library& lib = v.library;
  j.BeginObject();
  j.Member("id", lib.id);
  j.Member("name", lib.name);
  j.Member("modeId", lib.modeId);
  j.Member("libraryType", lib.type);
  j.Member("folders", lib.folders);
  j.Member("visibility", lib.visibility);
  j.Member("createdAt", lib.createdAt);
  j.Member("updatedAt", lib.updatedAt);
  j.Member("reachable", v.reachable);
  j.MemberOmitEmpty("storageError", v.storageError);
  j.EndObject();
}

std::string libraryHealthKey(const core::Library& library) {
  std::string key = library.id;
  for (const auto& folder : library.folders) {
    key.push_back('\0');
    key += folder.uri;
  }
  return key;
}

LibraryReachability checkLibraryReachability(const base::Context& ctx,
                                             const storage::Resolver* resolver,
                                             const core::Library& library,
                                             base::OwnedThreads& stats,
                                             std::chrono::nanoseconds limit) {
  if (library.folders.empty()) return {};
  if (resolver == nullptr) return {false, "storage resolver unavailable"};

  auto queue = std::make_shared<VerdictQueue>();
  // Every folder check starts now, so one deadline bounds them all.
  auto probe = base::WithTimeout(ctx, limit);
  std::size_t started = 0;
  for (const auto& folder : library.folders) {
    std::string uri(base::TrimSpace(folder.uri));
    if (uri.empty()) continue;
    ++started;
    auto provider = resolver->For(uri);
    if (!provider) {
      queue->post({false, provider.error().message()});
      continue;
    }
    // The stat may hang on a share that has gone away: it gets a task of
    // its own that the check does not wait for past the deadline.
    stats.Spawn([queue, p = *provider, pctx = probe.ctx, uri = std::move(uri)] {
      auto st = p->Stat(pctx, uri);
      if (!st) {
        // A stat cut short by the deadline reads as the time-out it is.
        queue->post(
            {false, pctx.Done() ? std::string(kFolderCheckTimedOut) : st.error().message()});
      } else if (!st->isDir) {
        queue->post({false, "folder is not a directory"});
      } else {
        queue->post({true, ""});
      }
    });
  }
  if (started == 0) {
    probe.cancel();
    return {};
  }

  auto stopWaiting = probe.ctx.AfterFunc([queue] {
    std::lock_guard lk(queue->mu);
    queue->cv.notify_all();
  });
  LibraryReachability out;
  {
    std::unique_lock lk(queue->mu);
    std::size_t seen = 0;
    while (true) {
      for (; seen < queue->arrived.size(); ++seen) {
        if (!queue->arrived[seen].ok) {
          out = {false, queue->arrived[seen].err};
          break;
        }
      }
      if (!out.reachable || seen == started) break;
      if (probe.ctx.Done()) {
        out = {false, std::string(kFolderCheckTimedOut)};
        break;
      }
      queue->cv.wait(lk);
    }
  }
  stopWaiting();
  probe.cancel();
  return out;
}

LibraryHealth::LibraryHealth(const storage::Resolver* resolver, ScanClock& clock)
    : LibraryHealth(resolver, clock, Options{}) {}

LibraryHealth::LibraryHealth(const storage::Resolver* resolver, ScanClock& clock, Options options)
    : resolver_(resolver),
      clock_(clock),
      options_(options),
      background_(base::WithCancel(base::Context::Background())) {}

LibraryHealth::~LibraryHealth() {
  Stop();
  statThreads_.JoinAll();
}

std::vector<LibraryView> LibraryHealth::libraryViews(const base::Context& ctx,
                                                     const std::vector<core::Library>& libraries,
                                                     bool refresh) {
  std::vector<LibraryView> out;
  out.reserve(libraries.size());
  for (const auto& lib : libraries) {
    auto health = libraryReachability(ctx, refresh, lib);
    out.push_back({lib, health.reachable, std::move(health.err)});
  }
  return out;
}

LibraryReachability LibraryHealth::libraryReachability(const base::Context& ctx, bool refresh,
                                                       const core::Library& library) {
  const std::string key = libraryHealthKey(library);
  const base::Time now = clock_.Now();
  if (refresh) {
    auto checked =
        checkLibraryReachability(ctx, resolver_, library, statThreads_, options_.folderCheckLimit);
    std::lock_guard lk(libraryHealthMu_);
    libraryHealth_[key] = Entry{checked.reachable, checked.err, now};
    return checked;
  }

  std::lock_guard lk(libraryHealthMu_);
  auto it = libraryHealth_.find(key);
  const bool stale =
      it == libraryHealth_.end() || now.Sub(it->second.checked) >= kLibraryHealthFreshness;
  if (stale && !stopped_ && libraryHealthRefreshing_.insert(key).second) {
    refreshes_.Add(1);
    refreshThreads_.Spawn([this, key, library] {
      auto checked = checkLibraryReachability(background_.ctx, resolver_, library, statThreads_,
                                              options_.folderCheckLimit);
      {
        std::lock_guard lk(libraryHealthMu_);
        libraryHealth_[key] = Entry{checked.reachable, checked.err, clock_.Now()};
        libraryHealthRefreshing_.erase(key);
      }
      refreshes_.Done();
    });
  }
  if (it == libraryHealth_.end()) return {};
  return {it->second.reachable, it->second.err};
}

void LibraryHealth::waitForRefreshes() { refreshes_.Wait(); }

void LibraryHealth::Stop() {
  {
    std::lock_guard lk(libraryHealthMu_);
    stopped_ = true;
  }
  background_.cancel();
  refreshes_.Wait();
  refreshThreads_.JoinAll();
}

}  // namespace orvane::server::scan
