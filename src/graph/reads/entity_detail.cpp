// The detail view of one entity, read on one held connection of the read
// pool with a few plain statements: the entity with the profile's favourite
// flag and its track version primary, each neighbour list in its answer
// order (sort name, canonical name, id) and only as far as its bound needs,
// artwork, outside identifiers, file links and their chapters, and for a
// track its shown lyric row. Rows are
// read column by column; the values match what the JSON documents of the
// stored rows would decode to (attributes that are not a JSON object read
// as an empty object, times must parse).
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/browse/version_sets.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// A stored JSON column that must hold an object, as SQL: the text when it
// is one, else NULL (read as an empty object).
std::string storedObjectSQL(std::string_view column) {
  return fmt::format(
      "CASE WHEN json_valid({0}) THEN CASE WHEN json_type({0})='object' THEN {0} END END",
      column);
}

// The nine entity columns readEntity reads, of entities alias e.
std::string entityColumnsSQL(std::string_view e) {
  return fmt::format(
      "{0}.id, {0}.type, {0}.canonical_name, COALESCE({0}.sort_name,''), "
      "COALESCE({0}.description,''), COALESCE({0}.mode_id,''), {1}, {0}.created_at, "
      "{0}.updated_at",
      e, storedObjectSQL(fmt::format("{}.attrs", e)));
}
constexpr int kEntityColumns = 9;

// A stored time, which must parse; NULL is refused like a time that does
// not parse.
Error readTime(const sql::Row& row, int i, std::string_view member, base::Time& out) {
  if (row.IsNull(i)) return base::errorf("json: member {} is not a time", member);
  auto t = base::ParseRFC3339(row.TextView(i));
  if (!t) return base::wrap(t.error(), member);
  out = *t;
  return Error();
}

// A JSON object column (NULL: empty).
Error readObject(const sql::Row& row, int i, base::JsonObject& out) {
  if (row.IsNull(i)) return Error();
  auto parsed = base::ParseJson(row.TextView(i));
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("json: member attrs is not an object");
  out = std::move(parsed->get_object());
  return Error();
}

Error readEntity(const sql::Row& row, int first, core::Entity& e) {
  e.id = row.Text(first);
  e.type = row.Text(first + 1);
  e.canonicalName = row.Text(first + 2);
  e.sortName = row.Text(first + 3);
  e.description = row.Text(first + 4);
  e.modeId = row.Text(first + 5);
  if (Error err = readObject(row, first + 6, e.attrs)) return err;
  if (Error err = readTime(row, first + 7, "createdAt", e.createdAt)) return err;
  return readTime(row, first + 8, "updatedAt", e.updatedAt);
}

// The relationship columns readRelationship reads, of relationships r. The
// confidence travels as its JSON text so that it reads as the JSON number.
constexpr std::string_view kRelationshipColumnsSQL =
    "r.id, r.from_entity_id, r.to_entity_id, r.rel_type, COALESCE(r.role,''), "
    "COALESCE(r.source,''), json_quote(COALESCE(r.confidence,0)), r.created_at";
constexpr int kRelationshipColumns = 8;

Error readRelationship(const sql::Row& row, int first, core::Relationship& r) {
  r.id = row.Text(first);
  r.fromEntityId = row.Text(first + 1);
  r.toEntityId = row.Text(first + 2);
  r.relType = row.Text(first + 3);
  r.role = row.Text(first + 4);
  r.source = row.Text(first + 5);
  auto confidence = base::ParseJson(row.TextView(first + 6));
  if (!confidence || !confidence->is_number()) {
    return Error::New("json: member confidence is not a number");
  }
  r.confidence = confidence->to_number<double>();
  return readTime(row, first + 7, "createdAt", r.createdAt);
}

// One relationship of the entity and the entity at its other end (absent
// when no entity has that id).
struct NeighbourRow {
  core::EntityRelation relation;
  std::optional<core::Entity> entity;
};

// The neighbours of one direction in the answer's order, at most limit rows
// (negative: all). Relationships whose other end has no entity come last.
std::string neighbourSQL(bool outgoing) {
  const std::string_view other = outgoing ? "to_entity_id" : "from_entity_id";
  const std::string_view self = outgoing ? "from_entity_id" : "to_entity_id";
  return fmt::format(
      "SELECT {0}, {1} FROM relationships r LEFT JOIN entities e ON e.id=r.{2} "
      "WHERE r.{3}=?1 ORDER BY e.id IS NULL, e.sort_name, e.canonical_name, e.id LIMIT ?2",
      kRelationshipColumnsSQL, entityColumnsSQL("e"), other, self);
}

// The first ?2 relationships of one direction that have an entity at the
// other end, in the answer's order, as the row ids of the relationship and
// of that entity: sorted on the order keys of the key index alone, the rows
// themselves are read after.
std::string neighbourKeysSQL(bool outgoing) {
  return fmt::format(
      "SELECT r.rowid, e.rowid FROM relationships r CROSS JOIN entities e INDEXED BY "
      "idx_entities_id_order_keys ON e.id=r.{0} WHERE r.{1}=?1 "
      "ORDER BY e.sort_name, e.canonical_name, e.id LIMIT ?2",
      outgoing ? "to_entity_id" : "from_entity_id", outgoing ? "from_entity_id" : "to_entity_id");
}

// The relationships and entities of the JSON list ?1 of [relationship row
// id, entity row id] pairs, in the list's order.
std::string neighbourRowsOfSQL() {
  return fmt::format(
      "SELECT {0}, {1} FROM json_each(?1) k CROSS JOIN relationships r ON r.rowid=k.value->>0 "
      "CROSS JOIN entities e ON e.rowid=k.value->>1 ORDER BY k.key",
      kRelationshipColumnsSQL, entityColumnsSQL("e"));
}

// Fewer relationships than this many times the rows asked are read and
// sorted whole; more, and their order keys are sorted first.
constexpr int64_t kKeysFirstFactor = 4;

Error scanNeighbourRows(const base::Context& ctx, sql::Executor& db, std::string_view q,
                        const sql::Args& args, bool outgoing, std::vector<NeighbourRow>& out) {
  const std::string_view what = outgoing ? "outgoing" : "incoming";
  Error decodeErr;
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    NeighbourRow n;
    n.relation.direction = what;
    if (Error e = readRelationship(row, 0, n.relation.relationship)) {
      decodeErr = base::wrap(e, "relationships");
      return decodeErr;
    }
    if (!row.IsNull(kRelationshipColumns)) {
      core::Entity e;
      if (Error ee = readEntity(row, kRelationshipColumns, e)) {
        decodeErr = base::wrap(ee, what);
        return decodeErr;
      }
      n.entity = std::move(e);
    }
    out.push_back(std::move(n));
    return Error();
  });
  return decodeErr ? decodeErr : err;
}

// The first rows of one direction in the answer's order: at least limit of
// them when there are that many (the rows of one entity stay together),
// all of them when limit is negative or there are fewer. total is the
// number of relationships of the direction.
Error readNeighbours(const base::Context& ctx, sql::Executor& db, std::string_view entityId,
                     bool outgoing, int64_t limit, int64_t total, std::vector<NeighbourRow>& out) {
  static const std::string sorted[2] = {neighbourSQL(false), neighbourSQL(true)};
  static const std::string keys[2] = {neighbourKeysSQL(false), neighbourKeysSQL(true)};
  static const std::string rowsOf = neighbourRowsOfSQL();
  const int side = outgoing ? 1 : 0;
  out.clear();
  if (limit >= 0 && total > kKeysFirstFactor * limit) {
    std::string pairs = "[";
    int64_t keyed = 0;
    Error err = db.Query(ctx, keys[side], {entityId, limit}, [&](const sql::Row& row) {
      if (keyed++ > 0) pairs += ',';
      pairs += fmt::format("[{},{}]", row.Int(0), row.Int(1));
      return Error();
    });
    if (err) return err;
    pairs += ']';
    // Fewer rows than asked: every one was found, and the whole read below
    // also brings the relationships without an entity.
    if (keyed == limit) return scanNeighbourRows(ctx, db, rowsOf, {pairs}, outgoing, out);
  }
  return scanNeighbourRows(ctx, db, sorted[side], {entityId, limit}, outgoing, out);
}

// The primaries of version members among the neighbours read so far, and
// their entities (a primary without an entity row is left out).
struct VersionPrimaries {
  std::unordered_map<std::string, std::string> primaryOf;
  std::unordered_map<std::string, core::Entity> entities;
  std::unordered_set<std::string> asked;  // entity ids whose pairs were read
};

Error addVersionPrimaries(const base::Context& ctx, sql::Executor& db,
                          const std::vector<const std::vector<NeighbourRow>*>& lists,
                          VersionPrimaries& p) {
  std::vector<std::string> ids;
  for (const auto* list : lists) {
    for (const auto& n : *list) {
      if (n.entity && p.asked.insert(n.entity->id).second) ids.push_back(n.entity->id);
    }
  }
  auto pairs = versionPrimaryPairs(ctx, db, ids);
  if (!pairs) return pairs.error();
  std::vector<std::string> wanted;
  for (auto& [member, primary] : *pairs) {
    if (!p.entities.contains(primary)) wanted.push_back(primary);
    p.primaryOf[member] = std::move(primary);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return Error();
  const std::string q = fmt::format("SELECT {} FROM entities WHERE id IN ({})", kEntityRowColumns,
                                    placeholders(static_cast<int>(wanted.size())));
  return db.Query(ctx, q, sql::Args(wanted.begin(), wanted.end()), [&](const sql::Row& row) {
    core::Entity e = scanEntityRow(row);
    std::string id = e.id;
    p.entities.emplace(std::move(id), std::move(e));
    return Error();
  });
}

// The entities of rows, each non-primary version member replaced by its
// primary when collapse is set, each entity once at its first place; at
// most limit + 1 (limit 0: all).
std::vector<core::Entity> keptNeighbours(const std::vector<NeighbourRow>& rows, bool collapse,
                                         const VersionPrimaries& p, std::size_t limit) {
  std::vector<core::Entity> out;
  std::unordered_set<std::string> emitted;
  for (const auto& n : rows) {
    if (!n.entity) continue;
    const core::Entity* pick = &*n.entity;
    if (collapse) {
      if (auto it = p.primaryOf.find(pick->id); it != p.primaryOf.end()) {
        if (auto e = p.entities.find(it->second); e != p.entities.end()) pick = &e->second;
      }
      if (pick->id.empty() || !emitted.insert(pick->id).second) continue;
    }
    out.push_back(*pick);
    if (limit > 0 && out.size() > limit) break;
  }
  return out;
}

// The relationships of one direction of the entity whose other end is in
// the JSON list ids (distinct), each id looked up on the relationship pair
// index.
Error readKeptRelationships(const base::Context& ctx, sql::Executor& db,
                            std::string_view entityId, bool outgoing, const std::string& ids,
                            std::vector<core::EntityRelation>& out) {
  static const std::string q[2] = {
      fmt::format("SELECT {} FROM json_each(?2) k CROSS JOIN relationships r ON "
                  "r.from_entity_id=k.value AND r.to_entity_id=?1",
                  kRelationshipColumnsSQL),
      fmt::format("SELECT {} FROM json_each(?2) k CROSS JOIN relationships r ON "
                  "r.from_entity_id=?1 AND r.to_entity_id=k.value",
                  kRelationshipColumnsSQL)};
  Error decodeErr;
  Error err = db.Query(ctx, q[outgoing ? 1 : 0], {entityId, ids}, [&](const sql::Row& row) {
    core::EntityRelation rel;
    if (Error e = readRelationship(row, 0, rel.relationship)) {
      decodeErr = base::wrap(e, "relationships");
      return decodeErr;
    }
    rel.direction = outgoing ? "outgoing" : "incoming";
    out.push_back(std::move(rel));
    return Error();
  });
  return decodeErr ? decodeErr : err;
}

// The entity, the profile's favourite flag, the primary of the entity's
// first track version set (by set id) and the number of its outgoing and
// incoming relationships (on their indexes alone).
std::string entitySQL() {
  return fmt::format(
      "SELECT {}, EXISTS(SELECT 1 FROM favorites fav WHERE fav.profile_id=?2 AND "
      "fav.entity_id=?1), vp.entity_id, vp.file_id, "
      "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=?1), "
      "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=?1) FROM entities e LEFT JOIN ("
      "SELECT primary_member.entity_id AS entity_id, "
      "COALESCE(primary_member.file_id,'') AS file_id FROM version_set_members member "
      "JOIN version_sets versions ON versions.id=member.set_id AND versions.media_type='track' "
      "JOIN version_set_members primary_member ON primary_member.id=versions.primary_member_id "
      "LEFT JOIN files file ON file.id=primary_member.file_id "
      "WHERE member.entity_id=?1 ORDER BY versions.id LIMIT 1) vp WHERE e.id=?1",
      entityColumnsSQL("e"));
}

std::string artworkSQL() {
  return fmt::format(
      "SELECT a.id, a.entity_id, a.kind, a.uri, COALESCE(a.source,''), "
      "COALESCE(a.perceptual_hash,''), COALESCE(a.width,0), COALESCE(a.height,0), "
      "COALESCE(a.has_transparency,0)<>0, COALESCE(a.caption,''), COALESCE(a.date,''), "
      "COALESCE(a.author,''), COALESCE(a.license,''), COALESCE(a.source_label,''), "
      "a.id=sel.artwork_id, CASE WHEN a.id=sel.artwork_id THEN sel.source ELSE '' END "
      "FROM artwork a LEFT JOIN artwork_selections sel ON sel.entity_id=a.entity_id AND "
      "sel.slot='primary' WHERE a.entity_id=?1 ORDER BY {}",
      artworkDisplayOrderSQL("sel.artwork_id"));
}

Error readArtwork(const base::Context& ctx, sql::Executor& db, std::string_view entityId,
                  std::vector<core::Artwork>& out) {
  static const std::string q = artworkSQL();
  return db.Query(ctx, q, {entityId}, [&](const sql::Row& row) {
    core::Artwork a;
    a.id = row.Text(0);
    a.entityId = row.Text(1);
    a.kind = row.Text(2);
    a.uri = row.Text(3);
    a.source = row.Text(4);
    a.perceptualHash = row.Text(5);
    a.width = row.Int(6);
    a.height = row.Int(7);
    a.hasTransparency = row.Int(8) != 0;
    a.caption = row.Text(9);
    a.date = row.Text(10);
    a.author = row.Text(11);
    a.license = row.Text(12);
    a.sourceLabel = row.Text(13);
    a.selected = row.Int(14) != 0;
    a.selectionSource = row.Text(15);
    out.push_back(std::move(a));
    return Error();
  });
}

// Every file link of the entity, playable ones first, then by preference.
std::string filesSQL() {
  return fmt::format(
      "SELECT f.id, f.library_id, f.uri, f.path, COALESCE(f.size,0), NULLIF(f.modified_at,''), "
      "COALESCE(f.content_hash,''), COALESCE(f.extension,''), COALESCE(f.detected_type,''), "
      "COALESCE(f.scan_status,''), COALESCE(fe.role,''), {0}, {1}, {2}, "
      "CASE WHEN {3} THEN 1 ELSE 0 END FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE fe.entity_id=?1 ORDER BY CASE WHEN {3} THEN 0 ELSE 1 END, {4}",
      videoStreamMaxSQL("width"), videoStreamMaxSQL("height"), videoStreamMaxSQL("bitrate"),
      kPlayableLinkSQL, filePreferenceOrderSQL());
}

Error readFiles(const base::Context& ctx, sql::Executor& db, std::string_view entityId,
                std::vector<EntityFileLink>& out) {
  static const std::string q = filesSQL();
  Error decodeErr;
  Error err = db.Query(ctx, q, {entityId}, [&](const sql::Row& row) {
    EntityFileLink f;
    f.id = row.Text(0);
    f.libraryId = row.Text(1);
    f.uri = row.Text(2);
    f.path = row.Text(3);
    f.size = row.Int(4);
    if (!row.IsNull(5)) {
      base::Time t;
      if (Error e = readTime(row, 5, "modifiedAt", t)) {
        decodeErr = base::wrap(e, "files");
        return decodeErr;
      }
      f.modifiedAt = t;
    }
    f.contentHash = row.Text(6);
    f.extension = row.Text(7);
    f.detectedType = row.Text(8);
    f.scanStatus = row.Text(9);
    f.role = row.Text(10);
    f.videoWidth = row.Int(11);
    f.videoHeight = row.Int(12);
    f.videoBitrate = row.Int(13);
    f.playable = row.Int(14) != 0;
    out.push_back(std::move(f));
    return Error();
  });
  return decodeErr ? decodeErr : err;
}

// The chapters of every linked file, whatever its role or status.
Error readChapters(const base::Context& ctx, sql::Executor& db, std::string_view entityId,
                   std::vector<core::FileChapter>& out) {
  static const std::string q =
      "SELECT c.id, c.file_id, c.chapter_index, c.start_ms, COALESCE(c.end_ms,0), "
      "COALESCE(c.title,''), COALESCE(c.lang,''), COALESCE(c.source,''), "
      "CASE WHEN json_valid(c.attrs) THEN c.attrs ELSE '{}' END, COALESCE(c.provenance_id,'') "
      "FROM file_entities fe JOIN file_chapters c ON c.file_id=fe.file_id WHERE fe.entity_id=?1 "
      "ORDER BY c.start_ms, c.chapter_index, c.source";
  Error decodeErr;
  Error err = db.Query(ctx, q, {entityId}, [&](const sql::Row& row) {
    core::FileChapter c;
    c.id = row.Text(0);
    c.fileId = row.Text(1);
    c.chapterIndex = row.Int(2);
    c.startMs = row.Int(3);
    c.endMs = row.Int(4);
    c.title = row.Text(5);
    c.lang = row.Text(6);
    c.source = row.Text(7);
    auto attrs = base::ParseJson(row.TextView(8));
    if (!attrs) {
      decodeErr = base::wrap(attrs.error(), "chapters");
      return decodeErr;
    }
    base::JsonWriter w(false);
    w.ValueOrdered(*attrs);
    c.attrs.text = w.Take();
    c.provenanceId = row.Text(9);
    out.push_back(std::move(c));
    return Error();
  });
  return decodeErr ? decodeErr : err;
}

core::File fileOfLink(const EntityFileLink& link) { return static_cast<const core::File&>(link); }

// The first playable link, the entity's own best file.
const EntityFileLink* bestOwnLink(const std::vector<EntityFileLink>& files) {
  if (!files.empty() && files.front().playable) return &files.front();
  return nullptr;
}

// Keeps the relationships whose other end is the entity itself or one of
// the neighbours kept. The other end is toEntityId, or fromEntityId when
// the relationship ends at the entity (so a loop on the entity stays).
void keepRelationshipsOfKeptEnds(const std::unordered_set<std::string>& kept,
                                 std::string_view entityId,
                                 std::vector<core::EntityRelation>& relationships) {
  std::erase_if(relationships, [&](const core::EntityRelation& rel) {
    const core::Relationship& r = rel.relationship;
    const std::string& other = r.toEntityId == entityId ? r.fromEntityId : r.toEntityId;
    return !kept.contains(other);
  });
}

}  // namespace

Error readExternalIDs(const base::Context& ctx, sql::Executor& db, std::string_view entityId,
                      std::vector<core::ExternalID>& out) {
  static const std::string q =
      "SELECT x.id, x.entity_id, x.provider, x.external_id, COALESCE(x.url,'') FROM external_ids "
      "x WHERE x.entity_id=?1 ORDER BY x.provider, x.external_id";
  return db.Query(ctx, q, {entityId}, [&](const sql::Row& row) {
    out.push_back(core::ExternalID{.id = row.Text(0),
                                   .entityId = row.Text(1),
                                   .provider = row.Text(2),
                                   .externalId = row.Text(3),
                                   .url = row.Text(4)});
    return Error();
  });
}

void WriteJSON(base::JsonWriter& w, const EntityFileLink& v) {
  // The file's own members first, at the top level, as the file writes them.
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("libraryId", v.libraryId);
  w.Member("uri", v.uri);
  w.Member("path", v.path);
  w.MemberOmitEmpty("size", v.size);
  w.MemberOmitEmpty("modifiedAt", v.modifiedAt);
  w.MemberOmitEmpty("contentHash", v.contentHash);
  w.MemberOmitEmpty("extension", v.extension);
  w.MemberOmitEmpty("detectedType", v.detectedType);
  w.Member("scanStatus", v.scanStatus);
  w.MemberOmitEmpty("role", v.role);
  w.MemberOmitEmpty("videoWidth", v.videoWidth);
  w.MemberOmitEmpty("videoHeight", v.videoHeight);
  w.MemberOmitEmpty("videoBitrate", v.videoBitrate);
  w.Member("playable", v.playable);
  w.MemberOmitEmpty("selected", v.selected);
  w.EndObject();
}

base::Result<std::optional<graph::EntityDetail>> EntityReads::EntityDetail(
    const base::Context& ctx, std::string_view entityId, std::string_view profileId) {
  auto read = EntityDetailWithin(ctx, entityId, profileId, DetailNeighbours{});
  if (!read) return read.error();
  if (!read->has_value()) return std::optional<graph::EntityDetail>();
  return std::optional<graph::EntityDetail>(std::move((*read)->detail));
}

base::Result<std::optional<BoundedEntityDetail>> EntityReads::EntityDetailWithin(
    const base::Context& ctx, std::string_view entityId, std::string_view profileId,
    const DetailNeighbours& neighbours) {
  using Out = std::optional<BoundedEntityDetail>;
  // One read transaction for all of the detail's statements: each
  // statement on its own would begin and end a read of the log, and those
  // take a lock every connection of the process shares, which many
  // clients reading at once then queue on.
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  sql::Executor& db = *tx;

  BoundedEntityDetail out;
  graph::EntityDetail& d = out.detail;
  static const std::string entityQuery = entitySQL();
  bool found = false;
  Error decodeErr;
  VersionPrimary primary;
  int64_t relationshipCounts[2] = {0, 0};  // outgoing, incoming
  Error err = db.QueryRow(ctx, entityQuery, {entityId, profileId}, [&](const sql::Row& row) {
    found = true;
    if (Error e = readEntity(row, 0, d.entity)) decodeErr = base::wrap(e, "entity");
    d.favorite = row.Int(kEntityColumns) != 0;
    if (!row.IsNull(kEntityColumns + 1)) {
      primary = VersionPrimary{.entityId = row.Text(kEntityColumns + 1),
                               .fileId = row.Text(kEntityColumns + 2),
                               .found = true};
    }
    relationshipCounts[0] = row.Int(kEntityColumns + 3);
    relationshipCounts[1] = row.Int(kEntityColumns + 4);
    return Error();
  });
  if (err && base::Is(err, sql::kErrNoRows)) return Out();
  if (err) return err;
  if (decodeErr) return decodeErr;
  if (!found) return Out();

  // The neighbours, each list read up to one past its bound; folding may
  // shrink a list below the bound, and then the list is read further.
  const std::size_t limit = neighbours.limit;
  const bool collapse = neighbours.collapseVersions;
  struct Side {
    bool outgoing;
    int64_t total;  // relationships of the direction
    std::vector<NeighbourRow> rows;
    int64_t asked = -1;  // the row limit of the last read (negative: all)
    bool complete() const { return asked < 0 || static_cast<int64_t>(rows.size()) < asked; }
  };
  Side sides[2] = {{.outgoing = true, .total = relationshipCounts[0]},
                   {.outgoing = false, .total = relationshipCounts[1]}};
  for (Side& s : sides) {
    s.asked = limit > 0 ? static_cast<int64_t>(limit) + 1 : -1;
    if (Error e = readNeighbours(ctx, db, entityId, s.outgoing, s.asked, s.total, s.rows)) return e;
  }
  VersionPrimaries primaries;
  if (collapse) {
    if (Error e = addVersionPrimaries(ctx, db, {&sides[0].rows, &sides[1].rows}, primaries)) {
      return e;
    }
  }
  std::vector<core::Entity>* lists[2] = {&d.outgoing, &d.incoming};
  for (int i = 0; i < 2; ++i) {
    Side& s = sides[i];
    for (;;) {
      *lists[i] = keptNeighbours(s.rows, collapse, primaries, limit);
      if (limit > 0 && lists[i]->size() > limit) {
        lists[i]->resize(limit);
        out.truncated = true;
        break;
      }
      if (s.complete()) break;
      s.asked *= 2;
      if (Error e = readNeighbours(ctx, db, entityId, s.outgoing, s.asked, s.total, s.rows)) return e;
      if (Error e = addVersionPrimaries(ctx, db, {&s.rows}, primaries)) return e;
    }
  }

  // The relationships: every one when the lists are whole and unfolded,
  // else those towards the entity and the neighbours kept.
  const bool keepKeptEnds = collapse || out.truncated;
  if (!keepKeptEnds) {
    for (const Side& s : sides) {
      for (const auto& n : s.rows) d.relationships.push_back(n.relation);
    }
  } else {
    std::unordered_set<std::string> kept;
    kept.insert(d.entity.id);
    for (const auto* list : lists) {
      for (const auto& e : *list) kept.insert(e.id);
    }
    for (const Side& s : sides) {
      // The entities whose relationships of this side were all read: every
      // one of a whole list; of a cut one all but the last entity read,
      // whose further rows may lie past the cut.
      std::unordered_set<std::string> whole;
      for (const auto& n : s.rows) {
        if (n.entity) whole.insert(n.entity->id);
      }
      if (!s.complete() && !s.rows.empty() && s.rows.back().entity) {
        whole.erase(s.rows.back().entity->id);
      }
      std::vector<std::string> missing;
      for (const auto& id : kept) {
        if (!whole.contains(id)) missing.push_back(id);
      }
      const size_t first = d.relationships.size();
      for (const auto& n : s.rows) {
        if (n.entity && whole.contains(n.entity->id)) d.relationships.push_back(n.relation);
      }
      if (!s.complete() && !missing.empty()) {
        std::sort(missing.begin(), missing.end());
        if (Error e = readKeptRelationships(ctx, db, entityId, s.outgoing, base::ToJSON(missing),
                                            d.relationships)) {
          return e;
        }
      }
      std::vector<core::EntityRelation> side(
          std::make_move_iterator(d.relationships.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(d.relationships.end()));
      d.relationships.resize(first);
      keepRelationshipsOfKeptEnds(kept, d.entity.id, side);
      for (auto& rel : side) d.relationships.push_back(std::move(rel));
    }
  }
  std::stable_sort(d.relationships.begin(), d.relationships.end(),
                   [](const core::EntityRelation& a, const core::EntityRelation& b) {
                     const core::Relationship& x = a.relationship;
                     const core::Relationship& y = b.relationship;
                     if (x.relType != y.relType) return x.relType < y.relType;
                     return x.id < y.id;
                   });

  if (Error e = readArtwork(ctx, db, entityId, d.artwork)) return e;
  if (Error e = readExternalIDs(ctx, db, entityId, d.externalIds)) return e;
  if (Error e = readFiles(ctx, db, entityId, d.files)) return e;
  // Chapters belong to linked files: none without a link.
  if (!d.files.empty()) {
    if (Error e = readChapters(ctx, db, entityId, d.chapters)) return e;
  }
  if (d.entity.type == "music.track") {
    auto lyric = readEntityLyric(ctx, db, entityId);
    if (!lyric) return lyric.error();
    d.lyrics = std::move(*lyric);
  }

  // The file that plays follows the track's version primary when it has
  // one, else it is the entity's own best playable link.
  base::Result<core::File> chosen = sql::kErrNoRows;
  if (primary.found) {
    if (!primary.fileId.empty()) {
      chosen = playableFile(ctx, db, primary.entityId, primary.fileId, nullptr, false);
    } else {
      chosen = playableFile(ctx, db, primary.entityId, "", nullptr, true);
    }
  } else if (const EntityFileLink* own = bestOwnLink(d.files)) {
    chosen = fileOfLink(*own);
  }
  if (chosen) {
    for (auto& link : d.files) link.selected = link.id == chosen->id;
    d.file = std::move(*chosen);
  } else if (base::Is(chosen.error(), sql::kErrNoRows)) {
    if (const EntityFileLink* own = bestOwnLink(d.files)) {
      d.file = fileOfLink(*own);
      for (auto& link : d.files) {
        if (link.id == d.file->id) {
          link.selected = true;
          break;
        }
      }
    }
  } else {
    return chosen.error();
  }
  return Out(std::move(out));
}

}  // namespace orvane::graph
