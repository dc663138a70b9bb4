// The writer lock's histograms and the line that reports them.
#include "graph/writer_lock_stats.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvane::graph {

namespace {

// Neighbouring bucket bounds differ by this factor, so BucketOf and Quantile must both use it or a
// sample's reported bound would belong to another bucket.
constexpr double kRatio = 1.05;
const double kLogRatio = std::log(kRatio);

std::string millis(base::Duration d) {
  const double ms = static_cast<double>(d.count()) / 1e6;
  return ms < 1 ? fmt::format("{:.3f} ms", ms) : fmt::format("{:.1f} ms", ms);
}

}  // namespace

std::string FormatWriterLockStats(const WriterLockStats& s) {
  return fmt::format("{} takes, hold p50 {} p99 {} max {}, wait p99 {}", s.takes, millis(s.holdP50),
                     millis(s.holdP99), millis(s.holdMax), millis(s.waitP99));
}

// Dividing the logarithm by kLogRatio gives the power of 1.05 reached, and 1 is added because
// bucket 0 lies below 1 µs. For 1051 ns the quotient is about 1.02, so the bucket is 2; for 1049
// ns it is about 0.98, so the bucket is 1.
int DurationHistogram::BucketOf(base::Duration d) {
  const double us = static_cast<double>(d.count()) / 1e3;
  if (!(us >= 1)) return 0;
  const double i = 1 + std::floor(std::log(us) / kLogRatio);
  return i > kSpan ? kSpan + 1 : static_cast<int>(i);
}

void DurationHistogram::Record(base::Duration d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  buckets_[BucketOf(base::Duration(ns))].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  int64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this sample is stored or another thread
  // has stored one at least as large.
  while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

base::Duration DurationHistogram::Quantile(double q) const {
  // The total comes from this copy rather than count_, so the rank can't exceed the samples
  // counted here while other threads record.
  std::array<int64_t, kBuckets> counts;
  int64_t total = 0;
  for (int i = 0; i < kBuckets; ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
    total += counts[i];
  }
  if (total == 0) return base::Duration(0);
  // The rank of the quantile among the sorted samples, 1-based; the small
  // allowance keeps 0.99 * 100 at rank 99 despite rounding.
  const int64_t rank = std::clamp<int64_t>(
      static_cast<int64_t>(std::ceil(q * static_cast<double>(total) - 1e-9)), 1, total);
  const base::Duration max = Max();
  int64_t seen = 0;
  for (int i = 0; i <= kSpan; ++i) {
    seen += counts[i];
    if (seen >= rank) {
      // For a lone 3 ms sample, i is 165 and the bound about 3.14 ms, which the cap brings back to
      // 3 ms.
      const auto upper = base::Duration(static_cast<int64_t>(1e3 * std::pow(kRatio, i)));
      return std::min(upper, max);
    }
  }
  return max;  // in the bucket above the span
}

WriterLockStats WriterLockTimes::Stats() const {
  return WriterLockStats{.takes = wait_.Count(),
                         .holdP50 = hold_.Quantile(0.50),
                         .holdP99 = hold_.Quantile(0.99),
                         .holdMax = hold_.Max(),
                         .waitP99 = wait_.Quantile(0.99)};
}

}  // namespace orvane::graph
