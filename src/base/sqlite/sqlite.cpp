#include "base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace orvane::base::sqlite {

const Error kErrNoRows = Error::Sentinel("sql: no rows in result set");
const Error kErrTxDone =
    Error::Sentinel("sql: transaction has already been committed or rolled back");
const Error kErrClosed = Error::Sentinel("sql: database is closed");

namespace {

// The optimisation bit of SQLite's Bloom filters (SQLITE_BloomFilter in its
// sources), for SQLITE_TESTCTRL_OPTIMIZATIONS, which takes the bits to turn
// off.
constexpr int kNoBloomFilter = 0x00080000;

// Prepared statements kept per connection; the least recently used idle one
// is finalized when a new statement needs the room.
constexpr size_t kStatementCacheSize = 512;
// Virtual-machine steps between two checks of the cancellation flag.
constexpr int kProgressSteps = 1000;

// Result codes ride on the error chain: every SQLite error is wrapped around
// one sentinel per extended result code, so the code survives any number of
// wrap() prefixes and is found again by identity.
class CodeTable {
 public:
  static CodeTable& Get() {
    static CodeTable* table = new CodeTable();  // lives for the process
    return *table;
  }

  Error SentinelFor(int extended) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [code, err] : entries_) {
      if (code == extended) return err;
    }
    Error err = Error::Sentinel(fmt::format("sqlite result code {}", extended));
    entries_.emplace_back(extended, err);
    return err;
  }

  int CodeOf(const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Error e = err; e; e = e.cause()) {
      for (const auto& [code, sentinel] : entries_) {
        if (e == sentinel) return code;
      }
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, Error>> entries_;  // guarded by mu_
};

Error codeError(int extended, std::string message) {
  return Error::Wrapped(CodeTable::Get().SentinelFor(extended), std::move(message));
}

// The error of the last failed call on db, read as SQLite's own message.
Error dbError(sqlite3* db, int rc) {
  int extended = rc;
  std::string msg;
  if (db != nullptr) {
    int last = sqlite3_extended_errcode(db);
    if ((last & 0xff) == (rc & 0xff)) extended = last;
    msg = sqlite3_errmsg(db);
  }
  if (msg.empty() || msg == "not an error") msg = sqlite3_errstr(rc);
  return codeError(extended, std::move(msg));
}

// The key of the statement fault in a context: only this file knows it.
const char statementFaultKey = 0;

// The error the context's statement fault answers for sql, if it carries one.
Error statementFault(const Context& ctx, std::string_view sql) {
  auto fault = ctx.Value<StatementFault>(&statementFaultKey);
  return fault && *fault ? (*fault)(sql) : Error();
}

bool onlySeparators(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

int ExtendedResultCode(const Error& err) { return err ? CodeTable::Get().CodeOf(err) : 0; }
Context WithStatementFault(const Context& ctx, StatementFault fault) {
  return WithValue(ctx, &statementFaultKey, std::make_shared<StatementFault>(std::move(fault)));
}

int ResultCode(const Error& err) { return ExtendedResultCode(err) & 0xff; }

bool IsUniqueConstraint(const Error& err) {
  int code = ExtendedResultCode(err);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool IsBusy(const Error& err) {
  int code = ResultCode(err);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool IsDatabaseFailure(const Error& err) {
  if (base::Is(err, kErrClosed)) return true;
  const int code = ResultCode(err);
  return code != SQLITE_OK && code != SQLITE_CONSTRAINT;
}

// --- Row ---

int Row::ColumnCount() const { return sqlite3_column_count(st_); }
std::string Row::ColumnName(int i) const {
  const char* name = sqlite3_column_name(st_, i);
  return name ? name : "";
}
bool Row::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int64_t Row::Int(int i) const { return sqlite3_column_int64(st_, i); }
double Row::Double(int i) const { return sqlite3_column_double(st_, i); }
bool Row::Bool(int i) const { return sqlite3_column_int64(st_, i) != 0; }

std::string_view Row::TextView(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}
std::string Row::Text(int i) const { return std::string(TextView(i)); }

std::string Row::BlobBytes(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

std::optional<std::string> Row::OptText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}
std::optional<int64_t> Row::OptInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}
std::optional<double> Row::OptDouble(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Double(i);
}

// --- Conn ---

struct Conn::CachedStmt {
  std::string sql;
  sqlite3_stmt* st = nullptr;
  bool inUse = false;
};

// Cancellation state of one connection. Context callbacks hold it by
// shared_ptr, so a callback that fires late never touches a freed object;
// the generation keeps a late callback of an earlier run from cancelling a
// later one.
struct Conn::Interrupt {
  std::mutex mu;
  sqlite3* db = nullptr;               // guarded by mu; null once closed
  int active = 0;                      // runs in progress; guarded by mu
  uint64_t generation = 0;             // guarded by mu
  std::atomic<bool> cancelled{false};  // read by the progress handler
};

struct Conn::Lease {
  sqlite3_stmt* st = nullptr;
  CachedStmt* cached = nullptr;  // null for a statement finalized after use
};

namespace {

int progressHandler(void* arg) {
  auto* flag = static_cast<std::atomic<bool>*>(arg);
  return flag->load(std::memory_order_relaxed) ? 1 : 0;
}

int busyHandler(void* arg, int calls) {
  return (*static_cast<std::function<bool(int)>*>(arg))(calls) ? 1 : 0;
}

}  // namespace

Conn::Conn(sqlite3* db) : db_(db), interrupt_(std::make_shared<Interrupt>()) {
  interrupt_->db = db;
  sqlite3_progress_handler(db, kProgressSteps, progressHandler, &interrupt_->cancelled);
}

namespace {

// The scalar function behind a TextFunction; the copy of fn lives as long as
// the registration (SQLite frees it with the connection).
Error registerTextFunction(sqlite3* db, const TextFunction& f) {
  using Fn = std::function<std::string(std::string_view)>;
  auto* fn = new Fn(f.fn);
  int rc = sqlite3_create_function_v2(
      db, f.name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, fn,
      [](sqlite3_context* c, int, sqlite3_value** argv) {
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
          sqlite3_result_null(c);
          return;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const int n = sqlite3_value_bytes(argv[0]);
        try {
          std::string out = (*static_cast<Fn*>(sqlite3_user_data(c)))(
              std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(n)));
          sqlite3_result_text64(c, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } catch (const std::bad_alloc&) {
          sqlite3_result_error_nomem(c);
        }
      },
      nullptr, nullptr, [](void* p) { delete static_cast<Fn*>(p); });
  return rc == SQLITE_OK ? Error() : dbError(db, rc);
}

// The FTS5 auxiliary function of ConnOptions::ftsPrefixCountsFunction.
struct FtsTokens {
  std::vector<std::string> tokens;
};

int collectToken(void* p, int, const char* token, int n, int, int) {
  static_cast<FtsTokens*>(p)->tokens.emplace_back(token, static_cast<std::size_t>(n));
  return SQLITE_OK;
}

// The words of a query as text and their tokens; oneEach is false when a
// word is not exactly one token.
struct FtsWords {
  std::string text;
  std::vector<std::string> tokens;
  bool oneEach = true;
};

struct FtsPrefixCount {
  const std::vector<std::string>* words = nullptr;
  std::vector<int64_t> counts;
};

int countPrefixToken(void* p, int, const char* token, int n, int, int) {
  auto* c = static_cast<FtsPrefixCount*>(p);
  const std::string_view t(token, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < c->words->size(); ++i) {
    if (t.starts_with((*c->words)[i])) ++c->counts[i];
  }
  return SQLITE_OK;
}

void ftsPrefixCounts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                     sqlite3_value** vals) {
  if (nVal != 1) {
    sqlite3_result_error(ctx, "fts prefix counts: one argument: the words", -1);
    return;
  }
  try {
    const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(vals[0]));
    const std::string_view text(raw != nullptr ? raw : "",
                                static_cast<std::size_t>(sqlite3_value_bytes(vals[0])));
    // The words' tokens are kept with the query: its rows share them.
    auto* words = static_cast<FtsWords*>(api->xGetAuxdata(fts, 0));
    if (words == nullptr || words->text != text) {
      auto made = std::make_unique<FtsWords>();
      made->text = std::string(text);
      for (std::size_t start = 0; start <= text.size() && made->oneEach;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        FtsTokens one;
        std::string_view word = text.substr(start, end - start);
        int rc =
            api->xTokenize(fts, word.data(), static_cast<int>(word.size()), &one, collectToken);
        if (rc != SQLITE_OK) {
          sqlite3_result_error_code(ctx, rc);
          return;
        }
        if (one.tokens.size() == 1) {
          made->tokens.push_back(std::move(one.tokens[0]));
        } else {
          made->oneEach = false;
        }
        start = end + 1;
      }
      words = made.get();
      int rc = api->xSetAuxdata(fts, made.release(),
                                [](void* p) { delete static_cast<FtsWords*>(p); });
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
    }
    if (!words->oneEach) {
      sqlite3_result_text(ctx, "?", 1, SQLITE_STATIC);
      return;
    }
    FtsPrefixCount count{.words = &words->tokens,
                         .counts = std::vector<int64_t>(words->tokens.size(), 0)};
    const int columns = api->xColumnCount(fts);
    for (int c = 0; c < columns; ++c) {
      // A column without tokens (an unindexed one among them) is skipped.
      int size = 0;
      int rc = api->xColumnSize(fts, c, &size);
      if (rc == SQLITE_OK && size == 0) continue;
      const char* col = nullptr;
      int n = 0;
      if (rc == SQLITE_OK) rc = api->xColumnText(fts, c, &col, &n);
      if (rc == SQLITE_OK && n > 0) rc = api->xTokenize(fts, col, n, &count, countPrefixToken);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
    }
    for (int64_t n : count.counts) {
      if (n == 0) {
        sqlite3_result_null(ctx);
        return;
      }
    }
    sqlite3_int64 rows = 0, tokens = 0;
    int rowTokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &rowTokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    std::string out = std::to_string(rows) + ' ' + std::to_string(tokens) + ' ' +
                      std::to_string(rowTokens);
    for (int64_t n : count.counts) {
      out += ' ';
      out += std::to_string(n);
    }
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

Error registerFtsPrefixCounts(sqlite3* db, const std::string& name) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return dbError(db, rc);
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError(db, rc);
  if (api == nullptr) return Error::New("sqlite: FTS5 unavailable");
  rc = api->xCreateFunction(api, name.c_str(), nullptr, ftsPrefixCounts, nullptr);
  return rc == SQLITE_OK ? Error() : dbError(db, rc);
}

// SQLite counts every allocation of every connection under one
// process-wide mutex for its memory statistics, which nothing here reads:
// with readers on many threads that mutex was among the server's top waits.
// Switched off before SQLite starts (once started, the call is refused and
// changes nothing).
void configureProcessOnce() {
  static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)done;
}

}  // namespace

std::string SetTempDirectory(const std::string& dir) {
  std::string before = sqlite3_temp_directory != nullptr ? sqlite3_temp_directory : "";
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = dir.empty() ? nullptr : sqlite3_mprintf("%s", dir.c_str());
  return before;
}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnOptions& opts) {
  configureProcessOnce();
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= opts.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(opts.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = dbError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  // SQLite 3.38 and later may build a Bloom filter on a joined table, which
  // reads that table's whole index first. The catalogue's graph walks seek
  // a few edges of a few entities at a time, and a filter over every
  // relationship costs them more than the walk itself (tens of
  // milliseconds for one entity on a large catalogue), so it is switched
  // off for every connection.
  sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, kNoBloomFilter);
  std::unique_ptr<Conn> conn(new Conn(db));
  conn->onFailure_ = opts.onFailure;
  if (opts.onCommit) {
    conn->onCommit_ = opts.onCommit;
    sqlite3_commit_hook(
        db,
        [](void* self) {
          static_cast<Conn*>(self)->onCommit_();
          return 0;  // let the commit go on
        },
        conn.get());
  }
  for (const TextFunction& f : opts.functions) {
    if (Error err = registerTextFunction(db, f)) return err;
  }
  if (!opts.ftsPrefixCountsFunction.empty()) {
    if (Error err = registerFtsPrefixCounts(db, opts.ftsPrefixCountsFunction)) return err;
  }
  for (const auto& pragma : opts.pragmas) {
    if (Error err = conn->ExecScript(Context::Background(), pragma)) return err;
  }
  // After the pragmas: "PRAGMA wal_autocheckpoint" replaces the log hook.
  if (opts.onWalCommit) {
    conn->onWalCommit_ = opts.onWalCommit;
    sqlite3_wal_hook(
        db,
        [](void* self, sqlite3*, const char*, int pages) {
          static_cast<Conn*>(self)->onWalCommit_(pages);
          return SQLITE_OK;
        },
        conn.get());
  }
  return conn;
}

Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return Error();
  {
    std::lock_guard<std::mutex> lock(interrupt_->mu);
    interrupt_->db = nullptr;
  }
  index_.clear();
  for (auto& c : cache_) sqlite3_finalize(c.st);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : dbError(db_, rc);
  db_ = nullptr;
  return err;
}

void Conn::SetBusyHandler(std::function<bool(int calls)> handler) {
  if (db_ == nullptr) return;
  busy_ = std::move(handler);
  if (busy_) {
    sqlite3_busy_handler(db_, busyHandler, &busy_);
  } else {
    sqlite3_busy_handler(db_, nullptr, nullptr);
  }
}

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<Conn::Lease> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return kErrClosed;
  if (auto found = index_.find(sql); found != index_.end()) {
    auto it = found->second;
    if (!it->inUse) {
      it->inUse = true;
      // Most recently used last.
      cache_.splice(cache_.end(), cache_, it);
      return Lease{it->st, &*it};
    }
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return dbError(db_, rc);
  if (st == nullptr) return Error::New("sqlite: empty statement");
  size_t used = static_cast<size_t>(tail - sql.data());
  if (!onlySeparators(sql.substr(used))) {
    sqlite3_finalize(st);
    return Error::New("sqlite: more than one statement in one call");
  }
  // An identical statement already running (a query inside a row callback)
  // gets a statement of its own that is not cached.
  if (index_.contains(sql)) return Lease{st, nullptr};
  if (cache_.size() >= kStatementCacheSize) {
    auto victim =
        std::find_if(cache_.begin(), cache_.end(), [](const CachedStmt& c) { return !c.inUse; });
    if (victim == cache_.end()) return Lease{st, nullptr};
    index_.erase(victim->sql);
    sqlite3_finalize(victim->st);
    cache_.erase(victim);
  }
  CachedStmt& c = cache_.emplace_back();
  c.sql = std::string(sql);
  c.st = st;
  c.inUse = true;
  index_.emplace(c.sql, std::prev(cache_.end()));
  return Lease{st, &c};
}

Error Conn::Release(const Lease& lease) {
  // A write in autocommit mode commits when its statement ends, so the
  // reset may be where a failed commit shows.
  const int rc = sqlite3_reset(lease.st);
  Error err = rc == SQLITE_OK ? Error() : dbError(db_, rc);
  sqlite3_clear_bindings(lease.st);
  if (lease.cached != nullptr) {
    lease.cached->inUse = false;
  } else {
    sqlite3_finalize(lease.st);
  }
  return err;
}

namespace {

Error bindArgs(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return errorf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (int i = 0; i < want; ++i) {
    const Arg::Value& v = args[static_cast<size_t>(i)].value();
    int rc = SQLITE_OK;
    int idx = i + 1;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st, idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The argument outlives the run, and bindings are cleared after it.
      rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      rc = b->bytes.empty()
               ? sqlite3_bind_zeroblob(st, idx, 0)
               : sqlite3_bind_blob64(st, idx, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return dbError(db, rc);
  }
  return Error();
}

}  // namespace

Error Conn::Run(const Context& ctx, const Context* txCtx, std::string_view sql, const Args& args,
                const RowFunc* fn, bool single, ExecResult* res) {
  if (Error err = ctx.Err()) return err;
  if (txCtx != nullptr) {
    if (Error err = txCtx->Err()) return err;
  }
  if (Error err = statementFault(ctx, sql)) return err;
  auto lease = Prepare(sql);
  Error err;
  if (!lease) {
    err = lease.error();
  } else {
    err = bindArgs(db_, lease->st, args);
    if (!err) err = Step(ctx, txCtx, lease->st, fn, single, res);
    // The reset repeats the error of a run that failed; only a new one counts.
    Error released = Release(*lease);
    if (!err) err = released;
  }
  if (err && onFailure_ && ResultCode(err) != 0) onFailure_(err);
  return err;
}

Result<Stmt> Stmt::Prepare(Conn& conn, std::string_view sql) {
  if (conn.raw() == nullptr) return kErrClosed;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return dbError(conn.raw(), rc);
  if (st == nullptr) return Error::New("sql: no statement in text");
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(st);
    return Error::New("sql: more than one statement in text");
  }
  return Stmt(conn.raw(), st);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      st_(std::exchange(other.st_, nullptr)),
      bindRc_(other.bindRc_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = std::exchange(other.db_, nullptr);
    st_ = std::exchange(other.st_, nullptr);
    bindRc_ = other.bindRc_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

void Stmt::noteBind(int rc) {
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void Stmt::BindNull(int i) { noteBind(st_ != nullptr ? sqlite3_bind_null(st_, i) : SQLITE_MISUSE); }
void Stmt::BindInt(int i, int64_t v) {
  noteBind(st_ != nullptr ? sqlite3_bind_int64(st_, i, v) : SQLITE_MISUSE);
}
void Stmt::BindDouble(int i, double v) {
  noteBind(st_ != nullptr ? sqlite3_bind_double(st_, i, v) : SQLITE_MISUSE);
}
int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(st_); }

void Stmt::BindText(int i, std::string_view v) {
  noteBind(st_ != nullptr ? sqlite3_bind_text64(st_, i, v.empty() ? "" : v.data(), v.size(),
                                                SQLITE_STATIC, SQLITE_UTF8)
                          : SQLITE_MISUSE);
}

Result<ExecResult> Stmt::Exec() {
  if (st_ == nullptr) return kErrClosed;
  if (bindRc_ != SQLITE_OK) {
    const int rc = std::exchange(bindRc_, SQLITE_OK);
    return codeError(rc, std::string("sql: bind: ") + sqlite3_errstr(rc));
  }
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = dbError(db_, rc);
    sqlite3_reset(st_);
    return err;
  }
  ExecResult res{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  sqlite3_reset(st_);
  return res;
}

Error Conn::Step(const Context& ctx, const Context* txCtx, sqlite3_stmt* st, const RowFunc* fn,
                 bool single, ExecResult* res) {
  // Arm cancellation: a context that ends sets the flag the progress handler
  // polls and interrupts whatever step is running.
  std::shared_ptr<Interrupt> intr = interrupt_;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(intr->mu);
    if (intr->active++ == 0) {
      intr->generation++;
      intr->cancelled.store(false);
    }
    gen = intr->generation;
  }
  auto onDone = [intr, gen] {
    std::lock_guard<std::mutex> lock(intr->mu);
    if (intr->active == 0 || intr->generation != gen || intr->db == nullptr) return;
    // Only the flag the progress handler polls: sqlite3_interrupt would act
    // on the whole connection until every statement on it ends, and so
    // stop a later run that was never cancelled.
    intr->cancelled.store(true);
  };
  auto stop = ctx.AfterFunc(onDone);
  std::function<bool()> stopTx;
  if (txCtx != nullptr) stopTx = txCtx->AfterFunc(onDone);

  // A statement that writes runs to its end even when only its first row is
  // wanted: in autocommit mode its commit runs at that end, and an
  // INSERT ... RETURNING would otherwise leave it to the reset.
  const bool writes = sqlite3_stmt_readonly(st) == 0;
  Error result;
  bool sawRow = false;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const bool wanted = !single || !sawRow;
      sawRow = true;
      if (wanted && fn != nullptr && *fn) {
        if (Error err = (*fn)(Row(st))) {
          result = err;
          break;
        }
      }
      if (single && !writes) break;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      // Interrupted on behalf of a context: answer its error.
      result = ctx.Err();
      if (!result && txCtx != nullptr) result = txCtx->Err();
      if (result) break;
    }
    result = dbError(db_, rc);
    break;
  }
  if (!result && res != nullptr) {
    res->rowsAffected = sqlite3_changes64(db_);
    res->lastInsertId = sqlite3_last_insert_rowid(db_);
  }

  stop();
  if (stopTx) stopTx();
  {
    std::lock_guard<std::mutex> lock(intr->mu);
    if (--intr->active == 0) intr->cancelled.store(false);
  }
  if (!result && single && !sawRow) return kErrNoRows;
  return result;
}

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (hook_) hook_(ctx);
  ExecResult res;
  if (Error err = Run(ctx, nullptr, sql, args, nullptr, false, &res)) return err;
  return res;
}

Error Conn::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (hook_) hook_(ctx);
  return Run(ctx, nullptr, sql, args, &fn, false, nullptr);
}

Error Conn::QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                     const RowFunc& fn) {
  if (hook_) hook_(ctx);
  return Run(ctx, nullptr, sql, args, &fn, true, nullptr);
}

Error Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (Error err = ctx.Err()) return err;
  if (db_ == nullptr) return kErrClosed;
  // Statement by statement, so a context that ends stops the script between
  // statements as well as inside one.
  while (!onlySeparators(sql)) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK) return dbError(db_, rc);
    sql.remove_prefix(static_cast<size_t>(tail - sql.data()));
    if (st == nullptr) continue;  // only a comment was left
    Error err = Step(ctx, nullptr, st, nullptr, false, nullptr);
    const int finalized = sqlite3_finalize(st);
    if (!err && finalized != SQLITE_OK) err = dbError(db_, finalized);
    if (err) return err;
  }
  return Error();
}

// --- PooledConn ---

PooledConn::PooledConn(PooledConn&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    if (pool_ != nullptr && conn_) pool_->Give(std::move(conn_));
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() {
  if (pool_ != nullptr && conn_) pool_->Give(std::move(conn_));
}

Result<ExecResult> PooledConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  return conn_->Exec(ctx, sql, args);
}
Error PooledConn::Query(const Context& ctx, std::string_view sql, const Args& args,
                        const RowFunc& fn) {
  return conn_->Query(ctx, sql, args, fn);
}
Error PooledConn::QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                           const RowFunc& fn) {
  return conn_->QueryRow(ctx, sql, args, fn);
}

// --- Tx ---

struct Tx::State {
  Pool* pool = nullptr;
  std::unique_ptr<Conn> conn;  // null once done
  Context ctx = Context::Background();
  Error endErr;  // the context's error when its end finished the transaction

  bool done() const { return conn == nullptr; }

  void hook(const Context& c) const {
    if (pool->opts_.onStatement) pool->opts_.onStatement(c);
  }

  // Ends the transaction with ROLLBACK (unless SQLite already ended it) and
  // hands the connection back.
  Error finish() {
    Error err;
    if (conn->InTransaction()) {
      err = conn->Run(Context::Background(), nullptr, "ROLLBACK", {}, nullptr, false, nullptr);
    }
    pool->Give(std::move(conn));
    return err;
  }

  // What a call answers before it runs anything: once finished, kErrTxDone
  // (or the error of the context that ended it); once the context ended, its
  // error, after rolling back.
  Error check() {
    if (done()) return endErr ? endErr : kErrTxDone;
    if (Error err = ctx.Err()) {
      endErr = err;
      (void)finish();
      return err;
    }
    return Error();
  }

  // After a failed statement: a context that ended rolls back at once.
  Error after(Error err) {
    if (err && !done()) {
      if (Error cerr = ctx.Err()) {
        endErr = cerr;
        (void)finish();
        return cerr;
      }
    }
    return err;
  }
};

Tx::Tx(std::unique_ptr<State> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->done()) (void)s_->finish();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_ && !s_->done()) (void)s_->finish();
}

bool Tx::done() const { return !s_ || s_->done(); }

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (!s_) return kErrTxDone;
  s_->hook(ctx);
  if (Error err = s_->check()) return err;
  ExecResult res;
  if (Error err = s_->after(s_->conn->Run(ctx, &s_->ctx, sql, args, nullptr, false, &res))) {
    return err;
  }
  return res;
}

Error Tx::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (!s_) return kErrTxDone;
  s_->hook(ctx);
  if (Error err = s_->check()) return err;
  return s_->after(s_->conn->Run(ctx, &s_->ctx, sql, args, &fn, false, nullptr));
}

Error Tx::QueryRow(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (!s_) return kErrTxDone;
  s_->hook(ctx);
  if (Error err = s_->check()) return err;
  return s_->after(s_->conn->Run(ctx, &s_->ctx, sql, args, &fn, true, nullptr));
}

Error Tx::Commit() {
  if (!s_) return kErrTxDone;
  if (Error err = s_->check()) return err;
  Error err = s_->conn->Run(Context::Background(), nullptr, "COMMIT", {}, nullptr, false, nullptr);
  // A failed commit can leave the transaction open (SQLITE_BUSY); finish()
  // rolls it back so the connection goes back clean.
  (void)s_->finish();
  return err;
}

Error Tx::Rollback() {
  if (!s_ || s_->done()) return Error();
  return s_->finish();
}

// --- Pool ---

struct Pool::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

std::unique_ptr<Pool> Pool::Create(PoolOptions opts) {
  if (opts.maxOpen < 1) opts.maxOpen = 1;
  if (opts.maxIdle < 0) opts.maxIdle = 0;
  return std::unique_ptr<Pool>(new Pool(std::move(opts)));
}

Pool::~Pool() { (void)Close(); }

void Pool::WakeWaitersLocked() {
  for (auto& w : waiters_) w->Wake();
  waiters_.clear();
}

// One returned connection serves one waiter: waking them all would have
// every waiter fight for the pool's lock only for all but one to wait again.
void Pool::WakeOneWaiterLocked() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.erase(waiters_.begin());
  w->Wake();
}

Result<std::unique_ptr<Conn>> Pool::Take(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return kErrClosed;
    if (Error err = ctx.Err()) {
      // This caller may have been handed the wake-up of a free connection;
      // pass it on rather than leave the next waiter asleep.
      if (!idle_.empty() || open_ < opts_.maxOpen) WakeOneWaiterLocked();
      return err;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < opts_.maxOpen) {
      ++open_;
      lock.unlock();
      auto conn = Conn::Open(opts_.conn);
      if (!conn) {
        lock.lock();
        --open_;
        WakeWaitersLocked();
        return conn.error();
      }
      (*conn)->SetStatementHook(opts_.onStatement);
      return conn;
    }
    // Wait for a connection to come back, the pool to close or ctx to end.
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    lock.unlock();
    auto stop = ctx.AfterFunc([w] { w->Wake(); });
    {
      std::unique_lock<std::mutex> wl(w->mu);
      w->cv.wait(wl, [&] { return w->woken; });
    }
    stop();
    lock.lock();
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction would hold its locks while idle.
  if (conn->InTransaction()) {
    (void)conn->Run(Context::Background(), nullptr, "ROLLBACK", {}, nullptr, false, nullptr);
  }
  std::unique_ptr<Conn> toClose;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || static_cast<int>(idle_.size()) >= opts_.maxIdle) {
      toClose = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
    WakeOneWaiterLocked();
  }
  if (toClose) (void)toClose->Close();
}

Result<ExecResult> Pool::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (opts_.onStatement) opts_.onStatement(ctx);
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  ExecResult res;
  Error err = (*conn)->Run(ctx, nullptr, sql, args, nullptr, false, &res);
  Give(std::move(*conn));
  if (err) return err;
  return res;
}

Error Pool::Query(const Context& ctx, std::string_view sql, const Args& args, const RowFunc& fn) {
  if (opts_.onStatement) opts_.onStatement(ctx);
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  Error err = (*conn)->Run(ctx, nullptr, sql, args, &fn, false, nullptr);
  Give(std::move(*conn));
  return err;
}

Error Pool::QueryRow(const Context& ctx, std::string_view sql, const Args& args,
                     const RowFunc& fn) {
  if (opts_.onStatement) opts_.onStatement(ctx);
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  Error err = (*conn)->Run(ctx, nullptr, sql, args, &fn, true, nullptr);
  Give(std::move(*conn));
  return err;
}

Result<Tx> Pool::Begin(const Context& ctx, bool immediate) {
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  Error err = (*conn)->Run(ctx, nullptr, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr,
                           false, nullptr);
  if (err) {
    Give(std::move(*conn));
    return err;
  }
  auto s = std::make_unique<Tx::State>();
  s->pool = this;
  s->conn = std::move(*conn);
  s->ctx = ctx;
  return Tx(std::move(s));
}

Result<PooledConn> Pool::Acquire(const Context& ctx) {
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  return PooledConn(this, std::move(*conn));
}

Error Pool::Ping(const Context& ctx) {
  auto conn = Take(ctx);
  if (!conn) return conn.error();
  Error err = (*conn)->Run(ctx, nullptr, "SELECT 1", {}, nullptr, false, nullptr);
  Give(std::move(*conn));
  return err;
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    WakeWaitersLocked();
  }
  Error first;
  for (auto& conn : idle) {
    Error err = conn->Close();
    if (err && !first) first = err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  closeErr_ = first;
  return first;
}

int Pool::openCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int Pool::waitingForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace orvane::base::sqlite
