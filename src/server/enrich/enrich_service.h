// The enrichment service: the one enrichment pipeline of a Server, the
// worker counts it runs with, and its apply writer.
//
// The pipeline is the frame the enrichment workers share: its own
// cancellation context (a child of no request and of no server context; it
// ends when the pipeline stops), the tracked background tasks it starts and
// waits for, and the writes it hands to the catalogue. The service makes it
// on first use and stops it once, at the server's shutdown; a stopped
// pipeline is never replaced, so that nothing the shutdown already waited
// for can start again.
//
// The apply writer is the import's batch writer (graph/scan/group_commit.h),
// borrowed: an enrichment write is one unit of a batch, a task of the
// batch's ScanWriter, and shares the batch (its one writer lock take and
// commit) with the import's metadata writes and with other units. A unit
// fails alone and answers only its caller. Units run one after another in
// the order they were queued; a unit issued from inside a running unit (its
// context marks it) runs at once, inline, on the same writer. A unit may
// write through the writer's sink operations (UpsertEntity,
// UpsertRelationship, AddArtwork) and through ScanWriter::RunInTask with
// the facets' ...Tx forms; it must not call a public facet write (each takes
// the store's writer lock, which the batch holds), read files or reach the
// network. Nesting rests on the context alone: a write issued from inside a
// unit with any other context (or from another thread the unit waits for)
// queues behind the batch it is part of and never returns.
//
// Thread safety: every call is safe from any thread. mu_ guards the
// pipeline slot; each pipeline guards its own state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// "enrichment pipeline stopped": a write or task asked for after the
// pipeline's stop began.
extern const base::Error kErrEnrichPipelineStopped;

// The worker counts of the pipeline.
struct EnrichConcurrency {
  // Workers that run local enrichment jobs at once, import-worker lanes
  // included.
  int64_t local = 0;
  // Online workers of the pipeline.
  int64_t online = 0;
};

inline constexpr int64_t kEnrichLocalConcurrencyCap = 128;
inline constexpr int64_t kEnrichOnlineConcurrencyCap = 32;
inline constexpr int64_t kEnrichOnlineConcurrencyDefault = 4;

// The counts as the pipeline runs them: a local total of 0 or less takes
// defaultLocal (at least 1), then at most 128; an online count of 0 or less
// takes 4, then at most 32.
EnrichConcurrency ConfigureEnrichmentPipelines(int64_t local, int64_t online,
                                               int64_t defaultLocal);

// A unit of the apply writer: given its context (inside the writer) and the
// batch's open writer, writes inside the unit's task and answers its error;
// an error undoes the unit alone. It may run again after a rollback of its
// batch, so it must set its results afresh each time.
using EnrichWriteFunc = std::function<base::Error(const base::Context&, graph::ScanWriter&)>;

// True when ctx is the context of a running unit: a write issued with it
// runs inline on that unit's writer.
bool InEnrichWriter(const base::Context& ctx);

// One pipeline. Made and owned by the EnrichService; callers borrow it.
class EnrichPipeline {
 public:
  using Task = std::function<void(const base::Context&)>;

  EnrichPipeline();
  ~EnrichPipeline();  // Stop
  EnrichPipeline(const EnrichPipeline&) = delete;
  EnrichPipeline& operator=(const EnrichPipeline&) = delete;

  // The pipeline's context; done once Stop began.
  const base::Context& ctx() const { return ctx_; }
  bool IsStopped() const;
  // Starts task on a thread of its own with the pipeline's context, counted
  // until it returns; false, and nothing started, for an empty task or once
  // the pipeline is stopped.
  bool StartTrackedTask(Task task);
  // Ends the context and waits for every tracked task and write still
  // running. A second call only waits.
  void Stop();

 private:
  friend class EnrichService;
  // Counts a write in flight like a task; false once stopped.
  bool enterWrite();
  void leave();

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;              // guarded by mu_; set once by Stop
  int64_t running_ = 0;               // guarded by mu_; tasks and writes in flight
  std::vector<std::thread> threads_;  // guarded by mu_; the tracked tasks' threads
};

class EnrichService {
 public:
  struct Services {
    graph::Store* store = nullptr;  // may be null: writes are refused
    // The import's batch writer the units join; may be null (no
    // catalogue): writes are refused.
    graph::MetadataWriteBatcher* writes = nullptr;
    // The counts as given: the command line's, 0 when unset.
    int64_t localConcurrency = 0;
    int64_t onlineConcurrency = 0;
    // The default local total (the environment's, else the processor
    // count); 0 or less: the processor count.
    int64_t defaultLocalConcurrency = 0;
  };

  explicit EnrichService(Services services);
  ~EnrichService();  // Stop
  EnrichService(const EnrichService&) = delete;
  EnrichService& operator=(const EnrichService&) = delete;

  // The corrected worker counts.
  const EnrichConcurrency& Concurrency() const { return counts_; }

  // The server's pipeline, made on first use; null once Stop began.
  EnrichPipeline* Pipeline();

  // Runs fn as a unit of the apply writer and waits for it: queued on the
  // batch writer (waiting for room while its queue is full), applied in
  // its batch, answered once the batch committed. Inside a running unit
  // (InEnrichWriter(ctx)) fn runs at once on that unit's writer. The unit's
  // context carries the caller's values and ends with the caller's context
  // or the pipeline's.
  // Errors: fn's own; "enrichment pipeline stopped" once Stop began (a
  // queued unit the stop overtook never runs); the caller's context error;
  // "metadata graph writer unavailable" without a catalogue or fn; the
  // batch writer's commit errors.
  base::Error RunEnrichWrite(const base::Context& ctx, EnrichWriteFunc fn);

  // Stops the pipeline (when there is one) and returns the running online
  // enrichment jobs to pending, best effort. Writes and tasks are refused
  // from here on. Idempotent; the shutdown calls it after the import
  // workers stopped.
  void Stop();

 private:
  const Services s_;
  const EnrichConcurrency counts_;
  std::mutex mu_;
  std::unique_ptr<EnrichPipeline> pipeline_;  // guarded by mu_; made once
  bool stopped_ = false;                      // guarded by mu_
  std::once_flag stopOnce_;
};

}  // namespace orvane::server::pipeline
