// The scheduled maintenance tasks: a fixed table of nine tasks (start-up
// catalogue maintenance, online enrichment, bulk analysis, the metadata
// refresh queue, the identity census, database optimisation, cache and spool
// clean-up, re-analysis after an analyser upgrade) run one at a time by one
// background loop that wakes every second. Each task has a trigger (once per
// process, an interval, or the nightly maintenance window on a daily or
// weekly cadence), a delay after start, a maximum run time and a body. The
// last run of every task is kept as a receipt in the catalogue, so the
// interval and window rules survive restarts. The same rules answer the
// import workers' question whether window-bound work may be claimed now, and
// give the owner's view of the tasks.
//
// The maintenance window's hours are hours of the local wall clock: every
// rule here reads instants through a base::Zone, so a window, "that day at
// the start hour" and the window a run belongs to stay right across a
// daylight-saving change.
//
// Everything outside the catalogue is reached through ScheduledTaskServices,
// in the way of the import workers: an empty hook of a subsystem that does
// not exist yet disables the task that needs it.
//
// Thread safety: start and stop are called by one thread (the Server's
// start-up task and its shutdown). wake and views are safe from any thread
// and never wait for a task. The loop's state (receipts, the tasks run in
// this process, the not-before times, the wakes) belongs to the loop's thread; the test
// entry points prepareLoop, runPass and applyPendingWakes use it from the
// calling thread instead and must not be mixed with start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "graph/reads/reads.h"
#include "server/scan/scan_retry.h"
#include "server/schedule/maintenance_config.h"
#include "server/schedule/task_schedule.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::maintenance {

// "scheduled task has no work": a body found nothing to do. The loop tries
// it again soon and records nothing.
extern const base::Error kErrScheduledTaskNoWork;
// A body ran to its end but left part of its work undone; its receipt is
// "warning" with the error's message.
extern const base::Error kErrScheduledTaskWarning;

// The budgets of the nightly cache clean-up.
inline constexpr int64_t kThumbCacheBudgetBytes = 2'147'483'648;  // 2 GiB
inline constexpr int64_t kMediaCacheBudgetBytes = 4'294'967'296;  // 4 GiB
inline constexpr base::Duration kMediaCacheMinAge = std::chrono::hours(1);
// Spool folders of earlier processes are removed once this old.
inline constexpr base::Duration kOrphanSpoolAge = std::chrono::hours(24);
// The analyser version whose analyses are current.
inline constexpr std::string_view kLocalAudioAnalyzerVersion = "local-audio-dsp/v1";

// One row of the task table.
struct scheduledTask {
  std::string id{};    // also the key of its receipt
  std::string name{};  // shown to the owner
  base::Duration maxRuntime{};
  base::Duration startDelay{};  // zero: none
  // Evaluated on every pass, so a change of the mode counts within a second.
  std::function<schedule::scheduledTaskSchedule(const schedule::MaintenanceConfig&)> schedule;
  std::function<base::Error(const base::Context&)> run;
};

// One task as the owner sees it (an entry of the metadata maintenance view's
// "tasks").
struct scheduledTaskView {
  std::string name{};
  std::string trigger{};  // empty when disabled
  std::string cadence{};
  std::string maxRuntime{};
  std::string lastRunAt{};  // left out when empty
  std::string nextRunAt{};  // left out when empty
  std::string outcome{};    // left out when empty
};
void WriteJSON(base::JsonWriter& w, const scheduledTaskView& v);

// What the tasks call outside the catalogue. Hooks run on the loop's thread.
struct ScheduledTaskServices {
  graph::Store* store = nullptr;  // borrowed; null: start does nothing, views are empty
  int64_t importWorkers = 0;      // without workers "metadata_refresh" is off
  // Whether a library scan runs or waits (the scan hub's); empty: never.
  std::function<bool()> scanActive;
  // The start-up catalogue maintenance given the server's construction
  // time: kErrScheduledTaskWarning when steps were skipped or failed; empty:
  // the task "startup_catalog_maintenance" is off.
  std::function<base::Error(const base::Context&, base::Time serverStart)> startupMaintenance;
  // One scheduled metadata maintenance pass: its error, or
  // kErrScheduledTaskNoWork when no pass ran or the pass queued its whole
  // batch. Empty: "metadata_enrichment" is off.
  std::function<base::Error(const base::Context&)> metadataMaintenancePass;
  // Runs one job of the metadata refresh queue; false when there was none.
  // Empty: "metadata_refresh" is off.
  std::function<base::Result<bool>(const base::Context&)> runOneMetadataRefreshJob;
  std::function<void()> wakeImportWorkers;                    // empty: not called
  std::function<void(const base::Context&)> publishProgress;  // import-queue progress
  // A diagnostic event (the ring and the log; urgent ones signal the logger).
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> recordDiagEvent;
  // The artwork cache root as configured (links resolved when the clean-up
  // runs; kept as given when that fails); empty: no thumbnail sweep.
  std::string artworkRoot{};
  // The media cache; swept only when persistent (configured, not temporary).
  std::string mediaCacheDir{};
  bool mediaCachePersistent = false;
  // This process's spool folder; empty (or no hook) when none was made.
  std::function<std::string()> currentSpoolDir;
  // The folder the spool folders of all processes are made in.
  std::string tempDir{};
  scan::ScanClock* clock = nullptr;  // borrowed; null: the system clock
  const base::Zone* zone = nullptr;  // borrowed; the window's clock; null: base::LocalZone()
};

class ScheduledTasks {
 public:
  explicit ScheduledTasks(ScheduledTaskServices services);
  ~ScheduledTasks();  // stops
  ScheduledTasks(const ScheduledTasks&) = delete;
  ScheduledTasks& operator=(const ScheduledTasks&) = delete;

  // Returns the metadata refresh jobs left running to pending (a failure is
  // the urgent diagnostic event "metadata_refresh_queue"), builds the table,
  // adds one to maintenanceWG and runs the loop on its own thread until ctx
  // ends (or stop), calling maintenanceWG.Done() when it returns. Nothing
  // without a store. Called once.
  void start(const base::Context& ctx, base::Time serverStart, base::WaitGroup& maintenanceWG);
  // Ends the loop and joins its thread (a running body sees its context
  // cancelled). Safe to call more than once, and without start.
  void stop();
  // Has the loop consider the task at once (its not-before time is
  // dropped, and an interval task is due on the next pass whatever its last
  // completion); an empty id does so for every task. Never blocks: up to 8
  // posts wait, further ones are dropped, and posts before the loop is
  // prepared are dropped. Safe from any thread.
  void wake(std::string_view taskId);
  // The table as the owner sees it, in table order, at now; empty without a
  // store. Reads the settings and receipts. Safe from any thread.
  std::vector<scheduledTaskView> views(const base::Context& ctx, base::Time now);

  // The nine rows, a new list on every call.
  std::vector<scheduledTask> scheduledTaskRegistry(base::Time serverStart);

  // The bodies of "cache_sweep" and "spool_cleanup".
  base::Error runCacheSweepTask(const base::Context& ctx);
  base::Error runSpoolCleanupTask(const base::Context& ctx);

  // --- the loop's steps on the calling thread (tests) ---

  // The loop's first step: the receipts from the catalogue, nothing run in
  // this process, and not-before times of now plus each start delay. tasks
  // replaces the table.
  void prepareLoop(std::vector<scheduledTask> tasks, base::Time now);
  // One pass at now (body start and finish times come from the clock).
  // Returns false once ctx has ended.
  bool runPass(const base::Context& ctx, base::Time now);
  // Applies every waiting wake post as the loop does between passes.
  void applyPendingWakes();
  // The loop's state, for tests.
  const std::map<std::string, base::Time, std::less<>>& notBefore() const { return notBefore_; }
  const std::map<std::string, graph::ScheduledTaskReceipt>& receipts() const { return receipts_; }
  bool ranThisProcess(std::string_view id) const { return ran_.count(std::string(id)) > 0; }

 private:
  void runLoop(const base::Context& ctx);
  void applyWake(const std::string& taskId);
  void runTask(const base::Context& ctx, const scheduledTask& task,
               const schedule::scheduledTaskSchedule& s, base::Time passNow);
  schedule::MaintenanceConfig maintenanceConfig(const base::Context& ctx);
  base::Time now();
  void diag(std::string_view kind, bool urgent, base::JsonObject fields);

  const ScheduledTaskServices s_;
  const std::unique_ptr<scan::ScanClock> systemClock_;
  scan::ScanClock& clock_;
  const base::Zone& zone_;

  base::WakeQueue<std::string> wake_{8};
  std::atomic<bool> accepting_{false};  // posts are kept once the loop is prepared

  base::CancelFunc cancel_;  // set by start; ends the loop's context
  std::thread thread_;

  // The loop's state; its thread only (or the test's).
  std::vector<scheduledTask> tasks_;
  std::map<std::string, graph::ScheduledTaskReceipt> receipts_;
  std::set<std::string> ran_;
  std::map<std::string, base::Time, std::less<>> notBefore_;
  std::set<std::string, std::less<>> woken_;  // woken since their last pass
};

}  // namespace orvane::server::maintenance
