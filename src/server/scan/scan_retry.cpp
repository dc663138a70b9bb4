// Scan retries and resumption: the in-memory timers that rescan a library
// after a partial scan, their rebuilding from the stored scan state at
// start-up, the resumption of scans that did not end well, and the system
// clock these timers (and the scan schedule) run on.
#include "server/scan/scan_retry.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "server/scan/scan_service.h"

namespace orvane::server::scan {
namespace {

constexpr auto kResumeDelay = std::chrono::seconds(2);

// A timer waiting on a thread of its clock; Stop cancels the wait.
class SystemTimer final : public ScanTimer {
 public:
  explicit SystemTimer(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Stop() override { cancel_(); }

 private:
  base::CancelFunc cancel_;
};

// Every timer waits on a thread the clock owns. A thread that has ended is
// joined by the next AfterFunc; destroying the clock stops the waits and
// joins every thread, a running function included.
class SystemClock final : public ScanClock {
 public:
  ~SystemClock() override {
    std::list<Waiter> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      all.swap(waiters_);
    }
    for (Waiter& w : all) w.cancel();
    for (Waiter& w : all) w.thread.join();
  }

  base::Time Now() override { return localTime(base::Time::Now()); }

  std::unique_ptr<ScanTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto wait = base::WithCancel(base::Context::Background());
    std::list<Waiter> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        auto next = std::next(it);
        if (it->ended->load()) ended.splice(ended.end(), waiters_, it);
        it = next;
      }
      if (!closed_) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([ctx = wait.ctx, d, fn = std::move(fn), done] {
          if (!(d.count() > 0 && ctx.WaitFor(d)) && !ctx.Done()) fn();
          done->store(true);
        });
        waiters_.push_back(Waiter{wait.cancel, std::move(done), std::move(t)});
      }
    }
    for (Waiter& w : ended) w.thread.join();
    return std::make_unique<SystemTimer>(wait.cancel);
  }

 private:
  struct Waiter {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Waiter> waiters_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_; no timer starts once set
};

}  // namespace

std::unique_ptr<ScanClock> NewSystemScanClock() { return std::make_unique<SystemClock>(); }

base::Time localTime(base::Time t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&sec, &tm) == nullptr) return t.UTC();
  return t.In(static_cast<int32_t>(tm.tm_gmtoff));
}

// --- the scan service's timers ---

void ScanService::setScanStarterForTest(ScanStarter start) {
  std::lock_guard<std::mutex> lock(mu_);
  scanStarter_ = std::move(start);
}

base::Error ScanService::requestLibraryScan(const std::string& libraryId, const std::string& reason,
                                            const std::string& path) {
  ScanStarter start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = scanStarter_;
  }
  if (start) return start(libraryId, reason, path);
  return startLibraryScanPath(libraryId, reason, path);
}

bool ScanService::runScanTimerWork(const std::function<void()>& work) {
  bool counted = false;
  // Counted under the lock that the shutdown cancels under, so that its
  // wait sees every piece of work that got past this check.
  background_.withContext([&](const base::Context& ctx) {
    if (ctx.Done()) return;
    timerWork_.Add(1);
    counted = true;
  });
  if (!counted) return false;
  work();
  timerWork_.Done();
  return true;
}

void ScanService::scheduleLibraryScanRetry(const std::string& libraryId, int64_t attempt,
                                           base::Time retryAt) {
  (void)attempt;  // the attempt count lives in the stored scan state
  if (libraryId.empty() || retryAt.IsZero()) return;
  base::Duration delay = retryAt.Sub(clock_.Now());
  if (delay.count() < 0) delay = base::Duration::zero();

  std::lock_guard<std::mutex> lock(mu_);
  if (timersStopped_ || background_.ctx().Done()) return;
  if (auto it = retryTimers_.find(libraryId); it != retryTimers_.end()) {
    it->second.timer->Stop();
    retryTimers_.erase(it);
  }
  const uint64_t token = ++retryTokens_;
  auto timer = arm(delay, [this, libraryId, token] {
    // The entry must still hold this timer's token: a timer replaced or
    // cancelled while it fired finds its entry gone or another token.
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = retryTimers_.find(libraryId);
      if (it == retryTimers_.end() || it->second.token != token) return;
      retryTimers_.erase(it);
    }
    runScanTimerWork([&] {
      // A retry is always a whole-library scan.
      if (auto err = requestLibraryScan(libraryId, "partial_retry", "")) {
        base::Logf("scan partial retry {}: {}", libraryId, err);
      }
    });
  });
  retryTimers_[libraryId] = ScheduledScanRetry{std::move(timer), token};
}

void ScanService::cancelLibraryScanRetry(const std::string& libraryId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = retryTimers_.find(libraryId); it != retryTimers_.end()) {
    it->second.timer->Stop();
    retryTimers_.erase(it);
  }
}

void ScanService::stopTimers() {
  std::lock_guard<std::mutex> lock(mu_);
  timersStopped_ = true;
  for (auto& [id, retry] : retryTimers_) retry.timer->Stop();
  retryTimers_.clear();
  if (resumeTimer_) {
    resumeTimer_->Stop();
    resumeTimer_.reset();
  }
}

void ScanService::resumeInterruptedScans(const base::Context& ctx) {
  if (s_.store == nullptr || s_.registry == nullptr) return;
  auto& libraries = s_.store->libraries();

  if (auto retries = libraries.PendingPartialScanRetries(ctx); !retries) {
    base::Logf("scan retry resume: {}", retries.error());
  } else {
    // A retry time already past fires at once.
    for (const auto& r : *retries) scheduleLibraryScanRetry(r.libraryId, r.attempt, r.retryAt);
  }

  auto ids = libraries.InterruptedScanLibraryIDs(ctx);
  if (!ids) {
    base::Logf("scan resume: {}", ids.error());
    return;
  }
  if (ids->empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (timersStopped_ || background_.ctx().Done()) return;
  // Two seconds give the retries that fire at once their head start: the
  // hub then drops the resumption of a library whose retry waits or runs.
  resumeTimer_ = arm(kResumeDelay, [this, ids = std::move(*ids)] {
    runScanTimerWork([&] {
      for (const auto& id : ids) {
        if (auto err = requestLibraryScan(id, "resume", "")) {
          base::Logf("scan resume {}: {}", id, err);
        } else {
          base::Logf("scan resume: restarted library {}", id);
        }
      }
    });
  });
}

}  // namespace orvane::server::scan
