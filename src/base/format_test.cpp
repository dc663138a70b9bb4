/*
 * Checks Quote's escapes, from plain text to control, invalid and non-printable input, and
 * FormatList with no items and with two.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(FormatTest, QuoteLikeGo) {
  struct Case {
    // A std::string with an explicit length can carry the NUL case; from a plain literal it would
    // arrive empty.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"D\xc3\xa9j\xc3\xa0", "\"D\xc3\xa9j\xc3\xa0\""},
      {"\u200b", R"("\u200b")"},
      {"\u00a0", R"("\u00a0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatTest, ListForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"music", "tv"}), "[music tv]");
}

}  // namespace
}  // namespace orvane::base
