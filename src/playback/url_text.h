// Percent-encoding of the texts that playback URLs carry.
#pragma once

#include <string>
#include <string_view>

namespace orvane::playback {

// s as one URL path segment: ASCII letters and digits and "-_.~$&+:=@" as
// they are, every other byte as "%" and two upper-case hexadecimal digits.
std::string escapePathSegment(std::string_view s);

// s form-encoded as a query component: letters, digits and "-", "_", ".",
// "~" as they are, a space as "+", every other byte as "%" and two upper-case
// hexadecimal digits.
std::string escapeQueryValue(std::string_view s);

}  // namespace orvane::playback
