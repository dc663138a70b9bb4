/*
 * Checks cancellation trees from the caller's side: contexts are derived from Background() by
 * cancel, timeout, deadline or value, one of them ends, and Done(), Err() and the waits are then
 * read on its relatives. Short timeouts are really waited for, while the 1h and 30min ones stand
 * for contexts that must not expire during the run. Value keys are addresses of local ints, so two
 * keys with equal contents stay distinct.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesToDescendantsNotAncestors) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  int key = 0;
  Context valued = WithValue(child.ctx, &key, std::make_shared<int>(5));
  // The value context sits between two cancelable ones, so the cancel has to pass through it to
  // reach grandchild.
  auto grandchild = WithCancel(valued);

  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_TRUE(Is(grandchild.ctx.Err(), kErrCanceled));
  child.cancel();  // twice is harmless
  EXPECT_EQ(*grandchild.ctx.Value<int>(&key), 5);
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
  auto parent = WithCancel(Context::Background());
  parent.cancel();
  // An hour cannot elapse here, so being done at once with kErrCanceled shows that state and
  // reason both came from the parent.
  auto child = WithTimeout(parent.ctx, 1h);
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(Is(child.ctx.Err(), kErrCanceled));
}

TEST(ContextTest, DeadlineWakesWaiters) {
  auto c = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(c.ctx.Deadline());
  // Wait() is given no limit, so only the 20ms deadline can end it; a timer that never fired would
  // hang the test here.
  c.ctx.Wait();
  EXPECT_TRUE(Is(c.ctx.Err(), kErrDeadlineExceeded));
  auto past = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(past.ctx.Err(), kErrDeadlineExceeded));
  // A child never outlives the parent's deadline.
  auto outer = WithTimeout(Context::Background(), 1s);
  auto inner = WithTimeout(outer.ctx, 1h);
  EXPECT_EQ(inner.ctx.Deadline(), outer.ctx.Deadline());
}

TEST(ContextTest, DeadlinesFireInTheirOwnOrderWhateverOrderTheyCameIn) {
  // The timer sleeps until its earliest deadline: one added later that
  // falls sooner must still wake it, and one that falls later must not
  // hold up the others.
  auto late = WithTimeout(Context::Background(), 1h);
  auto soon = WithTimeout(Context::Background(), 30ms);
  auto sooner = WithTimeout(Context::Background(), 10ms);
  auto later = WithTimeout(Context::Background(), 30min);
  // The 10s is only a ceiling for slow machines; the wait should end when the 10ms deadline falls.
  EXPECT_TRUE(sooner.ctx.WaitFor(10s));
  EXPECT_TRUE(soon.ctx.WaitFor(10s));
  EXPECT_TRUE(Is(soon.ctx.Err(), kErrDeadlineExceeded));
  EXPECT_FALSE(late.ctx.Done());
  EXPECT_FALSE(later.ctx.Done());
}

TEST(ContextTest, CancelWakesBlockedWaiter) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  std::thread t([&] {
    c.ctx.Wait();
    woke = true;
  });
  // Gives the thread time to block in Wait(), so that cancel() has a sleeper to wake.
  std::this_thread::sleep_for(5ms);
  c.cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(SleepContext(c.ctx, 1h), kErrCanceled));
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto c = WithCancel(Context::Background());
  int ran = 0, stopped_ran = 0;
  auto stop1 = c.ctx.AfterFunc([&] { ++ran; });
  auto stop2 = c.ctx.AfterFunc([&] { ++stopped_ran; });
  EXPECT_TRUE(stop2());
  c.cancel();
  c.cancel();
  // ran is a plain int read straight after cancel(), so the callback must have finished before
  // cancel() returns, and the second cancel must not run it again.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // stop reports whether it prevented the call: true for stop2 above, false here because the
  // function has already run.
  EXPECT_FALSE(stop1());
  int late = 0;
  c.ctx.AfterFunc([&] { ++late; });
  // On a context that is already done, the function runs before AfterFunc returns.
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  int k1 = 0, k2 = 0;
  auto c = WithCancel(Context::Background());
  Context v = WithValue(WithValue(c.ctx, &k1, std::make_shared<std::string>("a")), &k2,
                        std::make_shared<std::string>("b"));
  EXPECT_EQ(*v.Value<std::string>(&k1), "a");
  EXPECT_EQ(*v.Value<std::string>(&k2), "b");
  int other = 0;
  EXPECT_EQ(v.Value<std::string>(&other), nullptr);
  // Detached before the cancel, so it must keep the values of its source and still miss a cancel
  // that comes later.
  Context detached = WithoutCancel(v);
  c.cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<std::string>(&k1), "a");
}

}  // namespace
}  // namespace orvane::base
