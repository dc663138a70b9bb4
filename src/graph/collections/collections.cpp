// Saved collections: the rows, their items and the run of a query.
#include "graph/collections/collections.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "graph/browse/collection_order.h"
#include "graph/collections/collection_query.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Item entities read per statement.
constexpr size_t kItemBatch = 500;

// scanCollection reads these columns by index, so a change to their order or number must be made
// in both places. Callers append their own WHERE or ORDER BY.
constexpr std::string_view kCollectionSelect =
    "SELECT id,name,description,type,media_scope,query,created_by,created_at FROM collections";

// Whether a DELETE removed a row (its cascades not counted), or its error.
base::Result<bool> deletedAny(const base::Result<sql::ExecResult>& r) {
  // A failed statement passes its error on, so false means that it ran and found nothing to
  // delete.
  if (!r) return r.error();
  return r->rowsAffected > 0;
}

// A text that does not parse gives the zero time instead of failing the row, so one bad timestamp
// cannot break a whole listing.
base::Time parseCreatedAt(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

// One row of kCollectionSelect. A stored query that does not parse is left
// out: the collection is still worth listing.
core::Collection scanCollection(const sql::Row& row) {
  // The items stay empty: they live in collection_items and are read by CollectionItems.
  core::Collection c;
  c.id = row.Text(0);
  c.name = row.Text(1);
  c.description = row.Text(2);
  c.type = row.Text(3);
  c.mediaScope = row.Text(4);
  std::string_view query = row.TextView(5);
  if (!query.empty()) {
    // Parsed into a local first, so a failure halfway leaves c.query unset and not partly filled.
    // FromJSON returns an error, hence the negation for success.
    core::CollectionQuery q;
    if (!base::FromJSON(query, q)) c.query = std::move(q);
  }
  c.createdBy = row.Text(6);
  c.createdAt = parseCreatedAt(row.TextView(7));
  return c;
}

// The query as stored: its JSON object, or NULL without one. A clause value
// that is not JSON would make the whole text unreadable, so the written
// text is read back before it is kept.
base::Result<std::optional<std::string>> marshalQuery(
    const std::optional<core::CollectionQuery>& q) {
  // An empty optional is bound as NULL, which scanCollection later reads as no query.
  if (!q) return std::optional<std::string>();
  std::string text = base::ToJSON(*q);
  auto parsed = base::ParseJson(text);
  if (!parsed)
    return base::wrapf(parsed.error(), "collections: marshal query: {}", parsed.error().message());
  return std::optional<std::string>(std::move(text));
}

// The defaults of a collection being stored.
void fillDefaults(core::Collection& c) {
  // The id must be settled before any statement runs, since the writes and the reads after them
  // use it as their key.
  if (c.id.empty()) c.id = newID();
  if (c.type.empty()) c.type = core::kCollectionTypeManual;
  if (c.mediaScope.empty()) c.mediaScope = core::kCollectionScopeGlobal;
  if (c.createdBy.empty()) c.createdBy = core::kCollectionCreatorUser;
  if (c.createdAt.IsZero()) c.createdAt = now();
}

}  // namespace

// Inserts the built-in listen-later collection under its fixed id. It can run again at any time:
// if the id exists, DO NOTHING keeps the stored row as it is, including a changed name. The
// description and the query are literals in the SQL, so six arguments serve the eight columns.
Error migrateListenLater(sql::Pool& db) {
  return execError(db.Exec(
      base::Context::Background(),
      "INSERT INTO collections(id,name,description,type,media_scope,query,created_by,created_at) "
      "VALUES(?,?,'',?,?,NULL,?,?) ON CONFLICT(id) DO NOTHING",
      {kListenLaterID, kListenLaterName, core::kCollectionTypeManual, core::kCollectionScopeGlobal,
       core::kCollectionCreatorSystem, base::FormatSecondsTime(now())}));
}

// Runs a query as a single SELECT: buildWhere supplies the conditions, orderExpr the sort and
// collectionLimit the row count. A query that does not compile returns its error before the
// database is touched.
base::Result<std::vector<core::Entity>> Collections::RunCollection(const base::Context& ctx,
                                                                   const core::CollectionQuery& q) {
  auto where = buildWhere(q);
  if (!where) return where.error();
  std::string stmt = "SELECT " + std::string(kEntityRowColumns) + " FROM entities";
  if (!where->sql.empty()) stmt += " " + where->sql;
  // The order is spliced in as an expression from orderExpr, because a bound parameter in ORDER BY
  // would be a constant and sort nothing. LIMIT takes a value and can be bound.
  stmt += " ORDER BY " + orderExpr(q.orderBy) + " LIMIT ?";
  sql::Args args = std::move(where->args);
  // The limit goes last, matching its placeholder after those of the WHERE part.
  args.emplace_back(collectionLimit(q.limit));
  return scanEntities(ctx, store_.readDB(), stmt, args);
}

namespace {

// Blanks the facet counts trim from attribute texts (TrimSpace's ASCII set).
constexpr std::string_view kFacetTrimChars = "char(32,9,10,11,12,13)";

// The FROM part of a facet count: the matching entities, narrowed to the
// ids bound as a JSON array when only is set.
base::Result<std::pair<std::string, sql::Args>> facetSource(const core::CollectionQuery& q,
                                                            bool only) {
  // Copies the filtering fields alone; the order and limit of the query play no part in counts or
  // id lists.
  core::CollectionQuery filter{.entityType = q.entityType, .modeId = q.modeId, .where = q.where};
  auto where = buildWhere(filter);
  if (!where) return where.error();
  std::string cond = where->sql;
  if (only) {
    // With an entity type set, the result is "WHERE type = ? AND id IN (...)"; with no condition,
    // the id test opens the WHERE itself.
    cond += cond.empty() ? "WHERE " : " AND ";
    // The ids travel as one JSON array in one argument, so their number does not run into SQLite's
    // limit on bound parameters. The caller must append that argument right after the returned
    // ones.
    cond += "id IN (SELECT value FROM json_each(?))";
  }
  return std::make_pair(std::move(cond), std::move(where->args));
}

}  // namespace

// Lists the ids of all entities matching the filter, ascending by id. Unlike RunCollection it
// applies neither the query's order nor its limit.
base::Result<std::vector<std::string>> Collections::CollectionIDs(const base::Context& ctx,
                                                                  const core::CollectionQuery& q) {
  auto source = facetSource(q, false);
  if (!source) return source.error();
  std::string stmt = "SELECT id FROM entities";
  if (!source->first.empty()) stmt += " " + source->first;
  stmt += " ORDER BY id";
  std::vector<std::string> ids;
  Error err = store_.readDB().Query(ctx, stmt, source->second, [&](const sql::Row& row) {
    ids.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return ids;
}

// Builds the counting statement without running it. "mode" and "type" group by an entity column;
// any other facet is taken as a key of the attrs JSON. The arguments follow the placeholders
// through the nested text: filter, id array if given, JSON path three times, then limit.
base::Result<CollectionWhere> facetCountsStatement(const core::CollectionQuery& q,
                                                   std::string_view facet,
                                                   const std::vector<std::string>* onlyIds,
                                                   int64_t limit) {
  auto source = facetSource(q, onlyIds != nullptr);
  if (!source) return source.error();
  CollectionWhere out{.args = std::move(source->second)};
  // Comes directly after the filter's arguments, because facetSource puts the id test at the end
  // of the condition.
  if (onlyIds) out.args.emplace_back(base::ToJSON(*onlyIds));
  std::string from = "FROM entities";
  if (!source->first.empty()) from += " " + source->first;
  // These two names are reserved, so an attribute key called mode or type cannot be counted
  // through this function.
  if (facet == "mode" || facet == "type") {
    std::string column = facet == "mode" ? "mode_id" : "type";
    // The column name comes from the two literals above and the result is named v and n, as in the
    // other branch, so the ORDER BY below fits both.
    out.sql = "SELECT " + column + " AS v,COUNT(*) AS n " + from + " GROUP BY v";
  } else {
    // The attribute's own type decides: a list counts its elements, a text
    // itself (json_each over a scalar yields the scalar as its one row).
    out.sql =
        "SELECT v,COUNT(*) AS n FROM (SELECT CASE j.type WHEN 'true' THEN 'true' "
        "WHEN 'false' THEN 'false' ELSE trim(CAST(j.value AS TEXT)," +
        std::string(kFacetTrimChars) + ") END AS v FROM (SELECT attrs " + from +
        ") e,json_each(e.attrs,?) j WHERE json_type(e.attrs,?)='text' OR "
        "(json_type(e.attrs,?)='array' AND j.type IN ('text','integer','real','true','false'))) "
        "WHERE v<>'' GROUP BY v";
    // The quotes make the facet one key even if it holds a dot: a.b becomes $."a.b" and not b
    // inside a. FacetCounts turns away quotes and backslashes, which would break this form.
    std::string path = "$.\"" + std::string(facet) + "\"";
    // One path for json_each and one for each of the two json_type tests.
    for (int i = 0; i < 3; ++i) out.args.emplace_back(path);
  }
  // The largest counts come first, and equal counts are ordered by value, so that the cut made by
  // LIMIT is the same from run to run.
  out.sql += " ORDER BY n DESC,v ASC LIMIT ?";
  out.args.emplace_back(limit);
  return out;
}

// Counts how often each value of a facet occurs among the matching entities. A list attribute
// counts per element, so one entity can add to several values.
base::Result<std::vector<FacetCount>> Collections::FacetCounts(
    const base::Context& ctx, const core::CollectionQuery& q, std::string_view facet,
    const std::vector<std::string>* onlyIds, int64_t limit) {
  std::vector<FacetCount> out;
  // SQLite reads a negative LIMIT as no limit at all, so such a value must not reach the
  // statement.
  if (limit < 1) return out;
  // A null pointer means no narrowing, while an empty list means that no entity qualifies; the
  // answer is then known without a query.
  if (onlyIds && onlyIds->empty()) return out;
  // The facet is placed between quotes in a JSON path, where these two characters would end or
  // alter the key.
  if (facet.find_first_of("\"\\") != std::string_view::npos) return out;
  auto stmt = facetCountsStatement(q, facet, onlyIds, limit);
  if (!stmt) return stmt.error();
  Error err = store_.readDB().Query(ctx, stmt->sql, stmt->args, [&](const sql::Row& row) {
    out.push_back(FacetCount{.value = row.Text(0), .count = row.Int(1)});
    return Error();
  });
  if (err) return err;
  return out;
}

Error Collections::SaveCollection(const base::Context& ctx, core::Collection& c) {
  // Taken before the transaction begins and held until the method returns, so the upsert, the
  // read-back and the item rewrite run under one hold of the writer.
  WriterRelease release = store_.lockInteractiveWriter();
  fillDefaults(c);
  // Checked before the transaction opens, so an unreadable query is refused without any write.
  auto query = marshalQuery(c.query);
  if (!query) return query.error();

  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  Error err = execError(tx->Exec(
      ctx,
      "INSERT INTO collections(id,name,description,type,media_scope,query,created_by,created_at) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
      "type=excluded.type,description=excluded.description,media_scope=excluded.media_scope,"
      "query=excluded.query",
      {c.id, c.name, c.description, c.type, c.mediaScope, *query, c.createdBy,
       base::FormatSecondsTime(c.createdAt)}));
  if (err) return err;
  // An update keeps the stored creator and time; the caller answers the
  // record, so it carries what the catalogue holds, not what it sent.
  std::string createdBy;
  // Kept in locals until the commit, so that c does not take on the stored creator and time if a
  // later step fails.
  std::string createdAt;
  err = tx->QueryRow(ctx, "SELECT created_by,created_at FROM collections WHERE id=?", {c.id},
                     [&](const sql::Row& row) {
                       createdBy = row.Text(0);
                       createdAt = row.Text(1);
                       return Error();
                     });
  if (err) return err;
  // Clearing the old items first removes those missing from the new list and lets the positions
  // start again at 0.
  err = execError(tx->Exec(ctx, "DELETE FROM collection_items WHERE collection_id=?", {c.id}));
  if (err) return err;
  std::vector<int64_t> positions;
  positions.reserve(c.items.size());
  for (size_t i = 0; i < c.items.size(); ++i) {
    // For the items a, b, a the positions are 0, 1 and 2, but the third insert does nothing
    // because a is already there. The number 2 stays unused, and a following item gets 3; gaps do
    // no harm, as positions serve only for sorting.
    const auto position = static_cast<int64_t>(i);
    err = execError(tx->Exec(ctx,
                             "INSERT INTO collection_items(collection_id,entity_id,position) "
                             "VALUES(?,?,?) ON CONFLICT(collection_id,entity_id) DO NOTHING",
                             {c.id, c.items[i].entityId, position}));
    if (err) return err;
    positions.push_back(position);
  }
  // The last step that can fail; c takes the stored values only once the commit has succeeded.
  if (Error e = tx->Commit()) return e;

  c.createdBy = std::move(createdBy);
  c.createdAt = parseCreatedAt(createdAt);
  // A repeated entity reports the position of its first appearance.
  for (size_t i = 0; i < c.items.size(); ++i) {
    c.items[i].position = positions[i];
    // Looks for the earliest equal entity and stops there. For a, b, a the reported positions are
    // 0, 1, 0, which matches the stored rows.
    for (size_t j = 0; j < i; ++j) {
      if (c.items[j].entityId == c.items[i].entityId) {
        c.items[i].position = positions[j];
        break;
      }
    }
  }
  return Error();
}

// Returns the stored collection with this id and creates it from c if there is none. An existing
// row is not changed, so its fields can differ from those passed in. The record returned carries
// no items.
base::Result<core::Collection> Collections::EnsureCollection(const base::Context& ctx,
                                                             core::Collection c) {
  // A collection that exists is answered from a read, so that its every
  // use does not wait for the writer behind a scan or a maintenance pass.
  fillDefaults(c);
  // GetCollection reports a missing row as an empty optional, so an error here is a real failure
  // and ends the call.
  auto existing = GetCollection(ctx, c.id);
  if (!existing) return existing.error();
  if (*existing) return std::move(**existing);
  // Another caller may have created the row between the read above and this lock. The insert then
  // does nothing, and the read after it returns that caller's row.
  WriterRelease release = store_.lockInteractiveWriter();
  auto query = marshalQuery(c.query);
  if (!query) return query.error();
  Error err = execError(store_.DB().Exec(
      ctx,
      "INSERT INTO collections(id,name,description,type,media_scope,query,created_by,created_at) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO NOTHING",
      {c.id, c.name, c.description, c.type, c.mediaScope, *query, c.createdBy,
       base::FormatSecondsTime(c.createdAt)}));
  if (err) return err;
  core::Collection stored;
  // Reads the row back instead of returning c, since the insert may have given way to a row
  // already there.
  err = store_.DB().QueryRow(ctx, std::string(kCollectionSelect) + " WHERE id=?", {c.id},
                             [&](const sql::Row& row) {
                               stored = scanCollection(row);
                               return Error();
                             });
  if (err) return err;
  return stored;
}

base::Result<std::vector<core::Collection>> Collections::ListCollections(const base::Context& ctx) {
  std::vector<core::Collection> out;
  // Names may repeat, so the id settles the order of equal ones.
  Error err = store_.readDB().Query(ctx, std::string(kCollectionSelect) + " ORDER BY name, id", {},
                                    [&](const sql::Row& row) {
                                      out.push_back(scanCollection(row));
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

// A missing collection is not an error: the optional comes back empty. Callers must check both the
// result and the optional.
base::Result<std::optional<core::Collection>> Collections::GetCollection(const base::Context& ctx,
                                                                         std::string_view id) {
  std::optional<core::Collection> out;
  Error err = store_.readDB().QueryRow(ctx, std::string(kCollectionSelect) + " WHERE id=?", {id},
                                       [&](const sql::Row& row) {
                                         out = scanCollection(row);
                                         return Error();
                                       });
  // Tells an absent row from a failed read; without this test an unknown id would come back as an
  // error.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

// Returns the items in their stored order. An unknown collection id gives an empty list, the same
// as a collection without items.
base::Result<std::vector<core::CollectionItem>> Collections::CollectionItems(
    const base::Context& ctx, std::string_view id) {
  std::vector<core::CollectionItem> out;
  Error err =
      store_.readDB().Query(ctx,
                            "SELECT entity_id,position FROM collection_items WHERE collection_id=? "
                            "ORDER BY position, entity_id",
                            {id}, [&](const sql::Row& row) {
                              out.push_back(core::CollectionItem{row.Text(0), row.Int(1)});
                              return Error();
                            });
  if (err) return err;
  return out;
}

// Loads the entities behind the items and returns them in the order of the items. Items whose
// entity is not found are skipped, so the result can be shorter than the input and must not be
// matched to it by index.
base::Result<std::vector<core::Entity>> Collections::ItemEntities(
    const base::Context& ctx, const std::vector<core::CollectionItem>& items) {
  std::vector<core::Entity> out;
  out.reserve(items.size());
  // Batches keep the number of placeholders in a statement bounded: 1200 items are read as 500,
  // 500 and 200.
  for (size_t start = 0; start < items.size(); start += kItemBatch) {
    const size_t n = std::min(kItemBatch, items.size() - start);
    sql::Args args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) args.emplace_back(items[start + i].entityId);
    auto found =
        scanEntities(ctx, store_.readDB(),
                     "SELECT " + std::string(kEntityRowColumns) + " FROM entities WHERE id IN (" +
                         placeholders(static_cast<int>(n)) + ")",
                     args);
    if (!found) return found.error();
    // SELECT with IN returns rows in no promised order, so the batch is indexed by id and then
    // walked in item order.
    std::unordered_map<std::string, core::Entity> byId;
    for (core::Entity& e : *found) {
      // The key is copied first because moving e would take its id along.
      std::string id = e.id;
      byId.emplace(std::move(id), std::move(e));
    }
    for (size_t i = 0; i < n; ++i) {
      auto it = byId.find(items[start + i].entityId);
      // Copied, not moved, since an entity listed twice in the batch is looked up again.
      if (it != byId.end()) out.push_back(it->second);
    }
  }
  return out;
}

// Returns true when a row was deleted and false for an unknown id, which is not an error.
base::Result<bool> Collections::DeleteCollection(const base::Context& ctx, std::string_view id) {
  WriterRelease release = store_.lockInteractiveWriter();
  return deletedAny(store_.DB().Exec(ctx, "DELETE FROM collections WHERE id=?", {id}));
}

// Appends the entity after the highest position. With no items MAX is NULL, so COALESCE gives -1
// and the first position is 0; after positions 0, 1 and 3 the next is 4. An entity already in the
// collection keeps its place. The collection id is bound twice, for the new row and for the WHERE.
Error Collections::AddCollectionItem(const base::Context& ctx, std::string_view collectionId,
                                     std::string_view entityId) {
  WriterRelease release = store_.lockInteractiveWriter();
  // One statement reads the last position and appends after it, so the
  // read and the insert see the same items.
  return execError(store_.DB().Exec(
      ctx,
      "INSERT INTO collection_items(collection_id,entity_id,position) "
      "SELECT ?,?,COALESCE(MAX(position),-1)+1 FROM collection_items WHERE collection_id=? "
      "ON CONFLICT(collection_id,entity_id) DO NOTHING",
      {collectionId, entityId, collectionId}));
}

// Returns whether the entity was in the collection. The remaining items are not renumbered:
// removing the middle of 0, 1, 2 leaves 0 and 2, which still sort correctly.
base::Result<bool> Collections::RemoveCollectionItem(const base::Context& ctx,
                                                     std::string_view collectionId,
                                                     std::string_view entityId) {
  WriterRelease release = store_.lockInteractiveWriter();
  return deletedAny(
      store_.DB().Exec(ctx, "DELETE FROM collection_items WHERE collection_id=? AND entity_id=?",
                       {collectionId, entityId}));
}

}  // namespace orvane::graph
