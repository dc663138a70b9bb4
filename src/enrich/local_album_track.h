// One track of the local album, as the pipeline hands an album's tracks to
// the album providers in the input attribute "localAlbumTracks".
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::enrich {

// JSON members, in order: "Disc", "Pos", "Title", "LengthMs".
struct LocalAlbumTrack {
  int64_t disc = 1;      // at least 1
  int64_t pos = 0;       // the track number; 0 when absent
  std::string title{};   // the track's title attribute as stored
  int64_t lengthMs = 0;  // 0 when the length is not known

  friend bool operator==(const LocalAlbumTrack&, const LocalAlbumTrack&) = default;
};

void WriteJSON(base::JsonWriter& w, const LocalAlbumTrack& v);

// The tracks as the JSON list the attribute holds (each an object with the
// members above, in list order).
base::JsonValue localAlbumTracksValue(const std::vector<LocalAlbumTrack>& tracks);

}  // namespace orvane::enrich
