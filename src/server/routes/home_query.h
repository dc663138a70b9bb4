// The query values of the home rail, listening and station routes: numbers
// and the mode that narrows the played rails to one mode's entity types.
//
// Thread safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace orvane::server::routes {

// The first value of the query key read as a run of ASCII decimal digits
// ("05" reads 5). An absent key, an empty first value, any other character
// anywhere (a sign, a blank, a letter) or a number above the largest signed
// 32-bit value gives fallback. The store reads apply their own bounds to
// what is accepted.
int32_t homeQueryNumber(const http::Request& r, std::string_view key, int32_t fallback);

// The played rails' type filter from the query value `mode`.
struct HomeModeFilter {
  // The mode was not a mode name: the played rails hold no item.
  bool matchesNothing = false;
  // The entity type prefix, the mode followed by a dot; empty (with
  // matchesNothing false) for every type.
  std::string prefix;
};

// The filter of a mode value: trimmed of blanks, empty gives every type; a
// mode of at most 32 bytes, each a lower-case ASCII letter, a digit, "_" or
// "-", gives its prefix; anything else (e.g. "mus%") matches nothing.
HomeModeFilter homeModeFilter(std::string_view mode);

}  // namespace orvane::server::routes
