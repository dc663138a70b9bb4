// HTML character references: the named table and the unescaping of text.
//
// Thread safety: pure functions over a fixed table; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// What a named reference stands for: one code point, or two for the few
// names of a character with a combining mark ("NotEqualTilde"). first is 0
// for an unknown name.
struct NamedReference {
  char32_t first = 0;
  char32_t second = 0;
};

// The characters of a named reference given without "&" and ";" ("amp",
// "eacute", "CounterClockwiseContourIntegral"): every name of the HTML list
// of named character references. Names are case-sensitive.
NamedReference LookupHTMLEntity(std::string_view name);

// Replaces named ("&eacute;"), decimal ("&#233;") and hexadecimal ("&#xE9;")
// references by their characters; unknown or malformed references, and
// names written without their closing ";", stay as written. A numeric
// reference to NUL, a surrogate or a value beyond U+10FFFF gives U+FFFD.
std::string UnescapeHTML(std::string_view s);

}  // namespace orvane::base
