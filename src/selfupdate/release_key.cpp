// The release signer's public key, a build setting (ORVANE_RELEASE_PUBLIC_KEY:
// standard base64, or 64 hexadecimal characters).
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "selfupdate/internal/signing.h"
#include "selfupdate/selfupdate.h"

#ifndef ORVANE_RELEASE_PUBLIC_KEY
#define ORVANE_RELEASE_PUBLIC_KEY ""
#endif

namespace orvane::selfupdate {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace internal {

std::string PublicKeyFromSetting(std::string_view setting) {
  std::string_view key = base::TrimSpace(setting);
  if (key.size() == 64) {
    std::string raw;
    for (size_t i = 0; i < key.size(); i += 2) {
      int hi = hexValue(key[i]), lo = hexValue(key[i + 1]);
      if (hi < 0 || lo < 0) return std::string(key);
      raw.push_back(static_cast<char>(hi << 4 | lo));
    }
    return base::EncodeBase64(raw);
  }
  return std::string(key);
}

}  // namespace internal

std::string ReleasePublicKey() { return internal::PublicKeyFromSetting(ORVANE_RELEASE_PUBLIC_KEY); }

}  // namespace orvane::selfupdate
