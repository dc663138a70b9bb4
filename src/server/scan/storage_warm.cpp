// Storage session warm-up: the state file, one warm-up, the passes and their
// loop.
#include "server/scan/storage_warm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "storage/fs_errors.h"
#include "storage/resolver.h"

namespace orvane::server::scan {

using http::OpenSlots;
using http::openStorageBoundedIn;

namespace {

// The URIs of the state file, in file order; nothing when it cannot be read
// or is not an array of texts.
std::vector<std::string> readWarmCache(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = base::ParseJson(text.str());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> uris;
  for (const auto& item : parsed->as_array()) {
    // One element of another kind makes the whole file unreadable, as a
    // decoder into a list of texts would have it.
    if (!item.is_string()) return {};
    uris.emplace_back(item.as_string());
  }
  return uris;
}

base::Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

// Runs each warm-up on a task of its own and joins them all.
class WarmTasks {
 public:
  ~WarmTasks() { join(); }
  void start(std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); }
  void join() {
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
    tasks_.clear();
  }

 private:
  std::vector<std::thread> tasks_;
};

}  // namespace

void warmStorageURI(const base::Context& ctx, const storage::Resolver& resolver,
                    const OpenSlots& slots, std::string_view uri) {
  auto warm = base::WithTimeout(ctx, kStorageWarmTimeout);
  auto provider = resolver.For(uri);
  if (provider) {
    auto stream = openStorageBoundedIn(warm.ctx, **provider, uri, slots, kStorageWarmOpenBound);
    if (stream && *stream) {
      char b = 0;
      (void)(*stream)->Read(&b, 1);  // only the session matters, not the byte
      (void)(*stream)->Close();
    }
  }
  warm.cancel();
}

void WarmStorageSessionsFromCache(const base::Context& ctx, const storage::Resolver* resolver,
                                  const OpenSlots& slots, const std::string& path) {
  if (resolver == nullptr || path.empty()) return;
  WarmTasks tasks;
  for (const auto& uri : readWarmCache(path)) {
    if (uri.empty() || ctx.Done()) break;
    tasks.start([&ctx, resolver, &slots, uri] { warmStorageURI(ctx, *resolver, slots, uri); });
  }
  tasks.join();
}

base::Error persistWarmCache(const std::string& path,
                             const std::map<std::string, std::string>& uris) {
  if (path.empty()) return base::Error();
  base::JsonWriter j;
  j.BeginArray();
  for (const auto& [libraryId, uri] : uris) j.Write(uri);
  j.EndArray();

  // The folder is the catalogue's and normally exists; one that is missing
  // is made private, as the data folder is.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(dir.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return storage::PathError("mkdir", dir.string(), errno);
    }
  }

  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return storage::PathError("open", tmp, errno);
  // A leftover temporary file keeps its old mode through O_CREAT.
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = storage::PathError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, tmp, j.str());
  if (::close(fd) != 0 && !err) err = storage::PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = storage::PathError("rename", tmp, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

// --- the warmer ---

StorageWarmer::StorageWarmer(Options options)
    : options_(std::move(options)), loopCtx_(base::WithCancel(base::Context::Background())) {}

StorageWarmer::~StorageWarmer() { Stop(); }

void StorageWarmer::Start() {
  std::lock_guard lk(loopMu_);
  if (started_ || stopped_) return;
  started_ = true;
  loop_ = std::thread([this] { StorageSessionWarmLoop(loopCtx_.ctx); });
}

void StorageWarmer::Stop() {
  std::thread loop;
  {
    std::lock_guard lk(loopMu_);
    stopped_ = true;
    loop = std::move(loop_);
  }
  loopCtx_.cancel();
  if (loop.joinable()) loop.join();
}

void StorageWarmer::StorageSessionWarmLoop(const base::Context& ctx) {
  storageWarmOnce(ctx, true);
  auto waitTick = [this](const base::Context& c) {
    if (options_.waitTick) return options_.waitTick(c);
    return !c.WaitFor(kStorageWarmTick);
  };
  int64_t ticks = 0;
  while (!ctx.Done() && waitTick(ctx)) {
    ++ticks;
    storageWarmOnce(ctx, ticks % kStorageWarmRefreshTicks == 0);
  }
}

void StorageWarmer::storageWarmOnce(const base::Context& ctx, bool refresh) {
  if (options_.store == nullptr || options_.resolver == nullptr) return;

  std::map<std::string, std::string> uris = warmURIs();
  if (refresh || uris.empty()) {
    auto recent = options_.store->libraries().RecentFileURIPerLibrary(ctx);
    // A failed or empty answer keeps what the last good one found.
    if (recent && !recent->empty()) {
      uris = std::move(*recent);
      {
        std::lock_guard lk(warmURIsMu_);
        warmURIs_ = uris;
      }
      (void)persistWarmCache(options_.cachePath, uris);  // best effort, like the warm-ups
    }
  }
  if (uris.empty()) return;

  WarmTasks tasks;
  for (const auto& [libraryId, uri] : uris) {
    if (ctx.Done()) break;
    if (options_.libraryOffline && options_.libraryOffline(ctx, libraryId)) continue;
    tasks.start(
        [this, &ctx, uri = uri] { warmStorageURI(ctx, *options_.resolver, options_.slots, uri); });
  }
  tasks.join();
}

std::map<std::string, std::string> StorageWarmer::warmURIs() {
  std::lock_guard lk(warmURIsMu_);
  return warmURIs_;
}

}  // namespace orvane::server::scan
