// The console's background jobs and the work of its repair jobs: the
// maintenance service owns the jobs, the console routes start them.
//
// Thread safety: ConsoleJobs is safe from any thread at once; its mutex
// guards its stop flag and the running kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"

namespace orvane::server::maintenance {

// The console's background jobs. Each runs on a task of its own with a
// context that neither the request nor the Server's other background work
// cancels, only stop(). The Server owns one and calls stop() in its
// shutdown, before the catalogue closes.
class ConsoleJobs {
 public:
  ConsoleJobs() = default;
  ~ConsoleJobs() { stop(); }
  ConsoleJobs(const ConsoleJobs&) = delete;
  ConsoleJobs& operator=(const ConsoleJobs&) = delete;

  // Runs work(ctx) on a task of its own; false (nothing started) once
  // stop() has begun.
  bool start(std::function<void(const base::Context& ctx)> work);

  // The part of a single-flight job that runs once its kind is free again
  // (its end report), so that whoever learns of the end from it may start
  // the next job of the kind at once. May be empty.
  using JobReport = std::function<void()>;
  // What startSingle did.
  enum class Started { kStarted, kRunning, kStopping };
  struct SingleStart {
    Started outcome = Started::kStarted;
    std::string running;  // kRunning: the name of the job of the kind that runs
  };
  // Runs work(ctx) on a task of its own as the job named job of kind, then
  // the report it returns; unless a job of kind still runs (kRunning with
  // that job's name) or stop() has begun (kStopping). Nothing starts then.
  SingleStart startSingle(std::string kind, std::string job,
                          std::function<JobReport(const base::Context& ctx)> work);
  // Cancels every running job's context, waits until each has ended and
  // joins their threads; later starts are refused. Safe to call more than
  // once. Must not run on one of the jobs.
  void stop();

 private:
  // Runs body on a thread of its own, counted in running_ (the caller has
  // added it).
  void spawn(std::function<void()> body);

  std::mutex mu_;
  bool stopped_ = false;                        // guarded by mu_
  std::map<std::string, std::string> kinds_;  // running kind -> job name; guarded by mu_
  const base::CancelableContext ctx_ = base::WithCancel(base::Context::Background());
  base::WaitGroup running_;
  base::OwnedThreads threads_;  // the jobs' threads, joined by stop()
};

// The work of the three jobs. An empty repairMusicArtists answers 501; an
// empty other member starts a job that fails with kErrNotAvailable.
struct ConsoleRepairs {
  // The music artist repair: its 14 counts as the success event names
  // them, in report order (artistRepairEventFields of backfill.h).
  std::function<base::Result<base::JsonObject>(const base::Context& ctx)> repairMusicArtists;
  // The artwork hash backfill: the number of entities handled.
  std::function<base::Result<int64_t>(const base::Context& ctx)> backfillArtworkHashes;
  // A backfill of the library with that id (empty: every library) without
  // progress: the number of library reports.
  std::function<base::Result<int64_t>(const base::Context& ctx, const std::string& libraryId)>
      reindex;
};

}  // namespace orvane::server::maintenance
