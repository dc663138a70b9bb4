// Intro and credits markers of a video: where its opening sequence and its
// closing credits lie, derived from the chapters the media probe stored for
// its file. A chapter whose title names an intro or the credits becomes a
// marker with a start and an end in seconds.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/evidence.h"

namespace orvane::playback {

// Every marker taken from a chapter title is this sure.
inline constexpr double kChapterMarkerConfidence = 0.75;

struct VideoMarker {
  std::string id{};    // the chapter's id, else "chapter-" and its index
  std::string type{};  // "intro" or "credits"
  double startSec = 0;
  double endSec = 0;     // always after startSec
  std::string title{};   // the chapter title as stored
  std::string source{};  // the chapter's source, trimmed, else "chapter"
  int64_t chapterIndex = 0;
  double confidence = 0;
};
// {"id", "type", "startSec", "endSec", "title", "source", "chapterIndex",
// "confidence"}; id, title and source are left out when empty,
// chapterIndex and confidence when 0.
void WriteJSON(base::JsonWriter& w, const VideoMarker& m);

// "intro", "credits" or "" for a chapter title. Only whole words count
// ("_", "-" and "." separate words, letters are lowered): "intro" for the
// title "op" alone or one holding the word "intro" or "opening"; otherwise
// "credits" for "ed" alone or one holding "credits", "credit", "closing" or
// "ending".
std::string markerTypeFromChapterTitle(std::string_view title);

// The markers of the chapters, in their order (the store's: start, index,
// source). A chapter without an end after its start ends where the next
// chapter in the list starts, else (the last one) at durationSec when that
// is after its start; a chapter that still has no end gives no marker.
// durationSec is 0 when unknown (media::durationFromStreams of the stored
// streams gives it).
std::vector<VideoMarker> markersFromChapters(const std::vector<core::FileChapter>& chapters,
                                             double durationSec);

}  // namespace orvane::playback
