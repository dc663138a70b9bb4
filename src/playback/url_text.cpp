/*
 * Percent-encodes text byte by byte, for path segments and for query values: both escapers copy
 * the characters they keep and hand the rest to appendPercent, except that a query turns a space
 * into '+'.
 */
#include "playback/url_text.h"

namespace orvane::playback {

namespace {

bool asciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The byte 0xC3 gives 'C' (12) and then '3'; a signed char could index before the table.
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (asciiAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  static constexpr std::string_view kKept = "-_.~";
  std::string out;
  for (unsigned char c : s) {
    if (asciiAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace orvane::playback
