// Artist credits: sanitising raw credits from tags and paths, canonical names
// and identity keys, and splitting joint credits into their artists.
#include <algorithm>

#include <re2/re2.h>

#include "musicmeta/helpers.h"
#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {

using internal::clean;
using internal::isCreditException;
using internal::isLongHex;
using internal::patterns;
using internal::plausibleArtistSegment;
using internal::trimCreditPart;

constexpr std::string_view kUnknownArtist = "Unknown Artist";

// File-name pollution such as "Artist — Title" or "Artist - Album - Title":
// the credit is the part before the first long dash, or before the first
// " - ", when that part is a plausible artist name.
std::string stripDashPollution(std::string s, bool& removed) {
  // The long-dash pattern needs an em or en dash, both encoded from E2 80.
  if (s.find("\xE2\x80") != std::string::npos) {
    re2::StringPiece match;
    if (patterns().longDash.Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) {
      const std::string_view first(s.data(), static_cast<std::size_t>(match.data() - s.data()));
      if (plausibleArtistSegment(first)) {
        removed = true;
        return clean(first);
      }
    }
  }
  if (const std::size_t at = s.find(" - "); at != std::string::npos) {
    const std::string_view first(s.data(), at);
    if (plausibleArtistSegment(first)) {
      removed = true;
      return clean(first);
    }
  }
  return s;
}

// The lookup key of a canonical name with "&" read as "and".
std::string keyOfCanonical(std::string_view canonical) {
  return internal::lookupKey(internal::replaceAll(canonical, "&", " and "));
}

// Whether CanonicalArtistName(c) == c for a name c that is already the result
// of CanonicalArtistName, seen without running the rules again: nothing in c
// can trigger quote trimming, the path rule, a track number, a digest, dash
// pollution or a trailing disambiguator.
bool isCanonicalFixedPoint(std::string_view c) {
  if (c.empty()) return true;
  const char front = c.front();
  const char back = c.back();
  if (front == '"' || front == '\'' || back == '"' || back == '\'' || back == ')') return false;
  if (front >= '0' && front <= '9') return false;
  if (c.find_first_of("/\\") != std::string_view::npos) return false;
  if (c.find(" - ") != std::string_view::npos) return false;
  if (c.find("\xE2\x80") != std::string_view::npos) return false;
  return !isLongHex(c);
}

// IdentityKey of a name that is already canonical.
std::string identityKeyOfCanonical(std::string_view c) {
  if (isCanonicalFixedPoint(c)) return keyOfCanonical(c);
  return IdentityKey(c);
}

// CanonicalArtistName of a name that is already canonical.
std::string recanonical(const std::string& c) {
  if (isCanonicalFixedPoint(c)) return c;
  return CanonicalArtistName(c);
}

// Appends name unless its identity key was already taken.
void appendDistinct(std::string name, std::string key, std::vector<std::string>& names,
                    std::vector<std::string>& keys) {
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(std::move(key));
  names.push_back(std::move(name));
}

// The artist parts of a sanitised credit. Commas never separate here; "&"
// and "and" only when atAnd is set.
std::vector<std::string> splitCreditParts(std::string_view credit, bool atAnd) {
  std::vector<std::string> parts;
  if (isCreditException(credit)) {
    parts.emplace_back(credit);
    return parts;
  }
  for (std::string_view piece : internal::splitRegex(patterns().creditSeparators, credit)) {
    for (std::string_view sub : internal::splitRegex(patterns().with, piece)) {
      std::string part = trimCreditPart(sub);
      if (part.empty()) continue;
      const std::vector<std::string_view> ands =
          atAnd ? internal::splitRegex(patterns().andSeparator, part)
                : std::vector<std::string_view>{part};
      // A single piece stays whole whether or not it is a known act, so the
      // exception list is only consulted when there is something to split.
      if (!atAnd || ands.size() == 1 || isCreditException(part) ||
          !std::all_of(ands.begin(), ands.end(), plausibleArtistSegment)) {
        parts.push_back(std::move(part));
        continue;
      }
      for (std::string_view a : ands) {
        std::string t = trimCreditPart(a);
        if (!t.empty()) parts.push_back(std::move(t));
      }
    }
  }
  return parts;
}

// Whether every comma piece is a plausible name the check knows.
bool allKnownArtistParts(const std::vector<std::string>& pieces, const ArtistCheck& known) {
  return pieces.size() >= 2 && std::all_of(pieces.begin(), pieces.end(), [&](const auto& p) {
           return plausibleArtistSegment(p) && known(p);
         });
}

// The distinct canonical names of the credit's parts; "Unknown Artist"
// when none remains.
std::vector<std::string> splitCredit(std::string_view credit, bool atAnd) {
  std::vector<std::string> names;
  const std::string sanitised = SanitizeArtistCredit(credit);
  if (!sanitised.empty()) {
    std::vector<std::string> keys;
    for (const std::string& part : splitCreditParts(sanitised, atAnd)) {
      std::string name = CanonicalArtistName(part);
      if (name.empty()) continue;
      std::string key = identityKeyOfCanonical(name);
      appendDistinct(std::move(name), std::move(key), names, keys);
    }
  }
  if (names.empty()) names.emplace_back(kUnknownArtist);
  return names;
}

}  // namespace

std::string SanitizeArtistCredit(std::string_view credit, std::string_view /*album*/,
                                 std::string_view /*title*/) {
  // trimCreditPart cleans first, and cleaning twice changes nothing.
  std::string s = trimCreditPart(credit);
  if (s.empty()) return "";
  const bool fromPath = internal::looksPathish(s);
  if (fromPath) {
    std::vector<std::string> segs = internal::pathSegments(s);
    if (segs.empty()) return "";
    s = std::move(segs.back());
  }
  s = internal::stripLeadingArtistTrackNo(s, fromPath);
  if (isLongHex(s)) return "";
  bool removed = false;
  s = stripDashPollution(std::move(s), removed);
  // The strip cleans its result.
  s = internal::stripLeadingArtistTrackNo(s, fromPath || removed);
  if (isLongHex(s)) return "";
  return s;
}

std::string StripTrailingDisambiguator(std::string_view name) {
  std::string t = clean(name);
  // The pattern ends with ")" at the end of the text.
  while (!t.empty() && t.back() == ')') {
    std::string shorter = clean(internal::removeMatches(patterns().trailingDisambiguator, t));
    if (shorter.empty() || shorter == t) break;
    t = std::move(shorter);
  }
  return t;
}

std::string CanonicalArtistName(std::string_view name) {
  // StripTrailingDisambiguator's result is already clean.
  return StripTrailingDisambiguator(SanitizeArtistCredit(name));
}

std::string IdentityKey(std::string_view name) { return keyOfCanonical(CanonicalArtistName(name)); }

std::vector<std::string> SplitArtistCredit(std::string_view credit) {
  return splitCredit(credit, true);
}

std::vector<std::string> SplitArtistCreditKeepingAnd(std::string_view credit) {
  return splitCredit(credit, false);
}

std::vector<std::string> SplitArtistCreditVerified(std::string_view credit,
                                                   const ArtistCheck& known) {
  std::vector<std::string> plain = SplitArtistCredit(credit);
  if (!known) return plain;
  const std::string sanitised = SanitizeArtistCredit(credit);
  if (sanitised.empty()) return plain;
  std::string whole = CanonicalArtistName(sanitised);
  // A known act is never split.
  if (!whole.empty() && known(whole)) return {std::move(whole)};
  if (known(sanitised)) return plain;

  // Split at commas only where every piece is a known artist.
  std::vector<std::string> entries;
  std::vector<std::string> keys;
  bool replaced = false;
  for (const std::string& name : plain) {
    std::string key = identityKeyOfCanonical(recanonical(name));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    if (name.find(',') == std::string::npos || known(name)) {
      entries.push_back(name);
      continue;
    }
    std::vector<std::string> pieces;
    for (std::string_view piece : internal::splitRegex(patterns().comma, name)) {
      std::string t = trimCreditPart(piece);
      if (!t.empty()) pieces.push_back(std::move(t));
    }
    if (!allKnownArtistParts(pieces, known)) {
      entries.push_back(name);
      continue;
    }
    replaced = true;
    for (std::string& p : pieces) entries.push_back(std::move(p));
  }
  if (!replaced) return entries;

  std::vector<std::string> names;
  keys.clear();
  for (const std::string& entry : entries) {
    std::string name = CanonicalArtistName(entry);
    if (name.empty()) continue;
    std::string key = identityKeyOfCanonical(name);
    appendDistinct(std::move(name), std::move(key), names, keys);
  }
  return names.empty() ? plain : names;
}

}  // namespace orvane::musicmeta
