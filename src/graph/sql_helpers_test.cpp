/*
 * Checks the edge cases of the SQL helpers: counts at or below zero, entries that become equal
 * once trimmed, and times that do not parse.
 */
#include "graph/sql_helpers.h"

#include <gtest/gtest.h>

namespace orvane::graph {
namespace {

TEST(SqlHelpersTest, Placeholders) {
  EXPECT_EQ(placeholders(-1), "");
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
  // 500 marks and 499 commas.
  EXPECT_EQ(placeholders(500).size(), 999u);
}

TEST(SqlHelpersTest, UniqueNonEmpty) {
  // The last entry begins with an ideographic space, so trimming has to cover Unicode white space
  // for it to count as a repeat of "c".
  std::vector<std::string> in{" a ", "b", "", "   ", "a", "\tb\n", "c", "\u3000c"};
  EXPECT_EQ(uniqueNonEmpty(in), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(uniqueNonEmptyStrings({}).empty());
  EXPECT_TRUE(uniqueNonEmptyStrings({" ", ""}).empty());
}

TEST(SqlHelpersTest, ParseGraphTime) {
  struct Case {
    const char* in;
    const char* want;  // nine-digit UTC form
  };
  // An offset is converted to UTC, so 12:20:30+02:00 becomes 10:20:30. A space in place of the T
  // is refused and gives the zero time, printed as year 1.
  const Case cases[] = {
      {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.500000000Z"},
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000000000Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30.000000000Z"},
      {"", "0001-01-01T00:00:00.000000000Z"},
      {"2024-05-01 10:20:30", "0001-01-01T00:00:00.000000000Z"},
      {"yesterday", "0001-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::FormatNineTime(parseGraphTime(c.in)), c.want);
  }
  EXPECT_TRUE(parseGraphTime("nope").IsZero());
}

}  // namespace
}  // namespace orvane::graph
