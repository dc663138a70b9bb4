// End-to-end cases of the music reconciliation: small catalogues written by
// the test catalogue builder through the store's write paths, loaded and
// resolved inside one read transaction, each checked for its album groups,
// track partition, compilation set and whole report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_resolver.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_reconcile_catalogues.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {
namespace rc_test {

using Groups = std::vector<std::vector<std::string>>;

// The groups of two or more members.
Groups merged(StringUnionFind uf) {
  // The union-find is taken by value, so asking it for its groups leaves the caller's projection
  // as it was. The order is kept as groups() gives it, because the expectations are compared as
  // vectors, where a different order counts as a difference.
  Groups out;
  for (auto& g : uf.groups()) {
    if (g.size() > 1) out.push_back(std::move(g));
  }
  return out;
}

// Pairs "<a>-<disc>-<no>" with "<b>-<disc>-<no>" for the given slots.
Groups slotPairs(const std::string& a, const std::string& b,
                 const std::vector<std::pair<int, int>>& slots) {
  Groups out;
  for (auto [disc, no] : slots) {
    // For example, slot {2, 1} with "skl-flac" and "skl-mp3" gives the pair "skl-flac-2-1",
    // "skl-mp3-2-1".
    const std::string suffix = "-" + std::to_string(disc) + "-" + std::to_string(no);
    out.push_back({a + suffix, b + suffix});
  }
  // Sorts the pairs but not the two ids inside a pair, so a caller passes the name that sorts
  // first as a. The order is by text: slot 10 of a disc would come before slot 2.
  std::sort(out.begin(), out.end());
  return out;
}

// Slots {1, 1} to {1, n}; n of 0 gives an empty list.
std::vector<std::pair<int, int>> firstDiscSlots(int n) {
  std::vector<std::pair<int, int>> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(1, i);
  return out;
}

// The report of two rips of one release in two folders, joined by the
// release, whose tracks pair slot by slot through their equal lengths.
MusicReconcileReport pairedRipsReport(int64_t slots) {
  // The counters overlap instead of sharing the tracks out: with 4 slots, TracksMerged is 4 and
  // each duration counter is 4 as well, since equal lengths pass every one of the limits. The
  // artist counts fit a release with one artist.
  return {.AlbumsMerged = 1,
          .IdentityAlbumMerges = 1,
          .ReleaseAlbumMerges = 1,
          .TracksMerged = slots,
          .IdentityTrackMerges = slots,
          .StrongCrossTrackMerges = slots,
          .DurationTrackMerges = slots,
          .DurationExactTrackMerges = slots,
          .Duration100TrackMerges = slots,
          .Duration250TrackMerges = slots,
          .Duration500TrackMerges = slots,
          .Duration1000TrackMerges = slots,
          .AlbumArtistsRebuilt = 1,
          .ArtistsAfter = 1,
          .ArtistsWithCompilations = 1,
          .ProjectionPasses = 1};
}

// What a resolve showed, in comparable and printable form.
struct Outcome {
  // Held as text so that a mismatch prints both reports in full.
  std::string report{};  // JSON
  // Compared only through text(); the table of cases does not state it.
  std::vector<std::string> activeAlbums{};
  Groups albumGroups{};
  Groups trackGroups{};
  std::vector<std::string> compilations{};

  // Everything, for byte comparisons.
  std::string text() const {
    // Nothing is sorted here, so a change in the order of groups, members or albums shows up as
    // different bytes. The group {"blue-flac", "blue-mp3"} becomes the line "albums: blue-flac
    // blue-mp3".
    std::string out = report;
    auto add = [&](const char* what, const std::vector<std::string>& list) {
      out += std::string("\n") + what + ":";
      for (const auto& s : list) out += " " + s;
    };
    add("active", activeAlbums);
    // Each group gets a line of its own, which keeps two groups of two apart from one group of
    // four.
    for (const auto& g : albumGroups) add("albums", g);
    for (const auto& g : trackGroups) add("tracks", g);
    add("compilations", compilations);
    return out;
  }
};

}  // namespace rc_test

// Gives each resolve a database file of its own under dir_, so the cases of one test cannot see
// each other's rows. Failures come back as errors and not as test failures, which lets a test
// expect one.
class MusicReconcileCasesTest : public MusicStoreTest {
 protected:
  // Builds the catalogue into a fresh store and resolves it inside one
  // read transaction.
  base::Result<rc_test::Outcome> resolveBuilt(const MusicCatalogBuilder& b,
                                              MusicResolveOptions options = {}) {
    auto opened = OpenTestStore((dir_ / ("case-" + std::to_string(++stores_) + ".db")).string());
    if (!opened) return opened.error();
    std::unique_ptr<Store> store = std::move(*opened);
    // The transaction and the loaded rows are locals of resolveIn, so they are gone before Close
    // runs, also when a step inside it fails.
    base::Result<rc_test::Outcome> out = resolveIn(b, *store, options);
    // A failed Close is reported only when the resolve itself succeeded; otherwise the earlier
    // error, which tells more, is the one returned.
    if (base::Error err = store->Close(); err && out) return err;
    return out;
  }

 private:
  base::Result<rc_test::Outcome> resolveIn(const MusicCatalogBuilder& b, Store& store,
                                           const MusicResolveOptions& options) {
    // The catalogue is written before the transaction begins, so the transaction's snapshot
    // contains it.
    if (base::Error err = b.build(ctx_, store)) return err;
    auto tx = store.readDB().Begin(ctx_);
    if (!tx) return tx.error();
    // Loading and resolving share one transaction, so the rows and whatever the resolver reads
    // itself come from the same state of the database.
    auto rows = loadMusicReconcileTracksTx(ctx_, *tx);
    if (!rows) return rows.error();
    auto p = resolveMusicReconciliationProjectionTx(ctx_, *tx, rows->rows, options);
    if (!p) return p.error();
    // Outcome owns its strings and vectors, so it can outlive the projection and the closed store.
    return rc_test::Outcome{.report = base::ToJSON(p->report),
                            .activeAlbums = p->activeAlbums,
                            .albumGroups = rc_test::merged(p->canonicalAlbumUF),
                            .trackGroups = rc_test::merged(p->trackUF),
                            .compilations = p->compilationAlbums};
  }

  // Incremented before use: the first store of a test is case-1.db.
  int stores_ = 0;
};

// Every case states its full result. A list left out is an expectation too: without .albums the
// case demands that no two albums merge.
TEST_F(MusicReconcileCasesTest, CataloguesResolveToTheirGroupsPartitionAndReport) {
  struct Case {
    std::string name{};
    // A callable and not a function pointer's worth of data: describers with a size argument are
    // wrapped in a lambda that fixes it.
    std::function<void(MusicCatalogBuilder&)> describe{};
    MusicReconcileReport report{};
    rc_test::Groups albums{};  // groups of two or more
    rc_test::Groups tracks{};  // groups of two or more
    std::vector<std::string> compilations{};
  };
  // Some cases come in pairs around a limit. With 9 of 10 shared tracks the editions become one
  // album, which takes a second pass; with 8 the tracks still merge but the albums stay apart, so
  // two album artists are rebuilt and one pass is enough. Likewise three albums of one title in a
  // folder merge and count as compilations, while two do neither.
  const std::vector<Case> cases = {
      {.name = "two rips of one release",
       .describe = reconcile_catalogues::twoRipsOfOneRelease,
       .report = rc_test::pairedRipsReport(4),
       .albums = {{"blue-flac", "blue-mp3"}},
       .tracks = rc_test::slotPairs("blue-flac", "blue-mp3", rc_test::firstDiscSlots(4))},
      {.name = "editions sharing 9 of 10 track components",
       .describe =
           [](MusicCatalogBuilder& b) { reconcile_catalogues::editionsSharingTracks(b, 9); },
       .report = {.AlbumsMerged = 1,
                  .TracklistAlbumMerges = 1,
                  .TracksMerged = 9,
                  .StrongCrossTrackMerges = 9,
                  .ContentHashTrackMerges = 9,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 2},
       .albums = {{"kob-jp", "kob-us"}},
       .tracks = rc_test::slotPairs("kob-jp", "kob-us", rc_test::firstDiscSlots(9))},
      {.name = "editions sharing 8 of 10 track components",
       .describe =
           [](MusicCatalogBuilder& b) { reconcile_catalogues::editionsSharingTracks(b, 8); },
       .report = {.TracksMerged = 8,
                  .StrongCrossTrackMerges = 8,
                  .ContentHashTrackMerges = 8,
                  .AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 1},
       .tracks = rc_test::slotPairs("kob-jp", "kob-us", rc_test::firstDiscSlots(8))},
      {.name = "ids differing in case",
       .describe = reconcile_catalogues::idsDifferingInCase,
       .report = {.AlbumsMerged = 1,
                  .IdentityAlbumMerges = 1,
                  .ReleaseAlbumMerges = 1,
                  .TracksMerged = 4,
                  .IdentityTrackMerges = 4,
                  .StrongCrossTrackMerges = 4,
                  .RecordingTrackMerges = 4,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 1,
                  .ArtistsWithCompilations = 1,
                  .ProjectionPasses = 1},
       .albums = {{"court-a", "court-b"}},
       .tracks = rc_test::slotPairs("court-a", "court-b", rc_test::firstDiscSlots(4))},
      {.name = "second disc restarting at 1",
       .describe = reconcile_catalogues::restartingSecondDisc,
       .report = rc_test::pairedRipsReport(6),
       .albums = {{"skl-flac", "skl-mp3"}},
       .tracks = rc_test::slotPairs("skl-flac", "skl-mp3",
                                    {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}})},
      {.name = "compilations by album artist and by credit",
       .describe = reconcile_catalogues::compilations,
       // Various Artists is no artist; the track artists are compilation
       // artists only.
       .report = {.AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 0,
                  .ArtistsWithCompilations = 5,
                  .ProjectionPasses = 1},
       .compilations = {"hits-2", "now-1"}},
      {.name = "three albums of one title split in one folder",
       .describe = [](MusicCatalogBuilder& b) { reconcile_catalogues::splitCompilation(b, 3); },
       .report = {.AlbumsMerged = 2,
                  .FolderAlbumMerges = 2,
                  .AlbumArtistsRebuilt = 1,
                  .ArtistsAfter = 0,
                  .ArtistsWithCompilations = 3,
                  .ProjectionPasses = 1},
       .albums = {{"summer-a", "summer-b", "summer-c"}},
       .compilations = {"summer-a", "summer-b", "summer-c"}},
      {.name = "two albums of one title in one folder",
       .describe = [](MusicCatalogBuilder& b) { reconcile_catalogues::splitCompilation(b, 2); },
       .report = {.AlbumArtistsRebuilt = 2,
                  .ArtistsAfter = 2,
                  .ArtistsWithCompilations = 2,
                  .ProjectionPasses = 1}},
      {.name = "5000 unknown albums",
       .describe = [](MusicCatalogBuilder& b) { reconcile_catalogues::unknownAlbums(b, 5000); },
       .report = {.AlbumArtistsRebuilt = 5000,
                  .ArtistsAfter = 5000,
                  .ArtistsWithCompilations = 5000,
                  .ProjectionPasses = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicCatalogBuilder b;
    c.describe(b);
    auto got = resolveBuilt(b);
    // A failed resolve ends the whole test here, because the checks below need a value; a mismatch
    // in those checks lets the remaining cases run.
    ASSERT_TRUE(got) << got.error().message();
    // Comparing the whole report also catches a merge credited to the wrong rule when the groups
    // come out right.
    EXPECT_EQ(got->report, base::ToJSON(c.report));
    EXPECT_EQ(got->albumGroups, c.albums);
    EXPECT_EQ(got->trackGroups, c.tracks);
    EXPECT_EQ(got->compilations, c.compilations);
  }
}

// The resolver's hash tables (std::hash, which is unseeded) are only looked
// up, never walked into a result, so the order the rows arrive in is the
// only input that varies between runs; shuffled inserts stand for it.
TEST_F(MusicReconcileCasesTest, ShuffledInsertsResolveToTheSameBytes) {
  MusicCatalogBuilder plain;
  reconcile_catalogues::describeMixedCatalogue(plain);
  auto want = resolveBuilt(plain);
  ASSERT_TRUE(want) << want.error().message();
  // Without any merges the comparison below would hold for a resolver whose grouping depends on
  // row order.
  ASSERT_EQ(want->albumGroups.size(), 5u);  // the fixture does merge
  for (uint64_t seed : {2u, 99u, 31337u}) {
    SCOPED_TRACE(seed);
    MusicCatalogBuilder shuffled;
    // Described afresh for each seed, so a seed always shuffles the same starting order and not
    // the result of the seed before it.
    reconcile_catalogues::describeMixedCatalogue(shuffled);
    shuffled.shuffle(seed);
    auto got = resolveBuilt(shuffled);
    ASSERT_TRUE(got) << got.error().message();
    // Compares more than the table does: the active albums and the order of every list count here.
    EXPECT_EQ(got->text(), want->text());
  }
}

// Reaching the cap is an error, not a partial result: with one pass allowed the merge happens but
// is never confirmed, with two the second pass finds nothing new and the result stands.
TEST_F(MusicReconcileCasesTest, PassCapReachedWhileMergingFails) {
  // The editions merge in the first union pass, so a second one is needed
  // to see that nothing more merges.
  MusicCatalogBuilder b;
  // The size matters: with 8 shared tracks the albums do not merge and one pass suffices, so a cap
  // of 1 would not be reached while merging.
  reconcile_catalogues::editionsSharingTracks(b, 9);
  auto capped = resolveBuilt(b, {.maxPasses = 1});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(),
            "music reconciliation did not converge after 1 projection passes");
  // The builder can be used again because building does not change it; this run writes the same
  // catalogue into a new store.
  auto enough = resolveBuilt(b, {.maxPasses = 2});
  ASSERT_TRUE(enough) << enough.error().message();
  EXPECT_EQ(enough->albumGroups, (rc_test::Groups{{"kob-jp", "kob-us"}}));
}

}  // namespace
}  // namespace orvane::graph
