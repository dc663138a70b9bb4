/*
 * Checks the parser on plain strings, with no files or scan: whole paths, part numbers, tag
 * filling, names and lists. Table cases run through a loop with SCOPED_TRACE, so a failure names
 * its input. The layout cases use Windows separators below one root, and a separate test uses
 * slashes and a root that does not match. The tag test parses a path and then applies tags, the
 * same order as an import.
 */
#include "mode/audiobooks/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::mode::audiobooks {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A field left at its default is still checked: it expects an empty result.
struct PathCase {
  std::string path;  // below D:\Audio
  std::string author;
  std::string title;
  int64_t year;
  int64_t part;
  std::string series = "";
  std::string narrator = "";
  std::string asin = "";
  std::vector<std::string> genres = {};
  std::string publisher = "";
};

// "Night Train" as the one folder is the title for an mp3 but the author for an m4b. The bare
// "03.mp3" expects part 1, because no separator follows the number.
TEST(AudiobookParsePath, Layouts) {
  const std::vector<PathCase> cases = {
      {R"(Jane Roe\The Long Road (2019)\01 - Opening.mp3)", "Jane Roe", "The Long Road", 2019, 1},
      {R"(Jane Roe\Saga\Book Two [asin-B000000000]\Chapter 12 - Storm.m4a)", "Jane Roe", "Book Two",
       0, 12, "Saga", "", "B000000000"},
      {R"(Jane Roe - Night Train (2001)\track.mp3)", "Jane Roe", "Night Train", 2001, 1},
      {R"(Night Train\Night Train.m4b)", "Night Train", "Night Train", 0, 1},
      {R"(Night Train\03.mp3)", "", "Night Train", 0, 1},
      {R"(Pink\The Wall (1979) (2012)\Disc 2 - 07 Side.mp3)", "Pink", "The Wall (1979)", 2012, 7},
      {R"(Ann\Old (0999) Tale\part3 x.mp3)", "Ann", "Old (0999) Tale", 0, 3},
      // The author folder's tags stay in the author's name; its narrator wins.
      {R"(Ann [narrator - A]\Cycle\Arc\Tale\ch.04_intro [narrator - B].mp3)", "Ann [narrator - A]",
       "Tale", 0, 4, "Cycle / Arc", "A"},
      {R"(Ann\Tale [genre - Fantasy; Adventure | Epic] [publisher - Big House]\1.mp3)",
       "Ann",
       "Tale",
       0,
       1,
       "",
       "",
       "",
       {"Fantasy", "Adventure", "Epic"},
       "Big House"},
      {R"(Loose Book (1990).mp3)", "", "Loose Book", 1990, 1},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    parsedBook got = parsePath(std::string(R"(D:\Audio\)") + c.path, R"(D:\Audio)");
    EXPECT_EQ(got.author, c.author);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.year, c.year);
    EXPECT_EQ(got.part, c.part);
    EXPECT_EQ(got.series, c.series);
    EXPECT_EQ(got.narrator, c.narrator);
    EXPECT_EQ(got.asin, c.asin);
    EXPECT_THAT(got.genres, ElementsAreArray(c.genres));
    EXPECT_EQ(got.publisher, c.publisher);
  }
}

// The given root is not part of the path, so "Audio Books" marks the library by its name.
TEST(AudiobookParsePath, RootByFolderName) {
  parsedBook got = parsePath("/srv/x/Audio Books/Jane Roe/Tale/01 - A.mp3", "/other");
  EXPECT_EQ(got.author, "Jane Roe");
  EXPECT_EQ(got.title, "Tale");
  // An empty path returns early with the defaults.
  EXPECT_EQ(parsePath("", "/x").part, 1);
}

// "cd1 - 05 x" gives 5, not the disc number; "track 000 x" matches, but its 0 becomes 1.
TEST(AudiobookPartIndex, Names) {
  const std::pair<std::string, int64_t> cases[] = {
      {"01 - Opening", 1}, {"Chapter 12 - Storm", 12}, {"07", 1},
      {"Part.3 Name", 3},  {"cd1 - 05 x", 5},          {"track 000 x", 1},
      {"Intro", 1},        {"12) Name", 12},           {"Disc 2_014.x", 14}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(partIndex(name), want);
  }
}

// The path gives the title alone, so author, year, narrator and genres come from the tags. Track 3
// replaces the 1 that stands for no part found.
TEST(AudiobookTags, FillOnlyWhatIsEmpty) {
  parsedBook book = parsePath(R"(D:\Audio\Night Train\03.mp3)", R"(D:\Audio)");
  audiotag::Tags tags;
  tags.albumArtist = " Jane Roe ";
  tags.album = "Other Album";
  tags.track = 3;
  tags.year = 2004;
  tags.genre = "Crime; Noir";
  // The upper-case key must match "narrator", and the empty PERFORMER must not displace it.
  tags.raw = {{"NARRATOR", "Ann Reader"}, {"PERFORMER", ""}};
  applyAudiobookTags(book, tags);
  EXPECT_EQ(book.author, "Jane Roe");
  EXPECT_EQ(book.title, "Night Train");  // the path's title stays
  EXPECT_EQ(book.part, 3);
  EXPECT_EQ(book.year, 2004);
  EXPECT_EQ(book.narrator, "Ann Reader");
  EXPECT_THAT(book.genres, ElementsAre("Crime", "Noir"));
}

TEST(AudiobookNames, SortAndCanonical) {
  EXPECT_EQ(sortTitle("The Long Road"), "Long Road");
  EXPECT_EQ(sortPerson("Jane Roe"), "Roe Jane");
  // Three words, so the name is not turned round.
  EXPECT_EQ(sortPerson("J. R. Roe"), "J. R. Roe");
  parsedBook b;
  b.author = "Jane Roe";
  b.title = "The Long Road";
  b.year = 2019;
  EXPECT_EQ(bookCanonical(b), "Jane Roe - The Long Road (2019)");
  // Year 0 means unknown and drops the parentheses.
  b.year = 0;
  EXPECT_EQ(bookCanonical(b), "Jane Roe - The Long Road");
  EXPECT_EQ(normalizeTagKey(" Read_By-x "), "readbyx");
  EXPECT_THAT(splitList("  "), IsEmpty());
}

}  // namespace
}  // namespace orvane::mode::audiobooks
