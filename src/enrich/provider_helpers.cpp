// Shared provider helpers; see provider_helpers.h.
#include "enrich/provider_helpers.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace orvane::enrich {

namespace {

constexpr std::string_view kTwitterOrigin = "https://twitter.com";

// Only lower-case schemes match here, whereas isWebURL folds case.
bool hasWebScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// The unsigned parameter makes bytes of 0x80 and above compare as 128 to 255, outside all three
// ranges, so no part of a multi-byte UTF-8 character passes.
bool isASCIIAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes outside "A" to "Z" are copied as they are, so UTF-8 text stays intact and "É" is not
// lowered.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// c as "%" and two upper-case hexadecimal digits.
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high half comes first: 0xC3 gives index 12, then 3, hence "%C3". With an unsigned byte
  // both indexes stay within 0 to 15.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool isZeroWidth(char32_t cp) {
  return cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF;
}

// A release year, a dash-like separator and white space before the title.
const RE2& leadingYearPattern() {
  // Compiled once on first use, which C++ guards against concurrent callers, and never freed, so
  // no destructor runs at exit.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    // Group 1 is the year, group 2 the title. The title is matched lazily so that trailing white
    // space falls to the final \s*, and the \s+ after the separator keeps "1999-Blue" from
    // matching.
    auto* p = new RE2(R"re(^\s*((?:18|19|20)\d{2})\s*[-\x{2013}\x{2014}._]\s+(.+?)\s*$)re", opts);
    // The pattern is a constant, so a failed compile is a programming error and not a matter of
    // input; with logging off, this check is what reveals it.
    if (!p->ok()) std::abort();
    return p;
  }();
  return *re;
}

}  // namespace

std::string stringAttr(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  // A number under the key counts as no text, so tvShowTitle falls back to the title when "show"
  // is 12.
  if (it == attrs.end() || !it->value().is_string()) return "";
  return std::string(base::TrimSpace(std::string_view(it->value().get_string())));
}

double floatFromAny(const base::JsonValue& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_double()) return value.get_double();
  if (!value.is_string()) return 0;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string text(base::TrimSpace(std::string_view(value.get_string())));
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // An end pointer still at the start means that no number was read. Otherwise the tail is
  // ignored: "1e3x" gives 1000. strtod also reads "inf" and "nan", so the result need not be
  // finite.
  return end == text.c_str() ? 0 : v;
}

bool isWebURL(std::string_view url) {
  return base::HasPrefixFold(url, "http://") || base::HasPrefixFold(url, "https://");
}

std::string twitterURL(std::string_view value) {
  auto v = base::TrimSpace(value);
  if (v.empty()) return "";
  if (hasWebScheme(v)) return std::string(v);
  // A second "@" is not dropped and fails the character check below.
  if (v.starts_with('@')) v.remove_prefix(1);
  // The length is taken after the "@" is gone: "@x" leaves one character and gives an empty text,
  // "@ab" leaves two and passes.
  if (v.size() < 2 || v.size() > 15) return "";
  for (unsigned char c : v) {
    if (!isASCIIAlnum(c) && c != '_') return "";
  }
  return std::string(kTwitterOrigin) + "/" + std::string(v);
}

void appendExternalURL(std::vector<ExternalLink>& links, std::string_view label,
                       std::string_view value, std::string_view provider) {
  std::string url(base::TrimSpace(value));
  if (url.empty()) return;
  if (provider == "twitter") {
    url = twitterURL(url);
    if (url.empty()) return;
  } else if (!hasWebScheme(url)) {
    url = "https://" + url;
  }
  if (auto link = NormalizeExternalLink(label, url, provider)) links.push_back(std::move(*link));
}

std::string externalIDValue(const std::vector<core::ExternalID>& ids, std::string_view name) {
  std::string want = lowerASCII(base::TrimSpace(name));
  for (const auto& id : ids) {
    std::string provider = lowerASCII(base::TrimSpace(id.provider));
    // bare views into provider, so provider must stay unchanged while bare is in use.
    std::string_view bare = provider;
    if (bare.starts_with("tmdb.")) bare.remove_prefix(5);
    // Both forms are compared: "wikidata" finds "tmdb.wikidata" through bare, while asking for
    // "tmdb.wikidata" finds only the full form.
    if (provider != want && bare != want) continue;
    auto v = base::TrimSpace(id.externalId);
    // A blank value does not end the search; a later identifier of the same provider can still
    // answer.
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string tvShowTitle(const Input& in) {
  std::string show = stringAttr(in.attrs, "show");
  if (!show.empty()) return show;
  return std::string(base::TrimSpace(in.title));
}

int64_t attrIntValue(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_string()) return parseSignedInt(std::string_view(v.get_string()));
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    // The comparison is made unsigned, before the cast, so that a value above INT64_MAX cannot
    // turn negative.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // NaN has to go first: it fails both range comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(d)) return 0;
    // 2^63 is the first double beyond the signed range.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    // The checks above leave only values that fit, which the cast needs. The fraction is cut
    // toward zero: -2.9 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

int64_t parseSignedInt(std::string_view text) {
  auto t = base::TrimSpace(text);
  // The negation cannot overflow, since parsePositiveInt returns 0 to INT64_MAX. For the same
  // reason the text of INT64_MIN gives 0: its digits alone are out of range.
  if (t.starts_with('-')) return -parsePositiveInt(t.substr(1));
  return parsePositiveInt(t);
}

int64_t tmdbIDFromExternalIDs(const std::vector<core::ExternalID>& ids, std::string_view kind) {
  const std::string qualified = "tmdb." + lowerASCII(base::TrimSpace(kind));
  for (const auto& id : ids) {
    const std::string provider = lowerASCII(base::TrimSpace(id.provider));
    // A plain "tmdb" identifier matches whatever kind is asked for; a qualified one matches its
    // own kind only.
    if (provider != "tmdb" && provider != qualified) continue;
    // Malformed, zero and overflowing values all come back as 0 and are passed over, so a usable
    // identifier further on is still found.
    if (int64_t v = parsePositiveInt(id.externalId); v > 0) return v;
  }
  return 0;
}

int64_t tmdbTVShowIDFromExternalIDs(const Input& in) {
  // The entity type is trimmed but not lower-cased, unlike the providers below.
  const bool show = base::TrimSpace(in.entityType) == "tv.show";
  for (const auto& id : in.externalIds) {
    const std::string provider = lowerASCII(base::TrimSpace(id.provider));
    if (provider != "tmdb.tv" && !(provider == "tmdb" && show)) continue;
    if (int64_t v = parsePositiveInt(id.externalId); v > 0) return v;
  }
  return 0;
}

bool trustedVideoIDPresent(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    if (base::TrimSpace(id.externalId).empty()) continue;
    const std::string provider = lowerASCII(base::TrimSpace(id.provider));
    // The list is closed: another "tmdb." kind, such as "tmdb.season", does not count.
    if (provider == "imdb" || provider == "tmdb" || provider == "tvdb" ||
        provider == "tmdb.movie" || provider == "tmdb.tv") {
      return true;
    }
  }
  return false;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    // "%" is not among the kept characters, so text that is already escaped gets escaped again:
    // "%20" becomes "%2520".
    if (isASCIIAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string normalizeTitle(std::string_view text) {
  std::string out;
  // A separator is only remembered here and written before the next kept character. Runs thus
  // collapse to one space and none trails; the test for an empty out prevents a leading one.
  // "Amélie" gives "am lie", as both bytes of "é" form one run.
  bool pendingSpace = false;
  for (unsigned char c : lowerASCII(base::TrimSpace(text))) {
    if (isASCIIAlnum(c)) {
      if (pendingSpace && !out.empty()) out.push_back(' ');
      pendingSpace = false;
      out.push_back(static_cast<char>(c));
    } else {
      pendingSpace = true;
    }
  }
  return out;
}

namespace {

// Narrower than the set of escapePathSegment: "&", "=" and "+" have a meaning in a form body and
// must be encoded.
bool isFormKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendFormEncoded(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (isFormKept(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // As "+" now stands for a space, a literal "+" goes through the last branch and becomes
      // "%2B".
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
}

}  // namespace

std::string formQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // An empty out marks the first pair. This holds even for an empty key, because every pair
    // writes at least its "=".
    if (!out.empty()) out.push_back('&');
    appendFormEncoded(out, key);
    out.push_back('=');
    appendFormEncoded(out, value);
  }
  return out;
}

void appendUniqueString(std::vector<std::string>& list, std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return;
  for (const auto& e : list) {
    // The first spelling stays: "rock" after "Rock" adds nothing. Existing entries are compared as
    // they stand, without trimming.
    if (base::EqualFold(e, t)) return;
  }
  list.emplace_back(t);
}

std::vector<std::string> unionStrings(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second) {
  std::vector<std::string> out;
  for (const auto& s : first) appendUniqueString(out, s);
  for (const auto& s : second) appendUniqueString(out, s);
  return out;
}

std::string stripZeroWidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto r = base::DecodeRune(text, i);
    if (!isZeroWidth(r.cp)) {
      out.append(text.substr(i, r.len));
      // Stray bytes on either side of a removed character can join into
      // another one; only a stray byte can complete it, and it always ends
      // the output then.
      if (r.len == 1 && static_cast<unsigned char>(text[i]) >= 0x80 && out.size() >= 3 &&
          isZeroWidth(base::DecodeRune(out, out.size() - 3).cp)) {
        out.resize(out.size() - 3);
      }
    }
    // Progress depends on DecodeRune reporting a length of at least 1.
    i += r.len;
  }
  return out;
}

std::string normalizeArtistName(std::string_view name) {
  // Full case mapping can lengthen the text: "İ" becomes "i" and a combining dot. Accented letters
  // survive, unlike in normalizeTitle.
  std::string lower = base::ToLowerFull(base::TrimSpace(name));
  std::string out;
  for (auto field : base::Fields(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  return out;
}

std::string primaryArtistName(std::string_view artist) {
  // The order of this list decides, not the position in the text: "A & B, C" is cut at the comma
  // although " & " comes earlier.
  for (std::string_view sep : {",", " & ", " feat. ", " ft. ", " x ", ";"}) {
    auto at = artist.find(sep);
    // Only the first occurrence of a separator is looked at, so in ",A, B" the second comma does
    // not count and the text stays whole.
    if (at != std::string_view::npos && at > 0) {
      return std::string(base::TrimSpace(artist.substr(0, at)));
    }
  }
  return std::string(base::TrimSpace(artist));
}

TitleYear albumLookupTitleYear(std::string_view title, int64_t year) {
  // Zero-width characters go before the match, as one in front of the year would keep the pattern
  // from matching.
  std::string cleaned = stripZeroWidth(base::TrimSpace(title));
  re2::StringPiece yearText;
  re2::StringPiece rest;
  // Both groups view into cleaned, so it must stay untouched on the matching path; it is moved
  // from only when nothing matched.
  if (!RE2::FullMatch(cleaned, leadingYearPattern(), &yearText, &rest)) {
    return TitleYear{std::move(cleaned), year};
  }
  TitleYear out;
  out.title = std::string(base::TrimSpace(std::string_view(rest.data(), rest.size())));
  out.year = year;
  if (out.year == 0) {
    // The group is always four ASCII digits, so the conversion can neither fail nor overflow.
    std::from_chars(yearText.data(), yearText.data() + yearText.size(), out.year);
  }
  return out;
}

int64_t parseMBYear(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.size() < 4) return 0;
  int64_t year = 0;
  // What follows the fourth character is not examined: "19990" gives 1999 too.
  for (char c : t.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year;
}

bool resultHasEpisodeBatch(const Result* result) {
  if (result == nullptr) return false;
  auto checked = result->attrs.find("tvEpisodeBatchChecked");
  return checked != result->attrs.end() && checked->value().is_bool() &&
         checked->value().get_bool();
}

std::map<int64_t, const TVEpisode*> episodeBatchIndex(const Result& result) {
  std::map<int64_t, const TVEpisode*> out;
  for (const TVEpisode& e : result.tvEpisodes) {
    // Assignment lets a later duplicate replace an earlier one. The stored addresses are those of
    // the vector's elements, so the index is void once tvEpisodes reallocates or the result is
    // gone.
    if (e.episode > 0) out[e.episode] = &e;
  }
  return out;
}

int64_t parsePositiveInt(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return 0;
  for (char c : t) {
    // from_chars would accept a leading "-", so signs are refused here first. After this loop only
    // an overflow can make the conversion fail.
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return 0;
  return v;
}

int titleScore(std::string_view wantKey, std::string_view candidate,
               std::string_view alternative) {
  // An empty key would be found in every title and would equal a title without letters or digits,
  // scoring 30 or 80.
  if (wantKey.empty()) return 0;
  std::string cand = normalizeTitle(candidate);
  std::string alt = normalizeTitle(alternative);
  // Both equality tests come before the containment tests, so an exact alternative (70) beats a
  // candidate that merely contains the key (30). Containment ignores word limits: "art" is found
  // in "party".
  if (cand == wantKey) return 80;
  if (alt == wantKey) return 70;
  if (cand.find(wantKey) != std::string::npos) return 30;
  if (alt.find(wantKey) != std::string::npos) return 25;
  return 0;
}

std::string externalValue(const std::vector<core::ExternalID>& ids, std::string_view kind) {
  for (const auto& id : ids) {
    // The provider is compared untrimmed and whole, stricter than externalIDValue: " discogs" does
    // not match "discogs".
    if (!base::EqualFold(id.provider, kind)) continue;
    auto v = base::TrimSpace(id.externalId);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string musicBrainzRecordingID(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    std::string provider = lowerASCII(base::TrimSpace(id.provider));
    if (provider == "musicbrainz" || provider == "musicbrainz.recording") {
      // Returns at the first matching provider, so a blank value hides any later identifier.
      return std::string(base::TrimSpace(id.externalId));
    }
  }
  return "";
}

bool isUUID(std::string_view text) {
  // With the length fixed at 36, checking the four dash positions also fixes the size of every
  // group.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool resultHasAnything(const Result& r) {
  // Lists count by their size alone: one default-constructed person, or an attribute whose value
  // is null, is enough.
  return !r.overview.empty() || !r.genres.empty() || !r.studios.empty() || !r.people.empty() ||
         !r.labels.empty() || !r.aliases.empty() || !r.texts.empty() ||
         !r.externalLinks.empty() || !r.related.empty() || !r.artworkPaths.empty() ||
         !r.externalIds.empty() || r.year != 0 || r.rating != 0 || !r.attrs.empty();
}

}  // namespace orvane::enrich
