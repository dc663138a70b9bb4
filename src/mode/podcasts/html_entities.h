// HTML character references: the named table and the unescaping of text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::mode::podcasts {

// The code point of a named reference ("amp", "eacute"), or 0 when the name
// is unknown. Names are case-sensitive.
char32_t LookupHTMLEntity(std::string_view name);

// Replaces named ("&eacute;"), decimal ("&#233;") and hexadecimal ("&#xE9;")
// references by their characters; unknown or malformed references stay as
// written. A numeric reference to NUL, a surrogate or a value beyond U+10FFFF
// gives U+FFFD.
std::string UnescapeHTML(std::string_view s);

}  // namespace orvane::mode::podcasts
