// Base64: the standard form (RFC 4648 alphabet, with padding), used for
// release signatures and uploads, and the URL-safe form without padding
// (RFC 4648 section 5), used for signed tokens. Both decoders are strict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::base {

// Decodes standard base64 with padding strictly: unused trailing bits must
// be zero; line breaks (\r, \n) are skipped; anything else invalid gives
// nullopt.
std::optional<std::string> DecodeBase64Strict(std::string_view text);
// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

// Decodes URL-safe base64 without padding strictly: only the characters
// A-Z a-z 0-9 - _, no padding and no line breaks, no length that leaves a
// single character over, unused trailing bits zero. So every accepted text
// is exactly what EncodeBase64URL gives for its bytes.
std::optional<std::string> DecodeBase64URLStrict(std::string_view text);
// URL-safe base64 without padding.
std::string EncodeBase64URL(std::string_view bytes);

}  // namespace orvane::base
