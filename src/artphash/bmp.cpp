// The BMP reader: the header's fields by their fixed offsets, then the rows
// copied into RGB or RGBA order from the top.
#include "artphash/bmp.h"

#include <cstdlib>

namespace orvane::artphash::internal {

uint32_t LittleEndian(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  // Runs from the most significant byte down, so 36 00 00 00 gives 0x36, or 54. Without the cast,
  // a byte of 0x80 or more would sign-extend where char is signed and overwrite the higher bits
  // with ones.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

namespace {

using base::Error;
using base::Result;

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kMasksAt = 54;  // bit fields: after an information header or inside a later one
constexpr uint32_t kUncompressed = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

uint32_t le(std::string_view b, size_t at, int bytes) { return LittleEndian(b, at, bytes); }

// The alpha mask of 32-bit pixels with bit fields, when their masks are the
// byte order (blue, green, red, alpha) every writer uses; nothing otherwise.
struct Masks {
  bool plain = false;
  bool alpha = false;
};

Masks readMasks(std::string_view b, uint32_t headerSize, uint32_t compression) {
  // A header of 56 bytes has room for a fourth mask after its first 40 (40 + 16); with a shorter
  // one only kAlphaBitFields promises it.
  const bool alphaMask = headerSize >= 56 || compression == kAlphaBitFields;
  // The caller has checked just 54 bytes, and the masks reach to 66 or 70. Too few bytes give
  // plain = false, which the caller reports as unsupported pixels.
  if (b.size() < kMasksAt + (alphaMask ? 16 : 12)) return {};
  if (le(b, kMasksAt, 4) != 0x00ff0000 || le(b, kMasksAt + 4, 4) != 0x0000ff00 ||
      le(b, kMasksAt + 8, 4) != 0x000000ff) {
    return {};
  }
  const uint32_t alpha = alphaMask ? le(b, kMasksAt + 12, 4) : 0;
  // A zero alpha mask is still plain: the picture then decodes to three bands.
  if (alpha != 0 && alpha != 0xff000000) return {};
  return {true, alpha != 0};
}

}  // namespace

Result<BmpHeader> ReadBmpHeader(std::string_view b) {
  // These 18 bytes cover both reads below: the pixel offset at 10 to 13 and the header size at 14
  // to 17.
  if (b.size() < kFileHeaderBytes + 4) return Error::New("truncated header");
  const uint32_t headerSize = le(b, kFileHeaderBytes, 4);
  BmpHeader h;
  h.pixelOffset = le(b, 10, 4);
  if (headerSize == 12) {  // OS/2 1.x core header: unsigned 16-bit sides
    if (b.size() < 26) return Error::New("truncated header");
    h.width = le(b, 18, 2);
    h.height = le(b, 20, 2);
    h.bitsPerPixel = static_cast<int>(le(b, 24, 2));
    if (h.bitsPerPixel != 24) {
      return base::errorf("unsupported pixels ({} bits, compression 0)", h.bitsPerPixel);
    }
    return h;
  }
  // Longer headers pass, since their first 40 bytes are laid out alike.
  if (headerSize < 40) return base::errorf("unsupported header of {} bytes", headerSize);
  if (b.size() < kFileHeaderBytes + 40) return Error::New("truncated header");
  // Signed 32-bit sides; a negative height runs from the top.
  h.width = static_cast<int32_t>(le(b, 18, 4));
  // Widened to 64 bits before the sign is dropped: -2147483648 has no positive counterpart in 32
  // bits.
  const int64_t height = static_cast<int32_t>(le(b, 22, 4));
  h.topDown = height < 0;
  h.height = std::abs(height);
  h.bitsPerPixel = static_cast<int>(le(b, 28, 2));
  const uint32_t compression = le(b, 30, 4);
  const bool fields = compression == kBitFields || compression == kAlphaBitFields;
  // Without bit fields hasAlpha stays false, and the fourth byte of a 32-bit pixel is ignored.
  bool supported = (h.bitsPerPixel == 24 && compression == kUncompressed) ||
                   (h.bitsPerPixel == 32 && compression == kUncompressed);
  if (h.bitsPerPixel == 32 && fields) {
    const Masks m = readMasks(b, headerSize, compression);
    supported = m.plain;
    h.hasAlpha = m.alpha;
  }
  if (!supported) {
    return base::errorf("unsupported pixels ({} bits, compression {})", h.bitsPerPixel,
                        compression);
  }
  if (h.width < 0) return Error::New("negative width");
  return h;
}

Result<BmpPicture> DecodeBmp(std::string_view b, int64_t maxPixels) {
  Result<BmpHeader> header = ReadBmpHeader(b);
  if (!header) return header.error();
  const BmpHeader& h = *header;
  if (h.width == 0 || h.height == 0) return Error::New("empty picture");
  // The product cannot overflow: both sides are at most 2^31, so it stays within 2^62.
  if (h.width * h.height > maxPixels) return Error::New("picture too large");
  const size_t width = static_cast<size_t>(h.width);
  const size_t height = static_cast<size_t>(h.height);
  const size_t inBytes = static_cast<size_t>(h.bitsPerPixel) / 8;
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and are stored
  // in 16.
  const size_t stride = (inBytes * width + 3) / 4 * 4;
  // The offset is compared first so that the subtraction cannot wrap, and dividing by the stride
  // (at least 4, as width is not 0) avoids a product that could overflow. The last row needs its
  // padding too.
  if (h.pixelOffset > b.size() || (b.size() - h.pixelOffset) / stride < height) {
    return Error::New("truncated pixel data");
  }
  BmpPicture out{h.width, h.height, h.hasAlpha ? 4 : 3, {}};
  const size_t bands = static_cast<size_t>(out.bands);
  out.pixels.resize(width * height * bands);
  for (size_t y = 0; y < height; ++y) {
    // Bottom-up, a picture of 3 rows has its top row stored last: y = 0 reads row 2.
    const size_t stored = h.topDown ? y : height - 1 - y;
    const auto* in = reinterpret_cast<const uint8_t*>(b.data()) + h.pixelOffset + stored * stride;
    uint8_t* px = out.pixels.data() + y * width * bands;
    for (size_t x = 0; x < width; ++x, in += inBytes, px += bands) {
      // Stored as blue, green, red, hence the swapped indices.
      px[0] = in[2];
      px[1] = in[1];
      px[2] = in[0];
      if (bands == 4) px[3] = in[3];
    }
  }
  return out;
}

vips::VImage BmpImage(const BmpPicture& p) {
  VipsImage* over =
      vips_image_new_from_memory(p.pixels.data(), p.pixels.size(), static_cast<int>(p.width),
                                 static_cast<int>(p.height), p.bands, VIPS_FORMAT_UCHAR);
  if (over == nullptr) throw vips::VError();
  // STEAL hands over the only reference, so the image is released even if copy throws.
  const vips::VImage image(over, vips::STEAL);
  return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace orvane::artphash::internal
