// Small text helpers the tray's messages are built with: printf-style
// formatting, Go-style quoting and durations, white-space trimming, ASCII
// case folding and UTF-8/UTF-16 conversion (the Win32 layer's wide strings).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::tray {

// snprintf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* format, ...);

// A double-quoted text with backslash escapes (quote, backslash, control
// characters and bytes that are not UTF-8 escaped; other characters kept).
std::string Quote(std::string_view text);

// A duration as Go prints it: "10s", "1.5s", "500ms", "1m0s", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

// text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// Equality ignoring the letter case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace orvane::tray
