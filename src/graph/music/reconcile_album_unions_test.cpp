/*
 * Builds reconcile rows in memory, lets the album unions work on a union-find that already holds
 * the rows' albums, and compares the groups of two or more members with the expected partition.
 * The table tests for the identity and folder unions run their rows forwards and reversed, so a
 * result that depends on row order fails. The guard tests also check what a refused request leaves
 * behind. The strength query is the part that needs a database: its fixture writes entities and
 * identity claims first, then ranks the rows inside a transaction.
 */
#include "graph/music/reconcile_album_unions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_rows_test_support.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using Groups = std::vector<std::vector<std::string>>;

// A row built field by field; its texts are kept for the whole test.
struct RowBuilder {
  MusicReconcileTrack row;

  // The file id is derived from the track id, "t1" giving "f-t1". Two rows of the same track
  // therefore share a file id too, and differ only in what the chained setters change.
  RowBuilder(std::string_view album, std::string_view track) {
    row.albumId = musicTestText(album);
    row.trackId = musicTestText(track);
    row.fileId = musicTestText("f-" + std::string(track));
  }
  // The path is stored exactly as given, so that the folder union has to do the cleaning itself;
  // the case with "/m//LP" and "/m/x/../LP" relies on this.
  RowBuilder& at(std::string_view path) {
    row.path = musicTestText(path);
    return *this;
  }
  RowBuilder& titled(std::string_view album) {
    row.album = musicTestText(album);
    return *this;
  }
  // Disc and track number are set together because the pair is what the folder union counts as one
  // slot.
  RowBuilder& slot(int64_t disc, int64_t trackNo) {
    row.disc = disc;
    row.trackNo = trackNo;
    return *this;
  }
  // Stores the artist's spelling, not a key. The guard compares keys made from it, which is why
  // two spellings of one artist can still join.
  RowBuilder& by(std::string_view albumArtist) {
    row.albumArtist = musicTestText(albumArtist);
    return *this;
  }
  // The list must be set before the single value, which is computed from row.releaseIds. Setting
  // both keeps the row consistent for code that reads either field.
  RowBuilder& releases(std::initializer_list<std::string_view> ids) {
    row.releaseIds = musicTestIds(ids);
    row.releaseId = musicTestText(musicReconcileSingle("", row.releaseIds));
    return *this;
  }
  // Same order as for releases, but on separate fields, so one row can carry both kinds and show
  // that a union by one kind ignores the other.
  RowBuilder& releaseGroups(std::initializer_list<std::string_view> ids) {
    row.releaseGroupIds = musicTestIds(ids);
    row.releaseGroupId = musicTestText(musicReconcileSingle("", row.releaseGroupIds));
    return *this;
  }
  // Has to stay implicit: the case tables and push_back calls hand a builder chain straight to a
  // vector of rows. It returns a copy, so the row outlives the temporary builder.
  operator MusicReconcileTrack() const { return row; }  // NOLINT: builder
};

// A union-find holding every album of the rows alone.
StringUnionFind albumsOf(const std::vector<MusicReconcileTrack>& rows) {
  // An album with several rows is passed to add once for each row and still has to end up as one
  // member.
  StringUnionFind uf;
  for (const auto& r : rows) uf.add(r.albumId);
  return uf;
}

// The groups of two or more members.
Groups mergedGroups(StringUnionFind& uf) {
  // Albums left alone are dropped, so an empty result means that nothing was joined. Nothing is
  // sorted here: the expected values also pin the order of groups(), with members ascending and
  // groups by their first member.
  Groups out;
  for (auto& g : uf.groups()) {
    if (g.size() > 1) out.push_back(std::move(g));
  }
  return out;
}

// Takes the rows by value, so the caller's vector keeps its order and both orders can be tested
// from one case.
std::vector<MusicReconcileTrack> reversed(std::vector<MusicReconcileTrack> rows) {
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The identifiers of an album are counted over all its rows before albums are matched. With r1 on
// one row of a1 and r2 on another, a1 names two releases and drops out, which leaves a2 alone with
// r1 and nothing to join.
TEST(MusicAlbumIdentityUnionTest, JoinsAlbumsWhoseOnlyIdentifierIsShared) {
  struct Case {
    const char* name;
    MusicAlbumIdentity kind;
    std::vector<MusicReconcileTrack> rows;
    // Lists only groups of two or more; albums expected to stay alone are simply absent.
    Groups want;
  };
  const std::vector<Case> cases = {
      {"one shared release joins",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("a1", "t1").releases({"r1"}), RowBuilder("a2", "t2").releases({"r1"}),
        RowBuilder("a3", "t3").releases({"r2"})},
       {{"a1", "a2"}}},
      {"a second release keeps the album out",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("a1", "t1").releases({"r1", "r2"}), RowBuilder("a2", "t2").releases({"r1"}),
        RowBuilder("a3", "t3").releases({"r2"})},
       {}},
      {"a second release on another row of the album keeps it out",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("a1", "t1").releases({"r1"}), RowBuilder("a1", "t4").releases({"r2"}),
        RowBuilder("a2", "t2").releases({"r1"})},
       {}},
      {"surrounding spaces are the same claim",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("a1", "t1").releases({" r1 "}), RowBuilder("a2", "t2").releases({"r1"})},
       {{"a1", "a2"}}},
      {"the release-group kind ignores releases",
       MusicAlbumIdentity::kReleaseGroup,
       {RowBuilder("a1", "t1").releases({"r1"}).releaseGroups({"g1"}),
        RowBuilder("a2", "t2").releases({"r2"}).releaseGroups({"g1"}),
        RowBuilder("a3", "t3").releases({"r1"})},
       {{"a1", "a2"}}},
      {"the release kind ignores release groups",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("a1", "t1").releaseGroups({"g1"}), RowBuilder("a2", "t2").releaseGroups({"g1"})},
       {}},
      {"rows without an album take no part",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("", "t1").releases({"r1"}), RowBuilder("a2", "t2").releases({"r1"})},
       {}},
      {"several keys, several groups",
       MusicAlbumIdentity::kRelease,
       {RowBuilder("c", "t1").releases({"r2"}), RowBuilder("b", "t2").releases({"r1"}),
        RowBuilder("a", "t3").releases({"r2"}), RowBuilder("d", "t4").releases({"r1"}),
        RowBuilder("e", "t5").releases({"r2"})},
       {{"a", "c", "e"}, {"b", "d"}}},
  };
  for (const auto& c : cases) {
    for (const auto& rows : {c.rows, reversed(c.rows)}) {
      SCOPED_TRACE(c.name);
      // The union changes the union-find in place, so each row order needs a fresh one. Otherwise
      // groups made by the first order would hide a failure of the second.
      StringUnionFind uf = albumsOf(rows);
      unionMusicAlbumsByIdentity(rows, c.kind, uf);
      EXPECT_EQ(mergedGroups(uf), c.want);
    }
  }
}

// A request is accepted or refused as a whole. For a1 with r1, a2 without a release and a3 with
// r2, the merged evidence holds two releases, so not even a1 and a2 join, although that pair alone
// would be compatible.
TEST(MusicAlbumUnionGuardTest, RefusesMergesThatWouldHoldTwoIdentities) {
  struct Case {
    const char* name;
    std::vector<MusicReconcileTrack> rows;
    std::vector<std::string_view> request;
    // True does not imply a merge. The request {"", "a1", "a1"} comes down to one component, which
    // counts as accepted while the partition stays as it was.
    bool accepted;
    Groups want;
  };
  const std::vector<Case> cases = {
      {"compatible albums join",
       {RowBuilder("a1", "t1").releases({"r1"}).by("Band"), RowBuilder("a2", "t2")},
       {"a2", "a1"},
       true,
       {{"a1", "a2"}}},
      {"two releases refuse",
       {RowBuilder("a1", "t1").releases({"r1"}), RowBuilder("a2", "t2").releases({"r2"})},
       {"a1", "a2"},
       false,
       {}},
      {"two release groups refuse",
       {RowBuilder("a1", "t1").releaseGroups({"g1"}), RowBuilder("a2", "t2").releaseGroups({"g2"})},
       {"a1", "a2"},
       false,
       {}},
      {"two album artists refuse",
       {RowBuilder("a1", "t1").by("Band One"), RowBuilder("a2", "t2").by("Band Two")},
       {"a1", "a2"},
       false,
       {}},
      {"spellings of one album artist join",
       {RowBuilder("a1", "t1").by("Simon & Garfunkel"),
        RowBuilder("a2", "t2").by("simon and garfunkel")},
       {"a1", "a2"},
       true,
       {{"a1", "a2"}}},
      {"an album already holding two releases joins nothing",
       {RowBuilder("a1", "t1").releases({"r1", "r2"}), RowBuilder("a2", "t2")},
       {"a1", "a2"},
       false,
       {}},
      {"one conflicting member refuses the whole request",
       {RowBuilder("a1", "t1").releases({"r1"}), RowBuilder("a2", "t2"),
        RowBuilder("a3", "t3").releases({"r2"})},
       {"a1", "a2", "a3"},
       false,
       {}},
      {"empty ids and duplicates leave one component: accepted, nothing changes",
       {RowBuilder("a1", "t1").releases({"r1"}), RowBuilder("a2", "t2").releases({"r2"})},
       {"", "a1", "a1"},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind uf = albumsOf(c.rows);
    // The guard refers to uf rather than copying it, so it is declared after uf and destroyed
    // before it.
    MusicAlbumUnionGuard guard(uf, c.rows);
    EXPECT_EQ(guard.unite(c.request), c.accepted);
    // Checked for refused requests as well: a refusal must leave every album where it was.
    EXPECT_EQ(mergedGroups(uf), c.want);
  }
}

TEST(MusicAlbumUnionGuardTest, KeepsTheMergedEvidenceUnderTheNewRoot) {
  // No album here conflicts with itself, and each carries evidence of a single kind. A refusal
  // below can therefore come only from evidence gathered by an earlier merge.
  const std::vector<MusicReconcileTrack> rows = {
      RowBuilder("b", "t1").releases({"r1"}), RowBuilder("a", "t2").by("Band"),
      RowBuilder("c", "t3").releases({"r2"}), RowBuilder("d", "t4").by("Other Band"),
      RowBuilder("e", "t5").releaseGroups({"g1"})};
  StringUnionFind uf = albumsOf(rows);
  MusicAlbumUnionGuard guard(uf, rows);
  // An ASSERT, because everything after it presumes that b and a already form one component.
  ASSERT_TRUE(guard.unite({"b", "a"}));
  // evidenceOf returns a copy, so this value keeps the state after the first merge whatever the
  // later calls do.
  const MusicAlbumComponentEvidence merged = guard.evidenceOf("b");
  EXPECT_EQ(merged.releaseIds, std::vector<std::string>{"r1"});
  // Only the number is checked, since the stored value is an identity key derived from "Band" and
  // not the tag text itself.
  EXPECT_EQ(merged.albumArtists.size(), 1u);
  // The release of b and the artist of a now speak for the whole group.
  EXPECT_FALSE(guard.unite({"c", "a"}));
  EXPECT_FALSE(guard.unite({"d", "b"}));
  // e adds a release group, a kind the component did not have yet. This also shows that the two
  // refusals left no trace: had r2 or the second artist stayed in the evidence, the component
  // would no longer be compatible and this call would fail.
  EXPECT_TRUE(guard.unite({"e", "b"}));
  EXPECT_EQ(mergedGroups(uf), (Groups{{"a", "b", "e"}}));
  // Asked through e, the last album to join, to show that any member leads to the evidence of the
  // whole component.
  EXPECT_EQ(guard.evidenceOf("e").releaseGroupIds, std::vector<std::string>{"g1"});
}

// The cases where different artists or releases stay apart have four distinct slots for four
// tracks and two tracks in each album. They pass every limit on the folder group, so only the
// guard can be what refuses them.
TEST(MusicAlbumFolderUnionTest, JoinsFolderGroupsUnderTheGuard) {
  struct Case {
    const char* name;
    std::vector<MusicReconcileTrack> rows;
    Groups want;
    // The returned album ids, which are not a list of everything joined: two albums can join while
    // this stays empty, because a compilation needs more than two albums and no album artist on
    // any row.
    std::vector<std::string> compilations;
  };
  // Slots are distinct pairs of disc and track number. Discs 0 and 1 with tracks 1 and 2 give 4
  // slots for 4 tracks; were disc 0 read as disc 1, 2 of 4 would be 50 per cent and the group
  // would be skipped. In the 60 per cent case (1,1) occurs twice and (1,0) has no track number,
  // leaving 2 of 4; counting (1,0) would make 75 per cent and join the albums.
  const std::vector<Case> cases = {
      {"three one-track albums of one title: a split compilation",
       {RowBuilder("a1", "t1").at("/m/Hits/01.flac").titled("Hits").slot(1, 1),
        RowBuilder("a2", "t2").at("/m/Hits/02.flac").titled("Hits").slot(1, 2),
        RowBuilder("a3", "t3").at("/m/Hits/03.flac").titled("Hits").slot(1, 3)},
       {{"a1", "a2", "a3"}},
       {"a1", "a2", "a3"}},
      {"two one-track albums join nothing",
       {RowBuilder("a1", "t1").at("/m/Hits/01.flac").titled("Hits").slot(1, 1),
        RowBuilder("a2", "t2").at("/m/Hits/02.flac").titled("Hits").slot(1, 2)},
       {},
       {}},
      {"an album artist tag keeps the joined group from being a compilation",
       {RowBuilder("a1", "t1").at("/m/Hits/01.flac").titled("Hits").slot(1, 1).by("Band"),
        RowBuilder("a2", "t2").at("/m/Hits/02.flac").titled("Hits").slot(1, 2),
        RowBuilder("a3", "t3").at("/m/Hits/03.flac").titled("Hits").slot(1, 3)},
       {{"a1", "a2", "a3"}},
       {}},
      {"one-track albums beside a second title join nothing",
       {RowBuilder("a1", "t1").at("/m/Hits/01.flac").titled("Hits").slot(1, 1),
        RowBuilder("a2", "t2").at("/m/Hits/02.flac").titled("Hits").slot(1, 2),
        RowBuilder("a3", "t3").at("/m/Hits/03.flac").titled("Hits").slot(1, 3),
        RowBuilder("a4", "t4").at("/m/Hits/04.flac").titled("Bonus").slot(1, 1)},
       {},
       {}},
      {"two albums of several numbered tracks join, never as a compilation",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("lp").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP ").slot(1, 4)},
       {{"a1", "a2"}},
       {}},
      {"different album artists stay apart",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1).by("One"),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2).by("One"),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 3).by("Two"),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 4).by("Two")},
       {},
       {}},
      {"different releases stay apart",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1).releases({"r1"}),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2).releases({"r1"}),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 3).releases({"r2"}),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 4).releases({"r2"})},
       {},
       {}},
      {"disc 0 and disc 1 are different slots",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(0, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(0, 2),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 1),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 2)},
       {{"a1", "a2"}},
       {}},
      {"slots covering less than 60 per cent of the tracks join nothing",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 1),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 0)},
       {},
       {}},
      {"the same title in two folders joins nothing",
       {RowBuilder("a1", "t1").at("/m/one/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/one/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/two/03.flac").titled("LP").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/two/04.flac").titled("LP").slot(1, 4)},
       {},
       {}},
      {"paths are cleaned before their folders compare",
       {RowBuilder("a1", "t1").at("/m//LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/./LP/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/x/../LP/03.flac").titled("LP").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 4)},
       {{"a1", "a2"}},
       {}},
      {"four titles in one folder join nothing",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 4),
        RowBuilder("b1", "t5").at("/m/LP/05.flac").titled("B").slot(1, 1),
        RowBuilder("c1", "t6").at("/m/LP/06.flac").titled("C").slot(1, 1),
        RowBuilder("d1", "t7").at("/m/LP/07.flac").titled("D").slot(1, 1)},
       {},
       {}},
      {"three titles in one folder still join",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("LP").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("LP").slot(1, 4),
        RowBuilder("b1", "t5").at("/m/LP/05.flac").titled("B").slot(1, 1),
        RowBuilder("c1", "t6").at("/m/LP/06.flac").titled("C").slot(1, 1)},
       {{"a1", "a2"}},
       {}},
      {"rows without an album title take no part",
       {RowBuilder("a1", "t1").at("/m/LP/01.flac").titled("LP").slot(1, 1),
        RowBuilder("a1", "t2").at("/m/LP/02.flac").titled("LP").slot(1, 2),
        RowBuilder("a2", "t3").at("/m/LP/03.flac").titled("  ").slot(1, 3),
        RowBuilder("a2", "t4").at("/m/LP/04.flac").titled("").slot(1, 4)},
       {},
       {}},
  };
  for (const auto& c : cases) {
    for (const auto& rows : {c.rows, reversed(c.rows)}) {
      SCOPED_TRACE(c.name);
      StringUnionFind uf = albumsOf(rows);
      // This call both joins albums in uf and returns the compilations, so it has to run before
      // the groups are read.
      EXPECT_EQ(unionMusicAlbumsByFolder(rows, uf), c.compilations);
      EXPECT_EQ(mergedGroups(uf), c.want);
    }
  }
}

TEST(MusicAlbumFolderUnionTest, StartsFromTheReleaseUnion) {
  // b1 and b2 already share a release, so the guard sees one component
  // with that release; the folder group of b2 and a (another release) is
  // refused, while c (no release) joins the release group.
  const std::vector<MusicReconcileTrack> rows = {
      RowBuilder("b1", "t1").at("/m/one/01.flac").titled("LP").slot(1, 1).releases({"r1"}),
      RowBuilder("b2", "t2").at("/m/two/01.flac").titled("LP").slot(1, 1).releases({"r1"}),
      RowBuilder("b2", "t3").at("/m/two/02.flac").titled("LP").slot(1, 2).releases({"r1"}),
      RowBuilder("a", "t4").at("/m/two/03.flac").titled("LP").slot(1, 3).releases({"r2"}),
      RowBuilder("a", "t5").at("/m/two/04.flac").titled("LP").slot(1, 4).releases({"r2"}),
      RowBuilder("c", "t6").at("/m/one/02.flac").titled("LP").slot(1, 2),
      RowBuilder("c", "t7").at("/m/one/03.flac").titled("LP").slot(1, 3)};
  StringUnionFind uf = albumsOf(rows);
  // Must come before the folder union, whose guard takes its evidence from the components as they
  // are when it starts. Without this step b2 would stay alone and only b1 and c would join.
  unionMusicAlbumsByIdentity(rows, MusicAlbumIdentity::kRelease, uf);
  // Empty although the final component has three albums: the size that counts is that of the
  // folder group, and /m/one holds just b1 and c.
  EXPECT_TRUE(unionMusicAlbumsByFolder(rows, uf).empty());
  EXPECT_EQ(mergedGroups(uf), (Groups{{"b1", "b2", "c"}}));
  // Four albums in two groups, {b1, b2, c} and {a}, make 4 - 2 = 2 merges.
  EXPECT_EQ(musicAlbumUnionCount(uf), 2);
}

// A group of n albums counts as n - 1 merges, however many unite calls built it. Five members in
// the groups {a, c, e} and {b, d} give 5 - 2 = 3.
TEST(MusicAlbumUnionCountTest, CountsMembersMinusGroups) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<std::pair<std::string, std::string>> unions;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, 0},
      {"singletons", {"a", "b", "c"}, {}, 0},
      {"one pair", {"a", "b", "c"}, {{"b", "c"}}, 1},
      {"a group of three and a pair",
       {"a", "b", "c", "d", "e"},
       {{"e", "a"}, {"a", "c"}, {"b", "d"}},
       3},
      {"repeated unions count once", {"a", "b"}, {{"a", "b"}, {"b", "a"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind uf;
    // All members are added before any union, so that albums which never join are counted both as
    // members and as groups and cancel out.
    for (const auto& m : c.members) uf.add(m);
    for (const auto& [a, b] : c.unions) uf.unite(a, b);
    EXPECT_EQ(musicAlbumUnionCount(uf), c.want);
  }
}

TEST(MusicAlbumStrengthOrderTest, StrongestFirstThenRankThenId) {
  // Kept sorted by album id, the order in which musicAlbumRanksTx returns strengths. c and d are
  // equal in strength and rank, so only their ids can separate them.
  const std::vector<MusicAlbumStrength> strengths = {
      {"a", 200, "r5"}, {"b", 301, "r9"}, {"c", 200, "r1"}, {"d", 200, "r1"}, {"e", 0, "r0"}};
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<std::string> want;
  };
  // In {"d", "a", "c"} all three have strength 200: rank r1 puts c and d before a with r5, then
  // the smaller id puts c before d. zz has no entry and counts as strength 0, but follows e, which
  // has strength 0 and a rank.
  const std::vector<Case> cases = {
      {"greater strength first", {"a", "b"}, {"b", "a"}},
      {"equal strength: smaller rank first", {"a", "c"}, {"c", "a"}},
      {"equal strength and rank: smaller id first", {"d", "a", "c"}, {"c", "d", "a"}},
      {"an album without a strength comes after ranked ones of strength 0",
       {"zz", "e", "a"},
       {"a", "e", "zz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The members are sorted in place, so the test works on a copy of the constant case.
    std::vector<std::string> members = c.members;
    orderMusicAlbumsByStrength(members, strengths);
    EXPECT_EQ(members, c.want);
  }
}

// A real catalogue for the claim counts of the album strength.
class MusicAlbumRanksTest : public MusicStoreTest {
 protected:
  // The id doubles as canonical name and sort name, since the strength depends on neither.
  void entity(const std::string& id, const std::string& type) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at) "
        "VALUES(?,?,?,?,'music','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')",
        {id, type, id, id});
  }

  // The claim id and the external id are both new on each call, so several claims of one provider
  // on one entity remain separate rows.
  void claim(const std::string& entityId, const std::string& provider, const std::string& source,
             const std::string& status) {
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,status,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')",
        {base::NewID(), provider, base::NewID(), entityId, source, status});
  }

  base::Result<std::vector<MusicAlbumStrength>> ranks(
      const base::Context& ctx, const std::vector<MusicReconcileTrack>& rows) {
    // Begins with the fixture's own context, not the ctx argument. A fault put into ctx then
    // reaches the ranking query and cannot stop the transaction from starting.
    auto tx = store_->DB().Begin(ctx_);
    if (!tx) return tx.error();
    // The transaction ends with this function, but the strengths hold their own strings and stay
    // valid for the caller.
    return musicAlbumRanksTx(ctx, *tx, rows);
  }
};

// a1 has 12 distinct tracks and three embedded-tag claims in force, so 12 * 100 + 3 = 1203. Its
// superseded claim and its local_dataset claim add nothing, nor does the online_lookup claim of
// a2. The claim on t1 belongs to a track entity and must not raise an album that contains the
// track.
TEST_F(MusicAlbumRanksTest, CountsTracksAndEmbeddedClaimsInForce) {
  for (const char* id : {"a1", "a2", "a3", "t1"})
    entity(id, id[0] == 't' ? "music.track" : "music.album");
  entity("other", "music.album");
  claim("a1", "musicbrainz.release", "embedded_tag", "active");
  claim("a1", "musicbrainz.release_group", "embedded_tag", "canonical");
  claim("a1", "musicbrainz.albumartist", "embedded_tag", "accepted");
  claim("a1", "musicbrainz.release", "embedded_tag", "superseded");
  claim("a1", "musicbrainz.release", "local_dataset", "active");
  claim("a2", "musicbrainz.release", "online_lookup", "active");
  claim("t1", "musicbrainz.recording", "embedded_tag", "active");
  // This album has a claim that would count but no row, so it must not appear in the result.
  claim("other", "musicbrainz.release", "embedded_tag", "active");

  std::vector<MusicReconcileTrack> rows;
  for (int i = 1; i <= 12; ++i) {
    rows.push_back(RowBuilder("a1", "t" + std::to_string(i)).at("/m/a1/" + std::to_string(i)));
  }
  // Two files of one track count once.
  rows.push_back(RowBuilder("a2", "t1").at("/m/a2/1"));
  rows.push_back(RowBuilder("a2", "t1").at("/m/a2/2"));
  rows.push_back(RowBuilder("a3", "t5").at("/m/a3/1"));
  // A row without an album must not produce an entry of its own; the size check of 3 below depends
  // on that.
  rows.push_back(RowBuilder("", "t7").at("/m/none/1"));

  auto got = ranks(ctx_, rows);
  ASSERT_TRUE(got) << got.error().message();
  // Stops the test before the loop below indexes a shorter result.
  ASSERT_EQ(got->size(), 3u);
  struct Want {
    const char* album;
    int64_t strength;
  };
  const Want want[] = {{"a1", 1203}, {"a2", 100}, {"a3", 100}};
  // Comparing by position works because the strengths come sorted by album id; an unsorted result
  // fails on albumId.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].album);
    EXPECT_EQ((*got)[i].albumId, want[i].album);
    EXPECT_EQ((*got)[i].strength, want[i].strength);
  }
  // The rank is the smallest of the album's rows.
  std::string smallest;
  // The expected rank is worked out from the rows with the same key function. a2 is used because
  // it has two rows to choose between; an empty smallest means that no row has been seen yet.
  for (const auto& r : rows) {
    if (r.albumId != "a2") continue;
    const std::string rank = stableMusicReconcileRank(r);
    if (smallest.empty() || rank < smallest) smallest = rank;
  }
  EXPECT_EQ((*got)[1].rank, smallest);
}

TEST_F(MusicAlbumRanksTest, ReturnsTheQueryErrorUnchanged) {
  const base::Error fault = base::errorf("claims unreadable");
  // Fails only statements that mention identity_claims; for others the empty Error lets them run.
  // The lambda refers to fault, which therefore has to outlive the context.
  const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    return text.find("identity_claims") != std::string_view::npos ? fault : base::Error();
  });
  auto got = ranks(faulty, {RowBuilder("a1", "t1")});
  ASSERT_FALSE(got);
  // The whole message is compared, so wrapping the error with extra text on its way up would fail
  // here.
  EXPECT_EQ(got.error().message(), "claims unreadable");
}

}  // namespace
}  // namespace orvane::graph
