// Difference hash of pictures, computed in one pass over the rows of either
// our own Image record or a picture libvips decodes lazily, so that neither
// a scaled copy nor (for decoded bytes) a whole-picture buffer is built.
#include "artphash/artphash.h"

#include "artphash/bmp.h"
#include "artphash/decoding.h"
#include "artphash/vips_error.h"
#include "artphash/webp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/memory.h"

namespace orvane::artphash {
namespace {

using base::Error;
using base::Result;

constexpr int kColumns = 9;
constexpr int kRows = 8;
constexpr uint32_t kOpaque = 65535;

// One pixel with 16-bit non-premultiplied samples.
struct Rgba {
  uint32_t r;
  uint32_t g;
  uint32_t b;
  uint32_t a;
};

// One row of interleaved samples of type T (8 or 16 bits) with 1 (grey),
// 2 (grey, alpha), 3 (RGB) or 4 (RGBA) bands; 8-bit samples are widened.
template <typename T>
struct SampleRow {
  static constexpr uint32_t kScale = sizeof(T) == 1 ? 257 : 1;

  const T* samples;
  int bands;

  Rgba operator[](int64_t x) const {
    const T* s = samples + x * bands;
    switch (bands) {
      case 1: {
        const uint32_t v = s[0] * kScale;
        return {v, v, v, kOpaque};
      }
      case 2: {
        const uint32_t v = s[0] * kScale;
        return {v, v, v, s[1] * kScale};
      }
      case 3:
        return {s[0] * kScale, s[1] * kScale, s[2] * kScale, kOpaque};
      default:
        return {s[0] * kScale, s[1] * kScale, s[2] * kScale, s[3] * kScale};
    }
  }
};

// The grey level of a pixel after multiplying its colour by its opacity, so
// that a fully transparent pixel counts as black.
inline uint32_t greyLevel(Rgba p) {
  if (p.a == kOpaque) return (299 * p.r + 587 * p.g + 114 * p.b) / 1000;
  const uint32_t r = p.r * p.a / kOpaque;
  const uint32_t g = p.g * p.a / kOpaque;
  const uint32_t b = p.b * p.a / kOpaque;
  return (299 * r + 587 * g + 114 * b) / 1000;
}

struct Span {
  int64_t begin;
  int64_t end;
};

// The cell [begin, end) of `index` out of `count` along a side of `length`
// pixels; never empty, so a side shorter than the grid repeats pixels.
Span cellSpan(int64_t length, int index, int count) {
  const int64_t begin = length * index / count;
  int64_t end = length * (index + 1) / count;
  if (end <= begin) end = begin + 1;
  return {begin, end};
}

// Sums the grey levels of the grid cells row by row. Rows must be added in
// increasing order, each exactly once; a row lying in several cell rows (in
// pictures lower than the grid) counts for each of them.
class Grid {
 public:
  Grid(int64_t width, int64_t height) : width_(width), height_(height) {
    for (int c = 0; c < kColumns; ++c) columns_[c] = cellSpan(width, c, kColumns);
    for (int r = 0; r < kRows; ++r) rows_[r] = cellSpan(height, r, kRows);
  }

  template <typename Row>
  void AddRow(int64_t y, const Row& row) {
    std::array<uint64_t, kColumns> rowSums{};
    // The cells cover every column, so this sees every pixel of the row;
    // the alpha test rides along instead of taking a pass of its own.
    bool translucent = false;
    for (int c = 0; c < kColumns; ++c) {
      uint64_t sum = 0;
      for (int64_t x = columns_[c].begin; x < columns_[c].end; ++x) {
        const Rgba p = row[x];
        translucent |= p.a != kOpaque;
        sum += greyLevel(p);
      }
      rowSums[c] = sum;
    }
    transparent_ |= translucent;
    for (int r = 0; r < kRows; ++r) {
      if (y < rows_[r].begin || y >= rows_[r].end) continue;
      for (int c = 0; c < kColumns; ++c) sums_[r][c] += rowSums[c];
    }
  }

  HashResult Finish() const {
    std::array<std::array<uint64_t, kColumns>, kRows> grey{};
    for (int r = 0; r < kRows; ++r) {
      const auto rowPixels = static_cast<uint64_t>(rows_[r].end - rows_[r].begin);
      for (int c = 0; c < kColumns; ++c) {
        const auto pixels = rowPixels * static_cast<uint64_t>(columns_[c].end - columns_[c].begin);
        grey[r][c] = sums_[r][c] / pixels;
      }
    }
    uint64_t hash = 0;
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c + 1 < kColumns; ++c) {
        hash = (hash << 1) | (grey[r][c + 1] < grey[r][c] ? 1 : 0);
      }
    }
    return HashResult{
        .hash = hash,
        .text = fmt::format("{:016x}", hash),
        .width = width_,
        .height = height_,
        .hasTransparency = transparent_,
    };
  }

 private:
  int64_t width_;
  int64_t height_;
  std::array<Span, kColumns> columns_{};
  std::array<Span, kRows> rows_{};
  std::array<std::array<uint64_t, kColumns>, kRows> sums_{};
  bool transparent_ = false;
};

// --- decoding through libvips ---

}  // namespace

const Error kErrUnknownFormat = Error::Sentinel("artphash: unknown image format");
const Error kErrTooLarge = Error::Sentinel("artphash: picture too large");

static_assert(kMaxDecodedBytes <= DecodeBudget::kDefaultBytes,
              "a picture the header check admits fits the server's decode budget alone");

bool IsRefusedPicture(const Error& err) {
  return err.Is(kErrUnknownFormat) || err.Is(kErrTooLarge) || err.Is(kErrOverBudget);
}

const Error& StartVips() {
  static const Error err = [] {
    if (VIPS_INIT("orvaned") != 0) {
      Error e = base::errorf("artphash: start libvips: {}", vips_error_buffer());
      vips_error_clear();
      return e;
    }
    // Pictures come from outside: only the loaders of the formats artwork
    // uses stay open (BMP is read by our own reader), so that bytes of any
    // other kind never reach ImageMagick, librsvg, PDF or the like.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                               "VipsForeignLoadWebp"}) {
      vips_operation_block_set(loader, FALSE);
    }
    // Every picture is decoded once, so the operation cache never hits; what
    // it would keep are the operations' images and their buffers.
    vips_cache_set_max(0);
    // Several decodes run at once (renditions, hashes); each gets few
    // threads, whose buffers would otherwise multiply its memory (fewer
    // when libvips was told so).
    if (vips_concurrency_get() > internal::kVipsThreads) {
      vips_concurrency_set(internal::kVipsThreads);
    }
    return Error();
  }();
  return err;
}

namespace {

enum class Format { kUnknown, kPng, kJpeg, kGif, kBmp, kWebp };

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (b.starts_with("\xff\xd8\xff")) return Format::kJpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::kGif;
  if (b.starts_with("BM")) return Format::kBmp;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::kWebp;
  return Format::kUnknown;
}

std::string_view formatName(Format format) {
  switch (format) {
    case Format::kPng:
      return "png";
    case Format::kJpeg:
      return "jpeg";
    case Format::kGif:
      return "gif";
    case Format::kBmp:
      return "bmp";
    case Format::kWebp:
      return "webp";
    default:
      return "";
  }
}

}  // namespace

std::string_view PictureMediaType(std::string_view start) {
  switch (sniff(start)) {
    case Format::kPng:
      return "image/png";
    case Format::kJpeg:
      return "image/jpeg";
    case Format::kGif:
      return "image/gif";
    case Format::kBmp:
      return "image/bmp";
    case Format::kWebp:
      return "image/webp";
    default:
      return "";
  }
}

namespace {

// The header's size against the bounds: kMaxPixels first, so that the
// decoded bytes are computed only for sizes that cannot overflow.
Error checkSize(const PictureHeader& h) {
  if (h.width * h.height > kMaxPixels) {
    return Error::Wrapped(kErrTooLarge,
                          fmt::format("artphash: image of {}x{} pixels is larger than 50 megapixels",
                                      h.width, h.height));
  }
  if (h.decodedBytes() > kMaxDecodedBytes) {
    return Error::Wrapped(
        kErrTooLarge, fmt::format("artphash: image of {}x{} pixels decodes to {} bytes, more than {}",
                                  h.width, h.height, h.decodedBytes(), kMaxDecodedBytes));
  }
  return {};
}

// Loads the header from source and sets the picture up for one pass from
// the top, shrunk on load as the plan says; the pixels are decoded only as
// rows are fetched. Not for BMP. Throws vips::VError.
vips::VImage load(Format format, const vips::VSource& source,
                  const internal::DecodePlan& plan = {}) {
  vips::VOption* options = vips::VImage::option()
                               ->set("access", VIPS_ACCESS_SEQUENTIAL)
                               ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  switch (format) {
    case Format::kPng:
      return vips::VImage::pngload_source(source, options);
    case Format::kJpeg:
      if (plan.jpegShrink > 1) options->set("shrink", plan.jpegShrink);
      return vips::VImage::jpegload_source(source, options);
    case Format::kGif:
      return vips::VImage::gifload_source(source, options);
    default:
      if (plan.webpScale < 1) options->set("scale", plan.webpScale);
      return vips::VImage::webpload_source(source, options);
  }
}

PictureHeader headerOf(Format format, const vips::VImage& image) {
  return PictureHeader{
      .format = std::string(formatName(format)),
      .width = image.width(),
      .height = image.height(),
      // libnsgif decodes every frame to RGBA, whatever bands libvips then
      // hands on.
      .bands = format == Format::kGif ? 4 : image.bands(),
      .bytesPerBand = static_cast<int>(vips_format_sizeof(image.format())),
      .multiscanJpeg = format == Format::kJpeg && image.get_typeof("jpeg-multiscan") != 0 &&
                       image.get_int("jpeg-multiscan") != 0,
  };
}

// The header of a WebP: the size from our reader, checked before libvips
// sees the picture, since its loader allocates a canvas of the size it
// loads at even for the header. libvips then reads the header at a scale
// that brings the shorter side to one pixel: that checks the container and
// the frame headers, and says whether the canvas has alpha. Throws
// vips::VError.
Result<PictureHeader> webpHeader(std::string_view start, const vips::VSource& source) {
  Result<internal::WebpHeader> webp = internal::ReadWebpHeader(start);
  if (!webp) return base::wrap(webp.error(), "artphash: decode");
  PictureHeader header{.format = "webp",
                       .width = webp->width,
                       .height = webp->height,
                       .bands = webp->alpha ? 4 : 3,
                       .bytesPerBand = 1,
                       .lossyWebp = webp->lossy};
  if (Error err = checkSize(header)) return err;
  if (header.width <= 0 || header.height <= 0) return header;
  const double scale = 1.0 / static_cast<double>(std::min(header.width, header.height));
  header.bands = load(Format::kWebp, source, {.webpScale = scale}).bands();
  return header;
}

// The header of a BMP from its first bytes; our reader decodes 8-bit RGB
// or RGBA.
Result<PictureHeader> bmpHeader(std::string_view start) {
  Result<internal::BmpHeader> bmp = internal::ReadBmpHeader(start);
  if (!bmp) return base::wrap(bmp.error(), "artphash: decode");
  PictureHeader header{"bmp", bmp->width, bmp->height, bmp->hasAlpha ? 4 : 3, 1};
  if (Error err = checkSize(header)) return err;
  return header;
}

// Brings a loaded picture to 8- or 16-bit grey or sRGB samples with at most
// one alpha band. The loaders give that already for nearly every file (they
// expand palettes and low bit depths); other colour spaces such as CMYK JPEG
// go through libvips' colour conversion, which carries alpha along.
vips::VImage toRgb(vips::VImage image) {
  const VipsInterpretation interpretation = image.interpretation();
  const bool sixteen = image.format() == VIPS_FORMAT_USHORT;
  const bool plain = image.format() == VIPS_FORMAT_UCHAR || sixteen;
  const bool rgbLike =
      interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB ||
      interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_B_W ||
      interpretation == VIPS_INTERPRETATION_GREY16 ||
      interpretation == VIPS_INTERPRETATION_MULTIBAND;
  if (!plain || !rgbLike) {
    image = image.colourspace(sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR && image.format() != VIPS_FORMAT_USHORT) {
      image = image.cast(VIPS_FORMAT_UCHAR);
    }
  }
  if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
  return image;
}

template <typename T>
HashResult hashRows(const vips::VImage& image) {
  const int width = image.width();
  const int height = image.height();
  const int bands = image.bands();
  Grid grid(width, height);
  // Strips from the top, as the sequential loaders require.
  constexpr int kStrip = 32;
  vips::VRegion region = vips::VRegion::new_from_image(image);
  for (int top = 0; top < height; top += kStrip) {
    const int rows = std::min(kStrip, height - top);
    region.prepare(0, top, width, rows);
    for (int y = top; y < top + rows; ++y) {
      const auto* samples = reinterpret_cast<const T*>(region.addr(0, y));
      grid.AddRow(y, SampleRow<T>{samples, bands});
    }
  }
  return grid.Finish();
}

// libvips' error text: one message a line, often with a trailing newline.
std::string vipsMessage(const char* text) {
  std::string out;
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out.empty() ? std::string("unreadable image") : out;
}

}  // namespace

Result<HashResult> FromImage(const Image* image) {
  if (image == nullptr) return Error::New("artphash: nil image");
  const int64_t width = static_cast<int64_t>(image->maxX) - image->minX;
  const int64_t height = static_cast<int64_t>(image->maxY) - image->minY;
  if (width <= 0 || height <= 0) return Error::New("artphash: empty image");
  const size_t samples = image->pixels.size();
  const uint64_t pixels = samples / 4;
  if (samples % 4 != 0 || pixels % static_cast<uint64_t>(width) != 0 ||
      pixels / static_cast<uint64_t>(width) != static_cast<uint64_t>(height)) {
    return Error::New("artphash: pixel buffer does not match the bounds");
  }
  Grid grid(width, height);
  const uint16_t* data = image->pixels.data();
  for (int64_t y = 0; y < height; ++y) {
    grid.AddRow(y, SampleRow<uint16_t>{data + 4 * width * y, 4});
  }
  return grid.Finish();
}

Result<HashResult> FromImage(const Image& image) { return FromImage(&image); }

Error internal::DecodeError(const vips::VError& e) {
  std::string message = vipsMessage(e.what());
  vips_error_clear();
  return base::errorf("artphash: decode: {}", message);
}

internal::DecodeHold::~DecodeHold() {
  const int64_t bytes = lease_.bytes();
  lease_.Release();
  // The decode's buffers went back to the allocator, which keeps freed
  // memory for later; after a large picture that would leave its size
  // resident for good.
  if (bytes >= kTrimAfterBytes) base::ReleaseFreeMemory();
}

namespace {

// Bytes a column of libwebp's lossy decoder: the macroblock rows it keeps
// (luma, chroma and their filter and prediction state) and its rescaler.
constexpr int64_t kWebpRowBytesPerColumn = 512;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

internal::DecodePlan internal::PlanDecode(const PictureHeader& h, int64_t width, int64_t height) {
  DecodePlan plan{.leaseBytes = h.decodedBytes()};
  if (h.width <= 0 || h.height <= 0) return plan;
  width = std::clamp<int64_t>(width, 1, h.width);
  height = std::clamp<int64_t>(height, 1, h.height);
  if (h.format == "jpeg") {
    const double shrink = std::min(static_cast<double>(h.width) / static_cast<double>(width),
                                   static_cast<double>(h.height) / static_cast<double>(height));
    plan.jpegShrink = shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1;
    if (!h.multiscanJpeg) {
      plan.leaseBytes = ceilDiv(h.width, plan.jpegShrink) * ceilDiv(h.height, plan.jpegShrink) *
                        h.bands * h.bytesPerBand;
    }
  } else if (h.format == "webp") {
    // One pixel more than asked, so that libvips's rounding of the scaled
    // size never falls short of it.
    plan.webpScale =
        std::min(1.0, std::max(static_cast<double>(width + 1) / static_cast<double>(h.width),
                               static_cast<double>(height + 1) / static_cast<double>(h.height)));
    const auto scaled = [&](int64_t side) {
      return std::max<int64_t>(1, std::llround(static_cast<double>(side) * plan.webpScale));
    };
    const int64_t pixels = h.width * h.height;
    const int64_t whole = !h.lossyWebp ? 4 * pixels : h.bands == 4 ? pixels : 0;
    plan.leaseBytes =
        2 * 4 * scaled(h.width) * scaled(h.height) + h.width * kWebpRowBytesPerColumn + whole;
  }
  return plan;
}

internal::DecodePlan internal::PlanHashDecode(const PictureHeader& h) {
  const int64_t side = std::max(h.width, h.height);
  if (side <= kHashSide) return PlanDecode(h, h.width, h.height);
  return PlanDecode(h, std::max<int64_t>(1, h.width * kHashSide / side),
                    std::max<int64_t>(1, h.height * kHashSide / side));
}

Result<PictureHeader> internal::ReadSourceHeader(std::string_view start,
                                                 const vips::VSource& source) {
  if (const Error& err = StartVips()) return err;
  const Format format = sniff(start);
  if (format == Format::kUnknown) return kErrUnknownFormat;
  if (format == Format::kBmp) return bmpHeader(start);
  try {
    if (format == Format::kWebp) return webpHeader(start, source);
    // The loaders read the header when the image is made; pixels only when
    // rows are fetched, which never happens here.
    const PictureHeader header = headerOf(format, load(format, source));
    if (Error err = checkSize(header)) return err;
    return header;
  } catch (const vips::VError& e) {
    return internal::DecodeError(e);
  } catch (const std::exception& e) {
    return base::errorf("artphash: decode: {}", e.what());
  }
}

Result<PictureHeader> ReadHeader(std::string_view bytes) {
  if (const Error& err = StartVips()) return err;
  if (sniff(bytes) == Format::kUnknown) return kErrUnknownFormat;
  try {
    // Loading from a memory source rather than a buffer keeps the load out
    // of libvips' operation cache, which would hold on to the borrowed bytes.
    return internal::ReadSourceHeader(bytes,
                                      vips::VSource::new_from_memory(bytes.data(), bytes.size()));
  } catch (const vips::VError& e) {
    return internal::DecodeError(e);
  }
}

Result<HashResult> Decode(const base::Context& ctx, DecodeBudget& budget, std::string_view bytes) {
  if (const Error& err = StartVips()) return err;
  const Format format = sniff(bytes);
  if (format == Format::kUnknown) return kErrUnknownFormat;
  try {
    const vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
    Result<PictureHeader> header = internal::ReadSourceHeader(bytes, source);
    if (!header) return header.error();
    const internal::DecodePlan plan = internal::PlanHashDecode(*header);
    Result<DecodeBudget::Lease> lease = budget.Acquire(ctx, plan.leaseBytes);
    if (!lease) return lease.error();
    // Declared before the pictures, so that it goes after them.
    const internal::DecodeHold hold(std::move(*lease));
    HashResult hashed;
    if (format == Format::kBmp) {
      Result<internal::BmpPicture> bmp = internal::DecodeBmp(bytes, kMaxPixels);
      if (!bmp) return base::wrap(bmp.error(), "artphash: decode");
      hashed = hashRows<uint8_t>(internal::BmpImage(*bmp));
    } else {
      // A load of its own: the header's load has read past the header.
      vips::VImage image =
          toRgb(load(format, vips::VSource::new_from_memory(bytes.data(), bytes.size()), plan));
      hashed = image.format() == VIPS_FORMAT_USHORT ? hashRows<uint16_t>(image)
                                                    : hashRows<uint8_t>(image);
    }
    // The size declared, not the size decoded to.
    hashed.width = header->width;
    hashed.height = header->height;
    return hashed;
  } catch (const vips::VError& e) {
    return internal::DecodeError(e);
  } catch (const std::exception& e) {
    return base::errorf("artphash: decode: {}", e.what());
  }
}

}  // namespace orvane::artphash
