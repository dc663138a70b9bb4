// The scheduled maintenance tasks: the table, the due rules, the loop and
// the clean-up bodies.
#include "server/maintenance/scheduled_tasks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/path.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/reports/reports.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/maintenance/cache_sweep.h"
#include "server/spool/spool_cache.h"
#include "storage/fs_errors.h"

namespace orvane::server::maintenance {

using scan::NewSystemScanClock;
using schedule::bulkAnalysisTaskSchedule;
using schedule::formatTaskCadence;
using schedule::kScheduledTaskRetryDelay;
using schedule::kTriggerDailyWindow;
using schedule::kTriggerInterval;
using schedule::kTriggerStartup;
using schedule::MaintenanceConfig;
using schedule::maintenanceConfigFrom;
using schedule::metadataEnrichmentTaskSchedule;
using schedule::nextScheduledTaskRun;
using schedule::scheduledTaskDue;
using schedule::scheduledTaskSchedule;
using spool::kSpoolFolderPrefix;
using spool::removeSpoolFolder;

using namespace std::chrono_literals;

// runTask tests for this with Is, which also sees through wrapping, and returns before any
// receipt, event or ran mark is made.
const base::Error kErrScheduledTaskNoWork = base::Error::Sentinel("scheduled task has no work");
const base::Error kErrScheduledTaskWarning =
    base::Error::Sentinel("scheduled task left work undone");

namespace {

// A schedule that is the same whatever the maintenance settings say.
std::function<scheduledTaskSchedule(const MaintenanceConfig&)> fixedTaskSchedule(
    std::string_view trigger, base::Duration cadence) {
  // The cadence may be zero, as it is for the start-up trigger; runTask then uses one second. The
  // returned function holds its own copy of the schedule.
  scheduledTaskSchedule s{std::string(trigger), cadence, true};
  return [s](const MaintenanceConfig&) { return s; };
}

// A default-built schedule is not enabled, so runPass skips the row, while views still lists it
// with an empty trigger. A row whose hook is empty relies on this: its body calls the hook without
// checking it.
std::function<scheduledTaskSchedule(const MaintenanceConfig&)> disabledTaskSchedule() {
  return [](const MaintenanceConfig&) { return scheduledTaskSchedule{}; };
}

// Adds a slash only where one is missing: "/tmp" and "/tmp/" both give "/tmp/x".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// The first four members are written even when empty, so a disabled task still shows its trigger
// as an empty string.
void WriteJSON(base::JsonWriter& w, const scheduledTaskView& v) {
  w.BeginObject();
  w.Member("name", v.name);
  w.Member("trigger", v.trigger);
  w.Member("cadence", v.cadence);
  w.Member("maxRuntime", v.maxRuntime);
  w.MemberOmitEmpty("lastRunAt", v.lastRunAt);
  w.MemberOmitEmpty("nextRunAt", v.nextRunAt);
  w.MemberOmitEmpty("outcome", v.outcome);
  w.EndObject();
}

// --- the loop ---

ScheduledTasks::ScheduledTasks(ScheduledTaskServices services)
    : s_(std::move(services)),
      systemClock_(s_.clock != nullptr ? nullptr : NewSystemScanClock()),
      clock_(s_.clock != nullptr ? *s_.clock : *systemClock_),
      zone_(s_.zone != nullptr ? *s_.zone : base::LocalZone()) {}

// The thread works on this object, and destroying a std::thread that is still joinable ends the
// process, so the loop is joined first.
ScheduledTasks::~ScheduledTasks() { stop(); }

// The jobs are reset before the thread exists, so no job that this loop starts can be put back to
// pending. A failed reset is only reported, and the loop starts all the same.
void ScheduledTasks::start(const base::Context& ctx, base::Time serverStart,
                           base::WaitGroup& maintenanceWG) {
  if (s_.store == nullptr || thread_.joinable()) return;
  if (base::Error err = s_.store->enrichQueues().ResetRunningMetadataRefreshJobs(ctx)) {
    diag("metadata_refresh_queue", true,
         {{"event", "startup_reset_failed"}, {"error", err.message()}});
  }
  std::vector<scheduledTask> tasks = scheduledTaskRegistry(serverStart);
  // A context of its own lets stop() end the loop while the caller's ctx lives on.
  base::CancelableContext loop = base::WithCancel(ctx);
  cancel_ = loop.cancel;
  // Counted before the thread is created, so a waiter cannot see zero while the loop is about to
  // start. The group is captured by reference and must outlive the thread.
  maintenanceWG.Add(1);
  thread_ =
      std::thread([this, tasks = std::move(tasks), loopCtx = loop.ctx, &maintenanceWG]() mutable {
        // Runs on the new thread, so the start delays count from here and not from serverStart,
        // and reading the receipts does not hold up the caller.
        prepareLoop(std::move(tasks), now());
        runLoop(loopCtx);
        maintenanceWG.Done();
      });
}

// Cancelling comes first, since a join without it would wait for a loop that has no reason to end.
// A second call finds nothing to join.
void ScheduledTasks::stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

void ScheduledTasks::wake(std::string_view taskId) {
  if (!accepting_.load()) return;
  (void)wake_.TrySend(std::string(taskId));
}

// If the receipts cannot be read the map stays empty, and the due rules then see every task as
// never completed.
void ScheduledTasks::prepareLoop(std::vector<scheduledTask> tasks, base::Time now) {
  tasks_ = std::move(tasks);
  receipts_.clear();
  if (s_.store != nullptr) {
    auto stored = s_.store->settings().ScheduledTaskReceipts(base::Context::Background());
    if (stored) receipts_ = std::move(*stored);
  }
  ran_.clear();
  notBefore_.clear();
  woken_.clear();
  // Only tasks with a delay get an entry; the others may run on the first pass. With a delay of 2
  // s and now at 12:00:00, the first pass that may run the task is the one at 12:00:02.
  for (const scheduledTask& t : tasks_) {
    if (t.startDelay > base::Duration::zero()) notBefore_[t.id] = now.Add(t.startDelay);
  }
  accepting_.store(true);
}

void ScheduledTasks::runLoop(const base::Context& ctx) {
  using Clock = base::Context::Clock;
  // The ticker: one tick per second on a fixed phase; ticks missed while a
  // body ran collapse into one, as a pass that starts at once.
  Clock::time_point nextTick = Clock::now() + 1s;
  // The first pass runs at once, before any tick.
  while (runPass(ctx, now())) {
    // The wait ends at the next tick, on a wake post or when ctx ends, whichever comes first.
    base::CancelableContext wait = base::WithDeadline(ctx, nextTick);
    std::optional<std::string> posted = wake_.Receive(wait.ctx);
    wait.cancel();
    if (ctx.Done()) return;
    if (posted) {
      // A post leads straight to another pass and leaves nextTick alone, so wakes do not shift the
      // phase of the ticks.
      applyWake(*posted);
      continue;
    }
    // If nextTick was 10.0 s and the pass lasted until 13.4 s, the additions stop at 14.0 s: one
    // late pass stands for the ticks at 10 to 13.
    const Clock::time_point t = Clock::now();
    while (nextTick <= t) nextTick += 1s;
  }
}

void ScheduledTasks::applyPendingWakes() {
  while (std::optional<std::string> posted = wake_.TryReceive()) applyWake(*posted);
}

// Dropping the not-before time also drops a start delay or a retry delay. The entry in woken_
// matters further only to interval tasks, as runPass shows.
void ScheduledTasks::applyWake(const std::string& taskId) {
  if (taskId.empty()) {
    notBefore_.clear();
    for (const scheduledTask& t : tasks_) woken_.insert(t.id);
  } else {
    notBefore_.erase(taskId);
    woken_.insert(taskId);
  }
}

// Goes through the table in order and runs bodies one after another on the calling thread. The
// gates are: enabled, not-before time, due rule, no active scan. The settings are read once, so
// all rows of a pass are judged by the same mode and window.
bool ScheduledTasks::runPass(const base::Context& ctx, base::Time now) {
  const MaintenanceConfig config = maintenanceConfig(ctx);
  for (const scheduledTask& task : tasks_) {
    // Checked before each row, so a body that was cut short by the end of ctx is not followed by
    // the next one.
    if (ctx.Done()) return false;
    // A wake is used up by the first pass that looks at the task.
    const bool woken = woken_.erase(task.id) > 0;
    const scheduledTaskSchedule s = task.schedule ? task.schedule(config) : scheduledTaskSchedule{};
    // The wake was taken above this check, so a wake for a disabled task does not linger until the
    // task is enabled.
    if (!s.enabled) continue;
    // The bound itself is allowed: a not-before time of 12:00:15 lets the pass at 12:00:15
    // through.
    if (auto nb = notBefore_.find(task.id); nb != notBefore_.end() && now.Before(nb->second)) {
      continue;
    }
    // Without a stored receipt this stays empty, and its zero completedAt means the task never
    // ran.
    graph::ScheduledTaskReceipt receipt;
    if (auto r = receipts_.find(task.id); r != receipts_.end()) receipt = r->second;
    // A woken interval task runs now whatever its last completion says, so a
    // queue that posts a wake after each job is worked through without
    // waiting out the cadence.
    const bool wokenInterval = woken && s.trigger == kTriggerInterval;
    // A woken start-up or window task still has to pass this rule; the wake only removed its
    // not-before time.
    if (!wokenInterval && !scheduledTaskDue(s, ran_.count(task.id) > 0, now, config.startHour,
                                            config.endHour, receipt, zone_)) {
      continue;
    }
    // Asked last, so only a task that would have run now is put off. Its wake is used up by then,
    // and after the delay the ordinary due rule decides.
    if (s_.scanActive && s_.scanActive()) {
      notBefore_[task.id] = now.Add(kScheduledTaskRetryDelay);
      continue;
    }
    runTask(ctx, task, s, now);
  }
  // Also false when ctx ended during the last body, which the check at the top of the loop no
  // longer sees.
  return !ctx.Done();
}

// Runs one body under its time limit and turns the result into a receipt, a not-before time and a
// diagnostic event. The limit only cancels the body's context: a body that does not watch it holds
// up the whole loop.
void ScheduledTasks::runTask(const base::Context& ctx, const scheduledTask& task,
                             const scheduledTaskSchedule& s, base::Time passNow) {
  // Read from the clock and not taken from passNow, because earlier bodies of the same pass may
  // have used up time.
  const base::Time started = now();
  base::CancelableContext body = base::WithTimeout(ctx, task.maxRuntime);
  const base::Error err = task.run ? task.run(body.ctx) : base::Error();
  // Read before body.cancel(), so this clean-up cannot influence the answer. It catches a body
  // that ran past its limit and still returned no error.
  const bool overran = body.ctx.Err().Is(base::kErrDeadlineExceeded);
  body.cancel();

  base::Duration interval = std::max<base::Duration>(s.cadence, 1s);
  // The task is not marked as run, so a start-up task without work is tried again after a second.
  if (err.Is(kErrScheduledTaskNoWork)) {
    if (s.trigger == kTriggerDailyWindow) {
      // The cadence of a nightly task would skip the rest of the night. A run at 04:00 that finds
      // nothing is tried again after the retry delay, not at 04:00 the next day.
      interval = std::max<base::Duration>(kScheduledTaskRetryDelay, 1s);
    }
    notBefore_[task.id] = passNow.Add(interval);
    return;
  }

  const base::Time finished = now();
  std::string outcome = "success";
  std::string message;
  // The order decides when several conditions hold: the time limit comes before cancellation, and
  // both come before the body's own warning or failure.
  if (overran || err.Is(base::kErrDeadlineExceeded)) {
    outcome = "warning";
    message = "maximum runtime reached";
  } else if (err.Is(base::kErrCanceled)) {
    outcome = "warning";
    message = "canceled";
  } else if (err.Is(kErrScheduledTaskWarning)) {
    outcome = "warning";
    message = err.message();
  } else if (err) {
    outcome = "failure";
    message = err.message();
  }
  graph::ScheduledTaskReceipt receipt{task.id, started.UTC(), finished.UTC(), finished.Sub(started),
                                      outcome, message};
  // Written even while the server stops, so the run is not lost.
  if (s_.store != nullptr) {
    // An error object is false when there was no error, so the loop's copy changes only once the
    // receipt is stored. If storing fails, the run mark and the not-before time below still hold
    // the task back in this process.
    if (!s_.store->settings().PutScheduledTaskReceipt(base::WithoutCancel(ctx), receipt)) {
      receipts_[task.id] = receipt;
    }
  }
  // Set whatever the outcome, so a start-up task that failed is not repeated until the next
  // process.
  ran_.insert(task.id);
  // Counted from the end of the body, so a long run is followed by a full pause.
  notBefore_[task.id] = finished.Add(interval);
  diag("scheduled_task", outcome == "failure",
       {{"name", task.id},
        {"duration_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(receipt.duration).count()},
        {"outcome", outcome}});
}

// Without a store, or when the settings cannot be read, the default configuration applies instead
// of an error.
MaintenanceConfig ScheduledTasks::maintenanceConfig(const base::Context& ctx) {
  if (s_.store == nullptr) return {};
  auto settings = s_.store->settings().GetSettings(ctx);
  if (!settings) return {};
  return maintenanceConfigFrom(*settings);
}

base::Time ScheduledTasks::now() { return clock_.Now(); }

void ScheduledTasks::diag(std::string_view kind, bool urgent, base::JsonObject fields) {
  if (s_.recordDiagEvent) s_.recordDiagEvent(kind, urgent, std::move(fields));
}

// Reads the receipts from the catalogue, because receipts_ belongs to the loop's thread. The table
// is built only for its names, limits and schedules; no body runs, so the zero server start is
// never used.
std::vector<scheduledTaskView> ScheduledTasks::views(const base::Context& ctx, base::Time now) {
  std::vector<scheduledTaskView> out;
  if (s_.store == nullptr) return out;
  const MaintenanceConfig config = maintenanceConfig(ctx);
  std::map<std::string, graph::ScheduledTaskReceipt> receipts;
  if (auto stored = s_.store->settings().ScheduledTaskReceipts(ctx)) receipts = std::move(*stored);
  for (const scheduledTask& task : scheduledTaskRegistry(base::Time())) {
    const scheduledTaskSchedule s = task.schedule(config);
    scheduledTaskView v;
    v.name = task.name;
    v.trigger = s.trigger;
    v.cadence = formatTaskCadence(s);
    v.maxRuntime = base::FormatDuration(task.maxRuntime);
    graph::ScheduledTaskReceipt receipt;
    if (auto r = receipts.find(task.id); r != receipts.end()) receipt = r->second;
    if (!receipt.completedAt.IsZero()) {
      v.lastRunAt = base::FormatTrimmedTime(receipt.completedAt);
      v.outcome = receipt.outcome;
    }
    const base::Time next =
        nextScheduledTaskRun(s, now, config.startHour, config.endHour, receipt, zone_);
    // Start-up and disabled tasks have no next run, and the member is then left out of the JSON.
    if (!next.IsZero()) v.nextRunAt = base::FormatTrimmedTime(next);
    out.push_back(std::move(v));
  }
  return out;
}

// --- the table ---

std::vector<scheduledTask> ScheduledTasks::scheduledTaskRegistry(base::Time serverStart) {
  // The order of the rows is the order in which a pass runs them and in which views lists them. An
  // id is the key of the stored receipt, so a renamed task counts as never run.
  std::vector<scheduledTask> tasks;
  tasks.push_back({
      .id = "startup_catalog_maintenance",
      .name = "Startup catalog maintenance",
      .maxRuntime = 45min,
      .startDelay = 2s,
      .schedule =
          s_.startupMaintenance ? fixedTaskSchedule(kTriggerStartup, {}) : disabledTaskSchedule(),
      .run =
          [this, serverStart](const base::Context& ctx) {
            base::Error undone = s_.startupMaintenance(ctx, serverStart);
            // Asked before the maintenance's own result, so a run that was cut short is recorded
            // as cancelled or timed out and not as steps left undone.
            if (base::Error err = ctx.Err()) return err;  // cut short
            return undone;
          },
  });
  tasks.push_back({
      .id = "metadata_enrichment",
      .name = "Online metadata enrichment",
      .maxRuntime = 10min,
      .startDelay = 15s,
      .schedule = s_.metadataMaintenancePass
                      ? std::function<scheduledTaskSchedule(const MaintenanceConfig&)>(
                            metadataEnrichmentTaskSchedule)
                      : disabledTaskSchedule(),
      .run = [this](const base::Context& ctx) { return s_.metadataMaintenancePass(ctx); },
  });
  tasks.push_back({
      .id = "bulk_analysis",
      .name = "Bulk media analysis",
      .maxRuntime = 1min,
      .schedule = bulkAnalysisTaskSchedule,
      // The task exists for its receipt and for the window gate.
      .run = [](const base::Context&) { return base::Error(); },
  });
  // One run handles one job, so the loop gets back to the other tasks between jobs. An empty queue
  // is reported as no work; otherwise every idle second would store a receipt.
  tasks.push_back({
      .id = "metadata_refresh",
      .name = "Metadata refresh queue",
      .maxRuntime = 3min,
      .schedule = s_.importWorkers >= 1 && s_.runOneMetadataRefreshJob
                      ? fixedTaskSchedule(kTriggerInterval, 1s)
                      : disabledTaskSchedule(),
      .run = [this](const base::Context& ctx) -> base::Error {
        base::Result<bool> worked = s_.runOneMetadataRefreshJob(ctx);
        if (!worked) return worked.error();
        return *worked ? base::Error() : kErrScheduledTaskNoWork;
      },
  });
  tasks.push_back({
      .id = "identity_census",
      .name = "Identity census",
      .maxRuntime = 15min,
      .schedule = fixedTaskSchedule(kTriggerDailyWindow, 24h * 7),
      .run =
          [this](const base::Context& ctx) {
            return s_.store->reports().IdentityCensus(ctx, {}).err;
          },
  });
  tasks.push_back({
      .id = "database_optimize",
      .name = "Database optimization",
      .maxRuntime = 10min,
      .schedule = fixedTaskSchedule(kTriggerDailyWindow, 24h * 7),
      .run =
          [this](const base::Context& ctx) { return s_.store->settings().OptimizeDatabase(ctx); },
  });
  tasks.push_back({
      .id = "cache_sweep",
      .name = "Artwork and streaming cache cleanup",
      .maxRuntime = 15min,
      .schedule = fixedTaskSchedule(kTriggerDailyWindow, 24h),
      .run = [this](const base::Context& ctx) { return runCacheSweepTask(ctx); },
  });
  tasks.push_back({
      .id = "spool_cleanup",
      .name = "Spool orphan cleanup",
      .maxRuntime = 5min,
      .schedule = fixedTaskSchedule(kTriggerDailyWindow, 24h),
      .run = [this](const base::Context& ctx) { return runSpoolCleanupTask(ctx); },
  });
  tasks.push_back({
      .id = "analyzer_reanalysis",
      .name = "Analyzer-version re-analysis",
      .maxRuntime = 10min,
      .schedule = fixedTaskSchedule(kTriggerDailyWindow, 24h * 7),
      .run = [this](const base::Context& ctx) -> base::Error {
        base::Result<int64_t> queued = s_.store->settings().EnqueueStaleAudioAnalysisJobs(
            ctx, kLocalAudioAnalyzerVersion, 500);
        if (!queued) return queued.error();
        // With nothing queued there is no new work to announce, so the workers are not woken.
        if (*queued >= 1) {
          if (s_.wakeImportWorkers) s_.wakeImportWorkers();
          if (s_.publishProgress) s_.publishProgress(ctx);
        }
        return {};
      },
  });
  return tasks;
}

// --- the clean-up bodies ---

base::Error ScheduledTasks::runCacheSweepTask(const base::Context& ctx) {
  std::string root = s_.artworkRoot;
  if (!root.empty()) {
    // With a null buffer realpath allocates the result, which has to be released with free.
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
      root = resolved;
      std::free(resolved);
    }
    // An error here ends the task, and the media cache is then not swept in this run.
    if (base::Error err = sweepThumbCacheContext(ctx, root, kThumbCacheBudgetBytes)) return err;
  }
  if (!s_.mediaCachePersistent || s_.mediaCacheDir.empty()) return {};
  return sweepHLSCacheContext(ctx, s_.mediaCacheDir, kMediaCacheBudgetBytes, kMediaCacheMinAge);
}

base::Error ScheduledTasks::runSpoolCleanupTask(const base::Context& ctx) {
  if (s_.tempDir.empty()) return base::Error::New("spool cleanup: no temporary folder");
  DIR* d = ::opendir(s_.tempDir.c_str());
  if (d == nullptr) return storage::PathError("open", s_.tempDir, errno);
  std::vector<std::string> names;
  // The names are collected and the folder closed before anything is removed, because readdir need
  // not give a consistent listing while entries disappear.
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n.starts_with(kSpoolFolderPrefix)) names.emplace_back(n);
  }
  ::closedir(d);
  // The folder's own listing has no fixed order; sorting makes the order of removal predictable.
  std::sort(names.begin(), names.end());

  // This process's spool, by path and by identity (the same folder may be
  // named through another path to the temporary folder).
  const std::string current = s_.currentSpoolDir ? s_.currentSpoolDir() : std::string();
  struct stat currentSt {};
  const bool haveCurrent = !current.empty() && ::lstat(current.c_str(), &currentSt) == 0;
  const base::Time cutoff = now().Add(-kOrphanSpoolAge);

  for (const std::string& name : names) {
    if (ctx.Done()) return ctx.Err();
    const std::string path = joinPath(s_.tempDir, name);
    // Both sides are cleaned, so a doubled slash in one of them does not hide the match.
    if (!current.empty() && base::CleanSlashPath(path) == base::CleanSlashPath(current)) continue;
    struct stat st {};
    // lstat: a link named like a spool folder is not a folder and stays.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // An inode number is unique only within one file system, so the device is compared too.
    if (haveCurrent && st.st_dev == currentSt.st_dev && st.st_ino == currentSt.st_ino) continue;
    const base::Time modified = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // This is the folder's own time, which changes when entries are added or removed directly in
    // it. A folder exactly 24 hours old is removed.
    if (modified.After(cutoff)) continue;
    // The first failure ends the run; folders later in the order wait for the next one.
    if (base::Error err = removeSpoolFolder(path)) {
      return base::wrapf(err, "remove orphan spool {}: {}", name, err.message());
    }
  }
  return {};
}

}  // namespace orvane::server::maintenance
