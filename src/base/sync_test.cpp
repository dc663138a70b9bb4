/*
 * Checks the once guard, wait group and wake queue with real threads; short sleeps make the
 * waiting side likely to block before the event that releases it.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(SyncTest, OnceRunsOnce) {
  Once once;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { once.Do([&] { ++n; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n, 1);
}

TEST(SyncTest, WaitGroupWaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Add runs before the thread starts; inside the thread it could come after Wait had already
    // seen a zero count.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
}

TEST(SyncTest, WakeQueueDropsWhenFull) {
  WakeQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  // Capacity 2 is used up by 1 and 2, so 3 is dropped and never received below.
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Receive(Context::Background()), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(SyncTest, WakeQueueReceiveEndsWithContext) {
  WakeQueue<int> q;
  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  EXPECT_EQ(q.Receive(c.ctx), std::nullopt);
  t.join();
  // A value that is already waiting is still delivered after cancellation.
  q.TrySend(4);
  EXPECT_EQ(q.Receive(c.ctx), 4);
}

TEST(SyncTest, WakeQueueReceiveGetsLateSend) {
  WakeQueue<int> q;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    q.TrySend(9);
  });
  // Nothing here cancels the context, so the late send has to end this wait.
  EXPECT_EQ(q.Receive(Context::Background()), 9);
  t.join();
}

}  // namespace
}  // namespace orvane::base
