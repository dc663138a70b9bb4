// Field selectors of the declarative providers; see provider_fields.h.
#include "server/plugins/provider_fields.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace orvane::server::plugins {
namespace {

// The byte length of the UTF-8 sequence that starts at text[pos] (1 for a
// byte that starts none), so that an empty match moves on by one character.
std::size_t fieldsRuneWidth(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t want = 1;
  if (c >= 0xF0 && c < 0xF8) {
    want = 4;
  } else if (c >= 0xE0) {
    want = 3;
  } else if (c >= 0xC0) {
    want = 2;
  }
  if (want == 1 || pos + want > text.size()) return 1;
  for (std::size_t i = 1; i < want; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return want;
}

// The first capture group of every non-overlapping match of re in text,
// trimmed; an empty match right after a previous match is not counted.
void fieldsRegexGroups(const re2::RE2& re, std::string_view text,
                       std::vector<base::JsonValue>& out) {
  if (re.NumberOfCapturingGroups() < 1) return;
  const re2::StringPiece in(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  while (pos <= text.size()) {
    if (!re.Match(in, pos, text.size(), RE2::UNANCHORED, groups, 2)) break;
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: taken unless it abuts the match before it; the
      // next search starts one character further.
      if (static_cast<std::ptrdiff_t>(start) == prevEnd) accept = false;
      pos += pos < text.size() ? fieldsRuneWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    prevEnd = static_cast<std::ptrdiff_t>(end);
    if (accept) {
      const std::string_view g = groups[1].data()
                                     ? std::string_view(groups[1].data(), groups[1].size())
                                     : std::string_view();
      out.emplace_back(boost::json::string_view(base::TrimSpace(g)));
    }
  }
}

// A number in its shortest round-trip digits: plain for a decimal exponent
// from -4 up to 4, else in exponent form ("1e+06", "1.5e-05").
std::string fieldsNumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  const char* expBegin = sci.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 5) return std::string(sci);
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, intLen);
  out += '.';
  out += digits.substr(intLen);
  return out;
}

double fieldsNumber(const base::JsonValue& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// A text that, trimmed, is a decimal integer with an optional sign.
std::optional<int64_t> fieldsParseInt(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// A text that, trimmed, reads whole as a 64-bit floating-point number.
std::optional<double> fieldsParseFloat(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// The text member key of obj into out; a member of another type fails.
base::Error fieldsText(const base::JsonObject& obj, std::string_view key, std::string& out) {
  return base::ReadMember(obj, key, out);
}

void fieldsAppendTexts(const base::JsonValue& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) fieldsAppendTexts(e, out);
    return;
  }
  std::string t = textForm(v);
  std::string_view trimmed = base::TrimSpace(t);
  if (trimmed.empty() || trimmed == "<nil>") return;
  out.emplace_back(trimmed);
}

}  // namespace

base::Error ReadJSON(const base::JsonValue& v, FieldSelector& out) {
  if (!v.is_object())
    return base::Error::New("json: cannot decode field selector from a non-object");
  const base::JsonObject obj = base::FoldMemberNames(
      v.get_object(), {"const", "jsonPath", "jsonLdPath", "meta", "css", "regex", "split"});
  if (auto it = obj.find("const"); it != obj.end() && !it->value().is_null()) {
    out.constant = it->value();
  }
  for (auto [key, field] : {std::pair{"jsonPath", &out.jsonPath},
                            {"jsonLdPath", &out.jsonLdPath},
                            {"meta", &out.meta},
                            {"css", &out.css},
                            {"regex", &out.regex},
                            {"split", &out.split}}) {
    if (auto err = fieldsText(obj, key, *field)) return err;
  }
  compileSelector(out);
  return base::Error();
}

void compileSelector(FieldSelector& sel) {
  sel.compiledRegex.reset();
  if (sel.regex.empty()) return;
  RE2::Options opts;
  opts.set_max_mem(1 << 20);
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(sel.regex, opts);
  if (re->ok()) sel.compiledRegex = std::move(re);
}

std::vector<base::JsonValue> evalJSONPath(const base::JsonValue& v, std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty() || p == "$") return {v};
  if (p.starts_with("$.")) p.remove_prefix(2);
  // Pointers into v: the values are copied once, at the end.
  std::vector<const base::JsonValue*> cur{&v};
  while (true) {
    const std::size_t dot = p.find('.');
    std::string_view seg = p.substr(0, dot);
    if (!seg.empty()) {
      bool expand = false;
      if (seg.ends_with("[*]")) {
        expand = true;
        seg.remove_suffix(3);
      }
      std::vector<const base::JsonValue*> next;
      for (const base::JsonValue* item : cur) {
        if (seg == "*") {
          if (!item->is_array()) continue;
          for (const auto& e : item->get_array()) next.push_back(&e);
          continue;
        }
        if (!item->is_object()) continue;
        const auto& obj = item->get_object();
        auto it = obj.find(boost::json::string_view(seg.data(), seg.size()));
        if (it == obj.end()) continue;
        if (!expand) {
          next.push_back(&it->value());
        } else if (it->value().is_array()) {
          for (const auto& e : it->value().get_array()) next.push_back(&e);
        }
      }
      cur = std::move(next);
    }
    if (dot == std::string_view::npos) break;
    p.remove_prefix(dot + 1);
  }
  std::vector<base::JsonValue> out;
  out.reserve(cur.size());
  for (const base::JsonValue* item : cur) out.push_back(*item);
  return out;
}

std::string cssText(const ProviderHTML& html, std::string_view selector) {
  const std::string sel = base::ToLowerSimple(base::TrimSpace(selector));
  if (sel == "title") return html.title;
  if (!sel.starts_with("meta[")) return "";
  for (std::string_view key : {"property=", "name=", "itemprop="}) {
    const std::size_t at = sel.find(key);
    if (at == std::string::npos) continue;
    std::string_view name = std::string_view(sel).substr(at + key.size());
    constexpr std::string_view kStrip = " \"'\\]";
    const std::size_t first = name.find_first_not_of(kStrip);
    if (first == std::string_view::npos) return "";
    name = name.substr(first, name.find_last_not_of(kStrip) - first + 1);
    auto it = html.meta.find(base::ToLowerSimple(name));
    return it == html.meta.end() ? "" : it->second;
  }
  return "";
}

std::vector<base::JsonValue> extractField(const ProviderDocument& doc, const FieldSelector& sel) {
  std::vector<base::JsonValue> out;
  if (sel.constant && !sel.constant->is_null()) out.push_back(*sel.constant);
  if (!sel.jsonPath.empty() && doc.json) {
    auto part = evalJSONPath(*doc.json, sel.jsonPath);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  if (doc.html) {
    if (!sel.jsonLdPath.empty()) {
      for (const auto& obj : doc.html->jsonLD) {
        // evalJSONPath takes a value; the object is wrapped once per object.
        auto part = evalJSONPath(base::JsonValue(obj), sel.jsonLdPath);
        out.insert(out.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
      }
    }
    if (!sel.meta.empty()) {
      auto it = doc.html->meta.find(base::ToLowerSimple(sel.meta));
      if (it != doc.html->meta.end() && !it->second.empty()) {
        out.emplace_back(boost::json::string_view(it->second));
      }
    }
    if (!sel.css.empty()) {
      std::string text = cssText(*doc.html, sel.css);
      if (!text.empty()) out.emplace_back(boost::json::string_view(text));
    }
  }
  if (sel.compiledRegex) fieldsRegexGroups(*sel.compiledRegex, doc.raw, out);
  if (!sel.split.empty()) {
    std::vector<base::JsonValue> parts;
    for (const auto& v : out) {
      const std::string text = textForm(v);
      std::string_view rest = text;
      while (true) {
        const std::size_t at = rest.find(sel.split);
        std::string_view part = base::TrimSpace(rest.substr(0, at));
        if (!part.empty()) parts.emplace_back(boost::json::string_view(part));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + sel.split.size());
      }
    }
    out = std::move(parts);
  }
  return out;
}

std::string textForm(const base::JsonValue& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return fieldsNumberText(fieldsNumber(v));
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::null:
      return "<nil>";
    default: {
      base::JsonWriter w(false);
      w.ValueOrdered(v);
      return w.Take();
    }
  }
}

std::string firstString(const std::vector<base::JsonValue>& values) {
  for (const auto& v : values) {
    if (v.is_string()) {
      std::string_view t = base::TrimSpace(std::string_view(v.get_string()));
      if (!t.empty()) return std::string(t);
      continue;
    }
    const std::string text = textForm(v);
    std::string_view t = base::TrimSpace(text);
    if (!t.empty() && t != "<nil>") return std::string(t);
  }
  return "";
}

int64_t firstInt(const std::vector<base::JsonValue>& values) {
  for (const auto& v : values) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
      const uint64_t u = v.get_uint64();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    if (v.is_double()) {
      const double d = std::trunc(v.get_double());
      // Saturated: a cast of a value out of range is undefined.
      if (d >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    if (v.is_string()) {
      if (auto n = fieldsParseInt(std::string_view(v.get_string()))) return *n;
    }
  }
  return 0;
}

double firstFloat(const std::vector<base::JsonValue>& values) {
  for (const auto& v : values) {
    if (v.is_number()) return fieldsNumber(v);
    if (v.is_string()) {
      if (auto d = fieldsParseFloat(std::string_view(v.get_string()))) return *d;
    }
  }
  return 0;
}

std::vector<std::string> stringSlice(const std::vector<base::JsonValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) fieldsAppendTexts(v, out);
  return out;
}

bool resultHasData(const enrich::Result* result) {
  if (!result) return false;
  const enrich::Result& r = *result;
  return !base::TrimSpace(r.overview).empty() || r.year != 0 || r.rating != 0 ||
         !r.genres.empty() || !r.labels.empty() || !r.studios.empty() || !r.externalLinks.empty() ||
         !r.attrs.empty() || !r.artworkPaths.empty() || !r.externalIds.empty() ||
         !r.people.empty() || !r.texts.empty();
}

}  // namespace orvane::server::plugins
