// Perceptual hash of artwork: a 64-bit difference hash over a 9 by 8 grid of
// average grey levels, which changes little when a picture is rescaled or
// re-encoded, so that near-duplicate pictures can be recognised by the number
// of bits in which their hashes differ. Also reports the picture's size and
// whether any pixel is not fully opaque.
//
// All functions are safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artphash/decode_budget.h"
#include "base/context.h"
#include "base/error.h"

namespace orvane::artphash {

// A decoded picture: the rectangle from (minX, minY) inclusive to (maxX, maxY)
// exclusive and its pixels as non-premultiplied RGBA with 16 bits a sample,
// row by row from the top left. The sample k (0 red, 1 green, 2 blue,
// 3 alpha) of the pixel (x, y) is
//   pixels[4 * ((y - minY) * (maxX - minX) + (x - minX)) + k].
// Pictures with 8-bit samples are widened by multiplying each sample by 257.
struct Image {
  int minX = 0;
  int minY = 0;
  int maxX = 0;
  int maxY = 0;
  std::vector<uint16_t> pixels{};
};

// What the hash of one picture gives.
struct HashResult {
  uint64_t hash = 0;
  // The hash as 16 lower-case hexadecimal digits, most significant first.
  std::string text{};
  int64_t width = 0;
  int64_t height = 0;
  // True when some pixel has an alpha below the maximum.
  bool hasTransparency = false;
};

// The largest picture Decode accepts, in pixels (width times height).
inline constexpr int64_t kMaxPixels = 50'000'000;
// The most bytes a picture Decode accepts may decode to (width times height
// times bands times bytes a band, as its header declares): 50 megapixels of
// 8-bit RGBA, so that 16-bit pictures are held to half that size.
inline constexpr int64_t kMaxDecodedBytes = 200'000'000;

// "artphash: unknown image format": bytes in none of the formats read.
extern const base::Error kErrUnknownFormat;
// The identity of "artphash: image of WxH pixels is larger than 50
// megapixels" and of "artphash: image of WxH pixels decodes to N bytes, more
// than 200000000" (the message is the one shown).
extern const base::Error kErrTooLarge;

// True for a picture that must be neither decoded nor served: one of an
// unknown format, over a bound of its header (kErrTooLarge), or too large
// for the decode budget on its own (kErrOverBudget).
bool IsRefusedPicture(const base::Error& err);

// Decodes PNG, JPEG, GIF (its first frame), BMP or WebP bytes, recognised by
// their content, and hashes the picture as FromImage does. The picture's
// header is read first: one larger than kMaxPixels or kMaxDecodedBytes is
// refused before its pixels are decoded. A WebP whose longer side is over
// 512 pixels is decoded scaled on load to that side, a JPEG shrunk on load
// to no less than twice it (the grid's averages barely change); the width
// and height given are the declared ones. The decode holds a lease from
// budget on what it holds in memory at that size (the bytes the decoders
// keep whole whatever the size included), waiting for room as
// DecodeBudget::Acquire does. Errors:
// kErrUnknownFormat, "artphash: decode: <decoder's text>" when the decoder
// fails (including truncated data), kErrTooLarge, and Acquire's errors. The
// bytes are only borrowed for the duration of the call.
base::Result<HashResult> Decode(const base::Context& ctx, DecodeBudget& budget,
                                std::string_view bytes);

// What a picture's header declares: its format ("png", "jpeg", "gif", "bmp"
// or "webp"), its size in pixels and the shape of its decoded pixels.
struct PictureHeader {
  std::string format{};
  int64_t width = 0;
  int64_t height = 0;
  int bands = 0;         // samples a decoded pixel, alpha included (GIF decodes to RGBA)
  int bytesPerBand = 0;  // 1, or 2 for 16-bit samples
  // A WebP coded lossy (VP8), which libwebp decodes a few rows at a time at
  // whatever scale; a lossless or animated one it may hold whole.
  bool lossyWebp = false;
  // A JPEG of several scans (progressive), whose coefficients libjpeg holds
  // whole whatever size it decodes to.
  bool multiscanJpeg = false;

  // width times height times bands times bytesPerBand.
  int64_t decodedBytes() const { return width * height * bands * bytesPerBand; }
};

// The signature and size check every picture passes before it is stored,
// decoded or rendered: reads the format from the bytes' signature and the
// rest from the header alone; no pixel is decoded, and a WebP's size is
// read and checked before libvips reads its header (whose loader allocates
// the canvas of the size it reads at), then read by libvips at a scale of a
// pixel or so. Errors as Decode's: an
// unknown signature, a header the decoder cannot read (truncated bytes
// included), a declared size above kMaxPixels or kMaxDecodedBytes.
base::Result<PictureHeader> ReadHeader(std::string_view bytes);

// The media type of a picture in one of the formats read ("image/png",
// "image/jpeg", "image/gif", "image/bmp", "image/webp"), from its first
// bytes (12 are enough) alone, whatever its file is named; "" for any other
// bytes.
std::string_view PictureMediaType(std::string_view start);

// Starts libvips once per process (later calls return the first outcome).
// Every user of libvips in the program goes through it. libvips is set up
// for decodes that come one picture at a time from several threads: no
// operation cache (a picture is decoded once, and a cached operation would
// keep its buffers) and at most two worker threads a decode.
const base::Error& StartVips();

// The hash of a picture already decoded. Errors: "artphash: nil image" for a
// null pointer, "artphash: empty image" when the width or height is not
// positive, and "artphash: pixel buffer does not match the bounds" when
// pixels does not hold exactly four samples per pixel.
base::Result<HashResult> FromImage(const Image* image);
base::Result<HashResult> FromImage(const Image& image);

}  // namespace orvane::artphash
