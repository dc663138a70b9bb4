/*
 * Asks SQLite how it would run a statement, after working out from the statement's text how many
 * arguments to pass with it.
 */
#include "graph/testing/query_plan.h"

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>

namespace orvane::graph {

base::Result<std::string> QueryPlanUnbound(const base::Context& ctx, base::sqlite::Executor& db,
                                           std::string_view q) {
  static const std::regex param(R"(\?(\d+))");
  const std::string text(q);
  int numbered = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), param);
       it != std::sregex_iterator(); ++it) {
    numbered = std::max(numbered, std::stoi((*it)[1].str()));
  }
  // A text with "?1" and "?3" gives 3 arguments even though "?2" is absent; "a=? AND b=?" gives 2.
  const auto params =
      static_cast<std::size_t>(numbered > 0 ? numbered : std::count(text.begin(), text.end(), '?'));
  std::string plan;
  base::Error err = db.Query(ctx, "EXPLAIN QUERY PLAN " + text, base::sqlite::Args(params),
                             [&](const base::sqlite::Row& row) {
                               // Column 3 of an EXPLAIN QUERY PLAN row is its readable detail.
                               plan += row.Text(3) + "\n";
                               return base::Error();
                             });
  if (err) return err;
  return plan;
}

}  // namespace orvane::graph
