/*
 * Checks how the resolver turns reconciliation rows into merged albums and tracks, and which
 * report counters each kind of evidence moves. Many tests build rows in memory with a small
 * chained builder, pass them through one helper that opens a read transaction on the fixture's
 * store, and then compare the report and the union-find roots. Others prepare the store first, by
 * writing artwork, dropping a table or building a catalog, and then resolve or ask for a preview.
 * The last two need no database. Where a report is compared whole, a counter left unset in the
 * expected value is thereby asserted to be zero.
 */
#include "graph/music/reconcile_resolver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "graph/music/music.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_rows_test_support.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"

namespace orvane::graph {

// Reports print as their JSON in failure messages.
void PrintTo(const MusicReconcileReport& report, std::ostream* os) { *os << base::ToJSON(report); }

namespace {

// Rows are built from literals only, so that they stay valid whatever the
// row's text fields view.
struct ResolverRow {
  MusicReconcileTrack row;

  ResolverRow(const char* album, const char* track, const char* path) {
    row.albumId = album;
    row.trackId = track;
    // The file id repeats the track id, so rows of different tracks never look like one file
    // linked twice. A test that uses one track in two rows and wants two files has to set fileId
    // itself.
    row.fileId = track;
    row.path = path;
  }
  ResolverRow& on(const char* albumTitle, const char* albumArtist) {
    row.album = albumTitle;
    row.albumArtist = albumArtist;
    return *this;
  }
  ResolverRow& song(int64_t trackNo, const char* title, const char* artist) {
    // The disc is fixed at 1, so within these tests the track number alone tells the slots of one
    // album apart.
    row.disc = 1;
    row.trackNo = trackNo;
    row.title = title;
    row.artist = artist;
    return *this;
  }
  ResolverRow& release(const char* id) {
    // The single id and the id list are set together, as a row carries both forms. The list is
    // copied into storage that lasts as long as the test program, so the row may be copied and
    // returned freely.
    row.releaseId = id;
    row.releaseIds = musicTestIds({id});
    return *this;
  }
  // Being implicit, the conversion lets a finished chain go straight into a vector of rows. The
  // chained calls return a reference to a temporary, which is still alive while the row is copied
  // out here.
  operator MusicReconcileTrack() const { return row; }  // NOLINT: builder
};

// Two rips of one release, filed in two folders: four tracks each, the
// same slots and titles, with or without MusicBrainz release track ids.
std::vector<MusicReconcileTrack> twoRipsOfOneRelease(bool releaseTracks = false) {
  const char* titles[] = {"One", "Two", "Three", "Four"};
  const char* releaseTrackIds[] = {"rt-1", "rt-2", "rt-3", "rt-4"};
  const char* first[] = {"r1-1", "r1-2", "r1-3", "r1-4"};
  const char* second[] = {"r2-1", "r2-2", "r2-3", "r2-4"};
  const char* firstPaths[] = {"/m/rip1/1.flac", "/m/rip1/2.flac", "/m/rip1/3.flac",
                              "/m/rip1/4.flac"};
  const char* secondPaths[] = {"/m/rip2/1.mp3", "/m/rip2/2.mp3", "/m/rip2/3.mp3", "/m/rip2/4.mp3"};
  std::vector<MusicReconcileTrack> rows;
  // Four slots is the least that the pairing of album copies accepts; with three, the pairing
  // would merge no tracks.
  for (int i = 0; i < 4; ++i) {
    rows.push_back(ResolverRow("album-r1", first[i], firstPaths[i])
                       .on("Blue", "Band")
                       .song(i + 1, titles[i], "Band")
                       .release("rel-1"));
    rows.push_back(ResolverRow("album-r2", second[i], secondPaths[i])
                       .on("Blue", "Band")
                       .song(i + 1, titles[i], "Band")
                       .release("rel-1"));
  }
  if (releaseTracks) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Rows alternate between the rips, so i / 2 is the slot: rows 4 and 5 are r1-3 and r2-3, and
      // both get rt-3.
      rows[i].releaseTrackId = releaseTrackIds[i / 2];
      rows[i].releaseTrackIds = musicTestIds({releaseTrackIds[i / 2]});
    }
  }
  return rows;
}

// Two albums of one title and artist in two folders, without identifiers,
// whose three track titles are the same: only the title-tracklist pass
// joins them, and the pass after it merges nothing.
std::vector<MusicReconcileTrack> twoTaggingsOfOneAlbum() {
  return {
      ResolverRow("album-t1", "t1-1", "/m/a/1.flac").on("Green", "Band").song(1, "Red", "Band"),
      ResolverRow("album-t1", "t1-2", "/m/a/2.flac").on("Green", "Band").song(2, "Gold", "Band"),
      ResolverRow("album-t1", "t1-3", "/m/a/3.flac").on("Green", "Band").song(3, "Grey", "Band"),
      ResolverRow("album-t2", "t2-1", "/m/b/1.mp3").on("Green", "Band").song(1, "Red", "Band"),
      ResolverRow("album-t2", "t2-2", "/m/b/2.mp3").on("Green", "Band").song(2, "Gold", "Band"),
      ResolverRow("album-t2", "t2-3", "/m/b/3.mp3").on("Green", "Band").song(3, "Grey", "Band"),
  };
}

class MusicResolverTest : public MusicStoreTest {
 protected:
  // Each call begins its own read transaction, so a test can resolve, write to the store and
  // resolve again to see the effect. The transaction ends when the helper returns, and the
  // projection is handed back by value. A failure to begin comes back through the same result as a
  // failure to resolve.
  base::Result<MusicReconciliationProjection> resolve(const std::vector<MusicReconcileTrack>& rows,
                                                      MusicResolveOptions options = {}) {
    auto tx = store_->readDB().Begin(ctx_);
    if (!tx) return tx.error();
    return resolveMusicReconciliationProjectionTx(ctx_, *tx, rows, options);
  }
};

TEST_F(MusicResolverTest, EmptyLibraryResolvesInOnePassWithNothingCounted) {
  auto p = resolve({});
  ASSERT_TRUE(p) << p.error().message();
  MusicReconcileReport want;
  // The pass that finds nothing to merge is counted too, so even an empty library reports one pass
  // and not zero.
  want.ProjectionPasses = 1;
  EXPECT_EQ(p->report, want);
  EXPECT_TRUE(p->activeAlbums.empty());
  EXPECT_TRUE(p->compilationAlbums.empty());
  EXPECT_EQ(p->canonicalAlbumUF.size(), 0u);
  EXPECT_EQ(p->trackUF.size(), 0u);
}

TEST_F(MusicResolverTest, TwoRipsOfOneReleaseAreOneAlbumWithTheirTracksMerged) {
  // The same four track merges come from the pairing of the two album
  // copies (a duration window switches it on) or, with release track ids,
  // from that signal already.
  struct Case {
    // Shown through SCOPED_TRACE, so that a failure inside the loop tells which case it belongs
    // to.
    const char* name;
    bool releaseTracks;
    int64_t releaseTrackMerges;
    int64_t windowMerges;
  };
  const std::vector<Case> cases = {
      {"copies paired", false, 0, 4},
      {"release tracks", true, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MusicReconcileTrack> rows = twoRipsOfOneRelease(c.releaseTracks);
    // A row without an album takes no part in any album group.
    rows.push_back(
        ResolverRow("", "loose", "/m/loose.mp3").on("Blue", "Band").song(1, "One", "Band"));
    // The loose row repeats the disc, number, title and artists of r1-1, so it also shows that
    // matching texts alone bring no merge here.
    auto p = resolve(rows);
    ASSERT_TRUE(p) << p.error().message();

    MusicReconcileReport want;
    want.AlbumsMerged = 1;
    want.IdentityAlbumMerges = 1;
    want.ReleaseAlbumMerges = 1;
    want.TracksMerged = 4;
    // Slot by slot the two rips share disc, number and title.
    want.IdentityTrackMerges = 4;
    want.StrongCrossTrackMerges = 4;
    // The signal counters are differences between runs that add one signal at a time. With release
    // track ids the first run already makes 4 merges, so the later steps add 0.
    want.ReleaseTrackMerges = c.releaseTrackMerges;
    // Each duration counter is measured against the same run: all five signals and no window.
    // Without ids that run makes 0 merges and each window makes 4, because pairing runs as soon as
    // the tolerance is not negative. The windows therefore each report 4 and do not add up. The
    // rows have no durations, so the width of the window makes no difference.
    want.DurationTrackMerges = c.windowMerges;
    want.DurationExactTrackMerges = c.windowMerges;
    want.Duration100TrackMerges = c.windowMerges;
    want.Duration250TrackMerges = c.windowMerges;
    want.Duration500TrackMerges = c.windowMerges;
    want.Duration1000TrackMerges = c.windowMerges;
    want.AlbumArtistsRebuilt = 1;
    want.ArtistsAfter = 1;
    want.ArtistsWithCompilations = 1;
    want.ProjectionPasses = 1;
    EXPECT_EQ(p->report, want);
    // Both albums stay listed as active although they are merged; the merge shows in the
    // union-find groups.
    EXPECT_EQ(p->activeAlbums, (std::vector<std::string>{"album-r1", "album-r2"}));
    EXPECT_EQ(p->canonicalAlbumUF.groups(),
              (std::vector<std::vector<std::string>>{{"album-r1", "album-r2"}}));
    // The smallest id in byte order is the root of a component, so r1-3 stands for the pair.
    EXPECT_EQ(p->trackUF.find("r2-3"), "r1-3");
    // Looked up without adding: find would make any id a member.
    EXPECT_NE(p->trackUF.indexOf("loose"), StringUnionFind::kNone);
    EXPECT_EQ(p->trackUF.find("loose"), "loose");
    EXPECT_TRUE(p->compilationAlbums.empty());
  }
}

// Two albums of one title in two folders whose album artists are credited
// two ways (so their tracks never share a context key), two slots each.
std::vector<MusicReconcileTrack> twoCreditsOfOneAlbum() {
  // The track artist is the same on both sides, so the differing credit lies in the album artist
  // alone. Two slots per album also stay below the four that pairing needs, so a track merge in
  // the tests using these rows has to come from a signal.
  return {
      ResolverRow("album-e1", "e1-1", "/m/e1/1.mp3").on("Blue", "Band").song(1, "One", "Band"),
      ResolverRow("album-e1", "e1-2", "/m/e1/2.mp3").on("Blue", "Band").song(2, "Two", "Band"),
      ResolverRow("album-e2", "e2-1", "/m/e2/1.mp3")
          .on("Blue", "Band and Friends")
          .song(1, "One", "Band"),
      ResolverRow("album-e2", "e2-2", "/m/e2/2.mp3")
          .on("Blue", "Band and Friends")
          .song(2, "Two", "Band"),
  };
}

TEST_F(MusicResolverTest, ReleaseGroupJoinsOnlyTheCanonicalPartition) {
  // One album of one release group credited two ways, its tracks sharing
  // release track ids: the ids meet in one album edition only in the
  // canonical partition, so the per-signal counters, measured over the
  // release-and-folder partition, see no merge.
  std::vector<MusicReconcileTrack> rows = twoCreditsOfOneAlbum();
  // In row order this gives e1-1 and e2-1 the id rt-1, and e1-2 and e2-2 the id rt-2, one shared
  // id per slot.
  const char* releaseTrackIds[] = {"rt-1", "rt-2", "rt-1", "rt-2"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].releaseGroupId = "rg-1";
    rows[i].releaseGroupIds = musicTestIds({"rg-1"});
    rows[i].releaseTrackId = releaseTrackIds[i];
    rows[i].releaseTrackIds = musicTestIds({releaseTrackIds[i]});
  }
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  MusicReconcileReport want;
  want.AlbumsMerged = 1;
  want.IdentityAlbumMerges = 1;
  want.ReleaseGroupAlbumMerges = 1;
  want.TracksMerged = 2;
  // These two merges appear in the cross-track and canonical identity counters, while
  // ReleaseTrackMerges stays at zero. Over the first partition the albums have different roots, so
  // their rows fall into different editions, and the differing context keys keep them out of one
  // copy group as well.
  want.StrongCrossTrackMerges = 2;
  want.CanonicalIdentityTrackMerges = 2;
  want.AlbumArtistsRebuilt = 1;
  want.ArtistsAfter = 1;
  want.ArtistsWithCompilations = 1;
  want.ProjectionPasses = 1;
  EXPECT_EQ(p->report, want);
  EXPECT_EQ(p->canonicalAlbumUF.find("album-e2"), "album-e1");
  EXPECT_EQ(p->trackUF.find("e2-2"), "e1-2");
}

TEST_F(MusicResolverTest, SignalCountersSeeTheReleaseUnionNotTheLoadedAlbums) {
  // Joined only by their release, the two albums' tracks meet in one album
  // edition after the release union; every album alone they would not.
  std::vector<MusicReconcileTrack> rows = twoCreditsOfOneAlbum();
  const char* releaseTrackIds[] = {"rt-1", "rt-2", "rt-1", "rt-2"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The ids are the same as in the release group test, but here a release joins the albums. That
    // union is part of the first partition, so the release track signal can already see across the
    // two albums.
    rows[i].releaseId = "rel-1";
    rows[i].releaseIds = musicTestIds({"rel-1"});
    rows[i].releaseTrackId = releaseTrackIds[i];
    rows[i].releaseTrackIds = musicTestIds({releaseTrackIds[i]});
  }
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->report.ReleaseAlbumMerges, 1);
  EXPECT_EQ(p->report.ExistingAlbumTrackMerges, 0);
  // The signal's own count is what remains after the merges found within the loaded albums are
  // taken off: 2 - 0 = 2.
  EXPECT_EQ(p->report.ReleaseTrackMerges, 2);
  EXPECT_EQ(p->report.TracksMerged, 2);
  EXPECT_EQ(p->trackUF.find("e2-1"), "e1-1");
}

TEST_F(MusicResolverTest, ConvergedTracksTakeFileSizesOnlyFromTheReleaseAndFolderPartition) {
  // The release group joins the albums in the canonical partition only.
  // Equal file sizes per slot would join the tracks there, but the
  // canonical partition contributes identity signals only.
  std::vector<MusicReconcileTrack> rows = twoCreditsOfOneAlbum();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].releaseGroupId = "rg-1";
    rows[i].releaseGroupIds = musicTestIds({"rg-1"});
    // Rows 0 and 2 get size 5000, rows 1 and 3 get 5001, so each slot has one size shared by both
    // albums and the two slots differ.
    rows[i].size = 5000 + static_cast<int64_t>(i % 2);
  }
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->report.ReleaseGroupAlbumMerges, 1);
  EXPECT_EQ(p->report.AlbumsMerged, 1);
  EXPECT_EQ(p->report.TracksMerged, 0);
  // The track is still its own root. The second run switches the file size signal off, and in the
  // first run the two albums are still apart.
  EXPECT_EQ(p->trackUF.find("e2-1"), "e2-1");
}

TEST_F(MusicResolverTest, SplitAlbumInOneFolderIsJoinedByTheFolderUnion) {
  const std::vector<MusicReconcileTrack> rows = {
      ResolverRow("album-f1", "f1-1", "/m/split/1.mp3").on("Blue", "Band").song(1, "One", "Band"),
      ResolverRow("album-f1", "f1-2", "/m/split/2.mp3").on("Blue", "Band").song(2, "Two", "Band"),
      ResolverRow("album-f2", "f2-3", "/m/split/3.mp3").on("Blue", "Band").song(3, "Six", "Band"),
      ResolverRow("album-f2", "f2-4", "/m/split/4.mp3").on("Blue", "Band").song(4, "Ten", "Band"),
  };
  // The two halves hold different slots and titles, 1 and 2 against 3 and 4. The albums therefore
  // join without any track merging, which is why the expected report leaves TracksMerged at zero.
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  MusicReconcileReport want;
  want.AlbumsMerged = 1;
  want.FolderAlbumMerges = 1;
  want.AlbumArtistsRebuilt = 1;
  want.ArtistsAfter = 1;
  want.ArtistsWithCompilations = 1;
  want.ProjectionPasses = 1;
  EXPECT_EQ(p->report, want);
  EXPECT_EQ(p->canonicalAlbumUF.find("album-f2"), "album-f1");
}

TEST_F(MusicResolverTest, CompilationsComeFromTheFolderUnionAndFromVariousArtists) {
  // The identifier is in upper case and the name is only "VA", so the album has to be recognised
  // by the identifier, whatever its letter case, and not by the name.
  auto variousMain = std::make_shared<const std::vector<MusicMainArtist>>(
      std::vector{MusicMainArtist{.mbid = "89AD4AC3-39F7-470E-963A-56509C546377", .name = "VA"}});
  ResolverRow byMainArtist("album-m", "m-1", "/m/mix/1.mp3");
  byMainArtist.on("Mix", "").song(1, "Hit", "Singer");
  byMainArtist.row.mainArtists = variousMain;
  const std::vector<MusicReconcileTrack> rows = {
      // Three one-track albums of one title in one folder, none with an
      // album artist: a split compilation.
      ResolverRow("album-c1", "c1", "/m/hits/1.mp3").on("Hits", "").song(1, "Alpha", "Xavier"),
      ResolverRow("album-c2", "c2", "/m/hits/2.mp3").on("Hits", "").song(2, "Beta", "Yvonne"),
      ResolverRow("album-c3", "c3", "/m/hits/3.mp3").on("Hits", "").song(3, "Gamma", "Zed"),
      ResolverRow("album-v", "v-1", "/m/va/1.mp3")
          .on("Party", "  various ARTISTS ")
          .song(1, "Song", "Quinn"),
      byMainArtist,
      ResolverRow("album-n", "n-1", "/m/band/1.mp3").on("Own", "Band").song(1, "Mine", "Band"),
  };
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  // The list names the loaded albums and not just the roots: the three joined ones each appear. It
  // is in byte order, so album-m comes before album-v although its row comes later.
  EXPECT_EQ(p->compilationAlbums,
            (std::vector<std::string>{"album-c1", "album-c2", "album-c3", "album-m", "album-v"}));
  // Three albums becoming one component count as two merges. That leaves four of the six albums,
  // the number whose artists are rebuilt.
  EXPECT_EQ(p->report.FolderAlbumMerges, 2);
  EXPECT_EQ(p->report.AlbumArtistsRebuilt, 4);
  // Only Band is an album's own artist; the track artists of the three
  // compilations count among all artists only.
  EXPECT_EQ(p->report.ArtistsAfter, 1);
  // The six are Xavier, Yvonne, Zed, Quinn, Singer and Band.
  EXPECT_EQ(p->report.ArtistsWithCompilations, 6);
}

TEST_F(MusicResolverTest, PassesRepeatUntilOneMergesNothing) {
  auto p = resolve(twoTaggingsOfOneAlbum());
  ASSERT_TRUE(p) << p.error().message();
  // The first pass joins the two albums and the second finds nothing more, which is what ends the
  // loop.
  EXPECT_EQ(p->report.ProjectionPasses, 2);
  EXPECT_EQ(p->report.TitleTracklistAlbumMerges, 1);
  EXPECT_EQ(p->report.TracklistAlbumMerges, 0);
  EXPECT_EQ(p->report.ArtworkAlbumMerges, 0);
  EXPECT_EQ(p->report.AlbumsMerged, 1);
  // Neither identifiers nor folders may join these rows, or the test would no longer show a join
  // made by the title-tracklist pass.
  EXPECT_EQ(p->report.IdentityAlbumMerges + p->report.FolderAlbumMerges, 0);
  EXPECT_EQ(p->report.AlbumArtistsRebuilt, 1);
  // Three slots are too few to pair the two albums' tracks, and no signal
  // links them.
  EXPECT_EQ(p->report.TracksMerged, 0);
  EXPECT_EQ(p->canonicalAlbumUF.find("album-t2"), "album-t1");
}

TEST_F(MusicResolverTest, ArtworkPassReadsThePicturesThroughTheTransaction) {
  // A single whose one track is also on a seven-track album of the same
  // title and artist, both with the same cover: only the artwork pass joins
  // them.
  const char* tracks[] = {"b1", "b2", "b3", "b4", "b5", "b6", "b7"};
  const char* titles[] = {"One", "Two", "Three", "Four", "Five", "Six", "Seven"};
  const char* paths[] = {"/m/big/1.mp3", "/m/big/2.mp3", "/m/big/3.mp3", "/m/big/4.mp3",
                         "/m/big/5.mp3", "/m/big/6.mp3", "/m/big/7.mp3"};
  std::vector<MusicReconcileTrack> rows;
  for (int i = 0; i < 7; ++i) {
    rows.push_back(ResolverRow("album-big", tracks[i], paths[i])
                       .on("Big", "Band")
                       .song(i + 1, titles[i], "Band"));
  }
  // The single reuses track id b3, so the two albums share a track outright. Its slot differs,
  // though: number 1 here and number 3 on the big album.
  ResolverRow single("album-single", "b3", "/m/single/1.mp3");
  single.on("Big", "Band").song(1, "Three", "Band");
  // Without this the single would carry the file id b3, the same as the album's row for that
  // track.
  single.row.fileId = "single-file";
  rows.push_back(single);

  // A control run before any artwork is stored. It proves that the titles, artists and shared
  // track do not join the albums by themselves, so the later merge must come from the covers.
  auto without = resolve(rows);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(without->report.AlbumsMerged, 0);
  EXPECT_EQ(without->report.ProjectionPasses, 1);

  for (const char* album : {"album-big", "album-single"}) {
    // The entity is inserted before the artwork row that names it in entity_id.
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,updated_at) "
        "VALUES(?,'music.album',?,?,'music','2025-01-01T00:00:00Z','2025-01-01T00:00:00Z')",
        {album, album, album});
    // The artwork ids and addresses differ between the albums; the identity hash is the value they
    // have in common.
    exec("INSERT INTO artwork(id,entity_id,kind,uri,identity_hash) VALUES(?,?,'cover',?,?)",
         {std::string("art-") + album, album, std::string("file:///") + album, "cover-hash"});
  }
  auto p = resolve(rows);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->report.ArtworkAlbumMerges, 1);
  EXPECT_EQ(p->report.TracklistAlbumMerges + p->report.TitleTracklistAlbumMerges, 0);
  EXPECT_EQ(p->report.AlbumsMerged, 1);
  EXPECT_EQ(p->report.AlbumArtistsRebuilt, 1);
  EXPECT_EQ(p->report.ProjectionPasses, 2);
  EXPECT_EQ(p->canonicalAlbumUF.find("album-single"), "album-big");
}

TEST_F(MusicResolverTest, PassCapReachedWhileMergingFailsWithoutProjection) {
  // Pins the default cap, which the other tests rely on when they pass no options.
  EXPECT_EQ(MusicResolveOptions{}.maxPasses, 16);
  // The single allowed pass merges the albums, so no quiet pass has confirmed the result. The call
  // then returns an error and not a partly converged projection.
  auto failed = resolve(twoTaggingsOfOneAlbum(), MusicResolveOptions{.maxPasses = 1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "music reconciliation did not converge after 1 projection passes");
  // A cap that holds the merging pass and the quiet one converges.
  auto p = resolve(twoTaggingsOfOneAlbum(), MusicResolveOptions{.maxPasses = 2});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->report.ProjectionPasses, 2);
}

TEST_F(MusicResolverTest, ArtworkQueryErrorIsReturnedUnchanged) {
  exec("DROP TABLE artwork");
  // The expected message is taken from the same database by a direct query, so the test does not
  // depend on SQLite's wording. The inner block ends that transaction before the resolver begins
  // its own.
  base::Error direct;
  {
    auto tx = store_->readDB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    direct = tx->Query(ctx_, "SELECT entity_id, identity_hash FROM artwork", {},
                       [](const base::sqlite::Row&) { return base::Error(); });
  }
  // An error converts to true when it holds a failure. Without this check, two empty messages
  // could compare equal and prove nothing.
  ASSERT_TRUE(direct);
  auto p = resolve(twoRipsOfOneRelease());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), direct.message());
}

TEST_F(MusicResolverTest, PreviewOfAnEmptyStoreReadsWithoutTheWriterLock) {
  // Setting up the fixture may already have taken the lock, so the test compares the count before
  // and after the preview and not with zero.
  const int64_t takes = store_->writerLockStats().takes;
  auto report = store_->music().PreviewMusicLibraryReconciliation(ctx_);
  ASSERT_TRUE(report) << report.error().message();
  MusicReconcileReport want;
  want.ProjectionPasses = 1;
  EXPECT_EQ(*report, want);
  EXPECT_EQ(store_->writerLockStats().takes, takes);

  // The transaction form of the preview must give the same report as the method on the store.
  auto tx = store_->readDB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  auto direct = previewMusicLibraryReconciliationTx(ctx_, *tx);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct, want);
}

TEST_F(MusicResolverTest, PreviewReportsWhatTheResolverFindsInTheStoredLibrary) {
  // Two rips of one release in two folders, as a scan stores them.
  MusicCatalogBuilder b;
  const char* titles[] = {"One", "Two", "Three", "Four"};
  for (const char* rip : {"rip1", "rip2"}) {
    const std::string album = b.addAlbum({.title = "Blue", .artist = "Band"});
    for (int i = 0; i < 4; ++i) {
      const std::string track = b.addTrack(
          {.title = titles[i], .albumId = album, .artist = "Band", .disc = 1, .trackNo = i + 1});
      b.addFile({.path = std::string("/m/") + rip + "/" + std::to_string(i + 1) + ".flac",
                 .trackId = track,
                 .claims = {.releases = {"0b5c2e7a-0000-4000-8000-000000000001"}}});
    }
  }
  // The build returns an error object, so false means that the catalog was stored.
  ASSERT_FALSE(b.build(ctx_, *store_));

  auto report = store_->music().PreviewMusicLibraryReconciliation(ctx_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->AlbumsMerged, 1);
  // The preview must have ended its long read by the time it returns.
  EXPECT_FALSE(store_->LongReadActive());

  auto tx = store_->readDB().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  // Repeats the preview's work by hand: load the rows, 2 rips of 4 tracks making 8, then resolve
  // them. Comparing whole reports catches a counter that the preview drops or changes on the way.
  auto rows = loadMusicReconcileTracksTx(ctx_, *tx);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 8u);
  auto p = resolveMusicReconciliationProjectionTx(ctx_, *tx, rows->rows);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*report, p->report);
}

TEST(MusicResolverNoDatabaseTest, PreviewWithoutADatabaseIsAZeroReport) {
  std::unique_ptr<Store> store = StoreTestPeer::unopened();
  ASSERT_FALSE(store->HasWriterPool());
  Music music(*store);
  auto report = music.PreviewMusicLibraryReconciliation(base::Context::Background());
  ASSERT_TRUE(report) << report.error().message();
  // All counters are zero here, ProjectionPasses included. An empty but open store reports one
  // pass instead, so the two cases can be told apart.
  EXPECT_EQ(*report, MusicReconcileReport{});
}

TEST(MusicReconcileReportJsonTest, MembersAreNamedLikeTheFieldsInTheirOrder) {
  MusicReconcileReport r;
  // This list and the names below are parallel: position i in both must mean the same counter, in
  // the order in which the JSON writes them. A new counter has to be added to both at the same
  // position.
  int64_t* fields[] = {
      &r.AlbumSourceFilesReassigned,
      &r.AlbumSourceAlbumsRepaired,
      &r.AlbumsMerged,
      &r.IdentityAlbumMerges,
      &r.ReleaseAlbumMerges,
      &r.ReleaseGroupAlbumMerges,
      &r.FolderAlbumMerges,
      &r.TracklistAlbumMerges,
      &r.TitleTracklistAlbumMerges,
      &r.ArtworkAlbumMerges,
      &r.TracksMerged,
      &r.ExistingAlbumTrackMerges,
      &r.IdentityTrackMerges,
      &r.FolderTrackMerges,
      &r.StrongCrossTrackMerges,
      &r.CanonicalIdentityTrackMerges,
      &r.ReleaseTrackMerges,
      &r.RecordingTrackMerges,
      &r.AcoustIDTrackMerges,
      &r.ContentHashTrackMerges,
      &r.FileSizeTrackMerges,
      &r.DurationTrackMerges,
      &r.DurationExactTrackMerges,
      &r.Duration100TrackMerges,
      &r.Duration250TrackMerges,
      &r.Duration500TrackMerges,
      &r.Duration1000TrackMerges,
      &r.AlbumArtistsRebuilt,
      &r.ArtistsAfter,
      &r.ArtistsWithCompilations,
      &r.ProjectionPasses,
  };
  const std::vector<std::string> names = {
      "AlbumSourceFilesReassigned",
      "AlbumSourceAlbumsRepaired",
      "AlbumsMerged",
      "IdentityAlbumMerges",
      "ReleaseAlbumMerges",
      "ReleaseGroupAlbumMerges",
      "FolderAlbumMerges",
      "TracklistAlbumMerges",
      "TitleTracklistAlbumMerges",
      "ArtworkAlbumMerges",
      "TracksMerged",
      "ExistingAlbumTrackMerges",
      "IdentityTrackMerges",
      "FolderTrackMerges",
      "StrongCrossTrackMerges",
      "CanonicalIdentityTrackMerges",
      "ReleaseTrackMerges",
      "RecordingTrackMerges",
      "AcoustIDTrackMerges",
      "ContentHashTrackMerges",
      "FileSizeTrackMerges",
      "DurationTrackMerges",
      "DurationExactTrackMerges",
      "Duration100TrackMerges",
      "Duration250TrackMerges",
      "Duration500TrackMerges",
      "Duration1000TrackMerges",
      "AlbumArtistsRebuilt",
      "ArtistsAfter",
      "ArtistsWithCompilations",
      "ProjectionPasses",
  };
  // The loops below index both lists with one counter, so their lengths must agree first.
  ASSERT_EQ(std::size(fields), names.size());
  // Every counter distinct, and one beyond 32 bits.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = static_cast<int64_t>(i) + 1;
  // Set after the loop, so it replaces the 11 that the loop gave this counter. The pointers refer
  // to r itself, so the comparison below expects the new value.
  r.TracksMerged = int64_t{1} << 40;
  // Reports differing in one counter differ.
  MusicReconcileReport other = r;
  // The last counter is the one changed, from 31 to 0, so the comparison has to reach the end of
  // the report to notice it.
  other.ProjectionPasses = 0;
  EXPECT_NE(other, r);

  auto parsed = base::ParseJson(base::ToJSON(r));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const base::JsonObject& obj = parsed->as_object();
  // Catches a missing or extra member, and keeps names[i] within range in the loop that follows.
  ASSERT_EQ(obj.size(), names.size());
  std::size_t i = 0;
  // The walk relies on the parsed object keeping its members in document order, as that order is
  // part of what is checked. The values differ from one counter to the next, so a counter written
  // under another's name fails as well.
  for (const auto& member : obj) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(std::string(member.key()), names[i]);
    EXPECT_EQ(member.value().as_int64(), *fields[i]);
    ++i;
  }
}

}  // namespace
}  // namespace orvane::graph
