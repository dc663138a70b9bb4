// Hexadecimal digits and percent-escapes: the one reader of each, for every
// package. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::base {

// The value of one hexadecimal digit (either case): 0 to 15, or -1 for any
// other character.
int HexDigitValue(char c);

// The bytes that hexadecimal text spells, two digits a byte, high half
// first, either case; nothing for an odd length or a character that is not
// a digit. Empty text is no bytes.
std::optional<std::string> DecodeHex(std::string_view text);

// How PercentDecode treats what is not a plain "%XX" escape.
struct PercentDecoding {
  // "+" stands for a space (form and query text); otherwise it stays "+".
  bool plusIsSpace = false;
  // A "%" without two hexadecimal digits after it stays as it is and the
  // text goes on; otherwise the whole text is refused.
  bool keepBadEscapes = false;
};

// s with each "%XX" replaced by the byte it spells (any byte, NUL too);
// nothing when an escape is malformed, unless `how` keeps bad escapes.
std::optional<std::string> PercentDecode(std::string_view s, PercentDecoding how = {});

}  // namespace orvane::base
