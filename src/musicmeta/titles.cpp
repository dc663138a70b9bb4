// Track and album titles: container and digest path segments, media paths,
// track-number prefixes and disc suffixes removed; a track's position role.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "musicmeta/helpers.h"
#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {

using internal::clean;
using internal::isLongHex;
using internal::patterns;

// Drops leading segments that are digests or container words while more than
// one segment remains; the rest is joined with "/". Sets changed when a
// segment was dropped.
std::string dropContainerSegments(std::string t, bool& changed) {
  if (t.find_first_of("/\\") == std::string::npos) return t;
  const std::vector<std::string> segs = internal::pathSegments(t);
  std::size_t drop = 0;
  while (segs.size() - drop > 1 &&
         (isLongHex(segs[drop]) || internal::isContainerWord(segs[drop]))) {
    ++drop;
  }
  if (drop == 0) return t;
  changed = true;
  std::string joined = segs[drop];
  for (std::size_t i = drop + 1; i < segs.size(); ++i) joined.append("/").append(segs[i]);
  return joined;
}

// The last path segment of t, "" when it has none.
std::string lastSegment(std::string_view t) {
  std::vector<std::string> segs = internal::pathSegments(t);
  return segs.empty() ? std::string() : std::move(segs.back());
}

}  // namespace

std::string TrackPositionRole(int64_t disc, int64_t track) {
  return fmt::format("{} {:03d} ", std::max<int64_t>(disc, 0), std::max<int64_t>(track, 0));
}

std::string CleanTrackTitle(std::string_view title) {
  std::string t = clean(title);
  if (t.empty()) return "";
  bool changed = false;
  t = dropContainerSegments(std::move(t), changed);
  if (internal::looksExplicitMediaPath(t)) {
    std::string last = lastSegment(t);
    if (last != t) changed = true;
    t = std::move(last);
  }
  if (isLongHex(t)) return "";
  if (changed) {
    t = internal::stripOneLeadingTrackNo(t);
    if (t.find(" - ") != std::string::npos) {
      const std::vector<std::string_view> pieces = internal::splitString(t, " - ");
      if (pieces.size() > 2) {
        std::string last = internal::stripLeadingTrackNo(pieces.back());
        if (!last.empty()) t = std::move(last);
      }
    }
  }
  t = clean(t);
  if (isLongHex(t)) return "";
  return t;
}

std::string CleanAlbumTitle(std::string_view album, std::string_view /*context*/) {
  std::string t = clean(album);
  if (t.empty()) return "";
  bool changed = false;
  t = dropContainerSegments(std::move(t), changed);
  if (internal::looksExplicitMediaPath(t)) t = lastSegment(t);
  t = clean(t);
  if (isLongHex(t) || internal::isContainerWord(t)) return "";
  re2::StringPiece rest;
  if (RE2::PartialMatch(t, patterns().threeDigitPrefix, &rest)) {
    t = clean(rest);
    if (isLongHex(t)) return "";
  }
  // One disc suffix: the first pattern whose removal leaves something new.
  for (const RE2* suffix :
       {&patterns().discSuffixParen, &patterns().discSuffixBracket, &patterns().discSuffixDash}) {
    std::string stripped = internal::removeMatches(*suffix, t);
    if (!stripped.empty() && stripped != t) return clean(stripped);
  }
  return t;
}

}  // namespace orvane::musicmeta
