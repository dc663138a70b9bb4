// Scan retries and resumption: the in-memory timers that rescan a library
// after a partial scan, their rebuilding from the stored scan state at
// start-up, the resumption of scans that did not end well, and the system
// clock these timers (and the scan schedule) run on.
#include "server/scan/scan_retry.h"

#include <time.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "server/server.h"

namespace orvane::server::inline scan {
namespace {

constexpr auto kResumeDelay = std::chrono::seconds(2);

// A timer waiting on a thread of its own; Stop cancels the wait. The thread
// holds the shared state, so the handle may go first.
class SystemTimer final : public ScanTimer {
 public:
  explicit SystemTimer(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Stop() override { cancel_(); }

 private:
  base::CancelFunc cancel_;
};

class SystemClock final : public ScanClock {
 public:
  base::Time Now() override { return localTime(base::Time::Now()); }

  std::unique_ptr<ScanTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    auto wait = base::WithCancel(base::Context::Background());
    std::thread([ctx = wait.ctx, d, fn = std::move(fn)] {
      if (d.count() > 0 && ctx.WaitFor(d)) return;  // stopped while waiting
      if (ctx.Done()) return;
      fn();
    }).detach();
    return std::make_unique<SystemTimer>(wait.cancel);
  }
};

}  // namespace

std::unique_ptr<ScanClock> NewSystemScanClock() { return std::make_unique<SystemClock>(); }

base::Time localTime(base::Time t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&sec, &tm) == nullptr) return t.UTC();
  return t.In(static_cast<int32_t>(tm.tm_gmtoff));
}

// --- the Server's timers ---

}  // namespace orvane::server::scan

namespace orvane::server {

void Server::setScanStarterForTest(ScanStarter start) {
  std::lock_guard<std::mutex> lock(scanRetryMu_);
  scanStarter_ = std::move(start);
}

base::Error Server::requestLibraryScan(const std::string& libraryId, const std::string& reason,
                                       const std::string& path) {
  ScanStarter start;
  {
    std::lock_guard<std::mutex> lock(scanRetryMu_);
    start = scanStarter_;
  }
  if (start) return start(libraryId, reason, path);
  return startLibraryScanPath(libraryId, reason, path);
}

bool Server::runScanTimerWork(const std::function<void()>& work) {
  {
    std::lock_guard<std::mutex> lock(scanRetryMu_);
    if (!scanRetryCancel_ || scanRetryCtx_.Done()) return false;
    // Counted under the lock that shutdown cancels under, so shutdown's wait
    // sees every piece of work that got past this check.
    scanTimerWG_.Add(1);
  }
  work();
  scanTimerWG_.Done();
  return true;
}

void Server::scheduleLibraryScanRetry(const std::string& libraryId, int64_t attempt,
                                      base::Time retryAt) {
  (void)attempt;  // the attempt count lives in the stored scan state
  if (libraryId.empty() || retryAt.IsZero()) return;
  base::Duration delay = retryAt.Sub(scanClock_.Now());
  if (delay.count() < 0) delay = base::Duration::zero();

  std::lock_guard<std::mutex> lock(scanRetryMu_);
  if (!scanRetryCancel_ || scanRetryCtx_.Done()) return;
  if (auto it = scanRetryTimers_.find(libraryId); it != scanRetryTimers_.end()) {
    it->second.timer->Stop();
    scanRetryTimers_.erase(it);
  }
  const uint64_t token = ++scanRetryTokens_;
  auto timer = scanClock_.AfterFunc(delay, [this, libraryId, token] {
    // The entry must still hold this timer's token: a timer replaced or
    // cancelled while it fired finds its entry gone or another token.
    {
      std::lock_guard<std::mutex> lock(scanRetryMu_);
      auto it = scanRetryTimers_.find(libraryId);
      if (it == scanRetryTimers_.end() || it->second.token != token) return;
      scanRetryTimers_.erase(it);
    }
    runScanTimerWork([&] {
      // A retry is always a whole-library scan.
      if (auto err = requestLibraryScan(libraryId, "partial_retry", "")) {
        base::Logf("scan partial retry {}: {}", libraryId, err);
      }
    });
  });
  scanRetryTimers_[libraryId] = ScheduledScanRetry{std::move(timer), token};
}

void Server::cancelLibraryScanRetry(const std::string& libraryId) {
  std::lock_guard<std::mutex> lock(scanRetryMu_);
  if (auto it = scanRetryTimers_.find(libraryId); it != scanRetryTimers_.end()) {
    it->second.timer->Stop();
    scanRetryTimers_.erase(it);
  }
}

void Server::stopLibraryScanRetries() {
  std::lock_guard<std::mutex> lock(scanRetryMu_);
  if (scanRetryCancel_) {
    scanRetryCancel_();
    scanRetryCancel_ = nullptr;
  }
  for (auto& [id, retry] : scanRetryTimers_) retry.timer->Stop();
  scanRetryTimers_.clear();
  if (resumeTimer_) {
    resumeTimer_->Stop();
    resumeTimer_.reset();
  }
}

void Server::resumeInterruptedScans(const base::Context& ctx) {
  if (Store == nullptr || Registry == nullptr || !scans_) return;
  auto& libraries = Store->libraries();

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
  std::lock_guard<std::mutex> lock(scanRetryMu_);
  if (!scanRetryCancel_ || scanRetryCtx_.Done()) return;
  // Two seconds give the retries that fire at once their head start: the
  // hub then drops the resumption of a library whose retry waits or runs.
  resumeTimer_ = scanClock_.AfterFunc(kResumeDelay, [this, ids = std::move(*ids)] {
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

}  // namespace orvane::server
