// The catalogue's write statements, each spelled once: file rows and their
// links to entities, entity rows, relationship claims, identifiers and the
// music repairs' journal. The store's own writes (graph/catalog/catalog.h)
// and the scan writer (graph/scan/scan_writer.h) both run them, each on its
// own executor; the statements then share one cached preparation per
// connection.
//
// A CatalogWriter borrows the caller's executor (the writer pool, or an open
// transaction) and the caller's writer lock hold; both must outlive it. It
// takes no lock, opens no transaction and keeps no state of its own, so it
// is cheap to make for each operation. What to mark for the browse index,
// how to remember unchanged writes and when to commit stay with the caller.
//
// Errors: database errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/catalog/claims.h"

namespace orvane::graph {

class WriterHold;

// The stored fields of an entity that its updates compare against.
struct StoredEntity {
  std::string id;
  std::string type;
  std::string canonicalName;
  std::optional<std::string> sortName;
  std::optional<std::string> description;
  std::optional<std::string> modeId;
  std::optional<std::string> attrs;
};

// An entity's updatable values as they are to be stored: an empty
// description or mode id keeps the stored one. attrs is stored attribute
// text; its use (merged by SQL or written whole) is the operation's.
struct EntityValues {
  std::string sortName;
  std::string description;
  std::string modeId;
  std::string attrs;
};

// The earliest-created entity of the type linked to the file in the role
// (NULL role as ""), read on db; nullopt when none. A read, so no hold.
base::Result<std::optional<core::Entity>> linkedEntityForFileRole(const base::Context& ctx,
                                                                  base::sqlite::Executor& db,
                                                                  std::string_view fileId,
                                                                  std::string_view role,
                                                                  std::string_view type);

// Inserts the entity row under id on db (a caller's open transaction) with
// the stored forms given: times now, the lookup key of the canonical name.
// The insert of CatalogWriter::InsertEntity, for writers that hold the lock
// through their transaction rather than a WriterHold.
base::Error insertEntityTx(const base::Context& ctx, base::sqlite::Executor& db,
                           std::string_view id, std::string_view type,
                           std::string_view canonicalName, const EntityValues& values);

// Stores attrsText (in the one stored form, storedAttrsText of
// graph/catalog/catalog_writes.h) as the entity's attributes, with
// updated_at now (whole seconds), only when it differs byte for byte from
// the stored text (NULL differs from every text); answers whether the row
// changed. A missing
// entity changes nothing and is no error.
base::Result<bool> writeEntityAttrsIfChangedTx(const base::Context& ctx, base::sqlite::Executor& db,
                                               std::string_view id, std::string_view attrsText);

// The claim a relationship write asserts: endpoints, type, role, source
// and confidence of rel, everything else left to assertRelationshipTx.
core::RelationshipClaim relationshipClaimOf(const core::Relationship& rel);

// One row of the music repairs' journal (music_repair_journal): what a
// repair did to one entity. attrsBefore is the entity's stored attribute
// text before the change (nullopt for NULL); survivorId names the entity a
// merge folded it into (nullopt when there is none); at is stored with
// nine fractional digits.
struct MusicRepairJournalEntry {
  std::string repair;
  std::string action;
  std::string entityId;
  std::string entityType;
  std::string name;
  std::optional<std::string> attrsBefore;
  std::optional<std::string> survivorId;
  std::string detail;
  base::Time at;
};

// Appends the entry as a new row of the journal on tx, the caller's open
// write transaction, so the row stands or falls with the repair it records.
base::Error appendMusicRepairJournalTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                       const MusicRepairJournalEntry& entry);

// Points the album entityId at canonicalId in entity_canonical_map (kind
// "music.album", rule "local_reconciliation", confidence 1, updated_at now
// in whole seconds) on tx, the caller's open write transaction. An existing
// row is rewritten only when its canonical entity, kind, rule or confidence
// differ, so an unchanged row keeps its time and fires no trigger. When
// either entity no longer exists nothing is written (and no error). Answers
// whether a row was inserted or changed.
base::Result<bool> upsertMusicAlbumCanonicalMapTx(const base::Context& ctx,
                                                  base::sqlite::Executor& tx,
                                                  std::string_view entityId,
                                                  std::string_view canonicalId);

// Whether upsertMusicAlbumCanonicalMapTx would write any of the (member,
// canonical) rows: some member lacks exactly that row. Reads only, in one
// statement; an empty list is false.
base::Result<bool> musicAlbumCanonicalMapDiffersTx(
    const base::Context& ctx, base::sqlite::Executor& db,
    const std::vector<std::pair<std::string, std::string>>& rows);

// Deletes the "music.album" rows of entity_canonical_map whose entity is one
// of entityIds, at most 500 ids per statement, on tx; rows of other kinds
// stay. Answers the rows deleted.
base::Result<int64_t> deleteMusicAlbumCanonicalMapRowsTx(const base::Context& ctx,
                                                         base::sqlite::Executor& tx,
                                                         std::span<const std::string> entityIds);

class CatalogWriter {
 public:
  // Statements run on db. A writer made on a transaction also offers the
  // relationship operations, which need one.
  CatalogWriter(const WriterHold& hold, base::sqlite::Executor& db);
  CatalogWriter(const WriterHold& hold, base::sqlite::Tx& tx);

  // --- files ---

  // What UpsertFile did: the row's id, whether it inserted the row, whether
  // it changed a matched row, and the matched row's scan status before.
  struct FileWrite {
    std::string id;
    bool inserted = false;
    bool updated = false;
    std::string previousScanStatus;
  };
  // Registers the file (Catalog::UpsertFile has the rules): the matched row
  // is written only when a value differs, then the library's unlinked rows
  // with the same path are deleted.
  base::Result<FileWrite> UpsertFile(const base::Context& ctx, const core::File& file);
  // The live file linked to an entity with the uri, else (a non-empty
  // lookup path) the library's with the path; locators are put in stored
  // form here. nullopt when there is none.
  base::Result<std::optional<core::File>> LinkedFile(const base::Context& ctx,
                                                     std::string_view libraryId,
                                                     std::string_view uri, std::string_view path);
  // Links the file to the entity in the role (INSERT OR IGNORE, blanks
  // included) and records a linked track's album source; true when the
  // link is new.
  base::Result<bool> LinkFileEntity(const base::Context& ctx, const std::string& fileId,
                                    const std::string& entityId, const std::string& role);
  // persistMusicFileAlbumSource on this writer's executor.
  base::Error SetMusicFileAlbumSource(const base::Context& ctx, std::string_view fileId,
                                      std::string_view albumId);
  // Deletes the file's links to entities of the types (already trimmed and
  // distinct), 500 types per statement; answers the links deleted.
  base::Result<int64_t> DeleteFileEntityLinksByType(const base::Context& ctx,
                                                    std::string_view fileId,
                                                    const std::vector<std::string>& types);

  // --- entities ---

  // The entity's type; nullopt when there is no such entity.
  base::Result<std::optional<std::string>> EntityType(const base::Context& ctx,
                                                      std::string_view id);
  // The id when the entity exists with this type; nullopt otherwise.
  base::Result<std::optional<std::string>> EntityOfType(const base::Context& ctx,
                                                        std::string_view id, std::string_view type);
  // The entity of the type with exactly this canonical name; nullopt when
  // none.
  base::Result<std::optional<std::string>> EntityByName(const base::Context& ctx,
                                                        std::string_view type,
                                                        std::string_view canonicalName);
  // The stored fields of the entity; base::sqlite::kErrNoRows when missing.
  base::Result<StoredEntity> ReadEntity(const base::Context& ctx, std::string_view id);
  // Inserts the entity row under id with the stored forms given (times now,
  // the lookup key of the canonical name).
  base::Error InsertEntity(const base::Context& ctx, std::string_view id, std::string_view type,
                           std::string_view canonicalName, const EntityValues& values);
  // Writes sort name, description and attrs exactly as given (no merge),
  // updated_at now.
  base::Error WriteEntity(const base::Context& ctx, std::string_view id,
                          const std::optional<std::string>& description, std::string_view sortName,
                          std::string_view attrs);

  // The merging update of the scan writer: sort name written, a non-empty
  // description written, attrs merged in by SQLite's json_patch. The
  // entity's type, whether the update would change the row, and the name
  // and stored lookup key (nullopt while unknown) it carries; nullopt when
  // there is no such entity.
  struct PatchState {
    std::string type;
    bool changed = false;
    std::string canonicalName;
    std::optional<std::string> lookupKey;
  };
  base::Result<std::optional<PatchState>> EntityPatchState(const base::Context& ctx,
                                                           std::string_view id,
                                                           const EntityValues& values);
  // Runs that update (updated_at now; the mode id is not written).
  base::Error PatchEntity(const base::Context& ctx, std::string_view id,
                          const EntityValues& values);

  // The entity of the type that the file holds in the role (NULL role as
  // ""), the one named canonicalName first, then the earliest created;
  // nullopt when none.
  base::Result<std::optional<StoredEntity>> EntityForFileRoleByName(const base::Context& ctx,
                                                                    std::string_view fileId,
                                                                    std::string_view role,
                                                                    std::string_view type,
                                                                    std::string_view canonicalName);
  // The store's file-role update: name (with its lookup key, unless
  // rename is false), sort name, description, mode id and attrs exactly as
  // given, updated_at now. A name another entity of the type holds fails
  // with the constraint error.
  base::Error WriteEntityForFileRole(const base::Context& ctx, std::string_view id, bool rename,
                                     std::string_view canonicalName, std::string_view sortName,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& modeId,
                                     std::string_view attrs);
  // The scan writer's file-role update: name (with its lookup key, unless
  // rename is false) and sort name written, a non-empty description and
  // mode id written, attrs merged by json_patch, updated_at now.
  base::Error PatchEntityForFileRole(const base::Context& ctx, std::string_view id, bool rename,
                                     std::string_view canonicalName, const EntityValues& values);

  // --- relationships (a writer made on a transaction only) ---

  // Asserts the edge as a claim (assertRelationshipTx, memo as there).
  base::Result<RelationshipAssertion> UpsertRelationship(const base::Context& ctx,
                                                         const core::Relationship& rel,
                                                         RelationshipAssertionMemo* memo);
  // Clears the scan evidence of the entity's edges (both directions) of the
  // types (already trimmed and distinct), 500 types per statement group;
  // answers the edges that carried scan evidence.
  base::Result<int64_t> ClearScanRelationshipsForEntity(const base::Context& ctx,
                                                        std::string_view entityId,
                                                        const std::vector<std::string>& types);

  // --- music repair journal (a writer made on a transaction only) ---

  // Appends the entry as a new row in the caller's transaction, so the row
  // stands or falls with the repair it records.
  base::Error AppendMusicRepairJournal(const base::Context& ctx,
                                       const MusicRepairJournalEntry& entry);

  // --- identifiers ---

  // What becomes of a value the entity's stored value for the provider
  // overrides: the store claims only the recorded value, a scan claims the
  // value it read all the same.
  enum class OverriddenValue { kNotClaimed, kClaimed };
  // Records the entity's value for the provider (the first value recorded
  // wins; Catalog::AddExternalID has the rules) and answers the identity
  // claim the value carries, for the caller to record; nullopt when an
  // argument is blank, or when the entity keeps another value and
  // overridden is kNotClaimed.
  base::Result<std::optional<core::IdentityClaim>> AddExternalID(const base::Context& ctx,
                                                                 const core::ExternalID& id,
                                                                 OverriddenValue overridden);

 private:
  base::sqlite::Executor& db_;
  base::sqlite::Tx* tx_ = nullptr;
};

}  // namespace orvane::graph
