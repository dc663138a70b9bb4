// Internal helpers shared by the credit, title and album-identity code: the
// compiled patterns, the fixed word lists, path segments and the track-number
// and credit-part trimming rules. Not part of the package's contract.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace orvane::musicmeta::internal {

// Every pattern, compiled once on first use; RE2 objects are safe to match
// from any number of threads. The files that match include <re2/re2.h>
// themselves.
struct Patterns {
  const re2::RE2& discFolder;
  const re2::RE2& leadingTrackNo;
  const re2::RE2& strictLeadingTrackNo;
  const re2::RE2& threeDigitPrefix;
  const re2::RE2& longDash;
  const re2::RE2& creditSeparators;
  const re2::RE2& with;
  const re2::RE2& andSeparator;
  const re2::RE2& comma;
  const re2::RE2& trailingDisambiguator;
  const re2::RE2& longHex;
  const re2::RE2& discSuffixParen;
  const re2::RE2& discSuffixBracket;
  const re2::RE2& discSuffixDash;
  const re2::RE2& musicBrainzID;
};
const Patterns& patterns();

// textnorm::Clean and textnorm::LookupKey, answering directly for ASCII text
// that is already clean (the common case for names), where both rules reduce
// to a copy and an ASCII lower-casing.
std::string clean(std::string_view s);
std::string lookupKey(std::string_view s);

// Text that is only 16 or more hexadecimal digits: a digest, never a name.
bool isLongHex(std::string_view s);
// Whether a path segment names a storage container ("music", "downloads", …).
bool isContainerWord(std::string_view segment);

// Backslashes read as slashes, split at slashes, each piece cleaned, empty
// pieces dropped.
std::vector<std::string> pathSegments(std::string_view s);
// Cleaned, then spaces, tabs, line breaks and quotes trimmed from both ends.
std::string trimCreditPart(std::string_view s);
// The key under which credits are compared with the exception list.
std::string exceptionKey(std::string_view name);
// Whether name is a well-known act whose name must never be split.
bool isCreditException(std::string_view name);
// 2 to 120 characters after cleaning, not a digest and not path-like.
bool plausibleArtistSegment(std::string_view s);
// A backslash, or a slash with more than two segments, a digest segment or a
// track-numbered second segment.
bool looksPathish(std::string_view s);
// An absolute or drive path, or one whose first segment is a digest or
// container word or whose last segment starts with a track number.
bool looksExplicitMediaPath(std::string_view s);

// Leading track numbers removed as long as the pattern matches, then cleaned.
std::string stripLeadingTrackNo(std::string_view s);
// One leading track number removed, then cleaned.
std::string stripOneLeadingTrackNo(std::string_view s);
// As stripLeadingTrackNo when loose; otherwise only numbers followed by one
// of "-._)" are taken, so "03 Artist" keeps its number.
std::string stripLeadingArtistTrackNo(std::string_view s, bool loose);

// The pieces of s between the matches of re (which must not match the empty
// text), empty pieces included.
std::vector<std::string_view> splitRegex(const re2::RE2& re, std::string_view s);
template <base::TemporaryString S>
std::vector<std::string_view> splitRegex(const re2::RE2& re, S&& s) = delete;
// The pieces of s between occurrences of sep, empty pieces included.
std::vector<std::string_view> splitString(std::string_view s, std::string_view sep);
template <base::TemporaryString S>
std::vector<std::string_view> splitString(S&& s, std::string_view sep) = delete;
// s with every occurrence of from replaced by to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// s with every match of re (which must not match the empty text) removed.
std::string removeMatches(const re2::RE2& re, std::string_view s);

}  // namespace orvane::musicmeta::internal
