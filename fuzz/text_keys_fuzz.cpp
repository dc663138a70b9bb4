// Text keys for name matching over arbitrary bytes (invalid UTF-8
// included). Tidy text is a fixed point: cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "textnorm/textnorm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view text = fuzz::AsText(data, size);

  const std::string clean = textnorm::Clean(text);
  if (textnorm::Clean(clean) != clean) {
    std::fprintf(stderr, "text_keys_fuzz: Clean is not idempotent\n");
    std::abort();
  }
  (void)textnorm::LookupKey(text);
  (void)textnorm::Norm(text);
  return 0;
}
