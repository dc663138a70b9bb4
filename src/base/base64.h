// Standard base64 (RFC 4648 alphabet, with padding): the one encoder and
// strict decoder of the program, used for release signatures and uploads.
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

}  // namespace orvane::base
