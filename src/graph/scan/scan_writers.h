// Scan and metadata writers (graph/scan/scan_writer.h) and the entity-name
// cache they share. A scan that writes straight through the store instead
// of through a writer takes the catalogue itself as its sink
// (graph/catalog/catalog.h).
//
// Tables: none of its own. A writer writes the catalogue's tables, the
// per-file queues and the browse index inside its window.
//
// Thread safety: safe from any thread. A scan writer takes the store's
// writer lock plainly at opening and holds it until Commit or Rollback,
// apart from its checkpoint yields; callers must not hold the writer lock.
// The entity-name cache is guarded by the writer lock: it is shared, not
// copied, by the metadata writers, each of which reads and fills it only
// while it holds the writer lock and takes back its own entries when it
// rolls back; a library scan fills a cache of its own and hands it over at
// its commit.
//
// Errors: opening answers the database's error unchanged (the window's
// transaction, the suspension of the browse triggers).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

// The name caches of every entity type read so far, by type.
using scanEntityCaches = std::map<std::string, scanEntityCache>;

// A writer's handle on a name cache: every change is journalled until the
// writer's window commits (Keep), so that a rolled-back task or window takes
// back exactly what it put in (UndoTo) and the cache never names an entity
// the rollback removed. An entry may still be stale after other writers
// committed (a deleted or renamed entity): the writer checks every hit
// against the row it reads anyway before it uses it. Not thread-safe: the
// caches are guarded by the store's writer lock, which the owning writer
// holds whenever it calls.
class scanEntityNames {
 public:
  explicit scanEntityNames(std::shared_ptr<scanEntityCaches> caches) : caches_(std::move(caches)) {}

  // The cache of the type, nullptr when the type was not read yet.
  const scanEntityCache* Find(const std::string& type) const;
  // Adds the cache of a type read from the window.
  void Add(const std::string& type, scanEntityCache cache);
  // Points name (or key) of the type at id; a blank key is not kept.
  void SetExact(const std::string& type, const std::string& name, const std::string& id);
  void SetLookup(const std::string& type, const std::string& key, const std::string& id);
  // Drops the type's entries that point name (key) at id.
  void DropStale(const std::string& type, const std::string& name, const std::string& key,
                 const std::string& id);

  // The journal's length, for UndoTo.
  std::size_t Mark() const { return journal_.size(); }
  // Takes back every change made since mark, newest first.
  void UndoTo(std::size_t mark);
  // The window committed: its changes stay.
  void Keep() { journal_.clear(); }
  const std::shared_ptr<scanEntityCaches>& caches() const { return caches_; }

 private:
  enum class part { type, exact, lookup };
  struct change {
    part what;
    std::string type, key;
    std::optional<std::string> before;  // the entry's former id, none when absent
  };
  void set(part what, const std::string& type, const std::string& key,
           std::optional<std::string> id);
  std::unordered_map<std::string, std::string>& entries(part what, const std::string& type);

  std::shared_ptr<scanEntityCaches> caches_;
  std::vector<change> journal_;
};

class ScanWriters {
 public:
  explicit ScanWriters(Store& store) : store_(store) {}
  ScanWriters(const ScanWriters&) = delete;
  ScanWriters& operator=(const ScanWriters&) = delete;

  // A library scan's writer: empty name cache, finished work dropped.
  base::Result<std::unique_ptr<ScanWriter>> BeginScanWrite(const base::Context& ctx);
  // A metadata batch's writer: the store's shared name cache. Both
  // suspend the browse triggers by the meta marker row.
  base::Result<std::unique_ptr<ScanWriter>> BeginMetadataWrite(const base::Context& ctx);

 private:
  friend class ScanWriter;

  base::Result<std::unique_ptr<ScanWriter>> beginScanWrite(const base::Context& ctx,
                                                           bool reuseCache, bool libraryScan);
  // Takes a committed library scan's name cache as the store's; hold is the
  // committing writer's.
  void keepEntityCache(const WriterHold& hold, std::shared_ptr<scanEntityCaches> entities);

  Store& store_;
  // guarded by the writer lock
  std::shared_ptr<scanEntityCaches> scanEntities_ = std::make_shared<scanEntityCaches>();
};

}  // namespace orvane::graph
