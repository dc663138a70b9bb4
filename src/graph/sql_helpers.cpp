/*
 * Encodes lists as parameters for SQLite, either as question marks or as one JSON text, cleans
 * identifier lists and parses stored times. Both jsonTextList overloads go through one template,
 * so strings and views encode alike, and the JSON writer does the quoting.
 */
#include "graph/sql_helpers.h"

#include <unordered_set>

#include "base/json.h"
#include "base/text.h"

namespace orvane::graph {

namespace {
namespace sqlh_detail {

template <typename Text>
std::string textList(std::span<const Text> texts) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Text& t : texts) w.String(t);
  w.EndArray();
  return w.Take();
}

}  // namespace sqlh_detail
}  // namespace

std::string jsonTextList(std::span<const std::string> texts) {
  return sqlh_detail::textList(texts);
}

std::string jsonTextList(std::span<const std::string_view> texts) {
  return sqlh_detail::textList(texts);
}

std::string jsonTextPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& [first, second] : pairs) {
    w.BeginArray();
    w.String(first);
    w.String(second);
    w.EndArray();
  }
  w.EndArray();
  return w.Take();
}

std::string placeholders(int n) {
  if (n <= 0) return "";
  std::string out;
  // n marks and n - 1 commas: 5 characters for 3. The early return keeps this unsigned sum from
  // wrapping at 0.
  out.reserve(static_cast<std::size_t>(n) * 2 - 1);
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // The views point into values, which is not changed here, so they stay valid while out is
  // filled.
  std::unordered_set<std::string_view> seen;
  seen.reserve(values.size());
  for (const auto& v : values) {
    std::string_view t = base::TrimSpace(v);
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

base::Time parseGraphTime(std::string_view text) {
  // Text that fails the strict nine-digit form gets a second try with the looser parser.
  if (auto t = base::ParseRFC3339Nine(text)) return *t;
  if (auto t = base::ParseRFC3339(text)) return *t;
  return base::Time();
}

}  // namespace orvane::graph
