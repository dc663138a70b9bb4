/*
 * Checks the store handle end to end against real SQLite databases: how it opens and sizes its
 * pools, checkpoints its log, counts takes of the writer lock and shuts down. Tests on the fixture
 * open their stores under a fresh temporary directory or in memory, then drive them through the
 * public interface, with StoreTestPeer giving access to private state. Where another thread or a
 * background task is involved, a test first waits until that side has reached the wanted state,
 * and only then acts on it. Sleeps serve only to let measurable time pass.
 */
#include "graph/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "graph/store_test_peer.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;

// A test's store is a local of the test body, so it is destroyed, and its files closed, before
// TearDown removes the directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time in separate processes out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("orvane-store-" + base::NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "library.db") const { return (dir_ / name).string(); }

  // A failure is recorded without stopping here, because gtest's fatal assertions need a function
  // returning void. The caller gets null and has to stop with its own ASSERT_TRUE.
  std::unique_ptr<Store> open(const std::string& p) {
    auto s = Store::Open(p);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static std::string text(sql::Executor& db, const std::string& query) {
    std::string out;
    base::Error err = db.QueryRow(Context::Background(), query, {}, [&](const sql::Row& r) {
      out = r.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << query << ": " << err.message();
    return out;
  }

  fs::path dir_;
};

TEST_F(StoreTest, BlankPathsAreRefused) {
  for (const char* p : {"", "   ", "\t\n "}) {
    SCOPED_TRACE(testing::Message() << '"' << p << '"');
    auto s = Store::Open(p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "graph.Open: empty database path");
  }
}

TEST_F(StoreTest, FileStoreHasBothPoolsWithTheirPragmas) {
  auto s = open(path());
  ASSERT_TRUE(s);
  ASSERT_NE(StoreTestPeer::rodb(*s), nullptr);
  EXPECT_NE(&s->ReadDB(), &s->DB());
  EXPECT_EQ(&s->readDB(), &s->ReadDB());
  EXPECT_EQ(s->DB().maxOpen(), 4);
  EXPECT_EQ(s->ReadDB().maxOpen(), 16);

  struct Case {
    const char* pragma;
    const char* want;
  };
  // A negative cache_size counts KiB, so -16384 is 16 MiB for each connection. wal_autocheckpoint
  // 0 turns off SQLite's own checkpoints on commit and leaves the log to the store's checkpointer.
  const Case writer[] = {
      {"PRAGMA busy_timeout", "30000"},  {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},      {"PRAGMA synchronous", "1"},
      {"PRAGMA mmap_size", "0"},         {"PRAGMA cache_size", "-16384"},
      {"PRAGMA wal_autocheckpoint", "0"}, {"PRAGMA query_only", "0"},
  };
  for (const auto& tc : writer) {
    SCOPED_TRACE(tc.pragma);
    EXPECT_EQ(text(s->DB(), tc.pragma), tc.want);
  }
  const Case reader[] = {
      {"PRAGMA busy_timeout", "30000"},
      {"PRAGMA query_only", "1"},
      {"PRAGMA journal_mode", "wal"},  // a property of the file
  };
  for (const auto& tc : reader) {
    SCOPED_TRACE(tc.pragma);
    EXPECT_EQ(text(s->ReadDB(), tc.pragma), tc.want);
  }

  // Writes through the read pool fail; the writer pool's committed rows are
  // visible to it.
  ASSERT_TRUE(s->DB().Exec(Context::Background(),
                           "INSERT INTO meta(key, value) VALUES ('store_test', 'x')"));
  EXPECT_EQ(text(s->ReadDB(), "SELECT value FROM meta WHERE key = 'store_test'"), "x");
  auto write = s->ReadDB().Exec(Context::Background(), "DELETE FROM meta WHERE key = 'store_test'");
  ASSERT_FALSE(write);
  // The code must survive the wrapping of the error, since callers tell failures apart by it and
  // not by the message.
  EXPECT_EQ(sql::ResultCode(write.error()), 8 /* SQLITE_READONLY */) << write.error().message();
  EXPECT_EQ(text(s->DB(), "SELECT value FROM meta WHERE key = 'store_test'"), "x");

  // Committed writes move the write generation; reads of either pool and a
  // failed write do not.
  const uint64_t before = s->WriteGeneration();
  (void)text(s->DB(), "SELECT COUNT(*) FROM meta");
  (void)text(s->ReadDB(), "SELECT COUNT(*) FROM meta");
  EXPECT_EQ(s->WriteGeneration(), before);
  ASSERT_TRUE(s->DB().Exec(Context::Background(),
                           "UPDATE meta SET value = 'y' WHERE key = 'store_test'"));
  // Exactly one more: a single statement outside a transaction is one commit. Another commit
  // through this store in between would break the equality.
  EXPECT_EQ(s->WriteGeneration(), before + 1);
}

TEST_F(StoreTest, AFileStoreCheckpointsItsLogItselfOutsideTheWriterLock) {
  auto s = open(path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->DB().Exec(Context::Background(), "CREATE TABLE big(x BLOB)"));
  // Both baselines are taken after the table exists, so the later differences come from the large
  // insert and its checkpoint alone.
  const auto takes = s->writerLockStats().takes;
  const auto small = fs::file_size(path());
  // One commit of 4,100 pages: past the checkpoint's mark, below the one
  // SQLite's automatic checkpoint used to have.
  ASSERT_TRUE(s->DB().Exec(Context::Background(), "INSERT INTO big VALUES (zeroblob(?))",
                           {4100 * 4096}));
  // Only a checkpoint moves pages from the log into the database file.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::file_size(path()) >= small + 4000u * 4096u; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(5)))
      << "no checkpoint";
  // An unchanged count shows that the checkpoint ran without the writer lock. The direct Exec on
  // the pool does not take it either.
  EXPECT_EQ(s->writerLockStats().takes, takes);
  EXPECT_FALSE(s->Close());
  // Either outcome passes: no log file, or one of zero bytes. The existence test comes first
  // because file_size throws for a missing file.
  EXPECT_FALSE(fs::exists(path() + "-wal") && fs::file_size(path() + "-wal") > 0);
}

TEST_F(StoreTest, WarmReadersOpensTheIdleReadersAndCloseStillEnds) {
  constexpr int kIdleReaders = 8;
  auto s = open(path());
  ASSERT_TRUE(s);
  s->WarmReaders();
  // Opening a reader runs its start-up pragmas, which a loaded machine can
  // take many seconds over.
  testsupport::WaitUntil([&] { return s->ReadDB().openCount() >= kIdleReaders; },
                         std::chrono::seconds(90), std::chrono::milliseconds(10));
  // The wait's result is not used; this comparison decides, and it also fails when more than eight
  // readers were opened.
  EXPECT_EQ(s->ReadDB().openCount(), kIdleReaders)
      << "the idle readers were not all open after 90 s";
  // A burst may open every reader; once it is over only the idle ones stay.
  {
    // Holding every connection keeps Acquire from handing out the same one again, so the eight
    // idle readers are used up and eight more must open. Leaving the block gives all sixteen back,
    // and the pool keeps eight.
    std::vector<sql::PooledConn> burst;
    for (int i = 0; i < s->ReadDB().maxOpen(); ++i) {
      auto conn = s->ReadDB().Acquire(Context::Background());
      ASSERT_TRUE(conn) << conn.error().message();
      burst.push_back(std::move(*conn));
    }
    EXPECT_EQ(s->ReadDB().openCount(), s->ReadDB().maxOpen());
  }
  EXPECT_EQ(s->ReadDB().openCount(), kIdleReaders);
  // The readers still serve, and a warm-up under way does not hold Close.
  EXPECT_EQ(text(s->ReadDB(), "PRAGMA query_only"), "1");
  s->WarmReaders();
  EXPECT_FALSE(s->Close());
}

TEST_F(StoreTest, ReadOnlyPoolFindsFilesWithAwkwardNames) {
  // In an SQLite URI, %20 would decode to a space, and # or ? would end the path. The name
  // therefore finds its file only if the path is escaped on the way to the read-only pool.
  fs::path sub = dir_ / "a dir%20#x";
  fs::create_directories(sub);
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto s = open("a dir%20#x/lib ?ü.db");  // relative to the working directory
  // Restored before the first assertion, so a failure cannot leave later tests in a directory that
  // TearDown deletes. The query below also shows that readers work after the working directory has
  // changed.
  fs::current_path(cwd);
  ASSERT_TRUE(s);
  EXPECT_NE(StoreTestPeer::rodb(*s), nullptr);
  EXPECT_TRUE(fs::exists(sub / "lib ?ü.db"));
  EXPECT_EQ(text(s->ReadDB(), "PRAGMA query_only"), "1");
}

TEST_F(StoreTest, InMemoryStores) {
  auto mem = open(":memory:");
  ASSERT_TRUE(mem);
  EXPECT_EQ(StoreTestPeer::rodb(*mem), nullptr);
  EXPECT_EQ(&mem->ReadDB(), &mem->DB());
  // A private in-memory database belongs to its connection; a second connection would see an empty
  // database without the schema.
  EXPECT_EQ(mem->DB().maxOpen(), 1);
  // The one connection holds the migrated schema for every later user.
  ASSERT_TRUE(mem->DB().Exec(Context::Background(),
                             "INSERT INTO meta(key, value) VALUES ('store_test', 'm')"));
  EXPECT_EQ(text(mem->ReadDB(), "SELECT value FROM meta WHERE key = 'store_test'"), "m");

  // A shared cache lets several connections of the process use one in-memory database, hence the
  // full writer pool of 4. The name is unique because such a database is found by name across the
  // process.
  auto shared = open("file:orvane-store-" + base::NewID() + "?mode=memory&cache=shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(StoreTestPeer::rodb(*shared), nullptr);
  EXPECT_EQ(&shared->ReadDB(), &shared->DB());
  EXPECT_EQ(shared->DB().maxOpen(), 4);
}

TEST_F(StoreTest, NotADatabaseFailsInTheMigration) {
  {
    // The inner block closes the stream, so all 8192 bytes are on disk before Open reads them.
    std::ofstream junk(path("junk.db"), std::ios::binary);
    junk << std::string(8192, 'x');
  }
  auto s = Store::Open(path("junk.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "migrate: file is not a database");
  EXPECT_EQ(sql::ResultCode(s.error()), 26 /* SQLITE_NOTADB */);
}

TEST_F(StoreTest, CloseIsOnceAndRefusesLaterWork) {
  auto s = open(path());
  ASSERT_TRUE(s);
  base::Error first = s->Close();
  EXPECT_FALSE(first) << first.message();
  EXPECT_EQ(s->Close(), first);
  EXPECT_TRUE(StoreTestPeer::closed(*s));
  EXPECT_TRUE(StoreTestPeer::backgroundCtx(*s).Done());

  auto res = s->DB().Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(res);
  // Close shuts the pools but keeps the objects, so DB() and ReadDB() can still be called and the
  // pools themselves report the refusal.
  EXPECT_TRUE(base::Is(res.error(), sql::kErrClosed));
  EXPECT_TRUE(base::Is(s->ReadDB().Ping(Context::Background()), sql::kErrClosed));
  EXPECT_FALSE(StoreTestPeer::startBackgroundTask(*s, [](const Context&) {}))
      << "no task starts after Close";
}

TEST_F(StoreTest, CloseCancelsAndWaitsForBackgroundTasks) {
  auto s = open(path());
  ASSERT_TRUE(s);
  std::atomic<bool> started{false}, finished{false};
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(StoreTestPeer::startBackgroundTask(*s, [&](const Context& ctx) {
    started = true;
    // Blocks until Close cancels the context. The statement below uses a fresh context, since this
    // one has already ended by then.
    ctx.Wait();
    sawCancel = base::Is(ctx.Err(), base::kErrCanceled);
    // The pools are still open while the task winds down.
    auto res = s->DB().Exec(Context::Background(), "SELECT 1");
    EXPECT_TRUE(res) << res.error().message();
    finished = true;
  }));
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(sawCancel.load());
}

TEST_F(StoreTest, EveryPathThatTakesTheWriterLockCountsInItsStats) {
  auto store = open(path());
  ASSERT_TRUE(store);
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<void(Store&)> run;
    // The expected rise in takes, not a total, because all cases share one store.
    int64_t want;
  };
  const Case cases[] = {
      {"HoldWriter", [](Store& s) { WriterHold h = s.HoldWriter(); }, 1},
      {"TryHoldWriter on a free lock", [](Store& s) { EXPECT_TRUE(s.TryHoldWriter()); }, 1},
      {"TryHoldWriter on a held lock",
       [](Store& s) {
         WriterHold h = s.HoldWriter();
         std::optional<WriterHold> second;
         // The attempt comes from a thread that does not hold the lock, and the join orders its
         // write of the result before the check. A failed try adds no take, so the case expects
         // only the first one.
         std::thread([&] { second = s.TryHoldWriter(); }).join();
         EXPECT_FALSE(second);
       },
       1},
      {"a checkpoint yield takes it again",
       [](Store& s) {
         WriterHold h = s.HoldWriter();
         h.unlock();
         h.lock();
       },
       2},
      {"lockInteractiveWriter", [](Store& s) { WriterRelease r = s.lockInteractiveWriter(); }, 1},
      {"RunExclusiveWriteTx",
       [&](Store& s) {
         EXPECT_FALSE(s.RunExclusiveWriteTx(ctx, [](sql::Tx&) { return base::Error(); }));
       },
       1},
      {"RunSecureDeleteWrite",
       [&](Store& s) {
         EXPECT_FALSE(s.RunSecureDeleteWrite(ctx, [](sql::Executor&) { return base::Error(); }));
       },
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t before = store->writerLockStats().takes;
    tc.run(*store);
    EXPECT_EQ(store->writerLockStats().takes - before, tc.want);
  }
}

TEST_F(StoreTest, AWriterLockHoldReleasedOnAnotherThreadShowsItsLength) {
  auto store = open(path());
  ASSERT_TRUE(store);
  std::optional<WriterHold> hold;
  std::thread([&] { hold = store->HoldWriter(); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hold->unlock();  // released here, taken on the other thread

  WriterLockStats s = store->writerLockStats();
  ASSERT_LT(s.takes, 100);  // so p99 is the longest hold
  // Only lower bounds are checked, because a sleep may last longer than asked but not shorter.
  EXPECT_GE(s.holdMax, std::chrono::milliseconds(20));
  EXPECT_GE(s.holdP99, std::chrono::milliseconds(20));
  EXPECT_LE(s.holdP99, s.holdMax);
}

TEST_F(StoreTest, ASecondWriterWaitsForTheWriterLockAndItsWaitShows) {
  auto store = open(path());
  ASSERT_TRUE(store);
  WriterHold first = store->HoldWriter();
  std::atomic<bool> asking{false};
  std::thread second([&] {
    asking = true;
    WriterHold h = store->HoldWriter();
  });
  while (!asking) std::this_thread::yield();
  // Once the second take waits, its wait has begun; the pause only lets
  // time pass for the wait to show.
  const WriterLock& lock = StoreTestPeer::writerLock(*store);
  testsupport::WaitUntil([&] { return lock.waiting().background != 0; });
  // Not a fatal assertion: returning here would destroy a thread that is still joinable, which
  // ends the process. The lock must be released and the thread joined first.
  EXPECT_EQ(lock.waiting().background, 1) << "the second writer never waited for the lock";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first.unlock();
  second.join();

  WriterLockStats s = store->writerLockStats();
  ASSERT_LT(s.takes, 100);  // so p99 is the longest wait
  // The waiter was already queued when the 50 ms pause began, so 20 ms leaves a wide margin.
  EXPECT_GE(s.waitP99, std::chrono::milliseconds(20));
}

TEST_F(StoreTest, CloseLogsTheWriterLockFiguresOnce) {
  auto store = open(path());
  ASSERT_TRUE(store);
  { WriterHold h = store->HoldWriter(); }
  std::vector<std::string> logged;
  std::mutex mu;
  // Installed after Open so that lines logged while opening are not collected. The mutex is there
  // because a line may arrive from another thread.
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.emplace_back(line);
  });
  // Taken after the last hold ended; a further take before Close logs its figures would make the
  // texts differ.
  const std::string want = "writer lock: " + FormatWriterLockStats(store->writerLockStats());
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());
  // The sink refers to locals of this test, so it is removed before an assertion can return.
  base::SetLogSinkForTest(nullptr);

  // One line for two calls of Close; any other line logged during them would fail this as well.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(want + "\n"), std::string::npos) << logged[0];
}

TEST(StoreHelpers, NewIDIsLowerHex) {
  std::string a = newID();
  std::string b = newID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  // An offset of zero means UTC.
  EXPECT_EQ(now().Offset(), 0);
}

}  // namespace
}  // namespace orvane::graph
