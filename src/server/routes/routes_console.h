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
#include "server/maintenance/console_jobs.h"

namespace orvane::server::routes {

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
    maintenance::ConsoleJobs* jobs = nullptr;
    maintenance::ConsoleRepairs work{};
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
  void consoleRepairMusicArtists(http::ResponseWriter& w, http::Request& r);
  // POST /api/console/backfill-artwork-hashes: the same answers, the 409's
  // error "artwork hash backfill is already running".
  void consoleBackfillArtworkHashes(http::ResponseWriter& w, http::Request& r);
  // POST /api/console/reindex with an optional body {"libraryId": "..."}:
  // the same answers, the 409's error "reindex is already running" (one
  // reindex at a time, whatever library it names).
  void consoleReindex(http::ResponseWriter& w, http::Request& r);

 private:
  // The result fields of a job's success event, or its error.
  using JobWork = std::function<base::Result<base::JsonObject>(const base::Context& ctx)>;
  // Starts the job of the kind event and answers 202; 409 "<what> is
  // already running" with the running job's name while one of the kind
  // runs, 503 when the jobs are stopping. fields go into every event of the
  // job.
  void startJob(http::ResponseWriter& w, std::string_view prefix, std::string_view event,
                std::string_view what, base::JsonObject fields, JobWork work);

  maintenance::ConsoleJobs& jobs_;
  const maintenance::ConsoleRepairs work_;
  const ConsoleDiagRecorder diag_;
  const std::function<base::Time()> now_;
};

}  // namespace orvane::server::routes
