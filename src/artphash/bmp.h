// Our own reader of the plain BMP pictures artwork comes in: uncompressed
// 24-bit and 32-bit pixels (the latter also with the usual bit fields and an
// alpha mask), bottom-up or top-down, after an OS/2 core or a Windows
// information header of any later version. libvips reads BMP only through
// ImageMagick, which StartVips blocks, so BMP is decoded here and handed to
// libvips as an image in memory.
//
// Internal to artphash. All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "base/error.h"

namespace orvane::artphash::internal {

// The unsigned number of `bytes` bytes (1 to 4) at `at`, least significant
// first, as BMP and WebP headers store theirs; at + bytes must lie within b.
uint32_t LittleEndian(std::string_view b, size_t at, int bytes);

// What a BMP header declares; height is positive whichever way the rows run.
struct BmpHeader {
  int64_t width = 0;
  int64_t height = 0;
  bool topDown = false;
  int bitsPerPixel = 0;
  bool hasAlpha = false;  // 32-bit pixels whose bit fields include alpha
  uint32_t pixelOffset = 0;
};

// The decoded pixels: 8-bit RGB (3 bands) or RGBA (4 bands), from the top.
struct BmpPicture {
  int64_t width = 0;
  int64_t height = 0;
  int bands = 3;
  std::vector<uint8_t> pixels{};
};

// The header of the bytes (which start with "BM"); the pixels need not
// follow. Errors: "truncated header", "unsupported header of N bytes".
base::Result<BmpHeader> ReadBmpHeader(std::string_view bytes);

// The pixels of the picture. The caller checks the header's size first;
// pictures above maxPixels are refused here too, before any allocation.
// Errors as ReadBmpHeader's, and "empty picture", "picture too large",
// "unsupported pixels (B bits, compression C)", "truncated pixel data".
base::Result<BmpPicture> DecodeBmp(std::string_view bytes, int64_t maxPixels);

// The picture as a libvips sRGB image over its pixels, which are borrowed:
// picture must outlive the image and every image made from it. Throws
// vips::VError.
vips::VImage BmpImage(const BmpPicture& picture);

}  // namespace orvane::artphash::internal
