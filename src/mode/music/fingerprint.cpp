// The cheap music fingerprint: sample ranges, sample hash and payload.
#include "mode/music/fingerprint.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace orvane::mode::music {

namespace {

constexpr int64_t kSampleBytes = 65536;

// The length stands between the marker and the bytes, so where the head ends and the tail begins
// is part of the hash. Without it, the same bytes split at another place could hash alike.
void addPart(base::Sha256Hasher& h, char marker, std::string_view bytes) {
  if (bytes.empty()) return;
  std::array<char, 9> prefix{};
  prefix[0] = marker;
  const uint64_t n = bytes.size();
  // Most significant byte first: a part of 300 bytes gives six zero bytes, then 0x01 and 0x2c.
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
  h.Update(std::string_view(prefix.data(), prefix.size()));
  h.Update(bytes);
}

}  // namespace

MusicSampleRanges musicSampleRanges(int64_t size) {
  MusicSampleRanges r;
  if (size <= 0) return r;
  r.headLength = std::min(size, kSampleBytes);
  // For 102400 bytes, size - 65536 is 36864, which lies inside the head, so the tail starts at
  // 65536 and holds 36864 bytes.
  r.tailOffset = std::max(r.headLength, size - kSampleBytes);
  r.tailLength = size - r.tailOffset;
  return r;
}

std::string musicSampleHash(std::string_view head, std::string_view tail) {
  base::Sha256Hasher h;
  addPart(h, 'h', head);
  addPart(h, 't', tail);
  return base::HexLower(h.Finish());
}

std::string musicContentFingerprint(int64_t size, std::string_view sampleHash,
                                    const core::MusicFingerprintMetadata& metadata) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("algorithm", core::kMusicFingerprintAlgorithm);
  w.Member("size", size);
  // Case and surrounding spaces are removed, so they cannot change the fingerprint.
  w.Member("sampleHash", base::AsciiLower(base::TrimSpace(sampleHash)));
  w.Member("metadata", metadata);
  w.EndObject();
  return base::HexLower(base::Sha256(w.str()));
}

}  // namespace orvane::mode::music
