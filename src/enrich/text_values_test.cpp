/*
 * Runs the three text readers over tables of inputs and expected results, one loop per table. The
 * rows sit mostly on the edges of what is accepted: blanks, signs, trailing text and numbers out
 * of range. A failed row does not stop the rows after it.
 */
#include "enrich/text_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::enrich {
namespace {

TEST(TextValuesTest, CleanStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"trimmed, empty dropped, first form wins",
       {"Drama", "  drama ", "Crime", "", "   "},
       {"Drama", "Crime"}},
      {"case folding beyond ASCII", {"Ökologie", "ÖKOLOGIE", "Élan"}, {"Ökologie", "Élan"}},
      {"order kept", {"b", "a", "B"}, {"b", "a"}},
      {"nothing left", {" ", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanStrings(c.in), c.want);
  }
}

// "0999" gives 999 because the digits are read as decimal whatever zeros lead them; "+-20" gives 0
// because a second sign is refused.
TEST(TextValuesTest, ParseYear) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"2010-05-12", 2010}, {"1999", 1999}, {"99", 99},  {"12345", 1234}, {"+201", 201},
      {"c. 1999", 0},       {"", 0},        {"TBA", 0},  {"0", 0},        {"-12", 0},
      {"  2001 ", 2001},    {"+", 0},       {"+-20", 0}, {"20x1", 0},     {"0999", 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseYear(c.in), c.want);
  }
}

// The rows with a blank value show the fallback to own; "1e400" is well formed but too large for a
// double, so it gives 0.
TEST(TextValuesTest, ParseRating) {
  struct Case {
    const char* value;
    const char* own;
    double want;
  } cases[] = {
      {"7.9", "8", 7.9}, {"", "8", 8},    {"  ", " 6.5 ", 6.5}, {"", "NR", 0},
      {"7,5", "", 0},    {"1e1", "", 10}, {"+7.5", "", 7.5},    {"-1.5", "", -1.5},
      {"inf", "", 0},    {"NaN", "", 0},  {"infinity", "", 0},  {"0x1p3", "", 0},
      {"1e400", "", 0},  {"", "", 0},     {"7.9 stars", "", 0}, {".5", "", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + "|" + c.own);
    // Exact comparison of doubles holds here, since parsing "7.9" and the literal 7.9 both give
    // the nearest double.
    EXPECT_EQ(parseRating(c.value, c.own), c.want);
  }
}

}  // namespace
}  // namespace orvane::enrich
