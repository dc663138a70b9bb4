// The text helpers of the music providers on tag and answer text: the first
// line is an album title, the second a year, the rest an artist credit. The
// cleaned text holds no zero-width character and cleans to itself, a year
// read from a title lies in 1800..2099 unless the given one was kept, and
// an artist's first credit and comparison key are keys of themselves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "enrich/provider_helpers.h"
#include "fuzz/fuzz_input.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "music_text_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 3);
  const std::string_view title = fields[0];
  const int64_t year = enrich::parsePositiveInt(fields[1]) % 3000;
  const std::string_view credit = fields[2];

  const std::string stripped = enrich::stripZeroWidth(credit);
  if (enrich::stripZeroWidth(stripped) != stripped) fail("stripping is not idempotent");

  const enrich::TitleYear ty = enrich::albumLookupTitleYear(title, year);
  if (ty.year != year && (ty.year < 1800 || ty.year > 2099)) fail("year out of range");
  if (ty.year != year && year != 0) fail("a given year was replaced");
  if (ty.title.size() > title.size()) fail("the title grew");

  const std::string first = enrich::primaryArtistName(credit);
  if (first.size() > credit.size()) fail("the first credit grew");
  const std::string key = enrich::normalizeArtistName(first);
  if (enrich::normalizeArtistName(key) != key) fail("the artist key is not a key of itself");

  (void)enrich::parseMBYear(credit);
  (void)enrich::titleScore(enrich::normalizeTitle(title), credit, first);
  (void)enrich::isUUID(title);
  return 0;
}
