/*
 * Turns random numbers, upload outcomes and triggers into durations and contexts. The functions
 * keep no state: jitterDuration draws the random bytes and leaves the arithmetic to jitterWith,
 * which gives the same result for the same number, and scheduledRunContext applies what
 * scheduledRunFor decides.
 */
#include "healthreport/schedule.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "health/report.h"
#include "healthreport/reporter.h"

namespace orvane::healthreport {

base::Duration jitterWith(base::Duration duration, int percent, std::optional<uint64_t> random) {
  if (duration.count() <= 0 || percent <= 0 || !random) return duration;
  const uint64_t span = 2 * static_cast<uint64_t>(percent) + 1;
  // At 10 percent span is 21, so a random 25 leaves 4 and the factor is 94.
  const int64_t factor = 100 - percent + static_cast<int64_t>(*random % span);
  // Through 128 bits: six hours in nanoseconds times a factor above 100
  // stays far inside, but a caller's long duration need not.
  const __int128 scaled = static_cast<__int128>(duration.count()) * factor / 100;
  return base::Duration(static_cast<int64_t>(scaled));
}

base::Duration jitterDuration(base::Duration duration, int percent) {
  if (duration.count() <= 0 || percent <= 0) return duration;
  const std::string bytes = base::RandomBytes(8);
  // A short read returns the duration as it came, so a failing random source costs the spread and
  // not the timer.
  if (bytes.size() != 8) return duration;
  uint64_t r = 0;
  std::memcpy(&r, bytes.data(), sizeof r);
  return jitterWith(duration, percent, r);
}

base::Duration nextRetryInterval(base::Duration current, bool succeeded, base::Duration base) {
  if (succeeded) return base;
  // From 20 minutes, the doubled 40 is cut to the cap of 30.
  return std::min<base::Duration>(current * 2, kMaxRetryInterval);
}

ScheduledRun scheduledRunFor(std::string_view trigger) {
  if (trigger == health::kTriggerVersionLaunch || trigger == health::kTriggerPeriodic) {
    return {.deep = true, .timeout = std::chrono::minutes(6)};
  }
  return {.deep = false, .timeout = std::chrono::seconds(12)};
}

base::CancelableContext scheduledRunContext(const base::Context& ctx, std::string_view trigger) {
  const ScheduledRun run = scheduledRunFor(trigger);
  return base::WithTimeout(WithDeepChecks(ctx, run.deep), run.timeout);
}

}  // namespace orvane::healthreport
