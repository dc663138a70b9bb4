// The metadata write group commit: many import workers finish per-file
// metadata jobs at once, and each must write under the store's single writer
// lock. The batcher gathers their writes for a few milliseconds and applies
// them in one metadata writer (graph/scan/scan_writer.h), so a burst of small
// jobs costs one lock take and one commit instead of dozens.
//
// A batch is bounded by count and by time: the drainer takes the queued
// writes one at a time, oldest first, as it applies them, including writes
// that came while the batch ran, and stops adding writes once the batch holds
// kMetadataWriteBatchLimit of them or has held the lock for the batch budget
// (40 ms on a steady clock, counted from just before the writer is opened).
// The first write of a batch is always applied. Writes the batch did not
// take stay queued, in order, for the next one; a batch that stopped at its
// bound with writes still queued is followed at once, with no gathering.
//
// Each write runs as its own task of the writer (a savepoint): a write that
// fails, or whose job was superseded, is rolled back alone and answers only
// its caller with its error, while the other writes of the batch go on and
// commit. The writer takes its checkpoints only between tasks.
//
// The queue is bounded: once it holds queueLimit writes not yet taken into a
// batch, further callers wait for room, and are let in in the order they
// came, so the memory the waiting writes hold does not grow with the number
// of callers.
//
// Thread safety: Apply may be called from any thread; it blocks until the
// caller's write is committed or has failed. mu_ guards the queue, its
// counters and the drainer mark only and is never held while a write is
// applied. Batches are applied one after the other by a single drainer
// thread, in queue order, the write functions one after the other on that
// thread. The store must outlive the batcher; the destructor waits for the
// drainer, which answers every task still queued before it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/mode.h"

namespace orvane::graph {

class Store;
class ScanWriter;

// "metadata graph writer unavailable": no catalogue, or no write function.
extern const base::Error kErrMetadataWriterUnavailable;

// Batches hold at most this many writes.
inline constexpr std::size_t kMetadataWriteBatchLimit = 64;
// Writes queued at most: two batches.
inline constexpr std::size_t kMetadataWriteQueueLimit = 2 * kMetadataWriteBatchLimit;
// The gathering delay used when none (or a non-positive one) is given.
inline constexpr std::chrono::milliseconds kMetadataWriteWindow{5};
// How long a batch may hold the writer lock before the drainer adds no more
// writes to it; used when none (or a non-positive one) is given. The commit
// that follows comes on top.
inline constexpr std::chrono::milliseconds kMetadataWriteBatchBudget{40};

// A write: given the batch's context and the open metadata writer, writes a
// job's results inside its task (sink operations, and ScanWriter::RunInTask
// for the rest) and returns a record that is handed to the caller once the
// batch committed. It must not take the store's writer lock and should do
// no I/O beyond the catalogue: the whole batch waits for it.
using MetadataWriteFunc =
    std::function<base::Result<core::ScanAnalysisRequest>(const base::Context&, ScanWriter&)>;

struct MetadataWriteOptions {
  // How long the drainer gathers writes before it starts a batch that does
  // not follow a full one.
  std::chrono::milliseconds window = kMetadataWriteWindow;
  // The lock time after which a batch takes no further write.
  std::chrono::milliseconds budget = kMetadataWriteBatchBudget;
  // Told the number of writes each batch took (those answered as cancelled
  // while it ran included), once the batch is closed and before it commits;
  // may be empty.
  std::function<void(std::size_t)> hook{};
  // Waits out the gathering delay; empty means sleeping for window. Tests
  // replace it to decide exactly when a batch is started.
  std::function<void()> gather{};
  // The steady clock the budget is measured on; empty means
  // std::chrono::steady_clock::now. Tests replace it to decide when a batch
  // has spent its budget.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  // Writes queued at most; 0 means kMetadataWriteQueueLimit.
  std::size_t queueLimit = kMetadataWriteQueueLimit;
};

class MetadataWriteBatcher {
 public:
  // store may be null (no catalogue): every Apply then fails at once.
  // ctx is the server-lifetime context the catalogue work runs under; the
  // callers' own contexts only decide whether their write is still wanted.
  MetadataWriteBatcher(Store* store, base::Context ctx, MetadataWriteOptions options = {});
  ~MetadataWriteBatcher();
  MetadataWriteBatcher(const MetadataWriteBatcher&) = delete;
  MetadataWriteBatcher& operator=(const MetadataWriteBatcher&) = delete;

  // Queues the write, first waiting for room while the queue is full, and
  // waits for its answer: the write's evidence record once its batch
  // committed, else the error that stopped it. The caller's context ending
  // is answered by the drainer (neither wait watches it): a write not yet
  // applied is skipped with the context's error.
  // Errors: the context's error when it is already done; "metadata graph
  // writer unavailable" without a store or write function; the write's own
  // error; checkpoint and commit errors of the writer, given to every write
  // they left uncommitted; an opening error, given to the writes the batch
  // would have started with (up to the count limit of the queued ones).
  base::Result<core::ScanAnalysisRequest> Apply(const base::Context& ctx, MetadataWriteFunc apply);

  // The writes queued and not yet taken into a batch.
  std::size_t Queued() const;
  // The callers waiting for room (or for an earlier caller to queue).
  std::size_t Waiting() const;

 private:
  struct task {
    base::Context ctx;
    MetadataWriteFunc apply;
    std::promise<base::Result<core::ScanAnalysisRequest>> result;
  };

  void drain();
  // Applies one batch; true when it stopped at its count or time bound.
  bool applyBatch();
  // Takes the cancelled writes among the next batch's worth of queued ones
  // off the queue, so that no batch is opened for them alone. mu_ held.
  std::vector<task> takeCancelledLocked();
  // Takes the oldest queued write off the queue; nullopt when none is.
  std::optional<task> takeNext();
  std::chrono::steady_clock::time_point now() const;

  Store* store_;
  base::Context ctx_;
  MetadataWriteOptions options_;

  mutable std::mutex mu_;
  std::condition_variable room_;  // writes were taken off the queue, or a caller queued
  std::deque<task> queue_;        // guarded by mu_; oldest first
  // Callers that came to queue, and writes the drainer took (into a batch
  // or answered as cancelled), since the start: caller number n (from 0) queues once taken_ + queue_.size() == n
  // and the queue has room. Both guarded by mu_.
  uint64_t arrived_ = 0;
  uint64_t taken_ = 0;
  bool active_ = false;  // guarded by mu_; a drainer runs
  std::thread drainer_;  // guarded by mu_; the last drainer started
};

}  // namespace orvane::graph
