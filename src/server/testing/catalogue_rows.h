// Reading a catalogue's rows in tests: the first row of a query as one
// line of text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"

namespace orvane::server::testing {

// The first row of q on the catalogue's writer pool, its columns joined by
// "|" (NULL as "NULL"); "<no row>" when there is none. A query error fails
// the test.
inline std::string firstRowLine(graph::Store& store, std::string_view q,
                                const base::sqlite::Args& args = {}) {
  std::string line = "<no row>";
  base::Error err =
      store.DB().Query(base::Context::Background(), q, args, [&](const base::sqlite::Row& row) {
        if (line != "<no row>") return base::Error();
        line.clear();
        for (int i = 0; i < row.ColumnCount(); ++i) {
          if (i) line += "|";
          line += row.IsNull(i) ? "NULL" : row.Text(i);
        }
        return base::Error();
      });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return line;
}

}  // namespace orvane::server::testing
