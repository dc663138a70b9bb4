/*
 * Checks the duration histogram, the lock timer built on two such histograms, and the text line
 * made from their figures. Most tests run a table of cases under SCOPED_TRACE, so a failure names
 * its case. Quantiles are compared with a range where a bucket bound may be returned instead of
 * the sample itself. The timer test adds fixed offsets to one clock reading, so it never sleeps
 * and doesn't depend on scheduling.
 */
#include "graph/writer_lock_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace orvane::graph {
namespace {

using base::Duration;
using namespace std::chrono_literals;

TEST(DurationHistogram, QuantilesOfKnownSamples) {
  std::vector<Duration> oneToThousandMicros;
  for (int i = 1; i <= 1000; ++i) oneToThousandMicros.push_back(std::chrono::microseconds(i));
  // With 99 short samples and one long, p99 has rank 99 and lands on the last short one; a rank of
  // 100 would return 50 ms.
  std::vector<Duration> mostlyShort(99, 10us);
  mostlyShort.push_back(50ms);

  struct Case {
    const char* name;
    std::vector<Duration> samples;
    double q;
    Duration lo, hi;
  };
  const Case cases[] = {
      {"empty", {}, 0.5, 0ns, 0ns},
      {"one sample is every quantile", {3ms}, 0.5, 3ms, 3ms},
      {"one sample, p99", {3ms}, 0.99, 3ms, 3ms},
      {"uniform p50", oneToThousandMicros, 0.5, 500us, 525us},
      {"uniform p99", oneToThousandMicros, 0.99, 990us, 1000us},
      {"uniform p100 is the max", oneToThousandMicros, 1.0, 1000us, 1000us},
      {"one outlier in a hundred stays out of p99", mostlyShort, 0.99, 10us, 10500ns},
      {"the outlier is p100", mostlyShort, 1.0, 50ms, 50ms},
      {"below a microsecond, no more than the max", {0ns, 500ns}, 0.5, 500ns, 500ns},
      {"negative durations count as zero", {-5us, -1us}, 0.99, 0ns, 0ns},
      {"beyond the span, the max", {200s, 300s}, 0.5, 300s, 300s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DurationHistogram h;
    // Starting from zero matches the histogram, whose maximum stays 0 when the samples are all
    // negative.
    Duration max{0};
    for (Duration d : tc.samples) {
      h.Record(d);
      max = std::max(max, d);
    }
    EXPECT_EQ(h.Count(), static_cast<int64_t>(tc.samples.size()));
    EXPECT_EQ(h.Max(), max);
    const Duration got = h.Quantile(tc.q);
    EXPECT_GE(got, tc.lo) << got.count();
    EXPECT_LE(got, tc.hi) << got.count();
  }
}

TEST(DurationHistogram, BucketsAreAtMostFivePercentWideAcrossTheSpan) {
  // With one sample of d and a larger one, the median is the upper bound of
  // d's bucket.
  for (double us = 1; us < 1e8; us *= 1.013) {
    const auto d = Duration(static_cast<int64_t>(us * 1e3));
    SCOPED_TRACE(d.count());
    DurationHistogram h;
    h.Record(d);
    // The large sample lifts Max() far above d; without it the cap would return d itself and hide
    // the width of the bucket.
    h.Record(1000s);
    const Duration got = h.Quantile(0.5);
    EXPECT_GE(got, d);
    EXPECT_LE(static_cast<double>(got.count()), static_cast<double>(d.count()) * 1.05 + 1);
  }
}

TEST(DurationHistogram, BucketEdges) {
  // Together these two pin kSpan as the smallest power of 1.05 that reaches 1e8 µs, which is 100
  // s. The last bound is about 102.2 s, so 103 s falls in the bucket above.
  EXPECT_LT(std::pow(1.05, DurationHistogram::kSpan - 1), 1e8);
  EXPECT_GE(std::pow(1.05, DurationHistogram::kSpan), 1e8);
  struct Case {
    Duration d;
    int want;
  };
  const Case cases[] = {
      {0ns, 0},
      {999ns, 0},
      {1us, 1},
      {1049ns, 1},
      {1051ns, 2},
      {100s, DurationHistogram::kSpan},
      {103s, DurationHistogram::kSpan + 1},
      {Duration::max(), DurationHistogram::kSpan + 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.d.count());
    EXPECT_EQ(DurationHistogram::BucketOf(tc.d), tc.want);
  }
}

TEST(WriterLockTimes, TakesHoldsAndWaits) {
  WriterLockTimes times;
  const auto t0 = WriterLockTimes::Clock::now();
  EXPECT_EQ(times.Stats().takes, 0);

  times.Taken(t0, t0 + 2ms);
  // A hold under way counts as a take, not yet as a hold.
  WriterLockStats during = times.Stats();
  EXPECT_EQ(during.takes, 1);
  EXPECT_EQ(during.holdMax, 0ns);
  times.Released(t0 + 12ms);
  times.Taken(t0 + 20ms, t0 + 20ms);  // a try that won
  times.Released(t0 + 21ms);

  // The holds are 10 ms and 1 ms, the waits 2 ms and 0. With two samples p50 has rank 1 and p99
  // rank 2, so holdP50 is the bound of the 1 ms bucket, about 1.02 ms, and holdP99 is capped at
  // the maximum.
  WriterLockStats s = times.Stats();
  EXPECT_EQ(s.takes, 2);
  EXPECT_EQ(s.holdMax, 10ms);
  EXPECT_EQ(s.holdP99, 10ms);
  EXPECT_GE(s.holdP50, 1ms);
  EXPECT_LE(s.holdP50, 1050us);
  EXPECT_GE(s.waitP99, 2ms);
  EXPECT_LE(s.waitP99, 2100us);
}

TEST(WriterLockStats, Line) {
  struct Case {
    WriterLockStats stats;
    const char* want;
  };
  const Case cases[] = {
      {{.takes = 1234, .holdP50 = 100us, .holdP99 = 3200us, .holdMax = 40ms, .waitP99 = 2ms},
       "1234 takes, hold p50 0.100 ms p99 3.2 ms max 40.0 ms, wait p99 2.0 ms"},
      {{}, "0 takes, hold p50 0.000 ms p99 0.000 ms max 0.000 ms, wait p99 0.000 ms"},
      {{.takes = 3, .holdP50 = 7us, .holdP99 = 999us, .holdMax = 125s, .waitP99 = 1ms},
       "3 takes, hold p50 0.007 ms p99 0.999 ms max 125000.0 ms, wait p99 1.0 ms"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatWriterLockStats(tc.stats), tc.want);
  }
}

}  // namespace
}  // namespace orvane::graph
