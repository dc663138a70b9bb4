// The release signer's public key, a build setting (ORVANE_RELEASE_PUBLIC_KEY:
// standard base64, or 64 hexadecimal characters).
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/encoding.h"
#include "base/text.h"
#include "selfupdate/internal/signing.h"
#include "selfupdate/selfupdate.h"

#ifndef ORVANE_RELEASE_PUBLIC_KEY
#define ORVANE_RELEASE_PUBLIC_KEY ""
#endif

namespace orvane::selfupdate {

namespace internal {

std::string PublicKeyFromSetting(std::string_view setting) {
  std::string_view key = base::TrimSpace(setting);
  if (key.size() == 64) {
    std::optional<std::string> raw = base::DecodeHex(key);
    if (!raw) return std::string(key);
    return base::EncodeBase64(*raw);
  }
  return std::string(key);
}

}  // namespace internal

std::string ReleasePublicKey() { return internal::PublicKeyFromSetting(ORVANE_RELEASE_PUBLIC_KEY); }

}  // namespace orvane::selfupdate
