#include "tray/text.h"

#include <gtest/gtest.h>

namespace orvane::tray {
namespace {

TEST(TextTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"dev", "\"dev\""},
      {"", "\"\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"1.0\n\t\r", "\"1.0\\n\\t\\r\""},
      {std::string("x\x01y\x7f", 4), "\"x\\x01y\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},         // a byte that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TextTest, DurationsPrintLikeGo) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {10000, "10s"}, {3000, "3s"},    {6000, "6s"},        {1500, "1.5s"},      {500, "500ms"},
      {0, "0s"},      {60000, "1m0s"}, {90250, "1m30.25s"}, {3600000, "1h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(milliseconds(c.ms)), c.want);
  }
}

TEST(TextTest, Utf16RoundTripAndInvalidBytes) {
  std::string text = "Orvane \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5";  // é € and a surrogate pair
  std::u16string wide = Utf16FromUtf8(text);
  EXPECT_EQ(wide, u"Orvane \u00e9 \u20ac \U0001F3B5");
  EXPECT_EQ(Utf8FromUtf16(wide), text);
  EXPECT_EQ(Utf16FromUtf8("a\xffz"), u"a\ufffdz");
  EXPECT_EQ(Utf8FromUtf16(std::u16string(u"a") + char16_t(0xD800)), "a\xef\xbf\xbd");
}

TEST(TextTest, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_TRUE(EqualFoldASCII("C:\\Program Files\\Orvane", "c:\\program files\\ORVANE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
}

}  // namespace
}  // namespace orvane::tray
