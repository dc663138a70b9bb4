// The home routes' query values: digit runs, their fallbacks and the mode
// filter.
#include "server/routes/home_query.h"

#include <string>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"

namespace orvane::server::routes {

namespace home_query_test {

// No accepted case expects 18, so a result of 18 can only have come from the fallback.
TEST(HomeQueryNumber, ReadsTheFirstValueAsDigitsElseTheFallback) {
  struct Case {
    const char* query;
    int32_t want;
  };
  // 2147483647 is the largest value taken and 2147483648 the first one refused. 4294967301 is 2^32
  // + 5: narrowed to 32 bits before the range check it would read as 5. "limit=&limit=9" shows
  // that an empty first value is not skipped in favour of a later one.
  const Case cases[] = {
      {"limit=05", 5},
      {"limit=500", 500},
      {"limit=0", 0},
      {"limit=2147483647", 2147483647},
      {"limit=7&limit=9", 7},
      {"limit=00000000000000000000012", 12},
      // The fallback.
      {"", 18},
      {"limit=", 18},
      {"limit", 18},
      {"limit=&limit=9", 18},
      {"other=5", 18},
      {"limit=%2B5", 18},
      {"limit=+5", 18},
      {"limit=-5", 18},
      {"limit=5x", 18},
      {"limit=%205", 18},
      {"limit=5%20", 18},
      {"limit=5.0", 18},
      {"limit=2147483648", 18},
      {"limit=4294967301", 18},
      {"limit=99999999999999999999999", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = testing::MakeRequest("GET", std::string("/api/home/rails?") + c.query);
    EXPECT_EQ(homeQueryNumber(r, "limit", 18), c.want);
  }
}

// Both fields are compared because an empty prefix alone is ambiguous: it goes with every type and
// with no match.
TEST(HomeModeFilter, NamesAPrefixForAModeNameAndNothingForAnyOtherText) {
  struct Case {
    std::string mode;
    bool matchesNothing;
    const char* prefix;
  };
  // The 32-byte mode is the longest taken, and one byte more is refused. "music.album" fails on
  // its dot, which the filter adds itself.
  const Case cases[] = {
      {"", false, ""},
      {"  ", false, ""},
      {"music", false, "music."},
      {" movies\t", false, "movies."},
      {"my_mode-2", false, "my_mode-2."},
      {std::string(32, 'a'), false, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."},
      {std::string(33, 'a'), true, ""},
      {"mus%", true, ""},
      {"%", true, ""},
      {"Music", true, ""},
      {"music.album", true, ""},
      {"mu sic", true, ""},
      {"mus_", false, "mus_."},
      {"m\xc3\xa9", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto got = homeModeFilter(c.mode);
    EXPECT_EQ(got.matchesNothing, c.matchesNothing);
    EXPECT_EQ(got.prefix, c.prefix);
  }
}

}  // namespace home_query_test
}  // namespace orvane::server::routes
