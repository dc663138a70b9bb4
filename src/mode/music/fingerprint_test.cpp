// The cheap fingerprint: which bytes it reads, how the parts are framed and
// what the payload hashes.
#include "mode/music/fingerprint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace orvane::mode::music {
namespace {

TEST(MusicSampleRanges, HeadAndTailNeverOverlap) {
  struct Case {
    int64_t size;
    MusicSampleRanges want;
  };
  // The sizes sit on both sides of each limit. At 100 * 1024 bytes the tail is the shortened 36864
  // bytes, since a full sample would reach back into the head; only the last case has two full
  // samples.
  const std::vector<Case> cases = {
      {-5, {0, 0, 0}},
      {0, {0, 0, 0}},
      {40000, {40000, 40000, 0}},
      {65536, {65536, 65536, 0}},
      {100 * 1024, {65536, 65536, 100 * 1024 - 65536}},
      {10'000'000, {65536, 10'000'000 - 65536, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const MusicSampleRanges r = musicSampleRanges(c.size);
    EXPECT_EQ(r.headLength, c.want.headLength);
    EXPECT_EQ(r.tailOffset, c.want.tailOffset);
    EXPECT_EQ(r.tailLength, c.want.tailLength);
  }
}

// Builds the expected frame without using the hasher, so a change to the framing in
// musicSampleHash shows up as a mismatch.
std::string framed(char marker, const std::string& bytes) {
  std::string out(1, marker);
  const uint64_t n = bytes.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + bytes;
}

TEST(MusicSampleHash, FramesEachNonEmptyPart) {
  EXPECT_EQ(musicSampleHash("", ""), base::HexLower(base::Sha256("")));
  // A length of 300 fills two of the eight length bytes, so a swapped byte order would be noticed;
  // a length below 256 would test only the last byte.
  const std::string head(300, 'a');
  const std::string tail = "xyz";
  EXPECT_EQ(musicSampleHash(head, ""), base::HexLower(base::Sha256(framed('h', head))));
  EXPECT_EQ(musicSampleHash(head, tail),
            base::HexLower(base::Sha256(framed('h', head) + framed('t', tail))));
  // Moving a byte from the head to the tail changes the hash.
  EXPECT_NE(musicSampleHash("ab", "c"), musicSampleHash("a", "bc"));
}

TEST(MusicContentFingerprint, HashesTheOrderedPayload) {
  const std::string sample(64, 'a');
  // With no metadata set the payload holds an empty object, so unset fields are left out and not
  // written as null or zero.
  EXPECT_EQ(musicContentFingerprint(12, sample, {}),
            base::HexLower(base::Sha256(
                R"({"algorithm":"music-head-tail-tags-v1","size":12,"sampleHash":")" + sample +
                R"(","metadata":{}})")));
  const core::MusicFingerprintMetadata meta{.title = "A<B>&C",
                                            .artist = "Band",
                                            .disc = 1,
                                            .track = 7,
                                            .durationMs = 215000};
  // The padded upper-case sample hash must count as the lower-case one in the expected payload.
  EXPECT_EQ(musicContentFingerprint(12, " " + std::string(64, 'A') + " ", meta),
            base::HexLower(base::Sha256(
                R"({"algorithm":"music-head-tail-tags-v1","size":12,"sampleHash":")" + sample +
                R"(","metadata":{"title":"A\u003cB\u003e\u0026C","artist":"Band","disc":1,)"
                R"("track":7,"durationMs":215000}})")));
  EXPECT_NE(musicContentFingerprint(13, sample, meta), musicContentFingerprint(12, sample, meta));
}

}  // namespace
}  // namespace orvane::mode::music
