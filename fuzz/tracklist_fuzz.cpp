// The reference tracklist read from a result attribute holding any JSON
// value: it never fails, and a list it reads, written out again, reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "enrich/tracklist.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  auto value = base::ParseJson(fuzz::AsText(data, size));
  if (!value) return 0;
  base::JsonObject attrs;
  attrs[enrich::kTracklistAttr] = *value;
  const std::vector<enrich::MBTracklistEntry> entries = enrich::tracklistFromAttrs(attrs);
  if (entries.empty()) return 0;
  base::JsonObject again;
  again[enrich::kTracklistAttr] = enrich::tracklistValue(entries);
  if (enrich::tracklistFromAttrs(again) != entries) {
    std::fprintf(stderr, "tracklist_fuzz: the written list reads back otherwise\n");
    std::abort();
  }
  return 0;
}
