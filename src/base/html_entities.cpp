// HTML character references: the named references of HTML (the whole list,
// some of which stand for two code points) and the numeric forms. Feeds and
// web pages escape punctuation, quotes and accented letters with them.
#include "base/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace orvane::base {
namespace {

struct NamedEntity {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 for the names of one code point
};

constexpr NamedEntity kEntities[] = {
#include "base/html_entity_table.inc"
};
static_assert(std::is_sorted(std::begin(kEntities), std::end(kEntities),
                             [](const NamedEntity& a, const NamedEntity& b) {
                               return a.name < b.name;
                             }));

// How far past the "&" the closing ";" of a reference may stand; above the
// longest name ("CounterClockwiseContourIntegral", 31 letters) and the
// longest numeric form ("#x" and eight digits).
constexpr std::size_t kMaxReferenceSpan = 33;

}  // namespace

NamedReference LookupHTMLEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return {};
  return {it->first, it->second};
}

std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // References are short; a far semicolon belongs to other text. Only
    // the span a reference can take is searched, so text with many "&" and
    // no ";" stays linear.
    std::size_t semi = s.substr(i + 1, kMaxReferenceSpan).find(';');
    if (semi == std::string_view::npos) {
      out += s[i++];
      continue;
    }
    semi += i + 1;
    std::string_view body = s.substr(i + 1, semi - i - 1);
    NamedReference cp;
    bool ok = false;
    if (!body.empty() && body[0] == '#') {
      std::string_view digits = body.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      uint64_t v = 0;
      ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
          ok = false;
          break;
        }
        v = v * base + static_cast<uint64_t>(d);
      }
      if (ok) {
        cp.first = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                       ? 0xFFFD
                       : static_cast<char32_t>(v);
      }
    } else if (!body.empty()) {
      cp = LookupHTMLEntity(body);
      ok = cp.first != 0;
    }
    if (!ok) {
      out += s[i++];
      continue;
    }
    AppendRune(out, cp.first);
    if (cp.second != 0) AppendRune(out, cp.second);
    i = semi + 1;
  }
  return out;
}

}  // namespace orvane::base
