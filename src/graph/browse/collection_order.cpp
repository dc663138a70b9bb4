/*
 * Turns order keys into ORDER BY text and creates the indexes behind the "known_for" order.
 * orderExpr and entityListOrderExpr trim the key, drop one leading "-" and try the fixed keys
 * first; what entityListOrderExpr does not recognise goes on to orderExpr, and from there to
 * compileAttr. A refusal by compileAttr surfaces as an error only to its direct callers, since
 * orderExpr replaces it with the sort_name order. Both order functions share
 * stableShuffleOrderExpr, which reduces a seed to a number before any SQL is written.
 */
#include "graph/browse/collection_order.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"

namespace orvane::graph {

namespace {

// Entries are returned verbatim as SQL, so adding one opens that column to callers' order keys.
constexpr std::array<std::string_view, 5> kEntityColumns = {"type", "canonical_name", "sort_name",
                                                            "mode_id", "description"};

const RE2& AttrKeyPattern() {
  // The "+" refuses an empty key, and no admitted character can close the quoted JSON path in
  // compileAttr or add a step to it.
  static const RE2 re("^[A-Za-z0-9_]+$");
  return re;
}

const RE2& ShuffleSeedPattern() {
  static const RE2 re("^[A-Za-z0-9_.:-]{0,80}$");
  return re;
}

// 32-bit FNV-1a; the multiplication wraps modulo 2^32 by unsigned arithmetic. Changing the hash
// would reorder existing shuffles, because the rotation is derived from it.
uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// A missing attribute counts as 0, so the score is not NULL for want of one: popularity 1 with
// playCount 1 gives 1 + 3 * 1 = 4. entityListOrderExpr spells out the same formula with qualified
// columns, so the two must change together.
const std::string_view kKnownForScoreSQL =
    "(COALESCE(CAST(json_extract(attrs, '$.popularity') AS REAL), 0) + 3 * "
    "COALESCE(CAST(json_extract(attrs, '$.playCount') AS INTEGER), 0))";

base::Error migrateKnownForOrder(base::sqlite::Pool& db) {
  const base::Context ctx = base::Context::Background();
  // A catalogue that keeps planner statistics gets them for the new indexes
  // at once: without them the planner takes an index it knows nothing of
  // for any query that filters by type alone, and sorts the whole type
  // where the (type, sort_name) index would have walked to its limit.
  int64_t missing = 0;
  int64_t stats = 0;
  base::Error err = db.QueryRow(
      ctx,
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
      "('idx_entities_type_known_for','idx_entities_known_for')), (SELECT COUNT(*) FROM "
      "sqlite_master WHERE type='table' AND name='sqlite_stat1')",
      {}, [&](const base::sqlite::Row& r) {
        // 2 is the number of index names in the query; with one present, missing is 1 and IF NOT
        // EXISTS skips that one below.
        missing = 2 - r.Int(0);
        stats = r.Int(1);
        return base::Error();
      });
  if (err) return err;
  if (missing == 0) return base::Error();
  std::vector<std::string> stmts = {
      fmt::format("CREATE INDEX IF NOT EXISTS idx_entities_type_known_for "
                  "ON entities(type, {} DESC, id)",
                  kKnownForScoreSQL),
      fmt::format("CREATE INDEX IF NOT EXISTS idx_entities_known_for ON entities({} DESC, id)",
                  kKnownForScoreSQL)};
  if (stats > 0) {
    stmts.emplace_back("ANALYZE idx_entities_type_known_for");
    stmts.emplace_back("ANALYZE idx_entities_known_for");
  }
  for (const std::string& stmt : stmts) {
    auto r = db.Exec(ctx, stmt);
    if (!r) return r.error();
  }
  return base::Error();
}

base::Result<std::string> compileAttr(std::string_view attr) {
  std::string_view name = base::TrimSpace(attr);
  if (name.empty()) return base::Error::New("collections: empty attr");
  constexpr std::string_view kAttrsPrefix = "attrs.";
  if (name.starts_with(kAttrsPrefix)) {
    std::string_view key = name.substr(kAttrsPrefix.size());
    if (!RE2::FullMatch(key, AttrKeyPattern())) {
      return base::errorf("collections: invalid attr key {}", base::Quote(key));
    }
    return fmt::format("json_extract(attrs, '$.{}')", key);
  }
  for (std::string_view col : kEntityColumns) {
    // The whole name must match, case included, so "Type" or "sort_name; x" is refused.
    if (name == col) return std::string(col);
  }
  return base::errorf("collections: attr {} is not a column or attrs.<key>", base::Quote(name));
}

std::string orderExpr(std::string_view rawKey) {
  std::string_view key = base::TrimSpace(rawKey);
  // Only the column and attribute branch at the end reads desc; the fixed keys keep their own
  // directions.
  bool desc = false;
  if (key.starts_with('-')) {
    desc = true;
    key.remove_prefix(1);
  }
  if (key.empty()) return "sort_name ASC";
  if (key == "updated") return "updated_at DESC, created_at DESC, id DESC";
  if (key == "recent") return "created_at DESC, updated_at DESC, id DESC";
  if (key == "known_for") return std::string(kKnownForScoreSQL) + " DESC, id ASC";
  if (key.starts_with("shuffle")) return stableShuffleOrderExpr(key, "id");
  auto expr = compileAttr(key);
  // The direction is lost along with the key: "--type" leaves "-type", which is no column, and
  // gives "sort_name ASC".
  if (!expr) return "sort_name ASC";
  return *expr + (desc ? " DESC" : " ASC");
}

std::string stableShuffleOrderExpr(std::string_view key, std::string_view idColumn) {
  std::string_view seed;
  constexpr std::string_view kSeedPrefix = "shuffle:";
  if (key.starts_with(kSeedPrefix)) {
    seed = key.substr(kSeedPrefix.size());
  } else if (key == "shuffle") {
    seed = "default";
  } else {
    seed = key;
  }
  if (!RE2::FullMatch(seed, ShuffleSeedPattern())) seed = "default";
  // k lies between 0 and 31, so there are at most 32 different shuffles. With k = 0 the id is
  // unchanged, as is an id of k characters or fewer, whose first part is empty.
  const uint32_t k = Fnv1a32(seed) % 32;
  // The identifier column is one of our own fixed names, never caller text.
  return fmt::format("substr({},{}) || substr({},1,{}), {} ASC", idColumn, k + 1, idColumn, k,
                     idColumn);
}

std::string entityListOrderExpr(std::string_view orderKey) {
  std::string_view raw = base::TrimSpace(orderKey);
  std::string_view key = raw;
  if (key.starts_with('-')) key.remove_prefix(1);
  // listOrderPageSQL uses this text and the "recent" one to sort a page whose ids it picked by the
  // same columns; a change here alone would cut pages in one order and show them in another.
  if (key.empty()) return "entities.sort_name COLLATE NOCASE ASC, entities.id ASC";
  if (key == "recent") {
    return "entities.created_at DESC, entities.updated_at DESC, entities.id DESC";
  }
  if (key == "updated") {
    return "entities.updated_at DESC, entities.created_at DESC, entities.id DESC";
  }
  if (key == "known_for") {
    // The play-event triggers keep attrs.playCount equal to the counted
    // events, so no row counts them again.
    return "(COALESCE(CAST(json_extract(entities.attrs, '$.popularity') AS REAL), 0) + 3 * "
           "COALESCE(CAST(json_extract(entities.attrs, '$.playCount') AS INTEGER), 0)) DESC, "
           "entities.id ASC";
  }
  if (key.starts_with("shuffle")) return stableShuffleOrderExpr(key, "entities.id");
  // Columns and attributes of the collection order; the text keeps its "-".
  return orderExpr(raw);
}

}  // namespace orvane::graph
