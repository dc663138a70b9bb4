/*
 * Converts between float vectors and their stored bytes. Both directions shift whole 32-bit
 * patterns, so the bytes come out the same whatever the byte order of the host.
 */
#include "base/float32_blob.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvane::base {

const Error kErrFloat32Misaligned = Error::Sentinel("vector blob length is not float32-aligned");

std::string EncodeFloat32Vector(std::span<const float> values) {
  std::string out(values.size() * 4, '\0');
  char* p = out.data();
  for (float v : values) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    p[0] = static_cast<char>(bits & 0xff);
    p[1] = static_cast<char>((bits >> 8) & 0xff);
    p[2] = static_cast<char>((bits >> 16) & 0xff);
    p[3] = static_cast<char>((bits >> 24) & 0xff);
    p += 4;
  }
  return out;
}

Result<std::vector<float>> DecodeFloat32Vector(std::string_view blob) {
  if (blob.size() % 4 != 0) return kErrFloat32Misaligned;
  std::vector<float> out(blob.size() / 4);
  // Read as unsigned, the byte 0xc0 is 192; a signed char would make it -64 and spoil the shifts.
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (float& v : out) {
    uint32_t bits =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    v = std::bit_cast<float>(bits);
    p += 4;
  }
  return out;
}

}  // namespace orvane::base
