// Content-aware reads of the catalogue: pages and counts of the entities of
// one type that reach a live file, their ids for enrichment, the live files
// behind entities, owned items by outside identifier and play counts. Types
// with a direct content predicate use it; the others (and the composer
// case, reachability and file counts) go through the content-target
// closure. Nothing here writes or takes the writer lock.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/browse/collection_order.h"
#include "graph/browse/content_predicates.h"
#include "graph/entity_rows.h"
#include "graph/schema.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultPageLimit = 100;
constexpr int64_t kMaxPageLimit = 500;
constexpr size_t kListingChunk = 500;
constexpr int64_t kComposerPage = 500;

int64_t contentPageLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxPageLimit ? limit : kDefaultPageLimit;
}

bool hasVersionFilter(std::string_view type) {
  return type == "music.album" || type == "music.track";
}

// Albums and tracks that are a non-primary member of a version set stay out
// unless the owner asked to see hidden versions.
constexpr std::string_view kHiddenVersionFilter =
    " AND (EXISTS (SELECT 1 FROM settings st WHERE st.key='show_hidden_tracks_albums' AND "
    "lower(st.value) IN ('1','true','yes','on','enabled')) "
    "OR NOT EXISTS (SELECT 1 FROM version_set_members member "
    "JOIN version_sets vs ON vs.id=member.set_id "
    "JOIN version_set_members pm ON pm.id=vs.primary_member_id "
    "WHERE member.entity_id=entities.id AND pm.entity_id<>entities.id))";

constexpr std::string_view kTypeRoots = "SELECT id FROM entities WHERE type=?";

// Every artist with a relationship from itself by music.composed.
constexpr std::string_view kComposerRoots =
    "SELECT c.id FROM entities c WHERE c.type='music.artist' AND EXISTS (SELECT 1 FROM "
    "relationships r WHERE r.from_entity_id=c.id AND r.rel_type='music.composed')";

std::vector<std::string> uniqueNonEmptyExternalIDs(const std::vector<std::string>& values) {
  return uniqueNonEmpty(values);
}

// "VALUES (?),(?),..." with one row per id.
std::string valuesRoots(size_t n) {
  std::string list = placeholders(static_cast<int>(n));
  std::string out = "VALUES (";
  for (char c : list) {
    if (c == ',') {
      out += "),(";
    } else {
      out += c;
    }
  }
  out += ")";
  return out;
}

Error queryCount(const base::Context& ctx, sql::Executor& db, std::string_view q,
                 const sql::Args& args, int64_t& out) {
  return db.QueryRow(ctx, q, args, [&](const sql::Row& row) {
    out = row.Int(0);
    return Error();
  });
}

base::Result<std::vector<std::string>> queryIDs(const base::Context& ctx, sql::Executor& db,
                                                std::string_view q, const sql::Args& args) {
  std::vector<std::string> out;
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

// Runs q once per chunk of ids (its "{}" replaced by the chunk's
// placeholder text from chunkText) and stores the (id, count) rows.
base::Result<std::map<std::string, int64_t>> chunkedCounts(
    const base::Context& ctx, sql::Executor& db, const std::vector<std::string>& entityIds,
    const std::function<std::string(size_t)>& statement) {
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  std::map<std::string, int64_t> out;
  for (const auto& id : ids) out[id] = 0;
  for (size_t start = 0; start < ids.size(); start += kListingChunk) {
    const size_t n = std::min(kListingChunk, ids.size() - start);
    sql::Args args(ids.begin() + static_cast<std::ptrdiff_t>(start),
                   ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    Error err = db.Query(ctx, statement(n), args, [&](const sql::Row& row) {
      out[row.Text(0)] = row.Int(1);
      return Error();
    });
    if (err) return err;
  }
  return out;
}

// The first entity id per outside identifier of (external_id, entity_id)
// rows ordered by both.
base::Result<std::map<std::string, std::string>> firstEntityPerID(const base::Context& ctx,
                                                                  sql::Executor& db,
                                                                  std::string_view q,
                                                                  const sql::Args& args) {
  std::map<std::string, std::string> out;
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    out.try_emplace(row.Text(0), row.Text(1));
    return Error();
  });
  if (err) return err;
  return out;
}

// --- the list order of albums and tracks (entity_list_rows) ---

// The layout of the list order; another value rebuilds it at open.
constexpr std::string_view kEntityListVersionKey = "entity_list_rows_version";
constexpr std::string_view kEntityListVersion = "2";

// True when hidden versions are listed (the stored setting, as the lists
// have always read it).
constexpr std::string_view kShowHiddenSQL =
    "EXISTS (SELECT 1 FROM settings st WHERE st.key='show_hidden_tracks_albums' AND "
    "lower(st.value) IN ('1','true','yes','on','enabled'))";

// The orders the list order holds; any other key reads the entities.
enum class ListOrder { kName, kRecent, kOther };

ListOrder listOrderOf(std::string_view orderKey) {
  std::string_view key = base::TrimSpace(orderKey);
  if (key.starts_with('-')) key.remove_prefix(1);
  if (key.empty()) return ListOrder::kName;
  if (key == "recent") return ListOrder::kRecent;
  return ListOrder::kOther;
}

// Offsets below this walk the order's index from its start; deeper ones
// start at the last bucket in front of them.
constexpr int64_t kBucketStartOffset = 1024;
// The rows of a bucket when the order is built.
constexpr int64_t kListBucketRows = 1024;

// The page of ids in the list order, walked on the order's index alone
// (from the bucket bound, or kept to a scope, when filter says so), and the
// page's entities in the list's order; the outer ORDER BY is the list's own
// and sorts the page only. Placeholders: type, the filter's, limit, offset.
std::string listOrderPageSQL(ListOrder order, std::string_view filter) {
  const bool byName = order == ListOrder::kName;
  return fmt::format(
      "SELECT {} FROM entities WHERE entities.id IN (SELECT l.id FROM entity_list_rows l "
      "WHERE l.type=?{} AND (l.hidden=0 OR {}) ORDER BY {} LIMIT ? OFFSET ?) ORDER BY {}",
      entityRowColumns("entities"), filter, kShowHiddenSQL,
      byName ? "l.sort_name COLLATE NOCASE, l.id"
             : "l.created_at DESC, l.updated_at DESC, l.id DESC",
      entityListOrderExpr(byName ? "" : "recent"));
}

// The bucket bound's test of the order (its keys are the placeholders).
std::string_view listBoundSQL(ListOrder order) {
  return order == ListOrder::kName ? " AND (l.sort_name, l.id) >= (?, ?)"
                                   : " AND (l.created_at, l.updated_at, l.id) <= (?, ?, ?)";
}

const std::string& listOrderPageSQLCached(ListOrder order, bool bounded) {
  static const std::string texts[4] = {
      listOrderPageSQL(ListOrder::kName, ""),
      listOrderPageSQL(ListOrder::kName, listBoundSQL(ListOrder::kName)),
      listOrderPageSQL(ListOrder::kRecent, ""),
      listOrderPageSQL(ListOrder::kRecent, listBoundSQL(ListOrder::kRecent))};
  return texts[(order == ListOrder::kName ? 0 : 2) + (bounded ? 1 : 0)];
}

// The buckets of one type along the order's bucket index: the bound's id
// and keys (NULL for the head) and the rows the list shows in each. The
// bounded buckets come in the list's order; the head comes first by name
// and last by time (its NULL bound sorts so), and is found by its NULL id.
const std::string& listBucketsSQL(ListOrder order) {
  static const std::string byName = fmt::format(
      "SELECT lo_id, lo_name, visible + CASE WHEN {} THEN hidden ELSE 0 END "
      "FROM entity_list_name_buckets WHERE type=? ORDER BY lo_name, lo_id",
      kShowHiddenSQL);
  static const std::string recent = fmt::format(
      "SELECT lo_id, lo_created, lo_updated, visible + CASE WHEN {} THEN hidden ELSE 0 END "
      "FROM entity_list_recent_buckets WHERE type=? "
      "ORDER BY lo_created DESC, lo_updated DESC, lo_id DESC",
      kShowHiddenSQL);
  return order == ListOrder::kName ? byName : recent;
}

// Where a deep page starts: the bound of the last bucket in front of
// offset (none: the order's start) and the list rows before that bound.
struct ListStart {
  bool bounded = false;
  sql::Args bound{};
  int64_t before = 0;
};

base::Result<ListStart> listStart(const base::Context& ctx, sql::Executor& db, ListOrder order,
                                  std::string_view type, int64_t offset) {
  struct Bucket {
    sql::Args bound;
    int64_t rows = 0;
  };
  std::vector<Bucket> buckets;
  int64_t head = 0;
  const int keys = order == ListOrder::kName ? 2 : 3;
  Error err = db.Query(ctx, listBucketsSQL(order), {type}, [&](const sql::Row& row) {
    if (row.IsNull(0)) {
      head += row.Int(keys);
      return Error();
    }
    // The bound's keys in the page statement's order: the order's own
    // columns, then the id.
    Bucket b{.rows = row.Int(keys)};
    for (int k = 1; k < keys; ++k) b.bound.emplace_back(row.Text(k));
    b.bound.emplace_back(row.Text(0));
    buckets.push_back(std::move(b));
    return Error();
  });
  if (err) return err;
  ListStart start;
  int64_t before = head;
  for (Bucket& b : buckets) {
    if (before > offset) break;
    start.bounded = true;
    start.before = before;
    start.bound = std::move(b.bound);
    before += b.rows;
  }
  return start;
}

// One page of the list order of type: from the start for a shallow offset,
// else from the bucket in front of it, both read in one read transaction.
// A limited scope tests each row it walks (the buckets count every
// library).
base::Result<std::vector<core::Entity>> listOrderPage(const base::Context& ctx, sql::Pool& pool,
                                                      ListOrder order, std::string_view type,
                                                      int64_t limit, int64_t offset,
                                                      const LibraryScope& scope) {
  if (!scope.all) {
    std::string filter;
    sql::Args args = {type};
    appendListRowScopeTest(scope, type, "l.id", filter, args);
    args.emplace_back(limit);
    args.emplace_back(offset);
    return scanEntities(ctx, pool, listOrderPageSQL(order, filter), args);
  }
  if (offset < kBucketStartOffset) {
    return scanEntities(ctx, pool, listOrderPageSQLCached(order, false), {type, limit, offset});
  }
  auto tx = pool.Begin(ctx);
  if (!tx) return tx.error();
  auto start = listStart(ctx, *tx, order, type, offset);
  if (!start) return start.error();
  sql::Args args = {type};
  args.insert(args.end(), start->bound.begin(), start->bound.end());
  args.emplace_back(limit);
  args.emplace_back(offset - start->before);
  return scanEntities(ctx, *tx, listOrderPageSQLCached(order, start->bounded), args);
}

// The rows of the list order of type that live in the scope's libraries,
// counted in one read transaction: the rows' ids are kept or not by
// keepWholeCatalogueInScope (the libraries' present files and the album
// tracks decide most of them at once) instead of a walk from every row.
base::Result<int64_t> countListRowsInScope(const base::Context& ctx, sql::Pool& pool,
                                           std::string_view type, const LibraryScope& scope) {
  static const std::string rows = fmt::format(
      "SELECT l.id FROM entity_list_rows l WHERE l.type=? AND (l.hidden=0 OR {})", kShowHiddenSQL);
  auto tx = pool.Begin(ctx);
  if (!tx) return tx.error();
  std::vector<std::string> ids;
  Error err = tx->Query(ctx, rows, {type}, [&](const sql::Row& row) {
    ids.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  std::vector<bool> keep;
  if (Error e = keepWholeCatalogueInScope(*tx, ctx, scope.libraryIds, ids, keep)) return e;
  return static_cast<int64_t>(std::count(keep.begin(), keep.end(), true));
}

// One page of the composers with content within scope, read on db.
base::Result<std::vector<core::Entity>> queryMusicComposersWithContentOrdered(
    const base::Context& ctx, sql::Executor& db, std::string_view orderKey, int64_t limit,
    int64_t offset, const LibraryScope& scope = {}) {
  std::string q = fmt::format(
      "{}\nSELECT {} FROM entities JOIN content_entities ce ON ce.id=entities.id WHERE true",
      libraryContentRootsCTE(kComposerRoots), entityRowColumns("entities"));
  sql::Args args;
  appendLibraryScopeTest(scope, "entities.id", q, args);
  q += " ORDER BY " + entityListOrderExpr(orderKey) + " LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  return scanEntities(ctx, db, q, args);
}

}  // namespace

base::Result<std::vector<core::Entity>> BrowseIndex::EntitiesByTypeWithContentOrdered(
    const base::Context& ctx, std::string_view entityType, std::string_view orderKey, int64_t limit,
    int64_t offset, const LibraryScope& scope) {
  limit = contentPageLimit(limit);
  if (scope.keepsNothing()) return std::vector<core::Entity>{};
  if (entityType == "music.composer") {
    return queryMusicComposersWithContentOrdered(ctx, store_.readDB(), orderKey, limit, offset,
                                                 scope);
  }
  const ListOrder order = listOrderOf(orderKey);
  if (servesFromListOrder(entityType) && order != ListOrder::kOther) {
    return listOrderPage(ctx, store_.readDB(), order, entityType, limit, offset, scope);
  }
  const ContentPredicate predicate = directContentPredicate(entityType);
  std::string q;
  sql::Args args = {entityType};
  if (predicate.found) {
    q = fmt::format("SELECT {} FROM entities WHERE entities.type=? AND ({})",
                    entityRowColumns("entities"), predicate.sql);
    if (hasVersionFilter(entityType)) q += kHiddenVersionFilter;
  } else {
    q = fmt::format(
        "{}\nSELECT {} FROM entities JOIN content_entities ce ON ce.id=entities.id WHERE true",
        libraryContentRootsCTE(kTypeRoots), entityRowColumns("entities"));
  }
  // The scope filters before the page is cut.
  appendLibraryScopeTest(scope, "entities.id", q, args);
  q += " ORDER BY " + entityListOrderExpr(orderKey) + " LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  return scanEntities(ctx, store_.readDB(), q, args);
}

base::Result<int64_t> BrowseIndex::CountEntitiesByTypeWithContent(const base::Context& ctx,
                                                                  std::string_view entityType,
                                                                  const LibraryScope& scope) {
  if (scope.keepsNothing()) return int64_t{0};
  if (servesFromListOrder(entityType)) {
    if (!scope.all) return countListRowsInScope(ctx, store_.readDB(), entityType, scope);
    static const std::string counted = fmt::format(
        "SELECT COALESCE(SUM(n),0) FROM entity_list_counts WHERE type=? AND (hidden=0 OR {})",
        kShowHiddenSQL);
    int64_t n = 0;
    if (Error err = queryCount(ctx, store_.readDB(), counted, {entityType}, n)) return err;
    return n;
  }
  std::string q;
  sql::Args args;
  const ContentPredicate predicate = directContentPredicate(entityType);
  if (entityType == "music.composer") {
    q = libraryContentRootsCTE(kComposerRoots) +
        "\nSELECT COUNT(*) FROM entities JOIN content_entities ce ON ce.id=entities.id "
        "WHERE true";
  } else if (predicate.found) {
    q = "SELECT COUNT(*) FROM entities WHERE type=? AND (" + predicate.sql + ")";
    if (hasVersionFilter(entityType)) q += kHiddenVersionFilter;
    args.emplace_back(entityType);
  } else {
    q = libraryContentRootsCTE(kTypeRoots) +
        "\nSELECT COUNT(*) FROM entities JOIN content_entities ce ON ce.id=entities.id "
        "WHERE true";
    args.emplace_back(entityType);
  }
  appendLibraryScopeTest(scope, "entities.id", q, args);
  int64_t n = 0;
  if (Error err = queryCount(ctx, store_.readDB(), q, args, n)) return err;
  return n;
}

base::Result<std::vector<std::string>> BrowseIndex::EntityIDsByTypeWithContent(
    const base::Context& ctx, std::string_view entityType) {
  if (entityType == "music.composer") {
    std::vector<std::string> out;
    for (int64_t offset = 0;; offset += kComposerPage) {
      auto page =
          queryMusicComposersWithContentOrdered(ctx, store_.DB(), "", kComposerPage, offset);
      if (!page) return page.error();
      for (auto& e : *page) out.push_back(std::move(e.id));
      if (static_cast<int64_t>(page->size()) < kComposerPage) break;
    }
    return out;
  }
  const ContentPredicate predicate = directContentPredicate(entityType);
  if (predicate.found) {
    return queryIDs(ctx, store_.DB(),
                    "SELECT entities.id FROM entities WHERE entities.type=? AND (" + predicate.sql +
                        ") ORDER BY entities.id",
                    {entityType});
  }
  return EntityIDsByTypeReachableFromContent(ctx, entityType);
}

base::Result<std::vector<std::string>> BrowseIndex::EntityIDsByTypeReachableFromContent(
    const base::Context& ctx, std::string_view entityType) {
  return queryIDs(
      ctx, store_.DB(),
      libraryContentRootsCTE(kTypeRoots) + "\nSELECT id FROM content_entities ORDER BY id",
      {entityType});
}

base::Result<int64_t> BrowseIndex::CountEntitiesByType(const base::Context& ctx,
                                                       std::string_view entityType,
                                                       const LibraryScope& scope) {
  if (scope.keepsNothing()) return int64_t{0};
  std::string q;
  sql::Args args;
  if (entityType == "music.composer") {
    q = "SELECT COUNT(*) FROM entities WHERE entities.type='music.artist' AND EXISTS (SELECT 1 "
        "FROM relationships r WHERE r.from_entity_id=entities.id AND "
        "r.rel_type='music.composed')";
  } else {
    q = "SELECT COUNT(*) FROM entities WHERE entities.type=?";
    if (hasVersionFilter(entityType)) q += kHiddenVersionFilter;
    args.emplace_back(entityType);
  }
  appendLibraryScopeTest(scope, "entities.id", q, args);
  int64_t n = 0;
  if (Error err = queryCount(ctx, store_.readDB(), q, args, n)) return err;
  return n;
}

base::Result<std::map<std::string, int64_t>> BrowseIndex::LibraryTrackCounts(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  return chunkedCounts(ctx, store_.readDB(), entityIds, [](size_t n) {
    return libraryContentTargetsCTE(valuesRoots(n)) +
           "\nSELECT tt.root_id, COUNT(DISTINCT fe.file_id) FROM target_tracks tt "
           "CROSS JOIN file_entities fe ON fe.entity_id=tt.id "
           "WHERE EXISTS (SELECT 1 FROM files f WHERE f.id=fe.file_id AND " +
           std::string(kLiveFileSQL) + ") GROUP BY tt.root_id";
  });
}

base::Result<int64_t> BrowseIndex::EntityLibraryTrackCount(const base::Context& ctx,
                                                           std::string_view entityId,
                                                           std::string_view entityType) {
  static const std::string albumQuery = fmt::format(
      "SELECT COUNT(DISTINCT fe.file_id) FROM relationships ht "
      "CROSS JOIN file_entities fe ON fe.entity_id=ht.to_entity_id "
      "CROSS JOIN files f ON f.id=fe.file_id "
      "WHERE ht.from_entity_id=? AND ht.rel_type='music.has_track' AND {}",
      kLiveFileSQL);
  static const std::string trackQuery = fmt::format(
      "SELECT COUNT(DISTINCT fe.file_id) FROM file_entities fe "
      "CROSS JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=? AND {}",
      kLiveFileSQL);
  // The root artist, its scan-credited albums and their editions are
  // materialised; every edge lookup takes its start ids as an IN list and
  // the files are joined with CROSS JOIN, so SQLite walks outwards from the
  // one artist instead of reordering the joins or scanning whole tables
  // for Bloom filters.
  static const std::string artistQuery = fmt::format(
      "WITH root_artist(id) AS MATERIALIZED (SELECT a.id FROM entities a "
      "WHERE a.id=?1 AND a.type='music.artist' AND {0}),\n"
      "artist_albums(id) AS MATERIALIZED (SELECT owner.id FROM relationships credit "
      "CROSS JOIN entities owner ON owner.id=credit.from_entity_id AND owner.type='music.album' "
      "WHERE credit.to_entity_id IN (SELECT id FROM root_artist) AND "
      "credit.rel_type='music.by' AND credit.role='album_artist' AND credit.source='scan' "
      "AND NOT {1}),\n"
      "album_editions(id) AS MATERIALIZED (SELECT id FROM artist_albums UNION "
      "SELECT edition.entity_id FROM entity_canonical_map edition "
      "WHERE edition.canonical_entity_id IN (SELECT id FROM artist_albums) "
      "AND edition.kind='music.album'),\n"
      "targets(id) AS (SELECT ht.to_entity_id FROM relationships ht "
      "WHERE ht.from_entity_id IN (SELECT id FROM album_editions) "
      "AND ht.rel_type='music.has_track'\n"
      "  UNION SELECT r.from_entity_id FROM relationships r WHERE "
      "r.to_entity_id IN (SELECT id FROM root_artist) AND r.rel_type='music.by' "
      "AND r.source='scan' AND r.role='track_artist'\n"
      "  UNION SELECT r.to_entity_id FROM relationships r WHERE "
      "r.from_entity_id IN (SELECT id FROM root_artist) AND r.rel_type='music.composed'\n"
      "  UNION SELECT ht.to_entity_id FROM relationships r CROSS JOIN relationships ht ON "
      "ht.from_entity_id=r.to_entity_id AND ht.rel_type='music.has_track' WHERE "
      "r.from_entity_id IN (SELECT id FROM root_artist) AND r.rel_type='music.composed')\n"
      "SELECT COUNT(DISTINCT fe.file_id) FROM targets t CROSS JOIN file_entities fe ON "
      "fe.entity_id=t.id CROSS JOIN files f ON f.id=fe.file_id WHERE {2}",
      notVariousArtistsSQL("a"), mergedAwayAlbumSQL("owner.id"), kLiveFileSQL);

  // Any other type walks the whole closure from its one root: one row per
  // path, the files counted once at the end.
  static const std::string closureQuery = fmt::format(
      "{}\nSELECT COUNT(DISTINCT fe.file_id) FROM target_tracks tt "
      "CROSS JOIN file_entities fe ON fe.entity_id=tt.id "
      "CROSS JOIN files f ON f.id=fe.file_id WHERE {}",
      libraryContentTargetPathsCTE("VALUES (?1)"), kLiveFileSQL);

  const std::string* q = &closureQuery;
  std::string_view id = entityId;
  if (entityType == "music.album") q = &albumQuery;
  if (entityType == "music.track") q = &trackQuery;
  if (entityType == "music.artist") q = &artistQuery;
  if (q == &closureQuery) {
    id = base::TrimSpace(entityId);
    if (id.empty()) return int64_t{0};
  }
  int64_t n = 0;
  if (Error err = queryCount(ctx, store_.readDB(), *q, {id}, n)) return err;
  return n;
}

base::Result<int64_t> BrowseIndex::ContentRevision(const base::Context& ctx) {
  int64_t n = 0;
  if (Error err = queryCount(ctx, store_.readDB(),
                             "SELECT revision FROM content_revision WHERE singleton=1", {}, n)) {
    return err;
  }
  return n;
}

base::Result<std::map<std::string, std::string>> BrowseIndex::OwnedAlbumEntityIDsByExternalIDs(
    const base::Context& ctx, std::string_view provider,
    const std::vector<std::string>& externalIds) {
  return OwnedAlbumEntityIDsByExternalIDs(ctx, provider, externalIds, {}, nullptr);
}

base::Result<std::map<std::string, std::string>> BrowseIndex::OwnedAlbumEntityIDsByExternalIDs(
    const base::Context& ctx, std::string_view provider,
    const std::vector<std::string>& externalIds, const std::vector<std::string>& libraryIds,
    std::set<std::string>* inLibraries) {
  const std::string_view p = base::TrimSpace(provider);
  const std::vector<std::string> ids = uniqueNonEmptyExternalIDs(externalIds);
  if (p.empty() || ids.empty()) return std::map<std::string, std::string>{};
  // The live file itself or through a track; with libraries, a second
  // column answers the same test held to them.
  const auto liveFile = [](std::string_view fileTest) {
    return fmt::format(
        "(EXISTS (SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
        "WHERE fe.entity_id=x.entity_id AND {0}) "
        "OR EXISTS (SELECT 1 FROM relationships ht JOIN file_entities fe ON "
        "fe.entity_id=ht.to_entity_id JOIN files f ON f.id=fe.file_id "
        "WHERE ht.from_entity_id=x.entity_id AND ht.rel_type='music.has_track' AND {0}))",
        fileTest);
  };
  const bool scoped = inLibraries != nullptr && !libraryIds.empty();
  const std::string inScope =
      scoped ? ", " + liveFile(fmt::format("{} AND f.library_id IN ({})", kLiveFileSQL,
                                           placeholders(static_cast<int>(libraryIds.size()))))
             : std::string();
  const std::string q = fmt::format(
      "SELECT x.external_id, x.entity_id{} FROM external_ids x "
      "WHERE x.provider=? AND x.external_id IN ({}) AND {} "
      "ORDER BY x.external_id, x.entity_id",
      inScope, placeholders(static_cast<int>(ids.size())), liveFile(kLiveFileSQL));
  sql::Args args;
  // The scoped column names the libraries in each of its two tests.
  for (int i = 0; scoped && i < 2; ++i) args.insert(args.end(), libraryIds.begin(), libraryIds.end());
  args.emplace_back(p);
  args.insert(args.end(), ids.begin(), ids.end());
  if (!scoped) return firstEntityPerID(ctx, store_.readDB(), q, args);
  std::map<std::string, std::string> out;
  Error err = store_.readDB().Query(ctx, q, args, [&](const sql::Row& row) {
    if (out.try_emplace(row.Text(0), row.Text(1)).second && row.Int(2) != 0) {
      inLibraries->insert(row.Text(1));
    }
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::map<std::string, std::string>> BrowseIndex::OwnedEntityIDsByExternalIDs(
    const base::Context& ctx, std::string_view provider,
    const std::vector<std::string>& externalIds) {
  const std::string_view p = base::TrimSpace(provider);
  const std::vector<std::string> ids = uniqueNonEmptyExternalIDs(externalIds);
  if (p.empty() || ids.empty()) return std::map<std::string, std::string>{};
  const std::string list = placeholders(static_cast<int>(ids.size()));
  const std::string roots = fmt::format(
      "SELECT DISTINCT entity_id FROM external_ids WHERE provider=? AND external_id IN ({})", list);
  const std::string q = fmt::format(
      "{}\nSELECT x.external_id, x.entity_id FROM external_ids x "
      "JOIN content_entities ce ON ce.id=x.entity_id "
      "WHERE x.provider=? AND x.external_id IN ({}) ORDER BY x.external_id, x.entity_id",
      libraryContentRootsCTE(roots), list);
  sql::Args args = {p};
  args.insert(args.end(), ids.begin(), ids.end());
  args.emplace_back(p);
  args.insert(args.end(), ids.begin(), ids.end());
  return firstEntityPerID(ctx, store_.readDB(), q, args);
}

base::Result<std::map<std::string, int64_t>> BrowseIndex::EntityConnectionCounts(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  // Both counts are read from the covering edge indexes; an edge from an
  // entity to itself is left out of the second.
  return chunkedCounts(ctx, store_.readDB(), entityIds, [](size_t n) {
    return "WITH ids(id) AS (" + valuesRoots(n) +
           ") SELECT ids.id, "
           "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=ids.id) + "
           "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=ids.id "
           "AND r.from_entity_id<>ids.id) FROM ids";
  });
}

base::Result<std::map<std::string, int64_t>> BrowseIndex::EntityPlayCounts(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  return chunkedCounts(ctx, store_.readDB(), entityIds, [](size_t n) {
    return fmt::format(
        "SELECT entity_id, COUNT(*) FROM play_events WHERE entity_id IN ({}) "
        "AND event_type IN ('start','play','complete','repeat') GROUP BY entity_id",
        placeholders(static_cast<int>(n)));
  });
}

}  // namespace orvane::graph

namespace orvane::graph {

bool BrowseIndex::servesFromListOrder(std::string_view entityType) const {
  // The list order follows the browse index, which is complete once ready.
  return hasVersionFilter(entityType) && hydrateIndexReady_.load();
}

namespace {

// The buckets of both orders built from the rows: every 1,024th row of a
// type a bound (by name, among the rows with a name; the rows without one
// come first, in the head), each bucket counting its rows, and a head for
// every listed type, rows or not.
std::string buildListBucketsSQL() {
  return fmt::format(
      "WITH numbered AS (SELECT type, sort_name, id, hidden,\n"
      "  CASE WHEN sort_name IS NULL THEN 0 ELSE (row_number() OVER (PARTITION BY type,\n"
      "    sort_name IS NULL ORDER BY sort_name, id) - 1) / {0} END AS g,\n"
      "  row_number() OVER (PARTITION BY type ORDER BY sort_name, id) AS rn\n"
      "  FROM entity_list_rows)\n"
      "INSERT INTO entity_list_name_buckets(type, lo_name, lo_id, visible, hidden)\n"
      "SELECT type, CASE WHEN g=0 THEN NULL ELSE sort_name END,\n"
      "  CASE WHEN g=0 THEN NULL ELSE id END, v, h\n"
      "  FROM (SELECT type, g, sort_name, id, MIN(rn), SUM(hidden=0) AS v, SUM(hidden<>0) AS h\n"
      "          FROM numbered GROUP BY type, g);\n"
      "WITH numbered AS (SELECT type, created_at, updated_at, id, hidden,\n"
      "  row_number() OVER (PARTITION BY type ORDER BY created_at DESC, updated_at DESC,\n"
      "    id DESC) - 1 AS rn FROM entity_list_rows)\n"
      "INSERT INTO entity_list_recent_buckets(type, lo_created, lo_updated, lo_id, visible,\n"
      "  hidden)\n"
      "SELECT type, CASE WHEN g=0 THEN NULL ELSE created_at END,\n"
      "  CASE WHEN g=0 THEN NULL ELSE updated_at END, CASE WHEN g=0 THEN NULL ELSE id END, v, h\n"
      "  FROM (SELECT type, rn / {0} AS g, created_at, updated_at, id, MIN(rn),\n"
      "          SUM(hidden=0) AS v, SUM(hidden<>0) AS h FROM numbered GROUP BY type, rn / {0});\n"
      "INSERT INTO entity_list_name_buckets(type, lo_name, lo_id, visible, hidden)\n"
      "SELECT column1, NULL, NULL, 0, 0 FROM (VALUES ('music.album'), ('music.track'))\n"
      " WHERE NOT EXISTS (SELECT 1 FROM entity_list_name_buckets b\n"
      "                    WHERE b.type=column1 AND b.lo_id IS NULL);\n"
      "INSERT INTO entity_list_recent_buckets(type, lo_created, lo_updated, lo_id, visible,\n"
      "  hidden)\n"
      "SELECT column1, NULL, NULL, NULL, 0, 0 FROM (VALUES ('music.album'), ('music.track'))\n"
      " WHERE NOT EXISTS (SELECT 1 FROM entity_list_recent_buckets b\n"
      "                    WHERE b.type=column1 AND b.lo_id IS NULL);\n",
      kListBucketRows);
}

// A bucket grown past this many rows has its order's buckets cut again at
// the next open.
constexpr int64_t kListBucketRebuildRows = 8 * kListBucketRows;

// Runs script (its statements and their own BEGIN and COMMIT) on one
// connection of pool, rolled back when a statement fails.
Error runListScript(const base::Context& ctx, sql::Pool& pool, const std::string& script) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return conn.error();
  if (Error e = conn->conn().ExecScript(ctx, script)) {
    (void)conn->conn().ExecScript(ctx, "ROLLBACK");
    return e;
  }
  return Error();
}

}  // namespace

Error BrowseIndex::migrateEntityListRows() {
  const base::Context ctx = base::Context::Background();
  sql::Pool& db = store_.DB();
  std::string marker;
  Error err = db.QueryRow(ctx, "SELECT value FROM meta WHERE key=?", {kEntityListVersionKey},
                          [&](const sql::Row& row) {
                            marker = row.Text(0);
                            return Error();
                          });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  const std::string_view triggers = entityListTriggersScript();
  int64_t expected = 0;
  for (std::size_t at = triggers.find("CREATE TRIGGER"); at != std::string_view::npos;
       at = triggers.find("CREATE TRIGGER", at + 1)) {
    ++expected;
  }
  std::vector<std::string> present;
  err = db.Query(ctx,
                 "SELECT name FROM sqlite_master WHERE type='trigger' AND "
                 "name GLOB 'trg_entity_list_*'",
                 {}, [&](const sql::Row& row) {
                   present.push_back(row.Text(0));
                   return Error();
                 });
  if (err) return err;
  if (marker == kEntityListVersion && static_cast<int64_t>(present.size()) == expected) {
    // Rows added since the buckets were cut only grow them; a bucket far
    // past its size is cut again, the rows and counts stay.
    int64_t largest = 0;
    err = queryCount(ctx, db,
                     "SELECT MAX(n) FROM (SELECT MAX(visible+hidden) AS n FROM "
                     "entity_list_name_buckets UNION ALL SELECT MAX(visible+hidden) FROM "
                     "entity_list_recent_buckets)",
                     {}, largest);
    if (err) return err;
    if (largest <= kListBucketRebuildRows) return Error();
    return runListScript(ctx, db,
                         "BEGIN IMMEDIATE;\nDELETE FROM entity_list_name_buckets;\n"
                         "DELETE FROM entity_list_recent_buckets;\n" +
                             buildListBucketsSQL() + "COMMIT;");
  }
  // Rebuilt in one transaction: the rows from the browse index with their
  // entities' keys and hidden flags, the counts and buckets from the rows,
  // then the triggers that keep them.
  std::string script = "BEGIN IMMEDIATE;\n";
  for (const std::string& name : present) script += "DROP TRIGGER IF EXISTS " + name + ";\n";
  script +=
      "DROP TABLE IF EXISTS entity_list_rows;\nDROP TABLE IF EXISTS entity_list_counts;\n"
      "DROP TABLE IF EXISTS entity_list_name_buckets;\n"
      "DROP TABLE IF EXISTS entity_list_recent_buckets;\n";
  script += entityListTablesScript();
  script += fmt::format(
      "INSERT INTO entity_list_rows(id, type, hidden, sort_name, created_at, updated_at)\n"
      "SELECT e.id, h.type, {}, e.sort_name, e.created_at, e.updated_at\n"
      "  FROM hydrate_index h CROSS JOIN entities e ON e.id=h.id\n"
      " WHERE h.type IN ('music.album','music.track');\n"
      "INSERT INTO entity_list_counts(type, hidden, n)\n"
      "SELECT type, hidden, COUNT(*) FROM entity_list_rows GROUP BY type, hidden;\n",
      hydrateHiddenVersionSQL("e.id"));
  script += buildListBucketsSQL();
  script += triggers;
  script += fmt::format("INSERT OR REPLACE INTO meta(key, value) VALUES ('{}', '{}');\nCOMMIT;",
                        kEntityListVersionKey, kEntityListVersion);
  return runListScript(ctx, db, script);
}

}  // namespace orvane::graph
