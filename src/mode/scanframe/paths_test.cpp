#include "mode/scanframe/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mode/scanframe/tags.h"

namespace orvane::mode::scanframe {
namespace {

TEST(SplitSegs, SlashesAndEmptySegments) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"///", {}},
      {"/media/TV/show.mkv", {"media", "TV", "show.mkv"}},
      {R"(C:\Books\a\)", {"C:", "Books", "a"}},
      {"a//b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitSegs(c.in), c.want);
  }
}

bool isRootName(std::string_view seg) { return IsNamedFolder(seg, {"media", "audio books"}); }

TEST(RootStart, PrefixWinsElseLastNamedRoot) {
  const std::vector<std::string> dirs = {"home", "Media", "x", " Audio Books ", "Author"};
  // The library folder's own segments, when they prefix the path.
  EXPECT_EQ(RootStart(dirs, {"home", "Media"}, isRootName), 2u);
  // Not a prefix: one past the last library-root name.
  EXPECT_EQ(RootStart(dirs, {"elsewhere"}, isRootName), 4u);
  EXPECT_EQ(RootStart(dirs, {}, isRootName), 4u);
  // A root longer than the path is no prefix.
  EXPECT_EQ(RootStart({"a"}, {"a", "b"}, isRootName), 0u);
}

TEST(LastParenYear, LastInRangeGroup) {
  EXPECT_EQ(LastParenYear("Title (1999) (2004)", 1000), 2004);
  EXPECT_EQ(LastParenYear("Title (2004) (1500)", 1888), 2004);  // 1500 is out of range
  EXPECT_EQ(LastParenYear("Title (1500)", 1000), 1500);
  EXPECT_EQ(LastParenYear("Title (3000) 2004", 1000), 0);
}

TEST(TitleHelpers, SortFormsJoinAndStrip) {
  EXPECT_EQ(SortTitle("  The Long Road "), "Long Road");
  EXPECT_EQ(SortTitle("AN owl"), "owl");
  EXPECT_EQ(SortTitle("Theory"), "Theory");
  EXPECT_EQ(SortPerson(" Jane  Roe "), "Roe Jane");
  EXPECT_EQ(SortPerson("J. R. Roe"), "J. R. Roe");
  EXPECT_EQ(CleanTitle("The.Long.Road.", " -._"), "The Long Road");
  EXPECT_EQ(CleanTitle("_The.Road_", " -._"), "The.Road");        // "_" counts as a space
  EXPECT_EQ(CleanTitle("Mr. Big_Deal", " -._"), "Mr. Big Deal");  // a space keeps the dots
  EXPECT_EQ(CleanTitle("#  Dark   Days -#", " -._#"), "Dark Days");
  EXPECT_EQ(JoinFields("  a \t b\n"), "a b");
  EXPECT_EQ(StripBracketTags("A [x] B {y}"), "A   B  ");
}

TEST(FirstRawTag, NormalisedKeysInKeyOrder) {
  const std::map<std::string, std::string> raw = {
      {"READ_BY", "  "}, {"Read By", " Jane Roe "}, {"reader", "Other"}};
  EXPECT_EQ(NormalizeTagKey(" Read_By-x "), "readbyx");
  // "READ_BY" sorts first but is blank; "Read By" is the next carrier.
  EXPECT_EQ(FirstRawTag(raw, {"readby", "reader"}), "Jane Roe");
  EXPECT_EQ(FirstRawTag(raw, {"narrator"}), "");
}

}  // namespace
}  // namespace orvane::mode::scanframe
