// The cheap fingerprint of a music file ("music-head-tail-tags-v1"): a
// SHA-256 over the first and last 64 KiB, the size and the normalised tags
// and duration, so that duplicates can be suspected without reading whole
// files. Only files whose fingerprints collide are hashed in full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/music_fingerprint.h"

namespace orvane::mode::music {

// The byte ranges a fingerprint reads from a file of size bytes: the head
// is the first min(size, 65536) bytes, the tail runs from
// max(headLength, size - 65536) to the end, so no byte is read twice and a
// file of at most 64 KiB has no tail. A negative size reads nothing.
struct MusicSampleRanges {
  int64_t headLength = 0;
  int64_t tailOffset = 0;
  int64_t tailLength = 0;
};
MusicSampleRanges musicSampleRanges(int64_t size);

// The sample hash, 64 lower-case hexadecimal digits, of the head and tail
// bytes read from the ranges above: each non-empty part is its marker byte
// ('h' or 't'), its length as a big-endian unsigned 64-bit integer and its
// bytes; an empty part adds nothing.
std::string musicSampleHash(std::string_view head, std::string_view tail);

// The fingerprint, 64 lower-case hexadecimal digits: the SHA-256 of the
// compact JSON {"algorithm","size","sampleHash","metadata"} in that order.
std::string musicContentFingerprint(int64_t size, std::string_view sampleHash,
                                    const core::MusicFingerprintMetadata& metadata);

}  // namespace orvane::mode::music
