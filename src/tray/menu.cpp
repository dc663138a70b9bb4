/*
 * Builds the tray's texts: the tooltip cut, the web address and the Run value. RunValueMatches
 * compares with what RunValueFor builds, so both keep the same quoting.
 */
#include "tray/menu.h"

#include "tray/text.h"

namespace orvane::tray {

std::u16string TooltipText(std::string_view text) {
  std::u16string wide = Utf16FromUtf8(text);
  if (wide.size() <= kTooltipUnits) return wide;
  // With 126 letters and one emoji, unit 127 is a first half, so n drops to 126.
  size_t n = kTooltipUnits;
  // Never keep the first half of a surrogate pair without its second.
  if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) n--;
  wide.resize(n);
  return wide;
}

std::string WebAddress(uint16_t port) { return Sprintf("http://%s:%d/", "127.0.0.1", port); }

std::string RunValueFor(std::string_view exePath) {
  std::string out = "\"";
  for (char c : exePath) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool RunValueMatches(std::string_view stored, std::string_view exePath) {
  // The quotes take part in the comparison, so an unquoted path does not match.
  return EqualFoldASCII(TrimSpace(stored), RunValueFor(exePath));
}

}  // namespace orvane::tray
