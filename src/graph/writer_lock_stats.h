// What the store's writer lock costs: how often it was taken, how long it
// was held and how long takers waited for it, kept in fixed histograms so
// recording a take never allocates and the memory stays constant.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace orvane::graph {

// The writer lock's figures since the store opened. A hold still under way
// counts as a take but not yet as a hold.
struct WriterLockStats {
  int64_t takes = 0;
  base::Duration holdP50{0};
  base::Duration holdP99{0};
  base::Duration holdMax{0};
  base::Duration waitP99{0};  // from asking for the lock to getting it
};

// "1234 takes, hold p50 0.100 ms p99 3.2 ms max 40.0 ms, wait p99 2.0 ms":
// milliseconds with three decimals below 1 ms, one above.
std::string FormatWriterLockStats(const WriterLockStats& s);

// Durations counted in log-scale buckets 5% wide from 1 µs to about 100 s,
// with one bucket below and one above; the largest is kept exactly.
// Safe from any thread: recording is a few relaxed atomic operations.
class DurationHistogram {
 public:
  // Buckets: [0, 1 µs), then [1.05^(i-1), 1.05^i) µs for i in 1..kSpan
  // (1.05^378 µs is just above 100 s), then everything longer.
  static constexpr int kSpan = 378;
  static constexpr int kBuckets = kSpan + 2;

  void Record(base::Duration d);
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  base::Duration Max() const { return base::Duration(max_.load(std::memory_order_relaxed)); }
  // The q-quantile (0 < q <= 1) of what was recorded: the upper bound of the
  // bucket that holds it, but never above Max(), so at most 5% above the
  // exact value inside the span. Zero when nothing was recorded.
  base::Duration Quantile(double q) const;

  // The bucket of d (tests check the edges).
  static int BucketOf(base::Duration d);

 private:
  std::array<std::atomic<int64_t>, kBuckets> buckets_{};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> max_{0};  // nanoseconds
};

// The times of one lock: its holder calls Taken right after taking it and
// Released right before giving it up, possibly from another thread (the
// lock's own hand-over orders the two calls, since there is one holder at a
// time). Stats is safe from any thread.
class WriterLockTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // asked: when the taker started to wait; equal to got for a try that won.
  void Taken(Clock::time_point asked, Clock::time_point got) {
    wait_.Record(got - asked);
    takenAt_ = got;
  }
  void Released(Clock::time_point at) { hold_.Record(at - takenAt_); }
  WriterLockStats Stats() const;

 private:
  DurationHistogram wait_;
  DurationHistogram hold_;
  Clock::time_point takenAt_{};  // written and read only by the holder
};

}  // namespace orvane::graph
