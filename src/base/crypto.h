// Digests, HMAC and random identifiers over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::base {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for streamed content.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;
};

// Lower-case hexadecimal text of bytes, high half-byte first.
std::string HexLower(const uint8_t* data, std::size_t n);
template <std::size_t N>
std::string HexLower(const std::array<uint8_t, N>& d) {
  return HexLower(d.data(), N);
}

// n bytes from the cryptographic random source.
std::string RandomBytes(std::size_t n);

// A new identifier: 32 lower-case hexadecimal characters from 16 random bytes.
std::string NewID();

}  // namespace orvane::base
