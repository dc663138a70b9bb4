// Test helpers for the scan timers: a clock whose time moves only when the
// test says so, and a recorder of scan requests that a test can wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "playback/testing/fake_clock.h"
#include "server/scan/scan_retry.h"
#include "server/scan/scan_work.h"

namespace orvane::server::testing {

// Timers fire only inside Advance, on the calling thread, in time order
// (the playback fake clock's timeline).
class FakeScanClock final : public scan::ScanClock {
 public:
  explicit FakeScanClock(base::Time start) : clock_(start) {}

  base::Time Now() override { return clock_.Now(); }

  std::unique_ptr<scan::ScanTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return std::make_unique<Handle>(clock_.Schedule(d, std::move(fn)));
  }

  // Moves the time on by d, running every timer due on the way.
  void Advance(base::Duration d) { clock_.Advance(d); }
  // Waits until at least n timers are pending (a loop on another thread
  // armed its timer); gives up after a generous bound.
  void waitForPending(std::size_t n) { clock_.waitForPending(n); }
  // Timers neither fired nor stopped.
  std::size_t pending() { return clock_.pending(); }

  // The same timeline as the playback session registry's clock.
  playback::testing::FakeClock& playbackClock() { return clock_; }

 private:
  class Handle final : public scan::ScanTimer {
   public:
    explicit Handle(std::unique_ptr<playback::Timer> timer) : timer_(std::move(timer)) {}
    void Stop() override { timer_->Stop(); }

   private:
    std::unique_ptr<playback::Timer> timer_;
  };
  playback::testing::FakeClock clock_;
};

// One scan request as a ScanStarter received it.
struct ScanRequest {
  std::string libraryId;
  std::string reason;
  std::string path;
  friend bool operator==(const ScanRequest&, const ScanRequest&) = default;
};

// Records scan requests; each answers with the error err() returns then,
// after calling then (when set), such as a hand-over to a hub.
class ScanRequests {
 public:
  scan::ScanStarter starter() {
    return [this](const std::string& id, const std::string& reason, const std::string& path) {
      base::Error err;
      std::function<base::Error(const ScanRequest&)> then;
      {
        std::lock_guard<std::mutex> lock(mu_);
        then = then_;
      }
      ScanRequest req{id, reason, path};
      if (then) err = then(req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(req);
      }
      cv_.notify_all();
      return err;
    };
  }
  void onRequest(std::function<base::Error(const ScanRequest&)> then) {
    std::lock_guard<std::mutex> lock(mu_);
    then_ = std::move(then);
  }
  std::vector<ScanRequest> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // The requests once there are at least n; gives up after a generous
  // bound so that a missing request fails the test instead of hanging it.
  std::vector<ScanRequest> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScanRequest> got_;                         // guarded by mu_
  std::function<base::Error(const ScanRequest&)> then_;  // guarded by mu_
};

}  // namespace orvane::server::testing
