// Small helpers the household's source files share: how optional texts and
// times are stored in the household tables. Internal to the facet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/sql_helpers.h"

namespace orvane::graph::household_internal {

// Optional texts are stored as NULL when empty and read back as "".
inline base::sqlite::Arg nullIfEmpty(std::string_view s) {
  return s.empty() ? base::sqlite::Arg() : base::sqlite::Arg(s);
}

// The household's stored time: UTC with exactly nine fractional digits, so
// that text order is time order.
inline std::string formatStamp(const base::Time& t) { return base::FormatNineTime(t); }

// A stored time read back; the zero time when it does not parse.
inline base::Time parseStamp(std::string_view text) { return parseGraphTime(text); }

}  // namespace orvane::graph::household_internal

namespace orvane::graph::household_internal {

// The library-scope statement for a root set of n bound identifiers: rows of
// (root, library) for every present file the roots reach.
std::string libraryScopeSQL(int n);

}  // namespace orvane::graph::household_internal
