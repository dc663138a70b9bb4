// Ed25519 verification for release signatures (the signatures and keys
// travel as base64, see base/base64.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::selfupdate::internal {

// Plain Ed25519 (no pre-hash, no context) over message; false for a key not
// 32 bytes, a signature not 64 bytes, or a signature that does not verify.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The release key build setting as base64: 64 hexadecimal characters are
// converted, anything else is returned trimmed.
std::string PublicKeyFromSetting(std::string_view setting);

}  // namespace orvane::selfupdate::internal
