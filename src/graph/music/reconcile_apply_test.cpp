// The reconciliation's writes end to end: small catalogues written by the
// test catalogue builder, applied through the metadata write batcher or
// exclusive write transactions, compared as sanitised dumps.
#include "graph/music/reconcile_apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/music/testing/music_reconcile_catalogues.h"
#include "graph/scan/group_commit.h"
#include "graph/testing/test_store.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {
namespace {

class MusicReconcileApplyTest : public MusicStoreTest {
 protected:
  // A fresh store holding the catalogue b describes.
  std::unique_ptr<Store> built(const MusicCatalogBuilder& b) {
    auto opened = OpenTestStore((dir_ / ("apply-" + std::to_string(++stores_) + ".db")).string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    base::Error err = b.build(ctx_, **opened);
    EXPECT_FALSE(err) << err.message();
    return std::move(*opened);
  }

  // Applies the reconciliation on store, through a batcher when batched.
  MusicApplyRun apply(Store& store, bool batched, const MusicApplyOptions& options = {}) {
    if (!batched) return applyMusicLibraryReconciliation(ctx_, store, nullptr, options);
    MetadataWriteBatcher writes(&store, ctx_);
    return applyMusicLibraryReconciliation(ctx_, store, &writes, options);
  }

  std::string dump(Store& store) { return musicCatalogDump(store.DB()); }

  int64_t contentRevision(Store& store) {
    int64_t revision = -1;
    base::Error err = store.DB().QueryRow(ctx_, "SELECT revision FROM content_revision", {},
                                          [&](const base::sqlite::Row& r) {
                                            revision = r.Int(0);
                                            return base::Error();
                                          });
    EXPECT_FALSE(err) << err.message();
    return revision;
  }

  int stores_ = 0;
};

// Merges, edges, main artists and the canonical map come out the same
// whether every component is a task of its own or all share one, through
// the batcher or exclusive transactions, and whatever order the catalogue
// was written in; a second run changes nothing at all.
TEST_F(MusicReconcileApplyTest, AnyPackingOfComponentsWritesTheSameCatalogue) {
  struct Case {
    const char* label;
    std::size_t taskRows;
    bool batched;
    uint64_t shuffle;  // 0: as described
  };
  const std::vector<Case> cases = {
      {"one task", 1u << 20, true, 0},
      {"a task per component", 1, true, 0},
      {"ten rows a task, exclusive transactions", 10, false, 0},
      {"a task per component, shuffled inserts", 1, true, 99},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MusicCatalogBuilder b;
    reconcile_catalogues::describeMixedCatalogue(b);
    if (c.shuffle != 0) b.shuffle(c.shuffle);
    std::unique_ptr<Store> store = built(b);
    ASSERT_TRUE(store);
    MusicApplyRun run = apply(*store, c.batched, {.taskRows = c.taskRows});
    ASSERT_FALSE(run.err) << run.err.message();
    EXPECT_GT(run.report.TracksMerged, 0);
    EXPECT_GT(run.tasks, 0);
    const std::string got = dump(*store);
    if (want.empty()) {
      want = got;
    } else {
      EXPECT_EQ(got, want);
    }

    const int64_t revision = contentRevision(*store);
    const int64_t takes = store->writerLockStats().takes;
    MusicApplyRun again = apply(*store, c.batched, {.taskRows = c.taskRows});
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_EQ(again.report.TracksMerged, 0);
    EXPECT_EQ(again.tasks, 0);
    EXPECT_EQ(store->writerLockStats().takes, takes);
    EXPECT_EQ(again.report.AlbumArtistsRebuilt, run.report.AlbumArtistsRebuilt);
    EXPECT_EQ(dump(*store), got);
    EXPECT_EQ(contentRevision(*store), revision);
    ASSERT_FALSE(store->Close());
  }
}

// Two rips of one release: the tracks of the weaker rip merge into the
// stronger one's, each merge journaled, and the canonical map points both
// albums at one of them.
TEST_F(MusicReconcileApplyTest, RipsOfOneReleaseMergeAndAreJournaled) {
  MusicCatalogBuilder b;
  reconcile_catalogues::twoRipsOfOneRelease(b);
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  // A member that sorts after trackCount, which the recount then adds at
  // the end of the attributes (json_set): equal in value, so a second run
  // has nothing to write.
  auto year = store->DB().Exec(
      ctx_, "UPDATE entities SET attrs=json_set(attrs,'$.year',1971) WHERE type='music.album'");
  ASSERT_TRUE(year) << year.error().message();
  MusicApplyRun run = apply(*store, true);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.report.TracksMerged, 4);
  EXPECT_EQ(run.report.AlbumsMerged, 1);
  MusicApplyRun again = apply(*store, true);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.tasks, 0);

  std::vector<std::string> journal, map;
  ASSERT_FALSE(store->DB().Query(
      ctx_,
      "SELECT action||' '||entity_type||' '||COALESCE(survivor_id,'') FROM music_repair_journal "
      "ORDER BY entity_id",
      {}, [&](const base::sqlite::Row& r) {
        journal.push_back(r.Text(0));
        return base::Error();
      }));
  EXPECT_EQ(journal.size(), 4u);
  for (const std::string& line : journal) EXPECT_EQ(line.rfind("merge music.track ", 0), 0u);
  ASSERT_FALSE(store->DB().Query(
      ctx_,
      "SELECT entity_id||'>'||canonical_entity_id||' '||rule FROM entity_canonical_map "
      "WHERE kind='music.album' ORDER BY entity_id",
      {}, [&](const base::sqlite::Row& r) {
        map.push_back(r.Text(0));
        return base::Error();
      }));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].substr(map[0].find('>')), map[1].substr(map[1].find('>')));
  ASSERT_FALSE(store->Close());
}

// A canonical map row of an album that no file names any more goes; a
// library without music files keeps no such row.
// As after an import, every component is settled but for its canonical
// map rows and the stamps of its albums' MBID-credited artist: no component
// task is submitted; the rows and the one stamp are written apart, to the
// catalogue a run of a task per component wrote.
TEST_F(MusicReconcileApplyTest, CanonicalRowsArtistStampsAndCountsAreWrittenApart) {
  MusicCatalogBuilder b;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    const reconcile_catalogues::Album a{"band-" + n, "Record " + n, "The Band",
                                        "/music/The Band/Record " + n, 80'000'000 + i * 1000};
    b.addAlbum(
        {.id = a.id,
         .title = a.title,
         .artist = a.albumArtist,
         .mainArtists = {{.mbid = "6f1a2b3c-0000-4000-8000-000000000001", .name = "The Band"}}});
    for (int no = 1; no <= 2; ++no) {
      b.addFile(reconcile_catalogues::song(b, a, 1, no, "Song " + n + "." + std::to_string(no),
                                           "The Band"));
    }
  }
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  MusicApplyRun first = apply(*store, true, {.taskRows = 1});
  ASSERT_FALSE(first.err) << first.err.message();
  const std::string want = dump(*store);

  // What an import leaves: no canonical rows, no artist stamps, track
  // counts from before its last tracks.
  for (const char* q :
       {"DELETE FROM entity_canonical_map",
        "UPDATE entities SET attrs=json_set(attrs,'$.trackCount',1) WHERE type='music.album'",
        "DELETE FROM external_ids WHERE provider='musicbrainz.artist'",
        "DELETE FROM identity_claims WHERE source='local_dataset'",
        "UPDATE entities SET attrs=json_remove(attrs,'$.musicCreditKey','$.mainArtists') WHERE "
        "type='music.artist'"}) {
    auto res = store->DB().Exec(ctx_, q);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  auto plan = planMusicLibraryReconciliation(ctx_, *store, {.taskRows = 1});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->components, 4);
  EXPECT_EQ(plan->tasks, 0);
  EXPECT_EQ(plan->canonicalOnlyRows, 4);
  EXPECT_EQ(plan->recountOnlyAlbums, 4);
  EXPECT_EQ(plan->artistStamps, 1);

  MusicApplyRun run = apply(*store, true, {.taskRows = 1});
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.tasks, 4);  // the stamp, the four rows, the four counts, the markers
  EXPECT_EQ(run.report.AlbumArtistsRebuilt, first.report.AlbumArtistsRebuilt);
  EXPECT_EQ(dump(*store), want);
  MusicApplyRun again = apply(*store, true, {.taskRows = 1});
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.tasks, 0);
}

TEST_F(MusicReconcileApplyTest, StaleCanonicalRowsGo) {
  MusicCatalogBuilder b;
  reconcile_catalogues::twoRipsOfOneRelease(b);
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  ASSERT_FALSE(apply(*store, true).err);
  auto res = store->DB().Exec(ctx_, "UPDATE files SET scan_status='missing'");
  ASSERT_TRUE(res) << res.error().message();
  MusicApplyRun run = apply(*store, true);
  ASSERT_FALSE(run.err) << run.err.message();
  int64_t rows = -1;
  ASSERT_FALSE(store->DB().QueryRow(
      ctx_, "SELECT COUNT(*) FROM entity_canonical_map WHERE kind='music.album'", {},
      [&](const base::sqlite::Row& r) {
        rows = r.Int(0);
        return base::Error();
      }));
  EXPECT_EQ(rows, 0);
  ASSERT_FALSE(store->Close());
}

// Files of one folder tagged for one album but filed on a stray album of
// the folder, and a track entity holding two different songs: the run moves
// the files first, prepares again, takes the track apart, prepares again,
// then applies; a second run finds nothing to do.
TEST_F(MusicReconcileApplyTest, RepairCyclesCommitAndPrepareAgain) {
  MusicCatalogBuilder b;
  const std::string folder = "/music/Ann/Blue/";
  const musicmeta::AlbumIdentity own =
      musicmeta::AlbumSourceIdentity(folder + "01.flac", "Ann Arbor", "Blue", "");
  b.addAlbum(
      {.id = own.id, .title = "Blue", .artist = "Ann Arbor", .attrs = {{"sourceKey", own.key}}});
  b.addAlbum({.id = "album-stray",
              .title = "Blue",
              .artist = "Ann Arbor",
              .attrs = {{"sourceKey", "folder:stray"}}});
  for (int i = 1; i <= 2; ++i) {
    const std::string id = "f" + std::to_string(i);
    b.addTrack(
        {.id = "track-" + id, .title = "Song " + id, .albumId = "album-stray", .trackNo = i});
    b.addFile({.id = id,
               .path = folder + id + ".flac",
               .trackId = "track-" + id,
               .tags = {.album = "Blue",
                        .title = "Song " + id,
                        .albumArtist = "Ann Arbor",
                        .track = static_cast<double>(i)},
               .durationMs = 200'000 + i * 10'000,
               .albumSource = "album-stray"});
  }
  // One track entity over two songs of another album.
  b.addAlbum({.id = "album-two", .title = "Two", .artist = "Bo"});
  b.addTrack({.id = "track-both", .title = "Left", .albumId = "album-two", .trackNo = 1});
  for (const auto& [id, title, no] : {std::tuple{"g1", "Left", 1}, std::tuple{"g2", "Right", 2}}) {
    b.addFile({.id = id,
               .path = std::string("/music/Bo/Two/") + id + ".flac",
               .trackId = "track-both",
               .tags = {.album = "Two",
                        .title = title,
                        .artist = "Bo",
                        .albumArtist = "Bo",
                        .track = static_cast<double>(no)},
               .durationMs = 180'000 + no * 40'000,
               .albumSource = "album-two"});
  }
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  MusicApplyRun run = apply(*store, true);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.report.AlbumSourceFilesReassigned, 2);
  EXPECT_EQ(run.report.AlbumSourceAlbumsRepaired, 1);
  EXPECT_EQ(run.splitFiles, 1);
  EXPECT_EQ(run.prepares, 3);
  int64_t tracksOfTwo = 0;
  ASSERT_FALSE(store->DB().QueryRow(
      ctx_,
      "SELECT COUNT(DISTINCT fe.entity_id) FROM file_entities fe WHERE fe.file_id IN ('g1','g2')",
      {}, [&](const base::sqlite::Row& r) {
        tracksOfTwo = r.Int(0);
        return base::Error();
      }));
  EXPECT_EQ(tracksOfTwo, 2);

  const std::string settled = dump(*store);
  MusicApplyRun again = apply(*store, true);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.prepares, 1);
  EXPECT_EQ(again.tasks, 0);
  EXPECT_EQ(dump(*store), settled);
  ASSERT_FALSE(store->Close());
}

// An empty library writes its markers once, then takes no lock.
TEST_F(MusicReconcileApplyTest, EmptyLibraryWritesOnlyItsMarkers) {
  const int64_t before = store_->writerLockStats().takes;
  MusicApplyRun run = apply(*store_, true);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.tasks, 1);
  EXPECT_EQ(store_->writerLockStats().takes, before + 1);
  EXPECT_FALSE(run.sourceVersion.empty());
  MusicApplyRun again = apply(*store_, true);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.tasks, 0);
  EXPECT_EQ(store_->writerLockStats().takes, before + 1);
}

TEST_F(MusicReconcileApplyTest, CancelledRunStopsBeforeItsFirstTask) {
  MusicCatalogBuilder b;
  reconcile_catalogues::twoRipsOfOneRelease(b);
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  const std::string before = dump(*store);
  base::CancelableContext cancel = base::WithCancel(ctx_);
  cancel.cancel();
  MusicApplyRun run = applyMusicLibraryReconciliation(cancel.ctx, *store, nullptr);
  EXPECT_TRUE(base::Is(run.err, base::kErrCanceled)) << run.err.message();
  EXPECT_EQ(run.tasks, 0);
  EXPECT_EQ(dump(*store), before);
  ASSERT_FALSE(store->Close());
}

}  // namespace
}  // namespace orvane::graph
