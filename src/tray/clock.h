// The supervisor's time: now() and waits on a condition variable that end
// at a deadline of this clock. Tests use a fake clock that they advance, so
// that no test sleeps through a restart throttle or a stop grace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvane::tray {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // With lock held on entry and on return, waits on cv until ready() returns
  // true or deadline has passed on this clock. Returns ready()'s last answer.
  // The caller notifies cv (under lock's mutex) whenever ready() may change.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& ready) = 0;
};

// The real clock: std::chrono::steady_clock.
class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace orvane::tray
