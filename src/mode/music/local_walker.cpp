// The local walker: a "file" library folder listed by the operating system,
// up to 16 directory visits at once. A visit that finds every slot taken
// walks the child itself, depth first, so scheduling never waits. The
// library folder's listing runs on the listing workers under the time-out;
// so do the others unless the mount table shows the folder wholly on local
// disks, where each visit lists its directory itself (a hand-off to a
// worker per directory costs more there than the listing). Listings are
// retried when a flaky mount fails them; a folder that keeps failing, or
// lists empty, is
// handed to the provider walker. Symbolic links are never followed, and a
// folder met again through a bind mount or hard link is a cycle.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sync.h"
#include "core/scan_observer.h"
#include "mode/music/music.h"
#include "mode/music/walk_rules.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"

namespace orvane::mode::music {

namespace {

// The same-file identity of a directory.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// One directory still to be visited; a value, copied per child.
struct LocalTask {
  std::string uri;
  int depth = 0;
  std::optional<LocalFileInfo> info;   // as the parent's listing gave it
  std::vector<DirIdentity> ancestors;  // the directories above it that have an identity
  std::vector<std::string> relative;   // names from the library folder down
  core::MediaIgnoreRules ignore;
};

// One local listing.
struct LocalListing {
  std::vector<LocalEntry> entries;
  std::string effectiveUri;           // the URI the folder was really listed under
  std::optional<LocalFileInfo> info;  // the folder's own facts
  std::string realPath;               // with every link resolved, when asked for; "" if unknown
  base::Error err;
};

bool localMusicDirectoryCycle(const std::optional<LocalFileInfo>& info,
                              const std::vector<DirIdentity>& ancestors) {
  if (!info) return false;
  const DirIdentity self{info->dev, info->ino};
  return std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end();
}

LocalListing failedListing(std::string uri, base::Error err) {
  LocalListing out;
  out.effectiveUri = std::move(uri);
  out.err = std::move(err);
  return out;
}

// One listing of the folder, in the calling task; with resolve, also the
// folder's path with every link resolved.
LocalListing listLocalDir(const base::Context& ctx, const std::string& uri,
                          const LocalReadDirFunc& readDir, bool resolve) {
  std::string path = storage::LocalPath(uri);
  auto entries = readDir(path);
  std::string effective = uri;
  if (!entries && base::Is(entries.error(), storage::kErrNotExist)) {
    // The name may be stored on disk in another Unicode normal form.
    auto resolved = storage::ResolveLocalPath(path);
    if (resolved && *resolved != path) {
      auto second = readDir(*resolved);
      if (!second) return failedListing(uri, second.error());
      entries = std::move(second);
      path = *resolved;
      effective = storage::FileURI(path);
    }
  }
  if (!entries) return failedListing(uri, entries.error());
  LocalListing listing;
  listing.entries = std::move(*entries);
  listing.effectiveUri = std::move(effective);
  if (auto info = StatLocal(path, true)) {
    listing.info = *info;
  } else {
    observeScan(ctx, core::kScanObservationError, kScanOperationStat, listing.effectiveUri, "", "",
                0, "", info.error());
  }
  if (resolve) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      listing.realPath = real;
      std::free(real);
    }
  }
  return listing;
}

// One attempt: in the calling task when inline, else on a listing worker,
// given up after the time-out.
LocalListing readLocalDirEntriesOnce(const base::Context& ctx, const std::string& uri,
                                     const WalkOptions& opts, bool inlineListing, bool resolve) {
  LocalReadDirFunc readDir = opts.readDir ? opts.readDir : LocalReadDirFunc(ReadLocalDir);
  if (inlineListing) return listLocalDir(ctx, uri, readDir, resolve);
  auto out = runWithTimeout<LocalListing>(ctx, opts.workers.get(), opts.listTimeout,
                                          [=] { return listLocalDir(ctx, uri, readDir, resolve); });
  if (out) return std::move(*out);
  if (ctx.Done()) return failedListing(uri, ctx.Err());
  return failedListing(uri, listingTimeoutError(opts.listTimeout));
}

// Up to three attempts; transient failures wait 250, 500 and 750 ms.
LocalListing readLocalDirEntriesWithTimeout(const base::Context& ctx, const std::string& uri,
                                            const WalkOptions& opts, bool inlineListing,
                                            bool resolve) {
  LocalListing last;
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    last = readLocalDirEntriesOnce(ctx, uri, opts, inlineListing, resolve);
    if (!last.err || !transientMusicDirectoryError(last.err)) return last;
    auto wait = attempt < opts.retryWaits.size() ? opts.retryWaits[attempt]
                                                 : std::chrono::nanoseconds::zero();
    if (base::SleepContext(ctx, wait)) return failedListing(uri, ctx.Err());
  }
  return last;
}

// True when the folder is gone from disk: the local form of a vanished
// subfolder, which is not worth a fallback or a retry of the scan.
bool localPathVanished(const std::string& uri, const base::Error& err) {
  if (!pathNotFoundError(err)) return false;
  auto info = StatLocal(storage::LocalPath(uri), false);
  return !info && pathNotFoundError(info.error());
}

core::FileStat fileStatOf(const LocalFileInfo& info) {
  return core::FileStat{.size = info.size,
                        .modTime = info.modTime,
                        .isDir = false,
                        .readonly = (info.mode & S_IWUSR) == 0};
}

class LocalWalk {
 public:
  LocalWalk(const base::Context& ctx, core::StorageProvider& provider, int rootDepth,
            const WalkCallbacks& cb, const WalkOptions& opts)
      : child_(base::WithCancel(ctx)),
        parent_(ctx),
        provider_(provider),
        rootDepth_(rootDepth),
        cb_(cb),
        opts_(opts),
        freeSlots_(std::max(0, opts.localVisits)) {}

  ~LocalWalk() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    child_.cancel();
  }

  base::Error Run(const std::string& folderUri) {
    LocalTask root;
    root.uri = folderUri;
    root.depth = rootDepth_;
    const bool goOn = schedule(std::move(root));
    wg_.Wait();
    base::Error result;
    if (goOn) {
      result = first_ ? first_ : parent_.Err();
    } else {
      result = child_.ctx.Err();
    }
    child_.cancel();
    return result;
  }

 private:
  const base::Context& ctx() const { return child_.ctx; }

  // True when the mount table shows path wholly on local disks.
  bool localDiskMounts(const std::string& path) const {
    storage::MountInfoReader read = opts_.mountInfo ? opts_.mountInfo : storage::ProcMountInfo();
    auto text = read();
    return text && localDiskFolder(path, storage::ParseMountInfo(*text));
  }

  void record(const base::Error& err) {
    if (!err) return;
    std::call_once(once_, [&] {
      first_ = err;
      child_.cancel();
    });
  }

  // Hands the task to a free visit slot, or visits it here when all are
  // taken. False when the walk was cancelled.
  bool schedule(LocalTask task) {
    if (task.depth > kMaxScanDepth) {
      refuseDepth(ctx(), task.uri, task.depth, cb_);
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (ctx().Done()) return false;
      if (freeSlots_ > 0) {
        // With a free slot and every visit thread started, some thread is
        // between tasks and will take the queued one; starting another would
        // grow the pool past its slots.
        if (queue_.size() < static_cast<std::size_t>(idle_) ||
            threads_.size() >= static_cast<std::size_t>(opts_.localVisits)) {
          --freeSlots_;
          wg_.Add();
          queue_.push_back(std::move(task));
          cv_.notify_one();
          return true;
        }
        try {
          threads_.emplace_back([this] { threadMain(); });
          --freeSlots_;
          wg_.Add();
          queue_.push_back(std::move(task));
          return true;
        } catch (const std::system_error&) {
          // No thread to be had: visit it here, as when every slot is taken.
        }
      }
    }
    wg_.Add();
    visit(task);
    wg_.Done();
    return !ctx().Done();
  }

  void threadMain() {
    std::unique_lock lock(mu_);
    while (true) {
      if (!queue_.empty()) {
        LocalTask task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        visit(task);
        lock.lock();
        ++freeSlots_;
        wg_.Done();
        continue;
      }
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
    }
  }

  void visit(const LocalTask& task) {
    if (ctx().Done()) return;
    record(visitDir(task));
  }

  // The visit of one directory (walkLocalMusicDir).
  base::Error visitDir(const LocalTask& task) {
    const base::Context& c = ctx();
    if (c.Done()) return c.Err();
    if (localMusicDirectoryCycle(task.info, task.ancestors)) {
      observeScan(c, core::kScanDirectoryIgnored, "", task.uri, "", "", 0, kScanIgnoreCycle, {});
      return {};
    }
    observeScan(c, core::kScanDirectoryVisited, "", task.uri, "", "", 0, "", {});

    // The library folder is listed on a worker, as every folder is unless
    // it lies wholly on local disks, which its resolved path then tells.
    const bool root = task.depth == rootDepth_;
    const bool resolve = root && !opts_.readDir;
    LocalListing listing = readLocalDirEntriesWithTimeout(
        c, task.uri, opts_, !root && listInline_.load(std::memory_order_acquire), resolve);
    if (resolve && !listing.err && !listing.realPath.empty()) {
      listInline_.store(localDiskMounts(listing.realPath), std::memory_order_release);
    }
    if (listing.err) {
      if (c.Done()) return c.Err();
      base::Error err = listing.err;
      if (transientMusicDirectoryError(err) && !localPathVanished(task.uri, err)) {
        ProviderAncestors ancestors;
        base::Error fallback = walkProviderMusicPath(c, provider_, task.uri, task.depth, cb_,
                                                     ancestors, task.relative, task.ignore, opts_);
        if (!fallback) return {};
        if (c.Done()) return c.Err();
        err = fallback;
      }
      observeScan(c, core::kScanObservationError, core::kScanOperationRead, task.uri, "", "", 0, "",
                  err);
      if (task.depth > rootDepth_ && pathNotFoundError(err)) return {};
      if (task.depth == rootDepth_) return err;
      if (cb_.unreadable) cb_.unreadable(task.uri, err);
      return {};
    }
    const std::string& dirUri = listing.effectiveUri;

    core::MediaIgnoreRules rules = task.ignore;
    for (const LocalEntry& e : listing.entries) {
      // A linked ".ignore" is not read: nothing is read through a link.
      if (e.isDir || e.isSymlink || e.name != core::kMediaIgnoreFileName) continue;
      const core::DirEntry entry{.name = e.name, .isDir = false, .size = e.info ? e.info->size : 1};
      auto extended =
          core::ExtendMediaIgnoreProvider(c, provider_, dirUri, rules, entry, task.relative);
      if (!extended) {
        observeScan(c, core::kScanObservationError, core::kScanOperationRead,
                    provider_.Join(dirUri, {e.name}), "", "", 0, "", extended.error());
        if (cb_.unreadable) cb_.unreadable(dirUri, extended.error());
        return {};
      }
      if (extended->wholeFolder) {
        observeScan(c, core::kScanDirectoryIgnored, "", dirUri, "", "", 0, core::kScanIgnoreMarker,
                    {});
        return {};
      }
      rules = extended->rules;
      break;
    }

    if (listing.entries.empty()) {
      // An empty local listing may be a mount that answers nothing; ask the
      // provider once more.
      auto listed = listWithTimeout(c, provider_, task.uri, opts_);
      if (!listed) {
        if (c.Done()) return c.Err();
        observeScan(c, core::kScanObservationError, core::kScanOperationList, task.uri, "", "", 0,
                    "", listed.error());
        if (task.depth == rootDepth_) return listed.error();
        if (cb_.unreadable) cb_.unreadable(task.uri, listed.error());
        return {};
      }
      if (!listed->empty()) {
        ProviderAncestors ancestors;
        return walkProviderMusicPath(c, provider_, task.uri, task.depth, cb_, ancestors,
                                     task.relative, rules, opts_);
      }
    }

    const std::optional<LocalFileInfo>& dirInfo = listing.info ? listing.info : task.info;
    if (localMusicDirectoryCycle(dirInfo, task.ancestors)) {
      observeScan(c, core::kScanDirectoryIgnored, "", dirUri, "", "", 0, kScanIgnoreCycle, {});
      return {};
    }
    std::vector<DirIdentity> childAncestors = task.ancestors;
    if (dirInfo) childAncestors.push_back(DirIdentity{dirInfo->dev, dirInfo->ino});

    if (cb_.dir) cb_.dir(dirUri);

    for (const LocalEntry& e : listing.entries) {
      if (base::Error err = entry(c, task, dirUri, childAncestors, rules, e)) return err;
    }
    return {};
  }

  base::Error scheduleChild(const LocalTask& parent, std::string child,
                            const std::optional<LocalFileInfo>& info,
                            const std::vector<DirIdentity>& ancestors,
                            std::vector<std::string> childRelative,
                            const core::MediaIgnoreRules& rules) {
    LocalTask task{.uri = std::move(child),
                   .depth = parent.depth + 1,
                   .info = info,
                   .ancestors = ancestors,
                   .relative = std::move(childRelative),
                   .ignore = rules};
    if (!schedule(std::move(task))) return ctx().Err();
    return {};
  }

  // One entry of a visited directory.
  base::Error entry(const base::Context& c, const LocalTask& task, const std::string& dirUri,
                    const std::vector<DirIdentity>& ancestors, const core::MediaIgnoreRules& rules,
                    const LocalEntry& e) {
    if (c.Done()) return c.Err();
    std::string child = provider_.Join(dirUri, {e.name});
    std::vector<std::string> childRelative = task.relative;
    childRelative.push_back(e.name);

    if (e.isDir) {
      observeScan(c, core::kScanDirectoryDiscovered, "", child, "", e.name, 0, "", {});
      if (directorySkipped(c, child, e.name, childRelative, rules)) return {};
    } else if (fileSkipped(c, child, e.name, 0, childRelative, rules)) {
      return {};
    }
    if (e.isSymlink) {
      symlinkSteps(c, child, e.name, cb_);
      return {};
    }

    const bool isDir = e.isDir || (e.info && S_ISDIR(e.info->mode));
    if (!e.info) {
      observeScan(c, core::kScanObservationError, kScanOperationStat, child, "", e.name, 0, "",
                  e.infoErr);
    }
    if (isDir) {
      if (!e.isDir) {
        observeScan(c, core::kScanDirectoryDiscovered, "", child, "", e.name, 0, "", {});
        if (directorySkipped(c, child, e.name, childRelative, rules)) return {};
      }
      return scheduleChild(task, std::move(child), e.info, ancestors, std::move(childRelative),
                           rules);
    }

    const std::string ext = extOf(e.name);
    if (e.info) {
      if (S_ISLNK(e.info->mode)) {
        symlinkSteps(c, child, e.name, cb_);
        return {};
      }
      observeScan(c, core::kScanFileDiscovered, "", child, "", e.name, e.info->size, "", {});
      if (S_ISREG(e.info->mode) && IsRecognizedMusicExtension(ext)) {
        return cb_.file(child, e.name, fileStatOf(*e.info));
      }
      return {};
    }

    if (e.special) {
      observeScan(c, core::kScanFileDiscovered, "", child, "", e.name, 0, "", {});
      return {};
    }
    // The listing had no facts for it: look again, still without following
    // a link.
    auto info = StatLocal(storage::LocalPath(child), false);
    if (!info) {
      if (c.Done()) return c.Err();
      observeScan(c, core::kScanFileDiscovered, "", child, "", e.name, 0, "", {});
      observeScan(c, core::kScanObservationError, kScanOperationStat, child, "", e.name, 0, "",
                  info.error());
      return scheduleChild(task, std::move(child), std::nullopt, ancestors,
                           std::move(childRelative), rules);
    }
    if (S_ISLNK(info->mode)) {
      symlinkSteps(c, child, e.name, cb_);
      return {};
    }
    if (S_ISDIR(info->mode)) {
      observeScan(c, core::kScanDirectoryDiscovered, "", child, "", e.name, 0, "", {});
      if (directorySkipped(c, child, e.name, childRelative, rules)) return {};
      return scheduleChild(task, std::move(child), std::nullopt, ancestors,
                           std::move(childRelative), rules);
    }
    observeScan(c, core::kScanFileDiscovered, "", child, "", e.name, info->size, "", {});
    if (S_ISREG(info->mode) && IsRecognizedMusicExtension(ext)) {
      return cb_.file(child, e.name, fileStatOf(*info));
    }
    return {};
  }

  base::CancelableContext child_;
  const base::Context& parent_;
  core::StorageProvider& provider_;
  const int rootDepth_;
  const WalkCallbacks& cb_;
  const WalkOptions& opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LocalTask> queue_;       // guarded by mu_
  int freeSlots_;                     // guarded by mu_
  int idle_ = 0;                      // visit threads waiting for work; guarded by mu_
  bool closing_ = false;              // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_ until the walk ends

  // Directories below the library folder are listed in the visiting task:
  // set after the library folder's listing when it lies on local disks.
  std::atomic<bool> listInline_{false};

  base::WaitGroup wg_;
  std::once_flag once_;
  base::Error first_;  // written once under once_, read after wg_ is empty
};

}  // namespace

bool localDiskFolder(std::string_view path, const std::vector<storage::MountEntry>& mounts) {
  // File systems whose listings answer from local storage.
  static constexpr std::string_view kLocalDisk[] = {
      "ext2", "ext3",     "ext4",  "xfs",   "btrfs",   "f2fs",     "jfs",     "reiserfs",
      "zfs",  "bcachefs", "tmpfs", "ramfs", "overlay", "squashfs", "iso9660", "udf"};
  auto local = [](std::string_view type) {
    return std::find(std::begin(kLocalDisk), std::end(kLocalDisk), type) != std::end(kLocalDisk);
  };
  auto under = [](std::string_view p, std::string_view dir) {
    if (dir == "/") return !p.empty() && p.front() == '/';
    return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
           (p.size() == dir.size() || p[dir.size()] == '/');
  };
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const storage::MountEntry* holder = nullptr;
  for (const storage::MountEntry& m : mounts) {
    if (under(path, m.mountPoint)) {
      if (holder == nullptr || m.mountPoint.size() >= holder->mountPoint.size()) holder = &m;
    } else if (under(m.mountPoint, path) && !local(m.fsType)) {
      return false;
    }
  }
  return holder != nullptr && local(holder->fsType);
}

base::Error walkLocalMusic(const base::Context& ctx, core::StorageProvider& provider,
                           const std::string& folderUri, int depth, const WalkCallbacks& cb,
                           const WalkOptions& opts) {
  if (depth > kMaxScanDepth) {
    refuseDepth(ctx, folderUri, depth, cb);
    return {};
  }
  LocalWalk walk(ctx, provider, depth, cb, opts);
  return walk.Run(folderUri);
}

}  // namespace orvane::mode::music
