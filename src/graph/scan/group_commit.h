// The metadata write group commit: many import workers finish per-file
// metadata jobs at once, and each must write under the store's single writer
// lock. The batcher applies their writes in one metadata writer
// (graph/scan/scan_writer.h), a batch at a time, so a burst of small jobs
// costs one lock take and one commit instead of dozens.
//
// A batch starts as soon as a write is queued (there is no gathering delay)
// and is bounded by count and by time: the drainer takes the queued writes
// one at a time, oldest first, as it applies them, including writes that
// came while the batch ran. Once it has taken every queued write it waits
// for the writes its owner says are on the way rather than commit early.
// It stops adding writes once the batch holds kMetadataWriteBatchLimit of
// them, has held the lock for the batch budget (200 ms on a steady clock,
// counted from just before the writer is opened), or an interactive writer
// waits for the lock itself. The first write of a batch is always applied.
// Writes the batch did not take stay queued, in order, for the next one,
// which then follows at once.
//
// Short user writes do not end a batch: while it holds the lock the batch
// opens the store's join queue (InteractiveJoins, Store::RunInteractiveWrite),
// and the drainer, between two of its writes and while it waits for writes
// on the way, runs the interactive writes queued there, each as a task with
// its own savepoint, then makes a commit point at once (the writer commits
// and goes on holding the lock) and answers them, together with the batch's
// writes that commit kept. A failing interactive write is undone alone and
// answered its error; the batch loses nothing and keeps its size (joined
// writes are not counted among its writes). The queue is closed just before
// the batch's last commit, which keeps the writes queued until then; a
// write that comes later takes the lock itself, and the next batch lets it
// go first.
//
// A write runs as a task of the writer without a savepoint
// (TaskUndo::kWindow): a write that fails before it changed anything (a job
// found superseded when it is checked, a cancelled caller) is answered its
// error alone and the batch goes on. A write that fails after it changed
// something rolls the batch's open window back: the window's other writes
// are queued again, in order, at the front of the queue, followed by the
// failed write marked to run alone; the next batch applies them again
// without it, and the failed write then runs in a batch of its own, where it
// fails (or succeeds) alone and no other write loses anything. The writer
// takes its checkpoints only between tasks; a write a checkpoint committed
// is answered at once.
//
// A batch whose writer cannot open, ends, or cannot commit notes the error
// in the store's storage health (a storage fault is kept there, other
// errors are not); a batch that commits clears it.
//
// The batcher's owner may take part in every batch (SetBatchOwner): it
// tells how many writes are on the way, and adds writes of its own that run
// once the batch has taken its last write, as one task with a savepoint,
// and commit with it (the import workers claim their next jobs there), so
// that they cost no lock take and no round trip of their own.
//
// The writes need not be the import's: the enrichment pipeline hands its
// units (writes that answer only an error, the unit form of Apply) to the
// same batcher, and they share batches with the metadata jobs' writes under
// the same rules.
//
// The queue is bounded: once it holds queueLimit writes not yet taken into a
// batch, further callers wait for room, and are let in in the order they
// came, so the memory the waiting writes hold does not grow with the number
// of callers.
//
// Thread safety: Apply, SetBatchOwner, Queued and Waiting may be called from
// any thread; Apply blocks until the caller's write is committed or has
// failed. mu_ guards the queue, its counters, the owner's part and the drainer mark
// only and is never held while a write is applied. Batches are applied one
// after the other by a single drainer thread, in queue order, the write
// functions one after the other on that thread; a write function may run
// more than once (again after a rollback), so it must set its results
// afresh each time. The store must outlive the batcher; the destructor
// waits for the drainer, which answers every task still queued before it
// ends.
#pragma once

#include <atomic>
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
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/mode.h"
#include "graph/store.h"

namespace orvane::graph {

class ScanWriter;

// "metadata graph writer unavailable": no catalogue, or no write function.
extern const base::Error kErrMetadataWriterUnavailable;

// Batches hold at most this many writes.
inline constexpr std::size_t kMetadataWriteBatchLimit = 256;
// Writes queued at most: two batches.
inline constexpr std::size_t kMetadataWriteQueueLimit = 2 * kMetadataWriteBatchLimit;
// How long a batch may hold the writer lock before the drainer adds no more
// writes to it; used when none (or a non-positive one) is given. The write
// in progress, the owner's writes and the commit that follow come on top.
// Interactive writes do not wait for it: they join the batch and are
// answered at a commit point made at once.
inline constexpr std::chrono::milliseconds kMetadataWriteBatchBudget{200};

// A write: given the batch's context and the open metadata writer, writes a
// job's results inside its task (sink operations, and ScanWriter::RunInTask
// for the rest) and returns a record that is handed to the caller once the
// batch committed. It must not take the store's writer lock and should do
// no I/O beyond the catalogue: the whole batch waits for it. It may run
// again after a rollback of its batch.
using MetadataWriteFunc =
    std::function<base::Result<core::ScanAnalysisRequest>(const base::Context&, ScanWriter&)>;
// A write that answers only its error (an enrichment unit); the rules of
// MetadataWriteFunc.
using MetadataUnitFunc = std::function<base::Error(const base::Context&, ScanWriter&)>;

// What the batcher's owner adds to every batch (see SetBatchOwner); each
// part may be empty.
struct MetadataBatchOwner {
  // The writes the owner's callers are preparing now and will queue soon
  // (the import workers' jobs that are reading their files): a batch that
  // has taken every queued write waits for them while they are more than
  // zero, within its bounds. Looked at every millisecond while it waits.
  std::function<std::size_t()> writesOnTheWay;
  // The owner's own writes: they run once the batch has taken its last
  // write, in a task of their own (with a savepoint) inside the batch's
  // window, given the number of writes the batch took, and commit with it.
  // Their error undoes them only.
  std::function<base::Error(const base::Context&, ScanWriter&, std::size_t writes)> write;
  // Told, once the batch has ended and before its callers are answered,
  // whether the owner's writes of that batch were committed.
  std::function<void(bool committed)> done;
};

struct MetadataWriteOptions {
  // The lock time after which a batch takes no further write.
  std::chrono::milliseconds budget = kMetadataWriteBatchBudget;
  // Told the number of writes each batch took (those answered as cancelled
  // while it ran included), once the batch is closed and before it commits;
  // may be empty.
  std::function<void(std::size_t)> hook{};
  // Waits before a batch that does not follow one stopped at its bound;
  // empty means no wait. Tests set it to decide exactly when a batch is
  // started.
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
  // Apply for a write that answers only its error (a MetadataUnitFunc, or
  // any function of that form): no error once its batch committed it, else
  // the errors above. A template, so that such a function, whose error would
  // also convert to the record form's answer, picks this form.
  template <typename F>
    requires std::is_same_v<std::invoke_result_t<F&, const base::Context&, ScanWriter&>,
                            base::Error>
  base::Error Apply(const base::Context& ctx, F unit) {
    return applyUnit(ctx, MetadataUnitFunc(std::move(unit)));
  }

  // Sets the owner's part in the batches that start from now on (an empty
  // one removes it). A batch that already started keeps the part it began
  // with, so what the functions use must outlive the batch they run in:
  // they should hold shared state, not the setter's own object.
  void SetBatchOwner(MetadataBatchOwner owner);

  // The writes queued and not yet taken into a batch.
  std::size_t Queued() const;
  // The callers waiting for room (or for an earlier caller to queue).
  std::size_t Waiting() const;
  // The batches opened so far: each one writer-lock take.
  int64_t Batches() const { return batches_.load(std::memory_order_relaxed); }

 private:
  struct task {
    base::Context ctx;
    MetadataWriteFunc apply;
    std::promise<base::Result<core::ScanAnalysisRequest>> result;
    // Failed beside other writes after it had changed something: it runs in
    // a batch of its own.
    bool alone = false;
  };

  base::Error applyUnit(const base::Context& ctx, MetadataUnitFunc unit);
  void drain();
  // Applies one batch; true when it stopped at its count or time bound.
  bool applyBatch();
  // Takes the cancelled writes among the next batch's worth of queued ones
  // off the queue, so that no batch is opened for them alone. mu_ held.
  std::vector<task> takeCancelledLocked();
  // Takes the oldest queued write off the queue; nullopt when none is, or
  // when it must run alone and the batch has taken a write already.
  std::optional<task> takeNext(bool first);
  // Waits, within the batch's bounds, while the queue is empty, no
  // interactive write has joined and writes are on the way; tells which of
  // the two came, if any.
  enum class awaited { nothing, write, join };
  awaited awaitWrite(const MetadataBatchOwner& owner,
                     std::chrono::steady_clock::time_point started);
  // Runs the joined interactive writes as tasks of w, each with a
  // savepoint, in order: one that fails is undone and answered its error
  // alone; the answers of those that stand go to joined, for the commit
  // that keeps them. committed tells whether a checkpoint of the writer
  // already did. On an error (what ended the writer) the writes not run are
  // answered kErrInteractiveWriteNotTaken.
  base::Error runJoins(ScanWriter& w, std::vector<InteractiveJoins::Join>& joins,
                       std::vector<std::promise<base::Error>>& joined, bool& committed);
  // What became of the owner's writes in a batch: whether they stand (not
  // failed, not left out), and whether a checkpoint already committed them.
  struct ownerWrite {
    bool stands = false;
    bool committed = false;
  };
  // Runs the owner's write as a task of the batch's writer; a failed one is
  // undone alone. Errors: what ended the writer.
  base::Result<ownerWrite> applyOwnerWrite(ScanWriter& w, const MetadataBatchOwner& owner,
                                           std::size_t writes);
  // Puts the tasks back at the front of the queue, in the order given.
  void requeueFront(std::vector<task> tasks);
  std::chrono::steady_clock::time_point now() const;

  Store* store_;
  base::Context ctx_;
  MetadataWriteOptions options_;

  mutable std::mutex mu_;
  std::condition_variable room_;    // writes were taken off the queue, or a caller queued
  std::condition_variable queued_;  // a write was queued
  std::deque<task> queue_;          // guarded by mu_; oldest first
  MetadataBatchOwner owner_;        // guarded by mu_
  // Callers that came to queue, and writes the drainer took (into a batch
  // or answered as cancelled), since the start: caller number n (from 0) queues once taken_ + queue_.size() == n
  // and the queue has room. Both guarded by mu_.
  std::atomic<int64_t> batches_{0};
  uint64_t arrived_ = 0;
  uint64_t taken_ = 0;
  bool active_ = false;  // guarded by mu_; a drainer runs
  std::thread drainer_;  // guarded by mu_; the last drainer started
};

}  // namespace orvane::graph
