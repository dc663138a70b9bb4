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
