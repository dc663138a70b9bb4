// The schedule rules of the maintenance tasks.
#include "server/schedule/task_schedule.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "graph/settings/settings.h"
#include "graph/store.h"

namespace orvane::server::schedule {

using namespace std::chrono_literals;

namespace {

// Days since 1970-01-01 of the calendar date that t shows.
int64_t dayNumber(base::Time shown) {
  // The civil fields are read on the clock t already carries and rebuilt as a bare midnight, so
  // the hour and offset drop out. Two times on one wall-clock date give the same number: any hour
  // of 1970-01-03 gives 2.
  base::Time::Civil c = shown.ToCivil();
  return base::Time::FromCivil({c.year, c.month, c.day, 0, 0, 0}).Unix() / 86400;
}

// The day on which the window holding t began, on the zone's clock.
int64_t windowDay(base::Time t, int64_t startHour, int64_t endHour, const base::Zone& zone) {
  const base::Time local = base::InZone(t, zone);
  int64_t day = dayNumber(local);
  // With a window from 22 to 6, 03:00 on the 10th belongs to the night that began on the 9th,
  // while 23:00 on the 10th keeps the 10th. Equal hours shift nothing, so each calendar date is
  // then its own window day.
  if (endHour < startHour && local.ToCivil().hour < endHour) --day;
  return day;
}

// That day at the hour on the zone's clock.
base::Time dayAtHour(int64_t day, int64_t hour, const base::Zone& zone) {
  // The day goes back to a calendar date and the zone is applied only once the hour is set. Adding
  // hours to a zoned midnight instead would miss the wanted hour on a day when the clocks change.
  base::Time::Civil c = base::Time::FromUnix(day * 86400).ToCivil();
  c.hour = static_cast<int>(hour);
  return base::CivilInZone(c, zone);
}

int64_t cadenceDays(base::Duration cadence) {
  // Part days are dropped and the result never falls below 1: 36 h gives 1, 168 h gives 7, and an
  // empty cadence gives 1.
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::hours>(cadence).count() / 24);
}

int hourIn(base::Time t, const base::Zone& zone) { return base::InZone(t, zone).ToCivil().hour; }

}  // namespace

scheduledTaskSchedule bulkAnalysisTaskSchedule(const MaintenanceConfig& c) {
  if (c.mode == "scheduled") return {std::string(kTriggerDailyWindow), 24h, true};
  return {std::string(kTriggerStartup), {}, true};
}

scheduledTaskSchedule metadataEnrichmentTaskSchedule(const MaintenanceConfig& c) {
  if (c.mode == "scheduled") return {std::string(kTriggerDailyWindow), 24h, true};
  if (c.mode == "continuous")
    return {std::string(kTriggerInterval), kScheduledTaskRetryDelay, true};
  return {};
}

bool maintenanceWindowContains(int64_t startHour, int64_t endHour, int hour) {
  if (startHour < endHour) return startHour <= hour && hour < endHour;
  // With 22 to 6, hours 23 and 5 pass and 12 fails. With 3 to 3 each hour is either at least 3 or
  // below 3, so the whole day passes.
  return hour >= startHour || hour < endHour;
}

base::Time scheduledTaskWindowDate(base::Time t, int64_t startHour, int64_t endHour,
                                   const base::Zone& zone) {
  return dayAtHour(windowDay(t, startHour, endHour, zone), 0, zone);
}

bool scheduledTaskDue(const scheduledTaskSchedule& s, bool ranThisProcess, base::Time now,
                      int64_t startHour, int64_t endHour, const graph::ScheduledTaskReceipt& r,
                      const base::Zone& zone) {
  if (s.trigger == kTriggerStartup) return !ranThisProcess;
  if (s.trigger == kTriggerInterval) {
    // The end of the cadence counts as due: a completion at 10:00:00 with 60 s is due from
    // 10:01:00 on.
    return r.completedAt.IsZero() || !now.Before(r.completedAt.Add(s.cadence));
  }
  if (s.trigger != kTriggerDailyWindow) return false;
  if (!maintenanceWindowContains(startHour, endHour, hourIn(now, zone))) return false;
  if (r.completedAt.IsZero()) return true;
  const int64_t nowDay = windowDay(now, startHour, endHour, zone);
  const int64_t ranDay = windowDay(r.completedAt, startHour, endHour, zone);
  if (nowDay == ranDay) return false;
  // Window days are compared, not elapsed hours. With 22 to 6 and a 24 h cadence, a run that ended
  // at 05:00 on the 10th counts for the 9th, so the task is due again at 22:00 on the 10th, after
  // only 17 hours.
  return nowDay >= ranDay + cadenceDays(s.cadence);
}

base::Time nextScheduledTaskRun(const scheduledTaskSchedule& s, base::Time now, int64_t startHour,
                                int64_t endHour, const graph::ScheduledTaskReceipt& r,
                                const base::Zone& zone) {
  if (!s.enabled || s.trigger.empty() || s.trigger == kTriggerStartup) return {};
  if (s.trigger == kTriggerInterval) {
    // For an overdue task this time lies in the past; it is not moved up to now.
    return base::InZone(r.completedAt.IsZero() ? now : r.completedAt.Add(s.cadence), zone);
  }
  if (s.trigger != kTriggerDailyWindow) return {};
  // The false for ranThisProcess has no effect here, since only the start-up trigger reads it and
  // that one has returned above.
  if (scheduledTaskDue(s, false, now, startHour, endHour, r, zone)) return base::InZone(now, zone);
  const bool ran = !r.completedAt.IsZero();
  const int64_t ranDay = ran ? windowDay(r.completedAt, startHour, endHour, zone) : 0;
  const int64_t earliest =
      ran ? ranDay + cadenceDays(s.cadence) : windowDay(now, startHour, endHour, zone);
  const int64_t today = dayNumber(base::InZone(now, zone));
  for (int64_t offset = 0; offset < 370; ++offset) {
    const base::Time candidate = dayAtHour(today + offset, startHour, zone);
    const int64_t day = windowDay(candidate, startHour, endHour, zone);
    // With a window from 2 to 5, a daily cadence, a run at 02:10 today and now 03:00, today falls
    // below earliest and tomorrow 02:00 is returned. Without a run, a start hour already past
    // today is skipped by the comparison with now.
    if (day < earliest || candidate.Before(now)) continue;
    if (ran && day == ranDay) continue;
    return candidate;
  }
  return {};
}

std::string formatTaskCadence(const scheduledTaskSchedule& s) {
  if (!s.enabled || s.trigger.empty()) return "Off";
  if (s.trigger == kTriggerStartup) return "At startup";
  if (s.trigger == kTriggerDailyWindow) {
    return s.cadence < std::chrono::hours(24 * 7) ? "Daily in maintenance window"
                                                  : "Weekly in maintenance window";
  }
  if (s.cadence == 1s) return "As queued";
  return "Every " + base::FormatDuration(s.cadence);
}

bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now, const base::Zone& zone) {
  scheduledTaskSchedule s;
  if (taskId == "bulk_analysis") {
    s = bulkAnalysisTaskSchedule(c);
  } else if (taskId == "metadata_enrichment") {
    s = metadataEnrichmentTaskSchedule(c);
  } else {
    return false;
  }
  // In a mode that is neither "scheduled" nor "continuous", metadata enrichment has the empty
  // schedule and stops here, while bulk analysis has the start-up trigger and passes at any hour.
  if (!s.enabled || s.trigger.empty()) return false;
  if (s.trigger != kTriggerDailyWindow) return true;
  return maintenanceWindowContains(c.startHour, c.endHour, hourIn(now, zone));
}

bool scheduledTaskAllowsWindowedWorkWith(const MaintenanceConfig& c, std::string_view taskId,
                                         base::Time now) {
  return scheduledTaskAllowsWindowedWorkWith(c, taskId, now, base::FixedZone(now.Offset()));
}

bool scheduledTaskAllowsWindowedWork(const base::Context& ctx, graph::Store* store,
                                     std::string_view taskId, base::Time now,
                                     const base::Zone& zone) {
  if (store == nullptr) return false;
  auto settings = store->settings().GetSettings(ctx);
  if (!settings) return false;
  return scheduledTaskAllowsWindowedWorkWith(maintenanceConfigFrom(*settings), taskId, now, zone);
}

}  // namespace orvane::server::schedule
