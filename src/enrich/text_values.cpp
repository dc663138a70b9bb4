// De-duplicated name lists, years and ratings from free text.
#include "enrich/text_values.h"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "base/text.h"

namespace orvane::enrich {

// Duplicates are judged by the folded keys in seen, while out gets the trimmed spelling: "Drama"
// and "  drama " share a key, so only "Drama" is kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& v : values) {
    const std::string_view t = base::TrimSpace(v);
    if (t.empty()) continue;
    if (!seen.insert(base::ToLowerSimple(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

namespace {

// A leading "+" is a sign from_chars does not take; a second sign after it
// is still refused.
std::string_view dropPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

int64_t parseYear(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The cut to four bytes comes before the sign is dropped, so a sign uses up one of them: "+2010"
  // becomes "+201" and gives 201.
  t = dropPlus(t.substr(0, 4));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reads "20x1" as 20 without an error; only the comparison of end refuses it.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return v < 1 ? 0 : v;
}

double parseRating(std::string_view value, std::string_view ownText) {
  std::string_view t = base::TrimSpace(value);
  // ownText stands in for a blank value only: "NR" with an ownText of "8" still gives 0.
  if (t.empty()) t = base::TrimSpace(ownText);
  if (t.empty()) return 0;
  t = dropPlus(t);
  double v = 0;
  const auto [end, ec] =
      std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars accepts "inf" and "nan", hence the isfinite test; "1e400" fails through ec.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace orvane::enrich
