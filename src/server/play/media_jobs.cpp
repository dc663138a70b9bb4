// The media job registry, the media cache folder and the package work
// folders.
#include "server/play/media_jobs.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "server/spool/spool_cache.h"
#include "storage/fs_errors.h"

namespace orvane::server::play {

using http::OpenSlots;
using spool::removeSpoolFolder;

namespace {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates dir (and its missing parents) with mode for every folder it makes;
// an existing folder is left as it is.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return storage::PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return storage::PathError("mkdir", dir, errno);
  }
  return {};
}

// Removes every "playback-*" entry of the cache folder.
void removePlaybackFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n.starts_with("playback-")) names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (base::Error err = removeSpoolFolder(joinPath(dir, n))) {
      base::Logf("media cache: {}", err);
    }
  }
}

base::Error checkCacheFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return storage::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::errorf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) {
    return base::errorf("{} is owned by another user (uid {}, the server runs as {})", dir,
                        st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return storage::PathError("chmod", dir, errno);
  }
  return {};
}

}  // namespace

base::Result<MediaCacheFolder> prepareMediaCacheFolder(const std::string& dir,
                                                       const std::string& tempDir) {
  MediaCacheFolder out;
  if (!dir.empty()) {
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    if (!parent.empty()) {
      if (base::Error err = mkdirAll(parent, 0755)) return base::wrap(err, "media cache");
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::wrap(storage::PathError("mkdir", dir, errno), "media cache");
    }
    if (base::Error err = checkCacheFolder(dir)) return base::wrap(err, "media cache");
    out.dir = dir;
    out.persistent = true;
  } else {
    std::string pattern = joinPath(tempDir.empty() ? "/tmp" : tempDir, "quorvex-media-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::wrap(storage::PathError("mkdtemp", pattern, errno), "media cache");
    }
    out.dir = pattern;
  }
  removePlaybackFolders(out.dir);
  return out;
}

// --- mediaJob ---

void mediaJob::finish(base::Error err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    done_ = true;
  }
  cv_.notify_all();
}

base::Error mediaJob::wait(const base::Context& ctx) {
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  --waiting_;
  base::Error out = done_ ? err_ : ctx.Err();
  lock.unlock();
  stop();
  return out;
}

bool mediaJob::hold() {
  std::lock_guard lock(mu_);
  if (abandoned_) return false;
  ++holders_;
  return true;
}

void mediaJob::unhold() {
  {
    std::lock_guard lock(mu_);
    if (--holders_ > 0 || done_) return;
    abandoned_ = true;
  }
  cancel_();
}

int mediaJob::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

// --- MediaJobs ---

namespace {

// Takes one of the work slots for a job: at once when one is free, else
// waits in line until one comes free or the job's context ends (false). A
// job on its own task whose context ended before the task got to run (its
// callers all left) takes no slot and never runs; a job that runs in its
// caller gets the slot even so and sees the ended context itself.
bool takeWorkSlot(const OpenSlots& slots, const base::Context& jobCtx, bool background) {
  if (background && jobCtx.Done()) return false;
  if (slots.TryTake()) return true;
  while (true) {
    switch (slots.TakeUntil(jobCtx, base::Context::Clock::now() + std::chrono::hours(1))) {
      case OpenSlots::Take::kTaken:
        return true;
      case OpenSlots::Take::kContextDone:
        return false;
      case OpenSlots::Take::kTimedOut:
        break;  // the job's own time-out ends the wait, not this one
    }
  }
}

}  // namespace

int MediaJobs::waitingForTest() {
  std::vector<std::shared_ptr<mediaJob>> jobs;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [key, job] : state_->jobs) jobs.push_back(job);
  }
  int n = 0;
  for (const auto& job : jobs) n += job->waiting();
  return n;
}

MediaJobs::MediaJobs(std::string cacheDir, int slots)
    : cacheDir_(std::move(cacheDir)), slots_(slots) {
  state_->root = base::WithCancel(base::Context::Background());
}

MediaJobs::~MediaJobs() {
  bool closed = false;
  {
    std::lock_guard lock(state_->mu);
    closed = state_->closed;
  }
  if (!closed) stopMediaJobs();
  background_.JoinAll();
}

std::string MediaJobs::mediaPackageDir(std::string_view key) const {
  const std::string_view shard = key.size() < 3 ? key : key.substr(0, 2);
  return joinPath(joinPath(cacheDir_, shard), key);
}

base::Result<MediaJobContext> MediaJobs::mediaJobContextLocked(
    const std::unique_lock<std::mutex>& lock, const std::optional<base::Context>& parent,
    base::Duration timeout) {
  (void)lock;  // held by the caller: documents the rule
  State& s = *state_;
  if (s.closed) return base::kErrCanceled;
  if (!s.root) s.root = base::WithCancel(base::Context::Background());
  base::CancelableContext job = base::WithTimeout(s.root->ctx, timeout);
  std::function<bool()> undoParent;
  if (parent) undoParent = parent->AfterFunc(job.cancel);
  s.wg.Add(1);
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<State> state = state_;
  MediaJobContext out;
  out.ctx = job.ctx;
  out.cancel = job.cancel;
  out.release = [once, state, undoParent = std::move(undoParent), cancel = job.cancel] {
    std::call_once(*once, [&] {
      if (undoParent) undoParent();
      cancel();
      state->wg.Done();
    });
  };
  return out;
}

base::Error MediaJobs::runMediaJob(const base::Context& ctx, const std::string& key,
                                   const std::string& path, const MediaJobRun& how,
                                   std::function<base::Error(const base::Context& jobCtx)> work) {
  std::shared_ptr<mediaJob> job;
  MediaJobContext jobCtx;
  {
    std::unique_lock lock = lockRegistry();
    auto it = state_->jobs.find(key);
    // The interest is taken under the registry's lock, so the job cannot
    // be abandoned between the look-up and the join.
    if (it != state_->jobs.end() && it->second->hold()) {
      job = it->second;
      lock.unlock();
      base::Error err = job->wait(ctx);
      job->unhold();
      return err;
    }
    base::Result<MediaJobContext> made = mediaJobContextLocked(lock, how.parent, how.timeout);
    if (!made) return made.error();
    jobCtx = std::move(*made);
    job = std::make_shared<mediaJob>(path, jobCtx.cancel);
    // The starter's interest, from before any other caller can find the job.
    (void)job->hold();
    // Replaces an abandoned job, which removes only itself when it ends.
    state_->jobs.insert_or_assign(key, job);
  }

  // The worker: outcome, removal (only of this very job, so that a newer one
  // under the key stays), wake-up, release. The job leaves the registry
  // before its waiters wake, so a caller that comes after the outcome starts
  // afresh instead of joining the finished job.
  auto runJob = [state = state_, slots = slots_, key, job, jobCtx, background = how.background,
                 work = std::move(work)]() mutable {
    base::Error outcome;
    if (takeWorkSlot(slots, jobCtx.ctx, background)) {
      outcome = work(jobCtx.ctx);
      slots.Give();
    } else {
      outcome = jobCtx.ctx.Err();
    }
    work = nullptr;  // what the work holds goes before the shutdown's wait ends
    {
      std::lock_guard lock(state->mu);
      auto it = state->jobs.find(key);
      if (it != state->jobs.end() && it->second == job) state->jobs.erase(it);
    }
    job->finish(std::move(outcome));
    jobCtx.release();
  };
  if (!how.background) {
    // The starter's interest lasts while its context does; the work keeps
    // this thread either way.
    auto stopLeave = ctx.AfterFunc([job] { job->unhold(); });
    runJob();
    if (stopLeave()) job->unhold();
    return job->wait(base::Context::Background());
  }
  background_.Spawn(std::move(runJob));
  base::Error err = job->wait(ctx);
  job->unhold();
  return err;
}

void MediaJobs::stopMediaJobs() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      if (state_->root) state_->root->cancel();
    }
  }
  if (!state_->wg.WaitFor(shutdownWait_)) {
    base::LogLine("media job shutdown timed out");
    return;
  }
  // Every job has released: their threads are ending.
  background_.JoinAll();
}

// --- PackageWorkDir ---

base::Result<PackageWorkDir> PackageWorkDir::make(const std::string& packageDir) {
  if (base::Error err = mkdirAll(packageDir, 0700)) return err;
  std::string pattern = joinPath(packageDir, ".work-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return storage::PathError("mkdtemp", pattern, errno);
  return PackageWorkDir(packageDir, std::move(pattern));
}

PackageWorkDir::PackageWorkDir(PackageWorkDir&& other) noexcept
    : packageDir_(std::move(other.packageDir_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

PackageWorkDir::~PackageWorkDir() {
  if (path_.empty()) return;
  if (base::Error err = removeSpoolFolder(path_)) base::Logf("media cache: {}", err);
}

std::string PackageWorkDir::file(std::string_view name) const { return joinPath(path_, name); }

base::Error PackageWorkDir::publish(std::string_view name, std::string_view target) const {
  const std::string from = file(name);
  const std::string to = joinPath(packageDir_, target);
  if (::rename(from.c_str(), to.c_str()) != 0) return storage::PathError("rename", from, errno);
  return {};
}

std::string ffmpegPatternEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace orvane::server::play
