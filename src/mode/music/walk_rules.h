// The music walkers: how a music scan walks one library folder. `walk` runs
// the local walker for "file" folders (up to 16 directory visits at once,
// operating-system listings with retries, never following a symbolic link)
// and the provider walker for every other scheme (one directory at a time
// through the StorageProvider). Both share the name rules that skip system
// and scratch folders, the ".ignore" handling, the depth limit of 256 and the
// bounded listing time; both report to the scan through three callbacks.
//
// Also here: the pool on which listings run so that a walk can give up on a
// listing that hangs, and two small text helpers of the track import.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/media_ignore.h"
#include "core/storage.h"
#include "storage/smb_mounts.h"

namespace orvane::mode::music {

// --- background listing workers ---

// Runs short jobs (listings, stats) on threads that a caller may stop waiting
// for. A job that outlives its caller must own everything it touches (shared
// result slots, copied arguments); the group counts it until it ends, so a
// shutdown can wait for abandoned jobs. Threads are made on demand and end
// after a while without work. Safe from any thread; the threads keep the
// group's state alive, so destroying the group never frees state a job uses.
class WorkerGroup {
 public:
  WorkerGroup();
  ~WorkerGroup();  // idle threads end; running jobs finish first
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  void Run(std::function<void()> job);
  // Jobs queued or running.
  int64_t Pending() const;
  // Blocks until no job is queued or running, or until d passed; true when
  // the group is idle.
  bool WaitIdle(std::chrono::nanoseconds d) const;

  struct State;  // defined in walk_rules.cpp

 private:
  std::shared_ptr<State> state_;
};

// Runs fn on workers (a private group when null) and waits for its result at
// most `timeout`, or until ctx ends. nullopt when it gave up (ctx.Done()
// tells which); the job then finishes on its own and its result, kept in a
// slot the job shares, is dropped. fn must own what it uses.
template <typename T, typename F>
std::optional<T> runWithTimeout(const base::Context& ctx, WorkerGroup* workers,
                                std::chrono::nanoseconds timeout, F fn) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mu
    bool ended = false;      // ctx ended; guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  auto job = [slot, fn = std::move(fn)]() mutable {
    T v = fn();
    std::lock_guard lock(slot->mu);
    slot->value.emplace(std::move(v));
    slot->cv.notify_all();
  };
  if (workers != nullptr) {
    workers->Run(std::move(job));
  } else {
    WorkerGroup group;
    group.Run(std::move(job));
  }
  auto stop = ctx.AfterFunc([slot] {
    std::lock_guard lock(slot->mu);
    slot->ended = true;
    slot->cv.notify_all();
  });
  std::optional<T> out;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, timeout, [&] { return slot->value.has_value() || slot->ended; });
    out = std::move(slot->value);
    slot->value.reset();
  }
  stop();
  return out;
}

// --- the operating system's view of a local folder ---

// A file's facts as lstat reports them (links are not followed).
struct LocalFileInfo {
  int64_t size = 0;
  base::Time modTime{};
  mode_t mode = 0;  // type and permission bits
  dev_t dev = 0;    // with ino: the identity of the same-file test
  ino_t ino = 0;
};

// One entry of a local folder.
struct LocalEntry {
  std::string name{};
  bool isDir = false;                   // the listing says directory
  bool isSymlink = false;               // the listing says symbolic link
  bool special = false;                 // any other non-regular type (device, pipe, socket)
  std::optional<LocalFileInfo> info{};  // the entry's own facts
  base::Error infoErr{};                // why info is missing
};

// Lists a local folder: every entry but "." and "..", in ascending byte
// order of names. Fails with a storage path error (errno kept).
using LocalReadDirFunc =
    std::function<base::Result<std::vector<LocalEntry>>(const std::string& path)>;
// The operating system's listing (opendir, readdir, fstatat without
// following links).
base::Result<std::vector<LocalEntry>> ReadLocalDir(const std::string& path);
// stat (following links) or lstat (not following) of a local path; fails
// with the storage path error.
base::Result<LocalFileInfo> StatLocal(const std::string& path, bool followLinks);

// --- walk settings ---

struct WalkOptions {
  // Longest wait for one folder listing.
  std::chrono::nanoseconds listTimeout{std::chrono::minutes(10)};
  // Waits after the first, second and third transient listing failure.
  std::vector<std::chrono::nanoseconds> retryWaits{std::chrono::milliseconds(250),
                                                   std::chrono::milliseconds(500),
                                                   std::chrono::milliseconds(750)};
  // Directory visits of the local walker that run on tasks of their own.
  int localVisits = 16;
  // The local listing; empty: ReadLocalDir.
  LocalReadDirFunc readDir{};
  // Where listings run; the walk makes a private group when empty (its
  // abandoned workers can then not be waited for).
  std::shared_ptr<WorkerGroup> workers{};
  // The mount table the local walker reads once to tell whether the folder
  // lies wholly on local disks; empty: /proc/self/mountinfo.
  storage::MountInfoReader mountInfo{};
};

// The deepest folder that is listed; the library folder has depth 0.
inline constexpr int kMaxScanDepth = 256;

// --- the walk's callbacks ---

// Called before a directory's entries are processed; optional.
using WalkDirFunc = std::function<void(const std::string& dirUri)>;
// Called for every recognised music file; a returned error stops the walk
// and becomes its result. Required.
using WalkFileFunc = std::function<base::Error(const std::string& uri, const std::string& name,
                                               const core::FileStat& stat)>;
// Called for every directory or file below the starting folder that cannot
// be read; the walk goes on. Optional.
using WalkUnreadableFunc = std::function<void(const std::string& uri, const base::Error& err)>;

// The walkers call these from several tasks at once.
struct WalkCallbacks {
  WalkDirFunc dir{};
  WalkFileFunc file{};
  WalkUnreadableFunc unreadable{};
};

// --- name rules ---

// "hidden" for a name beginning with ".", "system" for the NAS and
// operating-system scratch names (any case); nullopt otherwise. Files and
// directories.
std::optional<std::string> scanEntryIgnoreReason(std::string_view name);
// scanEntryIgnoreReason, else "mode" when skipMusicScanDir holds. Directories
// only.
std::optional<std::string> musicScanDirectoryIgnoreReason(std::string_view name);
// The scratch folders a music scan never enters ("Temp", "__MACOSX", ...).
bool skipMusicScanDir(std::string_view name);
// "scan depth limit 256 exceeded at depth <depth>".
base::Error musicScanDepthError(int depth);

// Observation kinds, operations and reasons the core has no constant for.
inline constexpr std::string_view kScanOperationStat = "stat";
inline constexpr std::string_view kScanIgnoreCycle = "cycle";
inline constexpr std::string_view kScanIgnoreSymlink = "symlink";

// Reports one scan observation when ctx carries an observer (nothing is
// computed otherwise); an empty path becomes the local path of uri.
void observeScan(const base::Context& ctx, std::string_view kind, std::string_view operation,
                 std::string_view uri, std::string_view path, std::string_view name, int64_t size,
                 std::string_view reason, const base::Error& err);

// --- steps both walkers take ---

// A directory deeper than kMaxScanDepth: the "depth_limit" and "read"
// observations, then the unreadable callback with the depth error.
void refuseDepth(const base::Context& ctx, const std::string& uri, int depth,
                 const WalkCallbacks& cb);
// The directory skip rule, after the "directory_discovered" observation:
// true (and observed "directory_ignored") when the child is not entered.
bool directorySkipped(const base::Context& ctx, const std::string& childUri,
                      const std::string& name, const std::vector<std::string>& childRelative,
                      const core::MediaIgnoreRules& rules);
// The file skip rule: true (and observed "file_discovered") when the file is
// passed over for its name or an ignore pattern.
bool fileSkipped(const base::Context& ctx, const std::string& childUri, const std::string& name,
                 int64_t size, const std::vector<std::string>& childRelative,
                 const core::MediaIgnoreRules& rules);
// A symbolic link in a local folder: observed by what it points at and never
// followed; a link whose target cannot be stat'ed reaches the unreadable
// callback with "stat symbolic link: <cause>".
void symlinkSteps(const base::Context& ctx, const std::string& childUri, const std::string& name,
                  const WalkCallbacks& cb);

// --- the walkers ---

// True when err's chain holds a "file not found", stale handle, I/O or
// connection time-out errno: the failures of a flaky mount that are retried.
bool transientMusicDirectoryError(const base::Error& err);
// True when err's chain holds the errno of a missing path: a folder that
// vanished since its parent was listed.
bool pathNotFoundError(const base::Error& err);

// Identity of "directory listing timed out after <limit>".
extern const base::Error kErrListingTimedOut;
base::Error listingTimeoutError(std::chrono::nanoseconds limit);

// The provider's List of uri, given up after opts.listTimeout ("directory
// listing timed out after 10m0s") or when ctx ends (its error). The listing
// runs on opts.workers and, when abandoned, finishes there and is dropped.
base::Result<std::vector<core::DirEntry>> listWithTimeout(const base::Context& ctx,
                                                          core::StorageProvider& provider,
                                                          std::string_view uri,
                                                          const WalkOptions& opts);

// Ancestor keys of one provider walk (URIs without trailing "/").
using ProviderAncestors = std::vector<std::string>;

// Walks one directory and, depth first, its subdirectories through the
// provider, in the calling task. Failing to list the starting folder (depth
// 0) is the result; below it the unreadable callback hears of it. On a
// "file" provider symbolic links are never followed. The provider must
// outlive the call.
base::Error walkProviderMusicPath(const base::Context& ctx, core::StorageProvider& provider,
                                  const std::string& uri, int depth, const WalkCallbacks& cb,
                                  ProviderAncestors& ancestors,
                                  const std::vector<std::string>& relative,
                                  const core::MediaIgnoreRules& rules, const WalkOptions& opts);

// True when every file system the local folder at path can reach is a
// local disk (ext4, xfs, btrfs, tmpfs, overlay and the like): the mount
// holding it (the longest mount point; the later of equal ones) and every
// mount below it. The local walker then lists such a folder's directories
// on the visiting task instead of handing each listing to a worker under
// the time-out, which only a network or user-space file system needs (a
// stale mount can hang a listing). Lexical over the mount table: no folder
// is touched.
bool localDiskFolder(std::string_view path, const std::vector<storage::MountEntry>& mounts);

// The local walk of a "file" folder.
base::Error walkLocalMusic(const base::Context& ctx, core::StorageProvider& provider,
                           const std::string& folderUri, int depth, const WalkCallbacks& cb,
                           const WalkOptions& opts);

// The one entry point: the local walk for a provider of the scheme "file",
// the provider walk otherwise. Returns when every visit has ended.
base::Error walk(const base::Context& ctx, core::StorageProvider& provider,
                 const std::string& folderUri, int depth, const WalkCallbacks& cb,
                 const WalkOptions& opts);

}  // namespace orvane::mode::music
