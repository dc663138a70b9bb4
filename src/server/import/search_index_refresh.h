// The deferred refresh of the library search index. Every wake-up of the
// import workers requests a refresh; the last import worker (number N of N)
// takes the request in its search-index lane and, once no scan runs or
// waits and the metadata and local enrichment queues are empty, refreshes
// one batch of at most 100 changed or stale entities, pausing 50 ms after a
// batch that wrote something. The request is made again while work may
// remain or the index is not writable yet, so the index catches up shortly
// after the queues drain.
//
// Thread safety: requestLibrarySearchIndexRefresh is safe from any thread
// and never waits; searchMu_ guards the request flag. Only the last worker
// refreshes, so batches never run in parallel.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/import/import_workers.h"

namespace orvane::server::import {

inline constexpr int64_t kSearchIndexBatch = 100;
inline constexpr base::Duration kSearchIndexBatchPause = std::chrono::milliseconds(50);

// The library search index as the refresh writes it; the read side of the
// catalogue provides it. Calls come from the last import worker.
class LibrarySearchIndex {
 public:
  virtual ~LibrarySearchIndex() = default;
  // Ready when no scan runs or waits and the metadata and local enrichment
  // queues have no pending and no running job.
  virtual base::Result<bool> librarySearchIndexWriteReady(const base::Context& ctx) = 0;
  // Creates or migrates the search tables when missing or outdated.
  virtual base::Error ensureLibrarySearchSchema(const base::Context& ctx) = 0;
  // Rewrites the rows of up to limit changed, then stale, entities; the
  // number refreshed.
  virtual base::Result<int64_t> refreshLibrarySearchIndexBatch(const base::Context& ctx,
                                                               int64_t limit) = 0;
};

class SearchIndexRefresh {
 public:
  // importWorkers is N; index is borrowed and must outlive this object.
  // Without a catalogue nothing is ever requested; without an index the
  // request is kept but never taken.
  SearchIndexRefresh(bool hasCatalog, int64_t importWorkers, LibrarySearchIndex* index)
      : hasCatalog_(hasCatalog), importWorkers_(importWorkers), index_(index) {}
  SearchIndexRefresh(const SearchIndexRefresh&) = delete;
  SearchIndexRefresh& operator=(const SearchIndexRefresh&) = delete;

  // Sets the request flag when a catalogue exists.
  void requestLibrarySearchIndexRefresh();
  // The search-index step of worker w's pass: only w == N with a catalogue
  // and an index takes the request. worked is true when a batch refreshed
  // at least one entity; err is the index's error (the request is made
  // again) or the context's when it ended during the pause.
  LaneResult refreshLibrarySearchIndexAfterImport(const base::Context& ctx, int64_t w);
  // Whether a refresh is requested now.
  bool refreshRequested();

 private:
  const bool hasCatalog_;
  const int64_t importWorkers_;
  LibrarySearchIndex* const index_;

  std::mutex searchMu_;
  bool searchIndexing_ = false;  // guarded by searchMu_
};

}  // namespace orvane::server::import
