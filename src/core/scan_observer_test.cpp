/*
 * Drives the context-carried observer from the walker's side: absent, present and under
 * contention. Each test puts an observer into a context with WithScanObserver, or leaves it out,
 * then reports through ObserveScan and inspects what arrived. The recorder shared by the later
 * tests has no lock of its own, so its records are sound only while ObserveScan serialises the
 * calls.
 */
#include "core/scan_observer.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace orvane::core {
namespace {

// Keeps every observation and notes any call that overlaps another.
class RecordingObserver : public ScanObserver {
 public:
  void ObserveScan(const ScanObservation& o) override {
    // exchange answers the old value, so true means another call has entered and not yet reached
    // the store below.
    if (inside_.exchange(true)) overlapped = true;
    seen.push_back(o);
    // Gives other threads a chance to enter while the flag is up, which makes a missing lock
    // likelier to show.
    std::this_thread::yield();
    inside_.store(false);
  }
  // Plain members, written under the lock that ObserveScan holds; a test reads them once its
  // reporting is over.
  std::vector<ScanObservation> seen;
  bool overlapped = false;

 private:
  std::atomic<bool> inside_{false};
};

TEST(ScanObserverTest, WithoutObserverNothingHappens) {
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(HasScanObserver(ctx));
  ObserveScan(ctx, kScanFileDiscovered, "", "file:///a", "/a", "a", 1, "", base::Error());

  // A null observer leaves the context as it was.
  EXPECT_FALSE(HasScanObserver(WithScanObserver(ctx, nullptr)));
}

TEST(ScanObserverTest, ObservationCarriesEveryArgument) {
  auto observer = std::make_shared<RecordingObserver>();
  const auto ctx = WithScanObserver(base::Context::Background(), observer);
  ASSERT_TRUE(HasScanObserver(ctx));
  const base::Error err = base::Error::New("list: timeout");
  ObserveScan(ctx, kScanObservationError, kScanOperationList, "smb://nas/m", "", "m", 0, "", err);
  ObserveScan(ctx, kScanDirectoryIgnored, "", "smb://nas/m/.git", "", ".git", 0, kScanIgnoreHidden,
              base::Error());

  ASSERT_EQ(observer->seen.size(), 2u);
  const ScanObservation& first = observer->seen[0];
  EXPECT_EQ(first.kind, "error");
  EXPECT_EQ(first.operation, "list");
  EXPECT_EQ(first.uri, "smb://nas/m");
  EXPECT_EQ(first.name, "m");
  EXPECT_EQ(first.err, err);
  EXPECT_EQ(observer->seen[1].reason, "hidden");
  // A default Error converts to false, meaning no failure.
  EXPECT_FALSE(observer->seen[1].err);

  // Children of the observed context keep the observer.
  auto child = base::WithCancel(ctx);
  EXPECT_TRUE(HasScanObserver(child.ctx));
  child.cancel();
}

TEST(ScanObserverTest, ConcurrentWalkersReachObserverOneAtATime) {
  auto observer = std::make_shared<RecordingObserver>();
  const auto ctx = WithScanObserver(base::Context::Background(), observer);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> walkers;
  for (int t = 0; t < kThreads; ++t) {
    walkers.emplace_back([&ctx] {
      for (int i = 0; i < kEach; ++i) {
        ObserveScan(ctx, kScanFileDiscovered, "", "u", "", "n", i, "", base::Error());
      }
    });
  }
  // Join before reading the recorder's plain members, and before ctx, which the walkers hold by
  // reference, goes out of scope.
  for (auto& w : walkers) w.join();
  EXPECT_FALSE(observer->overlapped);
  // 8 walkers with 200 reports each must leave 1600 records, so a lost one also fails.
  EXPECT_EQ(observer->seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orvane::core
