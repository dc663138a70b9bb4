// File-name parsing of the movies mode: the film's own name first, then its
// folder and, for extras, the folder above that.
#include "mode/movies/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"

namespace orvane::mode::movies {

namespace {

// Compiled once and shared through P(). A pattern added here must also go into the list there, or
// its compilation is not checked.
struct Patterns {
  // The second group is whatever stands between the year and the closing parenthesis;
  // validYearTechnicalSuffix() decides whether it may be there.
  RE2 parenYear{R"(\((\d{4})([^()]*)\))"};
  RE2 looseYear{R"(\d{4})"};
  // The prefix is optional because "tt" already marks the identifier. The two patterns below hold
  // bare digits and therefore require theirs.
  RE2 imdbTag{R"((?i)[\[{](?:imdb(?:id)?-)?(tt\d{6,9})[\]}])"};
  RE2 tmdbTag{R"((?i)[\[{]tmdb(?:id)?-(\d{1,9})[\]}])"};
  RE2 tvdbTag{R"((?i)[\[{]tvdb(?:id)?-(\d{1,9})[\]}])"};
  // Covers the three tags above in one pattern, so that parseEdition() can blank them and not take
  // "{tmdb-4567}" for an edition.
  RE2 anyIDTag{
      R"((?i)[\[{](?:(?:imdb(?:id)?-)?tt\d{6,9}|tmdb(?:id)?-\d{1,9}|tvdb(?:id)?-\d{1,9})[\]}])"};
  RE2 explicitEdition{R"((?i)\{edition-([^}]+)\})"};
  RE2 braceGroup{R"(\{(?:edition-)?([^}]+)\})"};
  RE2 notEdition{
      R"((?i)^(?:season|collection|year|part|disc|cd|set|group|imdb|tmdb|tvdb|imdbid|tmdbid|tvdbid)-)"};
  // Needs a dash before the word and the end of the name after it: "Night Harbor - Trailer" is an
  // extra, "Night Harbor Trailer" a title.
  RE2 extraSuffix{
      R"((?i)-\s*(trailers?|samples?|deleted(?:[-. _]?scenes?)?|behind[-. _]?the[-. _]?scenes|behindthescenes|featurettes?|interviews?|scenes?|shorts?|clips?|teasers?|others?|extras?)\s*$)"};
  // For cd, disc and disk the separator is optional, so "Abcd1" reads as title "Ab", part 1. For
  // part and pt a dash is required, since "Part 2" is often the title itself.
  RE2 discPart{
      R"((?i)(?:[-. _(]*(?:cd|disc|disk)[-. _]?|-[-. _]*(?:part|pt)[-. _]?)(\d{1,2})\)?\s*$)"};
  // The form without a dash, as in "Quiet Town (2003) Part 2". ParseName() tries it only when a
  // year was found.
  RE2 plainPart{R"((?i)[-. _(]+(?:part|pt)[-. _]?(\d{1,2})\)?\s*$)"};
  RE2 resolution{R"((?i)\b(2160p|1080p|720p|576p|480p|4k)\b)"};
  // Order matters, as RE2 prefers the earlier alternative: with "web" first, "WEB-DL" would match
  // as "WEB" and be recorded as WEBRip.
  RE2 source{
      R"((?i)\b(bluray|blu-ray|web-dl|webdl|webrip|web|hdtv|remux|dvdrip|dvd|hdrip|bdrip)\b)"};
  RE2 bracketed{R"(\[[^\]]*\]|\{[^}]*\})"};
};

// The first call builds the set, and C++ makes that initialisation of a local static thread-safe.
// The object is never deleted, so it stays usable during program exit.
const Patterns& P() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns();
    for (const RE2* re :
         {&p->parenYear, &p->looseYear, &p->imdbTag, &p->tmdbTag, &p->tvdbTag, &p->anyIDTag,
          &p->explicitEdition, &p->braceGroup, &p->notEdition, &p->extraSuffix, &p->discPart,
          &p->plainPart, &p->resolution, &p->source, &p->bracketed}) {
      if (!re->ok()) std::abort();  // a built-in pattern that does not compile
    }
    return p;
  }();
  return *patterns;
}

// Offsets count bytes from the start of the searched text. Group 0 is the whole match, which
// leaves room for two captures, as many as parenYear has.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::array<re2::StringPiece, 3> groups{};

  std::string_view group(int i) const { return {groups[i].data(), groups[i].size()}; }
};

// Finds the first match at or after p. The offsets returned are relative to the whole text, not to
// p, so callers can cut the text with them directly.
std::optional<Match> findAt(const RE2& re, std::string_view text, std::size_t p = 0) {
  // findAll() steps one past the end after an empty match there; this check is what ends its loop.
  if (p > text.size()) return std::nullopt;
  Match m;
  const int n = std::min<int>(re.NumberOfCapturingGroups() + 1, m.groups.size());
  re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, p, text.size(), RE2::UNANCHORED, m.groups.data(), n)) return std::nullopt;
  m.start = static_cast<std::size_t>(m.groups[0].data() - text.data());
  m.end = m.start + m.groups[0].size();
  return m;
}
// A match points into its text, so the text must outlive it.
template <base::TemporaryString S>
std::optional<Match> findAt(const RE2& re, S&& text, std::size_t p = 0) = delete;

std::vector<Match> findAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  for (std::size_t p = 0; auto m = findAt(re, text, p);) {
    out.push_back(*m);
    // An empty match would be found again at the same place forever, so the search moves on by one
    // byte.
    p = m->end > m->start ? m->end : m->end + 1;
  }
  return out;
}
template <base::TemporaryString S>
std::vector<Match> findAll(const RE2& re, S&& text) = delete;

// The whole string has to be a number that fits: "", "19a" and an overflowing value all give
// nullopt.
std::optional<int64_t> parseNum(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Puts a space in place of the match so that the words on either side do not run together;
// cleanTitle() later collapses the surplus.
std::string replaceAll(const RE2& re, std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, re, " ");
  return out;
}

// Returns a view into s, hence the deleted overload for temporary strings below.
std::string_view stripChars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}
template <base::TemporaryString S>
std::string_view stripChars(S&& s, std::string_view chars) = delete;

bool validYear(int64_t y) { return y >= 1888 && y <= 2999; }

std::string cleanTitle(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '_', ' ');
  // Dots stand for spaces only in a name that has no space: "The.Long.Road" becomes "The Long
  // Road", while "Mr. Owl" keeps its dot. Underscores are replaced first, so they count as spaces
  // in this test.
  if (s.find(' ') == std::string::npos && s.find('.') != std::string::npos) {
    std::replace(s.begin(), s.end(), '.', ' ');
  }
  std::string_view v = stripChars(s, " -._");
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // A space is written only once another character follows, which collapses runs and leaves none
    // at the end.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string normalizeSource(std::string_view token) {
  const std::string lower = base::AsciiLower(token);
  if (lower == "bluray" || lower == "blu-ray" || lower == "bdrip") return "BluRay";
  if (lower == "web-dl" || lower == "webdl") return "WEB-DL";
  if (lower == "webrip" || lower == "web") return "WEBRip";
  if (lower == "hdtv") return "HDTV";
  if (lower == "remux") return "Remux";
  if (lower == "dvd" || lower == "dvdrip") return "DVD";
  if (lower == "hdrip") return "HDRip";
  return std::string(token);
}

std::string normalizeEdition(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("edition-")) s.remove_prefix(8);
  return std::string(base::TrimSpace(s));
}

// Removing separators makes "Behind The Scenes" and "behind-the-scenes" equal, and matching by
// prefix covers plurals. "deleted scenes" becomes "deletedscenes" and gives "deleted"; "extras"
// matches no rule and gives "other".
std::string normalizeExtraType(std::string_view text) {
  std::string s;
  for (char c : base::ToLowerSimple(base::TrimSpace(text))) {
    if (c != ' ' && c != '-' && c != '_' && c != '.') s.push_back(c);
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kRules = {{
      {"behind", "behindthescenes"},
      {"deleted", "deleted"},
      {"trailer", "trailer"},
      {"sample", "sample"},
      {"featurette", "featurette"},
      {"interview", "interview"},
      {"scene", "scene"},
      {"short", "short"},
      {"clip", "clip"},
      {"teaser", "teaser"},
  }};
  for (const auto& [prefix, type] : kRules) {
    if (s.starts_with(prefix)) return std::string(type);
  }
  return "other";
}

// An explicit {edition-...} wins. Otherwise a lone brace group counts, whatever it says, unless it
// starts with a known other label such as "collection-".
std::string parseEdition(std::string_view name) {
  const std::string s = replaceAll(P().anyIDTag, name);
  if (auto m = findAt(P().explicitEdition, s)) return normalizeEdition(m->group(1));
  auto all = findAll(P().braceGroup, s);
  // With two groups, as in "{Extended} {Unrated}", there is no telling which one is meant, so
  // neither is taken.
  if (all.size() != 1) return "";
  std::string_view inner = base::TrimSpace(all[0].group(1));
  if (RE2::PartialMatch(re2::StringPiece(inner.data(), inner.size()), P().notEdition)) return "";
  return normalizeEdition(inner);
}

// Decides whether "(2010...)" is a release year. Nothing after the year passes, and so does a dash
// followed by release tags alone, as in " - 1080p BluRay". " Remastered" fails, so "(2010
// Remastered)" stays in the title.
bool validYearTechnicalSuffix(std::string_view suffix) {
  std::string_view s = base::TrimSpace(suffix);
  if (s.empty()) return true;
  if (s.front() != '-') return false;
  std::string_view rest = base::TrimSpace(s.substr(1));
  if (rest.empty()) return false;
  // Without this, a suffix of mere punctuation such as "- ." would strip to nothing below and
  // pass.
  if (!findAt(P().resolution, rest) && !findAt(P().source, rest)) return false;
  std::string left = replaceAll(P().resolution, rest);
  left = replaceAll(P().source, left);
  return stripChars(left, " \t-._").empty();
}

struct YearAt {
  int64_t year = 0;
  std::size_t pos = 0;
};

std::optional<YearAt> lastParenthesizedYear(std::string_view name) {
  std::optional<YearAt> found;
  for (const Match& m : findAll(P().parenYear, name)) {
    auto y = parseNum(m.group(1));
    // Overwriting keeps the last valid year; a later group that fails leaves the earlier one
    // standing.
    if (y && validYear(*y) && validYearTechnicalSuffix(m.group(2))) found = YearAt{*y, m.start};
  }
  return found;
}

bool isYearSeparator(char c) { return c == '\t' || c == ' ' || c == '-' || c == '.' || c == '_'; }

// Finds a year standing free between separators, the last one winning: "Quiet Town 1984 2003"
// gives 2003 and leaves 1984 in the title.
std::optional<YearAt> lastLooseYearToken(std::string_view name) {
  std::optional<YearAt> found;
  for (const Match& m : findAll(P().looseYear, name)) {
    // A name that starts with the number is taken to be titled by it, as in "2012.mkv".
    if (m.start == 0) continue;
    bool square = false, brace = false;
    // Replays the brackets up to the match, so a number inside an open [ or { is skipped, as in
    // "Some_Film [2019]".
    for (std::size_t i = 0; i < m.start; ++i) {
      if (name[i] == '[') square = true;
      if (name[i] == ']') square = false;
      if (name[i] == '{') brace = true;
      if (name[i] == '}') brace = false;
    }
    if (square || brace) continue;
    if (!isYearSeparator(name[m.start - 1])) continue;
    // Rejects "20101", and also "2160p", whose digits would pass as a year.
    if (m.end < name.size() && !isYearSeparator(name[m.end])) continue;
    auto y = parseNum(m.group(0));
    if (!y || !validYear(*y)) continue;
    found = YearAt{*y, m.start};
  }
  return found;
}

// Returns at least one segment, an empty one for "" or "/", which is why ParsePath() may call
// back() unchecked. Leading slashes are dropped from file path and root alike, so the two compare
// segment by segment.
std::vector<std::string> splitSegs(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = stripChars(s, "/");
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = v.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(v.substr(start));
      return out;
    }
    out.emplace_back(v.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isLibraryRoot(std::string_view name) {
  static const std::array<std::string_view, 8> kNames = {"film",  "films", "movie",  "movies",
                                                         "media", "video", "videos", "library"};
  const std::string lower = base::ToLowerSimple(base::TrimSpace(name));
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// The extra type of an extras folder name, or empty when it is none.
std::string_view extrasFolderType(std::string_view name) {
  // The whole folder name must match, so "Trailer Park" is no extras folder. The types are string
  // literals, so the returned view stays valid.
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kFolders = {{
      {"extras", "other"},
      {"featurettes", "featurette"},
      {"behind the scenes", "behindthescenes"},
      {"deleted scenes", "deleted"},
      {"deleted", "deleted"},
      {"trailers", "trailer"},
      {"interviews", "interview"},
      {"scenes", "scene"},
      {"shorts", "short"},
      {"clips", "clip"},
      {"teasers", "teaser"},
      {"other", "other"},
  }};
  const std::string lower = base::ToLowerSimple(base::TrimSpace(name));
  for (const auto& [folder, type] : kFolders) {
    if (lower == folder) return type;
  }
  return {};
}

// Gives the index of the library folder among the segments, or -1. A root of D:\Media\Movies that
// prefixes the path gives 2. Otherwise the deepest folder with a usual library name is taken.
int rootDepth(const std::vector<std::string>& segs, const std::vector<std::string>& root) {
  if (!root.empty() && root.size() < segs.size() &&
      std::equal(root.begin(), root.end(), segs.begin())) {
    return static_cast<int>(root.size()) - 1;
  }
  for (int i = static_cast<int>(segs.size()) - 1; i >= 0; --i) {
    if (isLibraryRoot(segs[i])) return i;
  }
  return -1;
}

// For E:\Films\Sagas\Quiet Town (2003)\Quiet Town.mkv there are 5 segments and "Films" is the root
// at 1, so the candidate is segment 2, "Sagas". The film folder must have a year and the candidate
// must not.
std::string detectCollection(const std::vector<std::string>& segs,
                             const std::vector<std::string>& root) {
  const int n = static_cast<int>(segs.size());
  if (n < 3) return "";
  const int depth = rootDepth(segs, root);
  // The candidate has to lie above the film's folder at n - 2; when they coincide there is no
  // collection.
  if (depth < 0 || depth + 1 >= n - 2) return "";
  if (ParseName(segs[n - 2]).year == 0) return "";
  std::string candidate(base::TrimSpace(segs[depth + 1]));
  if (candidate.empty() || ParseName(candidate).year != 0) return "";
  return candidate;
}

}  // namespace

// Tags, edition and year are read from the full name. Then end moves left, past an extra suffix
// and past a part number, and the title is cut from what remains.
MovieInfo ParseName(std::string_view name) {
  const Patterns& p = P();
  MovieInfo info;
  if (auto m = findAt(p.imdbTag, name)) info.imdbId = base::AsciiLower(m->group(1));
  if (auto m = findAt(p.tmdbTag, name)) info.tmdbId = m->group(1);
  if (auto m = findAt(p.tvdbTag, name)) info.tvdbId = m->group(1);
  info.edition = parseEdition(name);
  if (auto m = findAt(p.resolution, name)) {
    info.resolution = base::AsciiLower(m->group(1));
    if (info.resolution == "4k") info.resolution = "2160p";
  }
  if (auto m = findAt(p.source, name)) info.source = normalizeSource(m->group(1));

  std::optional<YearAt> paren = lastParenthesizedYear(name);
  std::optional<YearAt> loose;
  if (paren) {
    info.year = paren->year;
  } else if ((loose = lastLooseYearToken(name))) {
    info.year = loose->year;
  }

  std::size_t end = name.size();
  if (auto m = findAt(p.extraSuffix, name)) {
    info.isExtra = true;
    info.extraType = normalizeExtraType(m->group(1));
    end = m->start;
  }
  // The part patterns are anchored to the end, so the extra suffix has to be gone before they can
  // match.
  const std::string_view head = name.substr(0, end);
  auto part = findAt(p.discPart, head);
  if (!part && info.year > 0) part = findAt(p.plainPart, head);
  if (part) {
    // "CD0" sets no part number, yet its text is still cut from the title.
    if (auto n = parseNum(part->group(1)); n && *n > 0) info.part = *n;
    end = part->start;
  }

  if (info.year > 0) {
    std::size_t titleEnd = end;
    // In "Night Harbor (1995) - Trailer" the suffix cuts at 20 and the year begins at 13, so the
    // title ends at 13.
    if (paren && paren->pos <= end) {
      titleEnd = paren->pos;
    } else if (loose && loose->pos <= end) {
      titleEnd = loose->pos;
    }
    info.title = cleanTitle(name.substr(0, titleEnd));
  } else {
    // With no year to end the title, bracket groups and release tags are blanked instead. In a
    // name with a year, a brace group before the year stays in the title.
    std::string s = replaceAll(p.bracketed, name.substr(0, end));
    s = replaceAll(p.resolution, s);
    s = replaceAll(p.source, s);
    info.title = cleanTitle(s);
  }
  return info;
}

// Parses the file name first, then lets the folders correct it. A parent folder with a year is
// taken as the film's folder and overrides title and year; for an extras folder, the folder above
// it plays that part.
MovieInfo ParsePath(std::string_view filePath, std::string_view rootPath) {
  const std::vector<std::string> segs = splitSegs(filePath);
  const int n = static_cast<int>(segs.size());
  std::string_view fileName = segs.back();
  if (std::size_t dot = fileName.rfind('.'); dot != std::string_view::npos) {
    fileName = fileName.substr(0, dot);
  }
  MovieInfo info = ParseName(fileName);
  if (n >= 2) {
    MovieInfo parent = ParseName(segs[n - 2]);
    if (parent.year > 0) {
      info.title = parent.title;
      info.year = parent.year;
      if (!parent.edition.empty()) info.edition = parent.edition;
      // Resolution and source describe the file, so the folder only fills gaps, whereas its
      // edition above replaces the file's.
      if (info.resolution.empty()) info.resolution = parent.resolution;
      if (info.source.empty()) info.source = parent.source;
    }
    // Folder identifiers win even when the folder name has no year.
    if (!parent.imdbId.empty()) info.imdbId = parent.imdbId;
    if (!parent.tmdbId.empty()) info.tmdbId = parent.tmdbId;
    if (!parent.tvdbId.empty()) info.tvdbId = parent.tvdbId;
  }
  if (n >= 3) {
    std::string_view type = extrasFolderType(segs[n - 2]);
    if (!type.empty()) {
      info.isExtra = true;
      // A type from the file name is more specific and stays: "Film - Teaser" inside "Trailers"
      // remains a teaser.
      if (info.extraType.empty()) info.extraType = type;
      MovieInfo grand = ParseName(segs[n - 3]);
      // Without a year above, the extra keeps the title from its own name, as for Trailers\Night
      // Harbor.mkv.
      if (grand.year > 0) {
        info.title = grand.title;
        info.year = grand.year;
        if (info.edition.empty()) info.edition = grand.edition;
        if (info.imdbId.empty()) info.imdbId = grand.imdbId;
        if (info.tmdbId.empty()) info.tmdbId = grand.tmdbId;
        if (info.tvdbId.empty()) info.tvdbId = grand.tvdbId;
      }
    }
  }
  info.collection = detectCollection(segs, splitSegs(rootPath));
  return info;
}

}  // namespace orvane::mode::movies
