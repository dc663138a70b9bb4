// The scan service on its own, without a Server: what it does without the
// optional pieces, and that its Stop ends and joins what it started.
#include "server/scan/scan_service.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/temp_catalogue.h"

namespace orvane::server {

using scan::kErrLibraryNotFound;
using scan::NewSystemScanClock;
using scan::ScanClock;
using scan::ScanService;

namespace {

using namespace std::chrono_literals;
using testing::FakeScanClock;
using testing::ScanRequest;
using testing::ScanRequests;

// The service goes before the catalogue and the clock it borrows.
class ScanServiceTest : public ::testing::Test {
 protected:
  ScanService& start(ScanClock& clock) {
    service_ = std::make_unique<ScanService>(ScanService::Services{
        .store = catalogue_.get(), .clock = &clock, .background = &background_});
    service_->setScanStarterForTest(requests_.starter());
    return *service_;
  }

  testing::TempCatalogue catalogue_;
  FakeScanClock clock_{base::Time::Now()};
  BackgroundContext background_;
  ScanRequests requests_;
  std::unique_ptr<ScanService> service_;
};

TEST_F(ScanServiceTest, WithoutTheOptionalPiecesNothingStartsAndStopIsIdempotent) {
  ScanService& scans = start(clock_);
  // No catalogue: no library to scan, no schedule loop, nothing to resume.
  EXPECT_TRUE(scans.startLibraryScanPath("lib-a", "manual", "").Is(kErrLibraryNotFound));
  scans.startLibraryScanScheduler(background_.ctx());
  scans.resumeInterruptedScans(background_.ctx());
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_FALSE(scans.active());
  EXPECT_TRUE(scans.activeModes().empty());
  EXPECT_EQ(scans.libraryScanConfig(background_.ctx()).mode, "interval");

  // A retry waits on the clock until Stop ends it; later ones are refused.
  scans.scheduleLibraryScanRetry("lib-a", 1, clock_.Now().Add(1min));
  EXPECT_EQ(clock_.pending(), 1u);
  scans.Stop();
  scans.Stop();
  EXPECT_EQ(clock_.pending(), 0u);
  scans.scheduleLibraryScanRetry("lib-b", 1, clock_.Now());
  EXPECT_EQ(clock_.pending(), 0u);
  clock_.Advance(1h);
  EXPECT_TRUE(requests_.got().empty());
}

TEST_F(ScanServiceTest, StopJoinsTheScheduleLoopWhileTheBackgroundContextLives) {
  catalogue_.open();
  ScanService& scans = start(clock_);
  scans.startLibraryScanScheduler(background_.ctx());
  clock_.waitForPending(1);  // the loop armed its first check
  scans.Stop();
  // The loop has ended and stopped its own timer; it does not start again.
  EXPECT_EQ(clock_.pending(), 0u);
  scans.startLibraryScanScheduler(background_.ctx());
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_FALSE(background_.ctx().Done());
}

TEST_F(ScanServiceTest, TheCancelledBackgroundContextRefusesTimersBeforeTheStop) {
  ScanService& scans = start(clock_);
  scans.scheduleLibraryScanRetry("lib-a", 1, clock_.Now().Add(1min));
  background_.cancel();
  // The armed retry fires into the ended context and requests nothing; a
  // new one is not armed at all.
  clock_.Advance(1min);
  scans.scheduleLibraryScanRetry("lib-b", 1, clock_.Now());
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_TRUE(requests_.got().empty());
}

TEST_F(ScanServiceTest, StopWaitsForATimerFunctionThatHasBegun) {
  auto clock = NewSystemScanClock();
  ScanService& scans = start(*clock);
  base::WaitGroup inside, release;
  inside.Add(1);
  release.Add(1);
  std::atomic<bool> finished{false};
  requests_.onRequest([&](const ScanRequest&) {
    inside.Done();
    release.Wait();
    finished = true;
    return base::Error();
  });
  scans.scheduleLibraryScanRetry("lib-a", 1, clock->Now());
  inside.Wait();
  std::thread releaser([&release] { release.Done(); });
  scans.Stop();
  EXPECT_TRUE(finished);
  releaser.join();
  EXPECT_EQ(requests_.got(), (std::vector<ScanRequest>{{"lib-a", "partial_retry", ""}}));
  service_.reset();  // before the clock
}

// The system clock's timers run on threads it owns.
TEST(SystemScanClock, DestroyingTheClockEndsWaitsAndJoinsARunningFunction) {
  auto clock = NewSystemScanClock();
  std::atomic<bool> late{false};
  auto waiting = clock->AfterFunc(1h, [&late] { late = true; });
  base::WaitGroup inside, release;
  inside.Add(1);
  release.Add(1);
  std::atomic<bool> finished{false};
  auto running = clock->AfterFunc(0s, [&] {
    inside.Done();
    release.Wait();
    finished = true;
  });
  inside.Wait();
  std::thread releaser([&release] { release.Done(); });
  clock.reset();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(late);
  releaser.join();
  // The handles outlive the clock; stopping them does nothing.
  waiting->Stop();
  running->Stop();
}

TEST(SystemScanClock, AStoppedTimerNeverRunsAndEveryOtherRunsOnce) {
  auto clock = NewSystemScanClock();
  std::atomic<int> runs{0};
  auto stopped = clock->AfterFunc(1h, [&runs] { ++runs; });
  stopped->Stop();
  for (int i = 0; i < 20; ++i) {
    base::WaitGroup done;
    done.Add(1);
    auto t = clock->AfterFunc(0s, [&] {
      ++runs;
      done.Done();
    });
    done.Wait();
  }
  clock.reset();
  EXPECT_EQ(runs, 20);
}

}  // namespace
}  // namespace orvane::server
