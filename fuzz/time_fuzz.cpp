// RFC 3339 time parsing: a time read back from its own RFC 3339 text is the
// same time with the same offset. The first eight bytes, as a count of
// nanoseconds, also go through the duration printer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/time.h"
#include "fuzz/fuzz_input.h"

namespace {

void checkRoundTrip(const orvane::base::Time& t) {
  const std::string text = t.FormatRFC3339Nano();
  auto again = orvane::base::ParseRFC3339(text);
  if (!again || !(*again == t)) {
    std::fprintf(stderr, "time_fuzz: %s does not read back\n", text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::base;
  const std::string_view text = orvane::fuzz::AsText(data, size);

  if (auto t = ParseRFC3339(text)) {
    checkRoundTrip(*t);
    (void)t->FormatRFC3339();
    (void)t->FormatRFC3339Fixed9();
    (void)t->FormatRFC3339Milli();
    (void)FormatSecondsTime(*t);
    (void)FormatNineTime(*t);
    (void)FormatTrimmedTime(*t);
    (void)t->ToCivil();
    (void)t->Weekday();
    (void)t->UnixMilli();
  }
  if (auto t = ParseRFC3339Nine(text)) checkRoundTrip(*t);

  if (size >= sizeof(int64_t)) {
    int64_t ns = 0;
    std::memcpy(&ns, data, sizeof(ns));
    (void)FormatDuration(Duration(ns));
  }
  return 0;
}
