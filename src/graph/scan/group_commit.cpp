// The drainer and the batch procedure of the metadata write group commit.
#include "graph/scan/group_commit.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"

namespace orvane::graph {

using base::Error;
using Answer = base::Result<core::ScanAnalysisRequest>;

const Error kErrMetadataWriterUnavailable =
    Error::Sentinel("metadata graph writer unavailable");

MetadataWriteBatcher::MetadataWriteBatcher(Store* store, base::Context ctx,
                                           MetadataWriteOptions options)
    : store_(store), ctx_(std::move(ctx)), options_(std::move(options)) {
  if (options_.budget <= std::chrono::milliseconds::zero()) {
    options_.budget = kMetadataWriteBatchBudget;
  }
  if (options_.queueLimit == 0) options_.queueLimit = kMetadataWriteQueueLimit;
}

MetadataWriteBatcher::~MetadataWriteBatcher() {
  std::thread last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = std::move(drainer_);
  }
  if (last.joinable()) last.join();
}

std::size_t MetadataWriteBatcher::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::size_t MetadataWriteBatcher::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(arrived_ - taken_ - queue_.size());
}

void MetadataWriteBatcher::SetBatchOwner(MetadataBatchOwner owner) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = std::move(owner);
}

Answer MetadataWriteBatcher::Apply(const base::Context& ctx, MetadataWriteFunc apply) {
  if (Error err = ctx.Err()) return err;
  if (store_ == nullptr || !apply) return kErrMetadataWriterUnavailable;
  std::future<Answer> answer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Callers queue in the order they came: this one waits until every
    // earlier caller has queued and the queue has room.
    const uint64_t turn = arrived_++;
    room_.wait(lock, [&] {
      return turn == taken_ + queue_.size() && queue_.size() < options_.queueLimit;
    });
    queue_.push_back(task{ctx, std::move(apply), {}});
    answer = queue_.back().result.get_future();
    if (arrived_ > taken_ + queue_.size()) room_.notify_all();  // the next caller's turn
    queued_.notify_all();
    if (!active_) {
      active_ = true;
      // The previous drainer has already given up its mark and only returns.
      if (drainer_.joinable()) drainer_.join();
      drainer_ = std::thread([this] { drain(); });
    }
  }
  return answer.get();
}

Error MetadataWriteBatcher::applyUnit(const base::Context& ctx, MetadataUnitFunc unit) {
  if (!unit) return kErrMetadataWriterUnavailable;
  Answer answer = Apply(ctx, MetadataWriteFunc([unit = std::move(unit)](const base::Context& c,
                                                                        ScanWriter& w) -> Answer {
    if (Error err = unit(c, w)) return err;
    return core::ScanAnalysisRequest{};
  }));
  return answer ? Error() : answer.error();
}

std::chrono::steady_clock::time_point MetadataWriteBatcher::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void MetadataWriteBatcher::drain() {
  bool backlog = false;  // the last batch stopped at its bound
  for (;;) {
    if (!backlog && options_.gather) options_.gather();
    std::vector<task> cancelled;
    bool remain = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Ending under the mutex: a caller that queues afterwards sees no
      // drainer and starts the next one.
      if (queue_.empty()) {
        active_ = false;
        return;
      }
      cancelled = takeCancelledLocked();
      remain = !queue_.empty();
    }
    if (!cancelled.empty()) room_.notify_all();
    for (task& t : cancelled) t.result.set_value(t.ctx.Err());
    backlog = remain && applyBatch();
  }
}

std::vector<MetadataWriteBatcher::task> MetadataWriteBatcher::takeCancelledLocked() {
  std::vector<task> cancelled;
  const std::size_t n = std::min(queue_.size(), kMetadataWriteBatchLimit);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (queue_[kept].ctx.Err()) {
      cancelled.push_back(std::move(queue_[kept]));
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept));
    } else {
      ++kept;
    }
  }
  taken_ += cancelled.size();
  return cancelled;
}

std::optional<MetadataWriteBatcher::task> MetadataWriteBatcher::takeNext(bool first) {
  std::optional<task> t;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty() || (!first && queue_.front().alone)) return t;
    t.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ++taken_;
    waiting = arrived_ > taken_ + queue_.size();
  }
  if (waiting) room_.notify_all();
  return t;
}

MetadataWriteBatcher::awaited MetadataWriteBatcher::awaitWrite(
    const MetadataBatchOwner& owner, std::chrono::steady_clock::time_point started) {
  if (!owner.writesOnTheWay) return awaited::nothing;
  // The count has no signal of its own: it is looked at every millisecond.
  constexpr auto kLook = std::chrono::milliseconds(1);
  std::unique_lock<std::mutex> lock(mu_);
  while (queue_.empty()) {
    if (store_->interactiveJoins().Pending()) return awaited::join;
    if (owner.writesOnTheWay() == 0 || store_->InteractiveWriterWaiting() ||
        now() - started >= options_.budget) {
      return awaited::nothing;
    }
    queued_.wait_for(lock, kLook);
  }
  return awaited::write;
}

Error MetadataWriteBatcher::runJoins(ScanWriter& w, std::vector<InteractiveJoins::Join>& joins,
                                     std::vector<std::promise<Error>>& joined, bool& committed) {
  committed = false;
  for (std::size_t i = 0; i < joins.size(); ++i) {
    InteractiveJoins::Join& j = joins[i];
    if (Error err = j.ctx.Err()) {
      j.answer.set_value(err);
      continue;
    }
    // The writes from `from` on are not run: they take the writer lock
    // themselves.
    auto refuse = [&joins](std::size_t from) {
      for (std::size_t k = from; k < joins.size(); ++k) {
        joins[k].answer.set_value(kErrInteractiveWriteNotTaken);
      }
    };
    if (Error err = w.BeginTask(TaskUndo::kSavepoint)) {
      refuse(i);
      return err;
    }
    Error failed = w.RunHeldInTask(j.ctx, [&j](const WriterHold& hold, base::sqlite::Tx& tx) {
      return j.write(j.ctx, hold, tx);
    });
    if (failed) {
      Error undo = w.RollbackTask();
      j.answer.set_value(failed);
      if (undo) {
        refuse(i + 1);
        return undo;
      }
      continue;
    }
    joined.push_back(std::move(j.answer));
    auto checkpoint = w.EndTask();
    if (!checkpoint) {
      refuse(i + 1);
      return checkpoint.error();
    }
    if (*checkpoint) committed = true;
  }
  return Error();
}

void MetadataWriteBatcher::requeueFront(std::vector<task> tasks) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) queue_.push_front(std::move(*it));
    taken_ -= tasks.size();
  }
  room_.notify_all();
}

bool MetadataWriteBatcher::applyBatch() {
  // Queued interactive writers (a user's edit) go first; at most 5 s.
  store_->YieldToInteractiveWriters(ctx_);
  MetadataBatchOwner owner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owner = owner_;
  }
  const auto started = now();
  auto writer = store_->scanWriters().BeginMetadataWrite(ctx_);
  if (!writer) {
    store_->storageHealth().NoteWriteFailure(writer.error());
    for (std::size_t i = 0; i < kMetadataWriteBatchLimit; ++i) {
      std::optional<task> t = takeNext(i == 0);
      if (!t) break;
      t->result.set_value(writer.error());
    }
    return false;
  }
  batches_.fetch_add(1, std::memory_order_relaxed);
  ScanWriter& w = **writer;

  // The batch's tasks (a deque keeps them in place as it grows), and the
  // applied ones not yet committed, with their records, in order; and the
  // interactive writes that joined it and are not yet committed.
  std::deque<task> tasks;
  std::vector<std::pair<task*, core::ScanAnalysisRequest>> uncommitted;
  std::vector<std::promise<Error>> joined;
  auto failUncommitted = [&uncommitted, &joined](const Error& err) {
    for (auto& [t, record] : uncommitted) t->result.set_value(err);
    uncommitted.clear();
    for (auto& answer : joined) answer.set_value(err);
    joined.clear();
  };
  auto answerCommitted = [&uncommitted, &joined] {
    for (auto& [t, record] : uncommitted) t->result.set_value(std::move(record));
    uncommitted.clear();
    for (auto& answer : joined) answer.set_value(Error());
    joined.clear();
  };

  // Interactive writes join the batch while it holds the lock. The queue
  // is closed before the last commit, and on every other way out; what is
  // still queued then takes the lock itself.
  InteractiveJoins& joins = store_->interactiveJoins();
  struct joinHost {
    InteractiveJoins& joins;
    uint64_t mark;
    std::vector<InteractiveJoins::Join> close() { return joins.Close(mark); }
    ~joinHost() {
      for (auto& j : close()) j.answer.set_value(kErrInteractiveWriteNotTaken);
    }
  } host{joins, joins.Open([this] {
           std::lock_guard<std::mutex> lock(mu_);
           queued_.notify_all();
         })};
  // Runs the interactive writes queued now and commits them at once.
  // Errors: what ended the writer.
  auto serveJoins = [&]() -> Error {
    std::vector<InteractiveJoins::Join> come = joins.Take();
    if (come.empty()) return Error();
    bool committed = false;
    if (Error err = runJoins(w, come, joined, committed)) return err;
    if (!committed && !joined.empty()) {
      if (Error err = w.CommitPoint()) return err;
      committed = true;
    }
    if (committed) answerCommitted();
    return Error();
  };
  auto endBroken = [&](const Error& broken) {
    // The writer has rolled back its open window and ended: every write of
    // that window gets the error; the writes not yet taken stay queued for
    // the next batch.
    store_->storageHealth().NoteWriteFailure(broken);
    failUncommitted(broken);
    if (options_.hook) options_.hook(tasks.size());
    if (owner.done) owner.done(false);
  };

  bool bounded = false;
  for (;;) {
    if (Error err = serveJoins()) {
      endBroken(err);
      return false;
    }
    if (tasks.size() >= kMetadataWriteBatchLimit ||
        (!tasks.empty() &&
         (now() - started >= options_.budget || store_->InteractiveWriterWaiting()))) {
      bounded = true;
      break;
    }
    std::optional<task> next = takeNext(tasks.empty());
    if (!next && !tasks.empty()) {
      const awaited came = awaitWrite(owner, started);
      if (came == awaited::join) continue;
      if (came == awaited::write) next = takeNext(false);
    }
    if (!next) {
      // A write that must run alone waits for the next batch.
      bounded = Queued() > 0;
      break;
    }
    tasks.push_back(std::move(*next));
    task& t = tasks.back();
    // A caller that gave up while earlier writes ran is skipped alone.
    if (Error err = t.ctx.Err()) {
      t.result.set_value(err);
      continue;
    }
    const bool alone = t.alone;
    Error broken;          // set when the writer itself has ended
    bool answered = true;  // whether this task's answer is given or pending
    if (Error err = w.BeginTask(TaskUndo::kWindow)) {
      broken = err;
      answered = false;
    } else if (Answer record = t.apply(ctx_, w); !record) {
      Error undo = w.RollbackTask();
      const bool windowGone = base::Is(undo, kErrScanWriterWindowRolledBack);
      if (windowGone && !alone && !uncommitted.empty()) {
        // The window is gone with the other writes it held: they go first
        // again, then this write alone, in the batches that follow this
        // one. The writer goes on in an empty window, and its commit keeps
        // what earlier windows collected.
        std::vector<task> again;
        for (auto& [done, rec] : uncommitted) again.push_back(std::move(*done));
        uncommitted.clear();
        t.alone = true;
        again.push_back(std::move(t));
        requeueFront(std::move(again));
        bounded = true;
        break;
      }
      // Undone alone (it changed nothing), or its window held nothing
      // else, so the rollback undid this write only; any other rollback
      // error ended the writer.
      t.result.set_value(record.error());
      if (!windowGone) broken = undo;
    } else {
      uncommitted.emplace_back(&t, std::move(*record));
      auto checkpoint = w.EndTask();
      if (!checkpoint) {
        broken = checkpoint.error();
      } else if (*checkpoint) {
        answerCommitted();
      }
    }
    if (broken) {
      if (!answered) t.result.set_value(broken);
      endBroken(broken);
      return false;
    }
    if (alone) {
      bounded = Queued() > 0;
      break;
    }
  }

  if (options_.hook) options_.hook(tasks.size());
  // The interactive writes that came last commit with the batch.
  {
    std::vector<InteractiveJoins::Join> last = host.close();
    bool committed = false;
    if (Error err = runJoins(w, last, joined, committed)) {
      store_->storageHealth().NoteWriteFailure(err);
      failUncommitted(err);
      if (owner.done) owner.done(false);
      return false;
    }
    if (committed) answerCommitted();
  }
  ownerWrite wrote;
  if (owner.write) {
    auto applied = applyOwnerWrite(w, owner, tasks.size());
    if (!applied) {
      store_->storageHealth().NoteWriteFailure(applied.error());
      failUncommitted(applied.error());
      if (owner.done) owner.done(false);
      return false;
    }
    wrote = *applied;
  }
  if (Error err = w.Commit(ctx_)) {
    store_->storageHealth().NoteWriteFailure(err);
    failUncommitted(err);
    if (owner.done) owner.done(wrote.committed);
    return bounded;
  }
  store_->storageHealth().NoteWritten();
  // The owner hears first: the callers answered next may come straight
  // back for what its writes prepared.
  if (owner.done) owner.done(wrote.stands);
  answerCommitted();
  return bounded;
}

base::Result<MetadataWriteBatcher::ownerWrite> MetadataWriteBatcher::applyOwnerWrite(
    ScanWriter& w, const MetadataBatchOwner& owner, std::size_t writes) {
  // Writes that cannot start are left out; the commit tells whether the
  // writer still stands.
  if (w.BeginTask(TaskUndo::kSavepoint)) return ownerWrite{};
  if (owner.write(ctx_, w, writes)) {
    if (Error err = w.RollbackTask()) return err;
    return ownerWrite{};
  }
  // A checkpoint here commits the owner's writes at once.
  auto ended = w.EndTask();
  if (!ended) return ended.error();
  return ownerWrite{.stands = true, .committed = *ended};
}

}  // namespace orvane::graph
