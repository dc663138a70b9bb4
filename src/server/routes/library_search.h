// The library search: one free-text query turned into result groups, one
// per entity type, best matches first, over the catalogue's search index
// (graph/search/search_index.h). Before it queries, a search brings the
// index up to date itself when at most 200 changes wait; with more, or when
// the index cannot be used, it answers from the entities' names alone and
// asks the import workers to catch up.
//
// It also keeps the index current in the background: the last import
// worker's idle turns (search_index_refresh.h) and, once per run, the
// start-up refresh, 2 s after start-up, which indexes batches of 100 with
// 50 ms pauses while no scan runs or waits and the metadata and local
// enrichment queues are idle, then merges the index's segments in steps
// with the same pauses. An idle turn that finds nothing to index merges
// one step.
//
// Thread safety: every call is safe from any thread. Batches are
// serialised by the catalogue's writer lock. stop cancels the start-up
// refresh and every running batch, waits for them, and refuses later ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "graph/search/search_index.h"
#include "server/import/search_index_refresh.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The per-group limit a search uses when the requested one is outside 1 to
// 100.
inline constexpr int64_t kLibrarySearchDefaultLimit = 20;
inline constexpr int64_t kLibrarySearchMaxLimit = 100;
// The start-up refresh begins this long after start-up.
inline constexpr base::Duration kSearchStartupDelay = std::chrono::seconds(2);

struct LibrarySearchServices {
  graph::Store* store = nullptr;  // may be null
  // A library scan runs or waits; empty: never.
  std::function<bool()> scanActive;
  // Wakes the import workers (which raises the index's pending flag).
  std::function<void()> wakeImportWorkers;
  // How long after start-up the start-up refresh begins; tests shorten it.
  base::Duration startupDelay = kSearchStartupDelay;
};

class LibrarySearch final : public import::LibrarySearchIndex {
 public:
  explicit LibrarySearch(LibrarySearchServices services);
  ~LibrarySearch() override;
  LibrarySearch(const LibrarySearch&) = delete;
  LibrarySearch& operator=(const LibrarySearch&) = delete;

  // The groups for query q with at most limit results each (1 to 100, else
  // 20), of the entities within scope: every read keeps only those before
  // it cuts its rows, so groups and totals count what the scope sees. A
  // blank query answers no groups without touching the catalogue, and so
  // does a scope without libraries; without a store it fails with "search:
  // store unavailable".
  base::Result<std::vector<graph::LibrarySearchGroup>> librarySearch(
      const base::Context& ctx, std::string_view q, int64_t limit,
      const graph::LibraryScope& scope = {});

  // LibrarySearchIndex: the write gate, the schema and one background batch.
  base::Result<bool> librarySearchIndexWriteReady(const base::Context& ctx) override;
  base::Error ensureLibrarySearchSchema(const base::Context& ctx) override;
  base::Result<int64_t> refreshLibrarySearchIndexBatch(const base::Context& ctx,
                                                       int64_t limit) override;

  // Starts the start-up refresh on its own thread with ctx (the scan-retry
  // context); nothing without a store, with ctx already ended, or after
  // stop.
  void scheduleLibrarySearchIndexRefresh(const base::Context& ctx);
  // Cancels the start-up refresh and the running batches, waits for them
  // and joins the refresh's thread; later batches fail with the
  // cancellation. Idempotent.
  void stop();

  // Test seams: waits up to limit until the start-up refresh and every
  // batch have ended (true when they have); how many start-up refreshes
  // wait out the delay right now; how many had their delay cut short by a
  // cancellation.
  bool waitIdleForTest(base::Duration limit) { return running_.WaitFor(limit); }
  int inStartupDelayForTest() const { return inDelay_.load(); }
  int startupDelaysCutShortForTest() const { return delaysCutShort_.load(); }

 private:
  // The start-up refresh loop on ctx.
  void runLibrarySearchIndexRefresh(const base::Context& ctx);
  // The entity-names answer; cause, when set, is returned should that read
  // fail too.
  base::Result<std::vector<graph::LibrarySearchGroup>> fallbackLibrarySearch(
      const base::Context& ctx, std::string_view q, int64_t limit, const graph::LibraryScope& scope,
      const base::Error& cause);
  // run(c) on a context c that stop also cancels, counted in running_;
  // kErrCanceled after stop.
  template <class Run>
  auto tracked(const base::Context& ctx, Run&& run) -> decltype(run(ctx));
  // One batch on a context that stop also cancels, counted in running_.
  base::Result<int64_t> runBatch(const base::Context& ctx, int64_t limit,
                                 graph::SearchWriterWait wait);
  // One step of merging the index's segments, likewise; true while more
  // remain.
  base::Result<bool> runMergeStep(const base::Context& ctx);

  const LibrarySearchServices s_;
  base::Context lifetime_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;     // guarded by mu_
  base::WaitGroup running_;  // the start-up refresh and every running batch
  std::atomic<int> inDelay_{0};
  std::atomic<int> delaysCutShort_{0};
  base::OwnedThreads refreshThread_;  // last member: joined first
};

}  // namespace orvane::server::routes
