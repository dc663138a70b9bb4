// Background media jobs and the media cache folder they write into.
//
// Some outputs (a subtitle track as WebVTT, a trickplay sprite) are costly
// to make and stay on disk once made. MediaJobs lets concurrent requests for
// the same output share one piece of work, runs at most a few jobs' work at
// once (2 unless told otherwise; the rest wait in line for a slot), bounds
// every job by a time-out and by the server's shutdown, and lets the
// shutdown wait for the jobs. A job is for its callers: once the last one
// has left (its context ended) before the job did, the job's context is
// cancelled, so a job nobody waits for neither runs nor holds a slot. Such a
// job is never joined again: a caller that comes while it still winds down
// starts a fresh one under the key.
//
// How a caller runs a job: check for the finished file first (a finished
// job leaves nothing but its output), then call runMediaJob with the job
// key, the output path, how the job runs, and the work:
//
//   // A subtitle conversion: on a task of its own, 30 min.
//   base::Error err = jobs.runMediaJob(
//       r.ctx, "subtitle:" + cacheKey + ":0", vttPath,
//       MediaJobRun{.timeout = std::chrono::minutes(30), .background = true},
//       [=](const base::Context& jobCtx) { return convert(jobCtx, ...); });
//
//   // A trickplay sprite: inside the request, 5 min.
//   base::Error err = jobs.runMediaJob(
//       r.ctx, "trickplay:" + cacheKey + ":0", spritePath,
//       MediaJobRun{.timeout = std::chrono::minutes(5), .background = false},
//       [&](const base::Context& jobCtx) { return render(jobCtx, ...); });
//
// Either way the answer is the job's error (empty: the output is at its
// path) or, when the caller's own context ended first, that context's error
// while the job goes on for the callers still waiting. A caller tells the
// two apart by its own context, never by the kind of error: a job error
// that reads as a cancellation (a shutdown) while the caller is still there
// is an answer to give it. The work writes through PackageWorkDir: a
// private folder made with mkdtemp inside the package folder, whose
// finished file is renamed into place, so a reader sees either no output or
// a whole one, and a cancelled job that still winds down cannot spoil the
// output of the fresh one under its key.
//
// Thread safety: every member of MediaJobs may be called from any thread.
// Its state (the job map, the root context, the closed flag) is guarded by
// one mutex held only to look up, register or remove a job; never during
// work or a wait. The work slots are a counting limit of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "base/time.h"
#include "server/http/bounded_open.h"

namespace orvane::server::play {

// The media cache folder the server writes generated media into.
struct MediaCacheFolder {
  std::string dir;
  // True when the folder was given by configuration and outlives the process.
  bool persistent = false;
};

// Chooses the media cache folder. A given dir is used as it is: created
// with its missing parents when absent (the cache folder itself 0700),
// refused when it is not a folder or not owned by the server's user, and
// set to 0700. Without one, a new folder "quorvex-media-XXXXXX" is made with
// mkdtemp in tempDir; when that fails the start fails. Either way every
// "playback-*" entry left in the folder is removed, since no playback
// session outlives the process. Errors read "media cache: ...".
base::Result<MediaCacheFolder> prepareMediaCacheFolder(const std::string& dir,
                                                       const std::string& tempDir);

// One running job: its output and, once done, its outcome. Shared by the
// task that does the work and every request that waits for it.
class mediaJob {
 public:
  // cancel ends the job's context; it runs when the last caller leaves.
  mediaJob(std::string path, std::function<void()> cancel)
      : path_(std::move(path)), cancel_(std::move(cancel)) {}

  // The file the job produces.
  const std::string& path() const { return path_; }
  // Stores the outcome and wakes every waiter; called once, by the worker.
  void finish(base::Error err);
  // Waits until the job has finished (its outcome) or ctx ends (ctx's
  // error). Only a caller that holds the job waits for it.
  base::Error wait(const base::Context& ctx);
  // How many callers wait right now.
  int waiting();
  // A caller's interest, from before its wait until after it: the job is
  // cancelled when the last interest goes before the job has finished.
  // False, and nothing held, once that has happened: the job only winds
  // down and is no longer to be joined.
  [[nodiscard]] bool hold();
  void unhold();

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()> cancel_;
  bool done_ = false;       // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_; the last interest went first
  int waiting_ = 0;         // guarded by mu_
  int holders_ = 0;         // guarded by mu_
  base::Error err_;         // guarded by mu_; written before done_
};

// How runMediaJob runs a new job.
struct MediaJobRun {
  // The job's context also ends when this one does, whoever still waits.
  // Absent: only the time-out, the shutdown and the last caller leaving.
  std::optional<base::Context> parent = std::nullopt;
  base::Duration timeout = std::chrono::minutes(30);
  // True: the work runs on a task of its own and the caller only waits for
  // it; false: on the caller's own thread, which the work keeps until it
  // ends even when that caller has gone and others still wait.
  bool background = true;
};

// The job's context and its release, from mediaJobContextLocked.
struct MediaJobContext {
  base::Context ctx = base::Context::Background();
  // Ends the job's context only; safe from any thread, any number of times.
  std::function<void()> cancel;
  // Cancels the job's context, undoes the parent's arrangement and counts
  // the job out of the shutdown's wait; only its first run does anything.
  // Safe from any thread.
  std::function<void()> release;
};

class MediaJobs {
 public:
  static constexpr int kDefaultWorkSlots = 2;
  // cacheDir is the media cache folder (prepareMediaCacheFolder); slots
  // jobs' work may run at once (at least one).
  explicit MediaJobs(std::string cacheDir, int slots = kDefaultWorkSlots);
  // Stops the registry (stopMediaJobs) when that has not happened yet, then
  // joins the background jobs' threads, also those that outran the stop's
  // wait.
  ~MediaJobs();
  MediaJobs(const MediaJobs&) = delete;
  MediaJobs& operator=(const MediaJobs&) = delete;

  const std::string& cacheDir() const { return cacheDir_; }
  // The package folder of a key: the cache folder, then the key's first two
  // bytes (the whole key when it is shorter than three bytes), then the key.
  std::string mediaPackageDir(std::string_view key) const;

  // Runs work once for key among every concurrent caller: the first caller
  // registers a job under key (output at path) and its work runs as how
  // says with the job's context, once a work slot is free (a job whose
  // context ends while it waits for one never runs, and answers that
  // context's error); later callers join it until it has ended or was
  // cancelled because its last caller left (a caller then registers a
  // fresh job under key, and the old one, winding down, leaves the
  // registry entry to it). Answers the
  // job's error (empty: the output is at path), the caller's own context
  // error when ctx ends first (the job goes on while other callers wait,
  // and is cancelled otherwise), or base::kErrCanceled once the registry is
  // stopped.
  base::Error runMediaJob(const base::Context& ctx, const std::string& key,
                          const std::string& path, const MediaJobRun& how,
                          std::function<base::Error(const base::Context& jobCtx)> work);

  // A job's context with the time-out, a child of the registry's root
  // context (and ended with parent when one is given); counted for the
  // shutdown's wait until its release runs. lock must hold the registry's
  // mutex (lockRegistry). After stopMediaJobs: base::kErrCanceled and
  // nothing else.
  base::Result<MediaJobContext> mediaJobContextLocked(const std::unique_lock<std::mutex>& lock,
                                                      const std::optional<base::Context>& parent,
                                                      base::Duration timeout);
  std::unique_lock<std::mutex> lockRegistry() { return std::unique_lock(state_->mu); }

  // Closes the registry (every later job is refused), cancels every running
  // job's context and waits up to 15 s for their releases, then joins the
  // background jobs' threads; on time-out logs "media job shutdown timed
  // out" and leaves the threads to the destructor. A second call only waits
  // again.
  void stopMediaJobs();

  // Test seams: how many callers wait for a job right now, how many jobs
  // wait in line for a work slot, and the bound of stopMediaJobs's wait.
  int waitingForTest();
  int inLineForTest() const { return slots_.waitingForTest(); }
  void setShutdownWaitForTest(base::Duration d) { shutdownWait_ = d; }

 private:
  // Shared with the jobs, which may outlive a timed-out shutdown.
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<mediaJob>> jobs;  // guarded by mu
    std::optional<base::CancelableContext> root;             // guarded by mu
    bool closed = false;                                     // guarded by mu
    base::WaitGroup wg;  // raised only under mu while open
  };
  const std::string cacheDir_;
  const http::OpenSlots slots_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  base::Duration shutdownWait_ = std::chrono::seconds(15);
  base::OwnedThreads background_;  // the background jobs; last member: joined first
};

// A private work folder inside a package folder: made with mkdtemp (0700),
// after the package folder and its parents (each 0700), and removed with
// what is left in it when the object goes. The work writes its file into
// the folder and publishes it with an atomic rename, so the file under its
// final name is always whole.
class PackageWorkDir {
 public:
  // Errors: the package folder or the work folder cannot be made.
  static base::Result<PackageWorkDir> make(const std::string& packageDir);
  ~PackageWorkDir();
  PackageWorkDir(PackageWorkDir&& other) noexcept;
  PackageWorkDir& operator=(PackageWorkDir&&) = delete;
  PackageWorkDir(const PackageWorkDir&) = delete;

  const std::string& path() const { return path_; }
  // name inside the work folder.
  std::string file(std::string_view name) const;
  // Renames the work folder's file name to the package folder's target,
  // replacing an older one.
  base::Error publish(std::string_view name, std::string_view target) const;

 private:
  PackageWorkDir(std::string packageDir, std::string path)
      : packageDir_(std::move(packageDir)), path_(std::move(path)) {}
  std::string packageDir_;
  std::string path_;  // empty once moved from
};

// text with every "%" doubled, for a path that goes into an ffmpeg output
// pattern (image2 and segment muxers expand "%d").
std::string ffmpegPatternEscape(std::string_view text);

}  // namespace orvane::server::play
