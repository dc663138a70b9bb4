/*
 * Turns byte views into OpenSSL calls and hands back owned arrays, strings or Results. One-shot
 * and streamed SHA-256 share one fetched digest object, while an AES-GCM call builds and frees its
 * own cipher context. When OpenSSL fails in scrypt or AES-GCM, the caller gets an error and the
 * thread's OpenSSL error queue is emptied; a failing random source ends the process instead.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cassert>
#include <cstdlib>
#include <memory>

namespace orvane::base {

namespace {

// SHA-256 fetched from the provider once: the implicit fetch of
// EVP_sha256() and of the one-shot SHA256() on every digest takes the
// provider store's lock, which threads hashing at once contend for.
// Kept for the life of the process.
const EVP_MD* sha256MD() {
  // A function-local static is initialised once even when threads race to it. A failed fetch is
  // remembered too, so later calls then keep using EVP_sha256().
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

Sha1Digest Sha1(std::string_view data) {
  Sha1Digest d{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, sha256MD(), nullptr);
  assert(len == d.size());
  return d;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
  assert(len == d.size());
  return d;
}

// Starts the digest at once, so Update can be called straight after construction.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256MD(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  // Starts a new message on the same context, so the hasher can be reused: Update("a"), Finish(),
  // Update("b"), Finish() gives the digest of "a" and then that of "b".
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256MD(), nullptr);
  return d;
}

Result<std::string> Scrypt(std::string_view password, std::string_view salt,
                           const ScryptParams& params, std::size_t length, uint64_t maxMemory) {
  // Keeps the shift below within 64 bits, and N above 1 as scrypt requires: logN 1 gives N = 2,
  // logN 15 gives 32768.
  if (params.logN < 1 || params.logN > 62) {
    return errorf("scrypt: cost 2^{} out of range", params.logN);
  }
  std::string out(length, '\0');
  const uint64_t n = uint64_t{1} << params.logN;
  // With the default parameters the work needs about 128 * 8 * 32768 bytes, 32 MiB, which fits the
  // default budget of 64 MiB.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, params.r,
                     params.p, maxMemory, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    // The queue would otherwise carry this failure into an unrelated later
    // OpenSSL call's report.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "refused";
    // A zero code means that OpenSSL queued no reason, and the text stays "refused".
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return errorf("scrypt: {}", reason);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the lengths can end the comparison early. CRYPTO_memcmp goes through all the bytes, where
  // memcmp may stop at the first difference.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexLower(const uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The byte 0xAF has the halves 10 and 15, which index 'a' and 'f'.
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

const Error kErrAESGCMAuth = Error::Sentinel("aes-gcm: message authentication failed");

namespace {

// Lets unique_ptr free the context on each early return of the seal and open paths.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's init receives bare pointers without lengths and reads a full key and nonce from them,
// so a short view has to be refused before that call.
Error checkGCMSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAESGCMKeySize) {
    return errorf("aes-gcm: key has {} bytes, want {}", key.size(), kAESGCMKeySize);
  }
  if (nonce.size() != kAESGCMNonceSize) {
    return errorf("aes-gcm: nonce has {} bytes, want {}", nonce.size(), kAESGCMNonceSize);
  }
  return Error();
}

// The OpenSSL failure as an error, clearing the thread's queue so that it
// is not reported again by an unrelated later call.
Error gcmFailure(std::string_view what) {
  ERR_clear_error();
  return errorf("aes-gcm: {} failed", what);
}

}  // namespace

Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext) {
  if (Error err = checkGCMSizes(key, nonce)) return err;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return gcmFailure("context");
  // The default GCM nonce length is 12 bytes, the size we insist on.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) !=
      1) {
    return gcmFailure("init");
  }
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 19 bytes in give 19 + 16 =
  // 35 out. The tag is written straight into the spare room at the end.
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // With empty plaintext the update is skipped and len stays 0, so the output is the tag alone.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, bytesOf(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return gcmFailure("encrypt");
  }
  int tail = 0;
  // Finalising completes the tag, so it has to come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1) return gcmFailure("encrypt");
  const std::size_t cipherLen = static_cast<std::size_t>(len + tail);
  assert(cipherLen == plaintext.size());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                          dst + cipherLen) != 1) {
    return gcmFailure("tag");
  }
  return out;
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  if (Error err = checkGCMSizes(key, nonce)) return err;
  // Without this check the unsigned subtraction below would wrap for short input. Such input gets
  // the same error as a tag that does not match.
  if (sealed.size() < kAESGCMTagSize) return kErrAESGCMAuth;
  const std::string_view cipher = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  // A copy, because the control call that takes the tag wants a pointer to non-const bytes.
  std::string tag(sealed.substr(cipher.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return gcmFailure("context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) !=
      1) {
    return gcmFailure("init");
  }
  std::string out(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), dst, &len, bytesOf(cipher),
                                           static_cast<int>(cipher.size())) != 1) {
    Cleanse(out);
    return gcmFailure("decrypt");
  }
  // The expected tag must be in place before EVP_DecryptFinal_ex, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAESGCMTagSize),
                          tag.data()) != 1) {
    Cleanse(out);
    return gcmFailure("tag");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    // Decryption ran before the tag was checked: nothing of it may leave.
    Cleanse(out);
    ERR_clear_error();
    return kErrAESGCMAuth;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

void Cleanse(std::string& secret) {
  // The overwrite comes before clear(), which only resets the length and would leave the bytes in
  // the buffer.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Asking for zero bytes gives an empty string without touching the random source.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working random source no identifier or token is safe to hand out.
    std::abort();
  }
  return out;
}

std::string NewID() {
  std::string raw = RandomBytes(16);
  return HexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

}  // namespace orvane::base
