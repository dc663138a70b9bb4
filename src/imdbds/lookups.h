// The SQL texts of the IMDb index lookups, for query-plan checks (the
// benchmarks print EXPLAIN QUERY PLAN of each on a full-size index).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::imdbds {

struct LookupQueryText {
  std::string name;  // "titleByTconst", "matchMovie", "akasMovie", ...
  std::string sql;
  size_t args = 0;  // how many "?" the text binds
};

// Every lookup's text: titleByTconst, matchMovie, matchSeries, akasMovie,
// akasSeries, episode, episodeByTitle, credits.
std::vector<LookupQueryText> LookupQueryTexts();

}  // namespace orvane::imdbds
