/*
 * Checks EnglishRegionName against a table of codes, with an empty result for each one it turns
 * down.
 */
#include "base/region_names.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(RegionNamesTest, EnglishRegionName) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"GB", "United Kingdom"},
      {" gb ", "United Kingdom"},
      {"DE", "Germany"},
      {"JP", "Japan"},
      {"826", "United Kingdom"},
      {"ZZ", ""},
      {"XW", ""},
      {"", ""},
      {"Britain", ""},
      {"G-", ""},
      {"150", ""},  // Europe is a continent, not a territory
  };
  // "Britain" fails on its length, while "G-" is short enough and fails on its second character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EnglishRegionName(c.code), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
