/*
 * Counts usable CPUs and implements a wait group as one mutex-guarded counter, where waiters sleep
 * on a condition variable until the count is zero.
 */
#include "base/sync.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <cassert>

namespace orvane::base {

int AvailableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, so the floor of 1 matters here.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "negative wait group counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

}  // namespace orvane::base
