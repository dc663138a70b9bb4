// What both music walkers share: the listing worker pool, the local folder
// listing, the name rules, the depth limit, observations and the listing
// time-out; and the two text helpers of the track import.
#include "mode/music/walk_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "core/scan_observer.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "textnorm/textnorm.h"

namespace orvane::mode::music {

// --- WorkerGroup ---

struct WorkerGroup::State {
  // Held through shared pointers by the group and by each worker thread, so it outlives the group
  // for as long as a thread still runs.
  std::mutex mu;
  std::condition_variable work;            // a job was queued, or the group stops
  std::condition_variable idle;            // pending dropped to zero
  std::deque<std::function<void()>> jobs;  // guarded by mu
  // Counts threads inside the timed wait, including those already notified but not yet running
  // again. Run therefore compares it with the queue length instead of testing for zero.
  int idleThreads = 0;                     // guarded by mu
  int64_t pending = 0;                     // queued or running; guarded by mu
  bool stopping = false;                   // guarded by mu
};

namespace {

// How long a thread without work waits before it ends.
constexpr auto kWorkerIdleExit = std::chrono::seconds(10);

// Takes its own reference to the state, since the thread is detached. The lock is held everywhere
// except while a job runs. Jobs must not throw: an exception leaving a detached thread ends the
// program.
void workerMain(std::shared_ptr<WorkerGroup::State> s) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before it counts as done
      lock.lock();
      if (--s->pending == 0) s->idle.notify_all();
      continue;
    }
    // Reached only with an empty queue, so jobs queued before the group was destroyed still run.
    if (s->stopping) return;
    ++s->idleThreads;
    bool woken =
        s->work.wait_for(lock, kWorkerIdleExit, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idleThreads;
    // False means that the time ran out with the queue still empty, checked under the lock, so no
    // queued job is left behind by this exit.
    if (!woken) return;
  }
}

}  // namespace

WorkerGroup::WorkerGroup() : state_(std::make_shared<State>()) {}

// Does not wait: running and queued jobs carry on after the group is gone. Whatever a job captures
// must stay valid until that job ends, not just until the group does.
WorkerGroup::~WorkerGroup() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
}

void WorkerGroup::Run(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  ++state_->pending;
  // One idle thread is enough for one queued job only. If a second job arrives before that thread
  // wakes, the queue holds 2 against 1 idle, and a new thread starts, so the second job does not
  // wait behind a first one that may block.
  if (state_->idleThreads >= static_cast<int>(state_->jobs.size())) {
    state_->work.notify_one();
    return;
  }
  try {
    std::thread(workerMain, state_).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run the job here rather than lose it.
    std::function<void()> mine = std::move(state_->jobs.back());
    // The lock has been held since the push, so the last element is still this job.
    state_->jobs.pop_back();
    // The job may itself use this group, which would deadlock with the mutex held. On this path
    // Run returns only after the job has finished.
    lock.unlock();
    mine();
    mine = nullptr;
    lock.lock();
    if (--state_->pending == 0) state_->idle.notify_all();
  }
}

int64_t WorkerGroup::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

// Returns at once when nothing is pending, and false when jobs remain after d. True describes that
// moment only; another thread may queue a job right after.
bool WorkerGroup::WaitIdle(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, d, [&] { return state_->pending == 0; });
}

// --- local listing ---

namespace {

// The mode keeps its file type bits, which ReadLocalDir and symlinkSteps test later.
LocalFileInfo infoFromStat(const struct stat& st) {
  return LocalFileInfo{
      .size = static_cast<int64_t>(st.st_size),
      .modTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
      .mode = st.st_mode,
      .dev = st.st_dev,
      .ino = st.st_ino,
  };
}

// Avoids a double slash at the root: "/" and "a" give "/a".
std::string joinLocal(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// A failure on one entry is stored in that entry and the listing goes on; a failure on the
// directory itself fails the whole call.
base::Result<std::vector<LocalEntry>> ReadLocalDir(const std::string& path) {
  int fd;
  do {
    // O_DIRECTORY makes a path that is no directory fail here with ENOTDIR, which
    // pathNotFoundError recognises.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return storage::PathError("open", path, errno);
  // On success the directory stream owns the descriptor and closedir releases it, so only the
  // failure branch closes it by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return storage::PathError("fdopendir", path, e);
  }
  std::vector<LocalEntry> entries;
  base::Error readErr;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and a
    // stale value would turn a normal end into an error.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) readErr = storage::PathError("readdirent", path, errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    LocalEntry entry;
    entry.name.assign(name);
    struct stat st {};
    // Resolved against the open directory, so a rename of its path meanwhile does no harm. Links
    // are described themselves, not their targets.
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.info = infoFromStat(st);
    } else {
      entry.infoErr = storage::PathError("lstat", joinLocal(path, name), errno);
    }
    unsigned char type = d->d_type;
    // Some file systems do not report a type, so it is taken from the stat result. DT_FIFO stands
    // in for every remaining kind, which is enough to mark the entry special.
    if (type == DT_UNKNOWN && entry.info) {
      mode_t m = entry.info->mode;
      type = S_ISDIR(m) ? DT_DIR : S_ISLNK(m) ? DT_LNK : S_ISREG(m) ? DT_REG : DT_FIFO;
    }
    entry.isDir = type == DT_DIR;
    entry.isSymlink = type == DT_LNK;
    // When the type is unknown and the stat failed too, all three flags stay false and infoErr is
    // what tells the caller.
    entry.special = type != DT_DIR && type != DT_LNK && type != DT_REG && type != DT_UNKNOWN;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Entries read so far are dropped, so a partial listing is never mistaken for a complete one.
  if (readErr) return readErr;
  // readdir promises no order. This one is by bytes, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const LocalEntry& a, const LocalEntry& b) { return a.name < b.name; });
  return entries;
}

// With followLinks a dangling link fails with ENOENT; without it the link itself is described. The
// error names the call that was used.
base::Result<LocalFileInfo> StatLocal(const std::string& path, bool followLinks) {
  struct stat st {};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return storage::PathError(followLinks ? "stat" : "lstat", path, errno);
  return infoFromStat(st);
}

// --- name rules ---

namespace {

// Written in lower case, because isSystemName compares exactly with an already lowered name.
constexpr std::array<std::string_view, 6> kSystemNames = {
    "@tmp", "@eadir", "#recycle", "#snapshot", "$recycle.bin", "system volume information"};

// Compared with the result of textnorm::LookupKey, so a new entry must be spelled the way that
// function returns it.
constexpr std::array<std::string_view, 7> kModeDirKeys = {
    "tmp", "temp", "@eadir", "__macosx", "recycler", "$recycle.bin", "system volume information"};

bool isSystemName(const std::string& lower) {
  return std::find(kSystemNames.begin(), kSystemNames.end(), lower) != kSystemNames.end();
}

}  // namespace

// Applies to files and directories alike. The dot is tested first, so a hidden name is reported as
// hidden whatever follows the dot; an empty name is not ignored.
std::optional<std::string> scanEntryIgnoreReason(std::string_view name) {
  if (!name.empty() && name.front() == '.') return std::string(core::kScanIgnoreHidden);
  if (isSystemName(base::ToLowerSimple(name))) return std::string(core::kScanIgnoreSystem);
  return std::nullopt;
}

std::optional<std::string> musicScanDirectoryIgnoreReason(std::string_view name) {
  // Goes first because skipMusicScanDir matches the system names too: "@eaDir" must be reported as
  // a system name and not as a mode rule.
  if (auto reason = scanEntryIgnoreReason(name)) return reason;
  if (skipMusicScanDir(name)) return std::string(core::kScanIgnoreMode);
  return std::nullopt;
}

bool skipMusicScanDir(std::string_view name) {
  if (isSystemName(base::ToLowerSimple(name))) return true;
  const std::string key = textnorm::LookupKey(name);
  if (std::find(kModeDirKeys.begin(), kModeDirKeys.end(), key) != kModeDirKeys.end()) return true;
  // Catches the suffix whatever its case or surrounding blanks: "Album.PMBMF " becomes
  // "album.pmbmf". The size test below keeps the subtraction from wrapping on shorter names.
  const std::string trimmed = base::ToLowerSimple(base::TrimSpace(name));
  constexpr std::string_view kPmbmf = ".pmbmf";
  return trimmed.size() >= kPmbmf.size() &&
         trimmed.compare(trimmed.size() - kPmbmf.size(), kPmbmf.size(), kPmbmf) == 0;
}

base::Error musicScanDepthError(int depth) {
  return base::errorf("scan depth limit {} exceeded at depth {}", kMaxScanDepth, depth);
}

void observeScan(const base::Context& ctx, std::string_view kind, std::string_view operation,
                 std::string_view uri, std::string_view path, std::string_view name, int64_t size,
                 std::string_view reason, const base::Error& err) {
  // Leaves before the URI is converted, so a scan that nobody observes does not pay for it.
  if (!core::HasScanObserver(ctx)) return;
  if (path.empty()) {
    const std::string local = storage::LocalPath(uri);
    core::ObserveScan(ctx, kind, operation, uri, local, name, size, reason, err);
    return;
  }
  core::ObserveScan(ctx, kind, operation, uri, path, name, size, reason, err);
}

// --- errors ---

bool transientMusicDirectoryError(const base::Error& err) {
  // ENOENT is true here and in pathNotFoundError as well, so the two answers are not opposites and
  // the order in which a caller asks matters.
  switch (storage::ErrnoOf(err)) {
    case ENOENT:  // file not found: a share reconnecting
    case ESTALE:
    case EIO:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool pathNotFoundError(const base::Error& err) {
  const int e = storage::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

const base::Error kErrListingTimedOut = base::Error::Sentinel("directory listing timed out");

base::Result<std::vector<core::DirEntry>> listWithTimeout(const base::Context& ctx,
                                                          core::StorageProvider& provider,
                                                          std::string_view uri,
                                                          const WalkOptions& opts) {
  // The listing gets a child context so that a provider able to notice gives
  // up once nobody waits for it.
  base::CancelableContext child = base::WithCancel(ctx);
  // The listing may still be running after the time-out has been reported, so the provider must
  // outlive it. The URI is copied into the job for the same reason.
  core::StorageProvider* p = &provider;
  auto out = runWithTimeout<base::Result<std::vector<core::DirEntry>>>(
      ctx, opts.workers.get(), opts.listTimeout,
      [p, c = child.ctx, u = std::string(uri)] { return p->List(c, u); });
  child.cancel();
  // A finished listing wins even if the context has ended meanwhile. Only without a result does
  // the next line separate a cancelled scan from a slow provider.
  if (out) return std::move(*out);
  if (ctx.Done()) return ctx.Err();
  return listingTimeoutError(opts.listTimeout);
}

base::Error listingTimeoutError(std::chrono::nanoseconds limit) {
  // Wrapping the sentinel lets callers recognise the time-out by identity while the text carries
  // the limit.
  return base::Error::Wrapped(
      kErrListingTimedOut,
      fmt::format("directory listing timed out after {}", base::FormatDuration(limit)));
}

// --- walk steps shared by both walkers ---

void refuseDepth(const base::Context& ctx, const std::string& uri, int depth,
                 const WalkCallbacks& cb) {
  observeScan(ctx, core::kScanDirectoryIgnored, "", uri, "", "", 0, core::kScanIgnoreDepthLimit,
              {});
  base::Error err = musicScanDepthError(depth);
  observeScan(ctx, core::kScanObservationError, core::kScanOperationRead, uri, "", "", 0, "", err);
  // Besides the two observations, the caller hears that this folder was not read, so it need not
  // take the folder for empty.
  if (cb.unreadable) cb.unreadable(uri, err);
}

bool directorySkipped(const base::Context& ctx, const std::string& childUri,
                      const std::string& name, const std::vector<std::string>& childRelative,
                      const core::MediaIgnoreRules& rules) {
  // Name rules come before the ignore patterns, so a directory that matches both is reported with
  // its name reason.
  if (auto reason = musicScanDirectoryIgnoreReason(name)) {
    observeScan(ctx, core::kScanDirectoryIgnored, "", childUri, "", name, 0, *reason, {});
    return true;
  }
  if (rules.Match(childRelative, true)) {
    observeScan(ctx, core::kScanDirectoryIgnored, "", childUri, "", name, 0,
                core::kScanIgnorePattern, {});
    return true;
  }
  return false;
}

bool fileSkipped(const base::Context& ctx, const std::string& childUri, const std::string& name,
                 int64_t size, const std::vector<std::string>& childRelative,
                 const core::MediaIgnoreRules& rules) {
  // Uses the general name rules only; the music directory rules do not apply to files. A skipped
  // file is observed as discovered, with no ignore event or reason.
  if (scanEntryIgnoreReason(name) || rules.Match(childRelative, false)) {
    observeScan(ctx, core::kScanFileDiscovered, "", childUri, "", name, size, "", {});
    return true;
  }
  return false;
}

void symlinkSteps(const base::Context& ctx, const std::string& childUri, const std::string& name,
                  const WalkCallbacks& cb) {
  // Stat through the link to learn what it points at; the link itself is
  // never followed, whatever the answer.
  auto target = StatLocal(storage::LocalPath(childUri), true);
  if (!target) {
    const base::Error& cause = target.error();
    base::Error err = base::wrapf(cause, "stat symbolic link: {}", cause.message());
    // Sent before the error, so an observer learns of the link first and then of its failure.
    observeScan(ctx, core::kScanFileDiscovered, "", childUri, "", name, 0, "", {});
    observeScan(ctx, core::kScanObservationError, kScanOperationStat, childUri, "", name, 0, "",
                err);
    if (cb.unreadable) cb.unreadable(childUri, err);
    return;
  }
  // A linked directory is observed twice, as discovered and then as ignored; a linked file only as
  // discovered, with the size of its target.
  if (S_ISDIR(target->mode)) {
    observeScan(ctx, core::kScanDirectoryDiscovered, "", childUri, "", name, 0, "", {});
    observeScan(ctx, core::kScanDirectoryIgnored, "", childUri, "", name, 0, kScanIgnoreSymlink,
                {});
    return;
  }
  observeScan(ctx, core::kScanFileDiscovered, "", childUri, "", name, target->size, "", {});
}

// --- entry point ---

base::Error walk(const base::Context& ctx, core::StorageProvider& provider,
                 const std::string& folderUri, int depth, const WalkCallbacks& cb,
                 const WalkOptions& opts) {
  WalkOptions local = opts;
  // Without a group from the caller the walk makes its own, which is released on return without
  // waiting for listings that timed out.
  if (!local.workers) local.workers = std::make_shared<WorkerGroup>();
  if (provider.Scheme() == "file")
    return walkLocalMusic(ctx, provider, folderUri, depth, cb, local);
  // Each provider walk starts with no ancestors and no ignore rules, while the depth is the
  // caller's and need not be zero.
  ProviderAncestors ancestors;
  return walkProviderMusicPath(ctx, provider, folderUri, depth, cb, ancestors, {},
                               core::MediaIgnoreRules(), local);
}

}  // namespace orvane::mode::music
