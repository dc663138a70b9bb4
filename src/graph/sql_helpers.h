// Small helpers every catalogue query uses: bound-parameter lists,
// identifier lists cleaned before they are sent to SQLite, and a
// statement's error.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"

namespace orvane::graph {

// "?" repeated n times and joined by "," ("?,?,?" for 3); "" for n <= 0.
// Every IN list is built with it: values are bound, never spliced.
std::string placeholders(int n);

// A list of texts as one JSON array, the bound form of a list that a
// statement reads with json_each(?): one parameter, whatever its length.
std::string jsonTextList(std::span<const std::string> texts);
std::string jsonTextList(std::span<const std::string_view> texts);
// Pairs of texts as a JSON array of two-member arrays (j.value->>0 and
// j.value->>1 in json_each).
std::string jsonTextPairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Each entry trimmed of white space; blank entries and repeats (after
// trimming) dropped; first-seen order kept.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values);
// The same rule, under the name the graph walk and the scan writer use.
inline std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& values) {
  return uniqueNonEmpty(values);
}

// The error of a statement's run; no error when it ran.
inline base::Error execError(const base::Result<base::sqlite::ExecResult>& r) {
  return r ? base::Error() : r.error();
}

// A stored time: RFC 3339 with nine fractional digits, else with any
// fraction or none; anything else gives the zero time. Never fails.
base::Time parseGraphTime(std::string_view text);

}  // namespace orvane::graph
