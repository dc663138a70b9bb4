// The arrival of a new reference index (IMDb, Discogs, MusicBrainz): once
// per index build, the entities whose provider found nothing while the
// index was missing or older are enriched again.
//
// A dataset's index is new when it is ready and its build identity
// (dumpingest::Status::buildId) differs from the one the catalogue keeps
// for the dataset (meta "dataset_index:<name>"). Then the "not_found"
// ledger rows of the providers that read the index are forgotten and
// their entities queued for local enrichment (clearProviderMissesTx), in
// tasks of the batch writer of at most 500 rows each, and the identity is
// stored last: a run cut short is done again whole at the next look.
//
// The indexes are looked at when the server starts and every minute after
// (DatasetArrivals), each look first installing an index another process
// built (`orvaned datasets prepare` beside a running server).
//
// Thread safety: noticeDatasetIndex may run from any thread, but not twice
// at once for one dataset (DatasetArrivals runs them one after another on
// its own thread). The hooks of a source must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dumpingest/refstore.h"
#include "server/kernel/background.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// One dataset as the arrivals see it.
struct DatasetArrivalSource {
  std::string name{};  // "imdb", "discogs", "musicbrainz"
  // Installs an index file another process built; true when it did.
  // Empty: nothing reloaded.
  std::function<bool()> reload{};
  // The index's status now; empty: never ready.
  std::function<dumpingest::Status()> status{};
  // The ledger providers whose misses the index may now answer
  // ("imdbdatasets", "localmusic").
  std::vector<std::string> providers{};
};

// What one look at a dataset did.
struct DatasetArrival {
  bool newIndex = false;
  int64_t cleared = 0;  // ledger rows forgotten
  int64_t queued = 0;   // entities queued
};

// One look at one dataset (see above): reload, status, the identity read
// without a lock, then the write tasks through writes (null: each in its
// own exclusive transaction). Errors: the meta read, a task's write, the
// context's end; the identity then stays unstored.
base::Result<DatasetArrival> noticeDatasetIndex(const base::Context& ctx, graph::Store& store,
                                                graph::MetadataWriteBatcher* writes,
                                                const DatasetArrivalSource& source);

class DatasetArrivals {
 public:
  struct Deps {
    graph::Store* store = nullptr;  // null: nothing is ever looked at
    std::function<graph::MetadataWriteBatcher*()> writes{};
    std::vector<DatasetArrivalSource> sources{};
    // After a look that queued entities (wakes the enrichment workers).
    std::function<void()> queued{};
    base::Duration interval = base::Duration(std::chrono::minutes(1));
  };

  explicit DatasetArrivals(Deps deps);
  ~DatasetArrivals();
  DatasetArrivals(const DatasetArrivals&) = delete;
  DatasetArrivals& operator=(const DatasetArrivals&) = delete;

  // One look at every source, in order; errors are logged. Answers the
  // entities queued in all.
  int64_t checkAll(const base::Context& ctx);
  // checkAll now and after every interval, on a thread of its own, until
  // ctx ends or Stop.
  void Start(const base::Context& ctx);
  void Stop();

 private:
  Deps d_;
  BackgroundTask task_;
};

}  // namespace orvane::server::pipeline
