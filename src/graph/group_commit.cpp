// The drainer and the batch procedure of the metadata write group commit.
#include "graph/group_commit.h"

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
  if (options_.window <= std::chrono::milliseconds::zero()) options_.window = kMetadataWriteWindow;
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
    if (!active_) {
      active_ = true;
      // The previous drainer has already given up its mark and only returns.
      if (drainer_.joinable()) drainer_.join();
      drainer_ = std::thread([this] { drain(); });
    }
  }
  return answer.get();
}

std::chrono::steady_clock::time_point MetadataWriteBatcher::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void MetadataWriteBatcher::drain() {
  bool backlog = false;  // the last batch stopped at its bound
  for (;;) {
    if (!backlog) {
      if (options_.gather) {
        options_.gather();
      } else {
        std::this_thread::sleep_for(options_.window);
      }
    }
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

std::optional<MetadataWriteBatcher::task> MetadataWriteBatcher::takeNext() {
  std::optional<task> t;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return t;
    t.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ++taken_;
    waiting = arrived_ > taken_ + queue_.size();
  }
  if (waiting) room_.notify_all();
  return t;
}

bool MetadataWriteBatcher::applyBatch() {
  // Queued interactive writers (a user's edit) go first; at most 5 s.
  store_->YieldToInteractiveWriters(ctx_);
  const auto started = now();
  auto writer = store_->scanWriters().BeginMetadataWrite(ctx_);
  if (!writer) {
    for (std::size_t i = 0; i < kMetadataWriteBatchLimit; ++i) {
      std::optional<task> t = takeNext();
      if (!t) break;
      t->result.set_value(writer.error());
    }
    return false;
  }
  ScanWriter& w = **writer;

  // The batch's tasks (a deque keeps them in place as it grows), and the
  // applied ones not yet committed, with their records, in order.
  std::deque<task> tasks;
  std::vector<std::pair<task*, core::ScanAnalysisRequest>> uncommitted;
  auto failUncommitted = [&uncommitted](const Error& err) {
    for (auto& [t, record] : uncommitted) t->result.set_value(err);
    uncommitted.clear();
  };

  bool bounded = false;
  for (;;) {
    if (tasks.size() >= kMetadataWriteBatchLimit ||
        (!tasks.empty() && now() - started >= options_.budget)) {
      bounded = true;
      break;
    }
    std::optional<task> next = takeNext();
    if (!next) break;
    tasks.push_back(std::move(*next));
    task& t = tasks.back();
    // A caller that gave up while earlier writes ran is skipped alone.
    if (Error err = t.ctx.Err()) {
      t.result.set_value(err);
      continue;
    }
    Error broken;          // set when the writer itself has ended
    bool answered = true;  // whether this task's answer is given or pending
    if (Error err = w.BeginTask()) {
      broken = err;
      answered = false;
    } else if (Answer record = t.apply(ctx_, w); !record) {
      broken = w.RollbackTask();
      t.result.set_value(record.error());
    } else {
      uncommitted.emplace_back(&t, std::move(*record));
      auto checkpoint = w.EndTask();
      if (!checkpoint) {
        broken = checkpoint.error();
      } else if (*checkpoint) {
        for (auto& [done, rec] : uncommitted) done->result.set_value(std::move(rec));
        uncommitted.clear();
      }
    }
    if (broken) {
      // The writer has rolled back its open window and ended: every write
      // of that window gets the error; the writes not yet taken stay queued
      // for the next batch.
      failUncommitted(broken);
      if (!answered) t.result.set_value(broken);
      if (options_.hook) options_.hook(tasks.size());
      return false;
    }
  }

  if (options_.hook) options_.hook(tasks.size());
  if (Error err = w.Commit(ctx_)) {
    failUncommitted(err);
    return bounded;
  }
  for (auto& [t, record] : uncommitted) t->result.set_value(std::move(record));
  return bounded;
}

}  // namespace orvane::graph
