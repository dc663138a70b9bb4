// Test helpers for code that handles picture files without using libvips
// itself: starting libvips, writing a plain picture, reading a picture's
// width. Failures of libvips throw its exception, which fails the test.
#pragma once

#include <string>
#include <string_view>

namespace orvane::artphash::testing {

// Starts libvips under the program name; 0 on success, as VIPS_INIT gives.
int InitVips(const char* programName);
// Writes a black PNG picture of width by height pixels to path.
void WriteBlackPNG(const std::string& path, int width, int height);
// The width in pixels of the encoded picture in bytes.
int EncodedWidth(std::string_view bytes);

}  // namespace orvane::artphash::testing
