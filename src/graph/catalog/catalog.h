// The catalogue proper: media files and their links to entities (files,
// file_entities, music_file_album_sources), entities, relationships and
// their claims (entities, relationships, relationship_claims), outside
// identifiers and identity claims (external_ids, identity_claims), identity
// locks and the match-review list (identity_locks, match_reviews), and the
// music repairs' journal (music_repair_journal), which only the catalogue
// writer's AppendMusicRepairJournal writes, in a repair's transaction.
//
// Thread safety: every operation is safe from any thread. Every write takes
// the store's writer lock plainly for its whole run (it neither counts as
// interactive nor yields) and runs its statements one by one on the writer
// pool; only AssertRelationship, ClearScanRelationshipsForEntity,
// ReplaceExternalID and RemoveExternalIDIfMatches use a transaction, so a
// failure part-way leaves earlier statements written. Callers must not hold
// the writer lock; the ...Locked forms take the caller's hold instead. Reads
// take no lock and use the writer pool unless said otherwise. Operations
// without a context run with a background context.
//
// Errors: database errors are returned unchanged. A key argument that is
// blank after trimming (file id, entity id, provider, identifier) makes a
// write return at once with no error. Stored forms: graph/catalog/
// catalog_writes.h; relationship claims and their errors: graph/catalog/
// claims.h. The statements are the catalogue writer's (graph/catalog/
// catalog_writer.h).
//
// The catalogue is also the scan sink of a scan that writes straight
// through the store (the backfill run): the sink operations below, with the
// optional ones a mode finds by dynamic_cast, and AddArtwork handed to the
// artwork operations. Nothing is batched; each takes the lock for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/sink.h"
#include "graph/catalog/claims.h"
#include "graph/catalog/music_admission.h"

namespace orvane::graph {

class Store;
class WriterHold;

class Catalog final : public core::CatalogueSink {
 public:
  explicit Catalog(Store& store) : store_(store) {}
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // --- Files and file links (files.cpp) ---

  // Registers the file: the row with the record's uri (in any library), else
  // the library's row with the path (a linked row first, then the smallest
  // id) is updated when any value differs (library_id never changes), else a
  // row is inserted. Then the library's unlinked rows with the same path are
  // removed. Answers the file's id.
  base::Result<std::string> UpsertFile(const core::File& file) override;
  // The file with the uri, else (for a non-empty path) the library's file
  // with the path, that is linked to an entity and whose status is not
  // "error"; smallest id first; nullopt when none. Reads under the writer
  // lock.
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
  // Refuses a music file for the scan (MusicAdmission::RejectMusicFile):
  // validation record from "local.scan", status "error", its tracks unlinked
  // and its orphaned provisional tracks removed, in one transaction.
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override;
  // Records the picture (Artworks::AddArtwork), for the sink.
  base::Error AddArtwork(const core::Artwork& artwork) override;
  // One page of the distinct entities linked to a file of the library whose
  // scan status is neither "missing" nor "error": the ids after afterId
  // ("" starts at the first), ascending, at most limit (1..10000, else
  // 10000). A page shorter than the limit is the last. Read pool, no lock.
  base::Result<std::vector<std::string>> FileBackedEntityIDsPage(const base::Context& ctx,
                                                                 std::string_view libraryId,
                                                                 std::string_view afterId,
                                                                 int64_t limit);

  // The music admission operations (graph/catalog/music_admission.h).
  MusicAdmission musicAdmission() { return MusicAdmission(store_); }

  // --- Entities and relationships (entities.cpp, relationship_claims.cpp) ---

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
  // Computes the lookup keys the type's rows lack on db (a caller's open
  // transaction), so that a seek of entities.lookup_key then finds every
  // row of the type; reads only the rows without a key.
  static base::Error fillEntityLookupKeysTx(const base::Context& ctx, base::sqlite::Executor& db,
                                            std::string_view type);
  // HasRelationshipToNamedEntity read on db (a caller's open transaction).
  static base::Result<bool> hasRelationshipToNamedEntityTx(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view fromEntityId,
      std::string_view relType, std::string_view targetType, std::string_view targetName);
  // Clears the scan evidence of the entity's edges (both directions) of the
  // types in one transaction; answers the edges that carried scan evidence.
  // No type or a blank id: 0, no lock.
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) override;
  // Records the claim and re-elects its edge (assertRelationshipTx) in one
  // transaction under the writer lock; rolled back on any error.
  // kErrGraphStoreUnavailable without a database.
  base::Result<RelationshipAssertion> AssertRelationship(const base::Context& ctx,
                                                         const core::RelationshipClaim& claim);

  // --- External identifiers and identity claims (external_ids.cpp,
  //     identity_claims.cpp) ---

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
  // ExternalIDsFor read on db (a caller's open transaction).
  static base::Result<std::vector<core::ExternalID>> externalIDsForTx(const base::Context& ctx,
                                                                      base::sqlite::Executor& db,
                                                                      std::string_view entityId);
  // The other entities of the type that hold value (exactly) under a
  // provider whose lower-cased text is provider, ascending, each once; read
  // on db (a caller's open transaction).
  static base::Result<std::vector<std::string>> externalIDHoldersTx(
      const base::Context& ctx, base::sqlite::Executor& db, std::string_view provider,
      std::string_view value, std::string_view entityType, std::string_view exceptEntityId);
  // Takes back an identifier found false: deletes the entity's row of the
  // provider (trimmed, exact letter case) only while it holds exactly value
  // (normalised as stored; letter case matters), together with the entity's
  // "external_ids" claims of that value under the provider qualified by the
  // entity's type, in one transaction; claims of other sources stay. True
  // when the row was deleted; false, changing nothing, when the entity does
  // not carry that value, does not exist, or an argument is blank.
  base::Result<bool> RemoveExternalIDIfMatches(const base::Context& ctx, std::string_view entityId,
                                               std::string_view provider, std::string_view value);
  // Marks the entity's identity as settled by source. An existing lock keeps
  // its time and takes the new source only when that is "manual".
  base::Error LockEntityIdentity(const base::Context& ctx, std::string_view entityId,
                                 std::string_view source);
  // Releases the entity's identity lock only when its source is exactly
  // source (trimmed); true when a lock was released. A blank argument
  // answers false.
  base::Result<bool> ClearEntityIdentityLockIfSource(const base::Context& ctx,
                                                     std::string_view entityId,
                                                     std::string_view source);
  // Lists the entity for the owner's review; listing it again replaces the
  // reason and update time and keeps the creation time.
  base::Error MarkEntityMatchReview(const base::Context& ctx, std::string_view entityId,
                                    std::string_view reason);
  // Takes the entity off the review list; an unlisted entity is no error.
  base::Error ClearEntityMatchReview(const base::Context& ctx, std::string_view entityId);
  // The three writes above on the caller's transaction (the caller holds
  // the writer lock); they take no lock.
  base::Error lockEntityIdentityTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                   std::string_view entityId, std::string_view source);
  base::Error markEntityMatchReviewTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                      std::string_view entityId, std::string_view reason);
  base::Error clearEntityMatchReviewTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                       std::string_view entityId);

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
  // nothing. A missing entity fails with the foreign-key error; a failing
  // election is answered as the error and nothing is written.
  IdentityClaimWrite AddIdentityClaim(const base::Context& ctx, const core::IdentityClaim& claim);

 private:
  // The match-and-write of UpsertEntity.
  base::Result<std::string> upsertEntityLocked(const WriterHold& hold, const base::Context& ctx,
                                               const core::Entity& entity);
  // The first entity of the type (by name index order) whose name has the
  // lookup key of name; nullopt when none or the key is empty.
  base::Result<std::optional<std::string>> findEntityByNameKeyLocked(const WriterHold& hold,
                                                                     const base::Context& ctx,
                                                                     std::string_view type,
                                                                     std::string_view name);
  // Computes the lookup keys the type's rows lack, 500 rows per transaction.
  base::Error fillEntityLookupKeysLocked(const WriterHold& hold, const base::Context& ctx,
                                         std::string_view type);

  IdentityClaimWrite addIdentityClaimLocked(const WriterHold& hold, const base::Context& ctx,
                                            core::IdentityClaim claim);
  // The canonical entity for the identifier: the strongest electing claim's
  // canonical entity (or its entity), else entityId when no claim elects
  // one; a query failure other than "no row" is the error.
  base::Result<std::string> electedCanonicalLocked(const WriterHold& hold, const base::Context& ctx,
                                                   std::string_view provider,
                                                   std::string_view externalId,
                                                   std::string_view entityId);

  Store& store_;
};

// Records an identity claim inside the caller's transaction tx (the caller
// holds the writer lock): the rules of AddIdentityClaim.
Catalog::IdentityClaimWrite insertEvidenceBatchIdentityClaim(const base::Context& ctx,
                                                             base::sqlite::Executor& tx,
                                                             const core::IdentityClaim& claim);
// The canonical entity elected for (provider, externalId) on tx, else
// entityId when no claim elects one; a query failure other than "no row" is
// the error.
base::Result<std::string> electEvidenceBatchCanonical(const base::Context& ctx,
                                                      base::sqlite::Executor& tx,
                                                      std::string_view provider,
                                                      std::string_view externalId,
                                                      std::string_view entityId);

}  // namespace orvane::graph
