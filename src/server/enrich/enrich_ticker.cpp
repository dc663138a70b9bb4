/*
 * Paces callers with one background thread that turns elapsed periods into a single pending flag,
 * which waiters consume one at a time. The thread, the waiters, ending contexts and Stop share one
 * mutex and one condition variable, so each wake-up rechecks its own condition. Jobs borrow a
 * shared ticker or own a private one.
 */
#include "server/enrich/enrich_ticker.h"

#include <utility>

namespace orvane::server::pipeline {

const base::Error kErrEnrichTickerStopped = base::Error::New("enrichment ticker stopped");

EnrichTicker::EnrichTicker(std::chrono::nanoseconds period)
    : period_(period), thread_([this] { run(); }) {}

EnrichTicker::~EnrichTicker() { Stop(); }

void EnrichTicker::run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stopped_) {
    if (cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    if (std::chrono::steady_clock::now() < next) continue;
    next += period_;
    // Ticks missed while nobody waited do not pile up: one stays pending.
    const auto now = std::chrono::steady_clock::now();
    // A tick due at 10 s and handled at 13.5 s moves next to 11 s, still past, so it becomes 14.5
    // s.
    if (next <= now) next = now + period_;
    pending_ = true;
    cv_.notify_all();
  }
}

base::Error EnrichTicker::Wait(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // The context's end wakes this waiter. Registered before the lock is
  // taken: a context that ends meanwhile runs the function at once, here.
  auto stopAfter = ctx.AfterFunc([this] {
    // Without the lock, the notification could fall between a waiter's check and its sleep and be
    // lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return pending_ || stopped_ || ctx.Done(); });
    // Stopping wins over a pending tick; an ended context leaves that tick for another waiter.
    if (stopped_) {
      err = kErrEnrichTickerStopped;
    } else if (ctx.Done()) {
      err = ctx.Err();
    } else {
      pending_ = false;
    }
  }
  (void)stopAfter();
  return err;
}

void EnrichTicker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Joined outside mu_, which run() needs in order to leave its loop.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

EnrichLimiter enrichLimiterForMode(bool hasNetworkProvider, EnrichTicker* shared) {
  EnrichLimiter out;
  if (!hasNetworkProvider) return out;
  if (shared != nullptr) {
    out.ticker = shared;
    return out;
  }
  out.owned = std::make_shared<EnrichTicker>();
  out.ticker = out.owned.get();
  // The callback shares ownership, so the ticker outlives the limiter if need be.
  out.release = [t = out.owned] { t->Stop(); };
  return out;
}

}  // namespace orvane::server::pipeline
