// The writer lock, the interactive-writer count that lets short user-facing
// writes overtake long background writers, exclusive write transactions and
// the catalogue revision.
#include <algorithm>
#include <chrono>

#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {
constexpr auto kYieldPoll = std::chrono::milliseconds(20);
constexpr auto kYieldCap = std::chrono::seconds(5);
}  // namespace

WriterRelease& WriterRelease::operator=(WriterRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    hold_ = std::move(o.hold_);
    count_ = o.count_;
    o.count_ = nullptr;
  }
  return *this;
}

void WriterRelease::operator()() {
  // The lock goes first, so the count stays above zero for as long as the
  // interactive write holds the lock.
  if (hold_.held()) hold_.unlock();
  if (count_ != nullptr) {
    count_->fetch_sub(1);
    count_ = nullptr;
  }
}

WriterRelease Store::lockInteractiveWriter() {
  interactiveWriters_.fetch_add(1);
  std::unique_lock<WriterLock> lock(mu_);
  return WriterRelease(WriterHold(std::move(lock)), &interactiveWriters_);
}

WriterHold Store::HoldWriter() { return WriterHold(std::unique_lock<WriterLock>(mu_)); }

bool Store::InteractiveWriterWaiting() const { return interactiveWriters_.load() > 0; }

void Store::YieldToInteractiveWriters(const base::Context& ctx) {
  if (interactiveWriters_.load() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kYieldCap;
  while (interactiveWriters_.load() > 0) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(kYieldPoll, left))) return;
  }
}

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

base::Result<int64_t> Store::MigrationGraphRevision(const base::Context& ctx) {
  int64_t revision = 0;
  base::Error err =
      readDB().QueryRow(ctx, "SELECT revision FROM migration_graph_revision WHERE singleton=1", {},
                        [&](const sql::Row& r) {
                          revision = r.Int(0);
                          return base::Error();
                        });
  if (err) return err;
  return revision;
}

}  // namespace orvane::graph
