// Episode titles from release names: the first line holds the season and
// episode numbers ("1 5"), the rest is the title.
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "episodetitle/episodetitle.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view numbers = fields[0];
  const std::string_view title = fields[1];

  int season = 0;
  int episode = 0;
  const char* end = numbers.data() + numbers.size();
  auto [next, ec] = std::from_chars(numbers.data(), end, season);
  if (ec == std::errc() && next < end) std::from_chars(next + 1, end, episode);

  (void)episodetitle::Clean(title);
  (void)episodetitle::Meaningful(title, season, episode);
  (void)episodetitle::Normalize(title);
  return 0;
}
