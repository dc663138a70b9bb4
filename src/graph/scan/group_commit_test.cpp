#include "graph/scan/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/testing/full_disk.h"
#include "graph/playstate/playstate.h"
#include "graph/queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/storage_health.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;
using Answer = base::Result<core::ScanAnalysisRequest>;

core::Entity album(std::string name) {
  core::Entity e;
  e.type = "music.album";
  e.canonicalName = std::move(name);
  e.modeId = "music";
  return e;
}

// A write that upserts the named album and answers a record naming it.
MetadataWriteFunc writeAlbum(std::string name, base::Error fail = {}) {
  return [name = std::move(name), fail](const Context&, ScanWriter& w) -> Answer {
    auto id = w.UpsertEntity(album(name));
    if (!id) return id.error();
    if (fail) return fail;
    core::ScanAnalysisRequest r;
    r.fileId = *id;
    r.reason = name;
    return r;
  };
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-groupcommit-" + base::NewID());
    fs::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Closes the catalogue and opens it again.
  void reopen() {
    ASSERT_FALSE(store_->Close());
    auto reopened = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(reopened) << reopened.error().message();
    store_ = std::move(*reopened);
  }

  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  // A batcher whose first batch is taken only once `first` writes are
  // queued; later batches are taken at once. Its clock stands still unless
  // a test moves clock_, so only the count bounds a batch by default.
  std::unique_ptr<MetadataWriteBatcher> batcher(std::size_t first) {
    MetadataWriteOptions o;
    o.clock = [this] { return std::chrono::steady_clock::time_point(clock_.load()); };
    o.hook = [this](std::size_t n) {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(n);
    };
    o.gather = [this, first, taken = false]() mutable {
      ++gathers_;
      if (taken) return;
      taken = true;
      while (b_->Queued() < first) std::this_thread::yield();
      released_ = true;
    };
    b_ = new MetadataWriteBatcher(store_.get(), Context::Background(), std::move(o));
    return std::unique_ptr<MetadataWriteBatcher>(b_);
  }

  int64_t albums(const std::string& name) {
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(
        Context::Background(), "SELECT COUNT(*) FROM entities WHERE type='music.album' AND canonical_name=?",
        {name}, [&](const sql::Row& r) {
          n = r.Int(0);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  int64_t entityExists(const std::string& id) {
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(Context::Background(),
                                            "SELECT COUNT(*) FROM entities WHERE id=?", {id},
                                            [&](const sql::Row& r) {
                                              n = r.Int(0);
                                              return base::Error();
                                            });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  // Waits until the i-th caller (from 1) is queued. Once the first batch
  // was released the drainer may empty the queue at any moment, so the
  // count alone could be waited on for ever.
  void waitQueued(MetadataWriteBatcher& b, std::size_t i) {
    while (!released_ && b.Queued() < i) std::this_thread::yield();
  }

  // Starts one caller per write, each queued before the next starts, so
  // queue order is the order given. Give the batcher as many writes as its
  // first batch waits for.
  std::vector<Answer> runCallers(MetadataWriteBatcher& b, std::vector<MetadataWriteFunc> writes,
                                 std::vector<Context> ctxs = {}) {
    std::vector<Answer> answers(writes.size(), base::Error::New("no answer"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      Context ctx = i < ctxs.size() ? ctxs[i] : Context::Background();
      threads.emplace_back([&, i, ctx] { answers[i] = b.Apply(ctx, writes[i]); });
      waitQueued(b, i + 1);
    }
    for (std::thread& t : threads) t.join();
    return answers;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  MetadataWriteBatcher* b_ = nullptr;
  std::atomic<bool> released_{false};  // the first batch's writes are all queued
  std::atomic<std::chrono::steady_clock::duration> clock_{};  // the batcher's time
  std::atomic<int> gathers_{0};                                // gathering waits so far
  std::mutex mu_;
  std::vector<std::size_t> batches_;  // guarded by mu_
};

TEST_F(GroupCommitTest, OneFailingWriteLeavesTheOthersCommittedAndAnswered) {
  auto b = batcher(5);
  const base::Error broken = base::Error::New("tag read failed");
  // The failing writes create "Shared" first; the later writes of the same
  // name must not reuse the id the rollback removed.
  auto answers = runCallers(*b, {writeAlbum("Shared", broken), writeAlbum("Abbey Road"),
                                 writeAlbum("Shared", kErrMetadataJobRevisionSuperseded),
                                 writeAlbum("Shared"), writeAlbum("Revolver")});

  // The first failing write was alone in its window: its rollback undid
  // it only, and the batch went on. The second had written after "Abbey
  // Road": that write went back to the queue and ran again without it,
  // then the failing write ran alone.
  EXPECT_EQ(batches_, (std::vector<std::size_t>{3, 1, 1, 2}));
  ASSERT_FALSE(answers[0]);
  EXPECT_TRUE(base::Is(answers[0].error(), broken));
  ASSERT_FALSE(answers[2]);
  EXPECT_TRUE(base::Is(answers[2].error(), kErrMetadataJobRevisionSuperseded));
  for (std::size_t i : {1u, 3u, 4u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]) << answers[i].error().message();
    EXPECT_EQ(entityExists(answers[i]->fileId), 1);
  }
  EXPECT_EQ(answers[1]->reason, "Abbey Road");
  EXPECT_EQ(albums("Shared"), 1);
  EXPECT_EQ(albums("Abbey Road"), 1);
  EXPECT_EQ(albums("Revolver"), 1);
}

TEST_F(GroupCommitTest, CallersBeyondTheCountLimitMakeTwoBatchesOldestFirst) {
  constexpr int kCallers = static_cast<int>(kMetadataWriteBatchLimit) + 36;
  auto b = batcher(kCallers);
  std::mutex orderMu;
  std::vector<int> order;
  std::vector<MetadataWriteFunc> writes;
  for (int i = 0; i < kCallers; ++i) {
    writes.push_back([i, &orderMu, &order](const Context& ctx, ScanWriter& w) -> Answer {
      {
        std::lock_guard<std::mutex> lock(orderMu);
        order.push_back(i);
      }
      return writeAlbum("Album " + std::to_string(i))(ctx, w);
    });
  }
  auto answers = runCallers(*b, std::move(writes));
  EXPECT_EQ(batches_, (std::vector<std::size_t>{kMetadataWriteBatchLimit, 36}));
  std::vector<int> want(kCallers);
  for (int i = 0; i < kCallers; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  for (const Answer& a : answers) EXPECT_TRUE(a) << a.error().message();
}

// A full queue holds callers back until the drainer takes writes off it;
// they then queue in the order they came, and every write is applied once.
TEST_F(GroupCommitTest, FullQueueHoldsCallersBackInArrivalOrder) {
  constexpr std::size_t kLimit = 2;
  constexpr int kCallers = 7;
  std::atomic<bool> release{false};
  std::mutex seenMu;
  std::vector<std::size_t> queuedAtBatch;  // guarded by seenMu
  std::vector<int> order;                  // guarded by seenMu
  MetadataWriteOptions o;
  o.queueLimit = kLimit;
  o.gather = [&release] {
    while (!release) std::this_thread::yield();
  };
  MetadataWriteBatcher* self = nullptr;
  o.hook = [&](std::size_t) {
    std::lock_guard<std::mutex> lock(seenMu);
    queuedAtBatch.push_back(self->Queued());
  };
  MetadataWriteBatcher b(store_.get(), Context::Background(), std::move(o));
  self = &b;

  std::vector<Answer> answers(kCallers, base::Error::New("no answer"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    auto write = [i, &seenMu, &order](const Context& ctx, ScanWriter& w) -> Answer {
      {
        std::lock_guard<std::mutex> lock(seenMu);
        order.push_back(i);
      }
      return writeAlbum("Album " + std::to_string(i))(ctx, w);
    };
    threads.emplace_back([&, i, write] { answers[i] = b.Apply(Context::Background(), write); });
    // Each caller has come before the next starts.
    while (b.Queued() + b.Waiting() < static_cast<std::size_t>(i) + 1) std::this_thread::yield();
  }
  EXPECT_EQ(b.Queued(), kLimit);
  EXPECT_EQ(b.Waiting(), kCallers - kLimit);

  release = true;
  for (std::thread& t : threads) t.join();
  std::vector<int> want(kCallers);
  for (int i = 0; i < kCallers; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]) << answers[i].error().message();
    EXPECT_EQ(answers[i]->reason, "Album " + std::to_string(i));
    EXPECT_EQ(albums("Album " + std::to_string(i)), 1);
  }
  for (std::size_t queued : queuedAtBatch) EXPECT_LE(queued, kLimit);
  EXPECT_EQ(b.Queued(), 0u);
  EXPECT_EQ(b.Waiting(), 0u);
}

// A batch takes no further write once it has held the lock for its budget,
// whatever the writes cost, but always applies its first write; the writes
// it left stay queued in order and the next batch follows without a
// gathering wait. Each write here moves the batcher's clock by its cost.
TEST_F(GroupCommitTest, BatchClosesOnceItsTimeBudgetIsSpent) {
  using ms = std::chrono::milliseconds;
  const int budget = static_cast<int>(kMetadataWriteBatchBudget.count());
  struct Case {
    const char* name;
    std::vector<int> costMs;
    std::vector<std::size_t> wantBatches;
  };
  const int third = budget * 3 / 8;  // three of these reach the budget, two do not
  const std::vector<Case> cases = {
      {"three writes reach the budget", std::vector<int>(7, third), {3, 3, 1}},
      {"a write over budget goes alone", {budget * 5 / 2, 1, 1}, {1, 2}},
      {"a write ending just under it lets one more in", {budget - 1, 1, 1}, {2, 1}},
      {"cheap writes fill the count limit",
       std::vector<int>(kMetadataWriteBatchLimit + 6, 0),
       {kMetadataWriteBatchLimit, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches_.clear();
    released_ = false;
    gathers_ = 0;
    auto b = batcher(c.costMs.size());
    std::mutex orderMu;
    std::vector<std::size_t> order;
    std::vector<MetadataWriteFunc> writes;
    for (std::size_t i = 0; i < c.costMs.size(); ++i) {
      writes.push_back([&, i](const Context& ctx, ScanWriter& w) -> Answer {
        {
          std::lock_guard<std::mutex> lock(orderMu);
          order.push_back(i);
        }
        clock_ = clock_.load() + ms(c.costMs[i]);
        return writeAlbum("Budget " + std::to_string(i))(ctx, w);
      });
    }
    auto answers = runCallers(*b, std::move(writes));
    b.reset();
    EXPECT_EQ(batches_, c.wantBatches);
    std::vector<std::size_t> want(c.costMs.size());
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(order, want);
    for (const Answer& a : answers) EXPECT_TRUE(a) << a.error().message();
    // One gathering before the first batch, one after the last (which finds
    // the queue empty): none between batches that stopped at a bound.
    EXPECT_EQ(gathers_.load(), 2);
  }
}

// A write that queues while a batch runs joins that batch rather than
// waiting for the next one.
TEST_F(GroupCommitTest, WriteQueuedDuringABatchJoinsIt) {
  auto b = batcher(1);
  Answer late = base::Error::New("no answer");
  std::thread lateCaller;
  auto first = [&](const Context& ctx, ScanWriter& w) -> Answer {
    lateCaller = std::thread([&] { late = b->Apply(Context::Background(), writeAlbum("Late")); });
    while (b->Queued() < 1) std::this_thread::yield();
    return writeAlbum("First")(ctx, w);
  };
  Answer early = b->Apply(Context::Background(), first);
  lateCaller.join();
  ASSERT_TRUE(early) << early.error().message();
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(batches_, std::vector<std::size_t>{2});
  EXPECT_EQ(albums("First"), 1);
  EXPECT_EQ(albums("Late"), 1);
}

TEST_F(GroupCommitTest, CancelledCallerIsAnsweredAloneWhileOthersCommit) {
  // Cancelled while queued: skipped before the batch is applied.
  {
    auto b = batcher(3);
    auto pending = base::WithCancel(Context::Background());
    std::vector<MetadataWriteFunc> writes = {writeAlbum("First"), writeAlbum("Queued"),
                                             writeAlbum("Third")};
    std::vector<Context> ctxs = {Context::Background(), pending.ctx, Context::Background()};
    std::vector<Answer> answers(3, base::Error::New("no answer"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] { answers[i] = b->Apply(ctxs[i], writes[i]); });
      waitQueued(*b, i + 1);
      if (i == 1) pending.cancel();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(batches_, std::vector<std::size_t>{2});
    ASSERT_FALSE(answers[1]);
    EXPECT_TRUE(base::Is(answers[1].error(), base::kErrCanceled)) << answers[1].error().message();
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[2]);
    EXPECT_EQ(albums("Queued"), 0);
    EXPECT_EQ(albums("Third"), 1);
  }
  // Cancelled while an earlier write of its batch runs: only that caller.
  {
    batches_.clear();
    released_ = false;
    auto b = batcher(3);
    auto later = base::WithCancel(Context::Background());
    auto cancelling = [&later](const Context& ctx, ScanWriter& w) -> Answer {
      later.cancel();
      return writeAlbum("Canceller")(ctx, w);
    };
    auto answers = runCallers(*b, {cancelling, writeAlbum("Late"), writeAlbum("After")},
                              {Context::Background(), later.ctx, Context::Background()});
    EXPECT_EQ(batches_, std::vector<std::size_t>{3});
    ASSERT_FALSE(answers[1]);
    EXPECT_TRUE(base::Is(answers[1].error(), base::kErrCanceled));
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[2]);
    EXPECT_EQ(albums("Canceller"), 1);
    EXPECT_EQ(albums("Late"), 0);
    EXPECT_EQ(albums("After"), 1);
  }
}

TEST_F(GroupCommitTest, RefusalsBeforeQueueing) {
  MetadataWriteBatcher none(nullptr, Context::Background());
  auto a = none.Apply(Context::Background(), writeAlbum("X"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), kErrMetadataWriterUnavailable));
  EXPECT_EQ(a.error().message(), "metadata graph writer unavailable");

  MetadataWriteBatcher b(store_.get(), Context::Background());
  EXPECT_TRUE(base::Is(b.Apply(Context::Background(), nullptr).error(),
                       kErrMetadataWriterUnavailable));
  auto done = base::WithCancel(Context::Background());
  done.cancel();
  EXPECT_TRUE(base::Is(b.Apply(done.ctx, writeAlbum("X")).error(), base::kErrCanceled));
  // One caller alone, without a gathering wait.
  auto one = b.Apply(Context::Background(), writeAlbum("Alone"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(albums("Alone"), 1);
}

// The form for writes that answer only an error: the write's error, or none
// once its batch committed it.
TEST_F(GroupCommitTest, UnitFormAnswersOnlyTheWritesError) {
  MetadataWriteBatcher b(store_.get(), Context::Background());
  const base::Error broken = base::Error::New("unit failed");
  struct Case {
    const char* name;
    base::Error fail;
    int64_t wantAlbums;
  };
  const Case cases[] = {{"Unit Kept", {}, 1}, {"Unit Undone", broken, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = b.Apply(Context::Background(), [&](const Context&, ScanWriter& w) {
      auto id = w.UpsertEntity(album(c.name));
      if (!id) return id.error();
      return c.fail;
    });
    EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(c.fail)) << err.message();
    if (c.fail) EXPECT_TRUE(base::Is(err, c.fail));
    EXPECT_EQ(albums(c.name), c.wantAlbums);
  }
  EXPECT_TRUE(base::Is(b.Apply(Context::Background(), MetadataUnitFunc()),
                       kErrMetadataWriterUnavailable));
}

// A write whose statement fails after it had written something rolls its
// batch back; the writes before it run again without it, it runs alone and
// answers its statement's error, and no other write loses anything. A write
// that fails before it changed anything is answered alone at no cost.
TEST_F(GroupCommitTest, FailingWriteFailsAloneAndTheOthersKeepTheirWrites) {
  struct Case {
    const char* name;
    bool writesFirst;  // the failing write upserts its album before it fails
    std::vector<std::size_t> wantBatches;
    std::vector<int> wantApplied;  // runs of each write: before, failing, after
  };
  const std::vector<Case> cases = {
      {"fails before writing", false, {3}, {1, 1, 1}},
      {"statement fails after a write", true, {2, 1, 1, 1}, {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches_.clear();
    released_ = false;
    auto b = batcher(3);
    std::vector<int> applied(3, 0);  // written by the drainer only
    auto counted = [&applied](int i, MetadataWriteFunc f) -> MetadataWriteFunc {
      return [&applied, i, f](const Context& ctx, ScanWriter& w) {
        ++applied[i];
        return f(ctx, w);
      };
    };
    const std::string doomed = std::string("Doomed ") + c.name;
    MetadataWriteFunc failing = [&, doomed](const Context& ctx, ScanWriter& w) -> Answer {
      if (c.writesFirst) {
        if (auto id = w.UpsertEntity(album(doomed)); !id) return id.error();
      }
      base::Error err = w.RunInTask(ctx, "", [&](sql::Tx& tx) -> base::Error {
        auto r = tx.Exec(ctx, "INSERT INTO no_such_table(x) VALUES (1)");
        return r ? base::Error() : r.error();
      });
      if (err) return err;
      return core::ScanAnalysisRequest{};
    };
    auto answers = runCallers(*b, {counted(0, writeAlbum(std::string("Before ") + c.name)),
                                   counted(1, failing),
                                   counted(2, writeAlbum(std::string("After ") + c.name))});
    b.reset();
    EXPECT_EQ(batches_, c.wantBatches);
    EXPECT_EQ(applied, c.wantApplied);
    ASSERT_FALSE(answers[1]);
    EXPECT_NE(answers[1].error().message().find("no_such_table"), std::string::npos)
        << answers[1].error().message();
    for (std::size_t i : {0u, 2u}) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(answers[i]) << answers[i].error().message();
      EXPECT_EQ(entityExists(answers[i]->fileId), 1);
    }
    EXPECT_EQ(albums(doomed), 0);
  }
}

// A batch that has taken every queued write waits for the writes its owner
// says are on the way and takes them too; an interactive writer that comes
// meanwhile ends the wait: the batch commits what it holds and the user's
// write goes first.
TEST_F(GroupCommitTest, BatchWaitsForWritesOnTheWayUntilAnInteractiveWriterComes) {
  auto b = batcher(1);
  std::atomic<std::size_t> onTheWay{1};
  b->SetBatchOwner({.writesOnTheWay = [&onTheWay] { return onTheWay.load(); }});

  // The second write is queued while the first one's batch waits for it.
  Answer second = base::Error::New("no answer");
  std::thread secondCaller;
  auto first = [&](const Context& ctx, ScanWriter& w) -> Answer {
    secondCaller = std::thread([&] {
      second = b->Apply(Context::Background(), [&](const Context& c, ScanWriter& sw) {
        onTheWay = 0;
        return writeAlbum("Second")(c, sw);
      });
    });
    return writeAlbum("First")(ctx, w);
  };
  Answer one = b->Apply(Context::Background(), first);
  secondCaller.join();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(batches_, std::vector<std::size_t>{2});

  // With a write on the way for ever and a clock that stands still, only
  // the interactive writer ends the batch.
  onTheWay = 1;
  std::atomic<bool> applied{false};
  Answer waiting = base::Error::New("no answer");
  std::thread caller([&] {
    waiting = b->Apply(Context::Background(), [&](const Context& c, ScanWriter& w) {
      applied = true;
      return writeAlbum("Held")(c, w);
    });
  });
  while (!applied) std::this_thread::yield();
  int64_t seenByUser = -1;
  {
    WriterRelease release = store_->lockInteractiveWriter();
    seenByUser = albums("Held");
    release();
  }
  caller.join();
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(seenByUser, 1) << "the batch committed before the user's write";
  // The writer may have let the user through at a checkpoint and gone on
  // waiting in a new window: nothing is on the way any more.
  onTheWay = 0;
  b.reset();
  EXPECT_EQ(batches_, (std::vector<std::size_t>{2, 1}));
}

// The owner's writes run once per batch, told how many writes it took, and
// commit with it; a failing owner write is undone alone and the batch still
// commits its callers' writes.
TEST_F(GroupCommitTest, OwnerWritesRideOnTheBatchCommit) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "owner write fails" : "owner write succeeds");
    batches_.clear();
    released_ = false;
    auto b = batcher(3);
    std::vector<std::size_t> told;
    std::vector<bool> committed;
    const std::string rider = fail ? "Rider failing" : "Rider";
    b->SetBatchOwner({.write =
                          [&](const Context&, ScanWriter& w, std::size_t writes) -> base::Error {
                            told.push_back(writes);
                            auto id = w.UpsertEntity(album(rider));
                            if (!id) return id.error();
                            return fail ? base::Error::New("claim failed") : base::Error();
                          },
                      .done = [&](bool ok) { committed.push_back(ok); }});
    const std::string tag = fail ? " (failing owner)" : "";
    auto answers =
        runCallers(*b, {writeAlbum("One" + tag), writeAlbum("Two" + tag), writeAlbum("Three" + tag)});
    b.reset();
    EXPECT_EQ(batches_, std::vector<std::size_t>{3});
    EXPECT_EQ(told, std::vector<std::size_t>{3});
    EXPECT_EQ(committed, std::vector<bool>{!fail});
    for (const Answer& a : answers) EXPECT_TRUE(a) << a.error().message();
    EXPECT_EQ(albums("Two" + tag), 1);
    EXPECT_EQ(albums(rider), fail ? 0 : 1);
  }
}

// The writer checkpoints between tasks only: an interactive writer waiting
// during a task gets through when the task ends, never in its middle.
TEST_F(GroupCommitTest, WriterCheckpointsOnlyBetweenTasks) {
  auto w = store_->scanWriters().BeginMetadataWrite(Context::Background());
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->BeginTask());
  ASSERT_TRUE((*w)->UpsertEntity(album("One")));

  std::atomic<bool> written{false};
  std::thread interactive([&] {
    WriterRelease release = store_->lockInteractiveWriter();
    written = true;
    release();
  });
  while (!store_->InteractiveWriterWaiting()) std::this_thread::yield();
  ASSERT_TRUE((*w)->UpsertEntity(album("Two")));  // a sink write inside the task
  EXPECT_FALSE(written.load());
  EXPECT_EQ(albums("One"), 0);

  auto checkpointed = (*w)->EndTask();
  ASSERT_TRUE(checkpointed) << checkpointed.error().message();
  EXPECT_TRUE(*checkpointed);
  interactive.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(albums("One"), 1);
  EXPECT_EQ(albums("Two"), 1);

  // A rolled-back task leaves nothing, not even its queued work.
  ASSERT_FALSE((*w)->BeginTask());
  EXPECT_TRUE((*w)->BeginTask());  // one task at a time
  ASSERT_TRUE((*w)->UpsertEntity(album("Gone")));
  core::ScanAnalysisRequest job;
  job.fileId = "f1";
  ASSERT_FALSE((*w)->QueueMetadata(Context::Background(), job));
  ASSERT_FALSE((*w)->RollbackTask());
  ASSERT_FALSE((*w)->Commit(Context::Background()));
  EXPECT_EQ(albums("Gone"), 0);
  EXPECT_EQ((*w)->QueuedWorkCounts().first, 0);
}

// A short user write that comes while a batch holds the writer lock joins
// that batch: it runs between two of the batch's writes and is committed
// and answered while the batch goes on (the batch's second write waits for
// that answer), and the batch keeps all its writes in one lock take. A
// joined write that fails is undone alone and answered its error; the
// batch loses nothing.
TEST_F(GroupCommitTest, InteractiveWriteJoinsTheBatchAndIsAnsweredBeforeItEnds) {
  using namespace std::chrono_literals;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failing user write" : "a progress report");
    batches_.clear();
    released_ = false;
    auto b = batcher(2);
    const std::string tag = fails ? " (failing)" : "";

    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    base::Error userErr = base::Error::New("no answer");
    // What a reader saw once the user's write was answered.
    int64_t firstSeen = -1, secondSeen = -1;
    bool reportSeen = false;
    std::string trackId;
    std::thread user;
    auto userWrite = [&] {
      base::Error err;
      if (fails) {
        err = store_->RunInteractiveWrite(
            Context::Background(),
            [](const Context& ctx, const WriterHold&, sql::Executor& q) -> base::Error {
              auto res = q.Exec(ctx, "INSERT INTO meta(key,value) VALUES('joined write','1')");
              if (!res) return res.error();
              return base::Error::New("user write refused");
            });
      } else {
        core::PlaybackProgress report;
        report.entityId = trackId;
        report.positionSec = 42;
        report.durationSec = 600;
        auto stored = store_->playState().UpsertProgress(Context::Background(), report);
        if (!stored) err = stored.error();
      }
      firstSeen = albums("First" + tag);
      secondSeen = albums("Second" + tag);
      auto progress = store_->playState().Progress(Context::Background(), "", trackId);
      reportSeen = progress && progress->has_value();
      {
        std::lock_guard<std::mutex> lock(m);
        answered = true;
        userErr = err;
      }
      cv.notify_all();
    };
    auto first = [&](const Context& ctx, ScanWriter& w) -> Answer {
      Answer a = writeAlbum("First" + tag)(ctx, w);
      if (!a) return a;
      // The user reports on the entity the batch has just written: the
      // joined write sees the batch's own rows.
      trackId = a->fileId;
      if (!user.joinable()) user = std::thread(userWrite);
      // The batch goes on once the user's write waits to join it (the
      // deadline only guards a hang).
      EXPECT_TRUE(testsupport::WaitUntil([&] { return store_->interactiveJoins().Pending(); }, 60s))
          << "the user's write did not join the batch";
      return a;
    };
    auto second = [&](const Context& ctx, ScanWriter& w) -> Answer {
      {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return answered; }))
            << "the user's write was not answered while the batch ran";
      }
      return writeAlbum("Second" + tag)(ctx, w);
    };
    auto answers = runCallers(*b, {first, second});
    if (user.joinable()) user.join();
    const int64_t takes = b->Batches();
    b.reset();

    for (const Answer& a : answers) EXPECT_TRUE(a) << a.error().message();
    EXPECT_EQ(takes, 1);
    EXPECT_EQ(batches_, std::vector<std::size_t>{2});
    // The commit point that keeps the user's write keeps the batch's writes
    // before it; a write that failed needs none.
    EXPECT_EQ(firstSeen, fails ? 0 : 1);
    EXPECT_EQ(secondSeen, 0);
    EXPECT_EQ(albums("First" + tag), 1);
    EXPECT_EQ(albums("Second" + tag), 1);
    if (fails) {
      EXPECT_EQ(userErr.message(), "user write refused");
      EXPECT_FALSE(reportSeen);
      int64_t kept = -1;
      ASSERT_FALSE(store_->DB().QueryRow(Context::Background(),
                                         "SELECT COUNT(*) FROM meta WHERE key='joined write'", {},
                                         [&](const sql::Row& r) {
                                           kept = r.Int(0);
                                           return base::Error();
                                         }));
      EXPECT_EQ(kept, 0);
    } else {
      EXPECT_FALSE(userErr) << userErr.message();
      EXPECT_TRUE(reportSeen);
    }
  }
}

// A commit point commits what the writer's ended tasks wrote and goes on
// holding the writer lock; it is refused inside a task.
TEST_F(GroupCommitTest, ACommitPointCommitsAndKeepsTheLock) {
  auto w = store_->scanWriters().BeginMetadataWrite(Context::Background());
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->BeginTask());
  ASSERT_TRUE((*w)->UpsertEntity(album("One")));
  EXPECT_TRUE((*w)->CommitPoint());
  ASSERT_TRUE((*w)->EndTask());
  EXPECT_EQ(albums("One"), 0);
  ASSERT_FALSE((*w)->CommitPoint());
  EXPECT_EQ(albums("One"), 1);
  EXPECT_FALSE(store_->TryHoldWriter().has_value()) << "the commit point gave the lock up";

  ASSERT_FALSE((*w)->BeginTask());
  ASSERT_TRUE((*w)->UpsertEntity(album("Two")));
  ASSERT_TRUE((*w)->EndTask());
  ASSERT_FALSE((*w)->Commit(Context::Background()));
  EXPECT_EQ(albums("Two"), 1);
  EXPECT_TRUE(store_->TryHoldWriter().has_value());
}

// A batch whose commit the disk refuses answers each of its writes with the
// disk's error and stores none of them; with room again the same writes
// commit.
TEST_F(GroupCommitTest, ABatchTheDiskRefusesAnswersEveryWriteItsError) {
  base::sqlite::testing::FullDisk disk(dir_);
  // The catalogue's connections write through the disk from its next opening.
  ASSERT_NO_FATAL_FAILURE(reopen());

  const std::vector<std::string> names = {"Help!", "Rubber Soul", "Revolver"};
  auto writes = [&names] {
    std::vector<MetadataWriteFunc> out;
    for (const std::string& name : names) out.push_back(writeAlbum(name));
    return out;
  };
  auto b = batcher(names.size());
  disk.Fill();
  std::vector<Answer> answers = runCallers(*b, writes());
  // The store keeps the fault until a write lands.
  auto fault = store_->storageHealth().Current();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->message, "database or disk is full");
  disk.Free();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_FALSE(answers[i]) << "a write of a refused batch answered success";
    EXPECT_TRUE(sql::IsDatabaseFailure(answers[i].error())) << answers[i].error().message();
    EXPECT_EQ(answers[i].error().message(), "database or disk is full");
    EXPECT_EQ(albums(names[i]), 0);
  }

  answers = runCallers(*b, writes());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(answers[i]) << answers[i].error().message();
    EXPECT_EQ(albums(names[i]), 1);
  }
  EXPECT_FALSE(store_->storageHealth().Current());
}

// Only the faults no write gets past are kept: a busy catalogue, a broken
// constraint and an error that did not come from SQLite (even one with the
// same text) are not.
TEST_F(GroupCommitTest, OnlyStorageFaultsAreKeptAsTheStoragesHealth) {
  base::sqlite::testing::FullDisk disk(dir_);
  ASSERT_NO_FATAL_FAILURE(reopen());
  const base::Context& bg = base::Context::Background();
  const std::string table = "CREATE TABLE storage_fault_probe(x UNIQUE)";
  disk.Fill();
  auto full = store_->DB().Exec(bg, table);
  disk.Free();
  ASSERT_FALSE(full);
  ASSERT_TRUE(store_->DB().Exec(bg, table));
  ASSERT_TRUE(store_->DB().Exec(bg, "INSERT INTO storage_fault_probe(x) VALUES (1)"));
  auto constraint = store_->DB().Exec(bg, "INSERT INTO storage_fault_probe(x) VALUES (1)");
  ASSERT_FALSE(constraint);
  EXPECT_TRUE(IsStorageFault(full.error())) << full.error().message();
  EXPECT_FALSE(IsStorageFault(constraint.error())) << constraint.error().message();
  EXPECT_FALSE(IsStorageFault(base::Error::New("database or disk is full")));
  EXPECT_FALSE(IsStorageFault(base::Error()));

  StorageHealth health;
  health.NoteWriteFailure(constraint.error());
  health.NoteWriteFailure(base::Error::New("database or disk is full"));
  EXPECT_FALSE(health.Current());
  health.NoteWriteFailure(full.error());
  ASSERT_TRUE(health.Current());
  const base::Time since = health.Current()->since;
  health.NoteWriteFailure(full.error());
  EXPECT_EQ(health.Current()->since, since) << "a spell keeps its start";
  health.NoteWritten();
  EXPECT_FALSE(health.Current());
}

}  // namespace
}  // namespace orvane::graph
