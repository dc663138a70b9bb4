// The read side of the Discogs index: the SQL texts of the lookups (for
// query-plan checks and the benchmarks) and the pieces of the matching
// that tests and callers can check on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dumpingest/refstore.h"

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

using dumpingest::artistScore;
// A stored list (genres, styles) split at ";"; "" gives none.
inline std::vector<std::string> splitCSV(std::string_view stored) {
  return dumpingest::splitStoredList(stored);
}

}  // namespace orvane::discogsds
