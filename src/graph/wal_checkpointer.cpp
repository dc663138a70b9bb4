/*
 * Runs a background thread that copies the write-ahead log into the database file and tries to
 * have the log start over once it is long. Committing threads hand in the log's size, and mu_
 * guards the sizes, flags and counters they share with that thread; it is not held while a
 * checkpoint statement runs, so commits don't queue behind one. conn_ has no lock: it belongs to
 * the thread until Stop joins it, so truncating and closing must come after Stop.
 */
#include "graph/wal_checkpointer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"

namespace orvane::graph {

namespace sql = base::sqlite;

// thread_ is the last member declared, so the mutex, flags and conn_ exist before run() can touch
// them.
WalCheckpointer::WalCheckpointer(WalCheckpointerOptions opts)
    : opts_(std::move(opts)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  Stop();
  CloseConn();
}

void WalCheckpointer::Committed(int pages) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    figures_.peakPages = std::max(figures_.peakPages, pages);
    // A smaller size than last time means a new log. After 5000 pages, a report of 3 must reset
    // mark_, or the difference below would stay negative and hold back the next checkpoint.
    if (pages < pages_) {  // a write started the log over
      mark_ = 0;
      ++figures_.starts;
    }
    pages_ = pages;
    // With mark_ at 4096 and the default passivePages, a report of 8192 sets due_. Further commits
    // skip the notify until the thread clears it.
    if (!stopped_ && !due_ && pages - mark_ >= opts_.passivePages) wake = due_ = true;
  }
  if (wake) wake_.notify_one();
}

void WalCheckpointer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::run() {
  const base::Context ctx = base::Context::Background();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return due_ || stopped_; });
      // Stopping wins over a due checkpoint, which is then dropped.
      if (stopped_) return;
      // Cleared before the work, so a commit during the checkpoint can set it again and the next
      // wait returns at once.
      due_ = false;
    }
    markCheckpoint();
    auto passive = checkpoint(ctx, Mode::kPassive);
    if (!passive || passive->log < opts_.restartPages) continue;
    // The next write starts the log over: a restart found no reader.
    if (logState().restartDone) continue;
    restartLog(ctx, *passive);
  }
}

void WalCheckpointer::markCheckpoint() {
  std::lock_guard<std::mutex> lock(mu_);
  mark_ = pages_;
}

WalCheckpointer::LogState WalCheckpointer::logState() const {
  std::lock_guard<std::mutex> lock(mu_);
  // restartedAt_ begins at -1, so it can't match a starts of 0 before a restart succeeded.
  return {pages_, figures_.starts, restartedAt_ == figures_.starts};
}

void WalCheckpointer::restartLog(const base::Context& ctx, Outcome last) {
  const int64_t starts = logState().starts;
  for (int lead = 0;; ++lead) {
    const LogState now = logState();
    // A write after a checkpoint that copied everything started the log
    // over already.
    if (now.starts != starts) return;
    // With 16384 copied and the log at 18000, the gap of 1616 exceeds 1024, so another pass runs.
    // If that copies 18000 while the log reaches 18500, the gap of 500 ends the loop.
    if (now.pages - last.copied <= opts_.lockedCopyPages || lead == kLeadPasses) break;
    markCheckpoint();
    auto passive = checkpoint(ctx, Mode::kPassive);
    if (!passive) return;
    last = *passive;
  }
  restart(ctx, starts, last.copied);
}

bool WalCheckpointer::restartDue(int64_t starts, int copied) {
  std::lock_guard<std::mutex> lock(mu_);
  // copied counts pages of the earlier log, so it can't be compared with pages_ once the log
  // started over.
  if (figures_.starts != starts) return false;
  if (pages_ - copied <= opts_.lockedCopyPages || pages_ >= opts_.forcePages) return true;
  ++figures_.deferred;
  return false;
}

void WalCheckpointer::restart(const base::Context& ctx, int64_t starts, int copied) {
  if (!restartDue(starts, copied)) return;
  // Kept to be put back afterwards, since Truncate uses the same connection and relies on its
  // wait.
  auto normal = busyTimeout(ctx);
  if (!normal) return;
  // With the wait off, a reader in the way fails the restart at once.
  if (setBusyTimeout(ctx, 0)) {
    conn_.reset();  // reopened, with its own pragmas, at the next checkpoint
    return;
  }
  {
    // The inner block ends the hold before the timeout is restored, so writers don't wait for that
    // statement.
    WriterHold hold = opts_.holdWriter();
    // The writers ahead of this take committed meanwhile: their pages
    // would be copied under the lock.
    if (restartDue(starts, copied)) {
      markCheckpoint();
      (void)checkpoint(ctx, Mode::kRestart);
    }
  }
  // If the wait can't be restored, the connection is dropped rather than kept with a zero timeout.
  if (setBusyTimeout(ctx, *normal)) conn_.reset();
}

base::Result<int64_t> WalCheckpointer::busyTimeout(const base::Context& ctx) {
  int64_t ms = 0;
  base::Error err = conn_->QueryRow(ctx, "PRAGMA busy_timeout", {}, [&](const sql::Row& r) {
    ms = r.Int(0);
    return base::Error();
  });
  if (err) return failed(err);
  return ms;
}

base::Error WalCheckpointer::setBusyTimeout(const base::Context& ctx, int64_t ms) {
  base::Error err = conn_->Query(ctx, "PRAGMA busy_timeout=" + std::to_string(ms), {},
                                 [](const sql::Row&) { return base::Error(); });
  return err ? failed(err) : base::Error();
}

// Takes mu_, which is not recursive, so callers must not hold it.
base::Error WalCheckpointer::failed(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  ++figures_.failed;
  return base::wrap(err, "wal checkpoint");
}

base::Result<WalCheckpointer::Outcome> WalCheckpointer::checkpoint(const base::Context& ctx,
                                                                   Mode mode) {
  if (!conn_) {
    auto conn = sql::Conn::Open(opts_.conn);
    if (!conn) return failed(conn.error());
    int64_t pageSize = 0;
    base::Error err = (*conn)->QueryRow(ctx, "PRAGMA page_size", {}, [&](const sql::Row& r) {
      pageSize = r.Int(0);
      return base::Error();
    });
    if (err) return failed(err);
    // Stored only once the page size was read; a failure before this leaves conn_ null and the
    // next checkpoint opens afresh.
    conn_ = std::move(*conn);
    std::lock_guard<std::mutex> lock(mu_);
    figures_.pageSize = static_cast<int>(pageSize);
  }
  const char* statement = mode == Mode::kPassive   ? "PRAGMA wal_checkpoint(PASSIVE)"
                          : mode == Mode::kRestart ? "PRAGMA wal_checkpoint(RESTART)"
                                                   : "PRAGMA wal_checkpoint(TRUNCATE)";
  int64_t busy = 0, log = 0, copied = 0;
  base::Error err = conn_->QueryRow(ctx, statement, {}, [&](const sql::Row& r) {
    busy = r.Int(0);
    log = r.Int(1);
    copied = r.Int(2);
    return base::Error();
  });
  if (err) return failed(err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mode == Mode::kPassive) ++figures_.passive;
    if (mode == Mode::kRestart) ++figures_.restarts;
    // A passive run can report busy 0 yet leave pages behind: 4200 copied of 5000 counts here too.
    if (busy != 0 || copied < log) ++figures_.busy;
    if (mode == Mode::kRestart && busy == 0) restartedAt_ = figures_.starts;
  }
  if (mode == Mode::kTruncate && busy != 0) {
    return base::Error::New("wal checkpoint: log still in use");
  }
  // SQLite reports -1 for both counts when the database is not in WAL mode; that becomes 0.
  return Outcome{static_cast<int>(std::max<int64_t>(log, 0)),
                 static_cast<int>(std::max<int64_t>(copied, 0))};
}

base::Error WalCheckpointer::Truncate(const base::Context& ctx) {
  auto outcome = checkpoint(ctx, Mode::kTruncate);
  return outcome ? base::Error() : outcome.error();
}

// Repeating this is harmless, but a later Truncate would open a new connection.
void WalCheckpointer::CloseConn() { conn_.reset(); }

WalCheckpointFigures WalCheckpointer::figures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return figures_;
}

}  // namespace orvane::graph
