// The release-side lookups on small indexes written from rows or built
// from archives packed at run time.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dumpingest/testing/index_testing.h"
#include "mbds/lookups.h"
#include "mbds/store.h"
#include "mbds/testing/index_fixture.h"
#include "mbds/testing/index_writer.h"

namespace orvane::mbds {
namespace {

using dumpingest::testing::ScratchDir;
using testing::ReleaseGroupRow;
using testing::ReleaseRow;
using testing::TestMBID;

std::string G(int n) { return TestMBID(2, n); }
std::string R(int n) { return TestMBID(3, n); }
std::string AR(int n) { return TestMBID(1, n); }

std::string creditsOf(const std::vector<std::pair<std::string, std::string>>& artists) {
  std::string out = "[";
  for (size_t i = 0; i < artists.size(); ++i) {
    if (i > 0) out += ",";
    out += fmt::format(R"({{"mbid":"{}","name":"{}"}})", artists[i].first, artists[i].second);
  }
  return out + "]";
}

// Tracks 1..n of a release on disc 1, titled "Song i" unless renamed.
void addTracks(testing::IndexRows& rows, const std::string& release, int n,
               const std::vector<int>& renamed = {}, int64_t lengthMs = 0) {
  for (int i = 1; i <= n; ++i) {
    const bool other = std::find(renamed.begin(), renamed.end(), i) != renamed.end();
    rows.tracks.push_back(Track{release, 1, i, (other ? "Other " : "Song ") + std::to_string(i),
                                lengthMs ? lengthMs + i : 0, TestMBID(4, i)});
  }
}

std::vector<TrackHint> hintsOf(int n, int64_t lengthMs = 0) {
  std::vector<TrackHint> hints;
  for (int i = 1; i <= n; ++i) {
    hints.push_back(TrackHint{1, i, "Song " + std::to_string(i), lengthMs ? lengthMs + i : 0});
  }
  return hints;
}

class ReleaseLookups : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(const testing::IndexRows& rows) {
    const std::string path = dir_.file("mb" + std::to_string(++files_) + ".db");
    EXPECT_FALSE(testing::WriteIndex(path, rows));
    return Store::Open(path, dir_.file("dumps"));
  }
  const base::Context ctx_ = base::Context::Background();
  ScratchDir dir_;
  int files_ = 0;
};

// What a match found: "<group mbid>/<release mbid>", "-" for none.
std::string foundOf(const std::optional<ReleaseGroup>& g) {
  if (!g) return "-";
  return g->MBID + "/" + (g->Release ? g->Release->MBID : "");
}

TEST_F(ReleaseLookups, MatchThroughReleaseReadsTheGroup) {
  testing::IndexRows rows;
  rows.releaseGroups = {{G(1), "Melody A.M.", "Röyksopp", 2001, "2001-09-03", "Album",
                         "electronic;ambient", creditsOf({{AR(1), "Röyksopp"}})}};
  rows.releases = {
      {R(1), G(1), "Melody A.M.", "Röyksopp", 2001, "GB", 12, "Wall of Sound", "WALLCD027"}};
  auto store = open(rows);
  auto got = store->MatchReleaseGroup(ctx_, "Royksopp", "melody a m", 2001, 12);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MBID, G(1));
  EXPECT_EQ(got->FirstReleaseDate, "2001-09-03");
  EXPECT_EQ(got->PrimaryType, "Album");
  EXPECT_EQ(got->Genres, (std::vector<std::string>{"electronic", "ambient"}));
  EXPECT_EQ(got->ArtistCredits, (std::vector<ArtistCredit>{{AR(1), "Röyksopp", "", ""}}));
  ASSERT_TRUE(got->Release);
  EXPECT_EQ(*got->Release, (Release{R(1), G(1), "Melody A.M.", "Röyksopp", 2001, "GB", 12,
                                    "Wall of Sound", "WALLCD027"}));
  for (std::string_view title : {"", "  ", "!!!"}) {
    SCOPED_TRACE(title);
    EXPECT_FALSE(store->MatchReleaseGroup(ctx_, "Royksopp", title, 2001, 12));
  }
  // The group's own readers.
  auto byID = store->ReleaseGroupByMBID(ctx_, " " + G(1) + " ");
  ASSERT_TRUE(byID);
  EXPECT_FALSE(byID->Release);
  EXPECT_EQ(byID->ArtistCredits, got->ArtistCredits);
  for (std::string padded : {R(1), "  " + R(1) + "  ", std::string("\0\0", 2) + R(1) + " "}) {
    SCOPED_TRACE(padded);
    auto byRelease = store->ReleaseGroupByReleaseMBID(ctx_, padded);
    ASSERT_TRUE(byRelease);
    EXPECT_EQ(byRelease->MBID, G(1));
    EXPECT_EQ(byRelease->Release, got->Release);
  }
}

// Scoring, stages and ties on one title, "Album X": each case names the
// releases of the index (by number) and the album.
TEST_F(ReleaseLookups, MatchTable) {
  struct Case {
    std::string name;
    std::vector<ReleaseRow> releases;
    std::string artist;
    int64_t year;
    int64_t tracks;
    int hints;  // titled positioned hints "Song 1".."Song n"
    std::string want;
  };
  const std::string title = "Album X";
  auto rel = [&](int n, int g, std::string artist, int64_t year, int64_t count) {
    return ReleaseRow{R(n), g ? G(g) : "", title, std::move(artist), year, "", count, "", ""};
  };
  // Group 9 is credited to "Wanted" and has no release of the title.
  const std::vector<Case> cases = {
      {"exact", {rel(1, 1, "Wanted", 2000, 9)}, "Wanted", 2000, 9, 0, G(1) + "/" + R(1)},
      {"year two apart is skipped: group stage",
       {rel(1, 1, "Wanted", 2002, 9)},
       "Wanted",
       2000,
       9,
       0,
       G(9) + "/"},
      {"year two apart, strong hints: by tracks",
       {rel(1, 1, "Other", 2002, 9)},
       "Wanted",
       2000,
       9,
       5,
       G(1) + "/" + R(1)},
      {"another artist, no hints: group stage",
       {rel(1, 1, "Other", 2000, 9)},
       "Wanted",
       2000,
       9,
       0,
       G(9) + "/"},
      {"another artist, 2 hints: group stage",
       {rel(1, 1, "Other", 2000, 9)},
       "Wanted",
       2000,
       9,
       2,
       G(9) + "/"},
      {"another artist, 3 hints: nothing",
       {rel(1, 1, "Other", 2000, 9)},
       "Wanted",
       2000,
       9,
       3,
       "-"},
      {"another artist, 4 hints: nothing",
       {rel(1, 1, "Other", 2000, 9)},
       "Wanted",
       2000,
       9,
       4,
       "-"},
      {"another artist, 5 hints: by tracks",
       {rel(1, 1, "Other", 2000, 9)},
       "Wanted",
       2000,
       9,
       5,
       G(1) + "/" + R(1)},
      {"no artist, no hints", {rel(1, 1, "Other", 2000, 9)}, "", 2000, 9, 0, "-"},
      {"no artist, 4 hints", {rel(1, 1, "Other", 2000, 9)}, "", 2000, 9, 4, "-"},
      {"no artist, 5 hints", {rel(1, 1, "Other", 2000, 9)}, "", 2000, 9, 5, G(1) + "/" + R(1)},
      {"14 tracks for 9, 2 hints: skipped",
       {rel(1, 1, "Wanted", 2000, 14)},
       "Wanted",
       2000,
       9,
       2,
       G(9) + "/"},
      {"14 tracks for 9, 9 hints: kept",
       {rel(1, 1, "Wanted", 2000, 14)},
       "Wanted",
       2000,
       9,
       9,
       G(1) + "/" + R(1)},
      {"8 tracks for 9 hints: cannot hold them",
       {rel(1, 1, "Wanted", 2000, 7)},
       "Wanted",
       2000,
       9,
       9,
       "-"},
      {"same group, equal scores: the first",
       {rel(2, 1, "Wanted", 2000, 9), rel(1, 1, "Wanted", 2000, 9)},
       "Wanted",
       2000,
       9,
       0,
       G(1) + "/" + R(1)},
      {"other groups, equal scores: none",
       {rel(1, 1, "Wanted", 2000, 9), rel(2, 2, "Wanted", 2000, 9)},
       "Wanted",
       2000,
       9,
       3,
       "-"},
      {"other groups, a higher score wins",
       {rel(1, 1, "Wanted", 2001, 9), rel(2, 2, "Wanted", 2000, 9)},
       "Wanted",
       2000,
       9,
       0,
       G(2) + "/" + R(2)},
      {"a contained artist scores less",
       {rel(1, 1, "The Wanted Band", 2000, 9), rel(2, 2, "Wanted", 2000, 9)},
       "Wanted",
       2000,
       9,
       0,
       G(2) + "/" + R(2)},
      {"group not in the index", {rel(1, 5, "Wanted", 2000, 9)}, "Wanted", 2000, 9, 0, "/" + R(1)},
      {"release without group", {rel(1, 0, "Wanted", 2000, 9)}, "Wanted", 2000, 9, 0, "/" + R(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::IndexRows rows;
    rows.releaseGroups = {{G(1), title, "Wanted", 2000, "2000", "Album", "", "[]"},
                          {G(2), title, "Wanted", 2000, "2000", "Album", "", "[]"},
                          {G(9), title, "Wanted", 2000, "2000", "Album", "", "[]"}};
    // Groups 1 and 2 are only found through their releases here.
    rows.releaseGroups[0].artist = rows.releaseGroups[1].artist = "Someone Else";
    rows.releases = c.releases;
    for (const ReleaseRow& r : c.releases) addTracks(rows, r.mbid, static_cast<int>(r.trackCount));
    auto store = open(rows);
    auto got = c.hints ? store->MatchReleaseGroupWithTracks(ctx_, c.artist, title, c.year, c.tracks,
                                                            hintsOf(c.hints))
                       : store->MatchReleaseGroup(ctx_, c.artist, title, c.year, c.tracks);
    EXPECT_EQ(foundOf(got), c.want);
    if (got && got->MBID.empty()) {
      // A group made from the release.
      EXPECT_EQ(got->Title, title);
      EXPECT_EQ(got->Artist, "Wanted");
      EXPECT_EQ(got->FirstYear, 2000);
      EXPECT_TRUE(got->ArtistCredits.empty());
    }
  }
}

// The track-only match refuses a runner-up of another group within 90 %:
// 17 hints; the best agrees on all 17 (17 + 68 + 15 for a year one apart
// = 100), the runner-up on 14 (17 + 56 + 15 + 2 for its group = 90).
TEST_F(ReleaseLookups, TrackOnlyRunnerUp) {
  for (bool bestHasGroup : {false, true}) {
    SCOPED_TRACE(bestHasGroup);
    testing::IndexRows rows;
    rows.releases = {{R(1), bestHasGroup ? G(1) : "", "Tracks", "A", 2001, "", 0, "", ""},
                     {R(2), G(2), "Tracks", "B", 2001, "", 0, "", ""}};
    addTracks(rows, R(1), 17);
    addTracks(rows, R(2), 17, {1, 2, 3});
    auto store = open(rows);
    auto got = store->MatchReleaseGroupWithTracks(ctx_, "", "Tracks", 2000, 0, hintsOf(17));
    // 900 is not below 900; with its group's 2 the best has 102 (918).
    EXPECT_EQ(foundOf(got), bestHasGroup ? "/" + R(1) : "-");
  }
}

TEST_F(ReleaseLookups, GroupStageAmbiguityAndAlbumBonus) {
  testing::IndexRows rows;
  rows.releaseGroups = {{G(1), "Hits", "Band", 1990, "", "Single", "", "[]"},
                        {G(2), "Hits", "Band", 1990, "", "album", "", "[]"},
                        {G(3), "Tie", "Band", 1990, "", "Album", "", "[]"},
                        {G(4), "Tie", "Band", 1990, "", "Album", "", "[]"}};
  auto store = open(rows);
  EXPECT_EQ(foundOf(store->MatchReleaseGroup(ctx_, "Band", "Hits", 1990, 0)), G(2) + "/");
  EXPECT_EQ(foundOf(store->MatchReleaseGroup(ctx_, "Band", "Tie", 1990, 0)), "-");
  EXPECT_EQ(foundOf(store->MatchReleaseGroup(ctx_, "Band", "The Hits", 1990, 0)), G(2) + "/");
  EXPECT_EQ(foundOf(store->MatchReleaseGroup(ctx_, "Band", "Hits", 1993, 0)), "-");
}

TEST_F(ReleaseLookups, CreditsByTracks) {
  // Releases 1 and 2 of "Songs" agree with the hints by length and title;
  // their groups are credited as given per case.
  struct Case {
    std::string name;
    std::string credits1, credits2;
    std::vector<TrackHint> hints;
    bool found;
  };
  const std::string ab = creditsOf({{AR(1), "A"}, {AR(2), "B"}});
  const std::string ba = creditsOf({{AR(2), "B"}, {AR(1), "A"}});
  const std::string c = creditsOf({{AR(3), "C"}});
  const std::string namesOnly = creditsOf({{"", "A"}, {"", "B"}});
  const std::vector<Case> cases = {
      {"same artists in another order", ab, ba, hintsOf(3, 200000), true},
      {"different artists", ab, c, hintsOf(3, 200000), false},
      {"names only, alike", namesOnly, R"([{"mbid":"","name":"b"},{"mbid":"","name":"A!"}])",
       hintsOf(3, 200000), true},
      {"no lengths", ab, ab, hintsOf(3), false},
      {"second group without credits", ab, "[]", hintsOf(3, 200000), true},
      {"unreadable credits count as none", ab, "{", hintsOf(3, 200000), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::IndexRows rows;
    rows.releaseGroups = {{G(1), "Songs", "x", 2000, "", "Album", "", k.credits1},
                          {G(2), "Songs", "y", 2000, "", "Album", "", k.credits2}};
    rows.releases = {{R(1), G(1), "Songs", "x", 2000, "", 3, "", ""},
                     {R(2), G(2), "Songs", "y", 2001, "", 3, "", ""},
                     // Too far in time, and a release without a group.
                     {R(3), G(3), "Songs", "z", 2005, "", 3, "", ""},
                     {R(4), "", "Songs", "z", 2000, "", 3, "", ""}};
    for (int r = 1; r <= 4; ++r) addTracks(rows, R(r), 3, {}, 200000);
    auto store = open(rows);
    auto got = store->MatchArtistCreditsByTracks(ctx_, "Songs", 2000, k.hints);
    ASSERT_EQ(got.has_value(), k.found);
    if (got) {
      std::vector<ArtistCredit> want;
      EXPECT_EQ(artistCreditIdentity(*got), artistCreditIdentity([&] {
                  std::vector<ArtistCredit> first;
                  auto parsed = base::ParseJson(k.credits1);
                  for (const auto& v : parsed->get_array()) {
                    ArtistCredit a;
                    EXPECT_FALSE(ReadJSON(v, a));
                    first.push_back(a);
                  }
                  return first;
                }()));
    }
  }
}

TEST_F(ReleaseLookups, ArtistReleaseGroupsAndTracks) {
  testing::IndexRows rows;
  rows.releaseGroups = {{G(1), "Old", "Band", 1990, "1990", "Album", "rock", "[]"},
                        {G(2), "Undated", "Band", 0, "", "Album", "", "[]"},
                        {G(3), "New B", "Band", 2010, "2010", "Album", "", "[]"},
                        {G(4), "New A", "Band", 2010, "2010", "EP", "", "[]"},
                        {"g-not-uuid", "Broken", "Band", 2020, "", "", "", "[]"},
                        {G(5), "Other's", "Another Band", 2015, "", "", "", "[]"}};
  // The representative release of group 1: with a country before without,
  // then the earliest year (0 first), most tracks, lowest identifier.
  rows.releases = {{R(1), G(1), "Old", "Band", 1989, "", 20, "", ""},
                   {R(2), G(1), "Old", "Band", 1992, "US", 10, "", ""},
                   {R(3), G(1), "Old", "Band", 0, "DE", 8, "L", "C1"},
                   {R(4), G(1), "Old", "Band", 0, "GB", 12, "L", "C2"},
                   {R(6), G(3), "New B", "Band", 2010, "", 5, "", ""}};
  rows.tracks = {{R(4), 2, 1, "Disc two", 1000, TestMBID(4, 21)},
                 {R(4), 1, 2, "Second", 1000, TestMBID(4, 12)},
                 {R(4), 1, 1, "First", 1000, TestMBID(4, 11)},
                 {R(4), 1, 3, "No recording", 1000, ""},
                 {R(4), 1, 4, "Bad recording", 1000, "rec-1"}};
  auto store = open(rows);
  std::vector<std::string> got;
  for (const ReleaseGroup& g : store->ArtistReleaseGroups(ctx_, "BAND")) {
    got.push_back(g.MBID + "/" + (g.Release ? g.Release->MBID : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{G(4) + "/", G(3) + "/" + R(6), G(1) + "/" + R(4),
                                           G(2) + "/"}));
  EXPECT_TRUE(store->ArtistReleaseGroups(ctx_, "").empty());
  EXPECT_TRUE(store->ArtistReleaseGroups(ctx_, "Nobody").empty());

  std::vector<std::string> tracks;
  for (const Track& t : store->ReleaseTracks(ctx_, " " + R(4))) {
    EXPECT_EQ(t.ReleaseMBID, R(4));
    tracks.push_back(fmt::format("{}.{} {}", t.Disc, t.Pos, t.Title));
  }
  EXPECT_EQ(tracks, (std::vector<std::string>{"1.1 First", "1.2 Second", "2.1 Disc two"}));
  EXPECT_TRUE(store->ReleaseTracks(ctx_, "").empty());
  EXPECT_TRUE(store->ReleaseTracks(ctx_, R(99)).empty());
}

// Each step of the representative release's preference decides one
// group, and two groups of the same year and title come by identifier;
// an index with the artist and release-group indexes of earlier builds,
// on which the listing sorts instead, answers alike.
TEST_F(ReleaseLookups, ArtistReleaseGroupsOnCurrentAndEarlierIndexes) {
  testing::IndexRows rows;
  rows.releaseGroups = {{G(2), "Same", "Band", 2000, "", "Album", "", "[]"},
                        {G(1), "Same", "Band", 2000, "", "Album", "", "[]"},
                        {G(3), "Third", "Band", 1990, "", "Album", "", "[]"},
                        {G(4), "Fourth", "Band", 1980, "", "Album", "", "[]"},
                        {G(5), "Undated", "Band", 0, "", "Album", "", "[]"}};
  rows.releases = {// A country before an earlier year.
                   {R(11), G(1), "Same", "Band", 1999, "", 30, "", ""},
                   {R(12), G(1), "Same (GB)", "Band A", 2001, "GB", 9, "Lbl", "CAT-12"},
                   // Among those with a country, the year not given first.
                   {R(21), G(2), "Same", "Band", 2000, "US", 10, "", ""},
                   {R(22), G(2), "Same", "Band", 0, "DE", 10, "", ""},
                   // Then the most tracks.
                   {R(31), G(3), "Third", "Band", 1990, "GB", 10, "", ""},
                   {R(32), G(3), "Third", "Band", 1990, "GB", 12, "", ""},
                   // Then the lowest identifier.
                   {R(42), G(4), "Fourth", "Band", 1980, "GB", 10, "", ""},
                   {R(41), G(4), "Fourth", "Band", 1980, "GB", 10, "", ""}};
  const std::string path = dir_.file("current.db");
  ASSERT_FALSE(testing::WriteIndex(path, rows));
  const std::string earlier = dir_.file("earlier.db");
  std::filesystem::copy_file(path, earlier);
  {
    base::sqlite::ConnOptions opts;
    opts.filename = earlier;
    auto db = base::sqlite::Conn::Open(opts);
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->ExecScript(
        ctx_,
        "DROP INDEX idx_mb_rg_artist; DROP INDEX idx_mb_releases_rg;"
        " CREATE INDEX idx_mb_rg_artist ON release_groups(artist_norm, first_year DESC, title);"
        " CREATE INDEX idx_mb_releases_rg ON releases(rg_mbid);"));
  }
  for (const std::string& file : {path, earlier}) {
    SCOPED_TRACE(file);
    auto store = Store::Open(file, dir_.file("dumps"));
    const std::vector<ReleaseGroup> groups = store->ArtistReleaseGroups(ctx_, "Band");
    std::vector<std::string> got;
    for (const ReleaseGroup& g : groups) got.push_back(foundOf(g));
    EXPECT_EQ(got, (std::vector<std::string>{G(1) + "/" + R(12), G(2) + "/" + R(22),
                                             G(3) + "/" + R(32), G(4) + "/" + R(41), G(5) + "/"}));
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups[0].Release, (Release{.MBID = R(12),
                                          .RGMBID = G(1),
                                          .Title = "Same (GB)",
                                          .Artist = "Band A",
                                          .Year = 2001,
                                          .Country = "GB",
                                          .TrackCount = 9,
                                          .Label = "Lbl",
                                          .CatNo = "CAT-12"}));
    ASSERT_FALSE(store->Close());
  }
}

TEST_F(ReleaseLookups, IdentifiersOnlyInUUIDShape) {
  testing::IndexRows rows;
  rows.releaseGroups = {
      {"g1", "Broken", "Band", 2000, "", "Album", "", "[]"},
      {G(1), "Fine", "Band", 2000, "", "Album", "",
       R"([{"mbid":"a1","name":"Band"},{"mbid":"00000001-0000-4000-8000-00000000000A","name":"X"}])"}};
  rows.releases = {{"r1", "g1", "Broken", "Band", 2000, "", 5, "", ""},
                   {R(1), "g1", "Odd", "Band", 2000, "", 1, "", ""}};
  addTracks(rows, "r1", 5, {}, 1000);
  auto store = open(rows);
  // The matchers by tracks do not take the release whose identifier is
  // not a UUID, and a group of that kind is not listed.
  EXPECT_FALSE(store->MatchReleaseGroupWithTracks(ctx_, "", "Broken", 0, 0, hintsOf(5)));
  EXPECT_FALSE(store->MatchArtistCreditsByTracks(ctx_, "Broken", 0, hintsOf(5, 1000)));
  ASSERT_EQ(store->ArtistReleaseGroups(ctx_, "Band").size(), 1u);
  EXPECT_EQ(store->ArtistReleaseGroups(ctx_, "Band")[0].MBID, G(1));
  EXPECT_FALSE(store->ReleaseGroupByMBID(ctx_, "g1"));
  EXPECT_FALSE(store->MatchReleaseGroup(ctx_, "Band", "Broken", 2000, 0));
  EXPECT_FALSE(store->ReleaseGroupByReleaseMBID(ctx_, "r1"));
  // A release whose group identifier is not a UUID has no group.
  EXPECT_FALSE(store->ReleaseGroupByReleaseMBID(ctx_, R(1)));
  EXPECT_EQ(foundOf(store->MatchReleaseGroup(ctx_, "Band", "Odd", 2000, 0)), "/" + R(1));
  auto fine = store->ReleaseGroupByMBID(ctx_, G(1));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->ArtistCredits,
            (std::vector<ArtistCredit>{{"", "Band", "", ""},
                                       {"00000001-0000-4000-8000-00000000000a", "X", "", ""}}));
}

TEST(ReleaseLookupsWithoutIndex, NothingFound) {
  ScratchDir dir;
  const base::Context ctx = base::Context::Background();
  testing::IndexRows rows;
  rows.releaseGroups = {{G(1), "Hits", "Band", 1990, "", "Album", "", "[]"}};
  rows.releases = {{R(1), G(1), "Hits", "Band", 1990, "", 3, "", ""}};
  addTracks(rows, R(1), 3, {}, 1000);
  ASSERT_FALSE(testing::WriteIndex(dir.file("whole.db"), rows));
  const std::string whole = dumpingest::testing::ReadFile(dir.file("whole.db"));
  dumpingest::testing::WriteFile(dir.file("garbage.db"), std::string(8192, 'x'));
  dumpingest::testing::WriteFile(dir.file("cut.db"), whole.substr(0, whole.size() / 2));
  testing::WriteRandomFile(dir.file("random.db"), false);
  testing::WriteRandomFile(dir.file("header.db"), true);
  for (const char* name : {"missing.db", "garbage.db", "random.db", "header.db", "cut.db"}) {
    SCOPED_TRACE(name);
    auto store = Store::Open(dir.file(name), dir.file("dumps"));
    EXPECT_FALSE(store->MatchReleaseGroup(ctx, "Band", "Hits", 1990, 3));
    EXPECT_FALSE(store->MatchReleaseGroupWithTracks(ctx, "", "Hits", 0, 3, hintsOf(5)));
    EXPECT_FALSE(store->MatchArtistCreditsByTracks(ctx, "Hits", 0, hintsOf(3, 1000)));
    EXPECT_FALSE(store->ReleaseGroupByMBID(ctx, G(1)));
    EXPECT_FALSE(store->ReleaseGroupByReleaseMBID(ctx, R(1)));
    EXPECT_TRUE(store->ArtistReleaseGroups(ctx, "Band").empty());
    EXPECT_TRUE(store->ReleaseTracks(ctx, R(1)).empty());
  }
}

// No lookup scans a table or sorts (the index has no statistics, as a
// build runs no ANALYZE), on a full build and on the layouts of
// upgraded indexes: artistReleaseGroups takes its groups in order from
// the artist index and each representative release from the releases'
// group index.
TEST(LookupPlan, NoScansNoSorts) {
  ScratchDir dir;
  ASSERT_FALSE(testing::WriteIndex(dir.file("mb.db"), testing::IndexRows{}));
  // The side tables an upgrade adds, beside the columns (the plans do not
  // depend on which of the two holds the values).
  {
    base::sqlite::ConnOptions opts;
    opts.filename = dir.file("mb.db");
    auto db = base::sqlite::Conn::Open(opts);
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->ExecScript(
        base::Context::Background(),
        std::string(kArtistCreditsTableSQL) + std::string(kFirstReleaseDatesTableSQL)));
  }
  const std::vector<ReleaseGroupLayout> layouts = {{true, true, false, false},
                                                   {false, true, true, false},
                                                   {false, false, true, true},
                                                   {false, false, false, false}};
  for (const ReleaseGroupLayout& layout : layouts) {
    for (const LookupQueryText& q : mbLookupStatements(layout, true)) {
      SCOPED_TRACE(q.name + ": " + q.sql);
      const std::string plan = dumpingest::testing::QueryPlan(dir.file("mb.db"), q.sql, q.args);
      SCOPED_TRACE(plan);
      std::string rest = plan;
      // Reading a subquery's own rows is no table scan.
      for (size_t at; (at = rest.find("SCAN (subquery-")) != std::string::npos;) {
        rest.erase(at, std::string_view("SCAN (subquery-").size());
      }
      EXPECT_EQ(rest.find("SCAN"), std::string::npos);
      EXPECT_EQ(rest.find("TEMP B-TREE"), std::string::npos);
    }
  }
}

// Dumps with UUID identifiers: two release groups and their releases.
testing::DumpLines uuidDumps() {
  auto credit = [](const std::string& id, const std::string& name) {
    return fmt::format(R"([{{"name":"{}","joinphrase":"","artist":{{"id":"{}","name":"{}"}}}}])",
                       name, id, name);
  };
  auto release = [&](const std::string& id, const std::string& group, const std::string& title,
                     const std::string& date, const std::string& artistID,
                     const std::string& artist) {
    std::string tracks;
    for (int t = 1; t <= 5; ++t) {
      if (t > 1) tracks += ",";
      tracks += fmt::format(
          R"({{"title":"Song {}","position":{},"length":{},"recording":{{"id":"{}","title":"Song {}"}}}})",
          t, t, 200000 + t, TestMBID(4, t), t);
    }
    return fmt::format(
        R"({{"id":"{}","title":"{}","date":"{}","country":"GB","release-group":{{"id":"{}"}},)"
        R"("artist-credit":{},"media":[{{"position":1,"track-count":5,"tracks":[{}]}}]}})",
        id, title, date, group, credit(artistID, artist), tracks);
  };
  return {
      {"artist",
       {fmt::format(R"({{"id":"{}","name":"Band","sort-name":"Band",)"
                    R"("aliases":[{{"name":"The Band","sort-name":"Band, The"}}]}})",
                    AR(1)),
        fmt::format(R"({{"id":"{}","name":"Solo","sort-name":"Solo"}})", AR(2))}},
      {"label", {R"({"id":"l1","name":"Label"})"}},
      {"release-group",
       {fmt::format(R"({{"id":"{}","title":"First","primary-type":"Album",)"
                    R"("first-release-date":"1999-05-01","artist-credit":{}}})",
                    G(1), credit(AR(1), "Band")),
        fmt::format(R"({{"id":"{}","title":"Second","primary-type":"Album",)"
                    R"("first-release-date":"2004-11","artist-credit":{}}})",
                    G(2), credit(AR(2), "Solo"))}},
      {"release",
       {release(R(1), G(1), "First", "1999-05-01", AR(1), "Band"),
        release(R(2), G(1), "First", "2000", AR(1), "Band"),
        release(R(3), G(2), "Second", "2004-11-02", AR(2), "Solo")}},
  };
}

// What the lookups answer of uuidDumps, as text.
std::vector<std::string> answers(Store& store) {
  const base::Context ctx = base::Context::Background();
  std::vector<std::string> out;
  auto describe = [](const std::optional<ReleaseGroup>& g) {
    if (!g) return std::string("-");
    std::string s = fmt::format("{}|{}|{}|{}|{}", g->MBID, g->Title, g->FirstYear,
                                g->FirstReleaseDate, g->PrimaryType);
    for (const ArtistCredit& c : g->ArtistCredits) s += "|" + c.MBID + ":" + c.Name;
    if (g->Release) s += "|release " + g->Release->MBID;
    return s;
  };
  out.push_back(describe(store.ReleaseGroupByMBID(ctx, G(1))));
  out.push_back(describe(store.ReleaseGroupByMBID(ctx, G(2))));
  out.push_back(describe(store.ReleaseGroupByReleaseMBID(ctx, R(3))));
  out.push_back(describe(store.MatchReleaseGroup(ctx, "Band", "First", 1999, 5)));
  out.push_back(describe(store.MatchReleaseGroup(ctx, "Solo", "Second", 0, 0)));
  out.push_back(
      describe(store.MatchReleaseGroupWithTracks(ctx, "", "First", 1999, 5, hintsOf(5, 200000))));
  auto credits = store.MatchArtistCreditsByTracks(ctx, "Second", 2004, hintsOf(5, 200000));
  out.push_back(credits ? artistCreditIdentity(*credits) : "-");
  for (const ReleaseGroup& g : store.ArtistReleaseGroups(ctx, "Band")) out.push_back(describe(g));
  out.push_back(std::to_string(store.ReleaseTracks(ctx, R(1)).size()));
  return out;
}

// An index upgraded in place answers as a full build of the same dumps;
// the store picks up the new layout after the upgrade swaps it in. Two
// builds with parallel workers answer alike.
TEST(ReleaseLookupsOnBuilds, UpgradedAndRebuiltIndexesAnswerAlike) {
  ScratchDir dir;
  const std::string dumps = dir.file("dumps");
  ASSERT_FALSE(testing::WriteDumps(dumps, uuidDumps()));
  StoreOptions opts;
  opts.tools = testing::SystemTools();
  opts.workers = 4;
  const base::Context ctx = base::Context::Background();
  auto full = Store::Open(dir.file("full.db"), dumps, opts);
  ASSERT_FALSE(full->RefreshFromLocal(ctx));
  const std::vector<std::string> want = answers(*full);
  ASSERT_EQ(want[0], fmt::format("{}|First|1999|1999-05-01|Album|{}:Band", G(1), AR(1)));
  EXPECT_EQ(want[3], want[0] + "|release " + R(1));
  EXPECT_EQ(want[5], want[0] + "|release " + R(1));

  auto again = Store::Open(dir.file("again.db"), dumps, opts);
  ASSERT_FALSE(again->RefreshFromLocal(ctx));
  EXPECT_EQ(answers(*again), want);

  for (std::string_view schema : {"5", "3"}) {
    SCOPED_TRACE(schema);
    const std::string path = dir.file("old" + std::string(schema) + ".db");
    std::filesystem::copy_file(dir.file("full.db"), path);
    ASSERT_FALSE(testing::Downgrade(path, schema));
    auto old = Store::Open(path, dumps, opts);
    // Before the upgrade the index has no first release dates to give.
    const std::optional<ReleaseGroup> before = old->ReleaseGroupByMBID(ctx, G(1));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->FirstReleaseDate, "");
    EXPECT_EQ(before->ArtistCredits.empty(), schema == "3");
    ASSERT_FALSE(old->RefreshFromLocal(ctx));
    ASSERT_EQ(old->Status().schema, "6");
    EXPECT_EQ(answers(*old), want);
  }
}

// Positions 1..n in an order that is not theirs (37 shares no factor with
// the counts used), so that the dump lines do not come in identifier order.
std::vector<int> shuffled(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i * 37 % n + 1);
  return out;
}

// Dumps whose keys are shared by many rows, written out of identifier
// order and large enough to be parsed in several chunks: 600 filler
// artists between six named
// "Echo" (A(3) the first with genres and an area), A(7) "Mirror" with the
// aliases "Echo" and "Echo Band", ten bands A(11..20); 220 release groups
// and 450 releases titled "Live" (more than the matchers read of a key),
// release r in group (r - 1) % 220 + 1 of band (g - 1) % 10, with its
// group's track titles; three groups "The Live" of A(21) "Solo Act"
// without releases.
constexpr int kLiveGroups = 220;
constexpr int kLiveReleases = 450;
int groupOfRelease(int r) { return (r - 1) % kLiveGroups + 1; }
int bandOfGroup(int g) { return (g - 1) % 10; }
int yearOfGroup(int g) { return 1990 + g % 7; }
std::string bandName(int b) { return "Band " + std::to_string(b); }

testing::DumpLines crowdedDumps() {
  auto credit = [](const std::string& id, const std::string& name) {
    return fmt::format(R"([{{"name":"{}","joinphrase":"","artist":{{"id":"{}","name":"{}"}}}}])",
                       name, id, name);
  };
  testing::DumpLines d;
  struct Echo {
    int n;
    bool genres, area;
  };
  // Filler artists between the ones looked up make the artist dump large
  // enough for several chunks too.
  const std::string padding(400, 'p');
  int filler = 0;
  auto fillers = [&](int n) {
    for (int i = 0; i < n; ++i, ++filler) {
      d["artist"].push_back(fmt::format(
          R"({{"id":"{}","name":"Filler {}","sort-name":"Filler","disambiguation":"{}"}})",
          TestMBID(5, filler), filler, padding));
    }
  };
  for (const Echo& e : {Echo{6, true, true}, Echo{5, true, false}, Echo{4, false, false},
                        Echo{3, true, true}, Echo{2, false, true}, Echo{1, false, false}}) {
    fillers(100);
    d["artist"].push_back(fmt::format(R"({{"id":"{}","name":"Echo","sort-name":"Echo"{}{}}})",
                                      AR(e.n), e.area ? R"(,"area":{"name":"Norway"})" : "",
                                      e.genres ? R"(,"genres":[{"name":"rock","count":2}])" : ""));
  }
  d["artist"].push_back(fmt::format(
      R"({{"id":"{}","name":"Mirror","sort-name":"Mirror","genres":[{{"name":"pop","count":1}}],)"
      R"("aliases":[{{"name":"Echo","sort-name":"Echo"}},{{"name":"Echo Band","sort-name":"Echo Band"}}]}})",
      AR(7)));
  for (int b = 9; b >= 0; --b) {
    d["artist"].push_back(fmt::format(R"({{"id":"{}","name":"{}","sort-name":"{}"}})", AR(11 + b),
                                      bandName(b), bandName(b)));
  }
  d["artist"].push_back(
      fmt::format(R"({{"id":"{}","name":"Solo Act","sort-name":"Solo Act"}})", AR(21)));
  d["label"] = {R"({"id":"l1","name":"Label"})"};
  for (int g : shuffled(kLiveGroups)) {
    const int b = bandOfGroup(g);
    d["release-group"].push_back(fmt::format(
        R"({{"id":"{}","title":"Live","primary-type":"{}","first-release-date":"{}",)"
        R"("artist-credit":{}}})",
        G(g), g % 2 == 0 ? "Album" : "Single", yearOfGroup(g), credit(AR(11 + b), bandName(b))));
  }
  for (int i = 0; i < 3; ++i) {
    d["release-group"].push_back(fmt::format(
        R"({{"id":"{}","title":"The Live","primary-type":"Album","first-release-date":"{}",)"
        R"("artist-credit":{}}})",
        G(kLiveGroups + 1 + i), 2001 + i * i, credit(AR(21), "Solo Act")));
  }
  for (int r : shuffled(kLiveReleases)) {
    const int g = groupOfRelease(r);
    const int b = bandOfGroup(g);
    const int count = 5 + r % 4;
    std::string tracks;
    for (int t = 1; t <= count; ++t) {
      if (t > 1) tracks += ",";
      tracks += fmt::format(R"({{"title":"Song {} of {}","position":{},"length":{},)"
                            R"("recording":{{"id":"{}","title":"Song {} of {}","length":{}}}}})",
                            t, g, t, 180000 + 1000 * t, TestMBID(4, g * 100 + t), t, g,
                            180000 + 1000 * t);
    }
    d["release"].push_back(fmt::format(
        R"({{"id":"{}","title":"Live","date":"{}-03-01","country":"{}","release-group":{{"id":"{}"}},)"
        R"("artist-credit":{},"media":[{{"position":1,"track-count":{},"tracks":[{}]}}]}})",
        R(r), yearOfGroup(g) + r % 2, r % 3 == 0 ? "" : "GB", G(g), credit(AR(11 + b), bandName(b)),
        count, tracks));
  }
  return d;
}

// The hints of group g's tracks 1..n (titled, timed when timed).
std::vector<TrackHint> groupHints(int g, int n, bool timed) {
  std::vector<TrackHint> hints;
  for (int t = 1; t <= n; ++t) {
    hints.push_back(
        TrackHint{1, t, fmt::format("Song {} of {}", t, g), timed ? 180000 + 1000 * t : 0});
  }
  return hints;
}

// One lookup of crowdedDumps and its answer as text ("-" for nothing
// found); aliases: the answer depends on the alias table.
struct CrowdedCase {
  std::string name;
  std::function<std::string(Store&)> run;
  bool aliases = false;
};

std::string describeGroup(const std::optional<ReleaseGroup>& g) {
  if (!g) return "-";
  std::string s = fmt::format("{}|{}|{}|{}", g->MBID, g->Artist, g->FirstYear, g->PrimaryType);
  for (const ArtistCredit& c : g->ArtistCredits) s += "|" + c.MBID;
  if (g->Release) {
    const Release& r = *g->Release;
    s += fmt::format("|release {} {} {} {}", r.MBID, r.Year, r.Country, r.TrackCount);
  }
  return s;
}

std::string describeArtist(const std::optional<Artist>& a) {
  return a ? a->MBID + "|" + a->Name + "|" + a->Area : "-";
}

std::string describeMatch(const ArtistNameMatch& m) {
  if (m == ArtistNameMatch{}) return "-";
  return fmt::format("{}|{}|{}", m.belongs, m.storedName, m.exists);
}

std::string describeCount(size_t n) { return n == 0 ? "-" : std::to_string(n); }

std::vector<CrowdedCase> crowdedCases() {
  const base::Context ctx = base::Context::Background();
  std::vector<CrowdedCase> cases = {
      {"by name, preference",
       [=](Store& s) { return describeArtist(s.ArtistByName(ctx, "Echo")); }},
      {"by name, alias", [=](Store& s) { return describeArtist(s.ArtistByName(ctx, "Echo Band")); },
       true},
      {"candidate count",
       [=](Store& s) {
         return describeCount(static_cast<size_t>(s.ArtistCandidateCount(ctx, "Echo", 10)));
       },
       true},
      {"name of an alias",
       [=](Store& s) { return describeMatch(s.ArtistNameMatchesMBID(ctx, "Echo Band", AR(7))); },
       true},
      {"name of another artist",
       [=](Store& s) { return describeMatch(s.ArtistNameMatchesMBID(ctx, "Echo", AR(11))); }},
      {"artist by mbid", [=](Store& s) { return describeArtist(s.ArtistByMBID(ctx, AR(6))); }},
      {"group stage through the article",
       [=](Store& s) {
         return describeGroup(s.MatchReleaseGroup(ctx, "Solo Act", "Live", 2001, 0));
       }},
      {"credits by tracks",
       [=](Store& s) {
         auto c = s.MatchArtistCreditsByTracks(ctx, "Live", 0, groupHints(17, 3, true));
         return c ? artistCreditIdentity(*c) : std::string("-");
       }},
      {"release group of a release",
       [=](Store& s) { return describeGroup(s.ReleaseGroupByReleaseMBID(ctx, R(kLiveReleases))); }},
      {"tracks of a release",
       [=](Store& s) { return describeCount(s.ReleaseTracks(ctx, R(123)).size()); }},
      {"groups of a band",
       [=](Store& s) {
         std::string out;
         for (const ReleaseGroup& g : s.ArtistReleaseGroups(ctx, bandName(3))) {
           out += describeGroup(g) + ";";
         }
         return out.empty() ? "-" : out;
       }},
  };
  // Each band with and without a year and a track count, and with a few
  // hints of one of its groups: ties between its groups, a year that picks
  // some, a count that picks fewer.
  for (int b = 0; b < 10; ++b) {
    const int g = b + 1 + 10 * (b % 3);
    for (int64_t year : {int64_t{0}, int64_t{yearOfGroup(g)}}) {
      for (int64_t count : {0, 5, 8}) {
        cases.push_back({fmt::format("band {} year {} count {}", b, year, count), [=](Store& s) {
                           return describeGroup(
                               s.MatchReleaseGroup(ctx, bandName(b), "Live", year, count));
                         }});
      }
    }
    cases.push_back({fmt::format("band {} with hints", b), [=](Store& s) {
                       return describeGroup(s.MatchReleaseGroupWithTracks(
                           ctx, bandName(b), "Live", 0, 0, groupHints(g, 4, false)));
                     }});
  }
  // By tracks alone: a group within the first 400 releases of the key, and
  // one whose releases lie beyond them but for its first.
  for (int g : {17, 200, 219}) {
    cases.push_back({fmt::format("tracks of group {}", g), [=](Store& s) {
                       return describeGroup(s.MatchReleaseGroupWithTracks(ctx, "", "Live", 0, 0,
                                                                          groupHints(g, 5, false)));
                     }});
  }
  return cases;
}

std::vector<std::string> crowdedAnswers(Store& store, const std::vector<CrowdedCase>& cases) {
  std::vector<std::string> out;
  for (const CrowdedCase& c : cases) out.push_back(c.name + ": " + c.run(store));
  return out;
}

// The index of crowdedDumps, built or opened by name in a scratch folder.
class CrowdedBuilds : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::WriteDumps(dumps_, crowdedDumps())); }
  // The store over the file name, built first with workers parse workers
  // unless workers is 0.
  std::unique_ptr<Store> open(const std::string& name, int workers) {
    StoreOptions opts;
    opts.tools = testing::SystemTools();
    opts.workers = workers;
    auto store = Store::Open(dir_.file(name), dumps_, opts);
    if (workers > 0) {
      EXPECT_FALSE(store->RefreshFromLocal(ctx_));
    }
    return store;
  }
  // Runs sql on the index file name (not open in a store).
  void exec(const std::string& name, std::string_view sql) {
    base::sqlite::ConnOptions o;
    o.filename = dir_.file(name);
    auto db = base::sqlite::Conn::Open(o);
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->ExecScript(ctx_, sql));
    ASSERT_FALSE((*db)->Close());
  }
  const base::Context ctx_ = base::Context::Background();
  ScratchDir dir_;
  const std::string dumps_ = dir_.file("dumps");
  const std::vector<CrowdedCase> cases_ = crowdedCases();
};

// Builds parsed by four workers, whose rows reach the index in no fixed
// order, answer every lookup as a build by one worker.
TEST_F(CrowdedBuilds, ParallelBuildsAnswerAlike) {
  const std::vector<CrowdedCase>& cases = cases_;
  auto serial = open("serial.db", 1);
  const std::vector<std::string> want = crowdedAnswers(*serial, cases);
  // The fixture does what it is for.
  auto answer = [&](std::string_view name) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].name == name) return want[i].substr(name.size() + 2);
    }
    return std::string("?");
  };
  EXPECT_EQ(answer("by name, preference"), AR(3) + "|Echo|Norway");
  EXPECT_EQ(answer("by name, alias"), AR(7) + "|Mirror|");
  EXPECT_EQ(answer("candidate count"), "7");
  EXPECT_EQ(answer("group stage through the article"),
            fmt::format("{}|Solo Act|2001|Album|{}", G(kLiveGroups + 1), AR(21)));
  EXPECT_EQ(answer("credits by tracks"), "mbid:" + AR(11 + bandOfGroup(17)));
  // Group 219's releases are 219 and 439: only the first is a candidate.
  EXPECT_EQ(answer("tracks of group 219").find(G(219)), 0u);
  EXPECT_NE(answer("tracks of group 219").find("release " + R(219)), std::string::npos);
  EXPECT_NE(std::find_if(
                want.begin(), want.end(),
                [](const std::string& a) { return a.starts_with("band ") && a.ends_with(": -"); }),
            want.end());

  for (const char* name : {"parallel1.db", "parallel2.db"}) {
    SCOPED_TRACE(name);
    auto parallel = open(name, 4);
    EXPECT_EQ(crowdedAnswers(*parallel, cases), want);
  }
}

// A built index damaged after the fact answers nothing, or what the
// intact index answers, never another identity: cut to half its size, or
// without the alias table (where only the answers that rest on an alias
// may go). One with the key indexes of earlier builds answers alike.
TEST_F(CrowdedBuilds, DamagedIndexesAnswerNothingOrTheSame) {
  const std::vector<CrowdedCase>& cases = cases_;
  std::vector<std::string> want;
  {
    auto store = open("whole.db", 1);
    want = crowdedAnswers(*store, cases);
    ASSERT_FALSE(store->Close());
  }
  const std::string whole = dumpingest::testing::ReadFile(dir_.file("whole.db"));
  dumpingest::testing::WriteFile(dir_.file("cut.db"), whole.substr(0, whole.size() / 2));
  std::filesystem::copy_file(dir_.file("whole.db"), dir_.file("noalias.db"));
  exec("noalias.db", "DROP TABLE artist_aliases");
  // An index built before the matchers' covering key indexes (and not
  // rebuilt since) answers alike, only slower.
  std::filesystem::copy_file(dir_.file("whole.db"), dir_.file("earlier.db"));
  exec("earlier.db",
       "DROP INDEX idx_mb_artists_norm_best; DROP INDEX idx_mb_rg_norm_score;"
       " DROP INDEX idx_mb_releases_norm_score;"
       " CREATE INDEX idx_mb_artists_norm ON artists(norm);"
       " CREATE INDEX idx_mb_rg_norm_mbid ON release_groups(norm, mbid);"
       " CREATE INDEX idx_mb_releases_norm_mbid ON releases(norm, mbid);");
  EXPECT_EQ(crowdedAnswers(*open("earlier.db", 0), cases), want);
  struct Damaged {
    std::string file;
    bool aliasesOnly;  // only the answers that rest on an alias may go
  };
  for (const Damaged& d : {Damaged{"cut.db", false}, Damaged{"noalias.db", true}}) {
    SCOPED_TRACE(d.file);
    auto store = open(d.file, 0);
    const std::vector<std::string> got = crowdedAnswers(*store, cases);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(want[i]);
      if (d.aliasesOnly && !cases[i].aliases) {
        EXPECT_EQ(got[i], want[i]);
        continue;
      }
      const std::string nothing = cases[i].name + ": -";
      if (got[i] == want[i] || got[i] == nothing) continue;
      // Without the alias rows a count is smaller and a name may no
      // longer belong (checked below).
      EXPECT_TRUE(d.aliasesOnly) << got[i];
    }
    if (d.aliasesOnly) {
      EXPECT_EQ(crowdedAnswers(*store, {cases[1], cases[2], cases[3]}),
                (std::vector<std::string>{"by name, alias: -", "candidate count: 6",
                                          "name of an alias: false|Mirror|true"}));
    }
  }
}

}  // namespace
}  // namespace orvane::mbds
