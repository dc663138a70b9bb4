// The library scan schedule over stored settings: the lines are the
// settings "library_scan_mode", "library_scan_hour",
// "library_scan_interval_hours" and "library_scan_last_run_at", then the
// current time (RFC 3339, its offset the zone). The effective schedule stays
// within its ranges, and for an interval schedule a pass is due exactly
// when its next run is not after now.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "fuzz/fuzz_input.h"
#include "server/scan/scan_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 5);
  const std::map<std::string, std::string> settings = {
      {"library_scan_mode", std::string(fields[0])},
      {"library_scan_hour", std::string(fields[1])},
      {"library_scan_interval_hours", std::string(fields[2])},
      {"library_scan_last_run_at", std::string(fields[3])},
  };
  auto parsedNow = base::ParseRFC3339(fields[4]);
  const base::Time now = parsedNow ? *parsedNow : base::Time::FromUnix(1700000000);

  (void)server::scan::normalizeLibraryScanMode(fields[0], "");
  const server::scan::LibraryScanConfig c = server::scan::libraryScanConfigOf(settings);
  if ((c.mode != "off" && c.mode != "daily" && c.mode != "interval") || c.hour < 0 ||
      c.hour > 23 || c.intervalHours < 1 || c.intervalHours > 168) {
    std::fprintf(stderr, "scan_schedule_fuzz: schedule %s %lld %lld\n", c.mode.c_str(),
                 static_cast<long long>(c.hour), static_cast<long long>(c.intervalHours));
    std::abort();
  }
  const bool due = server::scan::libraryScanDue(c.mode, c.hour, c.intervalHours, fields[3], now);
  const auto next =
      server::scan::nextLibraryScanAt(c.mode, c.hour, c.intervalHours, fields[3], now);
  if (c.mode == "interval" && (!next || due != !now.Before(*next))) {
    std::fprintf(stderr, "scan_schedule_fuzz: due %d but the next run is %s\n", due,
                 next ? base::FormatNineTime(*next).c_str() : "none");
    std::abort();
  }
  (void)base::ToJSON(server::scan::libraryScanViewOf(settings, now));
  return 0;
}
