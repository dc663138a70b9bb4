// Reading web pages and schema.org values; see schema.h.
#include "enrich/schema.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/html_entities.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/provider_helpers.h"
#include "enrich/text_values.h"

namespace orvane::enrich {
namespace {

// The type may sit among other attributes but must be quoted. The lazy group ends at the first
// closing tag, so two blocks on a page are not taken as one, and the dot also matches line breaks.
const RE2& ldScript() {
  // Compiled on first use and kept for the life of the process; initialising a function's static
  // is thread-safe, so concurrent first callers share one pattern.
  static const RE2* re = compilePagePattern(
      R"re((?is)<script\b[^>]*?\stype\s*=\s*(?:"application/ld\+json"|'application/ld\+json')[^>]*>(.*?)</script\s*>)re");
  return *re;
}

const RE2& metaTag() {
  static const RE2* re = compilePagePattern(R"re((?is)<meta\b([^>]*)>)re");
  return *re;
}

// Matches only quoted values. The quotes are part of the second group, and parseHTMLAttrs strips
// them.
const RE2& htmlAttr() {
  static const RE2* re = compilePagePattern(R"re(([A-Za-z_:.\-]+)\s*=\s*("[^"]*"|'[^']*'))re");
  return *re;
}

const RE2& titleTag() {
  static const RE2* re = compilePagePattern(R"re((?is)<title\b[^>]*>(.*?)</title>)re");
  return *re;
}

const RE2& anyTag() {
  static const RE2* re = compilePagePattern(R"re((?s)<[^>]+>)re");
  return *re;
}

// The view points into the text that was searched, so that text must outlive it.
std::string_view view(re2::StringPiece s) { return {s.data(), s.size()}; }

bool isImageObject(const base::JsonValue& v) {
  return v.is_object() && schemaHasType(v.as_object(), {"ImageObject"});
}

// The members an object's text comes from, in order: a thing is named by
// its name, a picture by its address.
constexpr std::string_view kNameFirst[] = {"name", "url", "@id", "contentUrl"};
// The same members in an order that puts addresses ahead of the name, so that a caption is used
// only when no address is given.
constexpr std::string_view kAddressFirst[] = {"contentUrl", "url", "@id", "name"};

// Declared ahead because it and objectString call each other; each round goes one level deeper
// into the value.
std::string valueString(const base::JsonValue& v, bool addressFirst);

// Writes whole numbers without a fraction: 1995.0 becomes 1995, while 8.3 stays 8.3. Integers take
// their own paths, so large ones are not rounded through a double.
std::string numberText(const base::JsonValue& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  const double d = v.get_double();
  if (!std::isfinite(d)) return "";
  // The bound lies just under the largest int64_t, about 9.22e18; converting a double beyond that
  // range would be undefined. Larger whole values go to the fixed format below.
  if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buf[400];  // the longest fixed form of a double is some 330 bytes
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  // to_chars writes no terminating zero, so the length comes from end.
  return std::string(buf, end);
}

// Takes the first member that yields text, not merely the first present: with an empty name and a
// url of /a, the answer is /a.
std::string objectString(const base::JsonObject& obj, bool addressFirst) {
  for (std::string_view key : addressFirst ? kAddressFirst : kNameFirst) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    std::string s = valueString(it->value(), addressFirst);
    if (!s.empty()) return s;
  }
  return "";
}

std::string valueString(const base::JsonValue& v, bool addressFirst) {
  if (v.is_number()) return numberText(v);
  if (v.is_string()) {
    const std::string decoded = base::UnescapeHTML(std::string_view(v.get_string()));
    // Trimmed after decoding, so that a space written as an entity at either end goes too.
    return std::string(base::TrimSpace(decoded));
  }
  // A picture switches to address order by itself, and the flag is passed down, so objects nested
  // inside it are read the same way. Arrays, booleans and null fall through to the empty string.
  if (v.is_object()) return objectString(v.as_object(), addressFirst || isImageObject(v));
  return "";
}

// Arrays flatten to one list at any depth, and a single value becomes a list of one. A value
// without text gives an empty list, not a list holding an empty string.
std::vector<std::string> valueStringList(const base::JsonValue& v, bool addressFirst) {
  if (v.is_array()) {
    const auto& arr = v.get_array();
    bool allText = true;
    for (const auto& e : arr) allText = allText && e.is_string();
    std::vector<std::string> out;
    // An array of nothing but strings goes through cleanStrings as a whole; one element of another
    // type sends them all through the recursive path below.
    if (allText) {
      for (const auto& e : arr) out.emplace_back(e.get_string());
      return cleanStrings(out);
    }
    for (const auto& e : arr) {
      auto part = valueStringList(e, addressFirst);
      out.insert(out.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
    return out;
  }
  std::string s = valueString(v, addressFirst);
  if (s.empty()) return {};
  return {std::move(s)};
}

// The lower-case host of an absolute address; empty when it does not
// parse or names none.
std::string urlHost(std::string_view url) {
  auto parsed = base::Url::Parse(base::TrimSpace(url));
  if (!parsed || !parsed->HasAuthority()) return "";
  return base::AsciiLower(parsed->EncodedHost());
}

void appendMember(std::vector<std::string>& out, const base::JsonObject& obj, std::string_view name,
                  bool addressFirst) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  auto part = valueStringList(it->value(), addressFirst);
  out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}

}  // namespace

// Objects under @graph come before the object that holds them: a wrapper around A and B gives A, B
// and then the wrapper, which still contains its @graph. Empty objects and plain values give
// nothing.
std::vector<base::JsonObject> flattenJSONLD(const base::JsonValue& v) {
  std::vector<base::JsonObject> out;
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (auto it = obj.find("@graph"); it != obj.end()) out = flattenJSONLD(it->value());
    if (!obj.empty()) out.push_back(obj);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      auto part = flattenJSONLD(e);
      out.insert(out.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
  }
  return out;
}

// Names are stored in lower case so that lookups can use one spelling; when an attribute is
// repeated, the last one wins.
std::map<std::string, std::string> parseHTMLAttrs(std::string_view attrs) {
  std::map<std::string, std::string> out;
  re2::StringPiece in(attrs.data(), attrs.size());
  re2::StringPiece name, value;
  // Each match moves the input past itself, which is what ends the loop.
  while (RE2::FindAndConsume(&in, htmlAttr(), &name, &value)) {
    std::string_view v = view(value);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    out[base::AsciiLower(view(name))] = base::UnescapeHTML(v);
  }
  return out;
}

// Tries property, then name, then itemprop, and moves on when one is present but blank. A tag
// without a name or without a content attribute gives nothing.
std::optional<std::pair<std::string, std::string>> metaTagEntry(std::string_view attrText) {
  auto attrs = parseHTMLAttrs(attrText);
  std::string name;
  for (const char* key : {"property", "name", "itemprop"}) {
    auto it = attrs.find(key);
    if (it == attrs.end()) continue;
    name = std::string(base::TrimSpace(it->second));
    if (!name.empty()) break;
  }
  auto content = attrs.find("content");
  if (name.empty() || content == attrs.end()) return std::nullopt;
  return std::pair{std::move(name), std::move(content->second)};
}

// Keys are lower case and a later tag replaces an earlier one of the same name. Tags whose text is
// blank are skipped, so they cannot replace a value already found.
std::map<std::string, std::string> parseMetaTags(std::string_view html) {
  std::map<std::string, std::string> out;
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece attrText;
  while (RE2::FindAndConsume(&in, metaTag(), &attrText)) {
    auto entry = metaTagEntry(view(attrText));
    if (!entry) continue;
    const std::string decoded = base::UnescapeHTML(entry->second);
    std::string text(base::TrimSpace(decoded));
    if (text.empty()) continue;
    out[base::AsciiLower(entry->first)] = std::move(text);
  }
  return out;
}

std::string cleanHTMLText(std::string_view html) {
  std::string text(html);
  // Tags become spaces, so words separated only by a tag do not run together. This precedes the
  // decoding, or text with escaped angle brackets would be removed as if it were a tag.
  RE2::GlobalReplace(&text, anyTag(), " ");
  text = base::UnescapeHTML(text);
  std::string out;
  for (std::string_view f : base::Fields(text)) {  // U+00A0 counts as white space
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Reads meta tags, linked data and title in separate passes over the same page, so their order on
// the page does not matter. A blank or unparsable script block is skipped and the others still
// count.
StructuredPage parseStructuredPage(std::string_view page) {
  StructuredPage out;
  out.metaTags = parseMetaTags(page);
  re2::StringPiece in(page.data(), page.size());
  re2::StringPiece content;
  while (RE2::FindAndConsume(&in, ldScript(), &content)) {
    const std::string decoded = base::UnescapeHTML(view(content));
    const std::string_view json = base::TrimSpace(decoded);
    if (json.empty()) continue;
    auto parsed = base::ParseJson(json);
    if (!parsed) continue;
    auto objects = flattenJSONLD(*parsed);
    out.jsonLD.insert(out.jsonLD.end(), std::make_move_iterator(objects.begin()),
                      std::make_move_iterator(objects.end()));
  }
  re2::StringPiece title;
  // Searches the whole page again, since the script loop has consumed its own input, and takes the
  // first title.
  if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), titleTag(), &title)) {
    out.title = cleanHTMLText(view(title));
  }
  return out;
}

std::vector<std::string> schemaTypeValues(const base::JsonValue& v) {
  if (v.is_string()) return {std::string(base::TrimSpace(std::string_view(v.get_string())))};
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) continue;
    std::string_view t = base::TrimSpace(std::string_view(e.get_string()));
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Type names are compared whole and ignoring case: movie matches Movie, but MovieSeries does not.
// One match is enough when the object lists several types.
bool schemaHasType(const base::JsonObject& obj, std::initializer_list<std::string_view> types) {
  if (obj.empty() || types.size() == 0) return false;
  auto it = obj.find("@type");
  if (it == obj.end()) return false;
  for (const auto& have : schemaTypeValues(it->value())) {
    for (std::string_view want : types) {
      if (base::EqualFold(have, want)) return true;
    }
  }
  return false;
}

std::string schemaValueString(const base::JsonValue& v) { return valueString(v, false); }

std::vector<std::string> schemaValueStringList(const base::JsonValue& v) {
  return valueStringList(v, false);
}

// Values follow the order of names, not that of the object's members, and the joined list is
// cleaned once at the end.
std::vector<std::string> schemaStringList(const base::JsonObject& obj,
                                          std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (std::string_view name : names) appendMember(out, obj, name, false);
  return cleanStrings(out);
}

std::vector<std::string> schemaNamedValues(const base::JsonObject& obj, std::string_view name) {
  return schemaStringList(obj, {name});
}

std::vector<std::string> schemaImageURLs(const base::JsonObject& obj) {
  std::vector<std::string> out;
  appendMember(out, obj, "image", true);
  appendMember(out, obj, "thumbnailUrl", true);
  return cleanStrings(out);
}

// Zero stands for no usable number, so callers cannot tell it from a real zero.
double schemaFloat(const base::JsonValue& v) {
  if (v.is_number()) {
    const double d = v.to_number<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v.is_string()) return parseRating(std::string_view(v.get_string()), "");
  return 0;
}

// A member that is present but yields no year does not end the search; the next name is tried.
int64_t schemaYear(const base::JsonObject& obj, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    if (int64_t y = parseYear(schemaValueString(it->value())); y != 0) return y;
  }
  return 0;
}

// The value must be a duration text: a bare number such as 120 does not start with a p and gives
// 0.
int64_t schemaDurationMinutes(const base::JsonObject& obj) {
  auto it = obj.find("duration");
  if (it == obj.end()) return 0;
  return parseISODurationMinutes(schemaValueString(it->value()));
}

// Sums hours and minutes, and seconds above 29 add one minute: PT1H30M45S gives 60 + 30 + 1 = 91.
// Text that does not start with p, in either case, gives 0.
int64_t parseISODurationMinutes(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  if (t.empty() || t[0] != 'p') return 0;
  std::string_view rest(t);
  rest.remove_prefix(1);
  // Skips the date part, so that the m of months before the t is not read as minutes.
  if (auto pos = rest.find('t'); pos != std::string_view::npos) rest.remove_prefix(pos + 1);
  // A duration of more digits than any real one saturates instead of
  // overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 120;
  int64_t minutes = 0;
  int64_t number = 0;
  bool collecting = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      // With number at most kMax, neither the step times ten here nor the hours times 60 below can
      // overflow, even after minutes is added.
      number = std::min(kMax, number * 10 + (c - '0'));
      collecting = true;
      continue;
    }
    if (!collecting) continue;
    if (c == 'h') minutes += number * 60;
    if (c == 'm') minutes += number;
    if (c == 's' && number > 29) minutes += 1;
    minutes = std::min(minutes, kMax);
    // Reset at each unit letter, so the digits of one field do not run into the next.
    number = 0;
    collecting = false;
  }
  return minutes;
}

std::vector<Art> artFromSchemaImages(const core::ArtworkKind& kind,
                                     const std::vector<std::string>& urls, std::string_view caption,
                                     std::string_view sourceLabel) {
  std::vector<Art> out;
  for (size_t i = 0; i < urls.size(); i++) {
    std::string_view url = base::TrimSpace(urls[i]);
    if (url.empty()) continue;
    Art art;
    // Only the first picture of a poster list remains a poster: three addresses give one poster
    // and two backdrops. Any other kind is kept for the whole list.
    art.kind =
        kind == core::kArtworkKindPoster && i > 0 ? std::string(core::kArtworkKindBackdrop) : kind;
    art.path = std::string(url);
    art.caption = std::string(caption);
    art.sourceLabel = std::string(sourceLabel);
    out.push_back(std::move(art));
  }
  return out;
}

// The base has to parse even when ref is already absolute; a failure of either, or of the
// resolving, gives an empty string.
std::string absURL(std::string_view base, std::string_view ref) {
  const std::string decoded = base::UnescapeHTML(ref);
  const std::string_view r = base::TrimSpace(decoded);
  if (r.empty()) return "";
  auto b = base::Url::Parse(base::TrimSpace(base));
  auto rr = base::Url::ParseReference(r);
  if (!b || !rr) return "";
  auto out = base::Url::Resolve(*b, *rr);
  if (!out) return "";
  return std::string(out->Text());
}

// The caller keeps the returned pattern for good, as nothing frees it, so call this once per
// pattern and store the pointer in a static. A pattern that does not compile ends the process at
// first use.
const RE2* compilePagePattern(const char* pattern) {
  RE2::Options opts;
  // Treats each byte as one character, so a page with bytes that are not valid UTF-8 can still be
  // matched.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto* re = new RE2(pattern, opts);
  if (!re->ok()) std::abort();
  return re;
}

std::vector<std::string> keepWebURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (isWebURL(url)) out.push_back(url);
  }
  return out;
}

// The key must be given in lower case, the form in which parseMetaTags stores it; it is not folded
// here.
std::string pageMetaValue(const StructuredPage& page, std::string_view key) {
  auto it = page.metaTags.find(std::string(key));
  return it == page.metaTags.end() ? std::string() : it->second;
}

// Reads a single value only: a member that holds an array gives an empty string, for which
// schemaStringList is the one to use.
std::string schemaMemberString(const base::JsonObject& obj, std::string_view key) {
  const base::JsonValue* v = obj.if_contains(key);
  return v == nullptr ? std::string() : schemaValueString(*v);
}

// Replaces the overview even with an empty one, but adds a text block only when there is text.
void addPageOverview(Result& r, std::string overview, std::string_view pageURL,
                     std::string_view label) {
  r.overview = std::move(overview);
  if (r.overview.empty()) return;
  r.texts.push_back(TextBlock{.kind = "overview",
                              .text = r.overview,
                              .source = std::string(label),
                              .url = std::string(pageURL)});
}

// The link is added even when the identifier is empty, so the page stays reachable from the
// result.
void addPageIdentity(Result& r, core::ExternalID id, std::string_view label,
                     std::string_view pageURL) {
  // Copied first, because id may be moved from before the link needs its provider.
  std::string provider = id.provider;
  if (!id.externalId.empty()) r.externalIds.push_back(std::move(id));
  r.externalLinks.push_back(ExternalLink{
      .label = std::string(label), .url = std::string(pageURL), .provider = std::move(provider)});
}

bool sameURLHost(std::string_view a, std::string_view b) {
  const std::string ha = urlHost(a);
  // Two addresses without a host would compare equal, so an empty host is ruled out first.
  return !ha.empty() && ha == urlHost(b);
}

}  // namespace orvane::enrich
