// The living home's text forms: default texts, elapsed times, titles and
// subtitles.
#include "server/home/living_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::server::home {
namespace {

// Go's shortest "%v" of a double: the shortest digits that read back to
// the value, in plain decimal form unless the exponent is below -4 or at
// least 6.
std::string shortestDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  const size_t e = text.find('e');
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // to_chars writes at least two exponent digits, as Go does.
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The default text of an attribute, trimmed; nullopt-like empty when it is
// empty or "<nil>" (a missing attribute or null).
std::string shownAttr(const core::Entity& e, std::string_view key) {
  const std::string text = livingDefaultText(e.attrs.if_contains(key));
  const std::string_view t = base::TrimSpace(text);
  if (t == "<nil>") return {};
  return std::string(t);
}

}  // namespace

std::string livingDefaultText(const base::JsonValue* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return shortestDouble(v->get_double());
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_array()) {
    std::string out = "[";
    bool first = true;
    for (const base::JsonValue& el : v->get_array()) {
      if (!first) out += ' ';
      first = false;
      out += livingDefaultText(&el);
    }
    return out + "]";
  }
  // An object: Go prints a map with its keys in order.
  const base::JsonObject& obj = v->get_object();
  std::vector<std::pair<std::string_view, const base::JsonValue*>> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.emplace_back(std::string_view(kv.key()), &kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += livingDefaultText(value);
  }
  return out + "]";
}

double livingNumber(const core::Entity& e, std::string_view key) {
  const base::JsonValue* v = e.attrs.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

double livingHours(base::Duration d) {
  const int64_t ns = d.count();
  constexpr int64_t kHour = int64_t{3600} * 1000 * 1000 * 1000;
  return static_cast<double>(ns / kHour) +
         static_cast<double>(ns % kHour) / static_cast<double>(kHour);
}

std::string livingAgo(base::Duration d) {
  const auto days = static_cast<int64_t>(livingHours(d) / 24);
  if (days <= 0) return "today";
  if (days < 7) return fmt::format("{}d ago", days);
  if (days >= 60) return fmt::format("{}mo ago", days / 30);
  return fmt::format("{}w ago", days / 7);
}

std::string livingEntityTitle(const core::Entity& e) {
  for (std::string_view key : {"title", "name"}) {
    std::string t = shownAttr(e, key);
    if (!t.empty()) return t;
  }
  return e.canonicalName;
}

std::string livingSubtitle(base::Time last, LivingRanking kind, base::Time now,
                           const core::Entity& e) {
  if (kind == LivingRanking::kRediscover && !last.IsZero()) {
    return "Last played " + livingAgo(now.Sub(last));
  }
  if (kind == LivingRanking::kTopRated) {
    const double rating = livingNumber(e, "rating");
    if (rating > 0) {
      // snprintf rounds the exact binary value, ties to even.
      char buf[64];
      std::snprintf(buf, sizeof(buf), "\u2605 %.1f", rating);
      std::string out = buf;
      const double year = livingNumber(e, "year");
      // Clamped so that an absurd year cannot overflow the conversion.
      if (year > 0) out += fmt::format(" \u00b7 {}", static_cast<int64_t>(std::min(year, 9e18)));
      return out;
    }
  }
  for (std::string_view key : {"albumArtist", "artist", "year", "studio"}) {
    std::string t = shownAttr(e, key);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace orvane::server::home
