// Formatting helpers for the quoted forms that messages use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvane::base {

// A double-quoted string with Go-style escapes (the "%q" form): \a \b \f \n
// \r \t \v \\ \", other control and non-printable characters as \xNN, \uNNNN
// or \UNNNNNNNN, invalid bytes as \xNN; printable Unicode is kept.
std::string Quote(std::string_view s);

// A list in the "%v" form: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace orvane::base
