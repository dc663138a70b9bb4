// The members of a browse attribute. AttributeMembers reads every member
// with the keys its order needs, taken from each member's attributes. The
// ordered reads take a page of members from the attribute_members table,
// whose rows the triggers keep with the leading keys (connection count and
// year, as yearOf reads it), and read the titles of that page only: a page
// is the first rows in index order and every row tied with the last one on
// those keys, so the title (the last key but the id) orders it exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/browse/attribute_members.h"
#include "graph/browse/browse_index.h"
#include "graph/schema.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The attributes that name a member, in the order they are tried.
constexpr std::string_view kTitleKeys[] = {"title", "name", "album", "series", "podcast"};

int64_t yearOf(const base::JsonObject& attrs) {
  auto it = attrs.find("year");
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    const double d = std::trunc(v.get_double());
    // Outside the integer range (or not a number) the year is unknown.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string titleOf(const base::JsonObject& attrs, std::string_view sortName,
                    std::string_view canonicalName) {
  for (std::string_view key : kTitleKeys) {
    auto it = attrs.find(key);
    if (it == attrs.end() || !it->value().is_string()) continue;
    const auto& s = it->value().get_string();
    std::string_view t = base::TrimSpace(std::string_view(s.data(), s.size()));
    if (!t.empty()) return std::string(t);
  }
  std::string_view t = base::TrimSpace(sortName);
  if (!t.empty()) return std::string(t);
  return std::string(base::TrimSpace(canonicalName));
}

// The attributes as the browse reads them: empty or not JSON is none.
base::Result<base::JsonValue> parsedAttrs(std::string_view attrsText) {
  return attrsText.empty() ? base::Result<base::JsonValue>(base::JsonValue())
                           : base::ParseJson(attrsText);
}

// The member's order keys from its entity row (id, sort name, canonical
// name, attributes).
AttributeMember memberOf(const sql::Row& row) {
  static const base::JsonObject none;
  AttributeMember m;
  m.id = row.Text(0);
  base::Result<base::JsonValue> attrs = parsedAttrs(row.TextView(3));
  const base::JsonObject* obj = attrs ? attrs->if_object() : nullptr;
  const base::JsonObject& a = obj != nullptr ? *obj : none;
  m.year = yearOf(a);
  m.title = titleOf(a, row.TextView(1), row.TextView(2));
  return m;
}

// The member reads name their index: without statistics on the member
// table SQLite would take the primary key for a tie, which walks every
// member of the attribute.
constexpr std::string_view kConnectedColumns =
    "SELECT member_id, connections, year FROM attribute_members "
    "INDEXED BY idx_attribute_members_connected ";
constexpr std::string_view kOrderedColumns =
    "SELECT member_id, connections, year FROM attribute_members "
    "INDEXED BY idx_attribute_members_ordered ";
constexpr size_t kTitleChunk = 500;

// Rows of the member table: id, connections, year.
Error readMemberRows(const base::Context& ctx, sql::Executor& db, const std::string& q,
                     const sql::Args& args, std::vector<OrderedAttributeMember>& out,
                     std::unordered_set<std::string>& seen) {
  return db.Query(ctx, q, args, [&](const sql::Row& row) {
    std::string id = row.Text(0);
    if (!seen.insert(id).second) return Error();
    const int64_t year = row.Int(2);
    out.push_back(OrderedAttributeMember{
        .id = std::move(id), .connections = row.Int(1), .undated = year == 0 ? 1 : 0, .year = year});
    return Error();
  });
}

// Fills in each member's folded title from its entity; members whose
// entity is gone are dropped. The stored year stands: the triggers keep it
// as yearOf reads it.
Error fillTitles(const base::Context& ctx, sql::Executor& db,
                 std::vector<OrderedAttributeMember>& members) {
  std::unordered_map<std::string, std::string> titles;
  for (size_t start = 0; start < members.size(); start += kTitleChunk) {
    const size_t end = std::min(members.size(), start + kTitleChunk);
    sql::Args args;
    for (size_t i = start; i < end; ++i) args.emplace_back(members[i].id);
    const std::string q = fmt::format(
        "SELECT id, sort_name, canonical_name, attrs FROM entities WHERE id IN ({})",
        placeholders(static_cast<int>(end - start)));
    Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
      AttributeMember m = memberOf(row);
      titles.emplace(std::move(m.id), base::ToLowerSimple(m.title));
      return Error();
    });
    if (err) return err;
  }
  std::vector<OrderedAttributeMember> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    auto it = titles.find(m.id);
    if (it == titles.end()) continue;
    m.title = std::move(it->second);
    kept.push_back(std::move(m));
  }
  members = std::move(kept);
  return Error();
}

bool datedFirst(const OrderedAttributeMember& a, const OrderedAttributeMember& b) {
  if (a.undated != b.undated) return a.undated < b.undated;
  if (a.year != b.year) return a.year < b.year;
  if (a.title != b.title) return a.title < b.title;
  return a.id < b.id;
}

// One ordered read: the first `limit` rows of `first` and, when it filled
// the limit, every other row tied with the last one on the leading keys
// (`tied`, with the attribute, relation and those keys), titled and sorted
// by `before`.
base::Result<std::vector<OrderedAttributeMember>> readOrdered(
    Store& store, const base::Context& ctx, const std::string& first, const sql::Args& args,
    int64_t limit, const std::string& tied, std::string_view attributeId,
    std::string_view relType, bool byConnections,
    bool (*before)(const OrderedAttributeMember&, const OrderedAttributeMember&)) {
  auto tx = store.readDB().Begin(ctx);
  if (!tx) return tx.error();
  std::vector<OrderedAttributeMember> out;
  std::unordered_set<std::string> seen;
  if (Error err = readMemberRows(ctx, *tx, first, args, out, seen)) return err;
  if (limit > 0 && static_cast<int64_t>(seen.size()) >= limit) {
    const OrderedAttributeMember last = out.back();
    sql::Args tiedArgs = {attributeId, relType};
    if (byConnections) tiedArgs.emplace_back(last.connections);
    tiedArgs.emplace_back(last.year);
    if (Error err = readMemberRows(ctx, *tx, tied, tiedArgs, out, seen)) return err;
  }
  if (Error err = fillTitles(ctx, *tx, out)) return err;
  std::sort(out.begin(), out.end(), before);
  return out;
}

bool connectedFirst(const OrderedAttributeMember& a, const OrderedAttributeMember& b) {
  if (a.connections != b.connections) return a.connections > b.connections;
  return datedFirst(a, b);
}

}  // namespace

base::Result<std::vector<AttributeMember>> BrowseIndex::AttributeMembers(
    const base::Context& ctx, std::string_view attributeId, std::string_view relType,
    bool outgoing) {
  static const std::string outgoingQuery =
      "SELECT e.id, e.sort_name, e.canonical_name, e.attrs FROM relationships r "
      "JOIN entities e ON e.id=r.to_entity_id WHERE r.from_entity_id=? AND r.rel_type=? "
      "ORDER BY e.sort_name";
  static const std::string incomingQuery =
      "SELECT e.id, e.sort_name, e.canonical_name, e.attrs FROM relationships r "
      "JOIN entities e ON e.id=r.from_entity_id WHERE r.to_entity_id=? AND r.rel_type=? "
      "ORDER BY e.sort_name";
  std::vector<AttributeMember> out;
  Error err = store_.readDB().Query(ctx, outgoing ? outgoingQuery : incomingQuery,
                                    {attributeId, relType}, [&](const sql::Row& row) {
                                      out.push_back(memberOf(row));
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Error migrateAttributeMembers(sql::Pool& db) {
  // The rows the triggers would have written.
  static constexpr std::string_view kFill = R"sql(
INSERT INTO attribute_members(attribute_id,rel_type,member_id,edges,connections,year)
SELECT g.attribute_id, g.rel_type, e.id, g.edges,
       (SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)
         + (SELECT COUNT(*) FROM relationships r
             WHERE r.to_entity_id=e.id AND r.from_entity_id<>e.id),
       )sql" ORVANE_ATTRIBUTE_MEMBER_YEAR_SQL R"sql(
  FROM (SELECT CASE WHEN k.outgoing<>0 THEN r.from_entity_id ELSE r.to_entity_id END
                 AS attribute_id,
               r.rel_type AS rel_type,
               CASE WHEN k.outgoing<>0 THEN r.to_entity_id ELSE r.from_entity_id END
                 AS member_id,
               COUNT(*) AS edges
          FROM relationships r JOIN attribute_member_rels k ON k.rel_type=r.rel_type
         GROUP BY 1, 2, 3) g
  JOIN entities e ON e.id=g.member_id)sql";
  return fillOnce(db, "attribute_members_filled", {"DELETE FROM attribute_members", kFill});
}

base::Result<std::vector<OrderedAttributeMember>> BrowseIndex::MostConnectedAttributeMembers(
    const base::Context& ctx, std::string_view attributeId, std::string_view relType,
    int64_t limit) {
  static const std::string first =
      std::string(kConnectedColumns) +
      "WHERE attribute_id=? AND rel_type=? AND member_id<>'' "
      "ORDER BY connections DESC, undated, year, member_id LIMIT ?";
  static const std::string tied = std::string(kConnectedColumns) +
                                  "WHERE attribute_id=?1 AND rel_type=?2 AND connections=?3 "
                                  "AND undated=(?4=0) AND year=?4 AND member_id<>''";
  return readOrdered(store_, ctx, first, {attributeId, relType, limit}, limit, tied, attributeId,
                     relType, true, connectedFirst);
}

base::Result<std::vector<OrderedAttributeMember>> BrowseIndex::AttributeMembersAfter(
    const base::Context& ctx, std::string_view attributeId, std::string_view relType,
    const OrderedAttributeMember* after, int64_t limit) {
  static const std::string first = std::string(kOrderedColumns) +
                                   "WHERE attribute_id=? AND rel_type=? AND member_id<>'' "
                                   "ORDER BY undated, year, member_id LIMIT ?";
  static const std::string next = std::string(kOrderedColumns) +
                                  "WHERE attribute_id=? AND rel_type=? AND member_id<>'' "
                                  "AND (undated, year) > (?, ?) "
                                  "ORDER BY undated, year, member_id LIMIT ?";
  static const std::string tied = std::string(kOrderedColumns) +
                                  "WHERE attribute_id=?1 AND rel_type=?2 "
                                  "AND undated=(?3=0) AND year=?3 AND member_id<>''";
  if (after == nullptr) {
    return readOrdered(store_, ctx, first, {attributeId, relType, limit}, limit, tied,
                       attributeId, relType, false, datedFirst);
  }
  return readOrdered(store_, ctx, next,
                     {attributeId, relType, after->undated, after->year, limit}, limit, tied,
                     attributeId, relType, false, datedFirst);
}


namespace {

// The attribute members' tables, after the relationships.
constexpr char kTablesSchema[] =
    // Attribute browse: one row per attribute, relation type and member
    // with the member's leading order keys (its connection count, whether
    // it has no year, and its year; attribute_members.cpp), kept by the
    // attribute-member triggers at the end of the script.
    // attribute_member_rels names the relation types that make members and
    // their direction (outgoing: the attribute points to its members).
    R"sql(
CREATE TABLE IF NOT EXISTS attribute_member_rels (
  rel_type TEXT PRIMARY KEY,
  outgoing INTEGER NOT NULL
) WITHOUT ROWID;
INSERT OR IGNORE INTO attribute_member_rels(rel_type, outgoing) VALUES
  ('music.genre',0), ('movies.in_genre',0), ('tv.in_genre',0), ('games.in_genre',0),
  ('comics.in_genre',0), ('audiobooks.in_genre',0), ('podcasts.in_genre',0),
  ('movies.in_decade',0), ('tv.in_year',0), ('comics.in_year',0), ('audiobooks.in_year',0),
  ('podcasts.in_year',0), ('tv.aired_on',1), ('podcasts.in_network',0),
  ('music.released_by',0), ('movies.produced',1), ('tv.produced',1), ('core.from_place',0),
  ('core.from_country',0);
CREATE TABLE IF NOT EXISTS attribute_members (
  attribute_id TEXT NOT NULL,
  rel_type TEXT NOT NULL,
  member_id TEXT NOT NULL,
  edges INTEGER NOT NULL,
  connections INTEGER NOT NULL,
  year INTEGER NOT NULL,
  undated INTEGER GENERATED ALWAYS AS (year=0) VIRTUAL,
  PRIMARY KEY(attribute_id, rel_type, member_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_attribute_members_connected
  ON attribute_members(attribute_id, rel_type, connections DESC, undated, year, member_id);
CREATE INDEX IF NOT EXISTS idx_attribute_members_ordered
  ON attribute_members(attribute_id, rel_type, undated, year, member_id);
CREATE INDEX IF NOT EXISTS idx_attribute_members_member ON attribute_members(member_id);
)sql";

// The attribute members' triggers, after the version-set triggers.
constexpr char kTriggersSchema[] =
    // Attribute-member triggers (the year of a member as
    // attribute_members.h reads it). Every edge written to
    // relationships goes through the empty view
    // attribute_members_edge_changes (sign 1
    // added, -1 removed; an update removes the old edge and adds the new):
    // it counts once for each end (an edge from an entity to itself once),
    // and an edge of a member relation type adds or removes its member's
    // row (edges counts the relations behind one row). A member's changed
    // attributes refresh its year.
    R"sql(
CREATE VIEW IF NOT EXISTS attribute_members_edge_changes AS
SELECT '' AS from_entity_id, '' AS to_entity_id, '' AS rel_type, 0 AS sign WHERE 0;
CREATE TRIGGER IF NOT EXISTS attribute_members_edge_change
INSTEAD OF INSERT ON attribute_members_edge_changes FOR EACH ROW
BEGIN
UPDATE attribute_members SET connections=connections+NEW.sign
 WHERE member_id=NEW.from_entity_id;
UPDATE attribute_members SET connections=connections+NEW.sign
 WHERE member_id=NEW.to_entity_id AND NEW.to_entity_id<>NEW.from_entity_id;
UPDATE attribute_members SET edges=edges-1
 WHERE NEW.sign<0 AND rel_type=NEW.rel_type AND (attribute_id, member_id) IN (
  SELECT CASE WHEN outgoing<>0 THEN NEW.from_entity_id ELSE NEW.to_entity_id END,
         CASE WHEN outgoing<>0 THEN NEW.to_entity_id ELSE NEW.from_entity_id END
    FROM attribute_member_rels WHERE rel_type=NEW.rel_type);
DELETE FROM attribute_members
 WHERE NEW.sign<0 AND edges<=0 AND rel_type=NEW.rel_type AND (attribute_id, member_id) IN (
  SELECT CASE WHEN outgoing<>0 THEN NEW.from_entity_id ELSE NEW.to_entity_id END,
         CASE WHEN outgoing<>0 THEN NEW.to_entity_id ELSE NEW.from_entity_id END
    FROM attribute_member_rels WHERE rel_type=NEW.rel_type);
INSERT INTO attribute_members(attribute_id,rel_type,member_id,edges,connections,year)
SELECT a.attribute_id, NEW.rel_type, e.id, 1,
       (SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)
         + (SELECT COUNT(*) FROM relationships r
             WHERE r.to_entity_id=e.id AND r.from_entity_id<>e.id),
       )sql" ORVANE_ATTRIBUTE_MEMBER_YEAR_SQL R"sql(
  FROM (SELECT CASE WHEN outgoing<>0 THEN NEW.from_entity_id ELSE NEW.to_entity_id END
                 AS attribute_id,
               CASE WHEN outgoing<>0 THEN NEW.to_entity_id ELSE NEW.from_entity_id END
                 AS member_id
          FROM attribute_member_rels WHERE rel_type=NEW.rel_type AND NEW.sign>0) a
  JOIN entities e ON e.id=a.member_id
 WHERE true
ON CONFLICT(attribute_id,rel_type,member_id) DO UPDATE SET edges=edges+1;
END;
CREATE TRIGGER IF NOT EXISTS attribute_members_rel_insert
AFTER INSERT ON relationships FOR EACH ROW
BEGIN
INSERT INTO attribute_members_edge_changes
  VALUES(NEW.from_entity_id, NEW.to_entity_id, NEW.rel_type, 1);
END;
CREATE TRIGGER IF NOT EXISTS attribute_members_rel_delete
AFTER DELETE ON relationships FOR EACH ROW
BEGIN
INSERT INTO attribute_members_edge_changes
  VALUES(OLD.from_entity_id, OLD.to_entity_id, OLD.rel_type, -1);
END;
CREATE TRIGGER IF NOT EXISTS attribute_members_rel_update
AFTER UPDATE OF from_entity_id, to_entity_id, rel_type ON relationships FOR EACH ROW
WHEN OLD.from_entity_id IS NOT NEW.from_entity_id OR OLD.to_entity_id IS NOT NEW.to_entity_id
  OR OLD.rel_type IS NOT NEW.rel_type
BEGIN
INSERT INTO attribute_members_edge_changes
  VALUES(OLD.from_entity_id, OLD.to_entity_id, OLD.rel_type, -1);
INSERT INTO attribute_members_edge_changes
  VALUES(NEW.from_entity_id, NEW.to_entity_id, NEW.rel_type, 1);
END;
CREATE TRIGGER IF NOT EXISTS attribute_members_entity_update
AFTER UPDATE OF attrs ON entities FOR EACH ROW
WHEN OLD.attrs IS NOT NEW.attrs
BEGIN
UPDATE attribute_members
   SET year=(SELECT )sql" ORVANE_ATTRIBUTE_MEMBER_YEAR_SQL R"sql( FROM entities e WHERE e.id=NEW.id)
 WHERE member_id=NEW.id;
END;
)sql";

}  // namespace

SchemaPart attributeMembersSchemaTables() {
  return {SchemaPlace::kAfterRelationships, {kTablesSchema, sizeof(kTablesSchema) - 1}};
}

SchemaPart attributeMembersSchemaTriggers() {
  return {SchemaPlace::kAfterVersionTriggers, {kTriggersSchema, sizeof(kTriggersSchema) - 1}};
}

}  // namespace orvane::graph
