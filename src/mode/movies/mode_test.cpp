// Scans of generated film trees through the real catalogue and scan writer,
// checked in the committed rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "mode/movies/movies.h"
#include "mode/scanframe/store_scan_testing.h"

namespace orvane::mode::movies {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Adds a view of file-to-film links to the store-scan fixture, whose helpers write the files, run
// the scan and query the tables.
class MoviesScanTest : public scanframe::testing::StoreScanTest {
 protected:
  // "file name | entity | role" for every link to a film, by file name.
  std::vector<std::string> links() {
    // SQLite has no basename function, so the query builds one. For "/m/a.mkv" the inner replace
    // gives "ma.mkv"; rtrim with those characters cuts the path back to "/m/"; removing that
    // prefix leaves "a.mkv". Sorting by the joined text gives ElementsAre a fixed order.
    return column(
        "SELECT replace(f.path, rtrim(f.path, replace(f.path, '/', '')), '') || ' | ' || "
        "e.canonical_name || ' | ' || fe.role FROM file_entities fe "
        "JOIN files f ON f.id=fe.file_id JOIN entities e ON e.id=fe.entity_id ORDER BY 1");
  }
};

// Fourteen files go in and eleven are imported: the poster, the empty file and the text file are
// not. Several rows below depend on the whole tree, so a new file usually changes the counts as
// well.
TEST_F(MoviesScanTest, FilmsExtrasPartsDecadesCollectionsAndIdentifiers) {
  put("Night Harbor (1995)/Night Harbor (1995).mkv");
  put("Night Harbor (1995)/Night Harbor (1995) - Trailer.mkv");
  put("Night Harbor (1995)/poster.jpg");
  put("Night Harbor (1995)/Behind The Scenes/Making Of.mkv");
  // A collection needs this shape: a folder without a year directly below the library, holding a
  // film folder with one.
  put("Star Saga/Star Saga IV (1977)/Star Saga IV (1977) - CD1.avi");
  put("Star Saga/Star Saga IV (1977)/Star Saga IV (1977) - CD2.avi");
  // Edition and identifier stand only in the folder name, resolution and source only in the file
  // name; the film must end up with both sets.
  put("Iron Gate (1979) {edition-Director's Cut} [imdbid-tt1234567]/Iron Gate (1979) - 4K "
      "Remux.mkv");
  // This file and the next share title and year. The edition alone makes them two films.
  put("Quiet Town (2003) [tvdb-555].mkv");
  put("Quiet Town (2003) {Extended}.mkv");
  // No edition tells these two apart, so they must share one film with two "version" links.
  put("Two Versions (2001)/Two Versions (2001) 1080p.mkv");
  put("Two Versions (2001)/Two Versions (2001) 2160p.mkv");
  put("1080p.mkv");             // no title: named after its file
  put("Empty (2000).mkv", "");  // 0 bytes: never handed on
  put("cover.txt");

  auto mode = NewMode();
  std::vector<core::ScanProgress> progress;
  ASSERT_FALSE(scan(*mode, library("movies"), &progress));

  EXPECT_THAT(names("movies.movie"),
              ElementsAre("1080p", "Iron Gate (1979) {Director's Cut}", "Night Harbor (1995)",
                          "Quiet Town (2003)", "Quiet Town (2003) {Extended}",
                          "Star Saga IV (1977)", "Two Versions (2001)"));
  EXPECT_THAT(
      links(),
      ElementsAre("1080p.mkv | 1080p | version",
                  "Iron Gate (1979) - 4K Remux.mkv | Iron Gate (1979) {Director's Cut} | "
                  "version",
                  "Making Of.mkv | Night Harbor (1995) | extra:behindthescenes",
                  "Night Harbor (1995) - Trailer.mkv | Night Harbor (1995) | extra:trailer",
                  "Night Harbor (1995).mkv | Night Harbor (1995) | version",
                  "Quiet Town (2003) [tvdb-555].mkv | Quiet Town (2003) | version",
                  "Quiet Town (2003) {Extended}.mkv | Quiet Town (2003) {Extended} | version",
                  "Star Saga IV (1977) - CD1.avi | Star Saga IV (1977) | part1",
                  "Star Saga IV (1977) - CD2.avi | Star Saga IV (1977) | part2",
                  "Two Versions (2001) 1080p.mkv | Two Versions (2001) | version",
                  "Two Versions (2001) 2160p.mkv | Two Versions (2001) | version"));
  // 1977 and 1979 share one decade, as do the two films of 2003 and the one of 2001.
  EXPECT_THAT(names("movies.decade"), ElementsAre("1970s", "1990s", "2000s"));
  EXPECT_THAT(edges("movies.in_collection"), ElementsAre("Star Saga IV (1977) -> Star Saga"));
  // Seven films, but "1080p" has no year and so no decade. The edge belongs to the film, so the
  // two discs of Star Saga IV count once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE rel_type='movies.in_decade'"), 6);

  EXPECT_THAT(
      column("SELECT provider || ' ' || external_id || ' ' || coalesce(url,'') "
             "FROM external_ids ORDER BY provider"),
      ElementsAre("imdb tt1234567 https://www.imdb.com/title/tt1234567/", "tvdb 555 "));
  // A TheTVDB identifier on a film is claimed as a film, never as a series.
  EXPECT_THAT(column("SELECT provider FROM identity_claims ORDER BY provider"),
              ElementsAre("imdb.title", "tvdb.movie"));

  // The file says "4K"; the parser stores that as "2160p".
  EXPECT_THAT(column("SELECT attrs FROM entities WHERE canonical_name=?",
                     {"Iron Gate (1979) {Director's Cut}"}),
              ElementsAre(AllOf(HasSubstr("\"edition\":\"Director's Cut\""),
                                HasSubstr("\"resolution\":\"2160p\""),
                                HasSubstr("\"source\":\"Remux\""), HasSubstr("\"year\":1979"))));
  EXPECT_THAT(column("SELECT a.kind || ' ' || a.uri FROM artwork a JOIN entities e ON "
                     "e.id=a.entity_id WHERE e.canonical_name='Night Harbor (1995)'"),
              ElementsAre(AllOf(StartsWith("poster "), EndsWith("/poster.jpg"))));

  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path LIKE '%Empty (2000).mkv'"), 0);
  // Extras are queued too: nine film files and two extras.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='movies'"), 11);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().phase, "done");
  EXPECT_EQ(progress.back().found, 11);
  EXPECT_EQ(progress.back().processed, 11);
}

// "---" is all separators, so the parsed title is empty. A film would fall back to its stem, but
// an extra does not, so no film named "---" may appear.
TEST_F(MoviesScanTest, LinksAndEmptyExtrasStayUnmatched) {
  // An extra whose name gives no title stays registered without links.
  put("Trailers/---.mkv");
  // A link to a file outside the library is not followed.
  const auto outside = dir_ / "outside.mkv";
  // One byte of content, so that the rule against empty files cannot be what keeps this one out.
  std::ofstream(outside) << "x";
  // The link's own name would parse to a film of 2001, so following it would show up in the checks
  // below.
  std::filesystem::create_symlink(outside, media() / "Linked (2001).mkv");

  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode, library("movies")));
  // The one row is the extra.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_THAT(links(), IsEmpty());
  EXPECT_THAT(names("movies.movie"), IsEmpty());
}

}  // namespace
}  // namespace orvane::mode::movies
