// Small concurrency helpers: a once-only guard, a wait group and a bounded
// wake queue whose sends never block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace orvane::base {

// The logical CPUs this process may run on (its affinity mask, so a
// process held to some cores by taskset or a container counts only those),
// at least 1.
int AvailableCPUs();

// Runs a function at most once; later callers wait until the first run ended.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero within d.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// A bounded queue of values. TrySend drops the value when the queue is full
// (a wake-up that is already pending is enough); Receive blocks until a value
// arrives or the context is done.
template <typename T>
class WakeQueue {
 public:
  explicit WakeQueue(std::size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}

  // True when queued, false when dropped.
  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // The next value, or nothing when ctx ended first.
  std::optional<T> Receive(const Context& ctx) {
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    std::optional<T> out;
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
    lock.unlock();
    stop();
    return out;
  }

  // The next value if one is waiting.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  const std::size_t capacity_;
};

}  // namespace orvane::base
