// The reporter's timing rules: the jitter of its timers, the back-off of
// upload retries, and the depth and time limit of a scheduled run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/time.h"

namespace orvane::healthreport {

// duration scaled by a whole percentage drawn from 100 - percent to
// 100 + percent: the factor is 100 - percent + (random mod (2 percent + 1)),
// the result duration * factor / 100 in whole nanoseconds. Without a
// random number, or for a duration or percent that is not positive, the
// duration itself.
base::Duration jitterWith(base::Duration duration, int percent, std::optional<uint64_t> random);
// jitterWith with 8 bytes of the cryptographic random source.
base::Duration jitterDuration(base::Duration duration, int percent);

// The retry interval after one retry: base after a success, else twice the
// current interval, at most kMaxRetryInterval.
base::Duration nextRetryInterval(base::Duration current, bool succeeded, base::Duration base);

// The depth and time limit of a run the scheduler makes.
struct ScheduledRun {
  bool deep = false;
  base::Duration timeout{0};
};
// "versionLaunch" and "periodic" run deep within 6 minutes; every other
// trigger runs standard checks within 12 seconds.
ScheduledRun scheduledRunFor(std::string_view trigger);
// ctx with the depth mark and the time limit of scheduledRunFor(trigger).
base::CancelableContext scheduledRunContext(const base::Context& ctx, std::string_view trigger);

}  // namespace orvane::healthreport
