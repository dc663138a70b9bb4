/*
 * Writes small file trees, scans them with the comics mode and checks the resulting catalogue. The
 * scan tests share one fixture, which supplies the file writing, the scan itself and lookups by
 * name, edge, link or SQL count. Files must be written, and the enrichment hook set, before the
 * scan runs. The last test needs no files and checks the mode object directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/comics/comics.h"
#include "mode/scanframe/folder_scan_testing.h"

namespace orvane::mode::comics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ComicsScanTest : public testing::FolderScanFixture {};

TEST_F(ComicsScanTest, SeriesIssuesYearsAndPublishers) {
  // The bracketed tag sits on the folder, so its identifier belongs to the series; on a file name,
  // as in the pdf below, it belongs to the issue.
  writeFile("Star Lanes (2012) [cvid-4050-12345]/Star Lanes #7.cbr");
  writeFile("Star Lanes (2012) [cvid-4050-12345]/poster.jpg", "jpeg");
  writeFile("Batbird (2011)/Batbird #½.cbz");
  writeFile("Batbird (2011)/Batbird #1.cbz");
  // "Northwind" lies between the library root and the series folder, which is what makes it a
  // publisher.
  writeFile("Northwind/Amazing Heroes (1963)/Amazing Heroes #001 (1963).cbz");
  writeFile("Northwind/Amazing Heroes (1963)/Amazing Heroes 001 (1963).cbz");  // no issue
  // "Loose" has no year, does not match the file's title and sits directly under the root, so the
  // file's own "Star Lanes" is used. With no year it becomes a series apart from "Star Lanes
  // (2012)".
  writeFile("Loose/Star Lanes Vol. 2 #7 [cvid-4000-1].pdf");
  // The extension is not recognized, so this file is missing from the six counted in the files
  // table; poster.jpg is missing too.
  writeFile("notes.txt");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));

  EXPECT_THAT(names("comics.series"), ElementsAre("Amazing Heroes (1963)", "Batbird (2011)",
                                                  "Star Lanes", "Star Lanes (2012)"));
  EXPECT_THAT(names("comics.issue"),
              ElementsAre("Amazing Heroes (1963) #001", "Batbird (2011) #001", "Batbird (2011) #½",
                          "Star Lanes #007", "Star Lanes (2012) #007"));
  // Sort names leave out the year and take the number's value, so ½ becomes 000000.500 and sorts
  // ahead of #1.
  EXPECT_EQ(sortName("comics.issue", "Star Lanes (2012) #007"), "Star Lanes #000007.000");
  EXPECT_EQ(sortName("comics.issue", "Batbird (2011) #½"), "Batbird #000000.500");
  EXPECT_EQ(sortName("comics.series", "Amazing Heroes (1963)"), "Amazing Heroes");
  EXPECT_THAT(names("comics.year"), ElementsAre("1963", "2011", "2012"));
  EXPECT_THAT(names("comics.publisher"), ElementsAre("Northwind"));

  EXPECT_THAT(edges("comics.published_by"), ElementsAre("Northwind -> Amazing Heroes (1963)"));
  EXPECT_THAT(edges("comics.in_year"),
              ElementsAre("Amazing Heroes (1963) -> 1963", "Batbird (2011) -> 2011",
                          "Star Lanes (2012) -> 2012"));
  // One edge per issue: two for Batbird, two for the Star Lanes series and one for Amazing Heroes.
  EXPECT_EQ(edges("comics.in_series").size(), 5u);

  EXPECT_THAT(externalIds("comics.series", "Star Lanes (2012)"),
              ElementsAre("comicvine=4050-12345"));
  EXPECT_THAT(externalIds("comics.issue", "Star Lanes #007"), ElementsAre("comicvine=4000-1"));

  base::JsonObject series = attrs("comics.series", "Star Lanes");
  // The volume is kept as a series attribute and appears in no display name.
  EXPECT_EQ(series["volume"].as_int64(), 2);
  base::JsonObject issue = attrs("comics.issue", "Star Lanes (2012) #007");
  EXPECT_EQ(issue["ext"].as_string(), "cbr");
  EXPECT_EQ(issue["number"].as_string(), "7");
  EXPECT_EQ(issue["year"].as_int64(), 2012);

  // Every comic file is registered; the one without an issue has no link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 5);
  // The poster beside the comic is attached to the issue, not to the series.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork a JOIN entities e ON e.id=a.entity_id "
                  "WHERE e.canonical_name='Star Lanes (2012) #007'"),
            1);
  // Five, not six: the file without an issue leaves importFile before FinishImport is reached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='comics'"), 5);
}

// Three files give two issues: the volume does not separate issues, and "1.50" and "1.5" are both
// read as 1.5. The second scan must not add entities, links or files.
TEST_F(ComicsScanTest, VolumesShareOneIssueAndRescanIsStable) {
  writeFile("Star Lanes/Star Lanes v1 #1.cbz");
  writeFile("Star Lanes/Star Lanes v2 #1.50.cbz");
  writeFile("Star Lanes/Star Lanes v2 #1.5.cbz");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));
  ASSERT_FALSE(scan(*mode));
  EXPECT_THAT(names("comics.issue"), ElementsAre("Star Lanes #001", "Star Lanes #001.5"));
  EXPECT_THAT(links("comics.issue"),
              ElementsAre("Star Lanes/Star Lanes v1 #1.cbz -> Star Lanes #001 []",
                          "Star Lanes/Star Lanes v2 #1.5.cbz -> Star Lanes #001.5 []",
                          "Star Lanes/Star Lanes v2 #1.50.cbz -> Star Lanes #001.5 []"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 3);
}

// A folder holding ".ignore" and a folder whose name starts with a dot are both passed over, so
// just two of the four comics are catalogued.
TEST_F(ComicsScanTest, IgnoreMarkerAndHiddenFolders) {
  writeFile("Kept/Kept #1.cbz");
  writeFile("Skipped/.ignore", "");
  writeFile("Skipped/Skipped #1.cbz");
  writeFile(".hidden/Hidden #1.cbz");
  writeFile("Other/.IGNORE", "");  // not a marker: case matters
  writeFile("Other/Other #1.cbz");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));
  EXPECT_THAT(names("comics.series"), ElementsAre("Kept", "Other"));
}

TEST_F(ComicsScanTest, FailedIssueEnrichmentSkipsTheSeriesAndFailsTheFile) {
  writeFile("Star Lanes (2012)/Star Lanes #7.cbr");
  std::vector<std::string> asked;
  // Records each id before failing, so the test can tell which entities were asked for. Both the
  // hook and the list it captures by reference have to be in place for the whole scan.
  enrich_ = [&](const base::Context&, const std::string& id) {
    asked.push_back(id);
    return base::Error::New("enrich down");
  };
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));  // an import failure does not fail the scan
  auto issue = strings("SELECT id FROM entities WHERE type='comics.issue'");
  ASSERT_EQ(issue.size(), 1u);
  EXPECT_THAT(asked, ElementsAre(issue[0]));                  // the series was not asked for
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 1);  // linked before the failure
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().phase, "done");
  // The tree holds one comic, so its failed import accounts for the whole skipped count while the
  // phase still ends as "done".
  EXPECT_EQ(progress_.back().skipped, 1);
}

TEST(ComicsMode, VocabularyAndRecognize) {
  auto mode = NewMode();
  EXPECT_EQ(mode->ID(), "comics");
  EXPECT_EQ(mode->Name(), "Comics");
  // These counts change with the tables in EntityTypes and Nav, so an added row needs a new number
  // here.
  EXPECT_EQ(mode->EntityTypes().size(), 10u);
  EXPECT_EQ(mode->Nav().size(), 13u);
  // The limit of 1 is passed to show that the mode returns both cards regardless.
  auto cards = mode->HomeCards(base::Context::Background(), {.limit = 1});
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[1].priority, 22);
  // Covers upper case and a leading dot, the two forms that are normalized before comparison.
  for (std::string ext : {"cbz", "CBR", ".cb7", "cbt", "pdf"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(mode->Recognize(core::File{.extension = ext}));
  }
  EXPECT_FALSE(mode->Recognize(core::File{.extension = "zip"}));
  EXPECT_THAT(mode->LibraryTypes(), IsEmpty());
}

}  // namespace
}  // namespace orvane::mode::comics
