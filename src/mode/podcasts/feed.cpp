// The local feed reader. Decoding runs in three steps: the document must be
// UTF-8 (a declared legacy encoding fails the decoding), a lenient pass rewrites
// the sloppy markup that feeds carry into well-formed XML (and drops any
// document type declaration, so that no declared entity is ever expanded and
// nothing external is ever loaded), and the XML reader reads the result. Elements and
// attributes are matched by their local name, whatever their prefix.
#include "mode/podcasts/feed.h"

#include <re2/re2.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/html_entities.h"
#include "base/text.h"
#include "base/time.h"
#include "base/xml.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::podcasts {
namespace {

// --- what is read of the document ---

struct rssCategory {
  std::string text, value;
};
struct rssImage {
  std::string href, url;
};
struct rssTranscript {
  std::string url, type, lang, text;
};
struct rssItem {
  std::string title, description, content, guid, pubDate, episode, season;
  std::vector<rssTranscript> transcripts;
};
struct rssChannel {
  std::string title, author, description;
  std::vector<rssCategory> categories;
  std::vector<rssImage> images;
  std::vector<rssItem> items;
};

// --- encoding ---

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

// The value of a pseudo-attribute of the XML declaration, or "".
std::string declValue(std::string_view decl, std::string_view name) {
  for (std::size_t pos = decl.find(name); pos != std::string_view::npos;
       pos = decl.find(name, pos + 1)) {
    std::size_t i = pos + name.size();
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t')) ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t')) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    char q = decl[i];
    std::size_t end = decl.find(q, i + 1);
    if (end == std::string_view::npos) return {};
    return std::string(decl.substr(i + 1, end - i - 1));
  }
  return {};
}

// The document without its byte-order mark; false when the declared version
// is not 1.0 or the declared encoding is not UTF-8 (feeds are read as UTF-8
// only, so a legacy encoding is a decoding failure).
bool toUTF8Document(std::string_view bytes, std::string& out) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.substr(0, 5) != "<?xml") {
    out.assign(bytes);
    return true;
  }
  std::size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return false;
  std::string_view decl = bytes.substr(0, end);
  std::string version = declValue(decl, "version");
  if (!version.empty() && version != "1.0") return false;
  std::string encoding = declValue(decl, "encoding");
  std::string_view body = bytes.substr(end + 2);
  if (encoding.empty() || equalFoldAscii(encoding, "utf-8") || equalFoldAscii(encoding, "utf8")) {
    out.assign(body);
    return true;
  }
  return false;
}

// --- the lenient pass ---

bool nameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool nameChar(unsigned char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool xmlChar(uint64_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// The length of the reference at s[i] ("&amp;", "&#233;") when XML itself
// defines it; 0 otherwise, and the "&" is then taken as text.
std::size_t xmlReference(std::string_view s, std::size_t i) {
  for (std::string_view named : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (s.substr(i, named.size()) == named) return named.size();
  }
  if (s.substr(i, 2) != "&#") return 0;
  std::size_t j = i + 2;
  bool hex = j < s.size() && s[j] == 'x';
  if (hex) ++j;
  uint64_t v = 0;
  std::size_t digits = 0;
  for (; j < s.size() && digits < 9; ++j, ++digits) {
    char c = s[j];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (digits == 0 || j >= s.size() || s[j] != ';' || !xmlChar(v)) return 0;
  return j + 1 - i;
}

// Appends text with every "&" that starts no XML reference, and every "<",
// escaped; quote characters too when the text is an attribute value.
void appendEscaped(std::string& out, std::string_view s, bool attr) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      std::size_t n = xmlReference(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (attr && c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
}

// The end of a declaration such as "<!DOCTYPE ...>" starting at i, skipping
// its internal subset and quoted strings; npos when it does not end.
std::size_t declarationEnd(std::string_view s, std::size_t i) {
  int brackets = 0;
  char quote = 0;
  for (std::size_t j = i + 2; j < s.size(); ++j) {
    char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return j;
    }
  }
  return std::string_view::npos;
}

// Rewrites sloppy markup into well-formed XML: undefined references and
// stray "<" become text, attribute values get quotes (a valueless attribute
// takes its name as value, a repeated one is dropped), an end tag that does
// not match the open element closes it, and document type declarations are
// dropped. Elements left open stay open, so a cut document still fails.
std::string repairMarkup(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  std::vector<std::string> open;
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto copyUntil = [&](std::string_view terminator, std::size_t from) {
    std::size_t end = in.find(terminator, from);
    if (end == std::string_view::npos) {
      out.append(in.substr(i));
      i = n;
    } else {
      out.append(in.substr(i, end + terminator.size() - i));
      i = end + terminator.size();
    }
  };
  while (i < n) {
    char c = in[i];
    if (c == '&') {
      std::size_t len = xmlReference(in, i);
      if (len > 0) {
        out.append(in.substr(i, len));
        i += len;
      } else {
        out += "&amp;";
        ++i;
      }
      continue;
    }
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    std::string_view rest = in.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      copyUntil("-->", i + 4);
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      copyUntil("]]>", i + 9);
    } else if (rest.substr(0, 2) == "<?") {
      copyUntil("?>", i + 2);
    } else if (rest.substr(0, 2) == "<!") {
      std::size_t end = declarationEnd(in, i);
      i = end == std::string_view::npos ? n : end + 1;  // dropped whole
    } else if (rest.substr(0, 2) == "</") {
      std::size_t end = in.find('>', i);
      if (end == std::string_view::npos) {
        out.append(rest);
        break;
      }
      std::size_t j = i + 2;
      while (j < end && nameChar(static_cast<unsigned char>(in[j]))) ++j;
      i = end + 1;
      if (open.empty()) continue;  // nothing to close: dropped
      out += "</" + open.back() + ">";
      open.pop_back();
    } else if (rest.size() > 1 && nameStart(static_cast<unsigned char>(rest[1]))) {
      std::size_t j = i + 1;
      while (j < n && nameChar(static_cast<unsigned char>(in[j]))) ++j;
      std::string name(in.substr(i + 1, j - i - 1));
      std::string tag = "<" + name;
      // The names met so far in this tag, as views into the input.
      std::unordered_set<std::string_view> seen;
      bool closed = false;
      bool selfClosing = false;
      while (j < n) {
        while (j < n && space(in[j])) ++j;
        if (j >= n) break;
        if (in[j] == '>') {
          closed = true;
          ++j;
          break;
        }
        if (in[j] == '/' && j + 1 < n && in[j + 1] == '>') {
          closed = selfClosing = true;
          j += 2;
          break;
        }
        std::size_t k = j;
        while (k < n && nameChar(static_cast<unsigned char>(in[k]))) ++k;
        if (k == j) {  // junk inside the tag
          ++j;
          continue;
        }
        const std::string_view attrName = in.substr(j, k - j);
        std::string attr(attrName);
        j = k;
        while (j < n && space(in[j])) ++j;
        std::string value = attr;
        if (j < n && in[j] == '=') {
          ++j;
          while (j < n && space(in[j])) ++j;
          if (j < n && (in[j] == '"' || in[j] == '\'')) {
            std::size_t end = in.find(in[j], j + 1);
            if (end == std::string_view::npos) {
              j = n;
              break;
            }
            value.assign(in.substr(j + 1, end - j - 1));
            j = end + 1;
          } else {
            std::size_t k2 = j;
            while (k2 < n && !space(in[k2]) && in[k2] != '>') ++k2;
            value.assign(in.substr(j, k2 - j));
            j = k2;
          }
        }
        // The first of a repeated name stays; a set keeps a tag with many
        // attributes linear.
        if (!seen.insert(attrName).second) continue;
        tag += " " + attr + "=\"";
        appendEscaped(tag, value, /*attr=*/true);
        tag += "\"";
      }
      i = j;
      if (!closed) {  // the input ends inside the tag: leave it unfinished
        out += tag;
        break;
      }
      out += tag;
      out += selfClosing ? "/>" : ">";
      if (!selfClosing) open.push_back(std::move(name));
    } else {
      out += "&lt;";
      ++i;
    }
  }
  return out;
}

// --- the XML reader ---

std::string_view localName(std::string_view qname) {
  std::size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}
template <base::TemporaryString S>
std::string_view localName(S&& qname) = delete;

struct Frame {
  std::string name;                                       // local name
  std::string text;                                       // direct character data
  std::map<std::string, std::string, std::less<>> attrs;  // by local name

  std::string attr(std::string_view key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? std::string() : it->second;
  }
};

struct Decoder : base::XmlHandler {
  base::XmlParser* parser = nullptr;
  std::vector<Frame> stack;
  rssChannel channel;
  rssImage image;
  rssItem item;
  bool rootEnded = false;

  // True when the open elements are root, channel (and more below).
  bool inChannel() const { return stack.size() >= 2 && stack[1].name == "channel"; }

  void OnStart(std::string_view name, std::span<const base::XmlAttr> attrs) override;
  void OnEnd(std::string_view name) override;
  void OnText(std::string_view text) override {
    if (!stack.empty()) stack.back().text.append(text);
  }
};

void Decoder::OnStart(std::string_view name, std::span<const base::XmlAttr> attrs) {
  Frame f;
  f.name = std::string(localName(name));
  for (const base::XmlAttr& a : attrs) f.attrs[std::string(localName(a.name))] = a.value;
  if (stack.size() == 2 && inChannel()) {
    if (f.name == "image") image = {};
    if (f.name == "item") item = {};
  }
  stack.push_back(std::move(f));
}

void Decoder::OnEnd(std::string_view) {
  Frame f = std::move(stack.back());
  stack.pop_back();
  std::size_t depth = stack.size();
  if (depth == 0) {
    // Only the first element is the feed; whatever follows it is not read.
    rootEnded = true;
    parser->Stop();
    return;
  }
  if (!inChannel()) return;
  rssChannel& ch = channel;
  if (depth == 2) {
    if (f.name == "title")
      ch.title = f.text;
    else if (f.name == "author")
      ch.author = f.text;
    else if (f.name == "description")
      ch.description = f.text;
    else if (f.name == "category")
      ch.categories.push_back({f.attr("text"), f.text});
    else if (f.name == "image") {
      image.href = f.attr("href");
      ch.images.push_back(std::move(image));
    } else if (f.name == "item") {
      ch.items.push_back(std::move(item));
    }
    return;
  }
  if (depth != 3) return;
  const std::string& parent = stack[2].name;
  if (parent == "image") {
    if (f.name == "url") image.url = f.text;
  } else if (parent == "item") {
    rssItem& it = item;
    if (f.name == "title")
      it.title = f.text;
    else if (f.name == "description")
      it.description = f.text;
    else if (f.name == "encoded")
      it.content = f.text;
    else if (f.name == "guid")
      it.guid = f.text;
    else if (f.name == "pubDate")
      it.pubDate = f.text;
    else if (f.name == "episode")
      it.episode = f.text;
    else if (f.name == "season")
      it.season = f.text;
    else if (f.name == "transcript") {
      it.transcripts.push_back({f.attr("url"), f.attr("type"), f.attr("language"), f.text});
    }
  }
}

bool decode(const std::string& xml, rssChannel& out) {
  // The lenient pass dropped every document type declaration, so no
  // entity is ever declared and every reference left is one XML defines;
  // the reader's refusals stay off, as they always were for feeds.
  // Nothing outside the document is ever read.
  base::XmlParser parser(
      base::XmlOptions{.refuseEntityDeclarations = false, .refuseUndefinedEntities = false});
  Decoder d;
  d.parser = &parser;
  if (parser.Parse(xml, d)) return false;
  if (!d.rootEnded) return false;
  out = std::move(d.channel);
  return true;
}

// --- the summary ---

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

feedInfo summarize(const rssChannel& ch) {
  feedInfo info;
  info.title = cleanFeedText(ch.title);
  info.author = cleanFeedText(ch.author);
  info.description = cleanFeedDescription(ch.description);
  for (const rssImage& img : ch.images) {
    std::string a = cleanFeedText(firstNonEmpty({img.href, img.url}));
    if (!a.empty()) {
      info.artwork = a;
      break;
    }
  }
  // The folded keys of the names kept so far: the first form met stays, and
  // a feed with many categories is not compared pair by pair.
  std::unordered_set<std::u32string> keptCategories;
  for (const rssCategory& c : ch.categories) {
    std::string name = cleanFeedText(c.text);
    if (name.empty()) name = cleanFeedText(c.value);
    if (name.empty()) continue;
    if (keptCategories.insert(base::FoldKey(name)).second) {
      info.categories.push_back(std::move(name));
    }
  }
  for (const rssItem& it : ch.items) {
    feedEpisode ep;
    ep.title = cleanFeedText(it.title);
    ep.description = cleanFeedDescription(firstNonEmpty({it.description, it.content}));
    ep.date = cleanFeedDate(it.pubDate);
    ep.number = cleanFeedInt(it.episode);
    ep.season = cleanFeedInt(it.season);
    ep.guid = cleanFeedText(it.guid);
    for (const rssTranscript& t : it.transcripts) {
      std::string url = cleanFeedText(firstNonEmpty({t.url, t.text}));
      if (url.empty()) continue;
      ep.transcripts.push_back({url, cleanFeedText(t.type), cleanFeedText(t.lang)});
    }
    if (!ep.title.empty() || !ep.description.empty() || !ep.date.empty() || ep.number > 0 ||
        !ep.transcripts.empty()) {
      info.episodes.push_back(std::move(ep));
    }
  }
  return info;
}

// --- dates ---

constexpr std::string_view kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

bool digitsAt(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// True when the YYYY-MM-DD at the start of s is a day of the calendar.
bool calendarDate(std::string_view s) {
  int year = 0, month = 0, day = 0;
  return digitsAt(s, 0, 4, year) && digitsAt(s, 5, 2, month) && digitsAt(s, 8, 2, day) &&
         month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month);
}

// The offset of a zone abbreviation: the local zone's when it is named so at
// that instant, else zero.
int32_t abbreviationOffset(std::string_view abbr, int64_t utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) != nullptr && tm.tm_zone != nullptr && abbr == tm.tm_zone) {
    return static_cast<int32_t>(tm.tm_gmtoff);
  }
  return 0;
}

// RFC 1123 ("Mon, 02 Jan 2006 15:04:05 -0700", or with a zone abbreviation
// when numericZone is false); answers the UTC calendar date.
bool parseRFC1123(std::string_view s, bool numericZone, std::string& date) {
  if (s.size() < 26) return false;
  bool weekday = false;
  for (std::string_view w : kWeekdays) weekday = weekday || base::AsciiLower(s.substr(0, 3)) == w;
  if (!weekday || s.substr(3, 2) != ", ") return false;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(s, 5, 2, day) || s[7] != ' ') return false;
  int month = 0;
  std::string mon = base::AsciiLower(s.substr(8, 3));
  for (int m = 0; m < 12; ++m) {
    if (kMonths[m] == mon) month = m + 1;
  }
  if (month == 0 || s[11] != ' ' || !digitsAt(s, 12, 4, year) || s[16] != ' ') return false;
  std::size_t p = 17;
  if (digitsAt(s, p, 2, hour)) {
    p += 2;
  } else if (digitsAt(s, p, 1, hour)) {
    p += 1;
  } else {
    return false;
  }
  if (p >= s.size() || s[p] != ':' || !digitsAt(s, p + 1, 2, minute)) return false;
  p += 3;
  if (p >= s.size() || s[p] != ':' || !digitsAt(s, p + 1, 2, second)) return false;
  p += 3;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {  // a fraction of the second
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  }
  if (p >= s.size() || s[p] != ' ') return false;
  std::string_view zone = s.substr(p + 1);
  if (day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  base::Time::Civil civil{year, month, day, hour, minute, second};
  int32_t offset = 0;
  if (numericZone) {
    int hh = 0, mm = 0;
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, hh) ||
        !digitsAt(zone, 3, 2, mm)) {
      return false;
    }
    offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    if (zone.size() < 3 || zone.size() > 5) return false;
    for (char c : zone) {
      if (c < 'A' || c > 'Z') return false;
    }
    offset = abbreviationOffset(zone, base::Time::FromCivil(civil).Unix());
  }
  base::Time::Civil utc = base::Time::FromCivil(civil, 0, offset).UTC().ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(utc.year), utc.month,
                utc.day);
  date = buf;
  return true;
}

const RE2& markupTag() {
  static const RE2* re = [] {
    auto* made = new RE2(R"((?s)<[^>]+>)");
    if (!made->ok()) std::abort();
    return made;
  }();
  return *re;
}

}  // namespace

bool feedInfo::empty() const {
  return title.empty() && author.empty() && description.empty() && categories.empty();
}

std::string cleanFeedText(std::string_view s) {
  std::string unescaped = base::UnescapeHTML(s);
  std::string out;
  for (std::string_view f : base::Fields(unescaped)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string cleanFeedDescription(std::string_view s) {
  std::string text(s);
  RE2::GlobalReplace(&text, markupTag(), " ");
  return cleanFeedText(text);
}

std::string cleanFeedDate(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // A date-time keeps its own calendar date, whatever its offset; a date
  // that names no day ("2020-13-45") does not parse.
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
    return calendarDate(t) ? std::string(t.substr(0, 10)) : std::string();
  }
  std::string date;
  if (parseRFC1123(t, true, date) || parseRFC1123(t, false, date)) return date;
  return {};
}

int64_t cleanFeedInt(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 18) return 0;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

feedInfo parseFeedXML(std::string_view bytes) {
  bytes = bytes.substr(0, kMaxFeedBytes);
  if (bytes.empty()) return {};
  std::string utf8;
  if (!toUTF8Document(bytes, utf8)) return {};
  rssChannel channel;
  if (!decode(repairMarkup(utf8), channel)) return {};
  return summarize(channel);
}

base::Result<feedInfo> parseFeedXMLResult(core::ReadSeekCloser& stream) {
  std::string buf(kMaxFeedBytes, '\0');
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = stream.Read(buf.data() + have, buf.size() - have);
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  buf.resize(have);
  return parseFeedXML(buf);
}

feedInfo readFeed(const base::Context& ctx, core::StorageProvider& provider, std::string_view uri,
                  std::string_view name) {
  if (ctx.Done()) return {};
  auto stream = provider.Open(ctx, uri);
  if (!stream) {
    scanframe::Observe(ctx, "error", "read", uri, "", name, 0, "", stream.error());
    return {};
  }
  auto parsed = parseFeedXMLResult(**stream);
  (void)(*stream)->Close();
  if (!parsed) {
    scanframe::Observe(ctx, "error", "read", uri, "", name, 0, "", parsed.error());
    return {};
  }
  return std::move(*parsed);
}

std::string normalizeFeedTitle(std::string_view title) {
  return base::ToLowerSimple(cleanEpisodeTitle(title));
}

bool feedEpisodeFor(const feedInfo& feed, const parsedEpisode& parsed, feedEpisode& out) {
  std::string key = normalizeFeedTitle(parsed.title);
  std::string code = base::ToLowerSimple(parsed.code);
  int best = 0;
  const feedEpisode* kept = nullptr;
  for (const feedEpisode& ep : feed.episodes) {
    int score = 0;
    if (!parsed.date.empty() && parsed.date == ep.date) score += 80;
    if (parsed.hasSeason && parsed.season == ep.season && parsed.number == ep.number &&
        parsed.number > 0) {
      score += 80;
    } else if (parsed.number > 0 && parsed.number == ep.number) {
      score += 55;
    }
    if (!key.empty() && key == normalizeFeedTitle(ep.title)) score += 40;
    if (!code.empty() && base::ToLowerSimple(ep.guid).find(code) != std::string::npos) score += 20;
    if (score > best) {
      best = score;
      kept = &ep;
    }
  }
  if (kept == nullptr || best < 35) return false;
  out = *kept;
  return true;
}

}  // namespace orvane::mode::podcasts
