// Test helpers for code that handles picture files without using libvips
// itself: starting libvips, writing a plain picture, reading a picture's
// width. Failures of libvips throw its exception, which fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::artphash::testing {

// Starts libvips under the program name; 0 on success, as VIPS_INIT gives.
int InitVips(const char* programName);
// Writes a black PNG picture of width by height pixels to path.
void WriteBlackPNG(const std::string& path, int width, int height);
// The bytes of a black PNG picture of width by height pixels.
std::string BlackPNG(int width, int height);
// Writes a picture of width by height pixels with smooth colour waves to
// path, in the format its suffix names (".jpg", ".png", ..., ".bmp" by
// Bmp, 32-bit with an alpha mask when transparent); transparent
// gives it an alpha band whose left half is see-through.
void WritePicture(const std::string& path, int width, int height, bool transparent = false);

// A small real JPEG whose frame header declares width by height pixels.
std::string JpegClaiming(int width, int height);
// A small real PNG of 8-bit RGBA samples whose header (its checksum
// mended) declares width by height pixels.
std::string PngClaiming(int width, int height);
// The same with 16-bit RGBA samples.
std::string Rgba16PngClaiming(int width, int height);
// A small real lossless WebP in the simple layout (a RIFF container of one
// VP8L chunk) whose frame header declares width by height pixels (at most
// 16384 each).
std::string WebpClaiming(int width, int height);
// The WebP in the simple layout: its frame chunk ("VP8 " or "VP8L", which
// libvips writes after a VP8X chunk) alone in a RIFF container.
std::string SimpleWebp(std::string_view webp);

// A CMYK JPEG of width by height pixels of one colour (the sRGB red, green
// and blue given), converted through libvips' CMYK profile, which it
// embeds: about a megabyte of profile before the frame header.
std::string CmykJpeg(int width, int height, int red, int green, int blue);
// An animated WebP of frames frames of width by frameHeight pixels of
// noise, each different; at 400 by 300 and three frames it takes about
// half a megabyte.
std::string AnimatedWebp(int width, int frameHeight, int frames);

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
  std::string interpretation{};  // libvips's name: "srgb", "b-w", "cmyk", "rgb16", ...
  int bytesPerBand = 0;
};
// The average of each band of the picture file, from the first.
std::vector<double> BandAverages(const std::string& path);
PictureFile ReadPictureFile(const std::string& path);
// The width in pixels of the encoded picture in bytes.
int EncodedWidth(std::string_view bytes);

}  // namespace orvane::artphash::testing
