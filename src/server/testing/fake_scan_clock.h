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
#include "server/routes_scans.h"
#include "server/scan_retry.h"

namespace orvane::server::testing {

// Timers fire only inside Advance, on the calling thread, in time order.
class FakeScanClock final : public ScanClock {
 public:
  explicit FakeScanClock(base::Time start) : state_(std::make_shared<State>()) {
    state_->now = start;
  }

  base::Time Now() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->now;
  }

  std::unique_ptr<ScanTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto e = std::make_shared<Entry>();
    e->at = state_->now.Add(std::max(d, base::Duration::zero()));
    e->seq = state_->seq++;
    e->fn = std::move(fn);
    state_->entries.push_back(e);
    state_->armed.notify_all();
    return std::make_unique<Handle>(state_, e);
  }

  // Moves the time on by d, running every timer due on the way.
  void Advance(base::Duration d) {
    base::Time target;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      target = state_->now.Add(d);
    }
    for (;;) {
      std::shared_ptr<Entry> next;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        auto& es = state_->entries;
        for (const auto& e : es) {
          if (e->at.After(target)) continue;
          if (!next || e->at.Before(next->at) || (e->at.Equal(next->at) && e->seq < next->seq)) {
            next = e;
          }
        }
        if (!next) {
          state_->now = target;
          return;
        }
        es.erase(std::find(es.begin(), es.end(), next));
        if (next->at.After(state_->now)) state_->now = next->at;
      }
      next->fn();
    }
  }

  // Waits until at least n timers are pending (a loop on another thread
  // armed its timer); gives up after a generous bound.
  void waitForPending(std::size_t n) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->armed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return state_->entries.size() >= n; });
  }

  // Timers neither fired nor stopped.
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries.size();
  }

 private:
  struct Entry {
    base::Time at;
    uint64_t seq = 0;
    std::function<void()> fn;
  };
  struct State {
    std::mutex mu;
    std::condition_variable armed;
    base::Time now;  // guarded by mu
    uint64_t seq = 0;
    std::vector<std::shared_ptr<Entry>> entries;  // guarded by mu
  };
  class Handle final : public ScanTimer {
   public:
    Handle(std::shared_ptr<State> s, std::shared_ptr<Entry> e)
        : state_(std::move(s)), entry_(std::move(e)) {}
    void Stop() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto& es = state_->entries;
      es.erase(std::remove(es.begin(), es.end(), entry_), es.end());
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };
  std::shared_ptr<State> state_;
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
  ScanStarter starter() {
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
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScanRequest> got_;                         // guarded by mu_
  std::function<base::Error(const ScanRequest&)> then_;  // guarded by mu_
};

}  // namespace orvane::server::testing
