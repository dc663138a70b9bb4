// The read side of the Discogs index: the SQL texts of the lookups (for
// query-plan checks and the benchmarks) and the pieces of the matching
// that tests and callers can check on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::discogsds {

struct LookupQueryText {
  std::string name;  // "matchReleases", "matchMasters", "artistByNorm", "artistByID"
  std::string sql;
  size_t args = 0;  // the arguments the text binds
};

// Every lookup's text, in this order: matchReleases (the releases of a
// title key, 400 at most, by ascending id), matchMasters (the masters of
// a title key, 200 at most, by ascending id), artistByNorm (the artist of
// a name key: one with a profile first, then the lowest id) and artistByID.
std::vector<LookupQueryText> discogsLookupStatements();

// How well a row's artist key fits the wanted one: 60 when equal, 25 when
// both have at least 3 bytes and one contains the other, else 0 (also
// when either is empty).
int artistScore(std::string_view want, std::string_view have);

// A stored list (genres, styles) split at ";"; "" gives none.
std::vector<std::string> splitCSV(std::string_view stored);

}  // namespace orvane::discogsds
