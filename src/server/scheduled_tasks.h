// The window rules of the scheduled maintenance tasks that import workers
// and the metadata refresh ask about: whether work that may only run inside
// the nightly maintenance window may be claimed now. The task loop itself
// is not part of this build yet.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "server/maintenance_config.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server {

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

// The gate with the configuration given: false for any task id other than
// "bulk_analysis" and "metadata_enrichment" and for a disabled schedule;
// true for a trigger other than "daily_window"; else whether now's hour (in
// now's own offset) lies in the window.
bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now);
// The gate over the stored settings; a settings read error (or no store)
// gives false. Safe from any thread.
bool scheduledTaskAllowsWindowedWork(const base::Context& ctx, graph::Store* store,
                                     std::string_view taskId, base::Time now);

}  // namespace orvane::server
