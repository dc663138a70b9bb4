#include "graph/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {

// The busy timeout of the checkpointer's connection, once its thread ended.
struct WalCheckpointerTestPeer {
  static int64_t busyTimeout(WalCheckpointer& c) {
    if (!c.conn_) return -1;
    auto ms = c.busyTimeout(base::Context::Background());
    EXPECT_TRUE(ms) << ms.error().message();
    return ms ? *ms : -1;
  }
};

namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;

// Waits for done, failing the test rather than hanging when it never
// comes (a guard, not a timing check).
void waitFor(const std::function<bool()>& done, const char* what) {
  ASSERT_TRUE(testsupport::WaitUntil(done)) << "never happened: " << what;
}

// A writer connection whose log hook feeds a checkpointer with small marks
// (8 pages passive, 32 restart, 8 copied under the lock, 64 forced), and a
// store in memory lending its writer
// lock, whose takes the test counts.
class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-wal-" + base::NewID());
    fs::create_directories(dir_);
    auto lender = Store::Open(":memory:");
    ASSERT_TRUE(lender) << lender.error().message();
    lender_ = std::move(*lender);

    checkpointer_ = std::make_unique<WalCheckpointer>(options());

    sql::ConnOptions wo;
    wo.filename = file();
    wo.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=30000"};
    wo.onWalCommit = [this](int pages) {
      pages_ = pages;
      checkpointer_->Committed(pages);
    };
    auto writer = sql::Conn::Open(wo);
    ASSERT_TRUE(writer) << writer.error().message();
    writer_ = std::move(*writer);
    ASSERT_TRUE(writer_->Exec(Context::Background(), "CREATE TABLE t(x BLOB)"));
  }
  void TearDown() override {
    checkpointer_.reset();
    writer_.reset();
    lender_.reset();
    fs::remove_all(dir_);
  }

  std::string file() const { return (dir_ / "library.db").string(); }

  // The checkpointer's options: the small marks, the lender's writer lock.
  WalCheckpointerOptions options(int busyTimeoutMs = 50) {
    WalCheckpointerOptions co;
    co.conn.filename = file();
    co.conn.pragmas = {"PRAGMA busy_timeout=" + std::to_string(busyTimeoutMs)};
    co.holdWriter = [this] {
      ++asked_;
      WriterHold hold = lender_->HoldWriter();
      ++holds_;
      return hold;
    };
    co.passivePages = 8;
    co.restartPages = 32;
    co.lockedCopyPages = 8;
    co.forcePages = 64;
    return co;
  }

  // A reader connection inside a transaction on the log's current snapshot.
  std::unique_ptr<sql::Conn> openSnapshotReader() {
    sql::ConnOptions ro;
    ro.filename = file();
    auto reader = sql::Conn::Open(ro);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return nullptr;
    EXPECT_TRUE((*reader)->Exec(Context::Background(), "BEGIN"));
    EXPECT_FALSE((*reader)->Query(Context::Background(), "SELECT COUNT(*) FROM t", {},
                                  [](const sql::Row&) { return base::Error(); }));
    return std::move(*reader);
  }

  // Replaces the checkpointer with one of co, then opens a reader on the
  // log's snapshot.
  std::unique_ptr<sql::Conn> newCheckpointerAndReader(WalCheckpointerOptions co) {
    checkpointer_ = std::make_unique<WalCheckpointer>(std::move(co));
    return openSnapshotReader();
  }

  // Commits of ten pages, each followed by its passive checkpoint, until
  // the log reaches pages, by default the restart mark (lead passive
  // checkpoints may follow the last one).
  void fillLogToRestartMark(int pages = 32) {
    for (int64_t passive = checkpointer_->figures().passive + 1; pages_ < pages; ++passive) {
      write(40000);
      waitFor([&] { return checkpointer_->figures().passive >= passive; },
              "the next passive checkpoint");
    }
  }

  // One commit of about two pages (or bytes / 4096).
  void write(int bytes = 6000) {
    ASSERT_TRUE(
        writer_->Exec(Context::Background(), "INSERT INTO t VALUES (zeroblob(?))", {bytes}));
  }

  fs::path dir_;
  std::unique_ptr<Store> lender_;
  std::atomic<int> asked_{0};  // takes asked for
  std::atomic<int> holds_{0};  // takes made
  std::atomic<int> pages_{0};
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::unique_ptr<sql::Conn> writer_;
};

TEST_F(WalCheckpointerTest, APassiveCheckpointCopiesTheLogWithoutTheWriterLock) {
  while (pages_ < 8) write();
  waitFor([&] { return checkpointer_->figures().passive == 1; }, "the first passive checkpoint");
  // The whole log was copied, so the next write starts it over.
  const int before = pages_;
  write();
  EXPECT_LT(pages_, before);
  const WalCheckpointFigures f = checkpointer_->figures();
  EXPECT_EQ(f.restarts, 0);
  EXPECT_EQ(f.failed, 0);
  EXPECT_EQ(holds_, 0);
  EXPECT_GE(f.peakPages, 8);
  // The log file has the size of its largest log: the restart wrote over it.
  EXPECT_EQ(f.pageSize, 4096);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file() + "-wal")), f.peakBytes());
}

TEST_F(WalCheckpointerTest, ALogPassiveCheckpointsCannotEmptyIsRestartedUnderTheWriterLock) {
  // A reader on an old snapshot keeps every later page in the log, as a
  // steady stream of commits would; the log is at its forced mark, so the
  // restart goes on whatever is left to copy.
  WalCheckpointerOptions co = options();
  co.forcePages = 32;
  std::unique_ptr<sql::Conn> reader = newCheckpointerAndReader(std::move(co));
  ASSERT_TRUE(reader);
  std::optional<WriterHold> held = lender_->HoldWriter();

  // Passive checkpoints one after another: every commit of ten pages makes
  // one due, until one leaves the log at the high mark.
  fillLogToRestartMark();
  EXPECT_GE(checkpointer_->figures().busy, 1);  // the reader kept pages back
  // The restart waits for the writer lock.
  waitFor([&] { return asked_ == 1; }, "the checkpointer's ask for the writer lock");
  EXPECT_EQ(checkpointer_->figures().restarts, 0);

  ASSERT_TRUE(reader->Exec(Context::Background(), "COMMIT"));
  held.reset();
  waitFor([&] { return checkpointer_->figures().restarts == 1; }, "the restart checkpoint");
  EXPECT_EQ(holds_, 1);
  const int before = pages_;
  write();
  EXPECT_LT(pages_, before);  // the log started over
  EXPECT_EQ(checkpointer_->figures().failed, 0);
}

TEST_F(WalCheckpointerTest, ARestartUnderTheWriterLockNeverWaitsForAReader) {
  // The connection would wait up to ten minutes for the reader below, far
  // past the test's own guard: the restart ends while the reader is there
  // only because it does not wait under the lock. The log is at its forced
  // mark, so the restart goes on whatever the reader keeps back.
  WalCheckpointerOptions co = options(600'000);
  co.forcePages = 32;
  std::unique_ptr<sql::Conn> reader = newCheckpointerAndReader(std::move(co));
  ASSERT_TRUE(reader);

  fillLogToRestartMark();
  waitFor([&] { return checkpointer_->figures().restarts == 1; }, "the first restart attempt");
  const WalCheckpointFigures first = checkpointer_->figures();
  // The reader kept pages back from every checkpoint, the restart included.
  EXPECT_EQ(first.busy, first.passive + 1);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.starts, 0);
  EXPECT_EQ(holds_, 1);
  // The lock is free again while the reader still holds its snapshot.
  { WriterHold hold = lender_->HoldWriter(); }

  // Once the reader is gone, the next passive checkpoint copies the log and
  // the restart after it starts it over.
  ASSERT_TRUE(reader->Exec(Context::Background(), "COMMIT"));
  write(40000);
  waitFor([&] { return checkpointer_->figures().restarts == 2; }, "the retried restart");
  const WalCheckpointFigures second = checkpointer_->figures();
  EXPECT_EQ(second.busy, first.busy);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(holds_, 2);
  const int before = pages_;
  write();
  EXPECT_LT(pages_, before);  // the log started over
  EXPECT_EQ(checkpointer_->figures().starts, 1);
  // The connection's own timeout is back for the close's truncation.
  checkpointer_->Stop();
  EXPECT_EQ(WalCheckpointerTestPeer::busyTimeout(*checkpointer_), 600'000);
}

TEST_F(WalCheckpointerTest, ARestartThatWouldCopyABatchUnderTheLockIsPutOff) {
  // The restart mark is 16 here. A reader keeps the log from starting over
  // while it fills; a write transaction begins before the passive
  // checkpoint that copies the whole log and commits ten pages, more than
  // a restart copies under the lock, while the restart waits for the lock.
  WalCheckpointerOptions co = options();
  co.restartPages = 16;
  std::unique_ptr<sql::Conn> reader = newCheckpointerAndReader(std::move(co));
  ASSERT_TRUE(reader);
  fillLogToRestartMark(22);
  ASSERT_TRUE(reader->Exec(Context::Background(), "COMMIT"));
  std::optional<WriterHold> held = lender_->HoldWriter();
  ASSERT_TRUE(writer_->Exec(Context::Background(), "BEGIN IMMEDIATE"));
  write(40000);
  // A report of eight more pages, as another writer would give, makes a
  // passive checkpoint due now.
  checkpointer_->Committed(pages_ + 8);
  waitFor([&] { return asked_ == 1; }, "the checkpointer's ask for the writer lock");
  const int64_t deferred = checkpointer_->figures().deferred;
  ASSERT_TRUE(writer_->Exec(Context::Background(), "COMMIT"));
  held.reset();
  waitFor([&] { return checkpointer_->figures().deferred == deferred + 1; },
          "the restart put off");
  EXPECT_EQ(checkpointer_->figures().restarts, 0);

  // The next passive checkpoint copies the batch outside the lock, and the
  // restart after it goes on.
  write(40000);
  waitFor([&] { return checkpointer_->figures().restarts == 1; }, "the restart");
  EXPECT_EQ(holds_, 2);
  const int before = pages_;
  write();
  EXPECT_LT(pages_, before);  // the log started over
  const WalCheckpointFigures f = checkpointer_->figures();
  EXPECT_EQ(f.deferred, deferred + 1);
  EXPECT_EQ(f.failed, 0);
}

TEST_F(WalCheckpointerTest, ASteadyStreamOfCommitsKeepsTheLogWithinItsBound) {
  // A writer commits three pages at a time through the writer lock, with
  // no pause and no reader, and hands the lock over to a checkpointer
  // waiting for it as a fair lock would: the restart under the lock finds
  // at most a commit or two to copy.
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    while (!stop) {
      {
        WriterHold hold = lender_->HoldWriter();
        write(12000);
      }
      ++commits;
      waitFor([&] { return holds_ >= asked_ || stop; }, "the checkpointer's take of the lock");
    }
  });
  // The log starts over again and again, and never grows far past the
  // restart mark: 32 pages, what the writer commits during the lead passive
  // checkpoints, and one commit; at worst the forced mark and what the
  // writer commits while the passive checkpoints before it run, which
  // depends on how fast they copy on a loaded machine. A log ten times past
  // the forced mark ends the stream early and fails.
  waitFor([&] { return checkpointer_->figures().starts >= 6 || pages_ > 960; },
          "the log starting over, or growing far past its bound");
  stop = true;
  writer.join();
  const WalCheckpointFigures f = checkpointer_->figures();
  EXPECT_GE(f.starts, 6);
  EXPECT_LT(f.peakPages, 960) << commits << " commits, " << f.restarts << " restarts";
  EXPECT_EQ(f.failed, 0);
}

TEST_F(WalCheckpointerTest, TruncateEmptiesTheLogFile) {
  write();
  checkpointer_->Stop();
  checkpointer_->Stop();  // a second stop does nothing
  ASSERT_GT(fs::file_size(file() + "-wal"), 0u);
  EXPECT_FALSE(checkpointer_->Truncate(Context::Background()));
  EXPECT_EQ(fs::file_size(file() + "-wal"), 0u);
  EXPECT_EQ(checkpointer_->figures().passive, 0);
}

TEST_F(WalCheckpointerTest, AConnectionThatCannotOpenCountsAsFailed) {
  WalCheckpointerOptions co;
  co.conn.filename = (dir_ / "missing" / "library.db").string();
  co.holdWriter = [this] { return lender_->HoldWriter(); };
  WalCheckpointer broken(std::move(co));
  broken.Stop();
  EXPECT_TRUE(broken.Truncate(Context::Background()));
  EXPECT_EQ(broken.figures().failed, 1);
}

}  // namespace
}  // namespace orvane::graph
