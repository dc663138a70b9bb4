/*
 * Handles at most one request per pass: the flag is taken under searchMu_, the index is asked
 * whether it may be written, its schema is ensured and one batch is refreshed. An error, a busy
 * catalogue or a full batch sets the flag again for a later pass.
 */
#include "server/import/search_index_refresh.h"

namespace orvane::server::import {

void SearchIndexRefresh::requestLibrarySearchIndexRefresh() {
  if (!hasCatalog_) return;
  std::lock_guard<std::mutex> lock(searchMu_);
  searchIndexing_ = true;
}

bool SearchIndexRefresh::refreshRequested() {
  std::lock_guard<std::mutex> lock(searchMu_);
  return searchIndexing_;
}

LaneResult SearchIndexRefresh::refreshLibrarySearchIndexAfterImport(const base::Context& ctx,
                                                                    int64_t w) {
  if (w <= 0 || w != importWorkers_ || !hasCatalog_ || index_ == nullptr) return {};
  {
    // The lock must end with this block, since the calls below that repeat the request lock
    // searchMu_ again.
    std::lock_guard<std::mutex> lock(searchMu_);
    if (!searchIndexing_) return {};
    // Cleared before the work, so that a request made while the batch runs survives; clearing it
    // afterwards would lose that request.
    searchIndexing_ = false;
  }
  auto ready = index_->librarySearchIndexWriteReady(ctx);
  if (!ready) {
    requestLibrarySearchIndexRefresh();
    return {false, ready.error()};
  }
  if (!*ready) {
    requestLibrarySearchIndexRefresh();
    return {};
  }
  if (base::Error err = index_->ensureLibrarySearchSchema(ctx)) {
    requestLibrarySearchIndexRefresh();
    return {false, err};
  }
  auto refreshed = index_->refreshLibrarySearchIndexBatch(ctx, kSearchIndexBatch);
  if (!refreshed) {
    requestLibrarySearchIndexRefresh();
    return {false, refreshed.error()};
  }
  // A full batch may leave more behind.
  if (*refreshed >= kSearchIndexBatch) requestLibrarySearchIndexRefresh();
  if (*refreshed <= 0) return {};
  if (base::Error err = base::SleepContext(ctx, kSearchIndexBatchPause)) return {true, err};
  return {true, {}};
}

}  // namespace orvane::server::import
