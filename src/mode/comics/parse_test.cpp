/*
 * Checks the name parser with text alone, from whole paths down to the single helpers. The path
 * table runs parsePath on realistic folder layouts and compares each parsed field, while smaller
 * tests cover root detection, empty input, refused numbers, years and padding. No file is opened,
 * so the paths need not exist.
 */
#include "mode/comics/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::mode::comics {
namespace {

// The fields from volume onward have defaults, so a row can stop early and still assert that the
// rest is 0 or empty.
struct PathCase {
  std::string path;  // below D:\Comics
  std::string series;
  int64_t year;
  bool hasIssue;
  std::string number;
  double value;
  int64_t volume = 0;
  std::string issueTitle = "";
  std::string publisher = "";
  std::string seriesCV = "";
  std::string issueCV = "";
};

// The pair of "Series X" rows shows the effect of depth: directly under the root the file's title
// is kept, one level deeper the folder's title wins. "Star Lanes 2012" reads 2012 as an issue
// number, since a year needs parentheses.
TEST(ComicParsePath, WorkedExamples) {
  const PathCase cases[] = {
      {R"(Northwind\Amazing Heroes (1963)\Amazing Heroes #001 (1963).cbz)", "Amazing Heroes", 1963,
       true, "1", 1, 0, "", "Northwind"},
      {R"(Star Lanes (2012) [cvid-4050-12345]\Star Lanes #7.cbr)", "Star Lanes", 2012, true, "7", 7,
       0, "", "", "4050-12345"},
      {R"(Star Lanes\Star Lanes v2 #1.5 - The Return (of 6).cbz)", "Star Lanes", 0, true, "1.5",
       1.5, 2, "The Return"},
      {R"(Star Lanes Vol. 2 #7 [cvid-4000-1].cbz)", "Star Lanes", 0, true, "7", 7, 2, "", "", "",
       "4000-1"},
      {R"(Batbird (2011)\Batbird #½.cbz)", "Batbird", 2011, true, "½", 0.5},
      {R"(Night Owls 3 (of 4).cbz)", "Night Owls", 0, true, "3", 3},
      {R"(Series X\Something Else 05.cbz)", "Something Else", 0, true, "5", 5},
      {R"(Publisher A\Series X\Something Else 05.cbz)", "Series X", 0, true, "5", 5, 0, "",
       "Publisher A"},
      {R"(Star Lanes 2012.cbz)", "Star Lanes", 0, true, "2012", 2012},
      {R"(Northwind\Amazing Heroes (1963)\Amazing Heroes 001 (1963).cbz)", "Amazing Heroes", 1963,
       false, "", 0, 0, "", "Northwind"},
      // A trailing number must end the name; a "#" needs a separator before it.
      {R"(Hellboy 012 [Digital].cbz)", "Hellboy 012", 0, false, "", 0},
      {R"(Star Lanes#7.cbz)", "Star Lanes#7", 0, false, "", 0},
      {R"(Dredd 007.cbz)", "Dredd", 0, true, "7", 7},
      // A parent folder named like a library root is never a series folder.
      {R"(Graphic Novels\Long Walk 2.cbz)", "Long Walk", 0, true, "2", 2},
      // The same title in the folder wins and brings its year only when it has one.
      {R"(star lanes\Star Lanes (1999) 4.cbz)", "star lanes", 1999, true, "4", 4},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row is placed under the same root, which is passed as the second argument, so the depth
    // comes from the prefix match and not from the folder's name.
    comicInfo got = parsePath(std::string(R"(D:\Comics\)") + c.path, R"(D:\Comics)");
    EXPECT_EQ(got.series, c.series);
    EXPECT_EQ(got.year, c.year);
    EXPECT_EQ(got.hasIssue, c.hasIssue);
    EXPECT_EQ(got.number, c.number);
    // Compared with a floating-point tolerance, as the value is a double.
    EXPECT_DOUBLE_EQ(got.numberValue, c.value);
    EXPECT_EQ(got.volume, c.volume);
    EXPECT_EQ(got.issueTitle, c.issueTitle);
    EXPECT_EQ(got.publisher, c.publisher);
    EXPECT_EQ(got.seriesComicVineId, c.seriesCV);
    EXPECT_EQ(got.issueComicVineId, c.issueCV);
  }
}

TEST(ComicParsePath, RootFoundByNameWhenNotAPrefix) {
  // The root given does not lead the path: the deepest root-like folder does.
  comicInfo got =
      parsePath("/mnt/x/comics/Northwind/Amazing Heroes/Amazing Heroes #2.cbz", "/elsewhere");
  EXPECT_EQ(got.series, "Amazing Heroes");
  // "comics" is segment 2, so "Northwind" at 3 is the publisher candidate and still lies above the
  // series folder at 4.
  EXPECT_EQ(got.publisher, "Northwind");
  EXPECT_EQ(got.number, "2");
}

// An empty path returns a blank result before the root is looked at.
TEST(ComicParsePath, EmptyPath) {
  comicInfo got = parsePath("", R"(D:\Comics)");
  EXPECT_TRUE(got.series.empty());
  EXPECT_FALSE(got.hasIssue);
}

TEST(ComicParseIssueName, RejectedVolumeTokenStopsTheOtherRules) {
  // Too large for a double: pattern 4 matched, its token is refused, and the
  // hash and trailing rules are not tried.
  std::string huge(400, '9');
  comicInfo got = parseIssueName("Star Lanes v2 #" + huge);
  EXPECT_FALSE(got.hasIssue);
  // The volume is stored before the number is tried, so it outlives the refusal.
  EXPECT_EQ(got.volume, 2);
  // With no accepted number nothing is cut out, so the volume and "#" text stay in the series.
  EXPECT_EQ(got.series, "Star Lanes v2 #" + huge);
}

// Covers number spelling and year choice together: zeros are trimmed down to a single "0",
// trailing decimals are normalized, and the last valid year in parentheses is taken.
TEST(ComicParseIssueName, NumbersAndYears) {
  struct Case {
    std::string name;
    std::string number;
    int64_t year;
  };
  const Case cases[] = {
      {"X #1.50", "1.5", 0},
      {"X #007", "7", 0},
      {"X #000", "0", 0},
      {"X #⅓", "⅓", 0},
      {"X (1887) #3", "3", 0},  // below 1888: no year
      {"X (1990) (2001) #3", "3", 2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comicInfo got = parseIssueName(c.name);
    EXPECT_TRUE(got.hasIssue);
    EXPECT_EQ(got.number, c.number);
    EXPECT_EQ(got.year, c.year);
  }
}

// Three digits are a minimum, so "1000" is not cut, and text without a whole number comes back
// unchanged.
TEST(ComicCanonIssue, PadsTheWholePart) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "007"}, {"1.5", "001.5"}, {"1000", "1000"}, {"½", "½"}, {"0", "000"}, {"x", "x"}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonIssue(in), want);
  }
}

TEST(ComicHelpers, ExtAndSortTitle) {
  EXPECT_EQ(extOf("Issue.CBZ"), "cbz");
  // The dot belongs to a folder because a "/" follows it, so there is no extension.
  EXPECT_EQ(extOf("a.b/c"), "");
  EXPECT_EQ(extOf("noext"), "");
  EXPECT_EQ(sortTitle("  The Amazing Heroes "), "Amazing Heroes");
  // An article is removed only as a whole word, so "Theory" keeps its first three letters.
  EXPECT_EQ(sortTitle("Theory"), "Theory");
}

}  // namespace
}  // namespace orvane::mode::comics
