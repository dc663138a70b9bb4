// The shared helpers whose rules are easy to get subtly wrong.
#include "musicmeta/helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "textnorm/textnorm.h"

namespace orvane::musicmeta::internal {
namespace {

// The ASCII shortcut must agree with the text keys it stands in for.
TEST(HelpersTest, CleanShortcutAgreesWithTextKeys) {
  // The list mixes clean ASCII, which can take the shortcut, with text that cannot: doubled or
  // outer blanks, control characters and non-ASCII letters. The string with a NUL needs its
  // explicit length, since a plain literal would end at "a".
  const std::vector<std::string> inputs = {
      "",      "Artist A",  " Artist A", "Artist A ", "a  b", "a\tb",    "a\vb",
      "\vab",  "MiXeD",     "AC/DC",     "x",         "a\nb", "a \r\nb", std::string("a\0b", 3),
      "Björk", "Ab\u00a0C", "é"};
  for (const std::string& s : inputs) {
    SCOPED_TRACE(s);
    // The expected values come from textnorm itself, so a changed rule there shows up here as a
    // disagreement.
    EXPECT_EQ(clean(s), textnorm::Clean(s));
    EXPECT_EQ(lookupKey(s), textnorm::LookupKey(s));
  }
}

TEST(HelpersTest, LooksPathish) {
  // One slash alone is not enough, or names such as "AC/DC" would count as paths; the second
  // segment has to be a digest or start with a track number. A backslash decides by itself.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Artist A", false},
      {"AC/DC", false},
      {"Artist/Title", false},
      {"Artist/03 Title", true},
      {"a/b/c", true},
      {"a\\b", true},
      {"Artist/0123456789abcdef", true},
      {"/Artist/", false},  // one segment
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(looksPathish(s), want);
  }
}

TEST(HelpersTest, LooksExplicitMediaPath) {
  // In UTF-8 "é" takes two bytes, so its colon sits at byte 2; a test of byte 1 alone would miss
  // that drive.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/x", true},
      {"  /x", true},
      {"C:/x", true},
      {"C:\\x", true},
      {"\u00e9:/x", true},  // the drive rule counts characters, not bytes
      {"x", false},
      {"Artist/Title", false},
      {"Music/Title", true},
      {"Artist/01 Title", true},
      {"0123456789abcdef/Title", true},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(looksExplicitMediaPath(s), want);
  }
}

TEST(HelpersTest, PlausibleArtistSegment) {
  EXPECT_FALSE(plausibleArtistSegment("X"));
  EXPECT_FALSE(plausibleArtistSegment("  X  "));
  EXPECT_TRUE(plausibleArtistSegment("Bö"));  // two characters, three bytes
  // "z" is not a hexadecimal digit, so the digest rule stays out of it and length alone decides:
  // 120 passes, 121 fails.
  EXPECT_TRUE(plausibleArtistSegment(std::string(120, 'z')));
  EXPECT_FALSE(plausibleArtistSegment(std::string(121, 'z')));
  EXPECT_FALSE(plausibleArtistSegment("0123456789abcdef"));
  EXPECT_FALSE(plausibleArtistSegment("a/b/c"));
}

TEST(HelpersTest, TrackNumbers) {
  // The same input shows the difference between the two: the first keeps removing numbers, the
  // second stops after "01 - ".
  EXPECT_EQ(stripLeadingTrackNo("01 - 02 - Title"), "Title");
  EXPECT_EQ(stripOneLeadingTrackNo("01 - 02 - Title"), "02 - Title");
  // Four digits are no track number, and no part of them is cut off either.
  EXPECT_EQ(stripLeadingTrackNo("1234 Title"), "1234 Title");
  EXPECT_EQ(stripLeadingArtistTrackNo("03 Artist", false), "03 Artist");
  EXPECT_EQ(stripLeadingArtistTrackNo("03 Artist", true), "Artist");
  EXPECT_EQ(stripLeadingArtistTrackNo("03_Artist", false), "Artist");
}

TEST(HelpersTest, SplitsKeepEmptyPieces) {
  // The pattern takes the blanks around a comma with it. Three commas give four pieces, the last
  // one empty because the text ends in a comma.
  EXPECT_EQ(splitRegex(patterns().comma, "a , ,b,"),
            (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(splitRegex(patterns().comma, ""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitString(" - a - ", " - "), (std::vector<std::string_view>{"", "a", ""}));
}

TEST(HelpersTest, ExceptionList) {
  // Letter case, "&" against "and" and the blanks around "&" make no difference, but the whole
  // name has to match: one member's name is not the act.
  EXPECT_TRUE(isCreditException("Simon & Garfunkel"));
  EXPECT_TRUE(isCreditException("SIMON AND GARFUNKEL"));
  EXPECT_TRUE(isCreditException("Simon&Garfunkel"));
  EXPECT_FALSE(isCreditException("Simon"));
}

}  // namespace
}  // namespace orvane::musicmeta::internal
