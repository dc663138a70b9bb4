// Writes on a disk without room: every way a statement writes answers the
// failure and stores nothing, and the same writes store once room returns.
// A write-ahead log takes each commit as new bytes, so on a full disk the
// commit is what fails, after the statement's changes were made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/testing/full_disk.h"

namespace orvane::base::sqlite {
namespace {

namespace fs = std::filesystem;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-full-disk-" + NewID());
    fs::create_directories(dir_);
    disk_ = std::make_unique<testing::FullDisk>(dir_);
    db_ = openPool();
    ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE, n INTEGER)"));
  }
  void TearDown() override {
    if (db_) EXPECT_FALSE(db_->Close());
    disk_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Pool> openPool() {
    PoolOptions opts;
    opts.conn.filename = (dir_ / "test.db").string();
    opts.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL"};
    opts.maxOpen = 2;
    return Pool::Create(std::move(opts));
  }

  // The stored values, in order.
  std::vector<std::string> values(Executor& db) {
    std::vector<std::string> out;
    Error err = db.Query(bg_, "SELECT v FROM t ORDER BY v", {}, [&](const Row& r) {
      out.push_back(r.Text(0));
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  const Context bg_ = Context::Background();
  fs::path dir_;
  std::unique_ptr<testing::FullDisk> disk_;
  std::unique_ptr<Pool> db_;
};

// Reads the RETURNING row it is given.
RowFunc keepID(int64_t& id) {
  return [&id](const Row& r) {
    id = r.Int(0);
    return Error();
  };
}

TEST_F(FullDiskTest, EveryKindOfWriteAnswersTheFullDiskAndStoresNothing) {
  struct Case {
    std::string name;
    std::function<Error(Pool&, const std::string& v)> write;
  };
  const std::vector<Case> cases = {
      {"exec",
       [this](Pool& db, const std::string& v) {
         auto res = db.Exec(bg_, "INSERT INTO t(v) VALUES(?)", {v});
         return res ? Error() : res.error();
       }},
      {"query row of an insert returning",
       [this](Pool& db, const std::string& v) {
         int64_t id = 0;
         return db.QueryRow(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {v}, keepID(id));
       }},
      {"query row of an upsert returning",
       [this](Pool& db, const std::string& v) {
         int64_t id = 0;
         return db.QueryRow(bg_,
                            "INSERT INTO t(v,n) VALUES(?,1) ON CONFLICT(v) DO UPDATE SET "
                            "n=t.n+1 RETURNING id",
                            {v}, keepID(id));
       }},
      {"query of an insert returning",
       [this](Pool& db, const std::string& v) {
         int64_t id = 0;
         return db.Query(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {v}, keepID(id));
       }},
      {"held connection",
       [this](Pool& db, const std::string& v) {
         auto conn = db.Acquire(bg_);
         if (!conn) return conn.error();
         int64_t id = 0;
         return conn->QueryRow(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {v}, keepID(id));
       }},
      {"script",
       [this](Pool& db, const std::string& v) {
         auto conn = db.Acquire(bg_);
         if (!conn) return conn.error();
         // Scripts take no arguments; the values here are plain words.
         return conn->conn().ExecScript(bg_, "INSERT INTO t(v) VALUES('" + v + "')");
       }},
      {"transaction",
       [this](Pool& db, const std::string& v) {
         auto tx = db.Begin(bg_, /*immediate=*/true);
         if (!tx) return tx.error();
         int64_t id = 0;
         if (Error err =
                 tx->QueryRow(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {v}, keepID(id))) {
           return err;
         }
         return tx->Commit();
       }},
  };
  // The values of the writes that answered success, in order.
  std::vector<std::string> answered;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string word = "w" + std::to_string(i);
    disk_->Fill();
    Error err = c.write(*db_, "full_" + word);
    disk_->Free();
    if (!err) answered.push_back("full_" + word);
    EXPECT_TRUE(err) << "a write the disk refused answered success";
    EXPECT_EQ(ResultCode(err), SQLITE_FULL) << err.message();
    EXPECT_EQ(err.message(), "database or disk is full");

    Error again = c.write(*db_, "room_" + word);
    EXPECT_FALSE(again) << again.message();
    if (!again) answered.push_back("room_" + word);
    EXPECT_EQ(values(*db_), answered);
  }
  EXPECT_GT(disk_->refused(), 0);

  // After a restart the same: every write that answered success is there,
  // and nothing else.
  ASSERT_FALSE(db_->Close());
  db_ = openPool();
  EXPECT_EQ(values(*db_), answered);
  EXPECT_EQ(answered.size(), cases.size());
}

// A database capped at its current size ("PRAGMA max_page_count"), as the
// catalogue's connections can be capped: an insert that needs a new page
// fails as it runs.
TEST_F(FullDiskTest, InsertReturningIntoADatabaseThatCannotGrowFails) {
  auto conn = db_->Acquire(bg_);
  ASSERT_TRUE(conn) << conn.error().message();
  int64_t pages = 0;
  ASSERT_FALSE(conn->QueryRow(bg_, "PRAGMA page_count", {}, keepID(pages)));
  ASSERT_FALSE(conn->conn().ExecScript(bg_, "PRAGMA max_page_count=" + std::to_string(pages)));

  // Bigger than a page: it needs new ones.
  const std::string big(64 * 1024, 'x');
  int64_t id = 0;
  Error err = conn->QueryRow(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {big}, keepID(id));
  ASSERT_TRUE(err);
  EXPECT_EQ(ResultCode(err), SQLITE_FULL) << err.message();
  EXPECT_TRUE(values(*conn).empty());

  ASSERT_FALSE(conn->conn().ExecScript(bg_, "PRAGMA max_page_count=1000000"));
  ASSERT_FALSE(conn->QueryRow(bg_, "INSERT INTO t(v) VALUES(?) RETURNING id", {big}, keepID(id)));
  EXPECT_EQ(values(*conn), std::vector<std::string>{big});
}

// The first row is the only one the single-row call hands on, but a write
// still runs to its end: every row it returns is stored and its
// transaction is over when the call answers.
TEST_F(FullDiskTest, QueryRowOfAWriteRunsItToItsEnd) {
  auto conn = db_->Acquire(bg_);
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<int64_t> seen;
  Error err = conn->QueryRow(bg_, "INSERT INTO t(v) VALUES('a'),('b'),('c') RETURNING id", {},
                             [&](const Row& r) {
                               seen.push_back(r.Int(0));
                               return Error();
                             });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(conn->conn().InTransaction());
  EXPECT_EQ(values(*conn), (std::vector<std::string>{"a", "b", "c"}));
}

// What tells a failing database from a statement the database refused.
TEST_F(FullDiskTest, DatabaseFailuresAreToldFromRefusals) {
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO t(v) VALUES('taken')"));
  auto taken = db_->Exec(bg_, "INSERT INTO t(v) VALUES('taken')");
  ASSERT_FALSE(taken);
  int64_t id = 0;
  Error none = db_->QueryRow(bg_, "SELECT id FROM t WHERE v='free'", {}, keepID(id));
  disk_->Fill();
  auto full = db_->Exec(bg_, "INSERT INTO t(v) VALUES('full')");
  disk_->Free();
  ASSERT_FALSE(full);
  auto closed = openPool();
  ASSERT_FALSE(closed->Close());
  auto gone = closed->Exec(bg_, "SELECT 1");
  ASSERT_FALSE(gone);

  struct Case {
    std::string name;
    Error err;
    bool failure;
  };
  const Case cases[] = {
      {"full disk", full.error(), true},
      {"full disk, wrapped", wrap(full.error(), "store"), true},
      {"closed pool", gone.error(), true},
      {"unique constraint", taken.error(), false},
      {"no rows", none, false},
      {"not from the database", Error::New("database or disk is full"), false},
      {"no error", Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDatabaseFailure(c.err), c.failure);
  }
}

}  // namespace
}  // namespace orvane::base::sqlite
