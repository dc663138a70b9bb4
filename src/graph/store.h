// The catalogue store: the one handle on the catalogue database. It owns the
// writer pool and the optional read-only pool, the writer lock that orders
// every write of the catalogue, the interactive-writer count that lets short
// user-facing writes overtake long background writers, the background
// tasks the store runs itself and the checkpointer of its write-ahead log
// (both joined by Close).
//
// The operations on the catalogue's tables live in the store's facets, one
// header each (graph/<facet>/...); the handle only opens, locks and closes.
//
// Thread safety: every public operation is safe from any thread. The pools
// are shared; the writer lock is plain and not re-entrant, so code that
// holds it (a WriterHold, or the transaction of RunExclusiveWriteTx) calls
// only the *Locked / *Tx variants of other operations, which take that
// proof as an argument.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "base/time.h"
#include "graph/storage_health.h"
#include "graph/writer_lock_stats.h"

namespace orvane::secrets {
class Sealer;
}

namespace orvane::graph {

// A new row identifier: 32 lower-case hexadecimal characters from 16 bytes
// of the cryptographic random source.
std::string newID();

// The current instant in UTC (formats with the letter Z).
base::Time now();

class Store;
class StoreTestPeer;
class WalCheckpointer;

// The writer lock. Unlike std::mutex it may be released by a thread other
// than the one that took it: a scan writer takes it where the scan opens and
// may release it at a checkpoint or commit made from an import worker.
// Not re-entrant. It times every take (the wait for it and the hold) for
// stats().
//
// Interactive takes (lockInteractive: a user's short write) go before
// background takes (lock, try_lock): a background take waits while an
// interactive one waits, and try_lock fails then. So that background
// writers cannot starve, once kInteractiveRun interactive takes in a row
// went ahead of a waiting background take, that one goes next.
class WriterLock {
 public:
  static constexpr int kInteractiveRun = 8;

  void lock() { take(false); }
  void lockInteractive() { take(true); }
  // A take that wins counts with no wait.
  bool try_lock();
  void unlock();
  // The takes, holds and waits since the lock was made; safe from any thread.
  WriterLockStats stats() const { return times_.Stats(); }

  // The takes waiting now, by kind.
  struct Waiting {
    int interactive = 0;
    int background = 0;
  };
  Waiting waiting() const;

 private:
  void take(bool interactive);

  mutable std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;       // guarded by mu_
  Waiting waiting_;         // guarded by mu_
  int interactiveRun_ = 0;  // interactive takes since the last background one; guarded by mu_
  WriterLockTimes times_;
};

// Proof that the caller holds the store's writer lock: the facets' *Locked
// operations take one instead of trusting a comment. It releases the lock
// when destroyed; a scan writer may release it from a thread other than the
// one that took it. Must not outlive its store.
class [[nodiscard]] WriterHold {
 public:
  WriterHold() = default;
  WriterHold(WriterHold&&) noexcept = default;
  WriterHold& operator=(WriterHold&&) noexcept = default;
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  bool held() const { return lock_.owns_lock(); }
  // Gives the lock up for a while (a checkpoint yield) and takes it back.
  void unlock() { lock_.unlock(); }
  void lock() { lock_.lock(); }

 private:
  friend class Store;
  explicit WriterHold(std::unique_lock<WriterLock> lock) : lock_(std::move(lock)) {}
  std::unique_lock<WriterLock> lock_;
};

// Releases what lockInteractiveWriter took: first the writer lock, then the
// interactive-writer count. Calling it more than once does nothing; when it
// was never called, destruction releases. Must not outlive its store.
class [[nodiscard]] WriterRelease {
 public:
  WriterRelease() = default;
  WriterRelease(WriterRelease&& o) noexcept : hold_(std::move(o.hold_)), store_(o.store_) {
    o.store_ = nullptr;
  }
  WriterRelease& operator=(WriterRelease&& o) noexcept;
  WriterRelease(const WriterRelease&) = delete;
  WriterRelease& operator=(const WriterRelease&) = delete;
  ~WriterRelease() { (*this)(); }

  void operator()();
  // The writer lock this interactive write holds, for the *Locked calls.
  const WriterHold& hold() const { return hold_; }

 private:
  friend class Store;
  WriterRelease(WriterHold hold, Store* store) : hold_(std::move(hold)), store_(store) {}
  WriterHold hold_;
  Store* store_ = nullptr;  // whose interactive-writer count to lower
};

// A short user write (a resume position): given the proof of the writer
// lock and the executor of the transaction it runs in, it writes there and
// nowhere else (no transaction, no writer lock of its own). It runs either
// in the open batch that holds the writer lock or in a transaction of its
// own (Store::RunInteractiveWrite); its error undoes it alone.
using InteractiveWriteFunc =
    std::function<base::Error(const base::Context&, const WriterHold&, base::sqlite::Executor&)>;

// "interactive write not taken": the batch an interactive write was handed
// to ended without running it; the write then takes the writer lock itself.
extern const base::Error kErrInteractiveWriteNotTaken;

// The join queue: the interactive writes handed to the batch that holds
// the writer lock, so that they neither wait for the batch to end nor end
// it. A host (the metadata write batcher) opens it while it holds the lock
// and can run such writes in its transaction, takes the queued writes
// between its own tasks, runs each in a task of its own, commits them at
// once and answers them, and closes the queue before its last commit
// (running what was queued until then in that commit). Safe from any
// thread; one host at a time, as only the writer lock's holder opens it.
class InteractiveJoins {
 public:
  struct Join {
    base::Context ctx;
    InteractiveWriteFunc write;
    std::promise<base::Error> answer;
  };

  // Opens the queue for the holder of the writer lock; wake is called
  // (without the queue's mutex) after each write is queued. Gives the
  // host's mark for Close.
  uint64_t Open(std::function<void()> wake);
  // Takes the writes queued so far, oldest first.
  std::vector<Join> Take();
  // Closes the queue the host with this mark opened (nothing when another
  // host has opened it since): later writes take the writer lock
  // themselves. Gives the writes still queued, which the host runs or
  // answers kErrInteractiveWriteNotTaken.
  std::vector<Join> Close(uint64_t host);
  // Queues the write when a host has the queue open; the future of its
  // answer, else nothing.
  std::optional<std::future<base::Error>> Offer(const base::Context& ctx,
                                                InteractiveWriteFunc write);
  // Whether writes are queued.
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  bool open_ = false;           // guarded by mu_
  uint64_t host_ = 0;           // guarded by mu_; the last host's mark
  std::vector<Join> queue_;     // guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
};

// Marks a long snapshot read (a resolve that reads for seconds) while it
// lives. The log's checkpointer needs no word of it: a restart that such a
// read is in the way of fails at once (wal_checkpointer.h). Move-only; it
// shares the store's count, so it may outlive the store.
class [[nodiscard]] LongReadScope {
 public:
  LongReadScope() = default;
  LongReadScope(LongReadScope&& o) noexcept : count_(std::move(o.count_)) {}
  LongReadScope& operator=(LongReadScope&& o) noexcept;
  LongReadScope(const LongReadScope&) = delete;
  LongReadScope& operator=(const LongReadScope&) = delete;
  ~LongReadScope() { release(); }

 private:
  friend class Store;
  explicit LongReadScope(std::shared_ptr<std::atomic<int32_t>> count) : count_(std::move(count)) {}
  void release();
  std::shared_ptr<std::atomic<int32_t>> count_;
};

// The facets: each owns a group of tables and the operations on them, with
// its own header (graph/<facet>/...). The store creates one of each when it
// opens; they live as long as the store.
class FileQueues;
class EnrichQueues;
class Catalog;
class Artworks;
class Libraries;
class BrowseIndex;
class EntityReads;
class Reports;
class Settings;
class ScanWriters;
class Evidence;
class FileProbes;
class Household;
class PlayState;
class PlayEvents;
class TasteVectors;
class DailyMixes;
class Collections;
class Secrets;
class SearchIndex;
class Music;
class Vectors;
class GenrePages;
class MigrationStaging;
class MigrationApply;

class Store {
 public:
  // Opens (creating when missing) the catalogue at path: the writer pool,
  // the schema migration ("migrate: %w" on failure), the read-only pool when
  // the database is a file, and the browse-index backfill when the migration
  // left the index incomplete. A blank path fails with
  // "graph.Open: empty database path".
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);

  // Closes the store once: cancels and waits for its background tasks and
  // its log checkpointer, logs the writer lock's figures ("writer lock:
  // ..."), closes the read-only pool, copies the whole log into the database
  // file and truncates it ("wal_checkpoint(TRUNCATE)"; a failure is logged),
  // then closes the writer pool. Every call returns the writer pool's close
  // error.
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
  // Counts the write transactions committed through this store: readers
  // that keep what they read may reuse it while the count is unchanged.
  // Writes of other processes on the same file are not counted.
  uint64_t WriteGeneration() const { return writeGeneration_->load(std::memory_order_acquire); }
  // False only for a store that never opened its writer pool.
  bool HasWriterPool() const { return db_ != nullptr; }
  // The last storage fault a statement of the writer pool met, until a
  // write commits to the log again (every commit of the writer pool clears
  // it).
  StorageHealth& storageHealth() { return *storageHealth_; }

  // --- Facets ---
  FileQueues& fileQueues() { return *fileQueues_; }
  EnrichQueues& enrichQueues() { return *enrichQueues_; }
  Catalog& catalog() { return *catalog_; }
  Artworks& artworks() { return *artworks_; }
  Libraries& libraries() { return *libraries_; }
  BrowseIndex& browse() { return *browse_; }
  EntityReads& reads() { return *reads_; }
  Reports& reports() { return *reports_; }
  Settings& settings() { return *settings_; }
  ScanWriters& scanWriters() { return *scanWriters_; }
  Evidence& evidence() { return *evidence_; }
  FileProbes& fileProbes() { return *fileProbes_; }
  Household& household() { return *household_; }
  PlayState& playState() { return *playState_; }
  PlayEvents& playEvents() { return *playEvents_; }
  TasteVectors& tasteVectors() { return *tasteVectors_; }
  DailyMixes& dailyMixes() { return *dailyMixes_; }
  Collections& collections() { return *collections_; }
  Secrets& secrets() { return *secrets_; }
  SearchIndex& search() { return *search_; }
  Music& music() { return *music_; }
  Vectors& vectors() { return *vectors_; }
  GenrePages& genrePages() { return *genrePages_; }
  MigrationStaging& migrationStaging() { return *migrationStaging_; }
  MigrationApply& migrationApply() { return *migrationApply_; }

  // --- Secrets ---

  // Binds the sealer that the settings facet uses for secret settings and
  // the secrets facet for every value. Borrowed, never owned: it must
  // outlive the store (or be unbound with nullptr first). Bind it right
  // after Open, before other threads use the store. Without one, secret
  // settings are kept as given and the secrets facet refuses every call.
  void BindSecretSealer(secrets::Sealer* sealer) {
    sealer_.store(sealer, std::memory_order_release);
  }
  // The bound sealer, or nullptr.
  secrets::Sealer* secretSealer() const { return sealer_.load(std::memory_order_acquire); }

  // --- Write discipline ---

  // Waits for and takes the writer lock as a plain background writer (it
  // neither counts as interactive nor yields).
  WriterHold HoldWriter();
  // Takes the writer lock as a background writer only when it is free now.
  std::optional<WriterHold> TryHoldWriter();
  // How often the writer lock was taken since the store opened, how long it
  // was held and waited for, on every path that takes it. Close logs it.
  WriterLockStats writerLockStats() const { return mu_.stats(); }
  // Starts task on its own thread with the store's background context
  // unless the store is closed; Close cancels and waits for it. True when
  // started.
  bool startBackgroundTask(std::function<void(const base::Context&)> task);
  // Opens as many connections of the read-only pool as it keeps idle, one
  // after another, on a background task. A reader's first statement reads
  // the whole schema (tens of milliseconds); readers that start at once in
  // the first burst of requests would take that long each, all together.
  void WarmReaders();

  // Counts a long snapshot read until the returned scope ends (see
  // LongReadScope). Safe from any thread.
  LongReadScope BeginLongRead();
  // True while a LongReadScope of the store exists.
  bool LongReadActive() const { return longReads_->load(std::memory_order_acquire) > 0; }

  // Raises the interactive-writer count, waits for and takes the writer
  // lock; the returned object releases both (lock first).
  WriterRelease lockInteractiveWriter();
  // Runs a short user write: while a batch that takes such writes holds
  // the writer lock, it is handed to that batch (the join queue) and runs
  // there in a task of its own, committed at the batch's next commit point
  // between its tasks, which comes at once; otherwise (or when the batch
  // ended without running it) it takes the writer lock as an interactive
  // writer and runs in an immediate transaction of its own. Blocks until
  // the write is committed or has failed. Errors: the write's own (it is
  // undone alone, and a batch it ran in loses nothing), the context's when
  // it ends before the write ran, and the errors of the transaction or the
  // commit that would have kept it.
  base::Error RunInteractiveWrite(const base::Context& ctx, const InteractiveWriteFunc& write);
  // The join queue batches open while they hold the writer lock.
  InteractiveJoins& interactiveJoins() { return joins_; }
  // True while an interactive writer waits for or holds the writer lock.
  bool InteractiveWriterWaiting() const;
  // Waits (at most 5 s, or until ctx ends, which it looks at every 20 ms)
  // while an interactive writer is pending; it goes on as soon as the last
  // one is done. Returns at once when none is. Call it without holding the
  // writer lock.
  void YieldToInteractiveWriters(const base::Context& ctx);
  // The calls of YieldToInteractiveWriters waiting now (for tests).
  int32_t yieldsWaitingForTest() const { return yieldsWaiting_.load(); }
  // Tests only, before any yield: how long a yield waits at most (5 s).
  void setYieldCapForTest(base::Duration cap) { yieldCap_ = cap; }
  // Runs fn in one transaction on the writer pool under the writer lock:
  // fn's error rolls back and is returned; otherwise the commit's result.
  base::Error RunExclusiveWriteTx(const base::Context& ctx,
                                  const std::function<base::Error(base::sqlite::Tx&)>& fn);
  // Runs fn in one immediate transaction on a dedicated writer connection
  // with SQLite's secure deletion on, under the writer lock (callers must
  // not hold it): the bytes of every value fn deletes or replaces are
  // overwritten in the database file, not only unlinked. The connection's
  // previous secure-deletion mode is restored before it goes back to the
  // pool, so other writes keep their cost. fn's error rolls back and is
  // returned; otherwise the commit's result.
  base::Error RunSecureDeleteWrite(const base::Context& ctx,
                                   const std::function<base::Error(base::sqlite::Executor&)>& fn);
  // Copies the whole write-ahead log into the database file and truncates
  // the log to zero bytes, so that older page versions in it (values since
  // replaced) are gone from disk: up to four attempts of
  // "PRAGMA wal_checkpoint(TRUNCATE)", 25, 50 and 75 ms apart, each a
  // success when SQLite reports no busy wait. Does not take the writer
  // lock; waits on other writers through SQLite's busy wait. Fails with the
  // last attempt's error, or "wal checkpoint: log still in use", or the
  // context's error when it ends between attempts.
  base::Error TruncateWAL(const base::Context& ctx);
  // The catalogue revision that triggers raise on every relevant change.
  base::Result<int64_t> MigrationGraphRevision(const base::Context& ctx);

 private:
  friend class StoreTestPeer;
  friend class WriterRelease;

  // Lowers the interactive-writer count and wakes the yields (WriterRelease).
  void interactiveWriterDone();

  Store();

  std::unique_ptr<FileQueues> fileQueues_;
  std::unique_ptr<EnrichQueues> enrichQueues_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Artworks> artworks_;
  std::unique_ptr<Libraries> libraries_;
  std::unique_ptr<BrowseIndex> browse_;
  std::unique_ptr<EntityReads> reads_;
  std::unique_ptr<Reports> reports_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ScanWriters> scanWriters_;
  std::unique_ptr<Evidence> evidence_;
  std::unique_ptr<FileProbes> fileProbes_;
  std::unique_ptr<Household> household_;
  std::unique_ptr<PlayState> playState_;
  std::unique_ptr<PlayEvents> playEvents_;
  std::unique_ptr<TasteVectors> tasteVectors_;
  std::unique_ptr<DailyMixes> dailyMixes_;
  std::unique_ptr<Collections> collections_;
  std::unique_ptr<Secrets> secrets_;
  std::unique_ptr<SearchIndex> search_;
  std::unique_ptr<Music> music_;
  std::unique_ptr<Vectors> vectors_;
  std::unique_ptr<GenrePages> genrePages_;
  std::unique_ptr<MigrationStaging> migrationStaging_;
  std::unique_ptr<MigrationApply> migrationApply_;

  // Schema migration and its steps (open/migrate.cpp; the steps of one facet's
  // tables sit beside that facet's code).
  base::Error migrate();
  base::Error addColumnIfMissing(std::string_view table, std::string_view column,
                                 std::string_view definition);
  base::Error backfillRelationshipClaims();
  base::Error migrateFeatureVectorSpaces();
  base::Error migrateProgressProfiles();
  base::Error migrateAlbumCanonicalUniqueness();
  base::Error migrateHydrateIndex();
  base::Error migrateHydrateRevision();
  base::Error backfillOnlineEnrichPriorities();
  base::Error migrateEnrichClaimOrder();  // enrich_claim_order.cpp
  // The lookup_key column of entities, its index and the trigger that
  // forgets a key when the name changes without it (catalog/entities.cpp).
  base::Error migrateEntityLookupKeys();
  // The partial media-tag indexes the census seeks by file and identity tag
  // key, idempotent (reports/identity_census.cpp).
  base::Error migrateReportIndexes();
  // The archive of the legacy presentation prune (evidence/presentation_replay.cpp).
  base::Error migrateLegacyPresentationArchive();
  // The journal of identity merges (reports/identity_reconcile.cpp).
  base::Error migrateIdentityMergeJournal();

  // Truncates the log on the checkpointer's connection and closes it (Close).
  void closeCheckpointer();

  // Null for a database in memory. Shared with the writer pool's log hooks.
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::unique_ptr<base::sqlite::Pool> db_;    // the writer pool
  std::unique_ptr<base::sqlite::Pool> rodb_;  // read-only pool; may be null
  // Shared with the writer pool's commit hooks.
  std::shared_ptr<std::atomic<uint64_t>> writeGeneration_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  // Shared with the writer pool's log hooks.
  std::shared_ptr<StorageHealth> storageHealth_ = std::make_shared<StorageHealth>();
  std::atomic<secrets::Sealer*> sealer_{nullptr};  // borrowed; see BindSecretSealer
  WriterLock mu_;                                  // the writer lock
  // The open long reads; shared with the checkpointer's test of them.
  std::shared_ptr<std::atomic<int32_t>> longReads_ = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<int32_t> interactiveWriters_{0};
  // Told when the interactive-writer count went down, for the yields.
  std::mutex interactiveDoneMu_;
  std::condition_variable interactiveDone_;
  InteractiveJoins joins_;
  std::atomic<int32_t> yieldsWaiting_{0};  // see yieldsWaitingForTest
  base::Duration yieldCap_ = std::chrono::seconds(5);  // see YieldToInteractiveWriters
  base::Context backgroundCtx_ = base::Context::Background();
  base::CancelFunc backgroundCancel_;
  base::WaitGroup backgroundWG_;
  std::mutex lifecycleMu_;  // guards closed_ and the start of background tasks
  bool closed_ = false;     // guarded by lifecycleMu_
  base::Once closeOnce_;
  base::Error closeErr_;  // written once inside closeOnce_
};

}  // namespace orvane::graph
