// A thin RAII layer over the SQLite C API: connections, prepared statements
// cached per connection, typed binding and row reads, transactions that roll
// back unless committed, and a pool with a fixed connection limit.
//
// Every value reaches SQL as a bound argument; SQL text is never assembled
// from input. Contexts cancel running statements (sqlite3_interrupt) and a
// transaction whose context ends is rolled back.
//
// Thread safety: Pool is safe from any thread. Conn, Tx and PooledConn are
// used by one thread at a time (the one that holds them).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::base::sqlite {

// "sql: no rows in result set": a single-row query found nothing.
extern const Error kErrNoRows;
// "sql: transaction has already been committed or rolled back".
extern const Error kErrTxDone;
// "sql: database is closed": the pool was closed.
extern const Error kErrClosed;

// The primary and extended SQLite result codes a failed call carried, or 0
// when err did not come from SQLite. They survive wrapping.
int ResultCode(const Error& err);
int ExtendedResultCode(const Error& err);
bool IsUniqueConstraint(const Error& err);  // SQLITE_CONSTRAINT_UNIQUE / _PRIMARYKEY
bool IsBusy(const Error& err);              // SQLITE_BUSY / SQLITE_LOCKED
// True when the database itself could not do the work: err carries a
// SQLite result code other than a constraint's (a full disk, an I/O error,
// a busy or corrupt database, ...), or is kErrClosed. A constraint the
// statement broke, kErrNoRows and errors that did not come from SQLite
// answer false.
bool IsDatabaseFailure(const Error& err);

// Where SQLite makes its temporary files (the sorts of index builds and
// large queries) in this process: dir, or its own choice for "" (the
// directory named by SQLITE_TMPDIR or TMPDIR, else /var/tmp, /usr/tmp or
// /tmp). Answers the directory set before ("" for SQLite's choice).
// Process-wide: call it only while no other thread uses SQLite (a
// command-line build before and after its work).
std::string SetTempDirectory(const std::string& dir);

struct Blob {
  std::string bytes;
};

// One bound argument: NULL, integer, real, text or blob. Booleans bind as
// 1 and 0; an empty optional binds NULL.
class Arg {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  Arg() = default;                                            // NULL
  Arg(std::nullptr_t) {}                                      // NOLINT
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}                     // NOLINT
  Arg(int v) : v_(int64_t{v}) {}                              // NOLINT
  Arg(long v) : v_(int64_t{v}) {}                             // NOLINT
  Arg(long long v) : v_(int64_t{v}) {}                        // NOLINT
  Arg(unsigned v) : v_(int64_t{v}) {}                         // NOLINT
  Arg(unsigned long v) : v_(static_cast<int64_t>(v)) {}       // NOLINT
  Arg(unsigned long long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(double v) : v_(v) {}                                    // NOLINT
  Arg(const char* v) : v_(std::string(v)) {}                  // NOLINT
  Arg(std::string_view v) : v_(std::string(v)) {}             // NOLINT
  Arg(std::string v) : v_(std::move(v)) {}                    // NOLINT
  Arg(Blob v) : v_(std::move(v)) {}                           // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Arg(*v);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::vector<Arg>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// The current row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;                // NULL reads 0
  double Double(int i) const;              // NULL reads 0
  bool Bool(int i) const;                  // non-zero integer
  std::string Text(int i) const;           // NULL reads ""
  std::string_view TextView(int i) const;  // valid until the next step
  std::string BlobBytes(int i) const;
  std::optional<std::string> OptText(int i) const;  // NULL reads nullopt
  std::optional<int64_t> OptInt(int i) const;
  std::optional<double> OptDouble(int i) const;

 private:
  sqlite3_stmt* st_;
};

using RowFunc = std::function<Error(const Row&)>;

// Hook called with the statement's context before each statement runs
// (Exec, Query, QueryRow); the catalogue's query counter rides on it.
using StatementHook = std::function<void(const Context&)>;

// A test seam beside the hook: a context made by WithStatementFault carries
// fault, which each statement run on that context or a child of it (Exec,
// Query and QueryRow of any executor, and Begin's BEGIN; not scripts, COMMIT
// or ROLLBACK) asks first with its SQL text. An error that fault answers
// fails the statement unrun, as a database failure would. No production code
// makes such a context; tests use it to fail one chosen statement.
using StatementFault = std::function<Error(std::string_view sql)>;
Context WithStatementFault(const Context& ctx, StatementFault fault);

// Anything that runs statements: a pool, a transaction or a held connection.
// Each call runs exactly one statement (text with a second statement is an
// error; scripts go through Conn::ExecScript). A context that is already
// done fails the call before it runs; one that ends while the statement
// runs interrupts it and the call answers the context's error. SQLite's own
// failures read as its message ("UNIQUE constraint failed: t.x") and carry
// the result codes (ResultCode).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                                  const Args& args = {}) = 0;
  // Calls fn for each row; an error from fn stops the query and is returned.
  virtual Error Query(const Context& ctx, std::string_view sql, const Args& args,
                      const RowFunc& fn) = 0;
  // Calls fn for the first row only; kErrNoRows when there is none. A
  // statement that writes (INSERT ... RETURNING) still runs to its end:
  // every change it makes is done, and committed when no transaction is
  // open, before the call answers, and a failure of either is its error.
  virtual Error QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                         const RowFunc& fn) = 0;
};

// A deterministic SQL function of one text argument, registered on every
// connection opened with it: NULL gives NULL, any other value is read as
// text (UTF-8) and replaced by what fn answers. fn must be safe from any
// thread and must not use the connection.
struct TextFunction {
  std::string name;
  std::function<std::string(std::string_view)> fn;
};

struct ConnOptions {
  std::string filename;  // a path, ":memory:", or a "file:" URI when uri is set
  bool uri = false;
  bool readOnly = false;
  // Statements run in order right after the connection opens, e.g.
  // "PRAGMA busy_timeout=30000".
  std::vector<std::string> pragmas;
  // Called whenever a write transaction of the connection is about to
  // commit (on the committing thread; it must not use the connection).
  std::function<void()> onCommit;
  // Called after a write transaction of the connection committed to a
  // write-ahead log, with the number of pages the log now holds (on the
  // committing thread; it must not use the connection). Setting it turns
  // SQLite's automatic checkpoint off for the connection: the caller then
  // checkpoints the log itself ("PRAGMA wal_checkpoint(...)").
  std::function<void(int pages)> onWalCommit;
  // Called with the error whenever a statement run on the connection
  // (Exec, Query, QueryRow, a transaction's COMMIT) fails with an error
  // SQLite gave (on the failing thread; it must not use the connection).
  std::function<void(const Error&)> onFailure;
  // Registered right after the connection opens, before the pragmas.
  std::vector<TextFunction> functions;
  // When set, an FTS5 auxiliary function of this name is registered too:
  // name(table, words), words a text of words separated by '\n'. For the
  // current row of a full-text query (MATCH) it answers "<rows> <tokens> <row tokens> <n1> ... <nk>":
  // the table's row count and token count, the row's token count (all
  // indexed columns), and for each word how many of the row's tokens begin
  // with the word's token, as the table's tokenizer splits both; NULL when
  // one of the counts is 0, and "?" when a word is not exactly one token.
  std::string ftsPrefixCountsFunction;
};

// One SQLite connection. Move-only; closes on destruction.
class Conn : public Executor {
 public:
  static Result<std::unique_ptr<Conn>> Open(const ConnOptions& opts);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Error Query(const Context& ctx, std::string_view sql, const Args& args,
              const RowFunc& fn) override;
  Error QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                 const RowFunc& fn) override;
  // Runs a script of several statements without arguments.
  Error ExecScript(const Context& ctx, std::string_view sql);

  // Finalizes the cached statements and closes the connection; the error
  // of the close (destruction closes too, without one). Later calls answer
  // kErrClosed.
  Error Close();

  void SetStatementHook(StatementHook hook) { hook_ = std::move(hook); }
  // Replaces the connection's busy wait: whenever a statement finds the
  // database locked, handler is called with the number of its earlier
  // calls for that lock; it does the waiting itself and answers true to try
  // again, false to fail the statement as busy. Null: no wait at all.
  // While a handler is set "PRAGMA busy_timeout" reads 0; setting that
  // pragma puts SQLite's timed wait back in the handler's place.
  void SetBusyHandler(std::function<bool(int calls)> handler);
  bool InTransaction() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Pool;
  friend class Tx;
  struct CachedStmt;
  struct Interrupt;  // shared with context callbacks that may outlive a run
  struct Lease;      // one statement handed to a run
  explicit Conn(sqlite3* db);
  Result<Lease> Prepare(std::string_view sql);
  // Resets the statement and hands it back; the reset's error (a commit
  // that failed as the statement ended) is returned.
  Error Release(const Lease& lease);
  // Runs one statement. txCtx, when set, also interrupts it (the context of
  // the transaction the statement belongs to). The hook is not called here.
  Error Run(const Context& ctx, const Context* txCtx, std::string_view sql, const Args& args,
            const RowFunc* fn, bool single, ExecResult* res);
  // Steps a prepared, bound statement to its end, with cancellation armed
  // for ctx and txCtx. When single, fn sees the first row only, and a
  // statement that only reads stops there; one that writes still runs to
  // its end, so that its changes and its commit are done and their errors
  // returned.
  Error Step(const Context& ctx, const Context* txCtx, sqlite3_stmt* st, const RowFunc* fn,
             bool single, ExecResult* res);

  sqlite3* db_;
  StatementHook hook_;
  std::function<bool(int calls)> busy_;  // SQLite holds its address while set
  std::function<void()> onCommit_;
  std::function<void(const Error&)> onFailure_;
  std::function<void(int pages)> onWalCommit_;
  // The prepared statements, most recently used last, and the same by SQL
  // text (the keys view the texts the list holds).
  std::list<CachedStmt> cache_;
  std::unordered_map<std::string_view, std::list<CachedStmt>::iterator> index_;
  std::shared_ptr<Interrupt> interrupt_;
};

// One statement prepared on a connection and run many times by its holder:
// bind the values, Exec (step to its end, then reset), bind again. For
// bulk loads, where the per-call costs of Exec on a connection (the cache
// look-up, the argument copies, arming cancellation) outweigh the
// statement itself: Exec takes no context, and its holder checks its own
// between rows. Bound text and blobs are not copied and must stay valid
// until Exec returns. The statement must be destroyed before its
// connection closes. Used by one thread at a time. Move-only.
class Stmt {
 public:
  static Result<Stmt> Prepare(Conn& conn, std::string_view sql);
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Parameters count from 1; a bad index is Exec's error.
  void BindNull(int i);
  void BindInt(int i, int64_t v);
  void BindDouble(int i, double v);
  void BindText(int i, std::string_view v);
  // The number of parameters of the statement.
  int ParamCount() const;
  // Steps the statement to its end and resets it (the bound values stay
  // bound); its rows are not read. The first bind failure since the last
  // Exec fails the call unrun.
  Result<ExecResult> Exec();

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void noteBind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int bindRc_ = 0;  // the first failed bind's code since the last Exec
};

class Pool;

// A connection held from a pool until destroyed (a dedicated connection).
class PooledConn : public Executor {
 public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) noexcept;
  ~PooledConn() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Error Query(const Context& ctx, std::string_view sql, const Args& args,
              const RowFunc& fn) override;
  Error QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                 const RowFunc& fn) override;
  Conn& conn() { return *conn_; }

 private:
  friend class Pool;
  PooledConn(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A transaction on one pooled connection. Rolled back on destruction unless
// committed; once done every call answers kErrTxDone (a second Rollback is
// harmless and answers no error). When the context given to Begin ends, the
// running statement is interrupted, and the transaction is rolled back by
// the next call on it (or its destruction, whichever comes first); that
// call and every later one answer the context's error (Rollback answers no
// error).
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Error Query(const Context& ctx, std::string_view sql, const Args& args,
              const RowFunc& fn) override;
  Error QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                 const RowFunc& fn) override;
  Error Commit();
  Error Rollback();
  bool done() const;

  struct State;

 private:
  friend class Pool;
  explicit Tx(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct PoolOptions {
  ConnOptions conn;
  int maxOpen = 4;  // connections open at once; callers wait for a free one
  int maxIdle = 4;  // idle connections kept
  StatementHook onStatement;
};

// A pool of connections to one database. Safe from any thread.
class Pool : public Executor {
 public:
  // Opens no connection yet; the first statement does.
  static std::unique_ptr<Pool> Create(PoolOptions opts);
  ~Pool() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Error Query(const Context& ctx, std::string_view sql, const Args& args,
              const RowFunc& fn) override;
  Error QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                 const RowFunc& fn) override;

  // Begins a deferred transaction ("BEGIN"), or "BEGIN IMMEDIATE".
  Result<Tx> Begin(const Context& ctx, bool immediate = false);
  // Holds one connection until the returned handle is destroyed.
  Result<PooledConn> Acquire(const Context& ctx);
  // Opens (or reuses) one connection and runs a trivial statement.
  Error Ping(const Context& ctx);
  // Closes idle connections now and the others as they are returned; later
  // statements answer kErrClosed. Returns the first close error, on every
  // call. Transactions and held connections must end before the pool is
  // destroyed.
  Error Close();

  int maxOpen() const { return opts_.maxOpen; }
  int openCount();
  // The callers waiting now for a free connection (for tests).
  int waitingForTest();

 private:
  friend class PooledConn;
  friend class Tx;
  struct Waiter;  // one caller waiting for a free connection
  explicit Pool(PoolOptions opts) : opts_(std::move(opts)) {}
  Result<std::unique_ptr<Conn>> Take(const Context& ctx);
  void Give(std::unique_ptr<Conn> conn);
  void WakeWaitersLocked();
  void WakeOneWaiterLocked();

  PoolOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;       // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int open_ = 0;                                  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  Error closeErr_;                                // guarded by mu_
};

}  // namespace orvane::base::sqlite
