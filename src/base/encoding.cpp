/*
 * Decodes hex text and percent-escapes into raw bytes, both by way of HexDigitValue and its -1 for
 * a non-digit. The result is built in a local string, so refused input yields nullopt and never a
 * partial result.
 */
#include "base/encoding.h"

namespace orvane::base {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "41" this is 4 << 4 | 1 = 65, the letter A.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit missing at the end of the text counts as a bad one, so "%4" is malformed.
      int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
        continue;
      }
      if (!how.keepBadEscapes) return std::nullopt;
      // Keeps just the '%' and goes on with the next character, so "%%41" becomes "%A".
      out.push_back(c);
    } else if (c == '+' && how.plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::base
