// The NFO sidecar reader: the first line is the mode ("movies", "tv",
// "music"), the rest the sidecar document, read as if it lay in /films/x.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "nfo/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = orvane::fuzz::SplitFields(orvane::fuzz::AsText(data, size), 2);
  const orvane::nfo::PictureCheck any = [](std::string_view) { return true; };
  auto r = orvane::nfo::parseNFO(fields[1], "/films/x", fields[0], any);
  if (r) (void)r->people.size();
  return 0;
}
