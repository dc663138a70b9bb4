// Reading a catalogue's rows as text in tests, and the dump of every table
// that before/after tests compare.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph::testing {

// Each row of q, its columns joined by "|" (NULL as "NULL"). A query error
// fails the test.
inline std::vector<std::string> RowLines(base::sqlite::Pool& db, const base::Context& ctx,
                                         std::string_view q, const base::sqlite::Args& args = {}) {
  std::vector<std::string> out;
  base::Error err = db.Query(ctx, q, args, [&](const base::sqlite::Row& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      if (i) line += "|";
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    out.push_back(std::move(line));
    return base::Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return out;
}

// Every table's rows as RowLines, sorted, by table name.
using TableDump = std::map<std::string, std::vector<std::string>>;

inline TableDump DumpTables(base::sqlite::Pool& db, const base::Context& ctx) {
  TableDump out;
  for (const std::string& table :
       RowLines(db, ctx,
                "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name")) {
    std::vector<std::string> lines = RowLines(db, ctx, "SELECT * FROM \"" + table + "\"");
    std::sort(lines.begin(), lines.end());
    out[table] = std::move(lines);
  }
  return out;
}

}  // namespace orvane::graph::testing
