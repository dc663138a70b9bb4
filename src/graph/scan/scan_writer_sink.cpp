// The scan writer's sink operations: the store's file, entity, relationship,
// identifier, artwork and link writes, run inside the writer's window under
// its mutex. A matched file row is written only when it changes; entities are matched
// through the writer's name cache, and a matched entity row or a relationship
// claim is written only when it changes (what the window found unchanged
// costs no statement when it comes again); browse rows are only marked here
// and refreshed when the window commits.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/claims.h"
#include "graph/queues.h"
#include "graph/reads/reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/sql_helpers.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::size_t kChunk = 500;
constexpr std::string_view kMusicTrack = "music.track";
// The entity of the type with exactly this canonical name. The NOCASE term
// lets the planner seek the type's name index by name, not only by type;
// the plain comparison keeps the match exact.
constexpr std::string_view kEntityByNameSQL =
    "SELECT id FROM entities WHERE type=?1 AND canonical_name=?2 COLLATE NOCASE AND "
    "canonical_name=?2";

Error execError(const base::Result<sql::ExecResult>& r) { return r ? Error() : r.error(); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A failed write that a conflicting row explains (the name of another
// entity, the row a concurrent insert created).
bool constraintFailure(const Error& err) {
  const std::string msg = base::ToLowerSimple(err.message());
  return msg.find("unique") != std::string::npos || msg.find("constraint") != std::string::npos;
}

sql::Arg nullableText(std::string_view s) {
  if (s.empty()) return sql::Arg();
  return sql::Arg(s);
}

sql::Arg positiveOrNull(int64_t v) {
  if (v <= 0) return sql::Arg();
  return sql::Arg(v);
}

std::string stamp() { return base::FormatSecondsTime(now()); }

base::Result<std::optional<std::string>> entityTypeTx(const base::Context& ctx, sql::Tx& tx,
                                                      std::string_view id) {
  std::string type;
  Error err =
      tx.QueryRow(ctx, "SELECT type FROM entities WHERE id=?", {id}, [&type](const sql::Row& row) {
        type = row.Text(0);
        return Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return err;
  return std::optional<std::string>(std::move(type));
}

}  // namespace

// --- files ---

base::Result<std::string> ScanWriter::UpsertFile(const core::File& file) {
  const base::Context ctx = base::Context::Background();
  const std::string uri = canonicalStoredFileLocator(file.uri);
  const std::string path = storedFilePath(file.path);
  const std::string lookupPath = fileLookupPath(file.path);
  const bool hasPath = !blank(lookupPath);
  const std::optional<std::string> modifiedAt = fileModifiedAtValue(file.modifiedAt);
  const std::string scanStatus = storedScanStatus(file.scanStatus);

  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (shouldCheckpointLocked(files_)) {
    if (Error err = checkpointLocked()) return err;
  }

  auto stored = storedFileForUpsert(ctx, *tx_, file.libraryId, uri, lookupPath);
  if (!stored) return stored.error();
  if (!*stored) {
    auto id = insertStoredFile(ctx, *tx_, file, uri, path, modifiedAt, scanStatus);
    if (!id) return id.error();
    ++files_;
    ++writes_;
    return id;
  }
  const StoredFileRow& found = **stored;

  const std::string hash =
      contentHashForFileUpsert(found.size, found.modifiedAt, found.contentHash, file);
  // Only a row that changes is written: an unchanged file on a rescan then
  // dirties no page, fires no update trigger and does not count towards
  // the window's checkpoint.
  auto updated =
      tx_->Exec(ctx,
                "UPDATE files SET uri=?2,path=?3,size=?4,modified_at=COALESCE(?5,modified_at),"
                "content_hash=?6,extension=?7,detected_type=?8,scan_status=?9 "
                "WHERE id=?1 AND (uri IS NOT ?2 OR path IS NOT ?3 OR size IS NOT ?4 OR "
                "modified_at IS NOT COALESCE(?5,modified_at) OR content_hash IS NOT ?6 OR "
                "extension IS NOT ?7 OR detected_type IS NOT ?8 OR scan_status IS NOT ?9)",
                {found.id, uri, path, file.size, modifiedAt, hash, file.extension,
                 file.detectedType, scanStatus});
  if (!updated) return updated.error();
  if (found.scanStatus != scanStatus) {
    // A file seen again after it was missing changes what its tracks show.
    if (Error e = markFileEntitiesHydrateLocked(found.id)) return e;
  }
  if (hasPath) {
    if (Error e = deleteUnlinkedSamePathFiles(ctx, *tx_, file.libraryId, path, found.id)) return e;
  }
  if (updated->rowsAffected > 0) ++files_;
  // Counted also when nothing changed, so that a long unchanged rescan,
  // which holds the writer lock throughout, still lets a waiting
  // interactive writer through.
  ++writes_;
  return found.id;
}

base::Result<std::optional<core::File>> ScanWriter::linkedFileLocked(const base::Context& ctx,
                                                                     std::string_view libraryId,
                                                                     std::string_view uri,
                                                                     std::string_view path) {
  if (done_) return sql::kErrTxDone;
  return linkedFileOn(ctx, *tx_, libraryId, canonicalStoredFileLocator(uri), fileLookupPath(path));
}

base::Result<std::optional<core::File>> ScanWriter::LinkedFileByURIOrPath(
    const base::Context& ctx, std::string_view libraryId, std::string_view uri,
    std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  return linkedFileLocked(ctx, libraryId, uri, path);
}

base::Result<std::optional<std::string>> ScanWriter::LinkedFileIDByURIOrPath(
    const base::Context& ctx, std::string_view libraryId, std::string_view uri,
    std::string_view path) {
  auto f = LinkedFileByURIOrPath(ctx, libraryId, uri, path);
  if (!f) return f.error();
  if (!f->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*f)->id);
}

base::Result<std::optional<core::File>> ScanWriter::ExistingLinkedFile(const base::Context& ctx,
                                                                       const core::File& file) {
  return LinkedFileByURIOrPath(ctx, file.libraryId, file.uri, file.path);
}

// --- entities ---

base::Result<const scanEntityCache*> ScanWriter::entityCacheLocked(const std::string& type) {
  if (const scanEntityCache* cached = entities_.Find(type)) return cached;
  scanEntityCache cache;
  // The stored lookup key saves recomputing it; rows without one (written
  // before the column existed, or renamed without it) compute it here.
  Error err = tx_->Query(
      base::Context::Background(),
      "SELECT id,canonical_name,lookup_key FROM entities WHERE type=? ORDER BY created_at,id",
      {type}, [&cache](const sql::Row& row) {
        std::string id = row.Text(0);
        std::string name = row.Text(1);
        std::string key = row.IsNull(2) ? textnorm::LookupKey(name) : row.Text(2);
        if (!key.empty()) cache.lookup.emplace(std::move(key), id);  // earliest wins
        cache.exact[std::move(name)] = std::move(id);                // latest wins
        return Error();
      });
  if (err) return err;
  entities_.Add(type, std::move(cache));
  return entities_.Find(type);
}

base::Result<std::string> ScanWriter::UpsertEntity(const core::Entity& entity) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  return upsertEntityLocked(entity);
}

base::Result<std::string> ScanWriter::upsertEntityLocked(const core::Entity& entity) {
  const base::Context ctx = base::Context::Background();
  if (done_) return sql::kErrTxDone;
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string key = textnorm::LookupKey(canonical);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);
  const std::string attrs = storedAttrsText(entity.attrs);
  const std::string recordId(base::TrimSpace(entity.id));

  auto cacheRes = entityCacheLocked(entity.type);
  if (!cacheRes) return cacheRes.error();
  const scanEntityCache& cache = **cacheRes;

  auto update = [&](const std::string& id) {
    entityWrites_.erase(id);
    return tx_->Exec(ctx,
                     "UPDATE entities SET sort_name=?, description=COALESCE(NULLIF(?,''),"
                     "description),\n\t\tattrs=json_patch(COALESCE(attrs,'{}'),?), updated_at=? "
                     "WHERE id=?",
                     {sortName, entity.description, attrs, stamp(), id});
  };
  // Writes the upsert's values over the row id, unless the row already
  // holds them: then nothing is written, updated_at included, and the window
  // remembers it so that the same upsert again runs no statement. Answers
  // false when there is no row id (of the entity's type when ofType), and
  // for a name-cache hit (cachedBy) whose row no longer carries the name or
  // lookup key it was cached by while another entity of the type has the
  // name itself: that entity is the match (the cache is shared across
  // windows, and other writers may have renamed the row since). A row the
  // writer renamed itself otherwise keeps answering for its old name.
  enum class hit { none, exact, lookup };
  const entityWrite input{sortName, entity.description, attrs};
  auto write = [&](const std::string& id, bool ofType, hit cachedBy) -> base::Result<bool> {
    if (auto it = entityWrites_.find(id); it != entityWrites_.end() && it->second.input == input) {
      return !ofType || it->second.type == entity.type;
    }
    std::string type;
    bool changed = false;
    bool renamed = false;
    Error err = tx_->QueryRow(
        ctx,
        "SELECT type,sort_name IS NOT ?2 OR description IS NOT COALESCE(NULLIF(?3,''),"
        "description) OR attrs IS NOT json_patch(COALESCE(attrs,'{}'),?4),canonical_name,"
        "lookup_key FROM entities WHERE id=?1",
        {id, sortName, entity.description, attrs}, [&](const sql::Row& row) {
          type = row.Text(0);
          changed = row.Bool(1);
          if (cachedBy == hit::exact) renamed = row.TextView(2) != canonical;
          if (cachedBy == hit::lookup) {
            renamed = (row.IsNull(3) ? textnorm::LookupKey(row.TextView(2)) : row.Text(3)) != key;
          }
          return Error();
        });
    if (base::Is(err, sql::kErrNoRows)) return false;
    if (err) return err;
    if (renamed) {
      std::string named;
      err = tx_->QueryRow(ctx, kEntityByNameSQL, {entity.type, canonical},
                          [&named](const sql::Row& row) {
                            named = row.Text(0);
                            return Error();
                          });
      if (err && !base::Is(err, sql::kErrNoRows)) return err;
      if (!named.empty() && named != id) return false;
    }
    if (ofType && type != entity.type) return false;
    if (!changed) {
      entityWrites_.insert_or_assign(id, rememberedEntity{std::move(type), input});
      return true;
    }
    auto res = update(id);
    if (!res) return res.error();
    return true;
  };
  auto readId = [](std::string& out) {
    return [&out](const sql::Row& row) {
      out = row.Text(0);
      return Error();
    };
  };
  auto written = [&](const std::string& id) {
    entities_.SetExact(entity.type, canonical, id);
    markHydrateLocked(id);
    ++writes_;
    return id;
  };

  if (!recordId.empty()) {
    auto found = write(recordId, /*ofType=*/true, hit::none);
    if (!found) return found.error();
    if (*found) return written(recordId);
  }
  // A cached id whose entity was deleted since the cache was filled (by
  // another writer's commit), or renamed while another entity took the
  // name, is a miss: its entries are dropped and the name is looked up
  // again, so nothing links to a vanished or another entity.
  std::string cached;
  hit cachedBy = hit::none;
  if (auto it = cache.exact.find(canonical); it != cache.exact.end()) {
    cached = it->second;
    cachedBy = hit::exact;
  } else if (auto k = cache.lookup.find(key); !key.empty() && k != cache.lookup.end()) {
    cached = k->second;
    cachedBy = hit::lookup;
  }
  if (!cached.empty()) {
    auto found = write(cached, /*ofType=*/false, cachedBy);
    if (!found) {
      entities_.SetExact(entity.type, canonical, cached);
      return found.error();
    }
    if (*found) return written(cached);
    entities_.DropStale(entity.type, canonical, key, cached);
  }
  std::string foundId;
  Error err = tx_->QueryRow(ctx, kEntityByNameSQL, {entity.type, canonical}, readId(foundId));
  if (err && !base::Is(err, sql::kErrNoRows)) return err;

  if (!foundId.empty()) {
    auto found = write(foundId, /*ofType=*/false, hit::none);
    entities_.SetExact(entity.type, canonical, foundId);
    if (!found) return found.error();
    return written(foundId);
  }

  std::string id = recordId.empty() ? newID() : recordId;
  const std::string created = stamp();
  auto ins = tx_->Exec(ctx,
                       "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,"
                       "attrs,created_at,updated_at,lookup_key) VALUES(?,?,?,?,?,?,?,?,?,?)",
                       {id, entity.type, canonical, sortName, entity.description, entity.modeId,
                        attrs, created, created, key});
  if (!ins) {
    if (!constraintFailure(ins.error())) return ins.error();
    id.clear();
    if (Error err = tx_->QueryRow(ctx, kEntityByNameSQL, {entity.type, canonical}, readId(id))) {
      return err;
    }
    auto res = update(id);
    if (!res) return res.error();
  }
  entities_.SetLookup(entity.type, key, id);
  return written(id);
}

base::Result<std::optional<core::Entity>> ScanWriter::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  auto rows = scanEntities(ctx, *tx_,
                           "SELECT " + entityRowColumns("e") +
                               " FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
                               "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
                               "ORDER BY e.created_at,e.id LIMIT 1",
                           {fileId, role, entityType});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<core::Entity>();
  return std::optional<core::Entity>(std::move(rows->front()));
}

base::Result<std::string> ScanWriter::UpsertEntityForFileRole(const base::Context& ctx,
                                                              const std::string& fileId,
                                                              const std::string& role,
                                                              const core::Entity& entity) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);
  const std::string attrs = storedAttrsText(entity.attrs);

  std::string id;
  Error err = tx_->QueryRow(
      ctx,
      "SELECT e.id FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
      "WHERE fe.file_id=? AND COALESCE(fe.role,'')=? AND e.type=? "
      "ORDER BY CASE WHEN e.canonical_name=? THEN 0 ELSE 1 END,e.created_at,e.id LIMIT 1",
      {fileId, role, entity.type, canonical}, [&id](const sql::Row& row) {
        id = row.Text(0);
        return Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return upsertEntityLocked(entity);
  if (err) return err;

  // The lookup key is written with every rename so that name matching by
  // key stays exact.
  const std::string now = stamp();
  err = execError(
      tx_->Exec(ctx,
                "UPDATE entities\n\t\tSET canonical_name=?, lookup_key=?, sort_name=?, "
                "description=COALESCE(NULLIF(?,''),description),\n\t\t    "
                "mode_id=COALESCE(NULLIF(?,''),mode_id), attrs=json_patch(COALESCE(attrs,'{}'),?), "
                "updated_at=?\n\t\tWHERE id=?",
                {canonical, textnorm::LookupKey(canonical), sortName, entity.description,
                 entity.modeId, attrs, now, id}));
  if (err && constraintFailure(err)) {
    err = execError(
        tx_->Exec(ctx,
                  "UPDATE entities\n\t\t\tSET sort_name=?, description=COALESCE(NULLIF(?,''),"
                  "description),\n\t\t\t    mode_id=COALESCE(NULLIF(?,''),mode_id), "
                  "attrs=json_patch(COALESCE(attrs,'{}'),?), updated_at=?\n\t\t\tWHERE id=?",
                  {sortName, entity.description, entity.modeId, attrs, now, id}));
  }
  if (err) return err;
  entityWrites_.erase(id);
  markHydrateLocked(id);
  ++writes_;
  return id;
}

// --- relationships ---

base::Result<std::string> ScanWriter::UpsertRelationship(const core::Relationship& rel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  core::RelationshipClaim claim;
  claim.fromEntityId = rel.fromEntityId;
  claim.toEntityId = rel.toEntityId;
  claim.relationshipType = rel.relType;
  claim.role = rel.role;
  claim.source = rel.source;
  claim.confidence = rel.confidence;
  auto out = assertRelationshipTx(ctx_, *tx_, claim, &relationshipWrites_);
  if (!out) return out.error();
  if (out->created) {
    const std::string relType(base::TrimSpace(rel.relType));
    markHydrateLocked(rel.fromEntityId);
    markHydrateLocked(rel.toEntityId);
    if (relType == "tv.in_show") markTVSeasonHydrateLocked(rel.fromEntityId);
    if (relType == "music.has_track") markMusicAlbumHydrateLocked(rel.fromEntityId);
  }
  ++writes_;
  return std::move(out->relationshipId);
}

base::Result<int64_t> ScanWriter::ClearScanRelationshipsForEntity(
    const base::Context& ctx, const std::string& entityId,
    const std::vector<std::string>& relTypes) {
  const std::string id(base::TrimSpace(entityId));
  const std::vector<std::string> types = uniqueNonEmptyStrings(relTypes);
  if (id.empty() || types.empty()) return int64_t{0};

  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  relationshipWrites_.ForgetEntity(id);
  int64_t count = 0;
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    sql::Args args{id, id};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    const std::string in = placeholders(static_cast<int>(n));
    // The unary plus on the claim source keeps the planner on the per-edge
    // claim index: the source index walks every scan claim of the catalogue
    // for each edge.
    Error err = tx_->Query(
        ctx,
        "SELECT r.from_entity_id,r.to_entity_id,r.rel_type FROM relationships r\n\t\tWHERE "
        "(r.from_entity_id=? OR r.to_entity_id=?) AND +r.rel_type IN (" +
            in +
            ")\n\t\t  AND EXISTS (SELECT 1 FROM relationship_claims c WHERE "
            "c.relationship_id=r.id AND +c.source='scan')",
        args, [this](const sql::Row& row) {
          const std::string from = row.Text(0);
          const std::string_view relType = row.TextView(2);
          markHydrateLocked(from);
          markHydrateLocked(row.TextView(1));
          if (relType == "tv.in_show") markTVSeasonHydrateLocked(from);
          if (relType == "music.has_track") markMusicAlbumHydrateLocked(from);
          return Error();
        });
    if (err) return err;
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, *tx_, "(r.from_entity_id=? OR r.to_entity_id=?) AND +r.rel_type IN (" + in + ")",
        args);
    if (!cleared) return cleared.error();
    count += *cleared;
  }
  ++writes_;
  return count;
}

// --- identifiers and artwork ---

Error ScanWriter::AddExternalID(const core::ExternalID& id) {
  const base::Context ctx = base::Context::Background();
  const std::string provider(base::TrimSpace(id.provider));
  const std::string entityId(base::TrimSpace(id.entityId));
  const std::string value = Catalog::normalizeExternalIdentity(id.externalId);
  if (provider.empty() || entityId.empty() || value.empty()) return Error();

  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  if (Error err = execError(
          tx_->Exec(ctx,
                    "INSERT OR IGNORE INTO external_ids(id,entity_id,provider,external_id,url) "
                    "VALUES(?,?,?,?,?)",
                    {newID(), entityId, provider, value, id.url}))) {
    return err;
  }
  std::string claimProvider = provider;
  auto type = entityTypeTx(ctx, *tx_, entityId);
  if (type && type->has_value())
    claimProvider = Catalog::namespacedIdentityProvider(provider, **type);
  core::IdentityClaim claim;
  claim.provider = std::move(claimProvider);
  claim.externalId = value;
  claim.entityId = entityId;
  claim.source = "external_ids";
  claim.confidence = 1;
  claims_.push_back(std::move(claim));
  ++writes_;
  return Error();
}

base::Result<std::optional<core::Artwork>> ScanWriter::artworkByIdentityLocked(
    std::string_view entityId, std::string_view identity) {
  std::optional<core::Artwork> found;
  Error err = tx_->QueryRow(base::Context::Background(),
                            "SELECT " + artworkRowColumns() +
                                " FROM artwork WHERE entity_id=? AND identity_hash=? LIMIT 1",
                            {entityId, identity}, [&](const sql::Row& row) {
                              found = scanArtworkRow(row);
                              return Error();
                            });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return found;
}

base::Result<std::optional<core::Artwork>> ScanWriter::nearArtworkLocked(
    std::string_view entityId, std::string_view kind, std::string_view perceptualHash) {
  std::optional<core::Artwork> found;
  // Near duplicates are looked for among pictures of the same kind only: a
  // poster and a backdrop cut from one image are two pictures.
  Error err = tx_->Query(base::Context::Background(),
                         "SELECT " + artworkRowColumns() +
                             " FROM artwork WHERE entity_id=? AND perceptual_hash IS NOT NULL AND "
                             "perceptual_hash != '' AND kind=?",
                         {entityId, kind}, [&](const sql::Row& row) {
                           if (found) return Error();
                           core::Artwork a = scanArtworkRow(row);
                           if (artworkHashesNear(perceptualHash, a.perceptualHash)) {
                             found = std::move(a);
                           }
                           return Error();
                         });
  if (err) return err;
  return found;
}

Error ScanWriter::AddArtwork(const core::Artwork& artwork) {
  const base::Context ctx = base::Context::Background();
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  const std::string identity = artworkIdentity(artwork);
  const core::Artwork cand = artworkStoredForm(artwork);

  std::optional<core::Artwork> existing;
  if (!identity.empty()) {
    auto byIdentity = artworkByIdentityLocked(cand.entityId, identity);
    if (!byIdentity) return byIdentity.error();
    existing = std::move(*byIdentity);
  }
  if (!existing && !cand.perceptualHash.empty()) {
    auto near = nearArtworkLocked(cand.entityId, cand.kind, cand.perceptualHash);
    if (!near) return near.error();
    existing = std::move(*near);
  }

  std::string rowId;
  if (existing) {
    rowId = existing->id;
    if (artworkBetter(cand, *existing)) {
      if (Error err = replaceArtworkCandidate(ctx, *tx_, rowId, identity, cand)) return err;
      markHydrateLocked(cand.entityId);
    }
  } else {
    rowId = newID();
    auto ins = tx_->Exec(
        ctx,
        "INSERT OR IGNORE INTO artwork(id,entity_id,kind,uri,source,source_uri,identity_hash,"
        "perceptual_hash,width,height,has_transparency,materialized,caption,date,author,"
        "license,source_label) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {rowId, cand.entityId, cand.kind, cand.uri, cand.source, cand.sourceUri, identity,
         nullableText(cand.perceptualHash), positiveOrNull(cand.width), positiveOrNull(cand.height),
         cand.hasTransparency, cand.materialized, nullableText(cand.caption),
         nullableText(cand.date), nullableText(cand.author), nullableText(cand.license),
         nullableText(cand.sourceLabel)});
    if (!ins) return ins.error();
    if (ins->rowsAffected > 0) markHydrateLocked(cand.entityId);
  }
  if (Error err = syncArtworkMaterializeQueue(*tx_, rowId, base::FormatNineTime(now()))) {
    return err;
  }
  ++writes_;
  return Error();
}

// --- file links ---

Error ScanWriter::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                 const std::string& role) {
  const base::Context ctx = base::Context::Background();
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  auto ins =
      tx_->Exec(ctx, "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
                {fileId, entityId, role});
  if (!ins) return ins.error();
  if (Error err = persistLinkedMusicFileAlbumSource(ctx, &*tx_, fileId, entityId)) return err;
  if (ins->rowsAffected > 0) {
    markHydrateLocked(entityId);
    auto type = entityTypeTx(ctx, *tx_, entityId);
    if (!type) return type.error();
    if (!type->has_value()) return sql::kErrNoRows;
    if (**type == kMusicTrack) markMusicTrackHydrateLocked(entityId);
  }
  ++links_;
  ++writes_;
  if (shouldCheckpointLocked(links_)) return checkpointLocked();
  return Error();
}

Error ScanWriter::SetMusicFileAlbumSource(const std::string& fileId,
                                          const std::string& albumEntityId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  if (Error err =
          persistMusicFileAlbumSource(base::Context::Background(), &*tx_, fileId, albumEntityId)) {
    return err;
  }
  ++writes_;
  return Error();
}

base::Result<int64_t> ScanWriter::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  const std::string id(base::TrimSpace(fileId));
  const std::vector<std::string> types = uniqueNonEmptyStrings(entityTypes);
  if (id.empty() || types.empty()) return int64_t{0};

  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  int64_t removed = 0;
  for (std::size_t start = 0; start < types.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, types.size() - start);
    sql::Args args{id};
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(types[start + i]);
    const std::string in = placeholders(static_cast<int>(n));
    Error err = tx_->Query(ctx,
                           "SELECT fe.entity_id,e.type FROM file_entities AS fe\n\t\tJOIN entities "
                           "e ON e.id=fe.entity_id\n\t\tWHERE fe.file_id=?\n\t\t  AND e.type IN (" +
                               in + ")",
                           args, [this](const sql::Row& row) {
                             if (row.TextView(1) == kMusicTrack) {
                               markMusicTrackHydrateLocked(row.TextView(0));
                             } else {
                               markHydrateLocked(row.TextView(0));
                             }
                             return Error();
                           });
    if (err) return err;
    auto res = tx_->Exec(ctx,
                         "DELETE FROM file_entities WHERE file_id=? AND EXISTS(SELECT 1 FROM "
                         "entities e WHERE e.id=file_entities.entity_id AND e.type IN (" +
                             in + "))",
                         args);
    if (!res) return res.error();
    removed += res->rowsAffected;
  }
  ++writes_;
  return removed;
}

Error ScanWriter::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                                  const std::string& reason, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (Error err = yieldIfWaitingLocked()) return err;
  // The rejection may delete entities and their edges, also when it fails
  // part-way.
  forgetWindowWritesLocked();
  // Inside the scan's own transaction: a failure part-way leaves the scan to
  // roll back, never a half-rejected file.
  auto report = rejectMusicFileAdmissionTx(ctx, *tx_,
                                           MusicFileRejection{
                                               .fileId = fileId,
                                               .ns = std::string(kValidationNamespace),
                                               .status = reason,
                                               .detail = detail,
                                               .source = std::string(kValidationSourceScan),
                                           });
  if (!report) return report.error();
  ++writes_;
  return Error();
}

}  // namespace orvane::graph
