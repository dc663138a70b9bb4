// The writer lock, the interactive-writer count that lets short user-facing
// writes overtake long background writers, the join queue that hands them
// to the batch holding the lock, the long-read count that keeps
// the log's restart from waiting long on a reader, exclusive write transactions,
// writes with secure deletion, the log truncation and the catalogue
// revision.
#include <algorithm>
#include <chrono>
#include <utility>

#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {
// The longest a yield may take to notice that its context ended. A finishing interactive writer
// wakes it earlier through interactiveDone_.
constexpr auto kYieldPoll = std::chrono::milliseconds(20);
}  // namespace

// Both kinds of waiter share one condition variable, and their tests are written so that a free
// lock admits one kind whenever both wait: interactive takes first, until kInteractiveRun of them
// have passed a waiting background take, then one background take, which sets the run back to
// zero.
void WriterLock::take(bool interactive) {
  const auto asked = WriterLockTimes::Clock::now();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (interactive) {
      ++waiting_.interactive;
      free_.wait(lock, [this] {
        return !held_ && !(waiting_.background > 0 && interactiveRun_ >= kInteractiveRun);
      });
      --waiting_.interactive;
      // Counted only while a background take waits behind it.
      if (waiting_.background > 0) ++interactiveRun_;
    } else {
      ++waiting_.background;
      free_.wait(lock, [this] {
        return !held_ && (waiting_.interactive == 0 || interactiveRun_ >= kInteractiveRun);
      });
      --waiting_.background;
      interactiveRun_ = 0;
    }
    held_ = true;
  }
  times_.Taken(asked, WriterLockTimes::Clock::now());
}

bool WriterLock::try_lock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A free lock is refused too while an interactive writer waits, so a caller that merely tries
    // cannot slip in ahead of it. Waiting background takes do not count here.
    if (held_ || waiting_.interactive > 0) return false;
    held_ = true;
    interactiveRun_ = 0;
  }
  const auto now = WriterLockTimes::Clock::now();
  times_.Taken(now, now);
  return true;
}

void WriterLock::unlock() {
  // Recorded while the lock is still held: the next holder's Taken can come only after held_ is
  // cleared, so the two calls never overlap.
  times_.Released(WriterLockTimes::Clock::now());
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  // Waiters of both kinds sleep here under different tests. Waking just one could pick a waiter
  // that must go on waiting and leave the admitted one asleep.
  free_.notify_all();
}

WriterLock::Waiting WriterLock::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

WriterRelease& WriterRelease::operator=(WriterRelease&& o) noexcept {
  // A self-move must not reach the release below, which would give up the lock this object still
  // stands for.
  if (this != &o) {
    (*this)();
    hold_ = std::move(o.hold_);
    store_ = o.store_;
    o.store_ = nullptr;
  }
  return *this;
}

void WriterRelease::operator()() {
  // The lock goes first, so the count stays above zero for as long as the
  // interactive write holds the lock.
  if (hold_.held()) hold_.unlock();
  // A cleared store_ marks the count as given back, so a second call, or the end of a moved-from
  // object, does not lower it again.
  if (store_ != nullptr) {
    store_->interactiveWriterDone();
    store_ = nullptr;
  }
}

void Store::interactiveWriterDone() {
  interactiveWriters_.fetch_sub(1);
  // Under the mutex, so that a yield between its test and its wait hears it.
  { std::lock_guard<std::mutex> lock(interactiveDoneMu_); }
  interactiveDone_.notify_all();
}

LongReadScope& LongReadScope::operator=(LongReadScope&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
  }
  return *this;
}

// Dropping count_ after the decrement makes a repeated release do nothing. The scope touches just
// the shared counter, never the store, and so may end after it.
void LongReadScope::release() {
  if (count_) {
    count_->fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
  }
}

LongReadScope Store::BeginLongRead() {
  longReads_->fetch_add(1, std::memory_order_acq_rel);
  return LongReadScope(longReads_);
}

// The answer a host gives for a queued write it did not run. RunInteractiveWrite then runs the
// write itself, so it must not be given once the write has taken effect.
const base::Error kErrInteractiveWriteNotTaken =
    base::Error::Sentinel("interactive write not taken");

// The returned number names this opening. If host 1 opens and then host 2 does, Close(1) returns
// nothing and leaves the queue open for host 2. Joins already queued stay queued.
uint64_t InteractiveJoins::Open(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  wake_ = std::move(wake);
  return ++host_;
}

// Leaves the queue open. The caller now owes every returned join an answer, since a user thread
// blocks on each future.
std::vector<InteractiveJoins::Join> InteractiveJoins::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(queue_, {});
}

std::vector<InteractiveJoins::Join> InteractiveJoins::Close(uint64_t host) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_ || host != host_) return {};
  // Closing and emptying happen under one lock, so a concurrent Offer either lands in the returned
  // list or finds the queue closed; no join is left behind.
  open_ = false;
  wake_ = nullptr;
  return std::exchange(queue_, {});
}

std::optional<std::future<base::Error>> InteractiveJoins::Offer(const base::Context& ctx,
                                                                InteractiveWriteFunc write) {
  std::function<void()> wake;
  std::future<base::Error> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return std::nullopt;
    queue_.push_back(Join{ctx, std::move(write), {}});
    // The future is fetched before the mutex is freed, because a Take may move the join away right
    // after.
    answer = queue_.back().answer.get_future();
    wake = wake_;
  }
  // Called outside the mutex, so wake may itself call Take or Pending. It can therefore still run
  // just after a Close on another thread.
  if (wake) wake();
  return answer;
}

bool InteractiveJoins::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty();
}

base::Error Store::RunInteractiveWrite(const base::Context& ctx,
                                       const InteractiveWriteFunc& write) {
  if (base::Error err = ctx.Err()) return err;
  // Offer gets a copy of the write, which keeps the original for the path below. The wait for the
  // answer does not look at ctx; the host receives ctx with the join.
  if (auto joined = joins_.Offer(ctx, write)) {
    base::Error answer = joined->get();
    if (!base::Is(answer, kErrInteractiveWriteNotTaken)) return answer;
  }
  // Declared before tx, so the transaction has ended by the time the writer lock is released, on
  // every return.
  WriterRelease release = lockInteractiveWriter();
  auto tx = db_->Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  if (base::Error err = write(ctx, release.hold(), *tx)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

WriterRelease Store::lockInteractiveWriter() {
  // Raised before the wait for the lock, so that a background writer holding it can see the
  // request and make way.
  interactiveWriters_.fetch_add(1);
  mu_.lockInteractive();
  // The lock is already taken as interactive; adopting it keeps unique_lock from locking a second
  // time.
  std::unique_lock<WriterLock> lock(mu_, std::adopt_lock);
  return WriterRelease(WriterHold(std::move(lock)), this);
}

WriterHold Store::HoldWriter() { return WriterHold(std::unique_lock<WriterLock>(mu_)); }

std::optional<WriterHold> Store::TryHoldWriter() {
  std::unique_lock<WriterLock> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return WriterHold(std::move(lock));
}

// True while an interactive write holds the lock as well, not just while one waits for it.
bool Store::InteractiveWriterWaiting() const { return interactiveWriters_.load() > 0; }

// The caller must have let go of the writer lock first, or the writers it yields to cannot finish
// and the wait runs to its cap. A return does not promise that they are done.
void Store::YieldToInteractiveWriters(const base::Context& ctx) {
  if (interactiveWriters_.load() <= 0) return;
  yieldsWaiting_.fetch_add(1);
  struct Done {
    std::atomic<int32_t>& n;
    ~Done() { n.fetch_sub(1); }
  } done{yieldsWaiting_};
  // Set once for the whole yield, so newly arriving interactive writers cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + yieldCap_;
  std::unique_lock<std::mutex> lock(interactiveDoneMu_);
  while (interactiveWriters_.load() > 0) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || ctx.Done()) return;
    // The context has no signal here: it is looked at every kYieldPoll.
    interactiveDone_.wait_for(lock, std::min<std::chrono::nanoseconds>(kYieldPoll, left));
  }
}

// The wait for the writer lock does not look at ctx; an ended context shows up when the
// transaction begins, before fn is called.
base::Error Store::RunExclusiveWriteTx(const base::Context& ctx,
                                       const std::function<base::Error(sql::Tx&)>& fn) {
  std::lock_guard<WriterLock> lock(mu_);
  auto tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = fn(*tx)) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

base::Error Store::RunSecureDeleteWrite(const base::Context& ctx,
                                        const std::function<base::Error(sql::Executor&)>& fn) {
  std::lock_guard<WriterLock> lock(mu_);
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // secure_delete is a setting of the connection, so the write needs one
  // connection of its own for the whole transaction.
  int64_t previous = 0;
  if (base::Error err = conn->QueryRow(ctx, "PRAGMA secure_delete", {}, [&](const sql::Row& r) {
        previous = r.Int(0);
        return base::Error();
      })) {
    return err;
  }
  auto on = conn->Exec(ctx, "PRAGMA secure_delete=ON");
  if (!on) return on.error();
  // Zeroing freed space costs extra page writes on every delete; the pooled
  // connection goes back with the mode it had. Declared after conn, so it
  // runs before the connection returns to the pool.
  struct Restore {
    sql::PooledConn& conn;
    int64_t mode;
    ~Restore() {
      (void)conn.Exec(base::Context::Background(), mode == 2   ? "PRAGMA secure_delete=FAST"
                                                   : mode == 1 ? "PRAGMA secure_delete=ON"
                                                               : "PRAGMA secure_delete=OFF");
    }
  } restore{*conn, previous};
  auto begin = conn->Exec(ctx, "BEGIN IMMEDIATE");
  if (!begin) return begin.error();
  auto rollback = [&] {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. A
    // failed COMMIT can leave it open, and the connection must not return to the pool that way.
    if (conn->conn().InTransaction()) (void)conn->Exec(base::Context::Background(), "ROLLBACK");
  };
  if (base::Error err = fn(*conn)) {
    rollback();
    return err;
  }
  auto commit = conn->Exec(ctx, "COMMIT");
  if (!commit) {
    rollback();
    return commit.error();
  }
  return base::Error();
}

// Tries up to four times, sleeping 0, 25, 50 and 75 ms beforehand, 150 ms in all.
base::Error Store::TruncateWAL(const base::Context& ctx) {
  static constexpr std::chrono::milliseconds kWaits[] = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(25), std::chrono::milliseconds(50),
      std::chrono::milliseconds(75)};
  base::Error last;
  for (auto wait : kWaits) {
    if (wait.count() > 0) {
      if (base::Error err = base::SleepContext(ctx, wait)) return err;
    }
    // SQLite reports a blocked checkpoint as a row whose first column is 1, not as an error.
    // Starting from -1 keeps a missing row from passing as success.
    int64_t busy = -1;
    last = db_->QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const sql::Row& r) {
      if (r.ColumnCount() < 3) return base::Error::New("wal checkpoint: short result");
      busy = r.Int(0);
      return base::Error();
    });
    if (!last && busy == 0) return base::Error();
    if (!last) last = base::Error::New("wal checkpoint: log still in use");
    if (ctx.Done()) return ctx.Err();
  }
  return last;
}

base::Result<int64_t> Store::MigrationGraphRevision(const base::Context& ctx) {
  int64_t revision = 0;
  base::Error err =
      readDB().QueryRow(ctx, "SELECT revision FROM migration_graph_revision WHERE singleton=1", {},
                        [&](const sql::Row& r) {
                          revision = r.Int(0);
                          return base::Error();
                        });
  // A failed read returns its error, so the initial 0 is not mistaken for a revision.
  if (err) return err;
  return revision;
}

}  // namespace orvane::graph
