// The library scan schedule: once a day in a chosen hour or every so many
// hours, every reachable library is rescanned. The settings hold the
// schedule ("library_scan_mode", "library_scan_hour",
// "library_scan_interval_hours") and the time of the last scheduled pass
// ("library_scan_last_run_at"); the loop itself is the scan service's
// (scan_service.h, scan_schedule.cpp). This header holds what the settings
// routes share with the loop: the reading of the settings, the due and
// next-run rules, the view and the loop's wake signal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "server/scan/scan_retry.h"

namespace orvane::server::scan {

// The effective schedule.
struct LibraryScanConfig {
  std::string mode = "interval";  // "off", "daily" or "interval"
  int64_t hour = 4;               // 0 to 23
  int64_t intervalHours = 12;     // 1 to 168
};

// The member libraryScan of the settings answer. JSON: mode, hour,
// intervalHours, lastRunAt and nextRunAt (the last two left out when empty).
struct LibraryScanView {
  std::string mode;
  int64_t hour = 0;
  int64_t intervalHours = 0;
  std::string lastRunAt;  // the stored text, unchanged
  std::string nextRunAt;  // UTC, RFC 3339 with the fraction trimmed
};
void WriteJSON(base::JsonWriter& w, const LibraryScanView& v);

// "off", "daily" or "interval" when text, trimmed and lower-cased, is one of
// them; else fallback.
std::string normalizeLibraryScanMode(std::string_view text, std::string_view fallback);

// The effective schedule of the stored settings: an unknown mode counts as
// "interval", an hour outside 0 to 23 as 4, an interval outside 1 to 168 as
// 12.
LibraryScanConfig libraryScanConfigOf(const std::map<std::string, std::string>& settings);

// Whether a scheduled pass is due at now. lastRunAt is the stored text; one
// that does not parse counts as no last run. Days and hours are those of
// now's zone.
bool libraryScanDue(std::string_view mode, int64_t hour, int64_t intervalHours,
                    std::string_view lastRunAt, base::Time now);
// libraryScanDue with the last run as a time (nothing: none), moved into
// now's zone.
bool libraryScanDueSince(std::string_view mode, int64_t hour, int64_t intervalHours,
                         std::optional<base::Time> last, base::Time now);
// When the next pass runs, in now's zone; nothing for mode "off" (or any
// mode other than "daily" and "interval"). An interval pass that is due or
// overdue runs now.
std::optional<base::Time> nextLibraryScanAt(std::string_view mode, int64_t hour,
                                            int64_t intervalHours, std::string_view lastRunAt,
                                            base::Time now);
// The view of the stored settings at now.
LibraryScanView libraryScanViewOf(const std::map<std::string, std::string>& settings,
                                  base::Time now);

// The schedule loop's clock and wake signal, shared with the settings
// routes. Safe from any thread. The clock is borrowed and must outlive this
// object.
class LibraryScanSchedule {
 public:
  explicit LibraryScanSchedule(ScanClock& clock) : clock_(clock) {}
  LibraryScanSchedule(const LibraryScanSchedule&) = delete;
  LibraryScanSchedule& operator=(const LibraryScanSchedule&) = delete;

  base::Time Now() const { return clock_.Now(); }
  ScanClock& clock() const { return clock_; }
  // Offers one signal to the loop without waiting; a signal already pending
  // absorbs it.
  void Wake() { wake_.TrySend(Signal{}); }
  // Waits for a signal; false when ctx ended first.
  bool Wait(const base::Context& ctx) { return wake_.Receive(ctx).has_value(); }

 private:
  struct Signal {};
  ScanClock& clock_;
  base::WakeQueue<Signal> wake_{1};
};

}  // namespace orvane::server::scan
