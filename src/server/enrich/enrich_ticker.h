// The one-second tick that paces network-bound enrichment calls: every
// second one tick becomes pending, and each waiter takes one pending tick,
// so all waiters of one ticker together start about one call per second. A
// tick nobody waited for stays pending for the next waiter (one at most).
//
// Thread safety: every call is safe from any thread. Stop wakes every
// waiter; a stopped ticker's Wait answers at once with
// kErrEnrichTickerStopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace orvane::server::pipeline {

// "enrichment ticker stopped".
extern const base::Error kErrEnrichTickerStopped;

class EnrichTicker {
 public:
  // Starts ticking every period.
  explicit EnrichTicker(std::chrono::nanoseconds period = std::chrono::seconds(1));
  ~EnrichTicker();  // Stop
  EnrichTicker(const EnrichTicker&) = delete;
  EnrichTicker& operator=(const EnrichTicker&) = delete;

  // Takes the pending tick, or waits for the next one. Errors: ctx's error
  // when it ends first; kErrEnrichTickerStopped once stopped.
  base::Error Wait(const base::Context& ctx);
  // Ends the ticking and wakes every waiter. Idempotent.
  void Stop();

 private:
  void run();

  const std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::once_flag joined_;
  std::thread thread_;
};

// The pacing of one job whose mode has (or has not) a network provider:
// the tick source to wait on (null for none) and what to call when the job
// ends.
struct EnrichLimiter {
  EnrichTicker* ticker = nullptr;
  std::function<void()> release = [] {};
  std::shared_ptr<EnrichTicker> owned{};  // a private ticker, when the server has none
};

// None for a mode without a network provider; else the shared ticker, or,
// when shared is null, a private one-second ticker that release stops.
EnrichLimiter enrichLimiterForMode(bool hasNetworkProvider, EnrichTicker* shared);

}  // namespace orvane::server::pipeline
