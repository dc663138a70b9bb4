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
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/claims.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::size_t kChunk = 500;
// SQLite's primary result code for every constraint violation.
constexpr int kSQLiteConstraint = 19;
constexpr std::string_view kMusicAlbum = "music.album";

Error execError(const base::Result<sql::ExecResult>& r) { return r ? Error() : r.error(); }

// The stored fields an entity update compares against.
struct StoredEntity {
  std::string id;
  std::string canonicalName;
  std::optional<std::string> sortName;
  std::optional<std::string> description;
  std::optional<std::string> modeId;
  std::optional<std::string> attrs;
};

// The found-entity update: every field that would change, and whether any
// does. Description and mode id change only to a non-empty value.
struct EntityChange {
  std::string sortName;
  std::optional<std::string> description;
  std::optional<std::string> modeId;
  std::string attrs;
  bool changed = false;
};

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

Error readStoredEntity(const base::Context& ctx, sql::Executor& db, std::string_view id,
                       StoredEntity& out) {
  return db.QueryRow(
      ctx, "SELECT id,canonical_name,sort_name,description,mode_id,attrs FROM entities WHERE id=?",
      {id}, [&out](const sql::Row& row) {
        out.id = row.Text(0);
        out.canonicalName = row.Text(1);
        out.sortName = row.OptText(2);
        out.description = row.OptText(3);
        out.modeId = row.OptText(4);
        out.attrs = row.OptText(5);
        return Error();
      });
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
  struct Pending {
    int64_t rowid;
    std::string key;
  };
  for (;;) {
    std::vector<Pending> pending;
    Error err = store_.DB().Query(
        ctx,
        "SELECT rowid,canonical_name FROM entities WHERE type=? AND lookup_key IS NULL LIMIT ?",
        {type, static_cast<int64_t>(kChunk)}, [&](const sql::Row& row) {
          pending.push_back({row.Int(0), textnorm::LookupKey(row.TextView(1))});
          return Error();
        });
    if (err) return err;
    if (pending.empty()) return Error();
    auto tx = store_.DB().Begin(ctx);
    if (!tx) return tx.error();
    for (const Pending& p : pending) {
      // An empty key is stored as '' so the row counts as done.
      err = execError(
          tx->Exec(ctx, "UPDATE entities SET lookup_key=? WHERE rowid=?", {p.key, p.rowid}));
      if (err) return err;
    }
    if (Error commitErr = tx->Commit()) return commitErr;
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

  std::string foundId;
  auto readId = [&foundId](const sql::Row& row) {
    foundId = row.Text(0);
    return Error();
  };
  Error err = sql::kErrNoRows;
  if (!recordId.empty()) {
    err = store_.DB().QueryRow(ctx, "SELECT id FROM entities WHERE id=? AND type=?",
                               {recordId, entity.type}, readId);
  }
  const bool byIdOnly = entity.type == kMusicAlbum && !recordId.empty();
  if (base::Is(err, sql::kErrNoRows) && !byIdOnly) {
    // The NOCASE term lets the type's name index narrow the search; the
    // plain comparison keeps the match exact.
    err =
        store_.DB().QueryRow(ctx,
                             "SELECT id FROM entities WHERE type=?1 AND canonical_name=?2 COLLATE "
                             "NOCASE AND canonical_name=?2 ORDER BY id LIMIT 1",
                             {entity.type, canonical}, readId);
    if (base::Is(err, sql::kErrNoRows)) {
      auto byKey = findEntityByNameKeyLocked(hold, ctx, entity.type, canonical);
      if (!byKey) return byKey.error();
      if (byKey->has_value()) {
        foundId = **byKey;
        err = Error();
      }
    }
  }

  if (base::Is(err, sql::kErrNoRows)) {
    const std::string id = recordId.empty() ? newID() : recordId;
    const std::string stamp = base::FormatSecondsTime(now());
    err = execError(store_.DB().Exec(
        ctx,
        "INSERT INTO entities(id,type,canonical_name,sort_name,description,"
        "mode_id,attrs,created_at,updated_at,lookup_key) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)",
        {id, entity.type, canonical, sortName, entity.description, entity.modeId,
         storedAttrsText(entity.attrs), stamp, stamp, textnorm::LookupKey(canonical)}));
    if (err) return err;
    return id;
  }
  if (err) return err;

  StoredEntity stored;
  if (Error e = readStoredEntity(ctx, store_.DB(), foundId, stored)) return e;
  auto change = entityChange(stored, sortName, entity.description, "", false, entity.attrs);
  if (!change) return change.error();
  if (change->changed) {
    err = execError(store_.DB().Exec(
        ctx, "UPDATE entities SET sort_name=?,description=?,attrs=?,updated_at=? WHERE id=?",
        {change->sortName, change->description, change->attrs, base::FormatSecondsTime(now()),
         foundId}));
    if (err) return err;
  }
  return foundId;
}

base::Result<std::string> Catalog::UpsertEntity(const core::Entity& entity) {
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  return upsertEntityLocked(hold, ctx, entity);
}

base::Result<std::optional<core::Entity>> Catalog::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  auto rows = scanEntities(ctx, store_.DB(),
                           "SELECT " + entityRowColumns("e") +
                               " FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
                               "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
                               "ORDER BY e.created_at,e.id LIMIT 1",
                           {fileId, role, entityType});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<core::Entity>();
  return std::optional<core::Entity>(std::move(rows->front()));
}

base::Result<std::string> Catalog::UpsertEntityForFileRole(const base::Context& ctx,
                                                           const std::string& fileId,
                                                           const std::string& role,
                                                           const core::Entity& entity) {
  WriterHold hold = store_.HoldWriter();
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);

  StoredEntity stored;
  Error err = store_.DB().QueryRow(
      ctx,
      "SELECT e.id,e.canonical_name,e.sort_name,e.description,e.mode_id,e.attrs "
      "FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
      "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
      "ORDER BY CASE WHEN e.canonical_name=? THEN 0 ELSE 1 END,e.created_at,e.id LIMIT 1",
      {fileId, role, entity.type, canonical}, [&stored](const sql::Row& row) {
        stored.id = row.Text(0);
        stored.canonicalName = row.Text(1);
        stored.sortName = row.OptText(2);
        stored.description = row.OptText(3);
        stored.modeId = row.OptText(4);
        stored.attrs = row.OptText(5);
        return Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return upsertEntityLocked(hold, ctx, entity);
  if (err) return err;

  auto change =
      entityChange(stored, sortName, entity.description, entity.modeId, true, entity.attrs);
  if (!change) return change.error();
  const bool renamed = stored.canonicalName != canonical;
  if (!renamed && !change->changed) return stored.id;

  const std::string stamp = base::FormatSecondsTime(now());
  err = execError(
      store_.DB().Exec(ctx,
                       "UPDATE entities SET canonical_name=?,lookup_key=?,sort_name=?,"
                       "description=?,mode_id=?,attrs=?,updated_at=? WHERE id=?",
                       {canonical, textnorm::LookupKey(canonical), change->sortName,
                        change->description, change->modeId, change->attrs, stamp, stored.id}));
  if (!err) return stored.id;
  if (sql::ResultCode(err) != kSQLiteConstraint) return err;
  // Another entity of the type holds the new name: keep the old name and
  // write the rest.
  if (!change->changed) return stored.id;
  err = execError(store_.DB().Exec(
      ctx,
      "UPDATE entities SET sort_name=?,description=?,mode_id=?,attrs=?,updated_at=? WHERE id=?",
      {change->sortName, change->description, change->modeId, change->attrs, stamp, stored.id}));
  if (err) return err;
  return stored.id;
}

// --- relationships ---

base::Result<std::string> Catalog::UpsertRelationship(const core::Relationship& rel) {
  core::RelationshipClaim claim;
  claim.fromEntityId = rel.fromEntityId;
  claim.toEntityId = rel.toEntityId;
  claim.relationshipType = rel.relType;
  claim.role = rel.role;
  claim.source = rel.source;
  claim.confidence = rel.confidence;
  auto out = AssertRelationship(base::Context::Background(), claim);
  if (!out) return out.error();
  return std::move(out->relationshipId);
}

base::Result<bool> Catalog::HasRelationshipToNamedEntity(const base::Context& ctx,
                                                         std::string_view fromEntityId,
                                                         std::string_view relType,
                                                         std::string_view targetType,
                                                         std::string_view targetName) {
  bool found = false;
  Error err = store_.DB().QueryRow(
      ctx,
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
  int64_t count = 0;
  // An edge has one type, so the counts of the chunks add up. The unary plus
  // keeps the planner on the per-entity indexes (both directions) instead of
  // walking every edge of a type.
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    sql::Args args{id, id};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, *tx,
        "(r.from_entity_id=? OR r.to_entity_id=?) AND +r.rel_type IN (" +
            placeholders(static_cast<int>(n)) + ")",
        args);
    if (!cleared) {
      (void)tx->Rollback();
      return cleared.error();
    }
    count += *cleared;
  }
  if (Error err = tx->Commit()) {
    (void)tx->Rollback();
    return err;
  }
  return count;
}

}  // namespace orvane::graph
