// The release-side lookups on small indexes written from rows or built
// from archives packed at run time.
#include <filesystem>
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

TEST_F(ReleaseLookups, IdentifiersOnlyInUUIDShape) {
  testing::IndexRows rows;
  rows.releaseGroups = {
      {"g1", "Broken", "Band", 2000, "", "Album", "", "[]"},
      {G(1), "Fine", "Band", 2000, "", "Album", "",
       R"([{"mbid":"a1","name":"Band"},{"mbid":"00000001-0000-4000-8000-00000000000A","name":"X"}])"}};
  rows.releases = {{"r1", "g1", "Broken", "Band", 2000, "", 1, "", ""},
                   {R(1), "g1", "Odd", "Band", 2000, "", 1, "", ""}};
  auto store = open(rows);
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
  for (const char* name : {"missing.db", "garbage.db", "cut.db"}) {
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
// upgraded indexes, except the representative release of
// artistReleaseGroups (the releases of one group in a computed order) and
// the tie order by identifier after first year and title, which the
// artist index leaves to a small sort within equal (year, title) runs.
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
      if (q.name == "artistReleaseGroups") {
        // The two sorts named above, and nothing else.
        for (std::string_view allowed :
             {"USE TEMP B-TREE FOR ORDER BY", "USE TEMP B-TREE FOR LAST TERM OF ORDER BY",
              "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"}) {
          for (size_t at; (at = rest.find(allowed)) != std::string::npos;) {
            rest.erase(at, allowed.size());
          }
        }
      }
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

}  // namespace
}  // namespace orvane::mbds
