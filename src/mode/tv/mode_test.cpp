// Scans of generated series trees through the real catalogue and scan
// writer, checked in the committed rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "mode/scanframe/store_scan_testing.h"
#include "mode/tv/tv.h"

namespace orvane::mode::tv {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Drives whole scans over small file trees and judges them by the rows they leave behind. Each
// test lays out files with put(), builds a mode with NewMode(), runs scan() on the library "tv"
// and then queries entities, links, edges, artwork and files. The two helpers read file links and
// artwork as sorted text, so results can be compared in a fixed order. The scan has to finish
// before the queries, which is why its result is asserted first. The tests cover a mixed library,
// ignore rules, the folder depth limit and a repeated scan.
class TVScanTest : public scanframe::testing::StoreScanTest {
 protected:
  // "entity | role" for every link of files whose path ends with the suffix.
  std::vector<std::string> links(const std::string& fileSuffix) {
    // The inner joins give an empty list both for a file without links and for a file that was not
    // stored at all. A test that means the first has to check the files table as well. The suffix
    // should be long enough to hit one file of the tree.
    return column(
        "SELECT e.canonical_name || ' | ' || fe.role FROM file_entities fe "
        "JOIN files f ON f.id=fe.file_id JOIN entities e ON e.id=fe.entity_id "
        "WHERE f.path LIKE '%' || ? ORDER BY 1",
        {fileSuffix});
  }
  std::vector<std::string> artwork(const std::string& entityName) {
    return column(
        "SELECT a.kind || ' ' || a.uri "
        "FROM artwork a JOIN entities e ON e.id=a.entity_id WHERE e.canonical_name=? ORDER BY 1",
        {entityName});
  }
};

// One tree holds several naming forms at once, so the expected counts depend on all the put()
// lines together. Adding a file here changes the totals at the end of the test as well.
TEST_F(TVScanTest, ShowsSeasonsEpisodesSpecialsExtrasAndArtwork) {
  const std::string hl = "Harbor Lights (2008)";
  put(hl + "/Season 01/Harbor Lights - S01E01E02 - Pilot.mkv");
  put(hl + "/Season 01/Harbor Lights - S01E01E02 - Pilot-thumb.jpg");
  put(hl + "/season01-poster.jpg");
  put(hl + "/poster.jpg");
  put(hl + "/Specials/Harbor Lights - Making Of.mkv");
  put(hl + "/Specials/---.mkv");  // cleans to nothing: show and season only
  put(hl + "/Season 01/Extras/Gag reel.mkv");
  // The date serves as numbering: the year becomes season 2021, and month times 100 plus day gives
  // 3 * 100 + 14 = episode 314.
  put("Night Desk/Night Desk 2021-03-14 Guests.mkv");
  // Both ids come from the show folder, since the file name carries none. The tvdb tag stays in
  // the expected show name and the imdb tag does not.
  put("Other [tvdb-12345] [tt0012345]/Season 1/Other S01E01.mkv");
  put("Unparsed/readme.mkv");
  put("Notes/notes.txt");

  auto mode = NewMode();
  std::vector<core::ScanProgress> progress;
  ASSERT_FALSE(scan(*mode, library("tv"), &progress));

  EXPECT_THAT(names("tv.show"),
              ElementsAre("Harbor Lights (2008)", "Night Desk", "Other [tvdb-12345]"));
  EXPECT_THAT(
      names("tv.season"),
      ElementsAre("Harbor Lights (2008) \u2014 Season 1", "Harbor Lights (2008) \u2014 Specials",
                  "Night Desk \u2014 Season 2021", "Other [tvdb-12345] \u2014 Season 1"));
  EXPECT_THAT(names("tv.episode"),
              ElementsAre("Harbor Lights (2008) S01E01", "Harbor Lights (2008) S01E02",
                          "Harbor Lights (2008) \u2014 Special \u2014 Harbor Lights - Making Of",
                          "Night Desk S2021E314", "Other [tvdb-12345] S01E01"));
  EXPECT_THAT(names("tv.year"), ElementsAre("2008"));

  // One file holding two episodes is linked to both of them with the same role.
  EXPECT_THAT(links("Pilot.mkv"), ElementsAre("Harbor Lights (2008) S01E01 | version",
                                              "Harbor Lights (2008) S01E02 | version"));
  EXPECT_THAT(links("Making Of.mkv"),
              ElementsAre("Harbor Lights (2008) \u2014 Special \u2014 Harbor Lights - Making Of | "
                          "version"));
  // The extra in the season's extras folder goes to the show above the
  // season folder.
  EXPECT_THAT(links("Gag reel.mkv"), ElementsAre("Harbor Lights (2008) | extra"));
  EXPECT_THAT(links("---.mkv"), IsEmpty());
  EXPECT_THAT(links("readme.mkv"), IsEmpty());
  // A video that yields no show or episode still gets its files row, so the empty link list above
  // is not due to the file being passed over. The text file gets no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path LIKE '%readme.mkv'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path LIKE '%notes.txt'"), 0);

  EXPECT_THAT(edges("tv.in_year"), ElementsAre("Harbor Lights (2008) -> 2008"));
  EXPECT_THAT(edges("tv.in_show"),
              ElementsAre("Harbor Lights (2008) \u2014 Season 1 -> Harbor Lights (2008)",
                          "Harbor Lights (2008) \u2014 Specials -> Harbor Lights (2008)",
                          "Night Desk \u2014 Season 2021 -> Night Desk",
                          "Other [tvdb-12345] \u2014 Season 1 -> Other [tvdb-12345]"));
  // Five links: two episodes from the Pilot file, the special, the Night Desk episode and the
  // Other episode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE rel_type='tv.in_season'"), 5);

  EXPECT_THAT(
      column("SELECT e.attrs FROM entities e WHERE e.canonical_name=?", {"Night Desk S2021E314"}),
      ElementsAre(::testing::AllOf(::testing::HasSubstr("\"airDate\":\"2021-03-14\""),
                                   ::testing::HasSubstr("\"scanTitle\":\"Guests\""))));

  EXPECT_THAT(column("SELECT provider || ' ' || external_id || ' ' || url FROM external_ids "
                     "ORDER BY provider"),
              ElementsAre("imdb tt0012345 https://www.imdb.com/title/tt0012345/",
                          "tvdb 12345 https://thetvdb.com/?tab=series&id=12345"));
  EXPECT_THAT(column("SELECT provider FROM identity_claims ORDER BY provider"),
              ElementsAre("imdb.title", "tvdb.series"));

  EXPECT_THAT(artwork("Harbor Lights (2008) S01E01"),
              ElementsAre(AllOf(StartsWith("thumbnail "), EndsWith("Pilot-thumb.jpg"))));
  EXPECT_THAT(artwork("Harbor Lights (2008) \u2014 Season 1"),
              ElementsAre(AllOf(StartsWith("poster "), EndsWith("/season01-poster.jpg"))));
  EXPECT_THAT(artwork("Harbor Lights (2008)"),
              ElementsAre(AllOf(StartsWith("poster "), EndsWith("/poster.jpg"))));

  // One analysis request per file that got entities.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='tv'"), 5);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().phase, "done");
  // Seven .mkv files were put in the tree. Images and the text file do not count, while videos
  // without links do.
  EXPECT_EQ(progress.back().found, 7);
  EXPECT_EQ(progress.back().processed, 7);
}

// Every file but the first is kept out by a different rule, so a single extra row in files shows
// that one of the rules no longer holds.
TEST_F(TVScanTest, IgnoreFilesHiddenSystemAndEmptyFiles) {
  put("Kept/Season 1/Kept S01E01.mkv");
  // Two patterns for the folder that holds the file: one drops a subfolder, the other drops files
  // by their ending, also inside "Season 1".
  put("Kept/.ignore", "Skip/\n*.sample.mkv\n");
  put("Kept/Skip/Kept S01E02.mkv");
  put("Kept/Season 1/Kept S01E03.sample.mkv");
  // An ignore file with no pattern in it, only a comment and a blank line, hides its whole folder,
  // so the Gone episode must not appear.
  put("Gone/.ignore", "# only a comment\n\n");
  put("Gone/Gone S01E01.mkv");
  put("$RECYCLE.BIN/Bin S01E01.mkv");
  put(".hidden/Hidden S01E01.mkv");
  put("Kept/Season 1/Kept S01E04.mkv", "");  // empty: never handed on

  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode, library("tv")));
  EXPECT_THAT(names("tv.episode"), ElementsAre("Kept S01E01"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(TVScanTest, DepthLimitStillHandsOnTheDeepestListedFolder) {
  std::string rel = "Deep";
  // "Deep" is depth 1 and the loop adds d2 to d24, so the file lies in the last folder that is
  // still listed.
  for (int depth = 2; depth <= 24; ++depth) rel += "/d" + std::to_string(depth);
  put(rel + "/Deep S01E24.mkv");  // in the folder at depth 24
  put(rel + "/d25/Deep S01E25.mkv");

  auto mode = NewMode();
  std::vector<core::ScanProgress> progress;
  ASSERT_FALSE(scan(*mode, library("tv"), &progress));
  // The nearest folder names the show.
  EXPECT_THAT(names("tv.episode"), ElementsAre("d24 S01E24"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().skipped, 1);  // the folder at depth 25
}

// The second scan runs over unchanged files and must leave the same rows, with no second set of
// entities or links.
TEST_F(TVScanTest, RescanFindsTheSameEntitiesAndLinks) {
  put("Show/Season 1/Show S01E01E02.mkv");
  put("show/Season 1/show S01E03.mkv");  // same show by lookup key
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode, library("tv")));
  ASSERT_FALSE(scan(*mode, library("tv")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='tv.show'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='tv.episode'"), 3);
  // Two links from the double episode and one from the single one. A scan that added links again
  // would give six.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

}  // namespace
}  // namespace orvane::mode::tv
