// JSON parsing and the writer over what was parsed: whatever the writer
// makes of a parsed value must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::base;
  auto parsed = ParseJson(orvane::fuzz::AsText(data, size));
  if (!parsed) return 0;
  for (bool ordered : {false, true}) {
    JsonWriter w;
    if (ordered) {
      w.ValueOrdered(*parsed);
    } else {
      w.Value(*parsed);
    }
    if (!ParseJson(w.str())) {
      std::fprintf(stderr, "json_fuzz: written JSON does not parse: %s\n", w.str().c_str());
      std::abort();
    }
  }
  return 0;
}
