#include "tray/version.h"

#include <charconv>
#include <string>

#include "tray/text.h"

namespace orvane::tray {

std::optional<std::vector<uint64_t>> ParseStagedVersion(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::optional<std::vector<uint64_t>> ParseReleaseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view digits = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    parts.push_back(static_cast<uint64_t>(value));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool isReleaseVersion(std::string_view text) { return ParseReleaseVersion(text).has_value(); }

int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace orvane::tray
