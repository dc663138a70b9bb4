// The window gate of the scheduled maintenance tasks.
#include "server/scheduled_tasks.h"

#include <chrono>

#include "graph/settings/settings.h"
#include "graph/store.h"

namespace orvane::server {

using namespace std::chrono_literals;

scheduledTaskSchedule bulkAnalysisTaskSchedule(const MaintenanceConfig& c) {
  if (c.mode == "scheduled") return {"daily_window", 24h, true};
  // The cadence stays empty because a start-up task is not repeated by time; the gate below reads
  // only the trigger and the enabled flag.
  return {"startup", {}, true};
}

scheduledTaskSchedule metadataEnrichmentTaskSchedule(const MaintenanceConfig& c) {
  if (c.mode == "scheduled") return {"daily_window", 24h, true};
  if (c.mode == "continuous") return {"interval", 60s, true};
  return {};
}

bool maintenanceWindowContains(int64_t startHour, int64_t endHour, int hour) {
  if (startHour < endHour) return startHour <= hour && hour < endHour;
  // From 23 to 5, hour 23 passes the first test and hour 4 the second, while 12 fails both.
  return hour >= startHour || hour < endHour;
}

bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now) {
  scheduledTaskSchedule s;
  if (taskId == "bulk_analysis") {
    s = bulkAnalysisTaskSchedule(c);
  } else if (taskId == "metadata_enrichment") {
    s = metadataEnrichmentTaskSchedule(c);
  } else {
    return false;
  }
  // Metadata enrichment in a mode other than "scheduled" or "continuous" ends here, because its
  // schedule is the default one with an empty trigger.
  if (!s.enabled || s.trigger.empty()) return false;
  if (s.trigger != "daily_window") return true;
  // No zone is applied, so the caller must pass now on the clock the window hours are meant for;
  // the same instant shown in another offset can give another answer.
  return maintenanceWindowContains(c.startHour, c.endHour, now.ToCivil().hour);
}

bool scheduledTaskAllowsWindowedWork(const base::Context& ctx, graph::Store* store,
                                     std::string_view taskId, base::Time now) {
  if (store == nullptr) return false;
  auto settings = store->settings().GetSettings(ctx);
  if (!settings) return false;
  return scheduledTaskAllowsWindowedWorkWith(maintenanceConfigFrom(*settings), taskId, now);
}

}  // namespace orvane::server
