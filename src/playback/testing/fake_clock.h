// A clock for tests whose time moves only when the test says so: timers
// fire inside Advance, on the calling thread, in time order. The server's
// fake scan clock runs on the same timeline (Schedule).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "playback/sessions.h"

namespace orvane::playback::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(base::Time start) : state_(std::make_shared<State>()) {
    state_->now = start;
  }

  base::Time Now() override {
    std::lock_guard lk(state_->mu);
    return state_->now;
  }

  std::unique_ptr<Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return Schedule(d, std::move(fn));
  }

  // Arms fn d from now; the handle's Stop keeps it from firing.
  std::unique_ptr<Timer> Schedule(base::Duration d, std::function<void()> fn) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lk(state_->mu);
      e = std::make_shared<Entry>();
      e->at = state_->now.Add(std::max(d, base::Duration::zero()));
      e->seq = state_->seq++;
      e->fn = std::move(fn);
      state_->entries.push_back(e);
    }
    state_->armed.notify_all();
    return std::make_unique<Handle>(state_, e);
  }

  // Moves the time on by d, running every timer due on the way.
  void Advance(base::Duration d) {
    base::Time target;
    {
      std::lock_guard lk(state_->mu);
      target = state_->now.Add(d);
    }
    for (;;) {
      std::shared_ptr<Entry> next;
      {
        std::lock_guard lk(state_->mu);
        for (const auto& e : state_->entries) {
          if (e->at.After(target)) continue;
          if (!next || e->at.Before(next->at) || (e->at.Equal(next->at) && e->seq < next->seq)) {
            next = e;
          }
        }
        if (!next) {
          state_->now = target;
          return;
        }
        auto& es = state_->entries;
        es.erase(std::find(es.begin(), es.end(), next));
        if (next->at.After(state_->now)) state_->now = next->at;
      }
      next->fn();
    }
  }

  // Waits until at least n timers are pending (a loop on another thread
  // armed its timer); gives up after a generous bound.
  void waitForPending(std::size_t n) {
    std::unique_lock lk(state_->mu);
    state_->armed.wait_for(lk, std::chrono::seconds(20),
                           [&] { return state_->entries.size() >= n; });
  }

  // Timers neither fired nor stopped.
  std::size_t pending() {
    std::lock_guard lk(state_->mu);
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
    base::Time now;
    uint64_t seq = 0;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  class Handle final : public Timer {
   public:
    Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    void Stop() override {
      std::lock_guard lk(state_->mu);
      auto& es = state_->entries;
      es.erase(std::remove(es.begin(), es.end(), entry_), es.end());
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvane::playback::testing
