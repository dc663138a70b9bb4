// The console repair routes: the person at the server's own console starts
// the music artist repair, the artwork hash backfill or a reindex (a
// library backfill) in the background. Each answers at once with the
// started job's name; the job reports its start, result or failure as
// diagnostic events. Their route gate admits only the local console. One job
// of each kind runs at a time: a start while one of its kind runs answers
// 409 with the running job's name.
//
// Thread safety: ConsoleJobs and ConsoleRoutes are safe from any thread at
// once; ConsoleJobs's mutex guards its stop flag and the running kinds.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "base/time.h"
#include "server/http/http.h"

namespace orvane::server::inline routes {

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

// Records one diagnostic event; urgent asks for a prompt upload.
using ConsoleDiagRecorder =
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;

// "<prefix>YYYYMMDD-HHMMSS" of the local time t.
std::string consoleJobName(std::string_view prefix, base::Time t);

class ConsoleRoutes {
 public:
  // jobs is borrowed and must outlive this object. diag must be set; now
  // gives the server's current local time (job names and durations).
  struct Services {
    ConsoleJobs* jobs = nullptr;
    ConsoleRepairs work{};
    ConsoleDiagRecorder diag{};
    std::function<base::Time()> now{};
  };
  explicit ConsoleRoutes(Services s)
      : jobs_(*s.jobs),
        work_(std::move(s.work)),
        diag_(std::move(s.diag)),
        now_(std::move(s.now)) {}

  // POST /api/console/repair-music-artists: 202 {"job", "started": true};
  // 409 {"error": "music artist repair is already running", "job": the
  // running job's name} while one runs; 501 "not available in this build"
  // while the repair is not built.
  void consoleRepairMusicArtists(ResponseWriter& w, Request& r);
  // POST /api/console/backfill-artwork-hashes: the same answers, the 409's
  // error "artwork hash backfill is already running".
  void consoleBackfillArtworkHashes(ResponseWriter& w, Request& r);
  // POST /api/console/reindex with an optional body {"libraryId": "..."}:
  // the same answers, the 409's error "reindex is already running" (one
  // reindex at a time, whatever library it names).
  void consoleReindex(ResponseWriter& w, Request& r);

 private:
  // The result fields of a job's success event, or its error.
  using JobWork = std::function<base::Result<base::JsonObject>(const base::Context& ctx)>;
  // Starts the job of the kind event and answers 202; 409 "<what> is
  // already running" with the running job's name while one of the kind
  // runs, 503 when the jobs are stopping. fields go into every event of the
  // job.
  void startJob(ResponseWriter& w, std::string_view prefix, std::string_view event,
                std::string_view what, base::JsonObject fields, JobWork work);

  ConsoleJobs& jobs_;
  const ConsoleRepairs work_;
  const ConsoleDiagRecorder diag_;
  const std::function<base::Time()> now_;
};

}  // namespace orvane::server::routes
