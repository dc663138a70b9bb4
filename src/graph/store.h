// The catalogue store: the one handle on the catalogue database. It owns the
// writer pool and the optional read-only pool, the writer lock that orders
// every write of the catalogue, the interactive-writer count that lets short
// user-facing writes overtake long background writers, and the background
// tasks the store runs itself (joined by Close).
//
// Thread safety: every public operation is safe from any thread. The pools
// are shared; the writer lock mu_ is plain and not re-entrant, so code that
// holds it calls only the *Locked / *Tx variants of other operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "base/time.h"

namespace orvane::graph {

// A new row identifier: 32 lower-case hexadecimal characters from 16 bytes
// of the cryptographic random source.
std::string newID();

// The current instant in UTC (formats with the letter Z).
base::Time now();

// The entity-name cache of a scan writer for one entity type: names to
// entity ids, once by exact canonical name and once by lookup key.
struct scanEntityCache {
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lookup;
};

class StoreTestPeer;

// Releases what lockInteractiveWriter took: first the writer lock, then the
// interactive-writer count. Calling it more than once does nothing; when it
// was never called, destruction releases. Must not outlive its store.
class [[nodiscard]] WriterRelease {
 public:
  WriterRelease() = default;
  WriterRelease(WriterRelease&& o) noexcept : lock_(std::move(o.lock_)), count_(o.count_) {
    o.count_ = nullptr;
  }
  WriterRelease& operator=(WriterRelease&& o) noexcept;
  WriterRelease(const WriterRelease&) = delete;
  WriterRelease& operator=(const WriterRelease&) = delete;
  ~WriterRelease() { (*this)(); }

  void operator()();

 private:
  friend class Store;
  WriterRelease(std::unique_lock<std::mutex> lock, std::atomic<int32_t>* count)
      : lock_(std::move(lock)), count_(count) {}
  std::unique_lock<std::mutex> lock_;
  std::atomic<int32_t>* count_ = nullptr;
};

class Store {
 public:
  // Opens (creating when missing) the catalogue at path: the writer pool,
  // the schema migration ("migrate: %w" on failure), the read-only pool when
  // the database is a file, and the browse-index backfill when the migration
  // left the index incomplete. A blank path fails with
  // "graph.Open: empty database path".
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);

  // Closes the store once: cancels and waits for its background tasks, then
  // closes both pools. Every call returns the writer pool's close error.
  ~Store();
  base::Error Close();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The writer pool. Borrowed; not usable after Close.
  base::sqlite::Pool& DB() { return *db_; }
  // The read-only pool when it is open, else the writer pool.
  base::sqlite::Pool& ReadDB() { return readDB(); }
  // The read pool for the catalogue's own reads (same rule as ReadDB).
  base::sqlite::Pool& readDB() { return rodb_ ? *rodb_ : *db_; }

  // --- Write discipline ---

  // Raises the interactive-writer count, waits for and takes the writer
  // lock; the returned object releases both (lock first).
  WriterRelease lockInteractiveWriter();
  // True while an interactive writer waits for or holds the writer lock.
  bool InteractiveWriterWaiting() const;
  // Waits (polling every 20 ms, at most 5 s, or until ctx ends) while an
  // interactive writer is pending. Returns at once when none is. Call it
  // without holding the writer lock.
  void YieldToInteractiveWriters(const base::Context& ctx);
  // Runs fn in one transaction on the writer pool under the writer lock:
  // fn's error rolls back and is returned; otherwise the commit's result.
  base::Error RunExclusiveWriteTx(const base::Context& ctx,
                                  const std::function<base::Error(base::sqlite::Tx&)>& fn);
  // The catalogue revision that triggers raise on every relevant change.
  base::Result<int64_t> MigrationGraphRevision(const base::Context& ctx);

 private:
  friend class StoreTestPeer;

  Store() = default;

  // Starts task on its own thread with backgroundCtx_ unless the store is
  // closed; Close waits for it. True when started.
  bool startBackgroundTask(std::function<void(const base::Context&)> task);

  // Schema migration and its steps (migrate.cpp, browse_index.cpp,
  // online_enrich_backfill.cpp).
  base::Error migrate();
  base::Error addColumnIfMissing(std::string_view table, std::string_view column,
                                 std::string_view definition);
  base::Error backfillRelationshipClaims();
  base::Error migrateFeatureVectorSpaces();
  base::Error migrateProgressProfiles();
  base::Error migrateAlbumCanonicalUniqueness();
  base::Error migrateHydrateIndex();
  base::Error migrateHydrateRevision();
  void startHydrateIndexBackfill();
  base::Error backfillOnlineEnrichPriorities();

  std::unique_ptr<base::sqlite::Pool> db_;    // the writer pool
  std::unique_ptr<base::sqlite::Pool> rodb_;  // read-only pool; may be null
  std::mutex mu_;                             // the writer lock
  std::atomic<int32_t> interactiveWriters_{0};
  std::map<std::string, scanEntityCache> scanEntities_;  // guarded by mu_
  std::atomic<bool> hydrateIndexReady_{false};
  std::atomic<bool> hydrateIndexBackfillActive_{false};
  base::Context backgroundCtx_ = base::Context::Background();
  base::CancelFunc backgroundCancel_;
  base::WaitGroup backgroundWG_;
  std::mutex lifecycleMu_;  // guards closed_ and the start of background tasks
  bool closed_ = false;     // guarded by lifecycleMu_
  base::Once closeOnce_;
  base::Error closeErr_;  // written once inside closeOnce_
};

}  // namespace orvane::graph
