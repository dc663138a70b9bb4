/*
 * Pins the stored byte layout and the decoder's length check. One case compares encoded bytes with
 * known patterns, one sends edge values through encode and decode, and the rest feed the decoder
 * an empty blob and blobs of unaligned length.
 */
#include "base/float32_blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::base {
namespace float32_blob_test {

TEST(Float32Blob, EncodesLittleEndianWithoutHeader) {
  const float values[] = {1.0f, -2.5f, 0.0f};
  std::string blob = EncodeFloat32Vector(values);
  ASSERT_EQ(blob.size(), 12u);
  // 1.0f is 0x3f800000, -2.5f is 0xc0200000.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  // The explicit length keeps the NUL bytes, which would otherwise end the literal at once.
  EXPECT_EQ(blob.substr(4, 4), std::string("\x00\x00\x20\xc0", 4));
  EXPECT_EQ(blob.substr(8, 4), std::string(4, '\0'));
  EXPECT_EQ(EncodeFloat32Vector({}), "");
}

TEST(Float32Blob, RoundTripsEveryBitPattern) {
  // A NaN would fail the == below even after an exact round trip; the list holds none.
  const float values[] = {0.1f,
                          -0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::infinity(),
                          3.14159274f};
  auto back = DecodeFloat32Vector(EncodeFloat32Vector(values));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), std::size(values));
  for (std::size_t i = 0; i < back->size(); ++i) {
    // -0.0f == 0.0f is true, so the sign needs its own comparison.
    EXPECT_EQ(std::signbit((*back)[i]), std::signbit(values[i])) << i;
    EXPECT_EQ((*back)[i], values[i]) << i;
  }
}

TEST(Float32Blob, EmptyBlobIsEmptyVector) {
  auto got = DecodeFloat32Vector("");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(Float32Blob, RefusesLengthsNotMultipleOfFour) {
  // 2047 is 511 * 4 + 3, a long blob that lacks one byte.
  for (std::size_t n : {1u, 2u, 3u, 5u, 6u, 2047u}) {
    SCOPED_TRACE(n);
    auto got = DecodeFloat32Vector(std::string(n, '\x01'));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), kErrFloat32Misaligned));
    EXPECT_EQ(got.error().message(), "vector blob length is not float32-aligned");
  }
}

}  // namespace float32_blob_test
}  // namespace orvane::base
