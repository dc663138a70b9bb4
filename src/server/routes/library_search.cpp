#include "server/routes/library_search.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::server::routes {

using import::kSearchIndexBatch;
using import::kSearchIndexBatchPause;

namespace {

// The start-up refresh's batch and the search's inline one.
constexpr int64_t kInlineBatch = 200;
constexpr int64_t kMaxInlinePending = 200;

}  // namespace

LibrarySearch::LibrarySearch(LibrarySearchServices services) : s_(std::move(services)) {
  auto c = base::WithCancel(base::Context::Background());
  lifetime_ = c.ctx;
  cancel_ = c.cancel;
}

LibrarySearch::~LibrarySearch() { stop(); }

void LibrarySearch::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cancel_();
  running_.Wait();
  refreshThread_.JoinAll();
}

// --- the index ---

base::Result<bool> LibrarySearch::librarySearchIndexWriteReady(const base::Context& ctx) {
  if (s_.store == nullptr) return false;
  if (s_.scanActive && s_.scanActive()) return false;
  for (std::string_view queue : {"metadata_queue", "enrich_queue"}) {
    auto busy = s_.store->fileQueues().queueBusy(ctx, queue);
    if (!busy) return busy.error();
    if (*busy) return false;
  }
  return true;
}

base::Error LibrarySearch::ensureLibrarySearchSchema(const base::Context& ctx) {
  if (s_.store == nullptr) return base::Error::New("search: store unavailable");
  return s_.store->search().EnsureSchema(ctx);
}

base::Result<int64_t> LibrarySearch::refreshLibrarySearchIndexBatch(const base::Context& ctx,
                                                                    int64_t limit) {
  auto refreshed = runBatch(ctx, limit, graph::SearchWriterWait::kBackground);
  // With nothing left to index, an idle turn merges a step.
  if (refreshed && *refreshed == 0) {
    if (auto merged = runMergeStep(ctx); !merged) return merged.error();
  }
  return refreshed;
}

template <class Run>
auto LibrarySearch::tracked(const base::Context& ctx, Run&& run) -> decltype(run(ctx)) {
  if (s_.store == nullptr) return base::Error::New("search: store unavailable");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return base::kErrCanceled;
    running_.Add(1);
  }
  auto c = base::WithCancel(ctx);
  auto unhook = lifetime_.AfterFunc(c.cancel);
  auto result = run(c.ctx);
  unhook();
  c.cancel();
  running_.Done();
  return result;
}

base::Result<int64_t> LibrarySearch::runBatch(const base::Context& ctx, int64_t limit,
                                              graph::SearchWriterWait wait) {
  return tracked(ctx, [&](const base::Context& c) {
    return s_.store->search().RefreshBatch(c, limit, wait);
  });
}

base::Result<bool> LibrarySearch::runMergeStep(const base::Context& ctx) {
  return tracked(ctx, [&](const base::Context& c) {
    return s_.store->search().MergeStep(c, graph::kSearchMergePages);
  });
}

// --- the start-up refresh ---

void LibrarySearch::scheduleLibrarySearchIndexRefresh(const base::Context& ctx) {
  if (s_.store == nullptr || ctx.Done()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    running_.Add(1);
  }
  try {
    refreshThread_.Spawn([this, ctx] {
      auto c = base::WithCancel(ctx);
      auto unhook = lifetime_.AfterFunc(c.cancel);
      runLibrarySearchIndexRefresh(c.ctx);
      unhook();
      c.cancel();
      running_.Done();
    });
  } catch (const std::system_error&) {
    running_.Done();
  }
}

void LibrarySearch::runLibrarySearchIndexRefresh(const base::Context& ctx) {
  ++inDelay_;
  const bool cut = ctx.WaitFor(s_.startupDelay);
  if (cut) ++delaysCutShort_;
  --inDelay_;
  if (cut) return;
  if (base::Error err = ensureLibrarySearchSchema(ctx)) {
    if (!ctx.Done()) base::Logf("search index schema: {}", err);
    return;
  }
  int64_t total = 0;
  for (;;) {
    auto ready = librarySearchIndexWriteReady(ctx);
    if (!ready) {
      if (!ctx.Done()) base::Logf("search index queue check: {}", ready.error());
      return;
    }
    if (!*ready) return;  // the import workers' idle turns go on later
    auto refreshed = refreshLibrarySearchIndexBatch(ctx, kSearchIndexBatch);
    if (!refreshed) {
      if (!ctx.Done()) base::Logf("search index refresh: {}", refreshed.error());
      return;
    }
    if (*refreshed <= 0) break;
    total += *refreshed;
    if (ctx.WaitFor(kSearchIndexBatchPause)) return;
  }
  if (total > 0) base::Logf("search index refreshed {} entities", total);
  // Then the segments the batches left are merged, step by step.
  for (;;) {
    auto ready = librarySearchIndexWriteReady(ctx);
    if (!ready || !*ready) return;
    auto more = runMergeStep(ctx);
    if (!more) {
      if (!ctx.Done()) base::Logf("search index merge: {}", more.error());
      return;
    }
    if (!*more || ctx.WaitFor(kSearchIndexBatchPause)) return;
  }
}

// --- the search ---

base::Result<std::vector<graph::LibrarySearchGroup>> LibrarySearch::librarySearch(
    const base::Context& ctx, std::string_view query, int64_t limit,
    const graph::LibraryScope& scope) {
  const std::string_view trimmed = base::TrimSpace(query);
  if (trimmed.empty()) return std::vector<graph::LibrarySearchGroup>{};
  // Every read takes the query folded as the stored names are compared
  // (composed, lower case); the full-text tables fold case themselves.
  const std::string q = textnorm::SearchFold(trimmed);
  if (s_.store == nullptr) return base::Error::New("search: store unavailable");
  if (scope.keepsNothing()) return std::vector<graph::LibrarySearchGroup>{};
  if (limit < 1 || limit > kLibrarySearchMaxLimit) limit = kLibrarySearchDefaultLimit;
  auto fallback = [&](const base::Error& cause) {
    return fallbackLibrarySearch(ctx, q, limit, scope, cause);
  };

  graph::SearchIndex& index = s_.store->search();
  if (base::Error err = index.EnsureSchema(ctx)) return fallback(err);
  auto pending = index.PendingChanges(ctx);
  if (!pending) return fallback(pending.error());
  if (*pending > kMaxInlinePending) {
    if (s_.wakeImportWorkers) s_.wakeImportWorkers();
    return fallback({});
  }
  if (*pending > 0) {
    auto refreshed = runBatch(ctx, kInlineBatch, graph::SearchWriterWait::kBrief);
    if (!refreshed && refreshed.error().Is(graph::kErrSearchWriterBusy)) {
      // A long write holds the catalogue (a scan): the names answer now and
      // the workers index once it is done.
      if (s_.wakeImportWorkers) s_.wakeImportWorkers();
      return fallback({});
    }
    if (!refreshed) return fallback(refreshed.error());
  }

  std::vector<std::vector<graph::LibrarySearchHit>> lists;
  if (std::string match = graph::librarySearchFTSQuery(q);
      !match.empty() && graph::librarySearchCanUseFTS(q)) {
    auto hits = index.QueryFTS(ctx, q, match, scope);
    if (!hits) return fallback(hits.error());
    lists.push_back(std::move(*hits));
  }
  // The LIKE read answers where the trigram read cannot: a query of fewer
  // than three characters and a failed trigram read. When the trigram read
  // found nothing, only names equal to the query or beginning with it are
  // looked up, each an index seek: both tables hold the same folded names,
  // so holding the query anywhere is what the trigram read has answered
  // already, and reading for that again would walk every keys row.
  bool trigramRan = false;
  bool trigramFound = false;
  if (std::string match = graph::librarySearchTrigramQuery(q); !match.empty()) {
    if (auto hits = index.QueryTrigram(ctx, q, match, scope)) {
      trigramRan = true;
      trigramFound = !hits->empty();
      lists.push_back(std::move(*hits));
    }
  }
  if (!trigramFound) {
    auto hits = index.QueryLike(ctx, q, scope,
                                trigramRan ? graph::SearchLikeReach::kEqualOrPrefix
                                           : graph::SearchLikeReach::kAnywhere);
    if (!hits) return hits.error();
    lists.push_back(std::move(*hits));
  }
  return graph::groupLibrarySearchHits(graph::mergeLibrarySearchHits(lists), limit);
}

base::Result<std::vector<graph::LibrarySearchGroup>> LibrarySearch::fallbackLibrarySearch(
    const base::Context& ctx, std::string_view q, int64_t limit, const graph::LibraryScope& scope,
    const base::Error& cause) {
  auto hits = s_.store->search().QueryEntityNames(ctx, q, scope);
  if (!hits) return cause ? cause : hits.error();
  return graph::groupLibrarySearchHits(graph::mergeLibrarySearchHits({std::move(*hits)}), limit);
}

}  // namespace orvane::server::routes
