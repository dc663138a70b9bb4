// Helpers shared by the router and the connection adapter; not part of the
// package's public surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::server::inline http::internal {

// Decodes %XX escapes; with plusIsSpace (query text) "+" becomes a blank.
// nullopt when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace orvane::server::http::internal
