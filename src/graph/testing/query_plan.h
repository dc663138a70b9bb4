// The query plan of a statement, for tests that check which indexes a read
// uses.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// EXPLAIN QUERY PLAN of q on db, one detail per line, with every parameter
// unbound (NULL) so that the plan does not depend on values. The parameters
// are counted as the largest "?N", else as the "?" marks.
base::Result<std::string> QueryPlanUnbound(const base::Context& ctx, base::sqlite::Executor& db,
                                           std::string_view q);

}  // namespace orvane::graph
