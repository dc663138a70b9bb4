// The local tracks of an album offered as evidence to the release
// matching, the tracks of a release as the index holds them, and the pure
// checks that compare the two: whether the hints are reliable or strong,
// whether a release can hold them, how well its positions fit, and
// whether its songs agree by length and title.
//
// Thread safety: plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::mbds {

// One local track. A disc of 0 or less is compared as disc 1; only a
// position above 0, a title not blank once trimmed and a length above 0
// count.
struct TrackHint {
  int64_t Disc = 0;
  int64_t Pos = 0;
  std::string Title;
  int64_t LengthMs = 0;
  friend bool operator==(const TrackHint&, const TrackHint&) = default;
};

// One track of a release as read from the index.
struct Track {
  std::string ReleaseMBID;
  int64_t Disc = 0;
  int64_t Pos = 0;
  std::string Title;
  int64_t LengthMs = 0;  // 0 when not given
  std::string RecordingMBID;
  friend bool operator==(const Track&, const Track&) = default;
};

// What trackTitleFit found.
struct TrackFit {
  int agreeing = 0;  // compared positions whose titles agree
  int compared = 0;  // titled positioned hints looked up
  bool acceptable = false;
  friend bool operator==(const TrackFit&, const TrackFit&) = default;
};

// True with at least 3 titled positioned hints (position above 0, title
// not blank).
bool reliableTrackHints(const std::vector<TrackHint>& hints);
// True with at least 5 titled positioned hints.
bool strongTrackHints(const std::vector<TrackHint>& hints);
// True when the hints are reliable and a release of referenceCount tracks
// (at least 1) can hold every titled positioned hint.
bool referenceCanContainLocalTracks(int64_t referenceCount, const std::vector<TrackHint>& hints);
// Each titled positioned hint looked up by (disc, position) among the
// reference tracks; acceptable when at least 70 % agree by title. Hints
// that are not reliable give (0, 0, acceptable).
TrackFit trackTitleFit(const std::vector<TrackHint>& hints, const std::vector<Track>& reference);
// True when the text keys of both titles are equal, or when the words of
// the reference title found among the local title's words make at least
// 80 % of the longer title's words; false when either key is empty.
bool trackTitlesAgree(std::string_view local, std::string_view reference);
// True when every hint with a length and a title finds a reference track
// within 3000 ms whose title agrees, and there was at least one such hint.
bool songsAgree(const std::vector<TrackHint>& hints, const std::vector<Track>& reference);

}  // namespace orvane::mbds
