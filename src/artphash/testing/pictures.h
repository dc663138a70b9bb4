// Test helpers for code that handles picture files without using libvips
// itself: starting libvips, writing a plain picture, reading a picture's
// width. Failures of libvips throw its exception, which fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::artphash::testing {

// Starts libvips under the program name; 0 on success, as VIPS_INIT gives.
int InitVips(const char* programName);
// Writes a black PNG picture of width by height pixels to path.
void WriteBlackPNG(const std::string& path, int width, int height);
// Writes a picture of width by height pixels with smooth colour waves to
// path, in the format its suffix names (".jpg", ".png", ..., ".bmp" by
// Bmp, 32-bit with an alpha mask when transparent); transparent
// gives it an alpha band whose left half is see-through.
void WritePicture(const std::string& path, int width, int height, bool transparent = false);

// A small real JPEG whose frame header declares width by height pixels.
std::string JpegClaiming(int width, int height);

// How a hand-made BMP is laid out.
struct BmpLayout {
  int bits = 24;             // 24, or 32 (the fourth byte is the alpha)
  bool topDown = false;      // rows from the top, with a negative height
  bool alphaFields = false;  // 32 bits with a V4 header and an alpha mask
  bool withPixels = true;    // false: the headers alone
};

// An uncompressed BMP of the 8-bit RGBA pixels (width times height, from
// the top left) with an information header (a V4 one for bit fields).
std::string Bmp(const uint8_t* rgba, int width, int height, const BmpLayout& layout);

// What a picture file holds, read from its header.
struct PictureFile {
  std::string loader{};  // libvips's loader: "jpegload", "pngload", ...
  int width = 0;
  int height = 0;
  int bands = 0;
};
PictureFile ReadPictureFile(const std::string& path);
// The width in pixels of the encoded picture in bytes.
int EncodedWidth(std::string_view bytes);

}  // namespace orvane::artphash::testing
