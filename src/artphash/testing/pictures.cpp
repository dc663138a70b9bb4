/*
 * Makes pictures in several formats, in memory or on disk, and reads back facts about encoded
 * ones. BMP bytes are laid out by hand, while the other formats are encoded by libvips, which
 * InitVips has to start first. The functions that claim a size encode a tiny real picture and then
 * overwrite the sides in its header, so a few bytes can declare a huge picture whose pixel data
 * does not match. Failures in libvips surface as vips::VError.
 */
#include "artphash/testing/pictures.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

namespace orvane::artphash::testing {

namespace {

// Overwrites in place and never grows b, so at + bytes must lie within it. The value 54 in 4 bytes
// becomes 36 00 00 00.
void putLe(std::string& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Most significant byte first, the order of PNG: 16 becomes 00 00 00 10.
void putBe(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xffffffff;
  for (char ch : data) {
    crc ^= static_cast<uint8_t>(ch);
    // 0 - (crc & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// The suffix picks the format. libvips allocates the buffer, so it is copied into the string and
// then given back with g_free.
std::string saved(const vips::VImage& image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  image.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

// rgba holds four bytes a pixel from the top row, whatever the layout; with 24 bits the alpha is
// dropped. alphaFields belongs with 32 bits, as its masks describe a four-byte pixel.
std::string Bmp(const uint8_t* rgba, int width, int height, const BmpLayout& layout) {
  const size_t header = layout.alphaFields ? 108 : 40;
  // The pixels start at 54, or at 122 with the longer header that has room for the masks.
  const size_t offset = 14 + header;
  const size_t bytesPerPixel = static_cast<size_t>(layout.bits) / 8;
  const size_t stride = (bytesPerPixel * static_cast<size_t>(width) + 3) / 4 * 4;
  const size_t pixelBytes = stride * height;
  // Starting from zeros leaves the row padding and the unwritten fields, compression among them,
  // at 0.
  std::string b(offset + (layout.withPixels ? pixelBytes : 0), '\0');
  b[0] = 'B';
  b[1] = 'M';
  // The size counts the pixels even when they are left out, so a header alone still describes the
  // whole picture.
  putLe(b, 2, static_cast<uint32_t>(offset + pixelBytes), 4);
  putLe(b, 10, static_cast<uint32_t>(offset), 4);
  putLe(b, 14, static_cast<uint32_t>(header), 4);
  putLe(b, 18, width, 4);
  putLe(b, 22, static_cast<uint32_t>(layout.topDown ? -height : height), 4);
  putLe(b, 26, 1, 2);
  putLe(b, 28, layout.bits, 2);
  putLe(b, 34, static_cast<uint32_t>(pixelBytes), 4);
  if (layout.alphaFields) {
    putLe(b, 30, 3, 4);  // bit fields
    putLe(b, 54, 0x00ff0000, 4);
    putLe(b, 58, 0x0000ff00, 4);
    putLe(b, 62, 0x000000ff, 4);
    putLe(b, 66, 0xff000000, 4);
  }
  if (!layout.withPixels) return b;
  for (int y = 0; y < height; ++y) {
    // The bottom-up case mirrors the row: with 3 rows, y = 0 goes to stored row 2.
    char* row = &b[offset + stride * (layout.topDown ? y : height - 1 - y)];
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = &rgba[4 * (static_cast<size_t>(y) * width + x)];
      char* out = row + bytesPerPixel * x;
      out[0] = static_cast<char>(px[2]);
      out[1] = static_cast<char>(px[1]);
      out[2] = static_cast<char>(px[0]);
      if (bytesPerPixel == 4) out[3] = static_cast<char>(px[3]);
    }
  }
  return b;
}

// Returns 0 on success, as VIPS_INIT does.
int InitVips(const char* programName) { return VIPS_INIT(programName); }

void WriteBlackPNG(const std::string& path, int width, int height) {
  vips::VImage::black(width, height).pngsave(path.c_str());
}

std::string BlackPNG(int width, int height) {
  return saved(vips::VImage::black(width, height), ".png");
}

void WritePicture(const std::string& path, int width, int height, bool transparent) {
  const vips::VImage xy = vips::VImage::xyz(width, height);
  const vips::VImage x = xy[0];
  const vips::VImage y = xy[1];
  // libvips takes angles in degrees, so x spans 0 to 40 of them and red climbs from 128 to about
  // 192. Dividing by the sides gives the same gradients at any size of the same proportions. The
  // values stay between 28 and 228, so the cast below clips nothing.
  const vips::VImage r = (x * (40.0 / width)).sin() * 100 + 128;
  const vips::VImage g = (y * (30.0 / height)).cos() * 100 + 128;
  const vips::VImage b = ((x + y) * (20.0 / width)).sin() * 90 + 128;
  vips::VImage image = r.bandjoin(g).bandjoin(b);
  // Alpha is 0 up to and including column width / 2 and 255 after it: of 100 columns, 51 to 99 are
  // opaque.
  if (transparent) image = image.bandjoin((x > width / 2).ifthenelse(255, 0));
  image = image.cast(VIPS_FORMAT_UCHAR)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (!path.ends_with(".bmp")) {
    image.write_to_file(path.c_str());
    return;
  }
  // libvips writes BMP only through ImageMagick, which StartVips blocks.
  if (!transparent) image = image.bandjoin(255);
  size_t size = 0;
  void* rgba = image.write_to_memory(&size);
  // Bmp reads four bytes a pixel, which is why an opaque picture was given a band of 255 above;
  // the 24-bit layout drops it again.
  const std::string bytes =
      Bmp(static_cast<const uint8_t*>(rgba), width, height,
          BmpLayout{.bits = transparent ? 32 : 24, .alphaFields = transparent});
  g_free(rgba);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string JpegClaiming(int width, int height) {
  void* buf = nullptr;
  size_t len = 0;
  vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3))
      .write_to_buffer(".jpg", &buf, &len);
  std::string b(static_cast<const char*>(buf), len);
  g_free(buf);
  // FF C0 opens the frame header of a baseline JPEG. After the marker come a 2-byte length and 1
  // byte of precision, which puts the height at 5 and the width at 7.
  const size_t sof = b.find("\xff\xc0");
  if (sof == std::string::npos) throw vips::VError("no baseline frame header");
  // Two bytes, high one first, so a side can be at most 65535: 30000 is written as 75 30.
  const auto put16 = [&](size_t at, int v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
  };
  put16(sof + 5, height);
  put16(sof + 7, width);
  return b;
}

namespace {

// The PNG with the width and height of its header (IHDR: at 16 and 20, its
// checksum over the type and the data, 12 to 29, at 29) replaced.
std::string claiming(std::string png, int width, int height) {
  putBe(png, 16, static_cast<uint32_t>(width));
  putBe(png, 20, static_cast<uint32_t>(height));
  // Comes last because it covers the two sides just written; a stale checksum would make the
  // header invalid.
  putBe(png, 29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

// Four by three pixels of four bands in the format given.
vips::VImage rgbaPixels(VipsBandFormat format, VipsInterpretation interpretation, double alpha) {
  // The sum is in floating point, so an alpha of 65535 survives until the cast to the final
  // format.
  return (vips::VImage::black(4, 3, vips::VImage::option()->set("bands", 4)) +
          std::vector<double>{10, 20, 30, alpha})
      .cast(format)
      .copy(vips::VImage::option()->set("interpretation", interpretation));
}

}  // namespace

std::string PngClaiming(int width, int height) {
  return claiming(saved(rgbaPixels(VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB, 255), ".png"), width,
                  height);
}

// With 16-bit samples tagged RGB16 the PNG keeps 16 bits a band, 8 bytes a pixel where PngClaiming
// has 4. Opaque is therefore 65535 here.
std::string Rgba16PngClaiming(int width, int height) {
  return claiming(
      saved(rgbaPixels(VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, 65535), ".png"), width,
      height);
}

// Keeps just the first top-level frame chunk and drops the rest, such as an extended header or
// metadata. Frames of an animation are nested in chunks of another name, so an animated file ends
// in the throw.
std::string SimpleWebp(std::string_view webp) {
  // Chunks from 12: a name, a 32-bit little-endian size, the payload padded
  // to an even length.
  for (size_t at = 12; at + 8 <= webp.size();) {
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(webp[at + 4 + i]);
    // The stored size leaves out the padding: 5 takes 6 bytes, 6 stays 6. Stepping by the bare
    // size would miss the next chunk's name after an odd payload.
    const size_t padded = (size_t{size} + 1) & ~size_t{1};
    const std::string_view name = webp.substr(at, 4);
    if (name == "VP8 " || name == "VP8L") {
      std::string out = "RIFF....WEBP" + std::string(webp.substr(at, 8 + padded));
      // Replaces the four dots. The RIFF size excludes the 8 bytes of its own name and size.
      putLe(out, 4, static_cast<uint32_t>(out.size() - 8), 4);
      return out;
    }
    at += 8 + padded;
  }
  throw vips::VError("no frame chunk");
}

std::string WebpClaiming(int width, int height) {
  void* buf = nullptr;
  size_t len = 0;
  vips::VImage::black(4, 3, vips::VImage::option()->set("bands", 3))
      .write_to_buffer(".webp", &buf, &len, vips::VImage::option()->set("lossless", true));
  std::string b = SimpleWebp(std::string_view(static_cast<const char*>(buf), len));
  g_free(buf);
  // "VP8L" at 12, its signature at 20, then 14 bits of width - 1 and 14 of
  // height - 1.
  if (b.substr(12, 4) != "VP8L") throw vips::VError("no lossless frame");
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(b[21 + i]);
  // The mask keeps the top 4 bits, which are not part of the sides. Four by three is stored as 3 |
  // 2 << 14, or 32771. Sides must be 1 to 16384: a larger width would spill into the height's
  // bits.
  bits = (bits & ~uint32_t{0xfffffff}) | static_cast<uint32_t>(width - 1) |
         (static_cast<uint32_t>(height - 1) << 14);
  putLe(b, 21, bits, 4);
  return b;
}

std::string CmykJpeg(int width, int height, int red, int green, int blue) {
  const vips::VImage rgb = (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
                            std::vector<double>{static_cast<double>(red), static_cast<double>(green),
                                                static_cast<double>(blue)})
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation",
                                                                 VIPS_INTERPRETATION_sRGB));
  // The conversion to libvips's built-in CMYK profile and the lossy encoding both shift the
  // colours, so they read back close to the ones given, not equal.
  return saved(rgb.icc_transform("cmyk"), ".jpg");
}

std::string AnimatedWebp(int width, int frameHeight, int frames) {
  std::vector<vips::VImage> pages;
  for (int i = 0; i < frames; ++i) {
    std::vector<vips::VImage> bands;
    for (int b = 0; b < 3; ++b) {
      // The seed differs for each band of each frame (frame 2, band 1 has 7), so the frames are
      // distinct, yet every run makes the same noise.
      bands.push_back(vips::VImage::gaussnoise(
          width, frameHeight, vips::VImage::option()->set("seed", 3 * i + b)->set("sigma", 60)));
    }
    pages.push_back(vips::VImage::bandjoin(bands).cast(VIPS_FORMAT_UCHAR));
  }
  // One image across stacks the frames downwards: 3 frames of 20 rows make a strip of 60.
  vips::VImage strip = vips::VImage::arrayjoin(pages, vips::VImage::option()->set("across", 1))
                           .copy(vips::VImage::option()->set("interpretation",
                                                             VIPS_INTERPRETATION_sRGB));
  // Tells the encoder where to cut the strip; without it the result would be one tall still
  // picture.
  strip.set("page-height", frameHeight);
  // One delay in milliseconds for each frame; the loop count of 0 below means endless.
  strip.set("delay", std::vector<int>(static_cast<size_t>(frames), 100));
  strip.set("loop", 0);
  return saved(strip, ".webp");
}

PictureFile ReadPictureFile(const std::string& path) {
  const vips::VImage image = vips::VImage::new_from_file(path.c_str());
  const char* loader = "";
  // The loader stays an empty string if the image has no such field.
  vips_image_get_string(image.get_image(), VIPS_META_LOADER, &loader);
  return {loader,
          image.width(),
          image.height(),
          image.bands(),
          vips_enum_nick(VIPS_TYPE_INTERPRETATION, image.interpretation()),
          static_cast<int>(vips_format_sizeof(image.format()))};
}

// One mean over all pixels for each band, in band order, so any alpha comes last.
std::vector<double> BandAverages(const std::string& path) {
  const vips::VImage image = vips::VImage::new_from_file(path.c_str());
  std::vector<double> out;
  for (int b = 0; b < image.bands(); ++b) out.push_back(image[b].avg());
  return out;
}

// The format is recognised from the bytes themselves, and the width comes from the header, so this
// also works on pictures that only claim their size.
int EncodedWidth(std::string_view bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").width();
}

}  // namespace orvane::artphash::testing
