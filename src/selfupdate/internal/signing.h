// Standard base64 and Ed25519 verification for release signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::selfupdate::internal {

// Decodes standard base64 with padding strictly: unused trailing bits must
// be zero; line breaks (\r, \n) are skipped; anything else invalid gives
// nullopt.
std::optional<std::string> DecodeBase64Strict(std::string_view text);
// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

// Plain Ed25519 (no pre-hash, no context) over message; false for a key not
// 32 bytes, a signature not 64 bytes, or a signature that does not verify.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The release key build setting as base64: 64 hexadecimal characters are
// converted, anything else is returned trimmed.
std::string PublicKeyFromSetting(std::string_view setting);

}  // namespace orvane::selfupdate::internal
