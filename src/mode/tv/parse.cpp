// Path and episode-name parsing of the tv mode: a cascade of pattern
// searches over the file's stem and the folders above it.
#include "mode/tv/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"
#include "episodetitle/episodetitle.h"
#include "fmt/format.h"

namespace orvane::mode::tv {

namespace {

// Turns a file path into show, year, season, episodes, title and ids. ParsePath splits the path,
// runs ParseEpisodeName on the stem and then lets the folders fill gaps or replace the show name.
// Season -1 means "not known yet" and 0 means specials, so the later steps run only while season
// or episodes are still open, and their order decides which reading wins. The patterns below are
// compiled once and shared through P(). Matches are views into the searched text, so that text has
// to stay alive and unchanged while a match is in use.
struct Patterns {
  // There is no word boundary after the digits, so "S01E01E02" matches up to "S01E01" and the rest
  // is left to the continuation pattern.
  RE2 seasonEpisode{R"((?i)\bS(\d{1,6})[._ -]?E(\d{1,6}))"};
  RE2 episodeOnly{R"((?i)\bE(\d{1,4})\b)"};
  RE2 fourDigitEpisode{R"((?i)^[a-z]*?(\d{2})(\d{2})$)"};
  // Group 1 is a further single episode ("E02"), group 2 the end of a range ("-E05"). The code
  // tells them apart by which group is present.
  RE2 episodeContinuation{R"((?i)^(?:\s*E(\d{1,6})\b|-E(\d{1,6})\b))"};
  RE2 dashNumbers{R"(^(?:-\d{1,3}\b)+)"};
  // With at most two season digits after a word boundary, a frame size such as "1920x1080" is not
  // read as an episode.
  RE2 crossEpisode{R"((?i)\b(\d{1,2})x(\d{1,6})\b)"};
  RE2 crossContinuation{R"((?i)^-(?:\d{1,2}x)?(\d{1,6})\b)"};
  RE2 bareEpisode{R"((?i)^e?(\d{1,6})$)"};
  // Groups: 1 show, 2 episode word, 3 number, 4 end of a range, 5 title. The pattern is anchored
  // at both ends, so leftover tags would spoil the match; absoluteEpisodeCandidate removes them
  // first.
  RE2 absoluteEpisode{
      R"((?i)^(.*?)\s+-\s+((?:e|ep\.?|episode)\s*)?(\d{1,6})(?:\s*-\s*(\d{1,6}))?(?:\s+(?:end|fin|final|finale|complete))?(?:\s+-\s+(.*))?$)"};
  RE2 seasonFolder{R"((?i)^(?:season|series|s)\s*0*(\d+)$)"};
  // The number must be followed by a separator or the end of the name: "03 - Guests" counts as an
  // episode folder, "24 Hours" does not.
  RE2 episodeFolder{R"((?i)^\s*((?:e|ep\.?|episode)\s*)?0*(\d{1,6})(?:\s*[-._)\]]|\s*$))"};
  RE2 parenYear{R"(\((\d{4})\))"};
  RE2 partNumber{R"((?i)\bpart[. _-]?0*(\d{1,3})\b)"};
  RE2 discSuffix{R"((?i)[-. _](?:cd|disc|disk|dvd|part|pt)[. _-]?0*\d{1,2}\s*$)"};
  RE2 tvdbTag{R"((?i)[\[{]tvdb(?:id)?-(\d{1,9})[\]}])"};
  RE2 tmdbTag{R"((?i)[\[{]tmdb(?:id)?-(\d{1,9})[\]}])"};
  // The "imdb-" prefix is optional, so a plain "[tt0012345]" counts too.
  RE2 imdbTag{R"((?i)[\[{](?:imdb(?:id)?-)?(tt\d{6,9})[\]}])"};
  RE2 airDate{R"((?:^|[\s._\-])(\d{4})[.\-](\d{2})[.\-](\d{2})(?:[\s._\-]|$))"};
  RE2 resolution{
      R"((?i)\b(2160p(?:\d{2})?|1080p(?:\d{2})?|720p(?:\d{2})?|576p|480p|4k|\d{3,4}x\d{3,4})\b)"};
  RE2 source{
      R"((?i)\b(bluray|blu-ray|web-dl|webdl|webrip|web|hdtv|remux|dvdrip|dvd|hdrip|bdrip)\b)"};
  RE2 bracketed{R"(\[[^\]]*\]|\{[^}]*\})"};
  RE2 codec{
      R"((?i)\b(x\.?264|x\.?265|h\.?264|h\.?265|avc|hevc|dts(?:-hdma)?|truehd|aac|flac|bd)\b)"};
  RE2 techParens{
      R"((?i)\s*\([^)]*(?:bd|blu-?ray|web-?dl|hdtv|dvd|remux|x\.?264|x\.?265|h\.?264|h\.?265|avc|hevc|dts|aac|flac|\d{3,4}x\d{3,4}|[12745]\d{2,3}p)[^)]*\)\s*$)"};
  RE2 motorsportSession{R"((?i)(?:\s+-\s+(?:sprint|race|qualifying))+$)"};
  RE2 extrasFolder{R"((?i)^(?:s(?:eason)?\s*\d+\s+)?extras$)"};
};

// The set is built on first use, and C++ makes that initialization happen once even with several
// threads. It is never freed, so it stays usable during program exit. A new pattern must also be
// added to the list here, or its compile check is skipped.
const Patterns& P() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns();
    for (const RE2* re :
         {&p->seasonEpisode,   &p->episodeOnly,  &p->fourDigitEpisode,  &p->episodeContinuation,
          &p->dashNumbers,     &p->crossEpisode, &p->crossContinuation, &p->bareEpisode,
          &p->absoluteEpisode, &p->seasonFolder, &p->episodeFolder,     &p->parenYear,
          &p->partNumber,      &p->discSuffix,   &p->tvdbTag,           &p->tmdbTag,
          &p->imdbTag,         &p->airDate,      &p->resolution,        &p->source,
          &p->bracketed,       &p->codec,        &p->techParens,        &p->motorsportSession,
          &p->extrasFolder}) {
      if (!re->ok()) std::abort();  // a built-in pattern that does not compile
    }
    return p;
  }();
  return *patterns;
}

// One match: byte offsets in the whole text and the groups (absent groups
// have a null data pointer).
struct Match {
  // Offsets count from the start of the whole text even when the search began later, so callers
  // can cut the text with them directly.
  std::size_t start = 0;
  std::size_t end = 0;
  std::array<re2::StringPiece, 7> groups{};

  // Tells an absent group from one that matched empty text, since group() returns an empty view
  // for both.
  bool has(int i) const { return groups[i].data() != nullptr; }
  std::string_view group(int i) const { return {groups[i].data(), groups[i].size()}; }
};

// The pattern applied at position p: the rest of the text is matched as a
// text of its own; positions are reported in the whole text.
std::optional<Match> findAt(const RE2& re, std::string_view text, std::size_t p = 0) {
  if (p > text.size()) return std::nullopt;
  // Because the rest is a text of its own, "^" and "\b" treat p as the beginning. The continuation
  // patterns rely on this to match only directly at p, and in "S01E01S01E02" the second marker is
  // found although no word boundary precedes it in the full name.
  re2::StringPiece rest(text.data() + p, text.size() - p);
  Match m;
  // Slot 0 is the whole match, so at most six capturing groups fit; further groups of a pattern
  // would not be reported.
  const int n = std::min<int>(re.NumberOfCapturingGroups() + 1, m.groups.size());
  if (!re.Match(rest, 0, rest.size(), RE2::UNANCHORED, m.groups.data(), n)) return std::nullopt;
  m.start = static_cast<std::size_t>(m.groups[0].data() - text.data());
  m.end = m.start + m.groups[0].size();
  return m;
}
// A match points into its text, so the text must outlive it.
template <base::TemporaryString S>
std::optional<Match> findAt(const RE2& re, S&& text, std::size_t p = 0) = delete;

// Accepts a number only if the whole text is used up. Empty text, a lone "+", trailing characters
// and values too large for 64 bits all give no result.
std::optional<int64_t> parseNum(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The default replacement is a blank rather than nothing, so that the words on both sides of a
// removed tag do not run together.
std::string replaceAll(const RE2& re, std::string_view text, std::string_view with = " ") {
  std::string out(text);
  RE2::GlobalReplace(&out, re, re2::StringPiece(with.data(), with.size()));
  return out;
}

void replaceChar(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Returns a view into s, or an empty view if s holds nothing but the given characters. The deleted
// overload below rejects temporary strings, whose text would be gone before the view is read.
std::string_view stripChars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}
template <base::TemporaryString S>
std::string_view stripChars(S&& s, std::string_view chars) = delete;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Runs of white space become one blank.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  for (char c : s) {
    if (isAsciiSpace(c)) {
      inSpace = true;
      continue;
    }
    // The blank is written only when another character follows, so white space at either end
    // disappears.
    if (inSpace && !out.empty()) out.push_back(' ');
    inSpace = false;
    out.push_back(c);
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

std::string cleanTitle(std::string_view text) {
  std::string s(text);
  replaceChar(s, '_', ' ');
  // Dots count as word separators only in names without any blank: "Harbor.Lights" becomes "Harbor
  // Lights", while "Mr. Smith" keeps its dot. Underscores are replaced first and so count as
  // blanks here.
  if (s.find(' ') == std::string::npos && s.find('.') != std::string::npos)
    replaceChar(s, '.', ' ');
  return collapseSpace(stripChars(s, " -._"));
}

std::string cleanedPrefix(std::string_view text) {
  return cleanTitle(replaceAll(P().bracketed, text));
}

bool isTVExtrasFolder(std::string_view name) {
  static const std::array<std::string_view, 10> kNames = {
      "clips",    "other",      "extras",      "scenes",         "shorts",
      "trailers", "interviews", "featurettes", "deleted scenes", "behind the scenes"};
  const std::string lower = lowerTrimmed(name);
  if (std::find(kNames.begin(), kNames.end(), lower) != kNames.end()) return true;
  return RE2::FullMatch(lower, P().extrasFolder);
}

// The whole name must match: "TV Shows" is a generic library folder, "My TV Shows" may be a show.
bool isLibraryRoot(std::string_view name) {
  static const std::array<std::string_view, 10> kNames = {
      "tv",     "media",   "shows",   "video",    "series",
      "videos", "library", "tvshows", "tv shows", "television"};
  const std::string lower = lowerTrimmed(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

bool isMotorsportShow(std::string_view show) {
  static const std::array<std::string_view, 9> kWords = {"formula 1", "formula one", "motogp",
                                                         "moto gp",   "nascar",      "indycar",
                                                         "indy car",  "grand prix",  "wrc"};
  const std::string lower = lowerTrimmed(show);
  if (lower.empty()) return false;
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  // "f1" is too short for a substring search, so it has to be the whole name or be set off by
  // blanks.
  return lower == "f1" || lower.starts_with("f1 ") || lower.find(" f1 ") != std::string::npos;
}

// Frame rate suffixes are dropped, so "1080p60" becomes "1080p". Sizes such as "1920x1080" are
// only put in lower case.
std::string normalizeRes(std::string_view tag) {
  std::string lower = base::AsciiLower(tag);
  if (lower == "4k") return "2160p";
  for (std::string_view prefix : {"2160p", "1080p", "720p"}) {
    if (lower.starts_with(prefix)) return std::string(prefix);
  }
  return lower;
}

std::string normalizeSource(std::string_view tag) {
  const std::string lower = base::AsciiLower(tag);
  if (lower == "dvd" || lower == "dvdrip") return "DVD";
  if (lower == "web" || lower == "webrip") return "WEBRip";
  if (lower == "webdl" || lower == "web-dl") return "WEB-DL";
  if (lower == "hdtv") return "HDTV";
  if (lower == "remux") return "Remux";
  if (lower == "hdrip") return "HDRip";
  if (lower == "bdrip" || lower == "bluray" || lower == "blu-ray") return "BluRay";
  // The alternatives of the source pattern are all handled above. One added there without a case
  // here would come out as it was written.
  return std::string(tag);
}

// Both kinds of slash separate, and slashes at the ends are ignored. The result has at least one
// element, since an empty path gives one empty segment; callers depend on that when they use
// back().
std::vector<std::string> splitSegs(std::string_view path) {
  std::string s(path);
  replaceChar(s, '\\', '/');
  std::string_view v = stripChars(s, "/");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = v.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(v.substr(start));
      break;
    }
    out.emplace_back(v.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

struct IDs {
  std::string tvdb, tmdb, imdb;
};

IDs extractIDs(std::string_view text) {
  IDs ids;
  if (auto m = findAt(P().tvdbTag, text)) ids.tvdb = m->group(1);
  if (auto m = findAt(P().tmdbTag, text)) ids.tmdb = m->group(1);
  if (auto m = findAt(P().imdbTag, text)) ids.imdb = m->group(1);
  return ids;
}

// The first match that does not start inside a "[...]" or "{...}" group.
std::optional<Match> findUnbracketed(const RE2& re, std::string_view text) {
  std::size_t p = 0;
  while (p <= text.size()) {
    auto m = findAt(re, text, p);
    if (!m) return std::nullopt;
    bool square = false, brace = false;
    // The bracket state is worked out from the start of the text for each hit. A bracket that is
    // never closed hides everything after it.
    for (std::size_t i = 0; i < m->start; ++i) {
      char c = text[i];
      if (c == '[') square = true;
      if (c == ']') square = false;
      if (c == '{') brace = true;
      if (c == '}') brace = false;
    }
    if (!square && !brace) return m;
    // Moves on by at least one byte, so an empty match cannot loop forever.
    p = m->end > p ? m->end : p + 1;
  }
  return std::nullopt;
}
template <base::TemporaryString S>
std::optional<Match> findUnbracketed(const RE2& re, S&& text) = delete;

// Peels brackets that enclose the whole name, layer by layer: "[(Show S01E01)]" becomes "Show
// S01E01".
std::string unwrapEnclosedName(std::string_view text) {
  std::string_view s = text;
  while (true) {
    s = base::TrimSpace(s);
    if (s.size() < 3) return std::string(s);
    char open = s.front();
    char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : 0;
    if (close == 0 || s.back() != close) return std::string(s);
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == open) {
        ++depth;
      } else if (s[i] == close) {
        --depth;
        // The first bracket closes before the end, as in "[A] Show [B]", so the outer characters
        // belong to different groups and must stay.
        if (depth == 0 && i + 1 < s.size()) return std::string(s);
      }
    }
    s = s.substr(1, s.size() - 2);
  }
}

// ParsePath calls this after unwrapping, so a match is a name such as "[A] Show [B]", or an empty
// pair of brackets that was too short to unwrap.
bool plexIgnoredTVStem(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.size() < 2) return false;
  return (s.front() == '[' && s.back() == ']') || (s.front() == '(' && s.back() == ')');
}

struct ShowFolder {
  std::string title;
  int64_t year = 0;
};

ShowFolder parseShowFolder(std::string_view name) {
  std::string s = trimmed(name);
  ShowFolder out;
  std::string yearText;
  // The last year in parentheses wins: "Show (1999) (2008)" gives year 2008 and title "Show
  // (1999)".
  for (std::size_t p = 0; auto m = findAt(P().parenYear, s, p);) {
    yearText = m->group(1);
    p = m->end;
  }
  if (!yearText.empty()) {
    int64_t y = parseNum(yearText).value_or(0);
    // A number outside this range is not taken as a year and stays in the title.
    if (y >= 1888 && y <= 2999) out.year = y;
  }
  s = replaceAll(P().bracketed, s);
  if (out.year > 0) {
    // Cuts from the year to the end, so text after it is dropped as well. If the year stood inside
    // a bracket group, the line above has already removed it and there is nothing to cut.
    std::size_t cut = s.rfind("(" + yearText + ")");
    if (cut != std::string::npos) s.resize(cut);
  }
  out.title = cleanTitle(s);
  return out;
}

bool isBareYearFolder(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (s.size() != 4) return false;
  auto n = parseNum(s);
  return n && s.front() != '+' && *n >= 1888 && *n <= 2999;
}

bool folderNamesShow(std::string_view folder, std::string_view show) {
  std::string_view s = base::TrimSpace(show);
  return !s.empty() && base::EqualFold(s, base::TrimSpace(folder));
}

// Removes release tags so that the number or title ends the text: "[Group] Show - 12 [1080p]"
// becomes "Show - 12".
std::string absoluteEpisodeCandidate(std::string_view name) {
  std::string s(name);
  for (const RE2* re :
       {&P().bracketed, &P().techParens, &P().resolution, &P().source, &P().codec}) {
    s = replaceAll(*re, s);
  }
  replaceChar(s, '_', ' ');
  return collapseSpace(stripChars(s, " -._"));
}

struct Absolute {
  std::string show;
  std::vector<int64_t> episodes;
  std::string title;
};

std::optional<Absolute> parseAbsoluteEpisodeName(std::string_view name) {
  const std::string candidate = absoluteEpisodeCandidate(name);
  auto m = findAt(P().absoluteEpisode, candidate);
  if (!m) return std::nullopt;
  auto n = parseNum(m->group(3));
  if (!n || *n == 0) return std::nullopt;
  const bool hasWord = m->has(2) && !base::TrimSpace(m->group(2)).empty();
  // A bare number that looks like a year is refused: "Show - 2012" is no episode, but "Show - Ep
  // 2012" is.
  if (!hasWord && *n >= 1888 && *n <= 2999) return std::nullopt;
  Absolute out;
  out.episodes.push_back(*n);
  if (m->has(4) && !base::TrimSpace(m->group(4)).empty()) {
    auto end = parseNum(m->group(4));
    // "Show - 01-03" gives 1, 2 and 3. An end that is not above the start, or is more than 100
    // past it, is ignored, which also limits how long the list can grow.
    if (end && *end > *n && *end <= *n + 100) {
      for (int64_t e = *n + 1; e <= *end; ++e) out.episodes.push_back(e);
    }
  }
  out.show = cleanedPrefix(m->group(1));
  out.title = CleanEpisodeTitleForShow(m->has(5) ? m->group(5) : std::string_view(), out.show);
  return out;
}

// A folder named after one episode: its parse, when accepted.
std::optional<PathInfo> episodeContainerFolderInfo(std::string_view name) {
  PathInfo info = ParseEpisodeName(name);
  if (info.season >= 0 && !info.episodes.empty()) return info;
  auto m = findAt(P().episodeFolder, name);
  if (!m) return std::nullopt;
  auto n = parseNum(m->group(2));
  if (!n) return std::nullopt;
  const bool hasWord = m->has(1) && !base::TrimSpace(m->group(1)).empty();
  if (!hasWord && *n >= 1888 && *n <= 2999) return std::nullopt;
  info.episodes = {*n};
  return info;
}

// The folders of a path with the library prefix that bounds the search.
struct Folders {
  const std::vector<std::string>& segs;  // the whole path; the last is the file
  const std::vector<std::string>& root;  // the library folder's segments
  int e;                                 // first folder index below the library folder

  // For a path that is only a file name this is -1, and the loops that count down to e do not run.
  int innermost() const { return static_cast<int>(segs.size()) - 2; }

  // True if the library folder seems to be one show itself: a root ending in "Harbor Lights"
  // qualifies, one ending in "tv" does not.
  bool singleShowRoot() const {
    const std::string& last = root.back();
    return !last.empty() && !isLibraryRoot(last);
  }

  // Tells whether a folder at index i can be something below a show. Season folders and generic
  // library names do not count as a show.
  bool hasShowContextAbove(int i) const {
    for (int j = e; j < i; ++j) {
      if (!SeasonFolder(segs[j]) && !isLibraryRoot(segs[j])) return true;
    }
    return singleShowRoot();
  }

  std::optional<PathInfo> nearestEpisodeContainer() const {
    for (int i = innermost(); i >= e; --i) {
      if (SeasonFolder(segs[i])) continue;
      auto info = episodeContainerFolderInfo(segs[i]);
      // A number alone is not enough: a folder "24" directly below a library "tv" may be the show
      // itself, so without a season it needs a show folder above.
      if (info && (info->season >= 0 || hasShowContextAbove(i))) return info;
    }
    return std::nullopt;
  }
};

void appendUnique(std::vector<int64_t>& list, int64_t n) {
  if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

// ASCII case-insensitive find.
std::size_t findFold(std::string_view haystack, std::string_view needle) {
  const std::string h = base::AsciiLower(haystack);
  const std::string n = base::AsciiLower(needle);
  return h.find(n);
}

}  // namespace

// Specials give 0, which is still a season, so callers must test whether there is a value and not
// whether it is nonzero. A number too large to parse gives no season.
std::optional<int64_t> SeasonFolder(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (base::EqualFold(s, "specials") || base::EqualFold(s, "special")) return 0;
  auto m = findAt(P().seasonFolder, s);
  if (!m) return std::nullopt;
  return parseNum(m->group(1));
}

std::string CleanEpisodeTitleForShow(std::string_view text, std::string_view show) {
  std::string s(text);
  // Done first, while the suffix is still at the end of the text where its pattern is anchored.
  RE2::Replace(&s, P().discSuffix, " ");
  // Noted before the tags are replaced, because each replacement puts in a blank and would hide
  // that the name used dots as separators.
  const bool noSpace = base::TrimSpace(s).find(' ') == std::string_view::npos;
  s = episodetitle::Clean(s);
  for (const RE2* re :
       {&P().bracketed, &P().techParens, &P().resolution, &P().source, &P().codec}) {
    s = replaceAll(*re, s);
  }
  replaceChar(s, '_', ' ');
  if (noSpace && s.find('.') != std::string::npos) replaceChar(s, '.', ' ');
  s = std::string(stripChars(s, " -._"));
  // Session names are cut only for racing shows, where "Monaco - Race" becomes "Monaco". In other
  // shows such an ending may be the real title.
  if (isMotorsportShow(show)) {
    RE2::Replace(&s, P().motorsportSession, " ");
    s = std::string(stripChars(s, " -._"));
  }
  return episodetitle::Clean(collapseSpace(s));
}

PathInfo ParseEpisodeName(std::string_view name) {
  const Patterns& p = P();
  PathInfo r;
  IDs ids = extractIDs(name);
  r.tvdbId = ids.tvdb;
  r.tmdbId = ids.tmdb;
  r.imdbId = ids.imdb;
  if (auto m = findAt(p.resolution, name)) r.resolution = normalizeRes(m->group(1));
  if (auto m = findAt(p.source, name)) r.source = normalizeSource(m->group(1));

  // d is where the episode marker starts and b where it ends: the text before d becomes the show,
  // the text after b the title. If d stays empty, the forms without a marker are tried further
  // down.
  std::optional<std::size_t> d;
  std::size_t b = 0;
  if (auto m = findUnbracketed(p.seasonEpisode, name); m && parseNum(m->group(1))) {
    auto first = parseNum(m->group(2));
    r.season = *parseNum(m->group(1));
    if (first) r.episodes.push_back(*first);
    int64_t prev = first.value_or(0);
    std::size_t pos = m->end;
    bool rangeTaken = false;
    // "S01E01E02-E05" runs as follows: E02 is added, then "-E05" fills in 3, 4 and 5 after prev =
    // 2, giving 1 to 5.
    while (auto c = findAt(p.episodeContinuation, name, pos)) {
      if (c->has(1)) {
        auto n = parseNum(c->group(1));
        if (!n) break;
        r.episodes.push_back(*n);
        prev = *n;
      } else {
        // Only one range is taken; a second one ends the loop and stays in the remaining text.
        if (rangeTaken) break;
        rangeTaken = true;
        auto n = parseNum(c->group(2));
        if (!n) break;
        // A range that runs backwards or spans more than 100 adds only its end number.
        if (*n > prev + 1 && *n <= prev + 100) {
          for (int64_t e = prev + 1; e <= *n; ++e) r.episodes.push_back(e);
        } else {
          r.episodes.push_back(*n);
        }
        prev = *n;
      }
      pos = c->end;
    }
    b = pos;
    // Collects repeated markers later in the name: "S01E01 S01E03" adds 3 but not 2. Markers of
    // another season are passed over without moving b.
    for (std::size_t q = pos; auto more = findAt(p.seasonEpisode, name, q);) {
      auto season = parseNum(more->group(1));
      auto episode = parseNum(more->group(2));
      if (season && episode && *season == r.season) {
        appendUnique(r.episodes, *episode);
        b = std::max(b, more->end);
      }
      q = more->end > q ? more->end : q + 1;
    }
    // Plain numbers directly after the marker, as in "S01E01-02", are kept out of the title but
    // are not added as episodes.
    if (auto dash = findAt(p.dashNumbers, name, b)) b = dash->end;
    d = m->start;
  } else if (auto x = findAt(p.crossEpisode, name)) {
    auto season = parseNum(x->group(1));
    auto first = parseNum(x->group(2));
    if (season && first) {
      r.season = *season;
      r.episodes.push_back(*first);
      b = x->end;
      if (auto c = findAt(p.crossContinuation, name, b)) {
        auto n = parseNum(c->group(1));
        // "1x02-04" gives 2, 3 and 4. If the range is refused, b stays put and the text remains
        // part of the title.
        if (n && *n > *first && *n <= *first + 100) {
          for (int64_t e = *first + 1; e <= *n; ++e) r.episodes.push_back(e);
          b = c->end;
        }
      }
      d = x->start;
    }
  } else if (auto a = findAt(p.airDate, name)) {
    auto y = parseNum(a->group(1)), mo = parseNum(a->group(2)), dd = parseNum(a->group(3));
    if (y && mo && dd && *y >= 1888 && *y <= 2999 && *mo >= 1 && *mo <= 12 && *dd >= 1 &&
        *dd <= 31) {
      r.season = *y;
      // Month and day form one number that sorts by date within the year: December 5 becomes 1205.
      // The day is checked only against 31, not against the length of the month.
      r.episodes.push_back(*mo * 100 + *dd);
      r.airDate = fmt::format("{:04d}-{:02d}-{:02d}", *y, *mo, *dd);
      d = a->start;
      b = a->end;
    }
  }
  if (d) {
    r.show = cleanedPrefix(name.substr(0, *d));
    r.episodeTitle = CleanEpisodeTitleForShow(name.substr(std::min(b, name.size())), r.show);
    return r;
  }
  const std::string trimmedName = trimmed(name);
  // A name that is only a number, such as "07" or "e07", gives an episode but no show, which the
  // folders then have to supply.
  if (auto bare = findAt(p.bareEpisode, trimmedName)) {
    if (auto n = parseNum(bare->group(1))) {
      r.episodes.push_back(*n);
      return r;
    }
  }
  if (auto abs = parseAbsoluteEpisodeName(name)) {
    r.show = abs->show;
    r.episodes = abs->episodes;
    r.episodeTitle = abs->title;
    return r;
  }
  // No episode was found, so the whole name stands as the show until ParsePath finds a folder for
  // it.
  r.show = cleanedPrefix(name);
  return r;
}

// The file name is read first and the folders afterwards. Season, episodes and ids found in the
// name are kept, while a show title or year from the folder replaces the one in the name.
PathInfo ParsePath(std::string_view filePath, std::string_view rootPath) {
  const Patterns& p = P();
  const std::vector<std::string> segs = splitSegs(filePath);
  const std::string& fileName = segs.back();
  std::string_view stem = fileName;
  if (std::size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  const std::string name = unwrapEnclosedName(stem);
  if (plexIgnoredTVStem(name)) return PathInfo{};
  PathInfo r = ParseEpisodeName(name);

  const std::vector<std::string> root = splitSegs(rootPath);
  const int n = static_cast<int>(segs.size());
  int e = 0;
  // The root must be shorter than the path, as the last segment is the file. This also keeps the
  // comparison within segs. If the root is no prefix, e stays 0 and all folders are searched.
  if (static_cast<int>(root.size()) <= n - 1 &&
      std::equal(root.begin(), root.end(), segs.begin())) {
    e = static_cast<int>(root.size());
  }
  const Folders folders{segs, root, e};
  const int inner = folders.innermost();

  // Extras: the show is the nearest folder above the extras folder that is
  // not itself an extras, season or library-root folder, so an extras folder
  // inside a season folder still belongs to the show.
  for (int i = inner; i >= e; --i) {
    if (!isTVExtrasFolder(segs[i])) continue;
    r.extra = true;
    int j = i - 1;
    while (j >= e &&
           (isTVExtrasFolder(segs[j]) || isLibraryRoot(segs[j]) || SeasonFolder(segs[j]))) {
      --j;
    }
    // Without such a folder the show keeps what the file name gave. Extras return here, so none of
    // the season and episode guesses below apply to them.
    if (j >= e) {
      ShowFolder sf = parseShowFolder(segs[j]);
      if (!sf.title.empty()) r.show = sf.title;
      if (sf.year > 0) r.year = sf.year;
    }
    return r;
  }

  if (auto folder = folders.nearestEpisodeContainer()) {
    if (r.season == -1 && folder->season >= 0) r.season = folder->season;
    if (r.episodes.empty() && !folder->episodes.empty()) r.episodes = folder->episodes;
  }

  std::optional<std::string> showFolder;
  for (int i = inner; i >= e; --i) {
    auto season = SeasonFolder(segs[i]);
    if (!season) continue;
    if (r.season == -1) r.season = *season;
    // Only the folder directly above the nearest season folder is taken, and only if it lies below
    // the library folder.
    if (i - 1 >= e) showFolder = segs[i - 1];
    break;
  }
  if (!showFolder) {
    for (int i = inner; i >= e; --i) {
      const std::string& f = segs[i];
      if (SeasonFolder(f) || isLibraryRoot(f)) continue;
      const bool differs = !folderNamesShow(f, r.show);
      // In "Night Desk/2021" the year folder is passed over and the search moves up to the show. A
      // show whose name is a year is kept if the file name gives the same name.
      if (isBareYearFolder(f) && differs && folders.hasShowContextAbove(i)) continue;
      // Likewise a folder for one episode, such as "Night Desk/S01E02 - Guests", is passed over
      // when a show lies above it.
      if (episodeContainerFolderInfo(f) && differs && folders.hasShowContextAbove(i)) continue;
      showFolder = f;
      break;
    }
  }
  // The library folder names the show only as a last resort, when neither a folder nor the file
  // name gave one.
  if (!showFolder && r.show.empty() && folders.singleShowRoot()) showFolder = root.back();

  if (showFolder) {
    ShowFolder sf = parseShowFolder(*showFolder);
    if (!sf.title.empty()) r.show = sf.title;
    if (sf.year > 0) r.year = sf.year;
    IDs ids = extractIDs(*showFolder);
    if (r.tvdbId.empty()) r.tvdbId = ids.tvdb;
    if (r.tmdbId.empty()) r.tmdbId = ids.tmdb;
    if (r.imdbId.empty()) r.imdbId = ids.imdb;
  }

  // Needs a known season: "Show E05 Guests" inside "Season 2" gives episode 5 and title "Guests".
  if (r.episodes.empty() && r.season >= 0) {
    if (auto m = findUnbracketed(p.episodeOnly, name)) {
      if (auto num = parseNum(m->group(1))) {
        r.episodes.push_back(*num);
        if (base::TrimSpace(r.show).empty()) r.show = cleanedPrefix(name.substr(0, m->start));
        r.episodeTitle = CleanEpisodeTitleForShow(std::string_view(name).substr(m->end), r.show);
      }
    }
  }
  if (r.episodes.empty() && r.season > 0) {
    // The match views the trimmed name, so it must view `name` itself and
    // not a trimmed copy that would die before the groups are read.
    if (auto m = findAt(p.fourDigitEpisode, base::TrimSpace(name))) {
      auto s = parseNum(m->group(1));
      auto ep = parseNum(m->group(2));
      // Four digits are split in two, and the first half must agree with the season: "show0102"
      // gives episode 2 in "Season 1" and nothing in "Season 3".
      if (s && ep && *s == r.season) r.episodes.push_back(*ep);
    }
  }
  if (r.episodes.empty()) {
    const std::string unbracketed = replaceAll(p.bracketed, name);
    if (auto m = findAt(p.partNumber, unbracketed)) {
      auto num = parseNum(m->group(1));
      if (num && *num >= 1 && *num <= 199) {
        r.episodes.push_back(*num);
        if (base::TrimSpace(r.show).empty()) {
          // Offsets in the unbracketed copy do not fit the original, so the matched text is looked
          // up again. It can be missing there: "Part[x]2" matches only as "Part 2" after the group
          // is replaced.
          std::size_t at = findFold(name, m->group(0));
          if (at != std::string::npos) r.show = cleanedPrefix(std::string_view(name).substr(0, at));
        }
      }
    }
  }
  // Last try: the file repeats the show folder and adds a number, so "Harbor Lights 05" in "Harbor
  // Lights" gives 5.
  if (r.episodes.empty() && showFolder) {
    const std::string tn = trimmed(name);
    const std::string& seg = *showFolder;
    if (seg.size() < tn.size() &&
        base::EqualFold(std::string_view(tn).substr(0, seg.size()), base::TrimSpace(seg))) {
      std::string rest(
          base::TrimSpace(stripChars(std::string_view(tn).substr(seg.size()), " -._")));
      auto num = parseNum(rest);
      if (num && *num >= 1 && *num <= 999) r.episodes.push_back(*num);
    }
  }
  // This has to come last, because the steps above take any season other than -1 as found in the
  // path. "Show - 12" without a season folder ends as season 1, episode 12; without episodes the
  // season stays -1.
  if (r.season == -1 && !r.episodes.empty()) r.season = 1;
  return r;
}

}  // namespace orvane::mode::tv
