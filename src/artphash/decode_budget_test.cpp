// Tests of the decode budget with fake decoders: threads that take a lease,
// report it, and hold it until the test lets them go. The test waits for
// the events it needs (a lease granted, a caller queued), never for a time.
#include "artphash/decode_budget.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::artphash {
namespace {

// The safety net of every wait; a working budget never comes near it.
constexpr auto kPatience = std::chrono::seconds(60);

// Decoders that each ask for some bytes, hold them once granted and give
// them back when released. What they hold is counted here, on their side of
// the budget: added once granted, taken off before the lease goes.
class FakeDecoders {
 public:
  explicit FakeDecoders(DecodeBudget& budget) : budget_(budget) {}
  ~FakeDecoders() {
    {
      std::lock_guard lock(mu_);
      for (auto& d : decoders_) d->released = true;
    }
    changed_.notify_all();
    for (auto& d : decoders_) d->thread.join();
  }

  // Starts decoder i (the next number) asking for bytes.
  int start(int64_t bytes, const base::Context& ctx = base::Context::Background()) {
    auto d = std::make_unique<Decoder>();
    Decoder* self = d.get();
    {
      std::lock_guard lock(mu_);
      decoders_.push_back(std::move(d));
    }
    self->thread = std::thread([this, self, bytes, ctx] {
      base::Result<DecodeBudget::Lease> lease = budget_.Acquire(ctx, bytes);
      std::unique_lock lock(mu_);
      if (!lease) {
        self->err = lease.error();
        self->ended = true;
        changed_.notify_all();
        return;
      }
      self->granted = true;
      held_ += bytes;
      mostHeld_ = std::max(mostHeld_, held_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return self->released; });
      held_ -= bytes;
      lock.unlock();
      lease->Release();
      lock.lock();
      self->ended = true;
      changed_.notify_all();
    });
    return static_cast<int>(decoders_.size()) - 1;
  }

  // Waits until decoder i holds its lease.
  bool waitGranted(int i) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return decoders_[i]->granted; });
  }
  // Waits until decoder i has ended (given back its lease, or been refused).
  bool waitEnded(int i) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return decoders_[i]->ended; });
  }
  void release(int i) {
    std::lock_guard lock(mu_);
    decoders_[i]->released = true;
    changed_.notify_all();
  }
  bool granted(int i) {
    std::lock_guard lock(mu_);
    return decoders_[i]->granted;
  }
  base::Error err(int i) {
    std::lock_guard lock(mu_);
    return decoders_[i]->err;
  }
  int64_t mostHeld() {
    std::lock_guard lock(mu_);
    return mostHeld_;
  }

 private:
  struct Decoder {
    std::thread thread;
    bool granted = false;
    bool released = false;
    bool ended = false;
    base::Error err;
  };

  DecodeBudget& budget_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Decoder>> decoders_;
  int64_t held_ = 0;
  int64_t mostHeld_ = 0;
};

// Decodes that do not fit wait, first come first served: a small one that
// would fit does not pass a larger one ahead of it; and what the decoders
// hold at once never exceeds the capacity.
TEST(DecodeBudgetTest, AdmitsNoMoreThanItsBytesInArrivalOrder) {
  DecodeBudget budget(100);
  FakeDecoders d(budget);
  struct Arrival {
    int64_t bytes;
    bool grantedAtOnce;
  };
  const Arrival arrivals[] = {{60, true}, {30, true}, {50, false}, {20, false}, {10, false},
                              {70, false}};
  int queued = 0;
  for (const Arrival& a : arrivals) {
    const int i = d.start(a.bytes);
    if (a.grantedAtOnce) {
      ASSERT_TRUE(d.waitGranted(i)) << "decoder " << i;
    } else {
      ASSERT_TRUE(budget.waitForWaitingForTest(++queued)) << "decoder " << i << " never queued";
    }
  }
  EXPECT_EQ(budget.inFlight(), 90);
  EXPECT_FALSE(d.granted(4)) << "10 bytes fit, but 50 and 20 came first";

  // 60 goes: 50 and 20 take its room (100), 10 still waits.
  d.release(0);
  ASSERT_TRUE(d.waitGranted(2));
  ASSERT_TRUE(d.waitGranted(3));
  EXPECT_EQ(budget.waiting(), 2);
  // 30 goes: 10 comes in (80); 70 does not fit.
  d.release(1);
  ASSERT_TRUE(d.waitGranted(4));
  EXPECT_EQ(budget.inFlight(), 80);
  EXPECT_FALSE(d.granted(5));
  // 50 goes: 70 comes in (100).
  d.release(2);
  ASSERT_TRUE(d.waitGranted(5));
  EXPECT_EQ(budget.inFlight(), 100);
  for (int i = 3; i < 6; ++i) d.release(i);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.waitEnded(i));

  EXPECT_EQ(d.mostHeld(), 100);
  EXPECT_EQ(budget.inFlight(), 0);
  EXPECT_EQ(budget.waiting(), 0);
}

TEST(DecodeBudgetTest, RefusesAtOnceWhatCanNeverFitAndWhenTheQueueIsFull) {
  DecodeBudget budget(10, 2);
  // Larger than the whole budget, even an idle one.
  base::Result<DecodeBudget::Lease> huge = budget.Acquire(base::Context::Background(), 11);
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().Is(kErrOverBudget));
  EXPECT_EQ(huge.error().message(),
            "picture decode larger than the decode budget (11 bytes, the budget holds 10)");

  FakeDecoders d(budget);
  const int holder = d.start(10);
  ASSERT_TRUE(d.waitGranted(holder));
  const int first = d.start(5);
  const int second = d.start(5);
  ASSERT_TRUE(budget.waitForWaitingForTest(2));
  base::Result<DecodeBudget::Lease> third = budget.Acquire(base::Context::Background(), 1);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().Is(kErrDecodeBusy));
  // A context already done is refused without queueing.
  base::CancelableContext done = base::WithCancel(base::Context::Background());
  done.cancel();
  base::Result<DecodeBudget::Lease> late = budget.Acquire(done.ctx, 1);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::kErrCanceled));

  d.release(holder);
  ASSERT_TRUE(d.waitGranted(first));
  ASSERT_TRUE(d.waitGranted(second));
  EXPECT_EQ(budget.inFlight(), 10);
}

// A caller whose context ends while it waits leaves the queue, and the one
// behind it is served in its place.
TEST(DecodeBudgetTest, AWaiterThatGivesUpLeavesTheQueue) {
  DecodeBudget budget(10);
  FakeDecoders d(budget);
  const int holder = d.start(8);
  ASSERT_TRUE(d.waitGranted(holder));
  base::CancelableContext impatient = base::WithCancel(base::Context::Background());
  const int quitter = d.start(5, impatient.ctx);
  ASSERT_TRUE(budget.waitForWaitingForTest(1));
  const int next = d.start(2);
  ASSERT_TRUE(budget.waitForWaitingForTest(2));
  EXPECT_FALSE(d.granted(next)) << "2 bytes fit, but the quitter came first";

  impatient.cancel();
  ASSERT_TRUE(d.waitEnded(quitter));
  EXPECT_TRUE(d.err(quitter).Is(base::kErrCanceled));
  ASSERT_TRUE(d.waitGranted(next));
  EXPECT_EQ(budget.inFlight(), 10);
  EXPECT_EQ(budget.waiting(), 0);
}

TEST(DecodeBudgetTest, LeasesGiveTheirBytesBackOnce) {
  DecodeBudget budget(10);
  const base::Context ctx = base::Context::Background();
  base::Result<DecodeBudget::Lease> a = budget.Acquire(ctx, 4);
  base::Result<DecodeBudget::Lease> none = budget.Acquire(ctx, 0);  // takes 1
  ASSERT_TRUE(a.ok() && none.ok());
  EXPECT_EQ(budget.inFlight(), 5);
  DecodeBudget::Lease moved = std::move(*a);
  EXPECT_EQ(moved.bytes(), 4);
  moved.Release();
  moved.Release();
  EXPECT_EQ(budget.inFlight(), 1);
  none->Release();
  EXPECT_EQ(budget.inFlight(), 0);
}

}  // namespace
}  // namespace orvane::artphash
