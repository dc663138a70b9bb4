// Tests of the artwork difference hash: the grid and bit order over hand-made
// pictures, and decoding of the same pictures encoded by libvips (and BMP by
// hand) in every supported format.
#include "artphash/artphash.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "artphash/decoding.h"
#include "artphash/testing/pictures.h"
#include "artphash/thumbnail.h"

namespace orvane::artphash {
namespace {

using base::Result;
using ::testing::StartsWith;

// An 8-bit RGBA picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba{};

  uint8_t* at(int x, int y) { return &rgba[4 * (static_cast<size_t>(y) * width + x)]; }
};

template <typename Fn>  // Fn(x, y, uint8_t* rgba)
Picture makePicture(int width, int height, Fn fill) {
  Picture p{width, height, std::vector<uint8_t>(4 * static_cast<size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.at(x, y);
      px[3] = 255;
      fill(x, y, px);
    }
  }
  return p;
}

Picture solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  return makePicture(width, height, [&](int, int, uint8_t* px) {
    px[0] = r;
    px[1] = g;
    px[2] = b;
  });
}

// Grey falling (or rising) steadily from the left edge to the right edge.
Picture horizontalGradient(int width, int height, bool falling) {
  return makePicture(width, height, [&](int x, int, uint8_t* px) {
    const int v = 255 * x / (width - 1);
    px[0] = px[1] = px[2] = static_cast<uint8_t>(falling ? 255 - v : v);
  });
}

// Smooth colourful waves: every channel matters and neighbouring grid cells
// rarely tie, so re-encoding moves few bits.
Picture waves(int width, int height) {
  return makePicture(width, height, [&](int x, int y, uint8_t* px) {
    const double u = 96.0 * x / width;
    const double v = 80.0 * y / height;
    px[0] = static_cast<uint8_t>(128 + 100 * std::sin(u / 9));
    px[1] = static_cast<uint8_t>(128 + 100 * std::cos(v / 7));
    px[2] = static_cast<uint8_t>(128 + 90 * std::sin((u + v) / 11));
  });
}

Image toImage(const Picture& p, int minX = 0, int minY = 0) {
  Image img{.minX = minX, .minY = minY, .maxX = minX + p.width, .maxY = minY + p.height};
  img.pixels.reserve(p.rgba.size());
  for (uint8_t v : p.rgba) img.pixels.push_back(static_cast<uint16_t>(v * 257));
  return img;
}

uint64_t hashOf(const Picture& p) {
  Result<HashResult> r = FromImage(toImage(p));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->hash : 0;
}

void startVips() {
  static const bool started = VIPS_INIT("artphash_test") == 0;
  ASSERT_TRUE(started) << vips_error_buffer();
}

std::string saveBuffer(const vips::VImage& image, const char* suffix, vips::VOption* options) {
  void* buf = nullptr;
  size_t len = 0;
  image.write_to_buffer(suffix, &buf, &len, options);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Memory images start as "multiband", which some savers mishandle.
vips::VImage as(const vips::VImage& image, VipsInterpretation interpretation) {
  return image.copy(vips::VImage::option()->set("interpretation", interpretation));
}

// The picture encoded by libvips; `bands` keeps the first 1 to 4 channels
// (1 and 2 take red as the grey level, 2 takes the alpha too).
std::string encode(const Picture& p, const char* suffix, vips::VOption* options = nullptr,
                   int bands = 4) {
  startVips();
  vips::VImage image = vips::VImage::new_from_memory(
      const_cast<uint8_t*>(p.rgba.data()), p.rgba.size(), p.width, p.height, 4, VIPS_FORMAT_UCHAR);
  switch (bands) {
    case 1:
      image = as(image[0], VIPS_INTERPRETATION_B_W);
      break;
    case 2:
      image = as(image[0].bandjoin(image[3]), VIPS_INTERPRETATION_B_W);
      break;
    case 3:
      image =
          as(image.extract_band(0, vips::VImage::option()->set("n", 3)), VIPS_INTERPRETATION_sRGB);
      break;
    default:
      image = as(image, VIPS_INTERPRETATION_sRGB);
  }
  return saveBuffer(image, suffix, options);
}

// The picture as a CMYK JPEG with its profile, as print work leaves them.
std::string cmykJpeg(const Picture& p) {
  const std::string png = encode(p, ".png", nullptr, 3);
  const vips::VImage rgb = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  return saveBuffer(rgb.icc_transform("cmyk"), ".jpg", nullptr);
}

void putLe(std::string& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

using testing::BmpLayout;

std::string bmp(const Picture& p, const BmpLayout& layout) {
  return testing::Bmp(p.rgba.data(), p.width, p.height, layout);
}

// An uncompressed 24-bit bottom-up BMP with an information header; the
// header alone when withPixels is false.
std::string bmp24(const Picture& p, bool withPixels = true) {
  return bmp(p, BmpLayout{.withPixels = withPixels});
}

int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

// Decode with a budget of its own, the server's size.
Result<HashResult> decode(std::string_view bytes) {
  DecodeBudget budget;
  return Decode(base::Context::Background(), budget, bytes);
}

// --- the grid and the bits ---

TEST(FromImageTest, KnownHashes) {
  // Only the top-left pixel is lit: cell (0, 0) is brighter than its right
  // neighbour, which gives the most significant bit alone.
  Picture topLeft = solid(9, 8, 0, 0, 0);
  topLeft.at(0, 0)[0] = topLeft.at(0, 0)[1] = topLeft.at(0, 0)[2] = 255;
  // Cell (7, 7) lit: the least significant bit alone.
  Picture bottomRight = solid(9, 8, 0, 0, 0);
  bottomRight.at(7, 7)[0] = bottomRight.at(7, 7)[1] = bottomRight.at(7, 7)[2] = 255;
  // Right half fully transparent white: counts as black, so the cells of
  // columns 4 (half covered) and 5 are each darker than their left neighbour.
  Picture halfClear = makePicture(18, 16, [](int x, int, uint8_t* px) {
    px[0] = px[1] = px[2] = 255;
    px[3] = x < 9 ? 255 : 0;
  });
  // Red is brighter than blue in the grey weights.
  auto sides = [](uint8_t lr, uint8_t lb, uint8_t rr, uint8_t rb) {
    return makePicture(18, 8, [=](int x, int, uint8_t* px) {
      px[0] = x < 9 ? lr : rr;
      px[1] = 0;
      px[2] = x < 9 ? lb : rb;
    });
  };

  struct Case {
    const char* name;
    Picture picture;
    std::string want;
    bool transparent;
  };
  const Case cases[] = {
      {"solid", solid(30, 20, 200, 100, 50), "0000000000000000", false},
      {"falling", horizontalGradient(90, 40, true), "ffffffffffffffff", false},
      {"rising", horizontalGradient(90, 40, false), "0000000000000000", false},
      {"one pixel", solid(1, 1, 7, 8, 9), "0000000000000000", false},
      {"smaller than the grid, falling", horizontalGradient(3, 2, true), "2424242424242424", false},
      {"top-left cell", topLeft, "8000000000000000", false},
      {"bottom-right cell", bottomRight, "0000000000000001", false},
      {"transparent counts as black", halfClear, "1818181818181818", true},
      {"red then blue", sides(255, 0, 0, 255), "1818181818181818", false},
      {"blue then red", sides(0, 255, 255, 0), "0000000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = FromImage(toImage(c.picture));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(r->hash, std::stoull(c.want, nullptr, 16));
    EXPECT_EQ(r->width, c.picture.width);
    EXPECT_EQ(r->height, c.picture.height);
    EXPECT_EQ(r->hasTransparency, c.transparent);
  }
}

TEST(FromImageTest, BoundsNeedNotStartAtTheOrigin) {
  Result<HashResult> r = FromImage(toImage(horizontalGradient(45, 16, true), -7, 30));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "ffffffffffffffff");
  EXPECT_EQ(r->width, 45);
  EXPECT_EQ(r->height, 16);
}

TEST(FromImageTest, TransparencyIsAnyAlphaBelowTheMaximum) {
  Image img = toImage(solid(20, 10, 50, 60, 70));
  img.pixels[4 * (9 * 20 + 19) + 3] = 65534;  // the very last pixel
  Result<HashResult> r = FromImage(img);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->hasTransparency);
}

TEST(FromImageTest, UsesAllSixteenBits) {
  // The halves differ only in the low byte; cell 4 straddles both.
  Image img = toImage(solid(18, 8, 0, 0, 0));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 18; ++x) {
      for (int k = 0; k < 3; ++k) img.pixels[4 * (y * 18 + x) + k] = x < 9 ? 0x1234 : 0x1233;
    }
  }
  Result<HashResult> r = FromImage(img);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "1010101010101010");
}

TEST(FromImageTest, Errors) {
  Result<HashResult> nil = FromImage(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "artphash: nil image");

  struct Case {
    const char* name;
    Image image;
    std::string want;
  };
  const Case cases[] = {
      {"zero width", Image{.minX = 3, .minY = 0, .maxX = 3, .maxY = 5}, "artphash: empty image"},
      {"negative height", Image{.minX = 0, .minY = 5, .maxX = 4, .maxY = 2},
       "artphash: empty image"},
      {"too few samples",
       Image{.minX = 0, .minY = 0, .maxX = 2, .maxY = 2, .pixels = std::vector<uint16_t>(15)},
       "artphash: pixel buffer does not match the bounds"},
      {"too many samples",
       Image{.minX = 0, .minY = 0, .maxX = 2, .maxY = 2, .pixels = std::vector<uint16_t>(20)},
       "artphash: pixel buffer does not match the bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = FromImage(c.image);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// --- decoding ---

TEST(DecodeTest, EveryFormatGivesTheSameHash) {
  startVips();
  const Picture picture = waves(96, 80);
  const uint64_t want = hashOf(picture);
  struct Case {
    const char* name;
    std::string bytes;
    int maxDistance;
  };
  const Case cases[] = {
      {"png", encode(picture, ".png"), 0},
      {"png rgb", encode(picture, ".png", nullptr, 3), 0},
      {"bmp", bmp24(picture), 0},
      {"webp lossless", encode(picture, ".webp", vips::VImage::option()->set("lossless", true)), 0},
      {"webp lossy", encode(picture, ".webp", nullptr, 3), 4},
      {"jpeg", encode(picture, ".jpg", nullptr, 3), 4},
      {"gif", encode(picture, ".gif"), 4},
      {"cmyk jpeg", cmykJpeg(picture), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = decode(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_LE(distance(r->hash, want), c.maxDistance) << r->text << " against " << std::hex << want;
    EXPECT_EQ(r->width, 96);
    EXPECT_EQ(r->height, 80);
    EXPECT_FALSE(r->hasTransparency);
  }
}

TEST(DecodeTest, GreyPicturesMatchTheirColourForm) {
  const Picture grey = makePicture(40, 30, [](int x, int y, uint8_t* px) {
    px[0] = px[1] = px[2] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    px[3] = (x + y) % 7 == 0 ? 100 : 255;
  });
  Result<HashResult> want = FromImage(toImage(grey));
  ASSERT_TRUE(want.ok());
  Result<HashResult> r = decode(encode(grey, ".png", nullptr, 2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, want->text);
  EXPECT_TRUE(r->hasTransparency);
}

TEST(DecodeTest, SixteenBitPngKeepsItsPrecision) {
  startVips();
  // Grey halves 0x1234 and 0x1233: equal once cut to 8 bits.
  std::vector<uint16_t> samples(18 * 8);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i % 18 < 9 ? 0x1234 : 0x1233;
  const vips::VImage image = as(vips::VImage::new_from_memory(samples.data(), samples.size() * 2,
                                                              18, 8, 1, VIPS_FORMAT_USHORT),
                                VIPS_INTERPRETATION_GREY16);
  const std::string png = saveBuffer(image, ".png", nullptr);
  Result<HashResult> r = decode(png);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "1010101010101010");
  EXPECT_FALSE(r->hasTransparency);
}

TEST(DecodeTest, TransparencyFlag) {
  const Picture opaque = waves(24, 16);
  Picture almost = opaque;
  almost.at(23, 15)[3] = 254;
  Picture hole = opaque;
  hole.at(5, 5)[3] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  const Case cases[] = {
      {"opaque png", encode(opaque, ".png"), false},
      {"png, one pixel alpha 254", encode(almost, ".png"), true},
      {"grey png, one pixel alpha 254", encode(almost, ".png", nullptr, 2), true},
      {"webp, one pixel alpha 254",
       encode(almost, ".webp", vips::VImage::option()->set("lossless", true)), true},
      {"opaque gif", encode(opaque, ".gif"), false},
      {"gif, one transparent pixel", encode(hole, ".gif"), true},
      {"palette png, one transparent pixel",
       encode(hole, ".png", vips::VImage::option()->set("palette", true)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = decode(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->hasTransparency, c.want);
  }
}

TEST(DecodeTest, HalfSizeCopyDiffersInFewBits) {
  startVips();
  const Picture picture = waves(192, 160);
  const std::string png = encode(picture, ".png");
  const vips::VImage half = vips::VImage::new_from_buffer(png.data(), png.size(), "").resize(0.5);
  Result<HashResult> full = decode(png);
  Result<HashResult> small = decode(saveBuffer(half, ".png", nullptr));
  ASSERT_TRUE(full.ok()) << full.error().message();
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->width, 96);
  EXPECT_EQ(small->height, 80);
  EXPECT_LE(distance(full->hash, small->hash), 4) << full->text << " against " << small->text;
}

TEST(DecodeTest, SafeFromManyThreads) {
  const Picture picture = waves(64, 48);
  const std::string png = encode(picture, ".png");
  const std::string jpeg = encode(picture, ".jpg", nullptr, 3);
  const uint64_t want = hashOf(picture);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result<HashResult> r = decode(i % 2 == 0 ? png : jpeg);
        if (!r.ok() || (i % 2 == 0 && r->hash != want)) ++failures[t];
        Result<HashResult> bad = decode(png.substr(0, png.size() / 2));
        if (bad.ok()) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

TEST(DecodeTest, OnePixelPicture) {
  Result<HashResult> r = decode(encode(solid(1, 1, 90, 80, 70), ".png"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->hash, 0u);
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(r->height, 1);
}

TEST(DecodeTest, RefusesPicturesOverFiftyMegapixels) {
  const Picture tiny = solid(2, 2, 1, 2, 3);
  std::string bmpHeader = bmp24(tiny, false);
  putLe(bmpHeader, 18, 10000, 4);
  putLe(bmpHeader, 22, 6000, 4);
  std::string topDownBmp = bmpHeader;
  putLe(topDownBmp, 22, static_cast<uint32_t>(-6000), 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"png", testing::PngClaiming(10000, 6000)},
      {"jpeg", testing::JpegClaiming(10000, 6000)},
      {"bmp", bmpHeader},
      {"top-down bmp", topDownBmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "artphash: image of 10000x6000 pixels is larger than 50 megapixels");
  }
}

TEST(DecodeTest, Failures) {
  const std::string png = encode(waves(64, 64), ".png");
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty", "", "artphash: unknown image format"},
      {"text", "this is not a picture", "artphash: unknown image format"},
      {"truncated png", png.substr(0, png.size() / 2), "artphash: decode: "},
      {"png signature only", png.substr(0, 8), "artphash: decode: "},
      {"bmp header only", bmp24(solid(4, 4, 1, 2, 3), false), "artphash: decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.wantPrefix));
  }
  // A failure leaves nothing behind that spoils the next decode.
  Result<HashResult> after = decode(png);
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST(DecodeTest, BmpLayoutsGiveThePicture) {
  const Picture picture = waves(37, 23);  // rows padded to four bytes
  Picture translucent = picture;
  for (int y = 0; y < translucent.height; ++y) translucent.at(0, y)[3] = 100;
  struct Case {
    const char* name;
    const Picture& picture;
    BmpLayout layout;
    bool transparent;
  };
  const Case cases[] = {
      {"24-bit bottom-up", picture, {}, false},
      {"24-bit top-down", picture, {.topDown = true}, false},
      {"32-bit, fourth byte unused", translucent, {.bits = 32}, false},
      {"32-bit top-down", picture, {.bits = 32, .topDown = true}, false},
      {"32-bit with an alpha mask", translucent, {.bits = 32, .alphaFields = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture want = c.picture;
    if (!c.transparent) {
      for (size_t i = 3; i < want.rgba.size(); i += 4) want.rgba[i] = 255;
    }
    Result<HashResult> r = decode(bmp(c.picture, c.layout));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->hash, hashOf(want));
    EXPECT_EQ(r->width, 37);
    EXPECT_EQ(r->height, 23);
    EXPECT_EQ(r->hasTransparency, c.transparent);
  }
}

TEST(DecodeTest, BmpOfOtherKindsIsRefused) {
  const Picture picture = solid(4, 4, 1, 2, 3);
  std::string paletted = bmp24(picture);
  putLe(paletted, 28, 8, 2);
  std::string compressed = bmp24(picture);
  putLe(compressed, 30, 1, 4);  // run-length coded
  std::string oddMasks = bmp(picture, {.bits = 32, .alphaFields = true});
  putLe(oddMasks, 54, 0x0000ff00, 4);
  const std::string full = bmp24(picture);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"paletted", paletted, "artphash: decode: unsupported pixels (8 bits, compression 0)"},
      {"run-length", compressed, "artphash: decode: unsupported pixels (24 bits, compression 1)"},
      {"other masks", oddMasks, "artphash: decode: unsupported pixels (32 bits, compression 3)"},
      {"truncated rows", full.substr(0, full.size() - 1), "artphash: decode: truncated pixel data"},
      {"truncated header", full.substr(0, 30), "artphash: decode: truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HashResult> r = decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// --- libvips ---

// Files that libvips would read through loaders other than those of the
// formats artwork uses (ImageMagick, librsvg, its own PPM, TIFF and matrix
// readers) are refused
// once StartVips ran; the artwork formats still load.
TEST(StartVipsTest, OnlyTheArtworkLoadersStayOpen) {
  ASSERT_FALSE(StartVips());
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  };
  const Case cases[] = {
      {"t.ppm", "P6\n2 2\n255\n" + std::string(12, '\x7f'), false},
      {"t.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
       "<rect width=\"4\" height=\"4\"/></svg>",
       false},
      {"t.pgm", "P5\n2 2\n255\n" + std::string(4, '\x7f'), false},
      // Formats libvips trusts, shut by the block on every other loader.
      {"t.tif", encode(solid(4, 4, 1, 2, 3), ".tif"), false},
      {"t.mat", "2 2\n1 2\n3 4\n", false},
      {"t.png", encode(solid(4, 4, 1, 2, 3), ".png"), true},
      {"t.jpg", encode(solid(4, 4, 1, 2, 3), ".jpg", nullptr, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/startvips-" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
    EXPECT_EQ(image != nullptr, c.loads);
    if (image != nullptr) g_object_unref(image);
    vips_error_clear();
    VipsImage* fromBuffer = vips_image_new_from_buffer(c.bytes.data(), c.bytes.size(), "", nullptr);
    EXPECT_EQ(fromBuffer != nullptr, c.loads);
    if (fromBuffer != nullptr) g_object_unref(fromBuffer);
    vips_error_clear();
  }
}

// --- headers ---

// The picture with its top left pixel see-through.
Picture withHole(Picture p) {
  p.at(0, 0)[3] = 0;
  return p;
}

TEST(ReadHeaderTest, GivesFormatSizeAndSamplesOfEveryFormat) {
  startVips();
  const Picture picture = waves(96, 80);
  const Picture translucent = withHole(picture);
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
    int bands;
    int bytesPerBand;
  };
  const Case cases[] = {
      {"png", encode(picture, ".png"), "png", 4, 1},
      {"grey png", encode(picture, ".png", nullptr, 1), "png", 1, 1},
      {"16-bit png", testing::Rgba16PngClaiming(96, 80), "png", 4, 2},
      {"jpeg", encode(picture, ".jpg", nullptr, 3), "jpeg", 3, 1},
      {"cmyk jpeg", cmykJpeg(picture), "jpeg", 4, 1},
      {"gif", encode(picture, ".gif"), "gif", 4, 1},
      {"webp", encode(picture, ".webp", nullptr, 3), "webp", 3, 1},
      {"webp with alpha", encode(translucent, ".webp"), "webp", 4, 1},
      {"bmp", bmp24(picture), "bmp", 3, 1},
      {"bmp with alpha", bmp(picture, {.bits = 32, .alphaFields = true}), "bmp", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PictureHeader> r = ReadHeader(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->width, 96);
    EXPECT_EQ(r->height, 80);
    EXPECT_EQ(r->bands, c.bands);
    EXPECT_EQ(r->bytesPerBand, c.bytesPerBand);
    EXPECT_EQ(r->decodedBytes(), int64_t{96} * 80 * c.bands * c.bytesPerBand);
  }
}

TEST(ReadHeaderTest, RefusesWhatDecodeRefusesWithoutThePixels) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantPrefix;
    bool refused;  // IsRefusedPicture
  };
  // Headers alone: a decode of their pixels would fail, so an answer shows
  // that none was attempted.
  const Case cases[] = {
      {"html", "<!doctype html><html></html>", "artphash: unknown image format", true},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "artphash: unknown image format",
       true},
      {"png over 50 MP", testing::PngClaiming(30000, 30000),
       "artphash: image of 30000x30000 pixels is larger than 50 megapixels", true},
      {"jpeg over 50 MP", testing::JpegClaiming(10000, 6000),
       "artphash: image of 10000x6000 pixels is larger than 50 megapixels", true},
      {"jpeg of 65500 x 65500", testing::JpegClaiming(65500, 65500),
       "artphash: image of 65500x65500 pixels is larger than 50 megapixels", true},
      {"webp over 50 MP", testing::WebpClaiming(16000, 16000),
       "artphash: image of 16000x16000 pixels is larger than 50 megapixels", true},
      {"16-bit png over the decoded bytes", testing::Rgba16PngClaiming(6000, 6000),
       "artphash: image of 6000x6000 pixels decodes to 288000000 bytes, more than 200000000",
       true},
      {"png signature only", encode(waves(8, 8), ".png").substr(0, 8), "artphash: decode: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PictureHeader> r = ReadHeader(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.wantPrefix));
    EXPECT_EQ(IsRefusedPicture(r.error()), c.refused);
  }
  // At the bounds: 49 megapixels of 8-bit RGBA, and 16-bit RGBA of exactly
  // the bytes allowed.
  struct Fits {
    const char* name;
    std::string bytes;
    int64_t decoded;
  };
  const Fits fits[] = {
      {"small", testing::PngClaiming(4000, 3000), int64_t{4000} * 3000 * 4},
      {"8-bit 7000 x 7000", testing::PngClaiming(7000, 7000), int64_t{7000} * 7000 * 4},
      {"16-bit 5000 x 5000", testing::Rgba16PngClaiming(5000, 5000), kMaxDecodedBytes},
  };
  for (const Fits& f : fits) {
    SCOPED_TRACE(f.name);
    Result<PictureHeader> r = ReadHeader(f.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->decodedBytes(), f.decoded);
  }
}

// Every layout of WebP gives its size and coding from our reader: the
// simple lossy (VP8) and lossless (VP8L) ones, the extended one (VP8X)
// with an alpha chunk before a lossy frame, and an animation.
TEST(ReadHeaderTest, WebpLayouts) {
  const Picture picture = waves(96, 80);
  const Picture translucent = withHole(picture);
  struct Case {
    const char* name;
    std::string bytes;
    const char* chunk;  // the first chunk's name
    int width, height, bands;
    bool lossy;
  };
  const Case cases[] = {
      {"lossy", testing::SimpleWebp(encode(picture, ".webp", nullptr, 3)), "VP8 ", 96, 80, 3,
       true},
      {"lossless",
       testing::SimpleWebp(
           encode(picture, ".webp", vips::VImage::option()->set("lossless", true), 3)),
       "VP8L", 96, 80, 3, false},
      {"lossless after VP8X",
       encode(picture, ".webp", vips::VImage::option()->set("lossless", true), 3), "VP8X", 96, 80,
       3, false},
      {"lossy with alpha", encode(translucent, ".webp"), "VP8X", 96, 80, 4, true},
      {"animation", testing::AnimatedWebp(40, 30, 2), "VP8X", 40, 30, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.bytes.substr(12, 4), c.chunk);
    Result<PictureHeader> r = ReadHeader(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->format, "webp");
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->bands, c.bands);
    EXPECT_EQ(r->lossyWebp, c.lossy);
  }
  const std::string lossy = cases[0].bytes;
  std::string notAFrame = lossy;
  notAFrame.replace(12, 4, "JUNK");
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } broken[] = {
      {"cut in its frame header", lossy.substr(0, 26), "artphash: decode: truncated WebP header"},
      {"no frame chunk first", notAFrame, "artphash: decode: unreadable WebP header"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    Result<PictureHeader> r = ReadHeader(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(IsRefusedPicture(r.error()));
  }
}

// libvips's WebP loader allocates a canvas of the size it loads at, even to
// read the header. A WebP's size is checked before libvips sees it, and
// libvips reads the header at a pixel or so: neither the refused 16000 x
// 16000 picture nor the admitted 7000 x 7000 one (from bytes or its file)
// makes libvips allocate anything near a canvas (its tracked memory's
// high-water mark, which a full-size header load takes past 196 MB).
TEST(ReadHeaderTest, AWebpsSizeIsReadWithoutItsCanvas) {
  startVips();
  Result<PictureHeader> refused = ReadHeader(testing::WebpClaiming(16000, 16000));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrTooLarge)) << refused.error().message();
  const std::string admitted = testing::WebpClaiming(7000, 7000);
  const std::string path = ::testing::TempDir() + "/claiming-7000.webp";
  std::ofstream(path, std::ios::binary) << admitted;
  for (const Result<PictureHeader>& r : {ReadHeader(admitted), ReadFileHeader(path)}) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->width, 7000);
    EXPECT_EQ(r->height, 7000);
    EXPECT_FALSE(r->lossyWebp);
  }
  std::remove(path.c_str());
  EXPECT_LT(vips_tracked_get_mem_highwater(), size_t{7000} * 7000 * 4 / 2);
}

TEST(DecodeTest, RefusesPicturesOverTheDecodedBytes) {
  Result<HashResult> r = decode(testing::Rgba16PngClaiming(6000, 6000));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrTooLarge));
  EXPECT_EQ(r.error().message(),
            "artphash: image of 6000x6000 pixels decodes to 288000000 bytes, more than 200000000");
}

// A decode holds its picture's decoded bytes (width x height x bands x
// bytes a band) from the budget while it runs.
TEST(DecodeTest, HoldsItsDecodedBytesFromTheBudget) {
  const std::string png = encode(waves(96, 80), ".png");  // 4 bands of 8 bits
  const int64_t bytes = int64_t{96} * 80 * 4;
  const base::Context ctx = base::Context::Background();
  {
    DecodeBudget exact(bytes);
    Result<HashResult> r = Decode(ctx, exact, png);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(exact.inFlight(), 0);  // given back
  }
  {
    DecodeBudget small(bytes - 1);
    Result<HashResult> r = Decode(ctx, small, png);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrOverBudget)) << r.error().message();
    EXPECT_TRUE(IsRefusedPicture(r.error()));
  }
  // With one byte of the budget taken the decode waits, until its caller
  // gives up.
  DecodeBudget budget(bytes);
  Result<DecodeBudget::Lease> held = budget.Acquire(ctx, 1);
  ASSERT_TRUE(held.ok());
  base::CancelableContext caller = base::WithCancel(ctx);
  Result<HashResult> waited = base::Error::New("not run");
  std::thread decoder([&] { waited = Decode(caller.ctx, budget, png); });
  budget.waitForWaitingForTest(1);
  caller.cancel();
  decoder.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(base::kErrCanceled)) << waited.error().message();
  EXPECT_EQ(budget.inFlight(), 1);
}

// A JPEG or WebP larger than the hash needs is decoded shrunk on load: its
// lease is what that decode holds, well under a byte a pixel, except what
// the decoders keep whole whatever the size (a progressive JPEG's
// coefficients, counted as its decoded bytes; a lossless WebP's 4 bytes a
// pixel); a PNG decodes whole. The hash is the full picture's within a few
// bits, and the size the declared one.
TEST(DecodeTest, LargePicturesAreHashedShrunkOnLoad) {
  constexpr int kWidth = 2400;
  constexpr int kHeight = 1600;
  constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
  const Picture picture = waves(kWidth, kHeight);
  const uint64_t want = hashOf(picture);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t leaseAtLeast, leaseAtMost;
    int maxDistance;
  };
  const Case cases[] = {
      {"lossy webp", encode(picture, ".webp", nullptr, 3), 1, kPixels - 1, 4},
      {"baseline jpeg", encode(picture, ".jpg", nullptr, 3), 1, kPixels - 1, 4},
      {"progressive jpeg", encode(picture, ".jpg", vips::VImage::option()->set("interlace", true), 3),
       3 * kPixels, 3 * kPixels, 4},
      {"lossless webp",
       encode(picture, ".webp", vips::VImage::option()->set("lossless", true)->set("effort", 0), 3),
       4 * kPixels, 5 * kPixels, 4},
      {"png", encode(picture, ".png", nullptr, 3), 3 * kPixels, 3 * kPixels, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget;
    Result<HashResult> r = Decode(base::Context::Background(), budget, c.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->width, kWidth);
    EXPECT_EQ(r->height, kHeight);
    EXPECT_LE(distance(r->hash, want), c.maxDistance) << r->text << " against " << std::hex << want;
    EXPECT_GE(budget.mostInFlight(), c.leaseAtLeast);
    EXPECT_LE(budget.mostInFlight(), c.leaseAtMost);
    EXPECT_EQ(budget.inFlight(), 0);
  }
}

}  // namespace
}  // namespace orvane::artphash
