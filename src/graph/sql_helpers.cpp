#include "graph/sql_helpers.h"

#include <unordered_set>

#include "base/text.h"

namespace orvane::graph {

std::string placeholders(int n) {
  if (n <= 0) return "";
  std::string out;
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
  if (auto t = base::ParseRFC3339Nine(text)) return *t;
  if (auto t = base::ParseRFC3339(text)) return *t;
  return base::Time();
}

}  // namespace orvane::graph
