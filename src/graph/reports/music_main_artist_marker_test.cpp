// The album main-artist backfill marker on a real catalogue: trimmed
// versions, blank versions, a missing row and a replaced version.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;

// Each helper puts its own check on the error, so a database failure shows up as such and not as a
// plain "not complete".
class MusicMainArtistMarkerTest : public ReadsFixture {
 protected:
  bool complete(std::string_view version) {
    auto done = store().reports().MusicMainArtistBackfillComplete(ctx(), version);
    EXPECT_TRUE(done) << done.error().message();
    return done && *done;
  }
  void mark(std::string_view version) {
    base::Error err = store().reports().MarkMusicMainArtistBackfillComplete(ctx(), version);
    EXPECT_FALSE(err) << err.message();
  }
  // The key is spelled out here, so a changed marker constant makes these tests fail.
  std::vector<std::string> markerRows() {
    return rows("SELECT value FROM meta WHERE key='music_main_artist_backfill_version'");
  }
};

TEST_F(MusicMainArtistMarkerTest, MissingRowIsNotCompleteAndBlankVersionsWriteNothing) {
  EXPECT_FALSE(complete("main-artists-5"));
  mark("");
  // The last character is a no-break space, so trimming has to cover Unicode white space as well
  // as ASCII.
  mark(" \t\u00a0");
  EXPECT_TRUE(markerRows().empty());
  // A stored blank value does not make a blank version complete either.
  exec("INSERT INTO meta(key,value) VALUES('music_main_artist_backfill_version','')");
  // The blank version is refused before the row is read; a plain comparison would find "" equal to
  // the stored "".
  EXPECT_FALSE(complete(""));
  EXPECT_FALSE(complete("   "));
}

TEST_F(MusicMainArtistMarkerTest, VersionsAreTrimmedAndComparedExactly) {
  mark("  main-artists-5\n");
  EXPECT_THAT(markerRows(), ElementsAre("main-artists-5"));
  EXPECT_TRUE(complete("main-artists-5"));
  // U+3000 is the ideographic space, trimmed from the argument of the query just as when marking.
  EXPECT_TRUE(complete("\u3000main-artists-5 "));
  EXPECT_FALSE(complete("main-artists-4"));
  EXPECT_FALSE(complete("Main-Artists-5"));
}

TEST_F(MusicMainArtistMarkerTest, MarkingAgainReplacesTheVersion) {
  mark("main-artists-4");
  mark("main-artists-5");
  // Exactly one element shows that the second mark updated the row instead of adding another.
  EXPECT_THAT(markerRows(), ElementsAre("main-artists-5"));
  EXPECT_FALSE(complete("main-artists-4"));
  EXPECT_TRUE(complete("main-artists-5"));
}

}  // namespace
}  // namespace orvane::graph
