// A problem a diagnostics collection met: every step records what went
// wrong as a finding and goes on, and the findings are sorted once at the
// end of the collection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::supportdiag {

struct Finding {
  std::string severity;   // "error", "warning" or "info"
  std::string code;       // a dotted lower-case identifier, e.g. "library.folder_unreachable"
  std::string message;    // a sentence or an error text
  int64_t count = 0;      // omitted from JSON when 0
  std::string libraryId;  // omitted from JSON when empty
};

// Stable sort by severity rank (error, warning, info, then any other
// text), then code, then library id, both in byte order; findings equal in
// all three keep the order in which they were added.
void sortFindings(std::vector<Finding>& findings);

}  // namespace orvane::supportdiag
