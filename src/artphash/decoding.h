// What the decoders of artphash share: the header check over a picture that
// libvips reads from a source, and the hold on a decode's budget. Internal
// to artphash.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "base/error.h"

namespace orvane::artphash::internal {

// The most libvips worker threads a decode (StartVips sets it).
inline constexpr int kVipsThreads = 2;
// A decode of at least this many bytes hands the heap it freed back to the
// system when it ends.
inline constexpr int64_t kTrimAfterBytes = int64_t{16} << 20;

// The longer side a picture is decoded to, at least, for its hash: the
// grid's cells are then averages of thousands of pixels still.
inline constexpr int64_t kHashSide = 512;

// How a picture is decoded to give at least width by height pixels (its
// own size or more: all of it): the loader's shrink-on-load and what the
// decode holds from the budget.
struct DecodePlan {
  int jpegShrink = 1;     // JPEG: libjpeg's scale denominator, 1, 2, 4 or 8
  double webpScale = 1;   // WebP: the scale libwebp decodes at, at most 1
  int64_t leaseBytes = 0;  // what the decode holds from the budget
};

// The plan for the picture: a JPEG shrinks by the largest factor that
// leaves at least twice the size asked for (libvips's thumbnail rule, so
// the rendition's own shrink is never smaller), and holds the bytes of what
// it decodes to, or of the whole picture when it has several scans; a
// WebP scales to the size asked for, and holds the canvas libvips keeps
// and the frame libwebp writes (4 bytes a pixel each, at that scale) and,
// when libwebp holds the picture whole, its 4 bytes a pixel (lossless or
// animated) or 1 (a lossy one's alpha band) at full size, plus its rows;
// other formats decode whole and hold header.decodedBytes().
DecodePlan PlanDecode(const PictureHeader& header, int64_t width, int64_t height);
// The plan for the picture's hash: its longer side brought to kHashSide
// when longer.
DecodePlan PlanHashDecode(const PictureHeader& header);

// ReadHeader for a picture whose first bytes are start (enough for the
// signature and a BMP's headers) and whose header libvips reads from
// source, as far into it as the header goes; start alone serves BMP.
base::Result<PictureHeader> ReadSourceHeader(std::string_view start, const vips::VSource& source);

// Holds a decode's lease: when it goes (after the decode's pictures), the
// bytes go back to the budget and, after a large decode, the heap the
// decode freed goes back to the system.
class DecodeHold {
 public:
  explicit DecodeHold(DecodeBudget::Lease lease) : lease_(std::move(lease)) {}
  DecodeHold(const DecodeHold&) = delete;
  DecodeHold& operator=(const DecodeHold&) = delete;
  ~DecodeHold();

 private:
  DecodeBudget::Lease lease_;
};

}  // namespace orvane::artphash::internal
