// Small readers of the free text that metadata sources give: de-duplicated
// name lists, years and ratings. Shared by the sidecar reader, the page
// reader and the book and podcast providers.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::enrich {

// The entries trimmed, without empty ones and without an entry equal to an
// earlier kept one ignoring case (the first form wins), in input order.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values);

// The year at the start of text: its first four bytes after trimming (all
// of them when shorter), read as a decimal integer with an optional sign;
// 0 when that fails or gives less than 1 ("2010-05-12" gives 2010, "12345"
// 1234, "+201" 201, "c. 1999" 0).
int64_t parseYear(std::string_view text);

// The first of value and ownText that is not blank, read whole as a finite
// decimal floating-point number (optional sign, fraction and exponent); 0
// otherwise ("7,5", "NR", "inf", "nan" and hexadecimal forms give 0).
double parseRating(std::string_view value, std::string_view ownText);

}  // namespace orvane::enrich
