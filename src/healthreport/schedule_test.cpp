/*
 * Pins the timing rules with exact values where the input is fixed, and with bounds where it is
 * random or depends on the clock. jitterWith takes its random number as an argument, so a table
 * can name each result, while jitterDuration is sampled and checked for its properties. The
 * context tests read back the deadline and the depth mark that scheduledRunContext sets, and check
 * that mark against the server's functions too.
 */
#include "healthreport/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "healthreport/reporter.h"

namespace orvane::healthreport {
namespace schedule_test {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(JitterTest, FactorComesFromTheRandomNumber) {
  struct Case {
    base::Duration duration;
    int percent;
    std::optional<uint64_t> random;
    base::Duration want;
  };
  // The span is 21 at 10 percent and 41 at 20 percent, so the rows with 0, 20 and 21 meet both
  // ends of the range and the wrap.
  const std::vector<Case> cases = {
      {hours(6), 10, 0, minutes(324)},             // the lowest factor, 90
      {hours(6), 10, 20, minutes(396)},            // the highest, 110
      {hours(6), 10, 21, minutes(324)},            // 21 mod 21 wraps to 90
      {hours(6), 10, 10, hours(6)},                // the middle, 100
      {minutes(5), 20, 40, minutes(6)},            // 120 of 5 minutes
      {minutes(5), 20, UINT64_MAX, seconds(285)},  // 2^64-1 mod 41 = 15: 95 of 5 minutes
      {nanoseconds(7), 10, 0, nanoseconds(6)},     // whole nanoseconds, rounded down
      {hours(6), 0, 5, hours(6)},                  // no percent: unchanged
      {hours(6), -3, 5, hours(6)},
      {nanoseconds(0), 10, 5, nanoseconds(0)},
      {nanoseconds(-5), 10, 5, nanoseconds(-5)},
      {hours(6), 10, std::nullopt, hours(6)},  // no random number: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration.count() << "ns " << c.percent << "%");
    EXPECT_EQ(jitterWith(c.duration, c.percent, c.random), c.want);
  }
}

TEST(JitterTest, SixHoursWithTenPercentStaysInBoundsOnWholePercentSteps) {
  const base::Duration period = hours(6);
  // One percent of six hours is 216 seconds without remainder, so a result of 90 to 110 whole
  // steps leaves nothing over.
  const base::Duration step = period / 100;
  for (int i = 0; i < 500; ++i) {
    const base::Duration got = jitterDuration(period, 10);
    ASSERT_GE(got, hours(5) + minutes(24));
    ASSERT_LE(got, hours(6) + minutes(36));
    ASSERT_EQ(got % step, nanoseconds(0)) << got.count();
  }
  // Both calls return before random bytes are drawn, so the results are exact.
  EXPECT_EQ(jitterDuration(nanoseconds(0), 10), nanoseconds(0));
  EXPECT_EQ(jitterDuration(hours(1), 0), hours(1));
}

TEST(RetryIntervalTest, DoublesUpToHalfAnHourAndReturnsToBaseAfterSuccess) {
  const base::Duration base = kDefaultRetryBase;
  base::Duration interval = base;
  std::vector<base::Duration> waits = {interval};
  // Two failures double 5 to 10 and 20; the third gives 40, cut to 30, and the fourth starts from
  // the cap and must stay there.
  for (int failure = 0; failure < 4; ++failure) {
    interval = nextRetryInterval(interval, false, base);
    waits.push_back(interval);
  }
  EXPECT_EQ(waits, (std::vector<base::Duration>{minutes(5), minutes(10), minutes(20), minutes(30),
                                                minutes(30)}));
  EXPECT_EQ(nextRetryInterval(interval, true, base), minutes(5));
  EXPECT_EQ(nextRetryInterval(minutes(20), true, base), minutes(5));
}

TEST(ScheduledRunTest, LaunchAndPeriodicRunsAreDeep) {
  struct Case {
    std::string_view trigger;
    bool deep;
    base::Duration timeout;
  };
  const std::vector<Case> cases = {
      {health::kTriggerVersionLaunch, true, minutes(6)},
      {health::kTriggerPeriodic, true, minutes(6)},
      {health::kTriggerBootBeacon, false, seconds(12)},
      {health::kTriggerManual, false, seconds(12)},
      {health::kTriggerReleaseVerification, false, seconds(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const ScheduledRun run = scheduledRunFor(c.trigger);
    EXPECT_EQ(run.deep, c.deep);
    EXPECT_EQ(run.timeout, c.timeout);

    // The deadline is set between this reading and the one in the upper bound below, so both
    // bounds hold however slowly the test runs.
    const auto before = base::Context::Clock::now();
    base::CancelableContext ctx = scheduledRunContext(base::Context::Background(), c.trigger);
    EXPECT_EQ(DeepChecks(ctx.ctx), c.deep);
    // Stops the test when there is no deadline, as the checks below dereference it.
    ASSERT_TRUE(ctx.ctx.Deadline().has_value());
    EXPECT_GE(*ctx.ctx.Deadline(), before + c.timeout);
    EXPECT_LE(*ctx.ctx.Deadline(), base::Context::Clock::now() + c.timeout);
    ctx.cancel();
  }
}

TEST(DeepChecksTest, MarkIsSharedWithTheServer) {
  const base::Context bg = base::Context::Background();
  EXPECT_FALSE(DeepChecks(bg));
  EXPECT_TRUE(DeepChecks(WithDeepChecks(bg, true)));
  // The mark set last wins, so a deep context can be turned back to standard checks.
  EXPECT_FALSE(DeepChecks(WithDeepChecks(WithDeepChecks(bg, true), false)));
  // The health-report route marks its runs with the server's functions.
  EXPECT_TRUE(DeepChecks(server::WithDeepChecks(bg, true)));
  EXPECT_TRUE(server::DeepChecks(WithDeepChecks(bg, true)));
}

}  // namespace schedule_test
}  // namespace orvane::healthreport
