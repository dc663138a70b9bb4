// Podcast path, name and tag parsing.
#include "mode/podcasts/episode.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <system_error>

#include "base/text.h"
#include "base/url.h"
#include "mode/podcasts/feed.h"
#include "mode/scanframe/paths.h"
#include "mode/scanframe/tags.h"

namespace orvane::mode::podcasts {
namespace {

// parseEpisodeName tries these in order of declaration. The last group of each takes the rest of
// the name as raw title text. The 0* before a number keeps leading zeros out of the digit limit,
// yet an all-zero number still matches because the group needs one digit, so callers have to test
// for zero.
struct Patterns {
  RE2 date{R"(^\s*(\d{4}-\d{2}-\d{2})(.*)$)"};
  // The \b needs a non-word character or the end after the number, and an underscore is a word
  // character: "S02E07 - Deep Dive" yields 2 and 7, while "S02E07_Deep_Dive" does not match.
  RE2 seasonEpisode{R"((?i)^\s*S0*(\d{1,2})E0*(\d{1,4})\b(.*)$)"};
  RE2 episodeWord{R"((?i)^\s*(?:episode|ep)\.?\s*0*(\d{1,5})\b(.*)$)"};
  // A separator is required, so a title such as "12 Monkeys" does not lose its number.
  RE2 leadingNumber{R"(^\s*0*(\d{1,5})\s*[-._]\s*(.*)$)"};
};

// Compiled once, on the first call; initialization of a local static is thread-safe. The object is
// never deleted, so it stays usable while other statics are being destroyed at exit.
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* made = new Patterns;
    for (const RE2* re :
         {&made->date, &made->seasonEpisode, &made->episodeWord, &made->leadingNumber}) {
      if (!re->ok()) std::abort();  // fixed patterns: a compile failure is a bug
    }
    return made;
  }();
  return *p;
}

bool isLibraryRoot(std::string_view seg) {
  return scanframe::IsNamedFolder(seg, {"media", "library", "podcast", "podcasts"});
}

// Turns file-name text into a display title by replacing separators, then trimming punctuation
// left at either end, such as the " - " before "Deep Dive".
std::string cleanTitle(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  std::string_view trimmed = base::TrimSpace(s);
  // Dots count as separators only when the text has no inner space once underscores are replaced:
  // "Cold.Open" becomes "Cold Open", but "Dr. Who" keeps its dot.
  if (trimmed.find(' ') == std::string_view::npos && trimmed.find('.') != std::string_view::npos) {
    for (char& c : s) {
      if (c == '.') c = ' ';
    }
  }
  std::string_view t = s;
  auto edge = [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_' || c == ':'; };
  while (!t.empty() && edge(t.front())) t.remove_prefix(1);
  while (!t.empty() && edge(t.back())) t.remove_suffix(1);
  return scanframe::JoinFields(t);
}

// Reads fixed offsets, so the caller must first have matched the YYYY-MM-DD shape. 2024-02-30
// fails because February of a leap year allows 29 days.
bool validDate(std::string_view d) {
  int y = std::atoi(std::string(d.substr(0, 4)).c_str());
  int m = std::atoi(std::string(d.substr(5, 2)).c_str());
  int day = std::atoi(std::string(d.substr(8, 2)).c_str());
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) max = 29;
  return day <= max;
}

// from_chars leaves n untouched on failure, so text without a number and overflow both give 0,
// which callers treat as no number.
int64_t toInt(std::string_view s) {
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::string zero2(int64_t n) {
  if (n >= 0 && n < 10) return "0" + std::to_string(n);
  return std::to_string(n);
}

int64_t firstRawInt(const std::map<std::string, std::string>& raw,
                    std::initializer_list<std::string_view> keys) {
  return cleanFeedInt(scanframe::FirstRawTag(raw, keys));
}

}  // namespace

std::string cleanEpisodeTitle(std::string_view s) {
  return cleanTitle(scanframe::StripBracketTags(std::string(s)));
}

std::string fmtSxxExx(int64_t season, int64_t number) {
  return "S" + zero2(season) + "E" + zero2(number);
}

podcastFolderKey podcastFolder(std::string_view path, std::string_view root) {
  std::vector<std::string> segs = scanframe::SplitSegs(path);
  if (segs.empty()) return {};
  std::vector<std::string> dirs(segs.begin(), segs.end() - 1);
  std::vector<std::string> rootSegs = scanframe::SplitSegs(root);
  // The search starts below the library root, then steps over generic folders. With root D:\Media,
  // the path D:\Media\Podcasts\Tech Talk [2020]\x.m4a skips "Podcasts" and yields the raw segment
  // "Tech Talk [2020]" with the title "Tech Talk".
  std::size_t i = scanframe::RootStart(dirs, rootSegs, isLibraryRoot);
  while (i < dirs.size() && isLibraryRoot(dirs[i])) ++i;
  if (i < dirs.size()) return {dirs[i], cleanTitle(scanframe::StripBracketTags(dirs[i]))};
  // No folder is left below the root, so the root's own name stands in for the podcast unless it
  // is a generic one.
  if (rootSegs.empty() || isLibraryRoot(rootSegs.back())) return {};
  return {rootSegs.back(), cleanTitle(scanframe::StripBracketTags(rootSegs.back()))};
}

parsedEpisode parseEpisodeName(std::string_view base) {
  const Patterns& p = patterns();
  parsedEpisode ep;
  std::string a, b, c;
  // Dates must come first, since the leading-number pattern would read 2024-03-01 as episode 2024.
  // An impossible date falls through to exactly that reading.
  if (RE2::FullMatch(base, p.date, &a, &b) && validDate(a)) {
    ep.date = a;
    ep.code = a;
    ep.title = cleanEpisodeTitle(b);
    return ep;
  }
  // Episode zero is refused here, so "S01E00 Trailer" reaches the last fallback and stays whole as
  // the title.
  if (RE2::FullMatch(base, p.seasonEpisode, &a, &b, &c) && toInt(b) > 0) {
    ep.season = toInt(a);
    // Season 0 is a valid result, as in S00E03, so the flag and not the value tells that a season
    // was found.
    ep.hasSeason = true;
    ep.number = toInt(b);
    ep.code = fmtSxxExx(ep.season, ep.number);
    ep.title = cleanEpisodeTitle(c);
    return ep;
  }
  if (RE2::FullMatch(base, p.episodeWord, &a, &b) && toInt(a) > 0) {
    ep.number = toInt(a);
    ep.code = "E" + std::to_string(ep.number);
    ep.title = cleanEpisodeTitle(b);
    return ep;
  }
  if (RE2::FullMatch(base, p.leadingNumber, &a, &b)) {
    if (toInt(a) >= 1) {
      ep.number = toInt(a);
      ep.code = "E" + std::to_string(ep.number);
      ep.title = cleanEpisodeTitle(b);
    } else {
      // A leading zero is not an episode number, so it stays in the title: "0 - Intro" is kept
      // entire, with no code.
      ep.title = cleanEpisodeTitle(base);
    }
    return ep;
  }
  ep.title = cleanEpisodeTitle(base);
  return ep;
}

parsedEpisode parsePath(std::string_view path, std::string_view root) {
  std::vector<std::string> segs = scanframe::SplitSegs(path);
  if (segs.empty()) return {};
  const std::string& name = segs.back();
  std::size_t dot = name.rfind('.');
  parsedEpisode ep = parseEpisodeName(dot == std::string::npos ? name : name.substr(0, dot));
  podcastFolderKey key = podcastFolder(path, root);
  ep.podcastFolder = key.segment;
  ep.podcastTitle = key.title;
  return ep;
}

// Runs after parsePath, whose empty or zero fields decide which tags are consulted. The code is
// built last because it depends on the date, number and season settled before it.
void applyPodcastTags(parsedEpisode& ep, const audiotag::Tags& tags) {
  if (ep.podcastTitle.empty()) {
    std::string_view album = base::TrimSpace(tags.album);
    ep.podcastTitle = std::string(album.empty() ? base::TrimSpace(tags.albumArtist) : album);
  }
  if (ep.title.empty()) ep.title = tags.title;
  if (ep.date.empty()) {
    std::string d = cleanFeedDate(
        scanframe::FirstRawTag(tags.raw, {"date", "releasedate", "release date", "tdrc", "year"}));
    if (!d.empty()) {
      ep.date = d;
      // A tag date also replaces a code taken from the name, such as S01E03, while the number and
      // season from the name remain.
      ep.code = d;
    }
  }
  if (ep.number == 0) {
    ep.number = firstRawInt(tags.raw, {"episode", "episodeid", "episode id", "itunesepisode"});
    // The track number is a last resort, used when neither the name nor an episode tag gave a
    // number.
    if (ep.number == 0 && tags.track > 0) ep.number = tags.track;
  }
  if (ep.season == 0) {
    int64_t s = firstRawInt(tags.raw, {"season", "seasonnumber", "season number", "itunesseason"});
    if (s > 0) {
      ep.season = s;
      ep.hasSeason = true;
    }
  }
  if (ep.code.empty() && ep.number > 0) {
    ep.code = ep.hasSeason ? fmtSxxExx(ep.season, ep.number) : "E" + std::to_string(ep.number);
  }
}

// Zero padding makes text order agree with numeric order: E000007 sorts before E000012, where E7
// would sort after E12. A date takes precedence over season and number.
std::string episodeSortName(std::string_view podcast, const parsedEpisode& ep) {
  std::string head = sortTitle(podcast);
  char buf[64];
  if (!ep.date.empty()) return head + " " + ep.date;
  if (ep.hasSeason) {
    std::snprintf(buf, sizeof buf, " S%03lldE%04lld", static_cast<long long>(ep.season),
                  static_cast<long long>(ep.number));
    return head + buf;
  }
  if (ep.number > 0) {
    std::snprintf(buf, sizeof buf, " E%06lld", static_cast<long long>(ep.number));
    return head + buf;
  }
  return head + " " + ep.code;
}

std::string remoteArtworkURI(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  auto parsed = base::Url::Parse(t);
  if (!parsed) return {};
  base::Url& u = *parsed;
  // Lowercased for the comparison only; the returned text keeps the scheme as it was written.
  std::string scheme = base::AsciiLower(u.Scheme());
  if (scheme != "http" && scheme != "https") return {};
  if (u.HostName().empty() && u.EncodedHost().empty()) return {};
  u.RemoveFragment();
  return std::string(u.Text());
}

}  // namespace orvane::mode::podcasts
