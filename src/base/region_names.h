// English names of regions: the one place that asks ICU's locale data for
// the display name of an ISO 3166-1 region code.
//
// Thread safety: a pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// The English display name of a region code ("GB" gives "United Kingdom",
// "826" too; letters in any case); empty when the code, trimmed, names no
// territory ("ZZ", "XW", "", "Britain").
std::string EnglishRegionName(std::string_view code);

}  // namespace orvane::base
