/*
 * Checks how a query for an album or an artist arrives at one row. The fixture writes the rows of
 * lookupRows into an index file and opens a Store on it; its tests call the store's lookups and
 * compare the answers. The winner follows from points: 60 for an equal artist key or 25 for a
 * contained one, up to 30 each for year and tracks, and 2 for a release with a master. The score,
 * the list split, a store without an index and the query plans are tested outside the fixture.
 */
#include "discogsds/lookups.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "discogsds/store.h"
#include "discogsds/testing/index_fixture.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds {
namespace {

using testing::IndexFile;
using testing::IndexRows;

// One index for every lookup case: each group of rows shows one decision
// of the matching.
IndexRows lookupRows() {
  // Rows compete when they share a title key or one that differs by its article, so a new row
  // under a title already used can change the winner of an existing case.
  IndexRows rows;
  auto release = [&](testing::ReleaseRow r) { rows.releases.push_back(std::move(r)); };
  // A full row, read back whole.
  release({.id = 10,
           .title = "Blue Train",
           .artist = "John Coltrane",
           .year = 1957,
           .tracks = 5,
           .masterID = 900,
           .country = "US",
           .label = "Blue Note",
           .catno = "BLP 1577",
           .genres = "Jazz",
           .styles = "Hard Bop;Modal"});
  // Years: 1979 is asked; 1981 is too far, 1980 is one off, no year is
  // neutral.
  release({.id = 101, .title = "Year Test", .artist = "Yarn", .year = 1981});
  // Asked for 1979, id 101 scores 0, this row 60 + 15 = 75 and id 103 only the 60 for its artist.
  release({.id = 102, .title = "Year Test", .artist = "Yarn", .year = 1980});
  release({.id = 103, .title = "Year Test", .artist = "Yarn", .year = 0});
  // The same without a row one year off: 111 is rejected, and 112 wins by its artist alone.
  release({.id = 111, .title = "Year Neutral", .artist = "Yarn", .year = 1981});
  release({.id = 112, .title = "Year Neutral", .artist = "Yarn", .year = 0});
  // Tracks: 26 are asked; 24 is too far, 25 one off, 0 neutral.
  release({.id = 121, .title = "Track Test", .artist = "Tally", .tracks = 24});
  release({.id = 122, .title = "Track Test", .artist = "Tally", .tracks = 0});
  // Asked for 26 tracks, this row scores 60 + 10 = 70 against 60 for id 122. Asked for 30 it is 5
  // off and rejected, which leaves 122.
  release({.id = 123, .title = "Track Test", .artist = "Tally", .tracks = 25});
  // Equal scores: the lower id; the master bonus breaks a tie.
  release({.id = 131, .title = "Twins", .artist = "Gemini"});
  release({.id = 132, .title = "Twins", .artist = "Gemini"});
  release({.id = 141, .title = "Bonus", .artist = "Gemini"});
  release({.id = 142, .title = "Bonus", .artist = "Gemini", .masterID = 7});
  // The artist key: equal beats contained.
  release({.id = 151, .title = "Credits", .artist = "Miles Davis Quintet"});
  // For "Miles Davis" this row scores 60 and id 151 only 25. "Davis Quintet" is contained in the
  // key of 151 alone, so there 25 points win.
  release({.id = 152, .title = "Credits", .artist = "Miles Davis"});
  // Article variants: the full key first, then without the article; a
  // master only when no release under either key fits.
  release({.id = 161, .title = "Wall", .artist = "Pink Floyd", .year = 1979});
  // Under "the wall" this row's artist does not fit, so the search goes on to "wall" and finds id
  // 161. Master 960 fits the full key, but masters come only after every title key has failed on
  // the releases.
  release({.id = 162, .title = "The Wall", .artist = "Roger Waters", .year = 1990});
  rows.masters.push_back({.id = 960, .title = "The Wall", .artist = "Pink Floyd", .year = 1979});
  release({.id = 171, .title = "The Division Bell", .artist = "Pink Floyd", .year = 1994});
  // Fits 1994 and 11 tracks in full, 60 + 30 + 30 = 120 points, yet "The Division Bell" still
  // gives id 171: scores are not compared across title keys, and the first key with a result ends
  // the search.
  release(
      {.id = 172, .title = "Division Bell", .artist = "Pink Floyd", .year = 1994, .tracks = 11});
  // Only a master fits.
  release({.id = 181, .title = "Kind of Blue", .artist = "Someone Else"});
  rows.masters.push_back({.id = 970,
                          .title = "Kind of Blue",
                          .artist = "Miles Davis",
                          .year = 1959,
                          .genres = "Jazz",
                          .styles = "Modal"});
  rows.masters.push_back(
      {.id = 971, .title = "Kind of Blue", .artist = "Miles Davis", .year = 1959});
  // More than 400 releases of one key: only the 400 lowest ids are read.
  for (int64_t i = 0; i < 450; ++i) {
    release({.id = 1000 + i, .title = "Greatest Hits", .artist = fmt::format("Filler {}", i)});
  }
  // The 450 rows just added have ids 1000 to 1449 and stand last, so size() - 450 is the position
  // of id 1000. The query reads ids 1000 to 1399: 1005 is seen, 1420 is not. Rows added between
  // the loop and these lines would shift both positions.
  rows.releases[rows.releases.size() - 450 + 5].artist = "Early Band";
  rows.releases[rows.releases.size() - 450 + 420].artist = "Late Band";
  // Artists: a shared key, the lower id without a profile.
  rows.artists = {
      {.id = 5, .name = "John Smith"},
      {.id = 9, .name = "JOHN SMITH", .realname = "Jonathan Smith", .profile = "Folk singer."},
      {.id = 12, .name = "Nico"},
      {.id = 13, .name = "NICO", .profile = ""},
  };
  return rows;
}

// A fresh index of lookupRows for each case (a small file, quickly made).
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(file_.error()) << file_.error().message();
    store_ = Store::Open(file_.path(), "");
    ASSERT_TRUE(store_->Ready());
  }

  // Declared before store_, so the store is destroyed first and the file outlives it.
  IndexFile file_{lookupRows()};
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(LookupTest, MatchReleaseReadsTheWholeRow) {
  // Case and the exclamation mark do not matter, as keys are compared. The fields checked below
  // come from the second query, by id, so a wrong column number in its reader shows up here.
  auto got = store_->MatchRelease(ctx_, "john coltrane", "Blue Train!", 1957, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, 10);
  EXPECT_EQ(got->MasterID, 900);
  EXPECT_EQ(got->Title, "Blue Train");
  EXPECT_EQ(got->Year, 1957);
  EXPECT_EQ(got->Country, "US");
  EXPECT_EQ(got->Artist, "John Coltrane");
  EXPECT_EQ(got->Label, "Blue Note");
  EXPECT_EQ(got->CatNo, "BLP 1577");
  EXPECT_EQ(got->Genres, std::vector<std::string>{"Jazz"});
  EXPECT_EQ(got->Styles, (std::vector<std::string>{"Hard Bop", "Modal"}));
  EXPECT_EQ(got->TrackCount, 5);
}

TEST_F(LookupTest, MatchRelease) {
  struct Case {
    std::string name;
    std::string artist;
    std::string title;
    int64_t year;
    int64_t tracks;
    int64_t wantID;        // the release, or 0 for a master or nothing
    int64_t wantMaster{};  // the master id of the answer
    bool found = true;
  };
  // An answer with ID 0 and a master id comes from the masters. Both queries for Kind of Blue get
  // there because the one release of that title has another artist; ids 970 and 971 then tie, and
  // the lower one wins.
  const std::vector<Case> cases = {
      {"a year one off beats a neutral one", "Yarn", "Year Test", 1979, 0, 102},
      {"a year two off is rejected", "Yarn", "Year Neutral", 1979, 0, 112},
      {"no year asked: the lowest id", "Yarn", "Year Test", 0, 0, 101},
      {"a negative year is not given", "Yarn", "Year Test", -5, 0, 101},
      {"tracks one off beat neutral ones", "Tally", "Track Test", 0, 26, 123},
      {"tracks asked, none fits but the neutral one", "Tally", "Track Test", 0, 30, 122},
      {"equal scores: the lower id", "Gemini", "Twins", 0, 0, 131},
      {"the master bonus", "Gemini", "Bonus", 0, 0, 142, 7},
      {"an equal artist key beats a contained one", "Miles Davis", "Credits", 0, 0, 152},
      {"a contained artist key is enough", "Davis Quintet", "Credits", 0, 0, 151},
      {"without the article before any master", "Pink Floyd", "The Wall", 1979, 0, 161},
      {"the full key first", "Pink Floyd", "The Division Bell", 1994, 11, 171},
      {"with the article added", "Pink Floyd", "Division Bell", 1994, 11, 172},
      {"a master when no release fits", "Miles Davis", "Kind of Blue", 1959, 0, 0, 970},
      {"a master with the article added", "Miles Davis", "The Kind of Blue", 0, 0, 0, 970},
      {"among the first 400 of a key", "Early Band", "Greatest Hits", 0, 0, 1005},
      {"past the first 400 of a key", "Late Band", "Greatest Hits", 0, 0, 0, 0, false},
      {"an artist that fits nothing", "Nobody", "Blue Train", 0, 0, 0, 0, false},
      {"a title of punctuation only", "John Coltrane", "?!...", 0, 0, 0, 0, false},
      {"a title of another script", "John Coltrane", "東京", 0, 0, 0, 0, false},
      {"an empty artist", "", "Blue Train", 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->MatchRelease(ctx_, c.artist, c.title, c.year, c.tracks);
    if (!c.found) {
      EXPECT_FALSE(got) << got->ID << " " << got->MasterID;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, c.wantID);
    EXPECT_EQ(got->MasterID, c.wantMaster);
  }
}

TEST_F(LookupTest, AMasterMatchHasNoReleaseFields) {
  // The 12 tracks asked for reject nothing, because masters are scored by artist and year alone.
  auto got = store_->MatchRelease(ctx_, "Miles Davis", "Kind of Blue", 0, 12);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, 0);
  EXPECT_EQ(got->MasterID, 970);
  EXPECT_EQ(got->Title, "Kind of Blue");
  EXPECT_EQ(got->Year, 1959);
  EXPECT_EQ(got->Artist, "Miles Davis");
  EXPECT_EQ(got->Genres, std::vector<std::string>{"Jazz"});
  EXPECT_EQ(got->Styles, std::vector<std::string>{"Modal"});
  EXPECT_EQ(got->Country, "");
  EXPECT_EQ(got->Label, "");
  EXPECT_EQ(got->CatNo, "");
  EXPECT_EQ(got->TrackCount, 0);
}

TEST_F(LookupTest, Artist) {
  // Ids 5 and 9 share this key; the profile outweighs the lower id. Id 5 can still be read by its
  // id, as checked below.
  auto smith = store_->Artist(ctx_, "John Smith");
  ASSERT_TRUE(smith);
  EXPECT_EQ(smith->ID, 9);  // the one with a profile
  EXPECT_EQ(smith->Name, "JOHN SMITH");
  EXPECT_EQ(smith->RealName, "Jonathan Smith");
  EXPECT_EQ(smith->Profile, "Folk singer.");
  auto nico = store_->Artist(ctx_, "nico");
  ASSERT_TRUE(nico);
  EXPECT_EQ(nico->ID, 12);  // no profile anywhere: the lowest id
  EXPECT_FALSE(store_->Artist(ctx_, "Nobody At All"));
  EXPECT_FALSE(store_->Artist(ctx_, "---"));

  auto byID = store_->ArtistByID(ctx_, 5);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Name, "John Smith");
  EXPECT_EQ(byID->Profile, "");
  // Id 6 lies in a gap between stored ids; 0 and negative ids are turned away before any query.
  EXPECT_FALSE(store_->ArtistByID(ctx_, 6));
  EXPECT_FALSE(store_->ArtistByID(ctx_, 0));
  EXPECT_FALSE(store_->ArtistByID(ctx_, -9));
}

TEST_F(LookupTest, CancelledLookupsFindNothing) {
  // With a live context these lookups would find ids 10, 9 and 5. A failed query gives the same
  // empty answer as no match, so a caller who must tell them apart has to look at the context.
  auto cancelable = base::WithCancel(ctx_);
  cancelable.cancel();
  EXPECT_FALSE(store_->MatchRelease(cancelable.ctx, "John Coltrane", "Blue Train", 0, 0));
  EXPECT_FALSE(store_->Artist(cancelable.ctx, "John Smith"));
  EXPECT_FALSE(store_->ArtistByID(cancelable.ctx, 5));
}

TEST(ArtistScore, Table) {
  struct Case {
    std::string want, have;
    int score;
  };
  // Containment counts in both directions and ignores word borders: "abc" in "abcd" gives 25.
  const std::vector<Case> cases = {
      {"", "", 0},
      {"abc", "", 0},
      {"", "abc", 0},
      {"miles davis", "miles davis", 60},
      {"ab", "abc", 0},  // two letters are too few to contain
      {"abc", "ab", 0},
      {"abc", "abcd", 25},
      {"beatles", "the beatles", 25},
      {"the beatles and friends", "beatles", 25},
      {"beatles", "stones", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artistScore(c.want, c.have), c.score) << c.want << " / " << c.have;
  }
}

TEST(SplitCSV, Table) {
  // Only ";" separates, so a genre with commas of its own stays one item.
  EXPECT_TRUE(splitCSV("").empty());
  EXPECT_EQ(splitCSV("Rock"), std::vector<std::string>{"Rock"});
  EXPECT_EQ(splitCSV("Rock;Pop;Folk, World, & Country"),
            (std::vector<std::string>{"Rock", "Pop", "Folk, World, & Country"}));
}

TEST(LookupWithoutIndexTest, NothingFound) {
  // Open returns a store even without an index file. It is not ready and its lookups find nothing,
  // so a caller need not ask Ready first.
  auto store = Store::Open("/nonexistent/discogs-lookups/discogs.db", "/nonexistent/discogs");
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(store->Ready());
  EXPECT_FALSE(store->MatchRelease(ctx, "John Coltrane", "Blue Train", 0, 0));
  EXPECT_FALSE(store->Artist(ctx, "John Smith"));
  EXPECT_FALSE(store->ArtistByID(ctx, 5));
}

// Each lookup is a key probe through its index: no table scan and no sort;
// the title matchers score from the norm index alone (a covering index).
// The index has no statistics (a build runs no ANALYZE), so the plan here
// is the plan on a full-size index.
TEST(LookupPlanTest, EachQueryUsesItsIndex) {
  IndexFile file(lookupRows());
  ASSERT_FALSE(file.error()) << file.error().message();

  // Fragments of SQLite's plan text. COVERING disappears once a match query reads a column that
  // its norm index lacks, so a score that needs a new column fails here until the index holds it
  // too.
  const std::map<std::string, std::string> want = {
      {"matchReleases", "COVERING INDEX idx_releases_norm"},
      {"releaseByID", "INTEGER PRIMARY KEY"},
      {"matchMasters", "COVERING INDEX idx_masters_norm"},
      {"masterByID", "INTEGER PRIMARY KEY"},
      {"artistByNorm", "idx_artists_norm"},
      {"artistByID", "INTEGER PRIMARY KEY"},
  };
  const std::vector<LookupQueryText> queries = discogsLookupStatements();
  ASSERT_EQ(queries.size(), want.size());
  for (const LookupQueryText& q : queries) {
    SCOPED_TRACE(q.name);
    const std::string plan = dumpingest::testing::QueryPlan(file.path(), q.sql, q.args);
    SCOPED_TRACE(plan);
    ASSERT_TRUE(want.count(q.name));
    EXPECT_NE(plan.find(want.at(q.name)), std::string::npos);
    // The index name alone proves too little, since SQLite also prints it when it walks a whole
    // index. SCAN marks that case, TEMP B-TREE a separate sort.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::discogsds
