// File URIs: the input is read as a URI and as a local path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "storage/file_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::storage;
  const std::string_view text = orvane::fuzz::AsText(data, size);
  (void)LocalPath(text);
  const std::string uri = FileURI(text);
  (void)LocalPath(uri);
  return 0;
}
