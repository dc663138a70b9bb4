// Chiptune header readers: the first byte picks the file's extension, the
// rest is the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "mode/music/chiptune_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::music;
  static constexpr std::array<std::string_view, 6> kExtensions = {"nsf", "nsfe", "gbs",
                                                                  "vgm", "vgz",  "spc"};
  if (size == 0) return 0;
  const std::string_view ext = kExtensions[data[0] % kExtensions.size()];
  const std::string_view file = orvane::fuzz::AsText(data + 1, size - 1);
  // The readers over the bytes themselves, except for VGZ: the stream read
  // fills a fresh buffer of kChiptuneReadLimit for every input, which would
  // slow the fuzzer tenfold, so only the gzip path goes through it.
  if (ext == "nsf") {
    (void)parseNSF(file);
  } else if (ext == "nsfe") {
    (void)parseNSFe(file);
  } else if (ext == "gbs") {
    (void)parseGBS(file);
  } else if (ext == "vgm") {
    (void)parseVGM(file);
  } else if (ext == "spc") {
    (void)parseSPC(file);
  } else {
    orvane::fuzz::MemoryStream stream(file);
    (void)parseChiptune(ext, stream);
  }
  return 0;
}
