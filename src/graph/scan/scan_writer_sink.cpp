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
#include "graph/catalog/catalog_writer.h"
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

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A failed write that a conflicting row explains (the name of another
// entity, the row a concurrent insert created).
bool constraintFailure(const Error& err) {
  const std::string msg = base::ToLowerSimple(err.message());
  return msg.find("unique") != std::string::npos || msg.find("constraint") != std::string::npos;
}

sql::Arg emptyTextAsNull(std::string_view s) {
  if (s.empty()) return sql::Arg();
  return sql::Arg(s);
}

sql::Arg nonPositiveAsNull(int64_t v) {
  if (v <= 0) return sql::Arg();
  return sql::Arg(v);
}

}  // namespace

// --- files ---

base::Result<std::string> ScanWriter::UpsertFile(const core::File& file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (shouldCheckpointLocked(files_)) {
    if (Error err = checkpointLocked()) return err;
  }
  // Only a row that changes is written: an unchanged file on a rescan then
  // dirties no page, fires no update trigger and does not count towards
  // the window's checkpoint.
  auto written = catalogWriterLocked().UpsertFile(base::Context::Background(), file);
  if (!written) return written.error();
  if (!written->inserted && written->previousScanStatus != storedScanStatus(file.scanStatus)) {
    // A file seen again after it was missing changes what its tracks show.
    if (Error e = markFileEntitiesHydrateLocked(written->id)) return e;
  }
  if (written->inserted || written->updated) ++files_;
  // Counted also when nothing changed, so that a long unchanged rescan,
  // which holds the writer lock throughout, still lets a waiting
  // interactive writer through.
  ++writes_;
  return std::move(written->id);
}

base::Result<std::optional<core::File>> ScanWriter::linkedFileLocked(const base::Context& ctx,
                                                                     std::string_view libraryId,
                                                                     std::string_view uri,
                                                                     std::string_view path) {
  if (done_) return sql::kErrTxDone;
  return catalogWriterLocked().LinkedFile(ctx, libraryId, uri, path);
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

  CatalogWriter w = catalogWriterLocked();
  const EntityValues values{sortName, entity.description, entity.modeId, attrs};
  auto update = [&](const std::string& id) {
    entityWrites_.erase(id);
    return w.PatchEntity(ctx, id, values);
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
    auto state = w.EntityPatchState(ctx, id, values);
    if (!state) return state.error();
    if (!state->has_value()) return false;
    const CatalogWriter::PatchState& row = **state;
    bool renamed = false;
    if (cachedBy == hit::exact) renamed = row.canonicalName != canonical;
    if (cachedBy == hit::lookup) {
      renamed = (row.lookupKey ? *row.lookupKey : textnorm::LookupKey(row.canonicalName)) != key;
    }
    if (renamed) {
      auto named = w.EntityByName(ctx, entity.type, canonical);
      if (!named) return named.error();
      if (named->has_value() && !(*named)->empty() && **named != id) return false;
    }
    if (ofType && row.type != entity.type) return false;
    if (!row.changed) {
      entityWrites_.insert_or_assign(id, rememberedEntity{row.type, input});
      return true;
    }
    if (Error err = update(id)) return err;
    return true;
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
  auto byName = w.EntityByName(ctx, entity.type, canonical);
  if (!byName) return byName.error();
  if (byName->has_value() && !(*byName)->empty()) {
    const std::string& foundId = **byName;
    auto found = write(foundId, /*ofType=*/false, hit::none);
    entities_.SetExact(entity.type, canonical, foundId);
    if (!found) return found.error();
    return written(foundId);
  }

  std::string id = recordId.empty() ? newID() : recordId;
  if (Error insErr = w.InsertEntity(ctx, id, entity.type, canonical, values)) {
    if (!constraintFailure(insErr)) return insErr;
    // A row a concurrent insert created holds the name.
    auto again = w.EntityByName(ctx, entity.type, canonical);
    if (!again) return again.error();
    if (!again->has_value()) return sql::kErrNoRows;
    id = std::move(**again);
    if (Error err = update(id)) return err;
  }
  entities_.SetLookup(entity.type, key, id);
  return written(id);
}

base::Result<std::optional<core::Entity>> ScanWriter::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  return linkedEntityForFileRole(ctx, *tx_, fileId, role, entityType);
}

base::Result<std::string> ScanWriter::UpsertEntityForFileRole(const base::Context& ctx,
                                                              const std::string& fileId,
                                                              const std::string& role,
                                                              const core::Entity& entity) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  const std::string canonical = storedCanonicalName(entity.canonicalName);
  const std::string sortName = storedSortName(entity.sortName, entity.canonicalName);
  const EntityValues values{sortName, entity.description, entity.modeId,
                            storedAttrsText(entity.attrs)};
  CatalogWriter w = catalogWriterLocked();

  auto found = w.EntityForFileRoleByName(ctx, fileId, role, entity.type, canonical);
  if (!found) return found.error();
  if (!found->has_value()) return upsertEntityLocked(entity);
  const std::string id = std::move((*found)->id);

  Error err = w.PatchEntityForFileRole(ctx, id, /*rename=*/true, canonical, values);
  if (err && constraintFailure(err)) {
    err = w.PatchEntityForFileRole(ctx, id, /*rename=*/false, canonical, values);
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
  auto out = catalogWriterLocked().UpsertRelationship(ctx_, rel, &relationshipWrites_);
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
  // The edges to clear are marked first; the clearing of one chunk of types
  // touches no edge of another chunk.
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
  }
  auto count = catalogWriterLocked().ClearScanRelationshipsForEntity(ctx, id, types);
  if (!count) return count.error();
  ++writes_;
  return *count;
}

// --- identifiers and artwork ---

Error ScanWriter::AddExternalID(const core::ExternalID& id) {
  if (blank(id.provider) || blank(id.entityId) ||
      Catalog::normalizeExternalIdentity(id.externalId).empty()) {
    return Error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = yieldIfWaitingLocked()) return err;
  auto claim = catalogWriterLocked().AddExternalID(base::Context::Background(), id,
                                                   CatalogWriter::OverriddenValue::kClaimed);
  if (!claim) return claim.error();
  if (claim->has_value()) claims_.push_back(std::move(**claim));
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
         emptyTextAsNull(cand.perceptualHash), nonPositiveAsNull(cand.width),
         nonPositiveAsNull(cand.height), cand.hasTransparency, cand.materialized,
         emptyTextAsNull(cand.caption), emptyTextAsNull(cand.date), emptyTextAsNull(cand.author),
         emptyTextAsNull(cand.license), emptyTextAsNull(cand.sourceLabel)});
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
  CatalogWriter w = catalogWriterLocked();
  auto linked = w.LinkFileEntity(ctx, fileId, entityId, role);
  if (!linked) return linked.error();
  if (*linked) {
    markHydrateLocked(entityId);
    auto type = w.EntityType(ctx, entityId);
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
  if (Error err = catalogWriterLocked().SetMusicFileAlbumSource(base::Context::Background(), fileId,
                                                                albumEntityId)) {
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
  // The links to delete are marked first; deleting one chunk of types
  // touches no link of another chunk.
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
  }
  auto removed = catalogWriterLocked().DeleteFileEntityLinksByType(ctx, id, types);
  if (!removed) return removed.error();
  ++writes_;
  return *removed;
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
