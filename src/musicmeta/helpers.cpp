// Shared helpers of the music metadata rules: patterns, word lists, path
// segments, track numbers and credit parts.
#include "musicmeta/helpers.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include <re2/re2.h>

#include "base/text.h"
#include "textnorm/textnorm.h"

namespace orvane::musicmeta::internal {
namespace {

// All patterns are RE2 syntax: \s is one of tab, newline, form feed, carriage
// return and space; \d an ASCII digit.
constexpr const char* kDiscFolder = R"((?i)^\s*(?:disc|disk|cd)\s*0*\d{1,2}\s*$)";
// A space alone counts as the separator, so "03 Artist A" gives "Artist A", but so would a name
// that starts with a number. "1999 Song" does not match, because a fourth digit follows where a
// separator must stand.
constexpr const char* kLeadingTrackNo = R"(^\s*\d{1,3}\s*[-._) ]+\s*(.+)$)";
// Needs a punctuation mark after the number: "03 - Artist A" matches, "03 Artist A" does not.
constexpr const char* kStrictLeadingTrackNo = R"(^\s*\d{1,3}\s*[-._)]\s*(.+)$)";
constexpr const char* kThreeDigitPrefix = R"(^\s*\d{3}\s*[-._) ]+\s*(.+)$)";
// White space is required on both sides, so a dash inside a word does not count.
constexpr const char* kLongDash = "\\s+[\u2014\u2013]\\s+";
// The word separators, "+" and "/" need white space on both sides, which keeps "Maxx Power" and
// "AC/DC" whole. Only the semicolon separates without it.
constexpr const char* kCreditSeparators =
    "(?i)\\s+(?:feat\\.?|featuring|ft\\.?|vs\\.?|versus|x|\u00d7)\\s+|\\s*;\\s*|\\s+\\+\\s+|"
    "\\s+/\\s+";
// Just these two spellings, with no case folding, so "WITH" stays part of a name.
constexpr const char* kWith = R"(\s+(?:with|With)\s+)";
constexpr const char* kAnd = R"((?i)\s+(?:&|and)\s+)";
constexpr const char* kComma = R"(\s*,\s*)";
// The group may not contain a closing parenthesis before its last character, and it must end the
// text, so one match covers one group.
constexpr const char* kTrailingDisambiguator = R"(\s+\([^)]+\)$)";
constexpr const char* kLongHex = R"((?i)^[0-9a-f]{16,}$)";
// The number cannot start with zero, and a title may follow a colon, as in "(disc 2: Live)".
constexpr const char* kDiscSuffixParen = R"((?i)\s+\(disc\s+[1-9][0-9]*(?:\s*:\s*[^()]+)?\)$)";
constexpr const char* kDiscSuffixBracket = R"((?i)\s+\[\s*disc\s+[1-9][0-9]*\s*\]$)";
constexpr const char* kDiscSuffixDash = R"((?i)\s+-\s+disc\s+[1-9][0-9]*$)";
// Not anchored, so a partial match finds an ID anywhere inside a longer text.
constexpr const char* kMusicBrainzID =
    R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// A leading path segment with one of these names is a storage container, not
// part of a title.
constexpr std::array<std::string_view, 6> kContainerWords = {"album",     "albums", "bandcamp",
                                                             "downloads", "music",  "soundtrack"};

// Well-known acts whose official names contain a character or word that
// otherwise separates artists.
constexpr std::array<std::string_view, 15> kCreditExceptions = {
    "Simon & Garfunkel",
    "Mumford & Sons",
    "Echo & the Bunnymen",
    "Sly & the Family Stone",
    "Kool & the Gang",
    "Hall & Oates",
    "Iron & Wine",
    "Of Monsters and Men",
    "Siouxsie and the Banshees",
    "Tom Petty and the Heartbreakers",
    "Earth, Wind & Fire",
    "Emerson, Lake & Palmer",
    "Florence + the Machine",
    "AC/DC",
    "Salt-N-Pepa",
};

// Built on the first call and kept. The list goes through the same exceptionKey as the names
// compared with it, so entries can be written in their official spelling.
const std::vector<std::string>& creditExceptionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    out.reserve(kCreditExceptions.size());
    for (std::string_view name : kCreditExceptions) out.push_back(exceptionKey(name));
    return out;
  }();
  return keys;
}

// Includes the vertical tab, which RE2's \s leaves out; startsWithDigit therefore has its own
// list.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when Clean(s) == s can be seen without running the Unicode rules:
// ASCII only (so NFC changes nothing), no NUL, nothing to trim, and no tab,
// line break, form feed or double space to collapse.
bool isCleanAscii(std::string_view s) {
  if (s.empty()) return true;
  if (isAsciiSpace(s.front()) || isAsciiSpace(s.back())) return false;
  char prev = 0;
  for (char c : s) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them slip
    // past the range test.
    const auto u = static_cast<unsigned char>(c);
    // A false answer only sends the text to the full rules, so rejecting too much costs time, not
    // correctness.
    if (u == 0 || u >= 0x80 || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
    if (c == ' ' && prev == ' ') return false;
    prev = c;
  }
  return true;
}

// Whether the text starts, after RE2 white space, with an ASCII digit: every
// track-number pattern needs that, so the cheap test spares the match.
bool startsWithDigit(std::string_view s) {
  std::size_t i = 0;
  // This set has to stay equal to RE2's \s. If it skipped less, texts that the patterns match
  // would be turned away here.
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) {
    ++i;
  }
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Each pass keeps only what follows the number: "01. 02) Artist A" becomes "02) Artist A", then
// "Artist A". The loop ends because a match consumes at least a digit and a separator. A bare "07"
// is left alone, as the pattern needs some text after the separator.
std::string stripTrackNumbers(const RE2& re, std::string_view s, bool once) {
  re2::StringPiece text(s.data(), s.size());
  re2::StringPiece group;
  while (startsWithDigit(text) && RE2::PartialMatch(text, re, &group)) {
    text = group;
    if (once) break;
  }
  return clean(text);
}

// The compiled patterns that patterns() lends out.
struct Compiled {
  Compiled();
  RE2 discFolder;
  RE2 leadingTrackNo;
  RE2 strictLeadingTrackNo;
  RE2 threeDigitPrefix;
  RE2 longDash;
  RE2 creditSeparators;
  RE2 with;
  RE2 andSeparator;
  RE2 comma;
  RE2 trailingDisambiguator;
  RE2 longHex;
  RE2 discSuffixParen;
  RE2 discSuffixBracket;
  RE2 discSuffixDash;
  RE2 musicBrainzID;
};

Compiled::Compiled()
    : discFolder(kDiscFolder),
      leadingTrackNo(kLeadingTrackNo),
      strictLeadingTrackNo(kStrictLeadingTrackNo),
      threeDigitPrefix(kThreeDigitPrefix),
      longDash(kLongDash),
      creditSeparators(kCreditSeparators),
      with(kWith),
      andSeparator(kAnd),
      comma(kComma),
      trailingDisambiguator(kTrailingDisambiguator),
      longHex(kLongHex),
      discSuffixParen(kDiscSuffixParen),
      discSuffixBracket(kDiscSuffixBracket),
      discSuffixDash(kDiscSuffixDash),
      musicBrainzID(kMusicBrainzID) {
  // RE2 reports a bad pattern through ok() instead of throwing, so a new pattern must be added to
  // this list to be checked. The assert vanishes under NDEBUG, and the cast then keeps the loop
  // variable from counting as unused.
  for (const RE2* re :
       {&discFolder, &leadingTrackNo, &strictLeadingTrackNo, &threeDigitPrefix, &longDash,
        &creditSeparators, &with, &andSeparator, &comma, &trailingDisambiguator, &longHex,
        &discSuffixParen, &discSuffixBracket, &discSuffixDash, &musicBrainzID}) {
    assert(re->ok());
    (void)re;
  }
}

}  // namespace

// The second static refers to the first, so it must be declared after it. The initialisers are
// positional and all of one type, so swapping two would still compile and silently exchange
// patterns; keep them in the order of the fields of Patterns.
const Patterns& patterns() {
  static const Compiled c;
  static const Patterns p{c.discFolder,
                          c.leadingTrackNo,
                          c.strictLeadingTrackNo,
                          c.threeDigitPrefix,
                          c.longDash,
                          c.creditSeparators,
                          c.with,
                          c.andSeparator,
                          c.comma,
                          c.trailingDisambiguator,
                          c.longHex,
                          c.discSuffixParen,
                          c.discSuffixBracket,
                          c.discSuffixDash,
                          c.musicBrainzID};
  return p;
}

std::string clean(std::string_view s) {
  if (isCleanAscii(s)) return std::string(s);
  return textnorm::Clean(s);
}

std::string lookupKey(std::string_view s) {
  // Text with doubled spaces or non-ASCII letters needs the full rules. For what remains, lowering
  // A to Z is enough.
  if (!isCleanAscii(s)) return textnorm::LookupKey(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The 16 must stay in step with the minimum in kLongHex.
bool isLongHex(std::string_view s) {
  // (?i)[0-9a-f] matches only ASCII, so a shorter text cannot match.
  return s.size() >= 16 && RE2::PartialMatch(s, patterns().longHex);
}

// Compares the whole segment by key, so "Music" matches but "Music Box" does not. The listed words
// must therefore be in lookup-key form, in lower case.
bool isContainerWord(std::string_view segment) {
  const std::string key = lookupKey(segment);
  return std::find(kContainerWords.begin(), kContainerWords.end(), key) != kContainerWords.end();
}

std::vector<std::string> pathSegments(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the end closes the last segment; the bounds test must come
  // before the character is read. Empty and blank segments are dropped: "/a//b/" gives "a" and
  // "b".
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '/' && s[i] != '\\') continue;
    if (i > start) {
      std::string piece = clean(s.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
    }
    start = i + 1;
  }
  return out;
}

// Strips quotes and white space in any mix from both ends, so a credit made only of quotes becomes
// empty.
std::string trimCreditPart(std::string_view s) {
  constexpr std::string_view kTrim = " \t\r\n\"'";
  std::string t = clean(s);
  const std::size_t begin = t.find_first_not_of(kTrim);
  if (begin == std::string::npos) return "";
  const std::size_t end = t.find_last_not_of(kTrim);
  // The tail goes first, because erasing the front would shift the position held in end.
  t.erase(end + 1);
  t.erase(0, begin);
  return t;
}

// Replacing "&" in "Hall & Oates" leaves two spaces on each side of "and". The key ends up as
// "hall and oates", the same as for the spelled-out form.
std::string exceptionKey(std::string_view name) {
  return clean(lookupKey(replaceAll(name, "&", " and ")));
}

bool isCreditException(std::string_view name) {
  const std::vector<std::string>& keys = creditExceptionKeys();
  return std::find(keys.begin(), keys.end(), exceptionKey(name)) != keys.end();
}

// Length is counted in code points, not bytes, so a single accented letter is still too short.
bool plausibleArtistSegment(std::string_view s) {
  const std::string t = clean(s);
  const std::size_t n = base::RuneCount(t);
  return n >= 2 && n <= 120 && !isLongHex(t) && !looksPathish(t);
}

// One slash alone proves nothing, since names contain it: "AC/DC" is no path. It takes a third
// segment, a digest, or a second segment that starts with a track number, as in "Artist/03 Artist
// A".
bool looksPathish(std::string_view s) {
  if (s.find('\\') != std::string_view::npos) return true;
  if (s.find('/') == std::string_view::npos) return false;
  const std::vector<std::string> segs = pathSegments(s);
  if (segs.size() > 2) return true;
  for (const std::string& seg : segs) {
    if (isLongHex(seg)) return true;
  }
  return segs.size() == 2 && startsWithDigit(segs[1]) &&
         RE2::PartialMatch(segs[1], patterns().leadingTrackNo);
}

// Stricter than looksPathish about depth: "A/B/C" alone is not enough. It wants a leading slash, a
// drive, a first segment that is a digest or container word, or a numbered last segment.
bool looksExplicitMediaPath(std::string_view s) {
  const std::string slashed = replaceAll(s, "\\", "/");
  const std::string_view t = base::TrimSpace(slashed);
  if (t.empty()) return false;
  if (t.front() == '/') return true;
  // A drive: the second and third characters are ":/".
  const std::size_t first = base::DecodeRune(t, 0).len;
  // The first character may take several bytes, so the colon is looked for after its decoded
  // length; the size test covers both reads.
  if (t.size() >= first + 2 && t[first] == ':' && t[first + 1] == '/') return true;
  const std::vector<std::string> segs = pathSegments(t);
  if (segs.size() < 2) return false;
  if (isLongHex(segs.front()) || isContainerWord(segs.front())) return true;
  return startsWithDigit(segs.back()) && RE2::PartialMatch(segs.back(), patterns().leadingTrackNo);
}

std::string stripLeadingTrackNo(std::string_view s) {
  return stripTrackNumbers(patterns().leadingTrackNo, s, /*once=*/false);
}

// Stops after one number, so "01 99 Names" keeps "99 Names".
std::string stripOneLeadingTrackNo(std::string_view s) {
  return stripTrackNumbers(patterns().leadingTrackNo, s, /*once=*/true);
}

// Loose is for text that came from a path or had a title cut off, where a number followed by a
// space is taken as a track number.
std::string stripLeadingArtistTrackNo(std::string_view s, bool loose) {
  if (loose) return stripLeadingTrackNo(s);
  return stripTrackNumbers(patterns().strictLeadingTrackNo, s, /*once=*/false);
}

// The pieces are views into s, which must outlive them. Empty pieces are kept, and even an empty
// text yields one, so callers filter. An empty match ends the loop, since it could not move the
// position forward.
std::vector<std::string_view> splitRegex(const RE2& re, std::string_view s) {
  std::vector<std::string_view> out;
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece match;
  std::size_t begin = 0;
  while (begin < s.size() && re.Match(text, begin, s.size(), RE2::UNANCHORED, &match, 1) &&
         !match.empty()) {
    const std::size_t at = static_cast<std::size_t>(match.data() - s.data());
    out.push_back(s.substr(begin, at - begin));
    begin = at + match.size();
  }
  out.push_back(s.substr(begin));
  return out;
}

// The separator must not be empty, or the search would find it at the same place forever.
std::vector<std::string_view> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t at; (at = s.find(sep, begin)) != std::string_view::npos;) {
    out.push_back(s.substr(begin, at - begin));
    begin = at + sep.size();
  }
  out.push_back(s.substr(begin));
  return out;
}

// Goes through the input once and does not search the inserted text again, so the replacement may
// contain the searched text. The searched text must not be empty.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t begin = 0;
  for (std::size_t at; (at = s.find(from, begin)) != std::string_view::npos;) {
    if (out.empty()) out.reserve(s.size() + to.size());
    out.append(s.substr(begin, at - begin)).append(to);
    begin = at + from.size();
  }
  out.append(s.substr(begin));
  return out;
}

// Joins what is left without adding a space. With a pattern tied to the end of the text, one call
// removes one group, which is why StripTrailingDisambiguator repeats it.
std::string removeMatches(const RE2& re, std::string_view s) {
  std::string out;
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece match;
  std::size_t begin = 0;
  while (begin < s.size() && re.Match(text, begin, s.size(), RE2::UNANCHORED, &match, 1) &&
         !match.empty()) {
    const std::size_t at = static_cast<std::size_t>(match.data() - s.data());
    out.append(s.substr(begin, at - begin));
    begin = at + match.size();
  }
  out.append(s.substr(begin));
  return out;
}

}  // namespace orvane::musicmeta::internal
