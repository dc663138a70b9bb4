// Digests, HMAC, the scrypt key derivation, AES-256-GCM and random
// identifiers over OpenSSL.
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

// The cost of one scrypt derivation: N = 2^logN, block size r,
// parallelism p. Memory use is about 128 * r * N bytes.
struct ScryptParams {
  int logN = 15;
  uint64_t r = 8;
  uint64_t p = 1;
};

// scrypt (RFC 7914) of password and salt into length bytes. Fails with
// "scrypt: ..." for parameters OpenSSL refuses, among them any that would
// need more than maxMemory bytes.
Result<std::string> Scrypt(std::string_view password, std::string_view salt,
                           const ScryptParams& params, std::size_t length,
                           uint64_t maxMemory = 64ull << 20);

// Whether a and b hold the same bytes. The time taken depends only on the
// lengths, never on where the texts differ, so it is safe for secrets.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal text of bytes, high half-byte first.
std::string HexLower(const uint8_t* data, std::size_t n);
template <std::size_t N>
std::string HexLower(const std::array<uint8_t, N>& d) {
  return HexLower(d.data(), N);
}

// AES-256-GCM over raw bytes: a 32-byte key, a 12-byte nonce that must never
// repeat under one key, and a 16-byte tag after the ciphertext.
inline constexpr std::size_t kAESGCMKeySize = 32;
inline constexpr std::size_t kAESGCMNonceSize = 12;
inline constexpr std::size_t kAESGCMTagSize = 16;

// "aes-gcm: message authentication failed": the key is not the one that
// sealed, or the sealed bytes were changed.
extern const Error kErrAESGCMAuth;

// ciphertext followed by the tag. Fails with "aes-gcm: ..." for a key or
// nonce of the wrong size.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext);
// The plaintext of SealAESGCM's output. Fails with kErrAESGCMAuth when the
// tag does not match, and with "aes-gcm: ..." for wrong sizes; a failure
// never hands out any of the decrypted bytes.
Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

// Overwrites bytes that held a secret so that the compiler cannot drop the
// write.
void Cleanse(std::string& secret);

// n bytes from the cryptographic random source.
std::string RandomBytes(std::size_t n);

// A new identifier: 32 lower-case hexadecimal characters from 16 random bytes.
std::string NewID();

}  // namespace orvane::base
