// The schedule rules of the maintenance tasks: a task's trigger and
// cadence, the nightly maintenance window on the local wall clock, when a
// task is due and when it runs next, and the gate that tells window-bound
// work whether it may run now. Pure functions of the configuration, the
// time, the zone and the last receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "graph/reads/reads.h"
#include "server/schedule/maintenance_config.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::schedule {

// The triggers of a task's schedule.
inline constexpr std::string_view kTriggerStartup = "startup";
inline constexpr std::string_view kTriggerInterval = "interval";
inline constexpr std::string_view kTriggerDailyWindow = "daily_window";

// While a scan runs or waits, a due task is postponed by this much; a window
// task that found no work is tried again after it.
inline constexpr base::Duration kScheduledTaskRetryDelay = std::chrono::seconds(60);

// A task's schedule: trigger "startup", "interval" or "daily_window", or
// disabled (empty trigger, enabled false).
struct scheduledTaskSchedule {
  std::string trigger{};
  base::Duration cadence{};
  bool enabled = false;
};

// "bulk_analysis": in the mode "scheduled" a daily window task, else once at
// start-up.
scheduledTaskSchedule bulkAnalysisTaskSchedule(const MaintenanceConfig& c);
// "metadata_enrichment": daily window in "scheduled", every 60 s in
// "continuous", disabled otherwise.
scheduledTaskSchedule metadataEnrichmentTaskSchedule(const MaintenanceConfig& c);

// Whether the hour (0 to 23) lies in the window from start up to, not
// including, end; a window whose end is not after its start wraps midnight,
// and equal hours cover the whole day.
bool maintenanceWindowContains(int64_t startHour, int64_t endHour, int hour);

// The window date of t: midnight of t's calendar date on the zone's clock,
// or of the day before when the window wraps midnight (end below start) and
// t's hour is below the end: the day on which the window holding t began.
base::Time scheduledTaskWindowDate(base::Time t, int64_t startHour, int64_t endHour,
                                   const base::Zone& zone);

// Whether the task is due at now. "startup": not run in this process;
// "interval": no completion yet, or the cadence passed since it; a
// "daily_window": inside the window, and no completion yet, or one outside
// tonight's window whose window date lies at least the cadence in whole days
// (at least 1) before now's. Any other trigger is never due.
bool scheduledTaskDue(const scheduledTaskSchedule& s, bool ranThisProcess, base::Time now,
                      int64_t startHour, int64_t endHour, const graph::ScheduledTaskReceipt& r,
                      const base::Zone& zone);

// The next run for the owner's view, shown in the zone; the zero time for a
// disabled task, a "startup" trigger, or a window task with no qualifying
// night in the coming 370 days.
base::Time nextScheduledTaskRun(const scheduledTaskSchedule& s, base::Time now, int64_t startHour,
                                int64_t endHour, const graph::ScheduledTaskReceipt& r,
                                const base::Zone& zone);

// "Off", "At startup", "Daily in maintenance window", "Weekly in maintenance
// window" (a cadence of 7 days or more), "As queued" (exactly 1 s), else
// "Every " and the duration text ("Every 1m0s").
std::string formatTaskCadence(const scheduledTaskSchedule& s);

// The gate with the configuration given: false for any task id other than
// "bulk_analysis" and "metadata_enrichment" and for a disabled schedule;
// true for a trigger other than "daily_window"; else whether now's hour on
// the zone's clock lies in the window.
bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now, const base::Zone& zone);
// The same, reading the hour as now shows it (for a now already shown in
// local time).
bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now);
// The gate over the stored settings; a settings read error (or no store)
// gives false. Safe from any thread.
bool scheduledTaskAllowsWindowedWork(const base::Context& ctx, graph::Store* store,
                                     std::string_view taskId, base::Time now,
                                     const base::Zone& zone = base::LocalZone());

}  // namespace orvane::server::schedule
