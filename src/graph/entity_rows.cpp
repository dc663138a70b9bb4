// The rows of entities that several facets read or write (entity_rows.h).
#include "graph/entity_rows.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// Keeps row reading free of error paths: a parse error is dropped here, so malformed text and
// empty text both give the zero time.
base::Time parseEntityTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

// The alias is pasted into the SQL as text, so it must be a constant of the program and no outside
// value. The column order has to match the offsets in scanEntityRow.
std::string entityRowColumns(std::string_view alias) {
  return fmt::format(
      "{0}.id, {0}.type, {0}.canonical_name, {0}.sort_name, {0}.description, {0}.mode_id, "
      "{0}.attrs, {0}.created_at, {0}.updated_at",
      alias);
}

// Columns are read by position, from first to first + 8. A query that selects two columns of its
// own ahead of these passes first = 2, and updated_at is then column 10.
core::Entity scanEntityRow(const sql::Row& row, int first) {
  core::Entity e;
  e.id = row.Text(first);
  e.type = row.Text(first + 1);
  e.canonicalName = row.Text(first + 2);
  e.sortName = row.Text(first + 3);
  e.description = row.Text(first + 4);
  e.modeId = row.Text(first + 5);
  std::string_view attrs = row.TextView(first + 6);
  if (!attrs.empty()) {
    // Attributes that do not decode as an object are dropped silently: the
    // row itself is still worth answering.
    auto parsed = base::ParseJson(attrs);
    // Valid JSON that is an array, such as [1,2], also leaves attrs empty.
    if (parsed && parsed->is_object()) e.attrs = std::move(parsed->get_object());
  }
  e.createdAt = parseEntityTime(row.TextView(first + 7));
  e.updatedAt = parseEntityTime(row.TextView(first + 8));
  return e;
}

// Reads from column 0, so the query must select the nine entity columns first.
base::Result<std::vector<core::Entity>> scanEntities(const base::Context& ctx, sql::Executor& db,
                                                     std::string_view query,
                                                     const sql::Args& args) {
  std::vector<core::Entity> out;
  Error err = db.Query(ctx, query, args, [&](const sql::Row& row) {
    out.push_back(scanEntityRow(row));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::optional<core::Entity>> entityByID(const base::Context& ctx, sql::Executor& db,
                                                    std::string_view id) {
  static const std::string q = fmt::format("SELECT {} FROM entities WHERE id=?", kEntityRowColumns);
  std::optional<core::Entity> out;
  Error err = db.QueryRow(ctx, q, {id}, [&](const sql::Row& row) {
    out = scanEntityRow(row);
    return Error();
  });
  // No matching row is an ordinary answer here, and out is then still nullopt.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

// The bytes are hashed as given, so two JSON texts that differ only in spacing get different
// hashes.
std::string fieldCandidateValueHash(std::string_view valueJson) {
  return base::HexLower(base::Sha256(valueJson));
}

}  // namespace orvane::graph
