// The arrival of a new reference index: its provider's cached misses
// forgotten and their entities queued, once per index build.
#include "server/enrich/dataset_arrival.h"

#include <utility>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "server/enrich/provider_cache.h"

namespace orvane::server::pipeline {

namespace {

// Ledger rows one write task forgets at most.
constexpr int64_t kMissesPerTask = 500;

}  // namespace

base::Result<DatasetArrival> noticeDatasetIndex(const base::Context& ctx, graph::Store& store,
                                                graph::MetadataWriteBatcher* writes,
                                                const DatasetArrivalSource& source) {
  DatasetArrival out;
  // Reload comes before the status is read, so an index installed here can be noticed in this same
  // look.
  if (source.reload && source.reload()) {
    base::Logf("{} dataset: installed the index built beside the running server", source.name);
  }
  if (!source.status) return out;
  const dumpingest::Status st = source.status();
  // Without a build id there is nothing to compare or store, so such an index leaves the ledger
  // untouched.
  if (!st.ready || st.buildId.empty()) return out;

  auto seen = store.enrichQueues().SeenReferenceIndex(ctx, source.name);
  if (!seen) return seen.error();
  if (*seen == st.buildId) return out;
  out.newIndex = true;

  // The misses, a bounded task at a time; each task starts afresh when its
  // batch runs it again.
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    graph::ProviderMisses task;
    const std::string now = base::FormatNineTime(store.fileQueues().queueNow());
    base::Error err = graph::runWriteTask(
        ctx, store, writes, {}, [&](const base::Context& c, base::sqlite::Tx& tx) {
          auto misses = clearProviderMissesTx(c, tx, source.providers, kMissesPerTask, now);
          if (!misses) return misses.error();
          // Assigned rather than added, so a rerun of the task replaces the earlier attempt's
          // result; the totals grow only after the write has succeeded.
          task = std::move(*misses);
          return base::Error();
        });
    if (err) return err;
    out.cleared += task.rows;
    out.queued += static_cast<int64_t>(task.entities.size());
    // A short batch means no misses are left: 1200 rows go as 500, 500 and 200. Exactly 1000 need
    // a third task that clears none.
    if (task.rows < kMissesPerTask) break;
  }
  // Stores the build id read before the loop, so an index replaced during the clearing still
  // differs at the next look.
  if (base::Error err = graph::runWriteTask(
          ctx, store, writes, {}, [&](const base::Context& c, base::sqlite::Tx& tx) {
            return graph::EnrichQueues::setSeenReferenceIndexTx(c, tx, source.name, st.buildId);
          })) {
    return err;
  }
  base::Logf("{} dataset: new index; {} entit(ies) it had no answer for are queued for enrichment",
             source.name, out.queued);
  return out;
}

DatasetArrivals::DatasetArrivals(Deps deps) : d_(std::move(deps)) {}

// Stops the task while d_ still exists, because its loop reaches the sources and hooks through
// this.
DatasetArrivals::~DatasetArrivals() { Stop(); }

int64_t DatasetArrivals::checkAll(const base::Context& ctx) {
  if (d_.store == nullptr) return 0;
  graph::MetadataWriteBatcher* writes = d_.writes ? d_.writes() : nullptr;
  int64_t queued = 0;
  for (const DatasetArrivalSource& source : d_.sources) {
    if (ctx.Done()) break;
    auto r = noticeDatasetIndex(ctx, *d_.store, writes, source);
    if (!r) {
      // A failing source is logged and passed over so the later ones still get their look; an
      // error caused by the context ending is not logged.
      if (!ctx.Done()) base::Logf("{} dataset: new index: {}", source.name, r.error());
      continue;
    }
    queued += r->queued;
  }
  // Called once after the whole round, and not at all when nothing was queued.
  if (queued > 0 && d_.queued) d_.queued();
  return queued;
}

void DatasetArrivals::Start(const base::Context& ctx) {
  task_.Start(ctx, [this](const base::Context& c) {
    while (!c.Done()) {
      checkAll(c);
      // The wait starts when a look ends, so a slow look delays the next one instead of
      // overlapping it. An ended context cuts the wait short and leaves the loop.
      if (base::SleepContext(c, d_.interval)) return;
    }
  });
}

void DatasetArrivals::Stop() { task_.Stop(); }

}  // namespace orvane::server::pipeline
