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
#include <semaphore>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/sink.h"
#include "graph/claims.h"
#include "graph/queues.h"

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

// The writer lock. Unlike std::mutex it may be released by a thread other
// than the one that took it: a scan writer takes it where the scan opens and
// may release it at a checkpoint or commit made from an import worker.
// Not re-entrant.
class WriterLock {
 public:
  void lock() { sem_.acquire(); }
  bool try_lock() { return sem_.try_acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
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
  WriterRelease(WriterRelease&& o) noexcept : hold_(std::move(o.hold_)), count_(o.count_) {
    o.count_ = nullptr;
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
  WriterRelease(WriterHold hold, std::atomic<int32_t>* count)
      : hold_(std::move(hold)), count_(count) {}
  WriterHold hold_;
  std::atomic<int32_t>* count_ = nullptr;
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

// The store is also a scan sink: a mode that scans straight through it (the
// backfill run) writes with the same operations as through a scan writer, and
// finds the optional operations below with dynamic_cast.
class Store : public core::ScanSink,
              public core::ExistingLinkedFileSink,
              public core::EntityForFileRoleSink,
              public core::UpsertEntityForFileRoleSink,
              public core::ClearScanRelationshipsForEntitySink,
              public core::RejectMusicFileSink,
              public core::MusicFileAlbumSourceSink,
              public core::ClearFileEntityLinksByTypeSink {
 public:
  // Opens (creating when missing) the catalogue at path: the writer pool,
  // the schema migration ("migrate: %w" on failure), the read-only pool when
  // the database is a file, and the browse-index backfill when the migration
  // left the index incomplete. A blank path fails with
  // "graph.Open: empty database path".
  static base::Result<std::unique_ptr<Store>> Open(std::string_view path);

  // Closes the store once: cancels and waits for its background tasks, then
  // closes both pools. Every call returns the writer pool's close error.
  ~Store() override;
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

  // --- Write discipline ---

  // Waits for and takes the writer lock as a plain background writer (it
  // neither counts as interactive nor yields).
  WriterHold HoldWriter();
  // Starts task on its own thread with the store's background context
  // unless the store is closed; Close cancels and waits for it. True when
  // started.
  bool startBackgroundTask(std::function<void(const base::Context&)> task);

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
  friend class FileQueues;
  friend class EnrichQueues;
  friend class Catalog;
  friend class Artworks;
  friend class Libraries;
  friend class BrowseIndex;
  friend class EntityReads;
  friend class Reports;
  friend class Settings;
  friend class ScanWriters;

  Store() = default;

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

  // Schema migration and its steps (migrate.cpp, browse/browse_index*.cpp,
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
  base::Error backfillOnlineEnrichPriorities();
  base::Error migrateEnrichClaimOrder();  // enrich_claim_order.cpp

  std::unique_ptr<base::sqlite::Pool> db_;    // the writer pool
  std::unique_ptr<base::sqlite::Pool> rodb_;  // read-only pool; may be null
  // Shared with the writer pool's commit hooks.
  std::shared_ptr<std::atomic<uint64_t>> writeGeneration_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  WriterLock mu_;                             // the writer lock
  std::atomic<int32_t> interactiveWriters_{0};
  std::map<std::string, scanEntityCache> scanEntities_;  // guarded by mu_
  base::Context backgroundCtx_ = base::Context::Background();
  base::CancelFunc backgroundCancel_;
  base::WaitGroup backgroundWG_;
  std::mutex lifecycleMu_;  // guards closed_ and the start of background tasks
  bool closed_ = false;     // guarded by lifecycleMu_
  base::Once closeOnce_;
  base::Error closeErr_;  // written once inside closeOnce_

  // --- Entity reads, detail, traversal, settings and name search
  //     (entity_reads.cpp, entity_detail.cpp, traversal.cpp, settings.cpp,
  //     name_search.cpp) ---
  // Reads take no lock. Unless said otherwise they use the read pool
  // (readDB); SQL errors are returned unchanged. The file lookups answer
  // base::sqlite::kErrNoRows (and an empty File) when there is no file.
  // allowedLibraries maps library ids to a flag; null means every library,
  // and a map with no true, non-blank id admits nothing.
 public:

  // --- External identifiers, identity claims and artwork (external_ids.cpp,
  //     identity_claims.cpp, artwork.cpp) ---
  // Every write holds the writer lock mu_ plainly for its whole run (it
  // neither counts as interactive nor yields) and runs its statements one by
  // one on the writer pool; only ReplaceExternalID uses a transaction.
  // Callers must not hold mu_; the ...Locked forms run under a caller's lock.
  // Database errors are returned unchanged. A key argument that is blank
  // after trimming (entity id, provider, identifier, artwork id) makes a
  // write return at once with no error. AddExternalID and AddArtwork are
  // the scan-sink operations and run with a background context.
 public:
  // A claim write's answer: the claim's id (empty for an incomplete claim)
  // and the error; id is set also when the insert failed.
  struct [[nodiscard]] IdentityClaimWrite {
    std::string id{};
    base::Error err{};
  };

  // Records the entity's value for the provider; the first value recorded
  // wins and a later different value is ignored. A recorded (or repeated)
  // value is also claimed under the provider qualified by the entity's type,
  // with source "external_ids" and confidence 1. An entity id naming no
  // entity fails with the foreign-key error. When the claim write fails the
  // identifier stays recorded.
  base::Error AddExternalID(const core::ExternalID& id) override;
  // Overwrites the entity's value and url for the provider and replaces its
  // "external_ids" claim, all in one transaction; a missing entity fails
  // with base::sqlite::kErrNoRows and leaves nothing behind.
  base::Error ReplaceExternalID(const base::Context& ctx, const core::ExternalID& id);
  // The entity's identifiers ordered by provider (writer pool, no lock).
  base::Result<std::vector<core::ExternalID>> ExternalIDsFor(const base::Context& ctx,
                                                             std::string_view entityId);
  // Marks the entity's identity as settled by source. An existing lock keeps
  // its time and takes the new source only when that is "manual".
  base::Error LockEntityIdentity(const base::Context& ctx, std::string_view entityId,
                                 std::string_view source);
  // Lists the entity for the owner's review; listing it again replaces the
  // reason and update time and keeps the creation time.
  base::Error MarkEntityMatchReview(const base::Context& ctx, std::string_view entityId,
                                    std::string_view reason);
  // Takes the entity off the review list; an unlisted entity is no error.
  base::Error ClearEntityMatchReview(const base::Context& ctx, std::string_view entityId);

  // The stored form of an outside identifier: NUL and Unicode white space
  // removed from both ends, everything else kept.
  static std::string normalizeExternalIdentity(std::string_view value);
  // The claim provider of an identifier: provider trimmed and lower-cased,
  // qualified by the entity type ("tmdb" on "tv.show" is "tmdb.tv").
  static std::string namespacedIdentityProvider(std::string_view provider,
                                                std::string_view entityType);

  // Records an identity claim under the writer lock: provider and entity
  // trimmed, identifier normalised (an incomplete claim writes nothing and
  // answers an empty id); defaults filled (times now, status "active",
  // source "scan", canonical entity elected). A claim with the same
  // provider, identifier, entity and source answers its id and changes
  // nothing. A missing entity fails with the foreign-key error.
  IdentityClaimWrite AddIdentityClaim(const base::Context& ctx, const core::IdentityClaim& claim);

  // The scan-sink entry of artworks().AddArtwork.
  base::Error AddArtwork(const core::Artwork& artwork) override;

 private:
  IdentityClaimWrite addIdentityClaimLocked(const base::Context& ctx, core::IdentityClaim claim);
  // The canonical entity for the identifier: the strongest electing claim's
  // canonical entity (or its entity), else entityId, also on any error.
  std::string electedCanonicalLocked(const base::Context& ctx, std::string_view provider,
                                     std::string_view externalId, std::string_view entityId);
  // --- end of external identifiers, identity claims and artwork ---

  // --- Files, file links, entities and relationships (files.cpp,
  //     entities.cpp, relationship_claims.cpp) ---
  // These are also the store's scan-sink operations. Every write takes the
  // writer lock mu_ plainly for its whole run (it neither counts as
  // interactive nor yields) and runs its statements one by one on the writer
  // pool; only AssertRelationship and ClearScanRelationshipsForEntity use a
  // transaction, so a failure part-way leaves earlier statements written.
  // Callers must not hold mu_; the ...Locked forms run under a caller's lock.
  // Database errors are returned unchanged. Operations without a context run
  // with a background context. Stored forms: graph/catalog_writes.h.
 public:
  // Registers the file: the row with the record's uri (in any library), else
  // the library's row with the path (a linked row first, then the smallest
  // id) is updated when any value differs (library_id never changes), else a
  // row is inserted. Then the library's unlinked rows with the same path are
  // removed. Answers the file's id.
  base::Result<std::string> UpsertFile(const core::File& file) override;
  // The file with the uri, else (for a non-empty path) the library's file
  // with the path, that is linked to an entity and whose status is not
  // "error"; smallest id first; nullopt when none. Reads under mu_.
  base::Result<std::optional<core::File>> LinkedFileByURIOrPath(const base::Context& ctx,
                                                                std::string_view libraryId,
                                                                std::string_view uri,
                                                                std::string_view path);
  // LinkedFileByURIOrPath with the record's library id, uri and path.
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& file) override;
  // Links the file to the entity in the role (kept verbatim, "" for none);
  // an identical link is left alone. Linking a "music.track" with an albumId
  // also records the file's album source. A blank id writes nothing.
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override;
  // Records the album the file was filed under when albumEntityId names a
  // "music.album"; otherwise writes nothing and answers no error.
  base::Error SetMusicFileAlbumSource(const std::string& fileId,
                                      const std::string& albumEntityId) override;
  // Removes the file's links to entities of the types (trimmed, distinct);
  // answers the links removed. No type or a blank file id: 0, no lock.
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override;
  // Refuses a music file: belongs to music admission, which is not part of
  // this store yet; writes nothing and answers no error.
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override;

  // Inserts or updates the entity: matched by id and type; else (not for an
  // album that carries an id) by exact cleaned name, then by lookup key. An
  // update writes the sort name, a non-empty description and the attributes
  // merged as a JSON merge patch, only when something changes; the name,
  // type and mode id of a found entity never change. Answers the entity id.
  base::Result<std::string> UpsertEntity(const core::Entity& entity) override;
  // The earliest-created entity of the type linked to the file in the role
  // (NULL role as ""); nullopt when none. No lock, writer pool.
  base::Result<std::optional<core::Entity>> EntityForFileRole(
      const base::Context& ctx, const std::string& fileId, const std::string& role,
      const std::string& entityType) override;
  // Updates the entity of the type that the file holds in the role (one with
  // the cleaned name first, then the earliest created), name and non-empty
  // mode id included; when the new name belongs to another entity of the
  // type the old name stays and the rest is written. Without such an entity
  // it is UpsertEntity (the caller links the file).
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& entity) override;
  // Asserts the edge as a claim (AssertRelationship); answers the edge id.
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override;
  // True when an edge of relType leads from the entity to an entity of
  // targetType named exactly targetName (case-sensitive). No lock.
  base::Result<bool> HasRelationshipToNamedEntity(const base::Context& ctx,
                                                  std::string_view fromEntityId,
                                                  std::string_view relType,
                                                  std::string_view targetType,
                                                  std::string_view targetName);
  // Clears the scan evidence of the entity's edges (both directions) of the
  // types in one transaction; answers the edges that carried scan evidence.
  // No type or a blank id: 0, no lock.
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) override;
  // Records the claim and re-elects its edge (assertRelationshipTx) in one
  // transaction under mu_; rolled back on any error. kErrGraphStoreUnavailable
  // without a database.
  base::Result<RelationshipAssertion> AssertRelationship(const base::Context& ctx,
                                                         const core::RelationshipClaim& claim);

 private:
  // The match-and-write of UpsertEntity; mu_ is held.
  base::Result<std::string> upsertEntityLocked(const base::Context& ctx,
                                               const core::Entity& entity);
  // The first entity of the type (by name index order) whose name has the
  // lookup key of name; nullopt when none or the key is empty.
  base::Result<std::optional<std::string>> findEntityByNameKeyLocked(const base::Context& ctx,
                                                                     std::string_view type,
                                                                     std::string_view name);
  // Computes the lookup keys the type's rows lack, 500 rows per transaction.
  base::Error fillEntityLookupKeysLocked(const base::Context& ctx, std::string_view type);
  // Migration step: the lookup_key column, its index and the trigger that
  // forgets a key when the name changes without it.
  base::Error migrateEntityLookupKeys();
  // --- end of files, entities and relationships ---


  // --- Scan writer (scan_writer.cpp, scan_writer_sink.cpp) ---
  // A scan writer takes the writer lock mu_ plainly at opening and holds it
  // until Commit or Rollback, apart from its checkpoint yields; callers must
  // not hold mu_. The entity-name cache scanEntities_ is read by
  // BeginMetadataWrite and replaced by every successful writer commit.
 public:
  // A library scan's writer: empty name cache, browse triggers dropped.
  base::Result<std::unique_ptr<class ScanWriter>> BeginScanWrite(const base::Context& ctx);
  // A metadata batch's writer: a copy of the store's name cache, browse
  // triggers suspended by the meta marker row.
  base::Result<std::unique_ptr<class ScanWriter>> BeginMetadataWrite(const base::Context& ctx);

 private:
  friend class ScanWriter;
  base::Result<std::unique_ptr<class ScanWriter>> beginScanWrite(const base::Context& ctx,
                                                                 bool reuseCache,
                                                                 bool dropTriggers);
  // --- end of scan writer ---
 private:
  // Migration step: the partial media-tag indexes the census seeks by file
  // and identity tag key (idempotent).
  base::Error migrateReportIndexes();
};

}  // namespace orvane::graph
