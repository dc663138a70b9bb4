// Picture headers: the input is a picture file, checked as every picture is
// before it is stored, decoded or rendered (artphash::ReadHeader). A header
// the check accepts must keep to its bounds, and a small accepted picture
// is decoded and hashed through the decode budget, which must be whole
// again afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "base/context.h"
#include "fuzz/fuzz_input.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "picture header: %s\n", what);
  std::abort();
}

// Pictures decoding to at most this many bytes are also decoded.
constexpr int64_t kDecodeBytes = int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static artphash::DecodeBudget budget;
  const std::string_view bytes = fuzz::AsText(data, size);
  base::Result<artphash::PictureHeader> header = artphash::ReadHeader(bytes);
  if (!header) {
    (void)artphash::IsRefusedPicture(header.error());
    return 0;
  }
  const artphash::PictureHeader& h = *header;
  if (h.format.empty()) fault("no format");
  if (h.width < 0 || h.height < 0) fault("negative size");
  if (h.width * h.height > artphash::kMaxPixels) fault("over the megapixels");
  if (h.bands < 1 || h.bands > 4) fault("bands out of range");
  if (h.bytesPerBand != 1 && h.bytesPerBand != 2) fault("bytes a band out of range");
  if (h.decodedBytes() > artphash::kMaxDecodedBytes) fault("over the decoded bytes");
  if (h.decodedBytes() <= kDecodeBytes) {
    base::Result<artphash::HashResult> hash =
        artphash::Decode(base::Context::Background(), budget, bytes);
    if (hash && (hash->width != h.width || hash->height != h.height)) {
      fault("decoded size differs from the header's");
    }
  }
  if (budget.inFlight() != 0) fault("a decode kept its lease");
  return 0;
}
