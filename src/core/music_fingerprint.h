// The tags and duration that feed a music file's cheap fingerprint, as the
// catalogue reads them and the music mode hashes them. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace orvane::core {

// The fingerprint algorithm that hashes the first and last 64 KiB of a file
// with its size, normalised tags and duration.
inline constexpr std::string_view kMusicFingerprintAlgorithm = "music-head-tail-tags-v1";

struct MusicFingerprintMetadata {
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  int64_t disc = 0;
  int64_t track = 0;
  int64_t durationMs = 0;

  friend bool operator==(const MusicFingerprintMetadata&,
                         const MusicFingerprintMetadata&) = default;
};

// Members in this fixed order, each left out when empty or zero: the order
// is part of the hashed payload, so it must never change.
inline void WriteJSON(base::JsonWriter& w, const MusicFingerprintMetadata& v) {
  w.BeginObject();
  w.MemberOmitEmpty("title", v.title);
  w.MemberOmitEmpty("album", v.album);
  w.MemberOmitEmpty("artist", v.artist);
  w.MemberOmitEmpty("albumArtist", v.albumArtist);
  w.MemberOmitEmpty("disc", v.disc);
  w.MemberOmitEmpty("track", v.track);
  w.MemberOmitEmpty("durationMs", v.durationMs);
  w.EndObject();
}

}  // namespace orvane::core
