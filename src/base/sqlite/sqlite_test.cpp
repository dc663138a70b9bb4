/*
 * Runs the SQLite layer against real databases: most tests use files in a fresh temporary
 * directory per test, and the last two use in-memory ones. The fixture opens single connections or
 * pools, and small helpers read back row counts and the number of prepared statements, so a test
 * can check what was stored as well as what a call answered. Read the assertions with two opposite
 * truth values in mind: an Error is true when something failed, while a Result is true when it
 * holds a value. So success is asserted with FALSE on ExecScript, Query and Commit, and with TRUE
 * on Exec, Begin and Open.
 */
#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace orvane::base::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, so that no database, journal or log file is shared between
// tests. The helpers that return a value use EXPECT, since gtest's ASSERT macros only compile in
// functions returning void.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh id in the name keeps test processes running at the same time from opening or
    // removing each other's files.
    dir_ = fs::temp_directory_path() / ("orvane-sqlite-" + NewID());
    fs::create_directories(dir_);
  }
  // Connections and pools that are locals of a test body are already closed when gtest calls this.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "test.db") const { return (dir_ / name).string(); }

  std::unique_ptr<Conn> open(const std::string& name = "test.db") {
    auto conn = Conn::Open({.filename = path(name), .pragmas = {"PRAGMA busy_timeout=30000"}});
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }

  std::unique_ptr<Pool> pool(int maxOpen, int maxIdle = 4, StatementHook hook = nullptr) {
    PoolOptions opts;
    opts.conn.filename = path();
    opts.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL"};
    opts.maxOpen = maxOpen;
    opts.maxIdle = maxIdle;
    opts.onStatement = std::move(hook);
    return Pool::Create(std::move(opts));
  }

  // Takes any Executor, so a test can compare what a transaction sees with what the pool sees. The
  // table name is joined into the text because SQL parameters stand for values, not identifiers.
  // On a pool it uses a context that never ends, so it blocks for good if the only connection is
  // never given back.
  static int64_t count(Executor& db, std::string_view table = "t") {
    // Stays -1 when the callback never ran, so a failed query can't pass for an empty table.
    int64_t n = -1;
    Error err = db.QueryRow(Context::Background(), "SELECT COUNT(*) FROM " + std::string(table), {},
                            [&](const Row& r) {
                              n = r.Int(0);
                              return Error();
                            });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  // Walks SQLite's own list of the connection's unfinalized statements. This shows the effect of
  // the private statement cache without access to it, and counts statements held outside the cache
  // as well.
  static int preparedStatements(Conn& c) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      ++n;
    }
    return n;
  }

  fs::path dir_;
};

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  auto c = open();
  // Column n has no declared type, so SQLite applies no conversion to what is stored in it.
  ASSERT_FALSE(c->ExecScript(Context::Background(),
                             "CREATE TABLE v(i INTEGER, r REAL, s TEXT, b BLOB, n);"));
  // The explicit length keeps all four bytes: 'a', NUL, 'b' and 0xff. Built from the literal alone
  // the string would end at the NUL with one byte, and 0xff is not valid UTF-8, so the value only
  // survives if it is handled as raw bytes.
  const std::string blob("a\0b\xff", 4);
  // 1 << 40 needs more than 32 bits, so a narrowing anywhere on the way in or out would change it.
  // The shift starts from an int64_t because shifting a plain int that far is undefined.
  auto res = c->Exec(Context::Background(), "INSERT INTO v VALUES(?,?,?,?,?)",
                     {int64_t{1} << 40, 2.5, std::string_view("héllo"), Blob{blob}, nullptr});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->rowsAffected, 1);
  EXPECT_EQ(res->lastInsertId, 1);

  Error err =
      c->QueryRow(Context::Background(), "SELECT i, r, s, b, n FROM v", {}, [&](const Row& r) {
        EXPECT_EQ(r.ColumnCount(), 5);
        EXPECT_EQ(r.ColumnName(2), "s");
        EXPECT_EQ(r.Int(0), int64_t{1} << 40);
        EXPECT_DOUBLE_EQ(r.Double(1), 2.5);
        EXPECT_EQ(r.Text(2), "héllo");
        EXPECT_EQ(r.TextView(2), "héllo");
        EXPECT_EQ(r.BlobBytes(3), blob);
        EXPECT_TRUE(r.IsNull(4));
        EXPECT_FALSE(r.IsNull(0));
        return Error();
      });
  ASSERT_FALSE(err) << err.message();

  // Each argument kind lands with the storage class it should have.
  struct Case {
    const char* name;
    Arg arg;
    const char* type;
    std::string text;
  };
  std::optional<int> none;
  std::optional<std::string> some = "x";
  // The large values guard against narrowing: 4000000000 would turn negative as a 32-bit int. The
  // C string guards overload choice: without its own constructor, a const char* would convert to
  // bool and bind as 1.
  const Case cases[] = {
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"int", -7, "integer", "-7"},
      {"long", 9000000000L, "integer", "9000000000"},
      {"unsigned", 4000000000U, "integer", "4000000000"},
      {"double", 0.25, "real", "0.25"},
      {"c string", "abc", "text", "abc"},
      {"empty text", std::string(), "text", ""},
      {"empty blob", Blob{}, "blob", ""},
      {"nullptr", nullptr, "null", ""},
      {"default", Arg(), "null", ""},
      {"empty optional", none, "null", ""},
      {"optional", some, "text", "x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // ?1 is used twice, so one argument fills both columns. No table column is involved, so typeof
    // reports the storage class exactly as bound. The cast of NULL is NULL and reads as "", so
    // only the type tells NULL, empty text and empty blob apart.
    Error qerr = c->QueryRow(Context::Background(), "SELECT typeof(?1), CAST(?1 AS TEXT)", {tc.arg},
                             [&](const Row& r) {
                               EXPECT_EQ(r.Text(0), tc.type);
                               EXPECT_EQ(r.Text(1), tc.text);
                               return Error();
                             });
    EXPECT_FALSE(qerr) << qerr.message();
  }
}

TEST_F(SqliteTest, NullsReadAsZeroValuesOrEmptyOptionals) {
  auto c = open();
  // Column 0 goes through the plain readers, and columns 1 and 2 through the optional ones.
  // SQLite's C API gives a null pointer for the text or blob of a NULL, so the readers must make
  // the empty string themselves. The last three columns check that real values still come through
  // the optionals.
  Error err = c->QueryRow(Context::Background(), "SELECT NULL, NULL, NULL, 3, 'x', 1.5", {},
                          [&](const Row& r) {
                            EXPECT_EQ(r.Int(0), 0);
                            EXPECT_EQ(r.Double(0), 0.0);
                            EXPECT_EQ(r.Text(0), "");
                            EXPECT_EQ(r.BlobBytes(0), "");
                            EXPECT_FALSE(r.Bool(0));
                            EXPECT_EQ(r.OptText(1), std::nullopt);
                            EXPECT_EQ(r.OptInt(1), std::nullopt);
                            EXPECT_EQ(r.OptDouble(2), std::nullopt);
                            EXPECT_EQ(r.OptInt(3), 3);
                            EXPECT_TRUE(r.Bool(3));
                            EXPECT_EQ(r.OptText(4), "x");
                            EXPECT_EQ(r.OptDouble(5), 1.5);
                            return Error();
                          });
  ASSERT_FALSE(err) << err.message();
}

TEST_F(SqliteTest, QueryErrors) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  ASSERT_TRUE(c->Exec(Context::Background(), "INSERT INTO t VALUES (1), (2), (3)"));

  Error err = c->QueryRow(Context::Background(), "SELECT x FROM t WHERE x > 9", {},
                          [](const Row&) { return Error(); });
  EXPECT_TRUE(Is(err, kErrNoRows));
  EXPECT_EQ(err.message(), "sql: no rows in result set");

  // One parameter and two arguments: the counts must match exactly, so an extra argument is an
  // error and not silently dropped.
  auto mismatch = c->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {1, 2});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "sql: expected 1 arguments, got 2");

  // The first statement is valid on its own, so the unchanged count of 3 shows that the trailing
  // text is noticed before anything runs.
  auto two = c->Exec(Context::Background(), "INSERT INTO t VALUES (4); DELETE FROM t");
  EXPECT_FALSE(two);
  EXPECT_EQ(count(*c), 3) << "the first of two statements must not run either";

  auto bad = c->Exec(Context::Background(), "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such table: missing");
  EXPECT_EQ(ResultCode(bad.error()), SQLITE_ERROR);

  // An error from the row callback stops the query and comes back as is.
  Error stop = Error::New("stop here");
  int seen = 0;
  // The first row gives seen = 1 and no error, the second gives seen = 2 and returns stop. The
  // third row is never visited, which is why seen ends at 2.
  err = c->Query(Context::Background(), "SELECT x FROM t ORDER BY x", {},
                 [&](const Row&) { return ++seen == 2 ? stop : Error(); });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, 2);
}

TEST_F(SqliteTest, StmtRunsOneStatementManyTimes) {
  auto c = open();
  auto ctx = Context::Background();
  ASSERT_FALSE(c->ExecScript(ctx, "CREATE TABLE t(k TEXT PRIMARY KEY, n INT, r REAL, o TEXT)"));
  auto st = Stmt::Prepare(*c, "INSERT OR IGNORE INTO t(k,n,r,o) VALUES(?,?,?,?)");
  ASSERT_TRUE(st) << st.error().message();
  struct Put {
    std::string k;
    int64_t n;
    double r;
    bool null;
    int64_t changes;
  };
  // Each row names the change count it expects. The second "a" meets the primary key and OR IGNORE
  // skips it, so it reports 0 changes and the stored n stays 1, not 9.
  std::vector<Put> rows = {
      {"a", 1, 0.5, false, 1},
      {"", -7, 2.25, true, 1},  // empty text is text, not NULL
      {"a", 9, 9.0, false, 0},  // ignored: the key exists
      {std::string("x\0y", 3), 3, 1.0, false, 1},
  };
  // Every parameter is bound again in each round, because Exec's reset leaves the old values in
  // place. Without the BindNull, the row with the empty key would inherit the "o" of the row
  // before it.
  for (const auto& r : rows) {
    std::string buffer = r.k;  // the bound text lives until Exec returns
    st->BindText(1, buffer);
    st->BindInt(2, r.n);
    st->BindDouble(3, r.r);
    if (r.null) {
      st->BindNull(4);
    } else {
      st->BindText(4, "o");
    }
    auto res = st->Exec();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->rowsAffected, r.changes) << r.k;
  }
  std::vector<std::string> got;
  ASSERT_FALSE(
      c->Query(ctx, "SELECT k, n, r, o IS NULL FROM t ORDER BY k", {}, [&](const Row& row) {
        // Prints the key's length rather than the key, as one key contains a NUL. Length 3 shows
        // that the text was bound by its size and not cut at the NUL. The last field is 1 where o
        // was stored as NULL.
        got.push_back(
            fmt::format("{}|{}|{}|{}", row.Text(0).size(), row.Int(1), row.Double(2), row.Int(3)));
        return Error();
      }));
  EXPECT_EQ(got, (std::vector<std::string>{"0|-7|2.25|1", "1|1|0.5|0", "3|3|1|0"}));

  // A failing run is reported, and the statement runs again afterwards.
  ASSERT_FALSE(c->ExecScript(ctx, "CREATE TABLE u(k TEXT PRIMARY KEY)"));
  auto ins = Stmt::Prepare(*c, "INSERT INTO u(k) VALUES(?)");
  ASSERT_TRUE(ins);
  ins->BindText(1, "same");
  ASSERT_TRUE(ins->Exec());
  // Nothing is bound in between: "same" is still in place from the first run, so this run breaks
  // the primary key.
  auto dup = ins->Exec();
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueConstraint(dup.error()));
  // Works only if the failed run also reset the statement, since SQLite refuses a bind on a
  // statement that is still in the middle of a run.
  ins->BindText(1, "other");
  EXPECT_TRUE(ins->Exec());
  // A bind to a parameter that does not exist fails the next run only.
  ins->BindText(2, "nowhere");
  EXPECT_FALSE(ins->Exec());
  // The error kept from the bad index was used up by the Exec above, so this run starts without
  // one.
  ins->BindText(1, "third");
  EXPECT_TRUE(ins->Exec());
}

// The setting belongs to the whole process, so the test must put the old value back before
// TearDown removes the directory; otherwise later tests would be pointed at a missing path. The
// index build sorts 20000 texts of 80 hex digits, about 1.6 MB, with a page cache of ten pages,
// which forces the sort out to temporary files.
TEST_F(SqliteTest, TempDirectoryIsSetAndRestored) {
  auto c = open();
  // Uses Query and not QueryRow because having no row is a normal answer here: dir then stays "",
  // the same value SetTempDirectory gives for SQLite's own choice.
  auto current = [&] {
    std::string dir;
    // No row while SQLite chooses.
    EXPECT_FALSE(
        c->Query(Context::Background(), "PRAGMA temp_store_directory", {}, [&](const Row& r) {
          dir = r.Text(0);
          return Error();
        }));
    return dir;
  };
  const std::string start = current();
  EXPECT_EQ(SetTempDirectory(dir_.string()), start);
  EXPECT_EQ(current(), dir_.string());
  // A sort larger than the cache spills into the directory and works.
  ASSERT_FALSE(c->ExecScript(Context::Background(),
                             "PRAGMA cache_size=10; CREATE TABLE big(x TEXT);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                             "WHERE i < 20000) INSERT INTO big SELECT hex(randomblob(40)) FROM n;"
                             "CREATE INDEX big_x ON big(x);"));
  EXPECT_EQ(SetTempDirectory(start), dir_.string());
  EXPECT_EQ(current(), start);
}

TEST_F(SqliteTest, StmtPrepareErrors) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript(Context::Background(), "CREATE TABLE t(x INT)"));
  // SQLite accepts the last two texts without an error but yields no statement for them, so
  // Prepare has to turn that into a failure itself. In the second text the failure is the further
  // statement after the semicolon.
  for (std::string_view sql : {"INSERT INTO nowhere VALUES(1)", "SELECT 1; SELECT 2", "", "  ;"}) {
    EXPECT_FALSE(Stmt::Prepare(*c, sql)) << sql;
  }
  // Blanks after the semicolon are not a second statement. The result is a temporary, so its
  // statement is finalized at the end of this line, as it must be before the connection closes
  // below.
  EXPECT_TRUE(Stmt::Prepare(*c, "INSERT INTO t VALUES(?);  "));
  ASSERT_FALSE(c->Close());
  EXPECT_FALSE(Stmt::Prepare(*c, "SELECT 1"));
}

TEST_F(SqliteTest, StatementCacheReusesAndStaysBounded) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  // The value changes but the SQL text doesn't, and the cache goes by text: five runs leave one
  // prepared statement. The count that follows brings a second text, and so a second statement.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {i}));
  }
  EXPECT_EQ(preparedStatements(*c), 1);
  EXPECT_EQ(count(*c), 5);
  EXPECT_EQ(preparedStatements(*c), 2);

  // The same statement running again inside its own row callback gets a
  // statement of its own, and both see correct rows.
  int64_t sum = 0;
  Error err =
      c->Query(Context::Background(), "SELECT x FROM t WHERE x >= ?", {3}, [&](const Row& outer) {
        int64_t x = outer.Int(0);
        return c->Query(Context::Background(), "SELECT x FROM t WHERE x >= ?", {x},
                        [&](const Row& inner) {
                          sum += inner.Int(0);
                          return Error();
                        });
      });
  ASSERT_FALSE(err) << err.message();
  // The outer query yields 3 and 4. For 3 the inner one adds 3 + 4, for 4 it adds 4, which makes
  // 11. Were both sharing one statement, the inner run would have reset the outer one's position.
  EXPECT_EQ(sum, (3 + 4) + 4);

  // The number is part of the text here, so this makes 700 different statements, more than the
  // cache may hold.
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(
        c->Exec(Context::Background(), "SELECT " + std::to_string(i) + " FROM t WHERE x = ?", {i}));
  }
  // Together the two limits say that old statements are dropped, but not the whole cache at once.
  // They leave the exact size open.
  EXPECT_LE(preparedStatements(*c), 512);
  EXPECT_GE(preparedStatements(*c), 256);
}

TEST_F(SqliteTest, ResultCodesSurviveWrapping) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript(Context::Background(), R"(
    PRAGMA foreign_keys=ON;
    CREATE TABLE t(x TEXT UNIQUE);
    CREATE TABLE p(id TEXT PRIMARY KEY);
    CREATE TABLE f(p_id TEXT REFERENCES p(id));
    INSERT INTO t VALUES ('a');
    INSERT INTO p VALUES ('k');
  )"));
  auto dup = c->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.x");
  Error wrapped = wrap(wrap(dup.error(), "save item"), "collection");
  EXPECT_EQ(wrapped.message(), "collection: save item: UNIQUE constraint failed: t.x");
  EXPECT_TRUE(IsUniqueConstraint(wrapped));
  EXPECT_EQ(ResultCode(wrapped), SQLITE_CONSTRAINT);
  // An extended code holds the primary one in its low byte: SQLITE_CONSTRAINT_UNIQUE is 2067 = 19
  // + 8 * 256, and 19 is SQLITE_CONSTRAINT. The unique, primary key and foreign key failures in
  // this test share 19 and differ only in the extended code.
  EXPECT_EQ(ExtendedResultCode(wrapped), SQLITE_CONSTRAINT_UNIQUE);

  auto pk = c->Exec(Context::Background(), "INSERT INTO p VALUES ('k')");
  ASSERT_FALSE(pk);
  EXPECT_TRUE(IsUniqueConstraint(wrap(pk.error(), "x")));
  EXPECT_EQ(ExtendedResultCode(pk.error()), SQLITE_CONSTRAINT_PRIMARYKEY);

  auto fk = c->Exec(Context::Background(), "INSERT INTO f VALUES ('zz')");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(IsUniqueConstraint(fk.error()));
  EXPECT_EQ(ExtendedResultCode(fk.error()), SQLITE_CONSTRAINT_FOREIGNKEY);

  // The same words without a result code behind them: the checks must go by the code, never by the
  // message.
  Error plain = Error::New("UNIQUE constraint failed: t.x");
  EXPECT_FALSE(IsUniqueConstraint(plain));
  EXPECT_EQ(ResultCode(plain), 0);
  EXPECT_EQ(ResultCode(Error()), 0);
  EXPECT_FALSE(IsBusy(wrapped));
}

TEST_F(SqliteTest, BusyAndReadOnlyCodes) {
  auto writer = open();
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  // Takes the write lock at once, without writing anything, and keeps it until the ROLLBACK below.
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "BEGIN IMMEDIATE"));

  auto other = Conn::Open({.filename = path(), .pragmas = {}});  // no busy timeout: fails at once
  ASSERT_TRUE(other);
  auto busy = (*other)->Exec(Context::Background(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsBusy(wrap(busy.error(), "write")));
  EXPECT_EQ(busy.error().message(), "database is locked");
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "ROLLBACK"));

  auto ro = Conn::Open({.filename = "file://" + path() + "?mode=ro",
                        .uri = true,
                        .readOnly = true,
                        .pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA query_only=1"}});
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(count(**ro), 0);
  auto write = (*ro)->Exec(Context::Background(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(ResultCode(write.error()), SQLITE_READONLY);
  EXPECT_EQ(count(*writer), 0);

  // Read-only mode doesn't create a missing file, so the open itself fails instead of giving an
  // empty database.
  auto missing = Conn::Open({.filename = "file://" + path("none.db") + "?mode=ro",
                             .uri = true,
                             .readOnly = true,
                             .pragmas = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(ResultCode(missing.error()), SQLITE_CANTOPEN);

  // query_only alone refuses writes on a read-write connection too.
  auto qo = Conn::Open({.filename = path(), .pragmas = {"PRAGMA query_only=1"}});
  ASSERT_TRUE(qo);
  EXPECT_FALSE((*qo)->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
}

// The failure hook hears every statement that failed with SQLite's error,
// a transaction's commit included, and nothing else: not a success, not a
// cancelled context's error.
TEST_F(SqliteTest, FailureHookHearsTheErrorsSQLiteGave) {
  // Declared before the connection, whose hook refers to it, so that it is destroyed after the
  // connection.
  std::vector<int> heard;
  auto conn =
      Conn::Open({.filename = path(),
                  .pragmas = {"PRAGMA busy_timeout=30000"},
                  .onFailure = [&heard](const Error& err) { heard.push_back(ResultCode(err)); }});
  ASSERT_TRUE(conn) << conn.error().message();
  Conn& c = **conn;
  ASSERT_TRUE(c.Exec(Context::Background(), "CREATE TABLE t(x INTEGER UNIQUE)"));
  ASSERT_TRUE(c.Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(heard.empty());

  // The two failures arise at different stages: the duplicate while the statement runs, the
  // missing table already when it is prepared. The hook hears both, in order.
  EXPECT_FALSE(c.Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(c.Exec(Context::Background(), "INSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(heard, (std::vector<int>{SQLITE_CONSTRAINT, SQLITE_ERROR}));

  // The statement never reaches SQLite, so the error is the context's own and the list stays at
  // two entries.
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  EXPECT_FALSE(c.Exec(cancelled.ctx, "INSERT INTO t VALUES (2)"));
  EXPECT_EQ(heard.size(), 2u);

  // A deferred foreign key breaks at the commit.
  ASSERT_TRUE(c.Exec(Context::Background(), "PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(
      c.Exec(Context::Background(),
             "CREATE TABLE child(p INTEGER REFERENCES t(x) DEFERRABLE INITIALLY DEFERRED)"));
  // No row of t has x = 7. The key is deferred, so the insert passes and the broken reference is
  // only found at COMMIT. SQLite then leaves the transaction open, and closing the connection at
  // the end of the test rolls it back.
  ASSERT_TRUE(c.Exec(Context::Background(), "BEGIN"));
  ASSERT_TRUE(c.Exec(Context::Background(), "INSERT INTO child VALUES (7)"));
  EXPECT_FALSE(c.Exec(Context::Background(), "COMMIT"));
  EXPECT_EQ(heard.back(), SQLITE_CONSTRAINT);
  EXPECT_EQ(heard.size(), 3u);
}

TEST_F(SqliteTest, BusyHandlerDecidesEachRetryAndThePragmaReplacesIt) {
  auto writer = open();
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "BEGIN IMMEDIATE"));
  auto other = Conn::Open({.filename = path(), .pragmas = {"PRAGMA busy_timeout=600000"}});
  ASSERT_TRUE(other);
  // Reads the timed wait now in force. It needs no lock, so it answers while the writer still
  // holds the database.
  auto timeout = [&] {
    int64_t ms = -1;
    EXPECT_FALSE(
        (*other)->QueryRow(Context::Background(), "PRAGMA busy_timeout", {}, [&](const Row& r) {
          ms = r.Int(0);
          return Error();
        }));
    return ms;
  };

  // Three retries, then busy: the ten-minute timeout no longer applies.
  std::vector<int> calls;
  (*other)->SetBusyHandler([&](int n) {
    calls.push_back(n);
    return n < 3;
  });
  EXPECT_EQ(timeout(), 0);
  auto busy = (*other)->Exec(Context::Background(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsBusy(busy.error()));
  // The argument counts earlier calls for the same lock: 0, 1 and 2 answer true and retry, 3
  // answers false and ends the wait. That makes three retries but four calls.
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3}));

  // The pragma brings the timed wait back and the handler is not called.
  ASSERT_FALSE((*other)->Query(Context::Background(), "PRAGMA busy_timeout=1", {},
                               [](const Row&) { return Error(); }));
  // The timed wait is now one millisecond, so the insert below fails almost at once although the
  // writer still holds its lock.
  EXPECT_EQ(timeout(), 1);
  EXPECT_FALSE((*other)->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(calls.size(), 4u);

  // Null: no wait at all.
  (*other)->SetBusyHandler(nullptr);
  EXPECT_FALSE((*other)->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(calls.size(), 4u);
  ASSERT_FALSE(writer->ExecScript(Context::Background(), "ROLLBACK"));
}

TEST_F(SqliteTest, PragmasRunAtOpen) {
  auto c = Conn::Open({.filename = path(),
                       .pragmas = {"PRAGMA busy_timeout=1234", "PRAGMA journal_mode=WAL",
                                   "PRAGMA foreign_keys=ON"}});
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    const char* pragma;
    std::string want;
  };
  for (const Case& tc : {Case{"PRAGMA busy_timeout", "1234"}, Case{"PRAGMA journal_mode", "wal"},
                         Case{"PRAGMA foreign_keys", "1"}}) {
    SCOPED_TRACE(tc.pragma);
    Error err = (*c)->QueryRow(Context::Background(), tc.pragma, {}, [&](const Row& r) {
      EXPECT_EQ(r.Text(0), tc.want);
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
  }

  auto bad = Conn::Open({.filename = path(), .pragmas = {"PRAGMA nonsense(("}});
  EXPECT_FALSE(bad);
}

TEST_F(SqliteTest, ContextCancelsStatements) {
  auto c = open();
  ASSERT_FALSE(c->ExecScript(Context::Background(), "CREATE TABLE t(x INTEGER)"));

  // An already-ended context fails before anything runs.
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  auto res = c->Exec(cancelled.ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  EXPECT_EQ(count(*c), 0);

  // A long statement is interrupted when its context ends and answers the
  // context's error; the connection stays usable.
  const char* forever =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n";
  // The recursion has no limit and max(i) needs every row, so the query never yields one. Only the
  // interrupt can end it, and without that the test would hang.
  auto timed = WithTimeout(Context::Background(), 50ms);
  Error err = c->QueryRow(timed.ctx, forever, {}, [](const Row&) { return Error(); });
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.message();

  auto manual = WithCancel(Context::Background());
  // The pause lets the query start, so that the cancel normally hits it while running. On a slow
  // machine the cancel may come first, and the error is the same.
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    manual.cancel();
  });
  err = c->QueryRow(manual.ctx, forever, {}, [](const Row&) { return Error(); });
  canceller.join();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();

  // A context that ends after its statement finished does not reach the next one.
  auto late = WithCancel(Context::Background());
  ASSERT_TRUE(c->Exec(late.ctx, "INSERT INTO t VALUES (1)"));
  // Cancels a context whose statement has finished. If its callback were still armed, it would
  // interrupt whatever the connection runs next.
  late.cancel();
  EXPECT_TRUE(c->Exec(Context::Background(), "INSERT INTO t VALUES (2)"));
  EXPECT_EQ(count(*c), 2);

  auto scriptCtx = WithCancel(Context::Background());
  scriptCtx.cancel();
  EXPECT_TRUE(Is(c->ExecScript(scriptCtx.ctx, "DELETE FROM t"), kErrCanceled));
  EXPECT_EQ(count(*c), 2);
}

// The pool has a single connection, which makes leaks visible: a transaction that ended without
// giving it back would block the next call on db_.
class TxTest : public SqliteTest {
 protected:
  void SetUp() override {
    // Must come first, as the pool's file name is built from the directory this creates.
    SqliteTest::SetUp();
    db_ = pool(1);
    ASSERT_TRUE(db_->Exec(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  }
  std::unique_ptr<Pool> db_;
};

TEST_F(TxTest, CommitKeepsAndDestructionRollsBack) {
  {
    auto tx = db_->Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
    // The transaction sees its own uncommitted row. The count has to go through tx: asking db_
    // here would wait for the connection that tx itself holds.
    EXPECT_EQ(count(*tx), 1);
  }
  EXPECT_EQ(count(*db_), 0);

  auto tx = db_->Begin(Context::Background(), true);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(tx->done());
  // tx is still in scope, so this also shows that Commit hands the connection back itself and
  // doesn't leave that to the destructor.
  EXPECT_EQ(count(*db_), 1);

  // Once done: commit and statements answer kErrTxDone; rollback is harmless.
  Error again = tx->Commit();
  EXPECT_TRUE(Is(again, kErrTxDone));
  EXPECT_EQ(again.message(), "sql: transaction has already been committed or rolled back");
  EXPECT_TRUE(Is(tx->Exec(Context::Background(), "INSERT INTO t VALUES (2)").error(), kErrTxDone));
  EXPECT_FALSE(tx->Rollback());
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(count(*db_), 1);
}

TEST_F(TxTest, RollbackUndoesAndFreesTheConnection) {
  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(tx->Rollback());
  EXPECT_FALSE(tx->Rollback());
  EXPECT_TRUE(Is(tx->Commit(), kErrTxDone));
  // The one connection of the pool is free again.
  EXPECT_EQ(count(*db_), 0);

  // Moving a transaction keeps one owner of it.
  auto first = db_->Begin(Context::Background());
  ASSERT_TRUE(first);
  // The moved-from handle stays in scope to the end of the test. It must no longer own the
  // transaction, or its destruction would act on one that moved has already committed.
  Tx moved = std::move(*first);
  ASSERT_TRUE(moved.Exec(Context::Background(), "INSERT INTO t VALUES (5)"));
  ASSERT_FALSE(moved.Commit());
  EXPECT_EQ(count(*db_), 1);
}

TEST_F(TxTest, EndedContextRollsBack) {
  auto c = WithCancel(Context::Background());
  auto tx = db_->Begin(c.ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(c.ctx, "INSERT INTO t VALUES (1)"));
  // Cancelling runs no SQL on its own. The insert stays pending until the next call on tx notices
  // the ended context and rolls back.
  c.cancel();
  // Statements given another context still answer the transaction's end.
  auto res = tx->Exec(Context::Background(), "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  EXPECT_TRUE(tx->done());
  // The cause sticks: a transaction ended by its context goes on answering kErrCanceled, not
  // kErrTxDone. Rollback alone reports no error, because what it asks for has already happened.
  EXPECT_TRUE(Is(tx->Commit(), kErrCanceled));
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(count(*db_), 0);

  // Commit on a cancelled transaction rolls back instead.
  auto c2 = WithCancel(Context::Background());
  auto tx2 = db_->Begin(c2.ctx);
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(tx2->Exec(c2.ctx, "INSERT INTO t VALUES (3)"));
  c2.cancel();
  EXPECT_TRUE(Is(tx2->Commit(), kErrCanceled));
  EXPECT_EQ(count(*db_), 0);

  // A transaction's context interrupts a statement running in it.
  // Long enough for the begin to run first on a busy machine; the statement
  // then runs until the deadline ends it.
  auto c3 = WithTimeout(Context::Background(), 2s);
  auto tx3 = db_->Begin(c3.ctx);
  ASSERT_TRUE(tx3);
  // The statement's own context never ends, so only the transaction's deadline can stop it.
  Error err = tx3->QueryRow(
      Context::Background(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n", {},
      [](const Row&) { return Error(); });
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.message();
  EXPECT_TRUE(tx3->done());

  auto ended = WithCancel(Context::Background());
  ended.cancel();
  EXPECT_TRUE(Is(db_->Begin(ended.ctx).error(), kErrCanceled));
  // The refused Begin neither lost the pool's connection nor opened another.
  EXPECT_EQ(db_->openCount(), 1);
}

TEST_F(SqliteTest, HookRunsBeforeEachStatementButNotTransactionControl) {
  std::atomic<int> calls{0};
  auto db = pool(2, 2, [&](const Context&) { calls++; });
  auto noop = [](const Row&) { return Error(); };
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  ASSERT_FALSE(db->Query(Context::Background(), "SELECT x FROM t", {}, noop));
  EXPECT_TRUE(Is(db->QueryRow(Context::Background(), "SELECT x FROM t", {}, noop), kErrNoRows));
  // One call each for Exec, Query and QueryRow. The hook runs before the statement, so the
  // QueryRow that finds no row counts too.
  EXPECT_EQ(calls.load(), 3);

  calls = 0;
  {
    auto tx = db->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
    ASSERT_FALSE(tx->Query(Context::Background(), "SELECT x FROM t", {}, noop));
    ASSERT_FALSE(tx->QueryRow(Context::Background(), "SELECT x FROM t", {}, noop));
    ASSERT_FALSE(tx->Commit());
  }
  // Three statements, three calls: BEGIN and COMMIT add nothing, or this would be 5.
  EXPECT_EQ(calls.load(), 3);

  calls = 0;
  {
    auto held = db->Acquire(Context::Background());
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Exec(Context::Background(), "DELETE FROM t"));
    ASSERT_FALSE(held->Query(Context::Background(), "SELECT x FROM t", {}, noop));
  }
  ASSERT_FALSE(db->Ping(Context::Background()));
  // Only the Exec and the Query on the held connection count. Acquire and Ping don't call the
  // hook.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(SqliteTest, StatementFaultFailsOnlyTheStatementsItChooses) {
  auto db = pool(2);
  const Context bg = Context::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t(x INTEGER)"));
  const Error boom = Error::New("database is locked");
  std::vector<std::string> asked;
  // Records each text it is asked about and fails those containing "FROM t". The inserts and BEGIN
  // don't match and run as usual.
  const Context faulty = WithStatementFault(bg, [&](std::string_view sql) {
    asked.emplace_back(sql);
    return sql.find("FROM t") != std::string_view::npos ? boom : Error();
  });
  auto noop = [](const Row&) { return Error(); };

  // The chosen statement fails unrun; others on the same context run.
  EXPECT_TRUE(Is(db->QueryRow(faulty, "SELECT x FROM t", {}, noop), boom));
  ASSERT_TRUE(db->Exec(faulty, "INSERT INTO t VALUES (1)"));
  {
    auto tx = db->Begin(faulty);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(Is(tx->Exec(faulty, "DELETE FROM t").error(), boom));
    ASSERT_TRUE(tx->Exec(faulty, "INSERT INTO t VALUES (2)"));
    ASSERT_FALSE(tx->Commit());
  }
  // A child context keeps the fault; a context without one is never asked.
  const Context child = WithCancel(faulty).ctx;
  EXPECT_TRUE(Is(db->Exec(child, "DELETE FROM t").error(), boom));
  // The helper's own text contains "FROM t" too, but it runs on a plain context and so is neither
  // failed nor recorded. Both inserted rows are there because neither DELETE ran.
  EXPECT_EQ(count(*db), 2);
  EXPECT_EQ(asked, (std::vector<std::string>{"SELECT x FROM t", "INSERT INTO t VALUES (1)", "BEGIN",
                                             "DELETE FROM t", "INSERT INTO t VALUES (2)",
                                             "DELETE FROM t"}));
}

TEST_F(SqliteTest, CommitHookCountsWriteTransactionsOnly) {
  std::atomic<int> commits{0};
  PoolOptions opts;
  opts.conn.filename = path();
  opts.conn.pragmas = {"PRAGMA journal_mode=WAL"};
  opts.conn.onCommit = [&] { commits++; };
  auto db = Pool::Create(std::move(opts));
  auto noop = [](const Row&) { return Error(); };
  const Context bg = Context::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t(x INTEGER)"));
  // Later checks are relative to this value, so they don't depend on how many commits the setup
  // makes.
  const int base = commits.load();  // the schema and the journal mode
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(commits.load(), base + 1);

  // Reads, read transactions and rolled-back writes commit nothing.
  ASSERT_FALSE(db->Query(bg, "SELECT x FROM t", {}, noop));
  {
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->Query(bg, "SELECT x FROM t", {}, noop));
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto tx = db->Begin(bg, true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (2)"));
    ASSERT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(commits.load(), base + 1);

  // One transaction of several writes is one commit.
  {
    auto tx = db->Begin(bg, true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->Exec(bg, "INSERT INTO t VALUES (4)"));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(commits.load(), base + 2);
  // The rows 1, 3 and 4; row 2 was rolled back.
  EXPECT_EQ(count(*db), 3);
}

TEST_F(SqliteTest, WalHookReportsTheLogAndLeavesCheckpointsToTheCaller) {
  std::vector<int> pages;
  ConnOptions opts;
  opts.filename = path();
  // A pragma asking for a checkpoint after every page does not count once
  // the hook is set: the log keeps every commit until the caller checkpoints.
  opts.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=1"};
  opts.onWalCommit = [&](int n) { pages.push_back(n); };
  auto opened = Conn::Open(opts);
  ASSERT_TRUE(opened) << opened.error().message();
  Conn& db = **opened;
  const Context bg = Context::Background();
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t(x BLOB)"));
  // Each blob of 8192 bytes adds pages to the log, so the reported sizes must rise strictly. A
  // checkpoint in between could let the log start over and break that. With the CREATE TABLE this
  // makes six write transactions.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db.Exec(bg, "INSERT INTO t VALUES (zeroblob(8192))"));
  }
  ASSERT_EQ(pages.size(), 6u);  // each write transaction once, reads never
  for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_GT(pages[i], pages[i - 1]) << i;

  auto checkpoint = [&](std::string_view sql) {
    std::vector<int64_t> out;
    Error err = db.QueryRow(bg, sql, {}, [&](const Row& r) {
      out = {r.Int(0), r.Int(1), r.Int(2)};  // busy, log pages, checkpointed pages
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  // Not busy, and as many pages copied as the log holds: everything has reached the database file.
  EXPECT_EQ(checkpoint("PRAGMA wal_checkpoint(PASSIVE)"),
            (std::vector<int64_t>{0, pages.back(), pages.back()}));
  // With the whole log copied, the next write starts the log over.
  ASSERT_TRUE(db.Exec(bg, "INSERT INTO t VALUES (1)"));
  // Compares the log after the small insert with its size before the checkpoint: the log was
  // reused from its start instead of growing further.
  EXPECT_LT(pages.back(), pages[pages.size() - 2]);
  int64_t automatic = -1;
  ASSERT_FALSE(db.QueryRow(bg, "PRAGMA wal_autocheckpoint", {}, [&](const Row& r) {
    automatic = r.Int(0);
    return Error();
  }));
  EXPECT_EQ(automatic, 0);
}

// Waits until n callers wait for a free connection of db; the deadline
// only guards a hang.
void waitUntilWaiting(Pool& db, int n) {
  const auto deadline = Context::Clock::now() + 120s;
  // Leaves the loop at n or more, so the equality check below also catches one waiter too many. A
  // failed ASSERT returns from this helper only, and the calling test goes on.
  while (db.waitingForTest() < n && Context::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(db.waitingForTest(), n) << "callers waiting for a connection";
}

TEST_F(SqliteTest, PoolLimitMakesCallersWait) {
  auto db = pool(1);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  auto held = db->Acquire(Context::Background());
  ASSERT_TRUE(held);
  EXPECT_EQ(db->openCount(), 1);

  // A waiter whose context ends gives up with the context's error.
  auto timed = WithTimeout(Context::Background(), 30ms);
  auto res = db->Exec(timed.ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrDeadlineExceeded));

  auto cancelled = WithCancel(Context::Background());
  std::atomic<bool> gaveUp{false};
  std::thread waiter([&] {
    // Blocks inside the pool, because the one connection is held by the main thread. Only the
    // cancel can end the wait.
    Error err = db->Ping(cancelled.ctx);
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
    gaveUp = true;
  });
  waitUntilWaiting(*db, 1);
  // The waiter is registered at this point, so a false flag means that it is really blocked and
  // not merely late to start.
  EXPECT_FALSE(gaveUp.load());
  cancelled.cancel();
  waiter.join();

  // A waiter gets the connection once it comes back.
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    auto r = db->Exec(Context::Background(), "INSERT INTO t VALUES (2)");
    EXPECT_TRUE(r) << r.error().message();
    finished = true;
  });
  waitUntilWaiting(*db, 1);
  EXPECT_FALSE(finished.load()) << "ran beside a held connection with maxOpen 1";
  { PooledConn release = std::move(*held); }
  // The inner block above took over the handle and destroyed it at its closing brace, which gave
  // the connection back. Otherwise the writer would wait for good and this join would never
  // return.
  writer.join();
  EXPECT_TRUE(finished.load());
  // Only the row 2: the insert that timed out while waiting never ran.
  EXPECT_EQ(count(*db), 1);
}

TEST_F(SqliteTest, ClosedPoolRefusesWork) {
  auto db = pool(2, 0);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  EXPECT_EQ(db->openCount(), 0) << "maxIdle 0 keeps no idle connection";
  auto held = db->Acquire(Context::Background());
  ASSERT_TRUE(held);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  // The held connection still works until it is given back, then closes.
  EXPECT_TRUE(held->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  { PooledConn gone = std::move(*held); }
  EXPECT_EQ(db->openCount(), 0);
  auto res = db->Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrClosed));
  EXPECT_EQ(res.error().message(), "sql: database is closed");
  EXPECT_TRUE(Is(db->Begin(Context::Background()).error(), kErrClosed));
  EXPECT_TRUE(Is(db->Ping(Context::Background()), kErrClosed));
}

// Eight threads share four connections, so callers must wait both for a free connection and for
// SQLite's single write lock. Each thread holds at most one connection at a time. If threads asked
// for a second while keeping the first, all four could end up held by waiting threads.
TEST_F(SqliteTest, ManyThreadsShareOnePool) {
  auto db = pool(4);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t(x INTEGER)"));
  constexpr int kThreads = 8;
  constexpr int kWrites = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Alternates single inserts with explicit transactions, so both ways of taking and
        // returning a connection get mixed. The values never repeat: thread 3 at i = 7 writes 307.
        if (i % 2 == 0) {
          if (!db->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {t * kWrites + i})) {
            failures++;
          }
        } else {
          auto tx = db->Begin(Context::Background(), true);
          // The last term has the opposite sense: Commit answers an Error, which is true when the
          // commit failed.
          if (!tx ||
              !tx->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {t * kWrites + i}) ||
              tx->Commit()) {
            failures++;
          }
        }
        // The thread has just committed a row and nothing is ever deleted, so any connection must
        // see at least one.
        if (count(*db) < 1) failures++;
        if (db->openCount() > 4) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*db), kThreads * kWrites);
}

}  // namespace
}  // namespace orvane::base::sqlite

namespace orvane::base::sqlite {
namespace {

TEST(SqliteTextFunctionTest, RegisteredOnEveryPooledConnection) {
  PoolOptions opts;
  // Each connection to ":memory:" has a database of its own. The table and index below land in the
  // same one because calls made one after another reuse the idle connection.
  opts.conn.filename = ":memory:";
  opts.conn.functions = {{"shout", [](std::string_view s) { return std::string(s) + "!"; }}};
  auto pool = Pool::Create(std::move(opts));
  struct Case {
    std::string sql, want;
  };
  // An integer argument reaches the function as the text "12", and empty text still counts as a
  // value. For NULL the result is NULL, which COALESCE makes visible; a plain read would show it
  // as "".
  for (const Case& c :
       {Case{"SELECT shout('hi')", "hi!"}, Case{"SELECT shout(12)", "12!"},
        Case{"SELECT shout('')", "!"}, Case{"SELECT COALESCE(shout(NULL), 'null')", "null"}}) {
    SCOPED_TRACE(c.sql);
    std::string got;
    Error err = pool->QueryRow(Context::Background(), c.sql, {}, [&](const Row& r) {
      got = r.Text(0);
      return Error();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want);
  }
  // Usable in an index expression: the function is deterministic.
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t(x TEXT)"));
  EXPECT_TRUE(pool->Exec(Context::Background(), "CREATE INDEX t_shout ON t(shout(x))"));
}

// The prefix counts of the rows of a full-text query, as the table's
// tokenizer splits the words and the texts: unindexed columns count
// nothing, a missing word gives NULL and a word of two tokens "?".
TEST(SqliteFtsPrefixCountsTest, CountsTheTokensEachWordBegins) {
  PoolOptions opts;
  opts.conn.filename = ":memory:";
  opts.conn.ftsPrefixCountsFunction = "counts";
  auto pool = Pool::Create(std::move(opts));
  const Context ctx = Context::Background();
  ASSERT_TRUE(pool->Exec(ctx,
                         "CREATE VIRTUAL TABLE f USING fts5(id UNINDEXED, a, b, "
                         "tokenize = 'unicode61 remove_diacritics 2')"));
  // Row 1 has 2 tokens in a and 4 in b, row 2 has one in each. If the unindexed id counted, its
  // "bench bench" would raise row 1 to 8 tokens.
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO f(rowid, id, a, b) VALUES "
                              "(1, 'bench bench', 'Bench Artist', 'benches of the artist'), "
                              "(2, 'x', 'Écho', 'other')"));
  // Each match picks a single row. For "bench\nart", bench begins Bench and benches, and art
  // begins Artist and artist, hence "2 8 6 2 2". In row 2, echo finds Écho because the tokenizer
  // drops the accent, and OTH finds other because it folds case. The word x stands only in the
  // unindexed id, so its count is 0 and the answer NULL, while an-art splits into two tokens and
  // gives "?".
  struct Case {
    std::string match, words, want;
  };
  // The rows of 6 and of 2 tokens, in a table of 8.
  for (const Case& c : {Case{"artist", "bench\nart", "2 8 6 2 2"}, Case{"artist", "the", "2 8 6 1"},
                        Case{"other", "echo\nOTH", "2 8 2 1 1"}, Case{"bench", "bench\nzz", "<null>"},
                        Case{"other", "x", "<null>"}, Case{"bench", "bench\nan-art", "?"}}) {
    SCOPED_TRACE(c.words);
    std::string got;
    Error err = pool->QueryRow(ctx, "SELECT counts(f, ?) FROM f WHERE f MATCH ?",
                               {c.words, c.match}, [&](const Row& r) {
                                 // Text reads NULL as "", so NULL gets a mark of its own to tell
                                 // it from an empty answer.
                                 got = r.IsNull(0) ? "<null>" : r.Text(0);
                                 return Error();
                               });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orvane::base::sqlite
