// Raw tag map helpers shared by the folder modes.
#include "mode/scanframe/tags.h"

#include <vector>

#include "base/text.h"

namespace orvane::mode::scanframe {

std::string NormalizeTagKey(std::string_view key) {
  std::string lower = base::ToLowerSimple(base::TrimSpace(key));
  std::string out;
  for (char c : lower) {
    if (c != ' ' && c != '_' && c != '-') out += c;
  }
  return out;
}

std::string FirstRawTag(const std::map<std::string, std::string>& raw,
                        std::initializer_list<std::string_view> keys) {
  std::vector<std::string> wanted;
  for (std::string_view k : keys) wanted.push_back(NormalizeTagKey(k));
  // The map is ordered by key, so the choice among several carriers is
  // deterministic.
  for (const auto& [key, value] : raw) {
    std::string nk = NormalizeTagKey(key);
    bool match = false;
    for (const std::string& w : wanted) match = match || nk == w;
    if (!match) continue;
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace orvane::mode::scanframe
