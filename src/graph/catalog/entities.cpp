// The store's direct writes of entities and relationships: the entity upsert
// with its matching rules (id, exact name, lookup key; albums with an id by
// that id alone), the per-file-role variants, the relationship write through
// the relationship claims, and the clearing of a scan's edges of one entity.
//
// Lookup-key matching is served by the entities.lookup_key column and its
// index on (type, lookup_key). The column holds textnorm::LookupKey of the
// canonical name, or NULL while it is not known: rows written by other
// writers start without it, and a trigger clears it whenever canonical_name
// changes without it. Each lookup first fills the missing keys of the type
// (every row once), so a match never reads every entity of the type.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/claims.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::size_t kEntityChunk = 500;
// SQLite's primary result code for every constraint violation.
constexpr int kSQLiteConstraint = 19;
constexpr std::string_view kMusicAlbum = "music.album";

// The found-entity update: every field that would change, and whether any
// does. Description and mode id change only to a non-empty value.
struct EntityChange {
  std::string sortName;
  std::optional<std::string> description;
  std::optional<std::string> modeId;
  std::string attrs;
  bool changed = false;
};

namespace entities_detail {

// A row that lacks its lookup key, with the key it should hold.
struct UnkeyedEntity {
  int64_t rowid;
  std::string key;
};

// Up to one chunk of the type's rows whose lookup key is unknown.
base::Result<std::vector<UnkeyedEntity>> unkeyedEntities(const base::Context& ctx,
                                                         sql::Executor& db, std::string_view type) {
  std::vector<UnkeyedEntity> pending;
  Error err = db.Query(
      ctx, "SELECT rowid,canonical_name FROM entities WHERE type=? AND lookup_key IS NULL LIMIT ?",
      {type, static_cast<int64_t>(kEntityChunk)}, [&](const sql::Row& row) {
        pending.push_back({row.Int(0), textnorm::LookupKey(row.TextView(1))});
        return Error();
      });
  if (err) return err;
  return pending;
}

Error writeLookupKeys(const base::Context& ctx, sql::Executor& db,
                      const std::vector<UnkeyedEntity>& pending) {
  for (const UnkeyedEntity& p : pending) {
    // An empty key is stored as '' so the row counts as done.
    Error err =
        execError(db.Exec(ctx, "UPDATE entities SET lookup_key=? WHERE rowid=?", {p.key, p.rowid}));
    if (err) return err;
  }
  return Error();
}

}  // namespace entities_detail

base::Result<EntityChange> entityChange(const StoredEntity& stored, std::string_view sortName,
                                        std::string_view description, std::string_view modeId,
                                        bool withModeId, const base::JsonObject& attrs) {
  auto merged = mergeStoredAttrs(stored.attrs, attrs);
  if (!merged) return merged.error();
  EntityChange c;
  c.sortName = std::string(sortName);
  c.description = stored.description;
  c.modeId = stored.modeId;
  c.attrs = std::move(merged->text);
  c.changed = merged->changed || stored.sortName != c.sortName;
  if (!description.empty() && stored.description != description) {
    c.description = std::string(description);
    c.changed = true;
  }
  if (withModeId && !modeId.empty() && stored.modeId != modeId) {
    c.modeId = std::string(modeId);
    c.changed = true;
  }
  return c;
}

}  // namespace

// --- stored forms ---

std::string storedCanonicalName(std::string_view name) { return textnorm::Clean(name); }

std::string storedSortName(std::string_view sortName, std::string_view canonicalName) {
  std::string sort = textnorm::Clean(sortName);
  if (sort.empty()) return textnorm::Clean(canonicalName);
  return sort;
}

std::string storedAttrsText(const base::JsonObject& attrs) {
  if (attrs.empty()) return "{}";
  return base::ToJSON(attrs);
}

base::JsonValue mergePatch(const base::JsonValue& target, const base::JsonValue& patch) {
  if (!patch.is_object()) return patch;
  base::JsonObject out = target.is_object() ? target.get_object() : base::JsonObject();
  for (const auto& member : patch.get_object()) {
    if (member.value().is_null()) {
      out.erase(member.key());
      continue;
    }
    auto it = out.find(member.key());
    base::JsonValue merged =
        mergePatch(it != out.end() ? it->value() : base::JsonValue(nullptr), member.value());
    out[member.key()] = std::move(merged);
  }
  return out;
}

base::JsonObject mergePatch(const base::JsonObject& target, const base::JsonObject& patch) {
  return mergePatch(base::JsonValue(target), base::JsonValue(patch)).get_object();
}

base::Result<MergedAttrs> mergeStoredAttrs(const std::optional<std::string>& stored,
                                           const base::JsonObject& patch) {
  base::JsonValue before = base::JsonObject();
  if (stored && !base::TrimSpace(*stored).empty()) {
    auto parsed = base::ParseJson(*stored);
    if (!parsed) return Error::New("malformed JSON");
    before = std::move(*parsed);
  }
  base::JsonValue after = mergePatch(before, base::JsonValue(patch));
  MergedAttrs out;
  out.changed = after != before;
  out.text = storedAttrsText(after.get_object());
  return out;
}

// --- lookup keys ---

Error Store::migrateEntityLookupKeys() {
  const base::Context ctx = base::Context::Background();
  if (Error err = addColumnIfMissing("entities", "lookup_key", "TEXT")) return err;
  // The index also holds the match order, so a lookup reads only the rows
  // of its key and sorts nothing.
  Error err =
      execError(db_->Exec(ctx,
                          "CREATE INDEX IF NOT EXISTS idx_entities_type_lookup_key "
                          "ON entities(type, lookup_key, canonical_name COLLATE NOCASE, id)"));
  if (err) return err;
  // A rename that does not write the new key makes the old one unknown; the
  // inner update touches only lookup_key, which no other trigger watches.
  return execError(db_->Exec(
      ctx,
      "CREATE TRIGGER IF NOT EXISTS entities_lookup_key_stale "
      "AFTER UPDATE OF canonical_name ON entities FOR EACH ROW "
      "WHEN NEW.canonical_name IS NOT OLD.canonical_name AND NEW.lookup_key IS OLD.lookup_key "
      "AND NEW.lookup_key IS NOT NULL "
      "BEGIN UPDATE entities SET lookup_key=NULL WHERE rowid=NEW.rowid; END"));
}

Error Catalog::fillEntityLookupKeysLocked(const WriterHold& /*hold*/, const base::Context& ctx,
                                          std::string_view type) {
  for (;;) {
    auto pending = entities_detail::unkeyedEntities(ctx, store_.DB(), type);
    if (!pending) return pending.error();
    if (pending->empty()) return Error();
    auto tx = store_.DB().Begin(ctx);
    if (!tx) return tx.error();
    if (Error err = entities_detail::writeLookupKeys(ctx, *tx, *pending)) return err;
    if (Error commitErr = tx->Commit()) return commitErr;
  }
}

Error Catalog::fillEntityLookupKeysTx(const base::Context& ctx, sql::Executor& db,
                                      std::string_view type) {
  for (;;) {
    auto pending = entities_detail::unkeyedEntities(ctx, db, type);
    if (!pending) return pending.error();
    if (pending->empty()) return Error();
    if (Error err = entities_detail::writeLookupKeys(ctx, db, *pending)) return err;
  }
}

base::Result<std::optional<std::string>> Catalog::findEntityByNameKeyLocked(
    const WriterHold& hold, const base::Context& ctx, std::string_view type,
    std::string_view name) {
  const std::string key = textnorm::LookupKey(name);
  if (key.empty()) return std::optional<std::string>();
  if (Error err = fillEntityLookupKeysLocked(hold, ctx, type)) return err;
  // The order is the one in which the type's entities come from its name
  // index (canonical name ignoring ASCII case, then id), so "the first
  // match" is the same one a walk over all entities of the type finds.
  std::string id;
  Error err = store_.DB().QueryRow(ctx,
                                   "SELECT id FROM entities WHERE type=? AND lookup_key=? "
                                   "ORDER BY canonical_name COLLATE NOCASE,id LIMIT 1",
                                   {type, key}, [&](const sql::Row& row) {
                                     id = row.Text(0);
                                     return Error();
                                   });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return err;
  return std::optional<std::string>(std::move(id));
}

// --- entities ---

base::Result<std::string> Catalog::upsertEntityLocked(const WriterHold& hold,
                                                      const base::Context& ctx,
                                                      const core::Entity& entity) {
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);
  const std::string recordId(base::TrimSpace(entity.id));
  CatalogWriter w(hold, store_.DB());

  std::optional<std::string> found;
  if (!recordId.empty()) {
    auto byId = w.EntityOfType(ctx, recordId, entity.type);
    if (!byId) return byId.error();
    found = std::move(*byId);
  }
  const bool byIdOnly = entity.type == kMusicAlbum && !recordId.empty();
  if (!found && !byIdOnly) {
    auto byName = w.EntityByName(ctx, entity.type, canonical);
    if (!byName) return byName.error();
    found = std::move(*byName);
    if (!found) {
      auto byKey = findEntityByNameKeyLocked(hold, ctx, entity.type, canonical);
      if (!byKey) return byKey.error();
      found = std::move(*byKey);
    }
  }

  if (!found) {
    std::string id = recordId.empty() ? newID() : recordId;
    if (Error err = w.InsertEntity(ctx, id, entity.type, canonical,
                                   EntityValues{sortName, entity.description, entity.modeId,
                                                storedAttrsText(entity.attrs)})) {
      return err;
    }
    return id;
  }

  auto stored = w.ReadEntity(ctx, *found);
  if (!stored) return stored.error();
  auto change = entityChange(*stored, sortName, entity.description, "", false, entity.attrs);
  if (!change) return change.error();
  if (change->changed) {
    if (Error err =
            w.WriteEntity(ctx, *found, change->description, change->sortName, change->attrs)) {
      return err;
    }
  }
  return std::move(*found);
}

base::Result<std::string> Catalog::UpsertEntity(const core::Entity& entity) {
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  return upsertEntityLocked(hold, ctx, entity);
}

base::Result<std::optional<core::Entity>> Catalog::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  return linkedEntityForFileRole(ctx, store_.DB(), fileId, role, entityType);
}

base::Result<std::string> Catalog::UpsertEntityForFileRole(const base::Context& ctx,
                                                           const std::string& fileId,
                                                           const std::string& role,
                                                           const core::Entity& entity) {
  WriterHold hold = store_.HoldWriter();
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);
  CatalogWriter w(hold, store_.DB());

  auto found = w.EntityForFileRoleByName(ctx, fileId, role, entity.type, canonical);
  if (!found) return found.error();
  if (!found->has_value()) return upsertEntityLocked(hold, ctx, entity);
  const StoredEntity& stored = **found;

  auto change =
      entityChange(stored, sortName, entity.description, entity.modeId, true, entity.attrs);
  if (!change) return change.error();
  const bool renamed = stored.canonicalName != canonical;
  if (!renamed && !change->changed) return stored.id;

  Error err = w.WriteEntityForFileRole(ctx, stored.id, /*rename=*/true, canonical, change->sortName,
                                       change->description, change->modeId, change->attrs);
  if (!err) return stored.id;
  if (sql::ResultCode(err) != kSQLiteConstraint) return err;
  // Another entity of the type holds the new name: keep the old name and
  // write the rest.
  if (!change->changed) return stored.id;
  err = w.WriteEntityForFileRole(ctx, stored.id, /*rename=*/false, canonical, change->sortName,
                                 change->description, change->modeId, change->attrs);
  if (err) return err;
  return stored.id;
}

// --- relationships ---

base::Result<std::string> Catalog::UpsertRelationship(const core::Relationship& rel) {
  auto out = AssertRelationship(base::Context::Background(), relationshipClaimOf(rel));
  if (!out) return out.error();
  return std::move(out->relationshipId);
}

base::Result<bool> Catalog::HasRelationshipToNamedEntity(const base::Context& ctx,
                                                         std::string_view fromEntityId,
                                                         std::string_view relType,
                                                         std::string_view targetType,
                                                         std::string_view targetName) {
  return hasRelationshipToNamedEntityTx(ctx, store_.DB(), fromEntityId, relType, targetType,
                                        targetName);
}

base::Result<bool> Catalog::hasRelationshipToNamedEntityTx(
    const base::Context& ctx, sql::Executor& db, std::string_view fromEntityId,
    std::string_view relType, std::string_view targetType, std::string_view targetName) {
  bool found = false;
  Error err =
      db.QueryRow(ctx,
                  "SELECT EXISTS(SELECT 1 FROM relationships r JOIN entities e ON "
                  "e.id=r.to_entity_id WHERE r.from_entity_id=? AND r.rel_type=? AND "
                  "e.type=? AND e.canonical_name=?)",
                  {fromEntityId, relType, targetType, targetName}, [&found](const sql::Row& row) {
                    found = row.Bool(0);
                    return Error();
                  });
  if (err) return err;
  return found;
}

base::Result<int64_t> Catalog::ClearScanRelationshipsForEntity(
    const base::Context& ctx, const std::string& entityId,
    const std::vector<std::string>& relTypes) {
  const std::string id(base::TrimSpace(entityId));
  const std::vector<std::string> types = uniqueNonEmptyStrings(relTypes);
  if (id.empty() || types.empty()) return int64_t{0};

  WriterHold hold = store_.HoldWriter();
  // Immediate, as the first statement reads (see AssertRelationship).
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto count = CatalogWriter(hold, *tx).ClearScanRelationshipsForEntity(ctx, id, types);
  if (!count) {
    (void)tx->Rollback();
    return count.error();
  }
  if (Error err = tx->Commit()) {
    (void)tx->Rollback();
    return err;
  }
  return *count;
}

}  // namespace orvane::graph
