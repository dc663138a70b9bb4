#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"
#include "graph/testing/test_store.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;
using namespace std::chrono_literals;

class WriteDisciplineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-writes-" + base::NewID());
    fs::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->DB().Exec(Context::Background(), "CREATE TABLE work(n INTEGER, who TEXT)"));
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  int64_t count(const std::string& where = "1") {
    int64_t n = -1;
    base::Error err =
        store_->DB().QueryRow(Context::Background(), "SELECT COUNT(*) FROM work WHERE " + where, {},
                              [&](const sql::Row& r) {
                                n = r.Int(0);
                                return base::Error();
                              });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  bool lockIsFree() {
    WriterLock& mu = StoreTestPeer::writerLock(*store_);
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(WriteDisciplineTest, InteractiveWriterCountAndRelease) {
  EXPECT_FALSE(store_->InteractiveWriterWaiting());
  {
    WriterRelease release = store_->lockInteractiveWriter();
    EXPECT_TRUE(store_->InteractiveWriterWaiting());
    EXPECT_FALSE(lockIsFree());
    release();
    EXPECT_FALSE(store_->InteractiveWriterWaiting());
    EXPECT_TRUE(lockIsFree());
    release();  // a second call changes nothing
    EXPECT_EQ(StoreTestPeer::interactiveWriters(*store_).load(), 0);
  }
  EXPECT_EQ(StoreTestPeer::interactiveWriters(*store_).load(), 0);
  {
    WriterRelease dropped = store_->lockInteractiveWriter();
    EXPECT_TRUE(store_->InteractiveWriterWaiting());
  }
  EXPECT_FALSE(store_->InteractiveWriterWaiting());
  EXPECT_TRUE(lockIsFree());

  // The count is up while the writer still waits for the lock.
  std::unique_lock<WriterLock> held(StoreTestPeer::writerLock(*store_));
  std::thread interactive([&] { WriterRelease r = store_->lockInteractiveWriter(); });
  while (!store_->InteractiveWriterWaiting()) std::this_thread::yield();
  held.unlock();
  interactive.join();
  EXPECT_FALSE(store_->InteractiveWriterWaiting());
}

// Without a batch that takes it in, a short user write takes the writer
// lock as an interactive writer and runs in a transaction of its own: it
// commits whole, or leaves nothing when it fails. A write handed to a batch
// that ends without running it takes the lock itself.
TEST_F(WriteDisciplineTest, InteractiveWriteWithoutABatchTakesTheLockItself) {
  auto insertThen = [this](std::string who, base::Error fail) -> InteractiveWriteFunc {
    return [this, who, fail](const Context& ctx, const WriterHold& hold,
                             sql::Executor& q) -> base::Error {
      EXPECT_TRUE(hold.held());
      EXPECT_TRUE(store_->InteractiveWriterWaiting()) << "not taken as an interactive writer";
      for (int n : {1, 2}) {
        auto res = q.Exec(ctx, "INSERT INTO work VALUES (?, ?)", {n, who});
        if (!res) return res.error();
      }
      return fail;
    };
  };
  EXPECT_FALSE(store_->RunInteractiveWrite(Context::Background(), insertThen("kept", {})));
  EXPECT_EQ(count("who = 'kept'"), 2);
  base::Error failed = store_->RunInteractiveWrite(Context::Background(),
                                                   insertThen("lost", base::Error::New("refused")));
  EXPECT_EQ(failed.message(), "refused");
  EXPECT_EQ(count("who = 'lost'"), 0);
  EXPECT_TRUE(lockIsFree());
  EXPECT_FALSE(store_->InteractiveWriterWaiting());

  // A host opens the join queue, then closes it without running the write.
  InteractiveJoins& joins = store_->interactiveJoins();
  const uint64_t host = joins.Open({});
  base::Error answer = base::Error::New("no answer");
  std::thread user([&] {
    answer = store_->RunInteractiveWrite(Context::Background(), insertThen("handed back", {}));
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return joins.Pending(); }, 60s));
  EXPECT_TRUE(joins.Close(host + 1).empty()) << "another host's mark closed the queue";
  std::vector<InteractiveJoins::Join> left = joins.Close(host);
  ASSERT_EQ(left.size(), 1u);
  left[0].answer.set_value(kErrInteractiveWriteNotTaken);
  user.join();
  EXPECT_FALSE(answer) << answer.message();
  EXPECT_EQ(count("who = 'handed back'"), 2);
  EXPECT_FALSE(joins.Offer(Context::Background(), insertThen("late", {})).has_value());
}

TEST_F(WriteDisciplineTest, LongReadScopesCountUntilTheLastEnds) {
  EXPECT_FALSE(store_->LongReadActive());
  {
    LongReadScope first = store_->BeginLongRead();
    LongReadScope second = store_->BeginLongRead();
    EXPECT_TRUE(store_->LongReadActive());
    LongReadScope moved = std::move(first);  // the moved-from scope counts no more
    first = LongReadScope();
    EXPECT_TRUE(store_->LongReadActive());
    second = std::move(moved);  // ends the scope second held
    EXPECT_TRUE(store_->LongReadActive());
  }
  EXPECT_FALSE(store_->LongReadActive());
  {
    LongReadScope one = store_->BeginLongRead();
    LongReadScope other = store_->BeginLongRead();
    other = std::move(one);
    EXPECT_TRUE(store_->LongReadActive());
    other = LongReadScope();
    EXPECT_FALSE(store_->LongReadActive());
  }
  EXPECT_FALSE(store_->LongReadActive());
}

TEST_F(WriteDisciplineTest, ALongReadScopeMayOutliveItsStore) {
  LongReadScope outliving = store_->BeginLongRead();
  store_.reset();
  outliving = LongReadScope();  // ends on the count it shares with the store that is gone
}

TEST_F(WriteDisciplineTest, InteractiveWriterOvertakesLongWriterAtItsNextUnit) {
  std::atomic<bool> stop{false}, running{true};
  std::atomic<int> units{0}, yields{0};
  std::atomic<int> unitsAfterYield{0};
  base::Error bgErr;
  // A long background writer: one unit of work per insert, checkpointing
  // and yielding whenever an interactive writer waits.
  std::thread background([&] {
    WriterLock& mu = StoreTestPeer::writerLock(*store_);
    std::unique_lock<WriterLock> lock(mu);
    auto tx = store_->DB().Begin(Context::Background());
    if (!tx) {
      bgErr = tx.error();
      running = false;
      return;
    }
    while (!stop && units < 1000000) {
      auto res =
          tx->Exec(Context::Background(), "INSERT INTO work VALUES (?, 'scan')", {units.load()});
      if (!res) {
        bgErr = res.error();
        break;
      }
      ++units;
      if (yields > 0) ++unitsAfterYield;
      if (store_->InteractiveWriterWaiting()) {
        if ((bgErr = tx->Commit())) break;
        ++yields;
        lock.unlock();
        store_->YieldToInteractiveWriters(Context::Background());
        lock.lock();
        tx = store_->DB().Begin(Context::Background());
        if (!tx) {
          bgErr = tx.error();
          break;
        }
      }
    }
    if (tx && !bgErr) bgErr = tx->Commit();
    running = false;
  });

  while (units < 50 && running) std::this_thread::yield();
  {
    WriterRelease release = store_->lockInteractiveWriter();
    EXPECT_TRUE(running.load()) << "the background writer finished before yielding";
    EXPECT_EQ(yields.load(), 1);
    auto res = store_->DB().Exec(Context::Background(), "INSERT INTO work VALUES (-1, 'user')");
    EXPECT_TRUE(res) << res.error().message();
  }
  EXPECT_FALSE(store_->InteractiveWriterWaiting());
  // The background writer resumes after the interactive write is done.
  while (unitsAfterYield < 10 && running) std::this_thread::yield();
  stop = true;
  background.join();
  EXPECT_FALSE(bgErr) << bgErr.message();
  EXPECT_GE(unitsAfterYield.load(), 10);
  EXPECT_EQ(count("who = 'user'"), 1);
  EXPECT_EQ(count("who = 'scan'"), units.load());
}

TEST_F(WriteDisciplineTest, YieldEndsWithTheContext) {
  // No interactive writer: returns at once even for a context that never ends.
  store_->YieldToInteractiveWriters(Context::Background());

  WriterRelease release = store_->lockInteractiveWriter();
  auto ended = base::WithCancel(Context::Background());
  ended.cancel();
  store_->YieldToInteractiveWriters(ended.ctx);

  auto later = base::WithCancel(Context::Background());
  // Cancels once the yield below waits (the deadline only guards a hang).
  std::thread canceller([&] {
    testsupport::WaitUntil([&] { return store_->yieldsWaitingForTest() != 0; }, 60s);
    EXPECT_EQ(store_->yieldsWaitingForTest(), 1) << "the yield never began to wait";
    later.cancel();
  });
  store_->YieldToInteractiveWriters(later.ctx);
  EXPECT_TRUE(later.ctx.Done());
  canceller.join();
  EXPECT_EQ(store_->yieldsWaitingForTest(), 0);
  EXPECT_TRUE(store_->InteractiveWriterWaiting());
}

TEST_F(WriteDisciplineTest, YieldGivesUpWhenInteractiveWritersKeepComing) {
  // A shorter cap than the 5 s of the program, so that the test does not
  // wait it out.
  store_->setYieldCapForTest(100ms);
  WriterRelease release = store_->lockInteractiveWriter();
  store_->YieldToInteractiveWriters(Context::Background());
  // It returned on its own while the writer was still pending.
  EXPECT_TRUE(store_->InteractiveWriterWaiting());
}

TEST_F(WriteDisciplineTest, ExclusiveWriteTx) {
  base::Error err = store_->RunExclusiveWriteTx(Context::Background(), [&](sql::Tx& tx) {
    EXPECT_FALSE(lockIsFree());
    auto res = tx.Exec(Context::Background(), "INSERT INTO work VALUES (1, 'tx')");
    return res ? base::Error() : res.error();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(count("who = 'tx'"), 1);
  EXPECT_TRUE(lockIsFree());

  // The function's own error rolls everything back.
  base::Error boom = base::Error::New("boom");
  err = store_->RunExclusiveWriteTx(Context::Background(), [&](sql::Tx& tx) {
    EXPECT_TRUE(tx.Exec(Context::Background(), "INSERT INTO work VALUES (2, 'failed')"));
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(count("who = 'failed'"), 0);
  EXPECT_TRUE(lockIsFree());

  // A failing commit (a deferred foreign key) returns the commit's error.
  ASSERT_TRUE(store_->DB().Exec(Context::Background(), "CREATE TABLE parent(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(store_->DB().Exec(
      Context::Background(),
      "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  err = store_->RunExclusiveWriteTx(Context::Background(), [&](sql::Tx& tx) {
    EXPECT_TRUE(tx.Exec(Context::Background(), "INSERT INTO work VALUES (3, 'commit')"));
    auto res = tx.Exec(Context::Background(), "INSERT INTO child VALUES ('nobody')");
    return res ? base::Error() : res.error();
  });
  EXPECT_EQ(err.message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("who = 'commit'"), 0);
  EXPECT_TRUE(lockIsFree());

  auto ended = base::WithCancel(Context::Background());
  ended.cancel();
  bool called = false;
  err = store_->RunExclusiveWriteTx(ended.ctx, [&](sql::Tx&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_FALSE(called);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(WriteDisciplineTest, RevisionMovesWithCatalogueWrites) {
  auto before = store_->MigrationGraphRevision(Context::Background());
  ASSERT_TRUE(before) << before.error().message();
  auto same = store_->MigrationGraphRevision(Context::Background());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *before);

  const std::string t = base::FormatSecondsTime(now());
  ASSERT_TRUE(store_->DB().Exec(Context::Background(),
                                "INSERT INTO libraries(id, name, mode_id, library_type, "
                                "created_at, updated_at) VALUES (?, 'Music', 'music', "
                                "'music', ?, ?)",
                                {"lib1", t, t}));
  ASSERT_TRUE(store_->DB().Exec(Context::Background(),
                                "INSERT INTO files(id, library_id, uri, path) VALUES (?, ?, ?, ?)",
                                {newID(), "lib1", "file:///m/a.flac", "/m/a.flac"}));
  auto after = store_->MigrationGraphRevision(Context::Background());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_GE(*after, *before + 1);
}

// Threads that take the store's writer lock while the test holds it, each
// noting its name when it gets in; the test lets them go once all wait.
class TakeOrder {
 public:
  explicit TakeOrder(Store& store) : store_(store), lock_(StoreTestPeer::writerLock(store)) {}
  ~TakeOrder() {
    for (auto& t : threads_) t.join();
  }

  // A background writer that takes the lock `times` times, asking again
  // right after each release.
  void background(const std::string& name, int times) {
    threads_.emplace_back([this, name, times] {
      for (int i = 0; i < times; ++i) {
        WriterHold hold = store_.HoldWriter();
        note(name);
      }
    });
  }
  void interactive(const std::string& name) {
    threads_.emplace_back([this, name] {
      WriterRelease release = store_.lockInteractiveWriter();
      note(name);
    });
  }
  void waitUntilWaiting(int interactive, int background) {
    for (;;) {
      WriterLock::Waiting w = lock_.waiting();
      if (w.interactive == interactive && w.background == background) return;
      std::this_thread::yield();
    }
  }
  // Joins the threads; the names noted since the last call, in order.
  std::vector<std::string> finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(order_, {});
  }

 private:
  void note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    order_.push_back(name);
  }
  Store& store_;
  WriterLock& lock_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> order_;
};

TEST_F(WriteDisciplineTest, AWaitingInteractiveWriterGetsInBeforeTheNextBackgroundTake) {
  TakeOrder order(*store_);
  std::optional<WriterHold> held = store_->HoldWriter();
  // Claims, batches and a scan writer's reopen keep asking for the lock.
  order.background("claims", 3);
  order.background("batch", 3);
  order.background("scan", 3);
  order.waitUntilWaiting(0, 3);
  order.interactive("progress");
  order.waitUntilWaiting(1, 3);
  // A background writer that only takes a free lock leaves it to the user.
  EXPECT_FALSE(store_->TryHoldWriter().has_value());
  held.reset();
  std::vector<std::string> got = order.finish();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], "progress");
  EXPECT_TRUE(store_->TryHoldWriter().has_value());
}

TEST_F(WriteDisciplineTest, ABackgroundTakeGoesNextAfterARunOfInteractiveTakes) {
  TakeOrder order(*store_);
  std::optional<WriterHold> held = store_->HoldWriter();
  order.background("batch", 1);
  order.waitUntilWaiting(0, 1);
  const int users = WriterLock::kInteractiveRun + 2;
  for (int i = 0; i < users; ++i) order.interactive("user");
  order.waitUntilWaiting(users, 1);
  held.reset();
  std::vector<std::string> want(static_cast<std::size_t>(users), "user");
  want.insert(want.begin() + WriterLock::kInteractiveRun, "batch");
  EXPECT_EQ(order.finish(), want);

  // The run counts again from the background take on.
  held = store_->HoldWriter();
  order.background("batch", 1);
  order.waitUntilWaiting(0, 1);
  order.interactive("user");
  order.waitUntilWaiting(1, 1);
  held.reset();
  EXPECT_EQ(order.finish(), (std::vector<std::string>{"user", "batch"}));
}

// A scan writer may end its window on another thread than the one that took
// the writer lock; the lock must allow that.
TEST(WriterLockTest, ReleasedByAnotherThread) {
  WriterLock mu;
  std::unique_lock<WriterLock> held(mu);
  std::thread other([&] { held.unlock(); });
  other.join();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace orvane::graph
