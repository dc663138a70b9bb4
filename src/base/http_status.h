// The reason texts of HTTP status codes, for every package that writes or
// logs a status line.
#pragma once

#include <string_view>

namespace orvane::base {

// The reason text of a status code ("Not Found" for 404); "" for a code
// without a registered text.
std::string_view StatusText(int status);

}  // namespace orvane::base
