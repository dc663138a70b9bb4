// Episode-title cleaning over a fixed set of release-name patterns. RE2's \b
// is the ASCII word boundary, which is what the release tags need: "HDR" in
// "Pilot.HDR" is a tag, in "HDRama" it is not.
#include "episodetitle/episodetitle.h"

#include <re2/re2.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "base/text.h"

namespace orvane::episodetitle {
namespace {

struct Patterns {
  RE2 brackets{R"(\[[^\]]*\]|\{[^}]*\})"};
  RE2 resolution{
      R"((?i)\b(?:2160p(?:\d{2})?|1080p(?:\d{2})?|720p(?:\d{2})?|576p|480p|4k|\d{3,4}x\d{3,4})\b)"};
  RE2 source{R"((?i)\b(?:blu-?ray|web-?dl|webdl|webrip|web|hdtv|remux|dvdrip|dvd|hdrip|bdrip)\b)"};
  RE2 codec{
      R"((?i)\b(?:x\.?264|x\.?265|h\.?264|h\.?265|avc|hevc|dts(?:-?hdma)?|truehd|aac|flac)\b)"};
  RE2 extras{
      R"((?i)\b(?:hdr10\+?|hdr|sdr|dovi|dv|dolby[ ._-]*vision|atmos|ddp?(?:[ ._-]*\d(?:[ ._-]*\d)?)?|e-?ac-?3|ac-?3|truehd|repack|proper|(?:8|10)[ ._-]*bit)\b)"};
  RE2 service{R"((?i)\b(?:amzn|atvp|dsnp|hmax|hulu|netflix|nf|pcok)\b)"};
  RE2 language{R"((?i)\b(?:english|eng|multi)\b)"};
  // Needs a hyphen, a letter and at least one more letter or digit at the very end. "Spider-Man"
  // fits too, which is why Clean applies this only when it has found release tags.
  RE2 release_group{R"(-[A-Za-z][A-Za-z0-9]{1,31}$)"};
  // Anchored at both ends, so "Episode 1 & 2" matches but "Episode 5 Returns" does not.
  RE2 generic{R"((?i)^(?:episode|ep|e|part|pt)\s*[._ -]*\d+(?:\s*(?:-|&|and)\s*\d+)?$)"};
};

const Patterns& GetPatterns() {
  // Built on the first call, which the language makes safe between threads, and never deleted, so
  // the reference stays valid until the program ends.
  static const Patterns* p = [] {
    auto* made = new Patterns;
    // The patterns are fixed; one that does not compile is a programming error.
    for (const RE2* re :
         {&made->brackets, &made->resolution, &made->source, &made->codec, &made->extras,
          &made->service, &made->language, &made->release_group, &made->generic}) {
      if (!re->ok()) std::abort();
    }
    return made;
  }();
  return *p;
}

bool IsEdgeJunk(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// Season and episode as a release name writes them: two digits up to 9.
std::string TwoDigits(int n) {
  if (n >= 0 && n <= 9) return std::string{'0', static_cast<char>('0' + n)};
  return std::to_string(n);
}

}  // namespace

std::string Clean(std::string_view title) {
  std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return {};
  const Patterns& p = GetPatterns();
  // Taken from the input, because the replacements below put in blanks of their own; tested later,
  // "The.Long.Night.1080p" would count as spaced and keep its dots.
  bool has_space = trimmed.find(' ') != std::string_view::npos;

  // Both marker flags are settled before anything is cut, since the cuts remove the very tags they
  // look for. A service word alone is enough: "Pilot English NF" loses "English" as well and gives
  // "Pilot".
  bool service_markers =
      RE2::PartialMatch(trimmed, p.extras) || RE2::PartialMatch(trimmed, p.service);
  bool release_markers = service_markers || RE2::PartialMatch(trimmed, p.resolution) ||
                         RE2::PartialMatch(trimmed, p.source) ||
                         RE2::PartialMatch(trimmed, p.codec);

  std::string s(trimmed);
  // The pattern sees only the end of the text, so it runs before the tags are blanked. In
  // "Pilot.1080p.WEB-DL" it takes "-DL", and the source pattern then still removes the bare "WEB".
  if (release_markers) RE2::Replace(&s, p.release_group, " ");
  // Each match leaves a blank rather than nothing, so the words on its two sides do not run
  // together; surplus blanks go when the words are joined.
  for (const RE2* re : {&p.brackets, &p.resolution, &p.source, &p.codec, &p.extras}) {
    RE2::GlobalReplace(&s, *re, " ");
  }
  if (service_markers) {
    RE2::GlobalReplace(&s, p.service, " ");
    RE2::GlobalReplace(&s, p.language, " ");
  }
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  // Dots separate words only in names written without spaces
  // ("The.Long.Night"); otherwise they belong to the title ("Mr. Smith").
  if (!has_space && s.find('.') != std::string::npos) {
    for (char& c : s) {
      if (c == '.') c = ' ';
    }
  }

  std::string_view rest(s);
  while (!rest.empty() && IsEdgeJunk(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsEdgeJunk(rest.back())) rest.remove_suffix(1);
  std::string out;
  out.reserve(rest.size());
  for (std::string_view word : base::Fields(rest)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// A skipped rune only sets pending, and the space is written when the next kept rune arrives. So
// "--a--b--" gives "a b", with no space at either end.
std::string Normalize(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool pending = false;
  base::ForEachRune(trimmed, [&](char32_t cp, std::size_t, std::size_t) {
    char32_t lower = base::SimpleLower(cp);
    if (base::IsLetter(lower) || base::IsNumber(lower)) {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      base::AppendRune(out, lower);
    } else {
      pending = true;
    }
  });
  return out;
}

// Works on the output of Clean, so "S01E05.1080p.WEB-DL.x264-GRP" is judged as "S01E05".
bool Meaningful(std::string_view title, int season, int episode) {
  std::string cleaned = Clean(title);
  // The numbering pattern ignores the season and episode arguments: "Episode 7" is refused for
  // episode 1 too.
  if (cleaned.empty() || RE2::PartialMatch(cleaned, GetPatterns().generic)) return false;
  std::string norm = Normalize(cleaned);
  if (norm.empty()) return false;
  std::string short_form = "s" + TwoDigits(season) + "e" + TwoDigits(episode);
  std::string long_form =
      "season " + std::to_string(season) + " episode " + std::to_string(episode);
  // Both sides pass through Normalize, so case and punctuation do not count: "season 12, episode
  // 105" equals the long form for 12 and 105. "S01E05" asked about as episode 6 matches neither
  // form and gives true.
  return norm != Normalize(short_form) && norm != Normalize(long_form);
}

}  // namespace orvane::episodetitle
