/*
 * Runs bounded storage opens against a provider whose Open blocks on a gate, and checks the capped
 * buffer. Where an open has to be stuck, a test waits until the provider has counted it, checks
 * what the caller got, then opens the gate and polls for the slots and closes that follow. In each
 * bounded-open test the provider is declared before the slots and so is destroyed after them:
 * destroying the slots waits for open tasks that still use the provider. Bounds of an hour rule
 * out a time-out as the cause of a result; those of 20 and 50 ms force one.
 */
#include "server/http/bounded_open.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/testing/wait_until.h"

namespace orvane::server {

using http::BatchBoundedProvider;
using http::boundedBuffer;
using http::kErrStorageOpenTimedOut;
using http::OpenSlots;
using http::openStorageBoundedIn;

namespace {

using namespace std::chrono_literals;

// A provider whose opens block until released; it counts opens and closes.
class GatedProvider final : public core::StorageProvider {
 public:
  // Atomic because opens and late closes are counted on the pool's workers while a test's own
  // thread polls them.
  struct Counters {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
  };

  class Stream final : public core::ReadSeekCloser {
   public:
    // The counters belong to the provider, so a stream must not outlive it.
    explicit Stream(Counters& c) : c_(c) {}
    // Counts calls, not streams: closing one stream twice adds two.
    base::Error Close() override {
      ++c_.closes;
      return {};
    }
    base::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
    base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override { return int64_t{0}; }

   private:
    Counters& c_;
  };

  // The gate opens once and stays open, so opens made after this return at once. A test with
  // blocked opens must call it before its slots are destroyed, as that waits for them.
  void Release() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Waits until n opens are running.
  void WaitForOpens(int n) {
    // A failed ASSERT leaves only this function; the caller goes on. In the cancelling thread
    // below, the cancel therefore still runs and the test does not hang in its hour-long open.
    ASSERT_TRUE(testing::WaitUntil([&] { return counters.opens.load() >= n; }))
        << "only " << counters.opens.load() << " of " << n << " opens reached the provider";
  }

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>&) const override {
    return std::string(uri);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view) override {
    // Counted before the wait, so that WaitForOpens sees opens that are still blocked.
    ++counters.opens;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<Stream>(counters));
  }
  std::string Scheme() const override { return "file"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return core::FileStat{};
  }

  Counters counters;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// Waits until pred holds (false when it still does not after the safety
// net of a wait).
template <typename Pred>
bool eventually(Pred pred) {
  // Inside orvane::server the name testing means the project's own namespace, not gtest's.
  return testing::WaitUntil(pred);
}

TEST(BoundedOpen, FullPoolTimesOutWithoutCallingTheProvider) {
  GatedProvider p;
  OpenSlots slots(4);
  std::vector<std::thread> stuck;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 4; ++i) {
    stuck.emplace_back([&] {
      auto r = openStorageBoundedIn(base::Context::Background(), p, "/x", slots, 50ms);
      if (!r && base::Is(r.error(), kErrStorageOpenTimedOut)) ++timedOut;
    });
  }
  p.WaitForOpens(4);
  EXPECT_EQ(slots.free(), 0);
  // All four slots are held, so these 20 ms run out while waiting for a slot, before a task could
  // start.
  auto fifth = openStorageBoundedIn(base::Context::Background(), p, "/x", slots, 20ms);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(base::Is(fifth.error(), kErrStorageOpenTimedOut));
  EXPECT_EQ(fifth.error().message(), "storage open timed out");
  EXPECT_EQ(p.counters.opens.load(), 4);  // the fifth never reached the provider
  // The joins end although the gate is shut, because each caller gives up after its 50 ms.
  for (auto& t : stuck) t.join();
  EXPECT_EQ(timedOut.load(), 4);
  // The stuck opens keep their slots until the provider returns; the
  // streams that open after their callers gave up are closed.
  EXPECT_EQ(slots.free(), 0);
  p.Release();
  EXPECT_TRUE(eventually([&] { return slots.free() == 4 && p.counters.closes.load() == 4; }))
      << "free slots " << slots.free() << ", closes " << p.counters.closes.load();
}

TEST(BoundedOpen, CancelledCallerGetsItsErrorAndTheLateStreamIsClosed) {
  GatedProvider p;
  OpenSlots slots(4);
  auto c = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    p.WaitForOpens(1);
    c.cancel();
  });
  // The canceller acts only once the open is running, so this covers a cancel during the open, not
  // one before it.
  auto r = openStorageBoundedIn(c.ctx, p, "/x", slots, std::chrono::hours(1));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  // The gate is still shut, so there is no stream yet that could be closed.
  EXPECT_EQ(p.counters.closes.load(), 0);
  p.Release();
  EXPECT_TRUE(eventually([&] { return p.counters.closes.load() == 1 && slots.free() == 4; }))
      << "closes " << p.counters.closes.load() << ", free slots " << slots.free();
}

TEST(BoundedOpen, OpenWithinBoundReturnsStreamAndFreesSlot) {
  GatedProvider p;
  p.Release();
  OpenSlots slots(1);
  auto r = openStorageBoundedIn(base::Context::Background(), p, "/x", slots, std::chrono::hours(1));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_TRUE(eventually([&] { return slots.free() == 1; }))  // stream still open
      << "the slot was not given back";
  EXPECT_EQ(p.counters.closes.load(), 0);
  // A context that is already done never takes a slot.
  auto done = base::WithCancel(base::Context::Background());
  done.cancel();
  auto again = openStorageBoundedIn(done.ctx, p, "/x", slots, std::chrono::hours(1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::kErrCanceled));
  // Still the one open from above: the cancelled call did not reach the provider.
  EXPECT_EQ(p.counters.opens.load(), 1);
}

TEST(BoundedOpen, BatchProviderBoundsOnlyOpen) {
  GatedProvider p;
  OpenSlots slots(2);
  BatchBoundedProvider batch(p, slots, 20ms);
  EXPECT_EQ(batch.Scheme(), "file");
  EXPECT_TRUE(batch.Stat(base::Context::Background(), "/x"));
  auto r = batch.Open(base::Context::Background(), "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrStorageOpenTimedOut));
  p.Release();
  // batch holds a copy of slots, but copies share one pool, so the slot it took shows here.
  EXPECT_TRUE(eventually([&] { return slots.free() == 2; }))
      << "free slots " << slots.free();
}

TEST(BoundedBuffer, KeepsTheHead) {
  boundedBuffer b(8192);
  std::string first(6000, 'a');
  std::string second(4000, 'b');
  EXPECT_EQ(b.Write(first), first.size());
  EXPECT_EQ(b.Write(second), second.size());
  std::string got = b.String();
  ASSERT_EQ(got.size(), 8192u);
  // 6000 bytes fit whole, which leaves 8192 - 6000 = 2192 for the second write, though that write
  // reported all 4000 as taken.
  EXPECT_EQ(got, first + std::string(2192, 'b'));
  b.Reset();
  EXPECT_EQ(b.Write("new"), 3u);
  EXPECT_EQ(b.String(), "new");
}

}  // namespace
}  // namespace orvane::server
