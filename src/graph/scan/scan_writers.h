// Scan and metadata writers (graph/scan/scan_writer.h), the entity-name
// cache they share, and the store's own scan sink (store_scan_sink.h).
//
// Tables: none of its own. A writer writes the catalogue's tables, the
// per-file queues and the browse index inside its window; the sink writes
// through the catalogue (graph/catalog/catalog.h).
//
// Thread safety: safe from any thread. A scan writer takes the store's
// writer lock plainly at opening and holds it until Commit or Rollback,
// apart from its checkpoint yields; callers must not hold the writer lock.
// The entity-name cache is guarded by the writer lock: BeginMetadataWrite
// reads it, every successful writer commit replaces it.
//
// Errors: opening answers the database's error unchanged (the window's
// transaction, the suspension of the browse triggers).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "graph/scan/store_scan_sink.h"

namespace orvane::graph {

class Store;
class WriterHold;
class ScanWriter;

// The entity-name cache of a scan writer for one entity type: names to
// entity ids, once by exact canonical name and once by lookup key.
struct scanEntityCache {
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lookup;
};

class ScanWriters {
 public:
  explicit ScanWriters(Store& store) : store_(store), sink_(store) {}
  ScanWriters(const ScanWriters&) = delete;
  ScanWriters& operator=(const ScanWriters&) = delete;

  // A library scan's writer: empty name cache, finished work dropped.
  base::Result<std::unique_ptr<ScanWriter>> BeginScanWrite(const base::Context& ctx);
  // A metadata batch's writer: a copy of the store's name cache. Both
  // suspend the browse triggers by the meta marker row.
  base::Result<std::unique_ptr<ScanWriter>> BeginMetadataWrite(const base::Context& ctx);

  // The store itself as a scan sink, for a scan that writes straight through
  // the store instead of through a writer. Lives as long as the store.
  StoreScanSink& sink() { return sink_; }

 private:
  friend class ScanWriter;

  base::Result<std::unique_ptr<ScanWriter>> beginScanWrite(const base::Context& ctx,
                                                           bool reuseCache, bool libraryScan);
  // Takes a committed writer's name cache as the store's; hold is the
  // committing writer's.
  void keepEntityCache(const WriterHold& hold, std::map<std::string, scanEntityCache> entities);

  Store& store_;
  StoreScanSink sink_;
  std::map<std::string, scanEntityCache> scanEntities_;  // guarded by the writer lock
};

}  // namespace orvane::graph
