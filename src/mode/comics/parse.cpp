// Comic name parsing. The patterns expect RE2's leftmost-first matching and
// its ASCII \b, \s and \d; the fraction characters are single UTF-8 runes.
#include "mode/comics/parse.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "mode/scanframe/paths.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::comics {
namespace {

// The capture numbers matter to parseIssueName: volumeIssue has the volume in 1 or 2 and the
// number in 3, while hashIssue and trailingIssue have a separator in 1 and the number in 2.
struct Patterns {
  RE2 comicVine{R"((?i)\[(?:cvid|comicvine)-([A-Za-z0-9][A-Za-z0-9_-]*)\])"};
  // The "0*" before each number drops leading zeros but leaves one digit, so "007" gives "7" and
  // "000" gives "0". The \b after the digits refuses "#7b". Fraction characters stand outside it
  // because they are not ASCII word characters.
  RE2 volumeIssue{
      R"((?i)\b(?:vol(?:ume)?\.?\s*0*(\d+)|v0*(\d+))\s*#\s*0*(\d+(?:\.\d+)?\b|[½¼¾⅓⅔]))"};
  RE2 hashIssue{R"((?i)(^|[\s._-])#\s*0*(\d+(?:\.\d+)?\b|[½¼¾⅓⅔]))"};
  // Reads a bare number of up to four digits, not counting leading zeros, at the very end of the
  // name. Only a count such as "(of 4)" may follow, so "Night Owls 3 (of 4)" gives 3 but "Hellboy
  // 012 [Digital]" gives nothing.
  RE2 trailingIssue{R"((?i)(^|[\s._-])0*(\d{1,4}(?:\.\d+)?|[½¼¾⅓⅔])(?:\s+\(\s*of\s+\d+\s*\))?$)"};
  RE2 limitedCount{R"((?i)\(\s*of\s+\d+\s*\))"};
  RE2 squareGroup{R"(\[[^\]]*\])"};
};

// Compiled once, on first use; the language makes that initialization thread-safe. The object is
// never deleted, so it stays usable while other statics are destroyed at exit.
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* made = new Patterns;
    for (const RE2* re : {&made->comicVine, &made->volumeIssue, &made->hashIssue,
                          &made->trailingIssue, &made->limitedCount, &made->squareGroup}) {
      if (!re->ok()) std::abort();  // fixed patterns: a compile failure is a bug
    }
    return made;
  }();
  return *p;
}

struct Fraction {
  std::string_view text;
  double value;
};
constexpr Fraction kFractions[] = {
    {"½", 0.5}, {"¼", 0.25}, {"¾", 0.75}, {"⅓", 1.0 / 3.0}, {"⅔", 2.0 / 3.0}};

bool isLibraryRoot(std::string_view seg) {
  return scanframe::IsNamedFolder(
      seg, {"books", "comic", "media", "comics", "library", "comicbooks", "comic books",
            "graphicnovels", "graphic novels"});
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text would match at each position without end. The position then moves past
  // the inserted text, so a replacement is not scanned again.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Puts a space in place of each match so that the words on either side do not run together.
std::string replaceRe(std::string s, const RE2& re) {
  RE2::GlobalReplace(&s, re, " ");
  return s;
}

// With several years in parentheses the last one counts: "(1990) (2001)" gives 2001. Years below
// 1888 give 0.
int64_t extractYear(std::string_view text) { return scanframe::LastParenYear(text, 1888); }

// A whole number, or nullopt-like 0 with ok=false.
bool parseInt(std::string_view s, int64_t& out) {
  // The whole text must be consumed, so "12a" fails, and so does a number too large for 64 bits.
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The first of the values that is a whole number above 0; 0 when none.
int64_t parseFirstInt(const std::vector<std::string>& values) {
  // Receives both volume captures, of which the one that took no part is empty and is passed over.
  // "v0" yields 0, the same as no volume.
  for (const std::string& v : values) {
    int64_t n = 0;
    if (parseInt(v, n) && n > 0) return n;
  }
  return 0;
}

std::string cleanTitle(std::string_view text) { return scanframe::CleanTitle(text, " -._#"); }

std::string stripYear(std::string s) {
  int64_t year = extractYear(s);
  // Removes each copy of the year that was chosen, but no other: "X (1990) (2001)" keeps its
  // "(1990)" here.
  if (year > 0) s = replaceAll(std::move(s), "(" + std::to_string(year) + ")", " ");
  return s;
}

std::string cleanSeriesTitle(std::string_view text) {
  return cleanTitle(stripYear(replaceRe(std::string(text), patterns().squareGroup)));
}

std::string cleanIssueTitle(std::string_view text) {
  std::string s = replaceRe(std::string(text), patterns().squareGroup);
  s = replaceRe(std::move(s), patterns().limitedCount);
  return cleanTitle(stripYear(std::move(s)));
}

bool sameTitle(std::string_view a, std::string_view b) {
  return base::EqualFold(cleanTitle(a), cleanTitle(b));
}

std::string comicVineIn(std::string_view text) {
  std::string id;
  if (RE2::PartialMatch(text, patterns().comicVine, &id)) return id;
  return {};
}

// The index of the library folder's last segment in segs, else of the
// deepest library-root-like segment, else -1.
int rootDepth(const std::vector<std::string>& segs, const std::vector<std::string>& root) {
  // The root must be strictly shorter than the path and match segment by segment, case included. A
  // root of two segments gives index 1.
  if (!root.empty() && root.size() < segs.size()) {
    bool prefix = true;
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (segs[i] != root[i]) {
        prefix = false;
        break;
      }
    }
    if (prefix) return static_cast<int>(root.size()) - 1;
  }
  // Searches from the deepest segment upward, so with nested root-like folders the one nearest the
  // file wins.
  for (int i = static_cast<int>(segs.size()) - 1; i >= 0; --i) {
    if (isLibraryRoot(segs[i])) return i;
  }
  return -1;
}

std::string detectPublisher(const std::vector<std::string>& segs, int depth) {
  int n = static_cast<int>(segs.size());
  if (n < 3 || depth < 0) return {};
  int candidate = depth + 1;
  // The candidate is the first folder below the root and must lie above the series folder at n -
  // 2. For five segments with the root at 1, candidate 2 is below 3 and passes; with four segments
  // it is the series folder itself, so there is no publisher.
  if (candidate >= n - 2) return {};
  if (parseSeriesFolder(segs[n - 2]).title.empty()) return {};
  std::string name = cleanTitle(replaceRe(segs[candidate], patterns().squareGroup));
  if (name.empty() || isLibraryRoot(name)) return {};
  return name;
}

// The leftmost match of re in text: subs[0] is the whole match, subs[i] the
// i-th capture (null data when the capture took no part).
bool findWith(const RE2& re, std::string_view text, std::vector<re2::StringPiece>& subs) {
  // One slot for the whole match plus one per capture. The pieces point into text, so they are
  // valid only as long as its storage.
  subs.assign(re.NumberOfCapturingGroups() + 1, re2::StringPiece());
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  subs.data(), static_cast<int>(subs.size()));
}
// Deleted for temporary strings, whose storage would be gone before the pieces are read.
template <base::TemporaryString S>
bool findWith(const RE2& re, S&& text, std::vector<re2::StringPiece>& subs) = delete;

std::string pieceText(const re2::StringPiece& p) {
  return p.data() == nullptr ? std::string() : std::string(p.data(), p.size());
}

}  // namespace

bool comicInfo::setIssue(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.empty()) return false;
  // Fractions are tried first because from_chars cannot read them. Fields are written only on
  // success, so a refused token leaves the object as it was.
  for (const Fraction& f : kFractions) {
    if (t == f.text) {
      number = std::string(f.text);
      numberValue = f.value;
      hasIssue = true;
      return true;
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Refuses trailing text and values outside the range of a double, such as 400 nines.
  if (ec != std::errc() || ptr != t.data() + t.size()) return false;
  // Formatting the parsed value brings spellings together: "1.50" and "1.5" both become "1.5".
  number = base::FormatJsonFloat(v);
  numberValue = v;
  hasIssue = true;
  return true;
}

std::string extOf(std::string_view name) { return scanframe::ExtOf(name); }

std::string canonIssue(std::string_view number) {
  std::size_t dot = number.find('.');
  std::string_view whole = dot == std::string_view::npos ? number : number.substr(0, dot);
  int64_t n = 0;
  // A fraction character or other text has no whole number to pad and is returned as it came.
  if (!parseInt(whole, n)) return std::string(number);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(n));
  std::string out = buf;
  if (dot != std::string_view::npos) {
    out += '.';
    out += number.substr(dot + 1);
  }
  return out;
}

comicInfo parseIssueName(std::string_view name) {
  const Patterns& p = patterns();
  comicInfo info;
  info.issueComicVineId = comicVineIn(name);
  info.year = extractYear(name);

  std::vector<re2::StringPiece> subs;
  bool marked = false;
  std::size_t start = 0;
  std::size_t end = 0;
  // Turns the match into byte offsets by pointer subtraction, which is valid only because the
  // pieces point into name. In "Star Lanes v2 #1.5 - The Return" the match "v2 #1.5" gives start
  // 11 and end 18.
  auto mark = [&](const re2::StringPiece& whole) {
    start = static_cast<std::size_t>(whole.data() - name.data());
    end = start + whole.size();
    marked = true;
  };
  // The first pattern that matches decides, even if setIssue then refuses its token; later
  // patterns are not tried. The volume is set before that and is kept.
  if (findWith(p.volumeIssue, name, subs)) {
    info.volume = parseFirstInt({pieceText(subs[1]), pieceText(subs[2])});
    if (info.setIssue(pieceText(subs[3]))) mark(subs[0]);
  } else if (findWith(p.hashIssue, name, subs)) {
    if (info.setIssue(pieceText(subs[2]))) mark(subs[0]);
  } else if (findWith(p.trailingIssue, name, subs)) {
    if (info.setIssue(pieceText(subs[2]))) mark(subs[0]);
  }
  if (marked) {
    info.series = cleanSeriesTitle(name.substr(0, start));
    info.issueTitle = cleanIssueTitle(name.substr(end));
  } else {
    // Without an accepted number the whole name is cleaned as the series and there is no issue
    // title.
    info.series = cleanSeriesTitle(name);
  }
  return info;
}

seriesFolder parseSeriesFolder(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  seriesFolder out;
  out.comicVineId = comicVineIn(t);
  out.year = extractYear(t);
  out.title = cleanSeriesTitle(t);
  return out;
}

comicInfo parsePath(std::string_view path, std::string_view root) {
  std::vector<std::string> segs = scanframe::SplitSegs(path);
  if (segs.empty()) return {};
  std::string fileName = segs.back();
  std::size_t dot = fileName.rfind('.');
  if (dot != std::string::npos) fileName.resize(dot);

  comicInfo info = parseIssueName(fileName);
  int depth = rootDepth(segs, scanframe::SplitSegs(root));
  int parent = static_cast<int>(segs.size()) - 2;

  // The parent counts as a series folder only below the root and when it is not itself named like
  // a library root.
  if (parent >= 0 && depth < parent && !isLibraryRoot(segs[parent])) {
    seriesFolder folder = parseSeriesFolder(segs[parent]);
    if (!folder.title.empty()) {
      // The folder's title wins if it has a year, if the file gave no series, if both titles
      // agree, or if another folder lies between it and the root. So "Series X\Something Else 05"
      // keeps the file's title, but under "Publisher A" it becomes "Series X".
      bool wins = folder.year > 0 || info.series.empty() || sameTitle(folder.title, info.series) ||
                  (depth >= 0 && depth + 1 < parent);
      if (wins) {
        info.series = folder.title;
        // A year found in the file name survives when the folder has none.
        if (folder.year > 0) info.year = folder.year;
        if (!folder.comicVineId.empty()) info.seriesComicVineId = folder.comicVineId;
      }
    }
  }
  // Falls back to the nearest tagged folder between the file and the root, even when the parent's
  // title was not used.
  if (info.seriesComicVineId.empty()) {
    for (int i = parent; i >= 0 && i > depth; --i) {
      std::string id = comicVineIn(segs[i]);
      if (!id.empty()) {
        info.seriesComicVineId = id;
        break;
      }
    }
  }
  info.publisher = detectPublisher(segs, depth);
  return info;
}

}  // namespace orvane::mode::comics
