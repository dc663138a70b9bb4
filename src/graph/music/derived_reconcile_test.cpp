// The idle reconciliation end to end on small catalogues written by the test
// catalogue builder: when it runs, when it skips, and how its runs end when
// other writers move the catalogue under them.
#include "graph/music/derived_reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/derived_state.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/music/testing/music_reconcile_catalogues.h"
#include "graph/scan/group_commit.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

// Tests build their stores with built(), call reconcile() on them, and judge the outcome by the
// meta rows, the catalogue dump and the number of writer-lock takes. SQL run directly on the store
// plays the other writers.
class MusicDerivedReconcileTest : public MusicStoreTest {
 protected:
  // Returns null when the store cannot be opened, so callers assert on the pointer; a failed build
  // is reported but still hands back the store. The counter gives each store its own file,
  // derived-1.db, then derived-2.db, which lets one builder fill several stores for comparison.
  std::unique_ptr<Store> built(const MusicCatalogBuilder& b) {
    auto opened = OpenTestStore((dir_ / ("derived-" + std::to_string(++stores_) + ".db")).string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    base::Error err = b.build(ctx_, **opened);
    EXPECT_FALSE(err) << err.message();
    return std::move(*opened);
  }

  // The batcher lives for this one call. A context passed in replaces ctx_ for both the batcher
  // and the run, so cancelling it reaches both, while the other helpers stay on ctx_ and can still
  // read the store afterwards.
  base::Result<MusicDerivedReconcileResult> reconcile(Store& store,
                                                      const MusicApplyOptions& options = {},
                                                      const base::Context* ctx = nullptr) {
    MetadataWriteBatcher writes(&store, ctx != nullptr ? *ctx : ctx_);
    return reconcileMusicLibraryDerived(ctx != nullptr ? *ctx : ctx_, store, &writes, options);
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
  // the statement not applied.
  void run(Store& store, const std::string& sql) {
    auto res = store.DB().Exec(ctx_, sql);
    ASSERT_TRUE(res) << res.error().message() << "\n" << sql;
  }

  // Answers the first column: "NULL" for an SQL NULL and an empty string when there is no row. A
  // stored empty text therefore looks the same as a missing row.
  std::string text(Store& store, const std::string& sql) {
    std::string out;
    base::Error err = store.DB().QueryRow(ctx_, sql, {}, [&](const base::sqlite::Row& r) {
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    if (base::Is(err, base::sqlite::kErrNoRows)) return "";
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The tests read an empty answer as "this marker is not stored".
  std::string meta(Store& store, std::string_view key) {
    return text(store, "SELECT value FROM meta WHERE key='" + std::string(key) + "'");
  }

  // Compare two readings: their difference is how often the writer lock was taken in between,
  // which shows whether a call that did not run still wrote something.
  int64_t takes(Store& store) { return store.writerLockStats().takes; }

  // Appends suffix to the first normalised title tag: one source changed.
  void retitle(Store& store, const std::string& suffix) {
    // The lowest rowid picks the same tag on repeated calls, so suffixes pile up on one title. The
    // normalised tag query hashes value_text, which is why this moves the source version. The
    // suffix is pasted into the SQL and must not contain a quote.
    run(store, "UPDATE media_tags SET value_text=value_text || '" + suffix +
                   "' WHERE rowid=(SELECT MIN(rowid) FROM media_tags "
                   "WHERE container='tag.normalized' AND key='title')");
  }

  // Two rips of one release, reconciled once: the markers hold.
  std::unique_ptr<Store> reconciledRips(MusicDerivedReconcileResult* first = nullptr) {
    MusicCatalogBuilder b;
    reconcile_catalogues::twoRipsOfOneRelease(b);
    std::unique_ptr<Store> store = built(b);
    if (!store) return nullptr;
    auto ran = reconcile(*store);
    EXPECT_TRUE(ran && ran->Ran);
    // The result is copied out only after a successful run; otherwise the caller's object keeps
    // its defaults.
    if (ran && first != nullptr) *first = *ran;
    return store;
  }

  int stores_ = 0;
};

// No markers: a run writes both; the next call neither runs nor writes;
// one changed normalised tag runs it again.
TEST_F(MusicDerivedReconcileTest, RunsFromNoMarkersThenOnlyWhenATagChanges) {
  MusicCatalogBuilder b;
  reconcile_catalogues::twoRipsOfOneRelease(b);
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);

  auto first = reconcile(*store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Ran);
  // Merges above zero show that this catalogue gives the run real work, so the zeros after the
  // second call mean it was skipped.
  EXPECT_GT(first->Preview.AlbumsMerged, 0);
  EXPECT_GT(first->Applied.TracksMerged, 0);
  // The stored marker is the returned version as a whole, prefix included.
  EXPECT_EQ(meta(*store, kMusicDerivedSourceKey), first->SourceVersion);
  EXPECT_TRUE(first->SourceVersion.starts_with(kMusicDerivedSourcePrefix));
  EXPECT_TRUE(meta(*store, kMusicDerivedProjectionKey).starts_with(kMusicDerivedProjectionPrefix));

  // Read after the first run, so that the first run's own writes do not count.
  const int64_t before = takes(*store);
  auto second = reconcile(*store);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Ran);
  EXPECT_EQ(second->Preview.AlbumsMerged, 0);
  EXPECT_EQ(second->Applied.TracksMerged, 0);
  EXPECT_EQ(second->Applied.AlbumArtistsRebuilt, 0);
  // The revision has not moved since the first run stored it, so there is nothing to prove again
  // and the lock is not taken.
  EXPECT_EQ(takes(*store), before);

  retitle(*store, " (live)");
  auto third = reconcile(*store);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(third->Ran);
  EXPECT_NE(third->SourceVersion, first->SourceVersion);
  ASSERT_FALSE(store->Close());
}

// Writes outside what the reconciliation reads never run it; one that moves
// the revision but no digest proves the markers with one write.
TEST_F(MusicDerivedReconcileTest, UnrelatedWritesDoNotRunIt) {
  std::unique_ptr<Store> store = reconciledRips();
  ASSERT_TRUE(store);
  // Whichever track and album come back will do; the cases below just need existing ids to point
  // at.
  const std::string track =
      text(*store, "SELECT id FROM entities WHERE type='music.track' LIMIT 1");
  const std::string album =
      text(*store, "SELECT id FROM entities WHERE type='music.album' LIMIT 1");
  // The film library has mode_id 'movies', so its files fall outside the queries, which select
  // libraries by mode_id 'music'. The first case expects no take, so this insert and the next must
  // leave the revision alone as well.
  run(*store,
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
      "VALUES('films','Films','movies','movies','t','t')");
  run(*store,
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
      "VALUES('film','movies.movie','Film','t','t')");

  struct Case {
    const char* label;
    std::string sql;
    int64_t takes;  // 0: the revision did not move; 1: it moved, digests equal
  };
  // The cases run in order on one store and build on each other: the film file needs the library
  // above, and a case that moves the revision leaves it proved for the next. The cover names no
  // identity_hash and descriptions are in none of the digest queries, so the last two cases move
  // the revision but neither digest.
  const std::vector<Case> cases = {
      {"a film file",
       "INSERT INTO files(id,library_id,uri,path) VALUES('v','films','file:///v','/v')", 0},
      {"a poster", "INSERT INTO artwork(id,entity_id,kind,uri) VALUES('p','film','poster','u')", 0},
      {"progress",
       "INSERT INTO playback_progress(id,entity_id,position_sec,updated_at) VALUES('g','" + track +
           "',12,'t')",
       0},
      {"a play event",
       "INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('e','" + track +
           "','play','t')",
       0},
      {"an artwork choice",
       "INSERT INTO artwork(id,entity_id,kind,uri) VALUES('c','" + album +
           "','cover','u');INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,"
           "updated_at) VALUES('" +
           album + "','primary','c','owner','t')",
       1},
      {"an album's description",
       "UPDATE entities SET description='Liner notes' WHERE id='" + album + "'", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Runs the statements one at a time, split at semicolons, so no literal in a case may contain
    // one. For "A;B" the first pass takes [0,1) and sets at to 2; the second finds no semicolon,
    // clamps end to 3, runs B and leaves the loop with at 4.
    for (std::size_t at = 0; at < c.sql.size();) {
      const std::size_t end = std::min(c.sql.find(';', at), c.sql.size());
      run(*store, c.sql.substr(at, end - at));
      at = end + 1;
    }
    // Read after the case's own SQL, so the difference below belongs to reconcile() alone.
    const int64_t before = takes(*store);
    auto got = reconcile(*store);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->Ran);
    EXPECT_EQ(takes(*store) - before, c.takes);
  }
  ASSERT_FALSE(store->Close());
}

// Markers of another generation run it, whatever the state would say.
TEST_F(MusicDerivedReconcileTest, OlderGenerationRuns) {
  MusicDerivedReconcileResult first;
  std::unique_ptr<Store> store = reconciledRips(&first);
  ASSERT_TRUE(store);
  // The prefix "8:source-9:" is 11 characters long, so substr from 12 keeps the digest whole. Only
  // the generation in front differs, which shows that an equal digest is not enough to skip.
  run(*store, "UPDATE meta SET value='7:source-9:' || substr(value, 12) WHERE key='" +
                  std::string(kMusicDerivedSourceKey) + "'");
  auto again = reconcile(*store);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Ran);
  // The sources did not change, so the new run arrives at the same version and puts the current
  // prefix back.
  EXPECT_EQ(again->SourceVersion, first.SourceVersion);
  EXPECT_EQ(meta(*store, kMusicDerivedSourceKey), first.SourceVersion);
  ASSERT_FALSE(store->Close());
}

// A write between a prepare and its task makes the run prepare again and
// still converge; one before every task defers the run after five
// prepares, and the next call starts afresh.
TEST_F(MusicDerivedReconcileTest, WritesUnderARunRestartItUpToFivePrepares) {
  // One builder fills all three stores, so an album id read from one of them also names the album
  // in another.
  MusicCatalogBuilder b;
  reconcile_catalogues::describeMixedCatalogue(b);
  std::unique_ptr<Store> want = built(b);
  ASSERT_TRUE(want);
  auto plain = reconcile(*want);
  ASSERT_TRUE(plain && plain->Ran);

  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  int calls = 0;
  const std::string album =
      text(*store, "SELECT id FROM entities WHERE type='music.album' LIMIT 1");
  // A description is in neither digest, but updating it moves the revision, and that is what makes
  // a prepared run out of date.
  const auto touch = [&] {
    run(*store, "UPDATE entities SET description='d" + std::to_string(++calls) + "' WHERE id='" +
                    album + "'");
  };
  MusicApplyRun once;
  {
    // Limits the write to the first task; later tasks find the catalogue as it was prepared and
    // the run can finish.
    bool done = false;
    MetadataWriteBatcher writes(store.get(), ctx_);
    // Called directly, not through reconcile(), to check the run's own counters. The enclosing
    // block ends the batcher before the catalogue is dumped.
    once =
        applyMusicLibraryReconciliation(ctx_, *store, &writes, {.taskRows = 1, .beforeTask = [&] {
                                                                  if (!done) touch();
                                                                  done = true;
                                                                }});
  }
  ASSERT_FALSE(once.err) << once.err.message();
  EXPECT_EQ(once.moved, 1);
  // The first prepare, overtaken by the single write, and the one that replaced it.
  EXPECT_EQ(once.prepares, 2);
  EXPECT_FALSE(once.sourceVersion.empty());
  // The write under the run happened once and left 'd1'. The uninterrupted store gets the same
  // description, so that the dumps compare the reconciliation and not this edit.
  run(*want, "UPDATE entities SET description='d1' WHERE id='" + album + "'");
  EXPECT_EQ(musicCatalogDump(store->DB()), musicCatalogDump(want->DB()));

  std::unique_ptr<Store> busy = built(b);
  ASSERT_TRUE(busy);
  const std::string busyAlbum =
      text(*busy, "SELECT id FROM entities WHERE type='music.album' LIMIT 1");
  int touches = 0;
  // This hook writes before whichever task comes next, so each prepare is already out of date at
  // its first task.
  auto deferred = reconcile(*busy, {.beforeTask = [&] {
    run(*busy, "UPDATE entities SET description='b" + std::to_string(++touches) + "' WHERE id='" +
                   busyAlbum + "'");
  }});
  ASSERT_FALSE(deferred);
  EXPECT_TRUE(base::Is(deferred.error(), kErrMusicReconcileDeferred));
  EXPECT_EQ(deferred.error().message(), "music reconciliation deferred: catalogue busy");
  // One write per prepare: the first task of each is refused, so no prepare reaches a second one,
  // and five prepares make five writes.
  EXPECT_EQ(touches, 5);
  // A deferred run leaves no source marker, so the next call has to run.
  EXPECT_EQ(meta(*busy, kMusicDerivedSourceKey), "");
  auto later = reconcile(*busy);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->Ran);
  ASSERT_FALSE(store->Close());
  ASSERT_FALSE(want->Close());
  ASSERT_FALSE(busy->Close());
}

// A projection that does not converge fails once, is then skipped without
// an error until a tag changes, and fails again after that change.
TEST_F(MusicDerivedReconcileTest, NonConvergenceIsReportedOncePerSource) {
  MusicCatalogBuilder b;
  reconcile_catalogues::editionsSharingTracks(b, 9);
  std::unique_ptr<Store> store = built(b);
  ASSERT_TRUE(store);
  // One pass is too few for this catalogue; the uncapped run at the end shows that it converges
  // when allowed more.
  const MusicApplyOptions capped{.resolve = {.maxPasses = 1}};
  auto failed = reconcile(*store, capped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "music reconciliation did not converge after 1 projection passes");
  // The failure is remembered as a full source version, prefix included, which later calls can
  // compare with the current one.
  EXPECT_TRUE(meta(*store, kMusicDerivedFailedSourceKey).starts_with(kMusicDerivedSourcePrefix));

  // Two rounds, because a skip must not use up the remembered failure: the second call has to skip
  // as well.
  for (int i = 0; i < 2; ++i) {
    auto skipped = reconcile(*store, capped);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_FALSE(skipped->Ran);
  }
  // A write that moves the revision but not the sources stays skipped.
  run(*store, "UPDATE entities SET description='x' WHERE type='music.album'");
  // The moved revision alone does not bring the failure back; what counts is that the source
  // version still equals the failed one.
  auto still = reconcile(*store, capped);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_FALSE(still->Ran);

  // The new title gives a source version other than the failed one, so the run is tried again and
  // meets the same cap.
  retitle(*store, "!");
  auto again = reconcile(*store, capped);
  ASSERT_FALSE(again);
  // Without the cap, the next change of the sources reconciles and clears
  // the failure.
  retitle(*store, "?");
  auto uncapped = reconcile(*store);
  ASSERT_TRUE(uncapped) << uncapped.error().message();
  EXPECT_TRUE(uncapped->Ran);
  // An empty answer here means the failure key is gone from meta.
  EXPECT_EQ(meta(*store, kMusicDerivedFailedSourceKey), "");
  ASSERT_FALSE(store->Close());
}

// A run cancelled between its tasks leaves no markers; run again, it ends
// with the catalogue of an uninterrupted run, written in either order.
TEST_F(MusicDerivedReconcileTest, CancelledBetweenTasksAndRunAgainEndsTheSame) {
  // Zero keeps the builder's own order. Both values are spelled uint64_t because a braced list in
  // a range-for needs one element type.
  for (uint64_t shuffle : {uint64_t{0}, uint64_t{99}}) {
    SCOPED_TRACE(shuffle);
    MusicCatalogBuilder b;
    reconcile_catalogues::describeMixedCatalogue(b);
    if (shuffle != 0) b.shuffle(shuffle);
    std::unique_ptr<Store> want = built(b);
    ASSERT_TRUE(want);
    // One row per task splits the work finely, so that the interrupted run below has a third task
    // to be stopped at.
    auto plain = reconcile(*want, {.taskRows = 1});
    ASSERT_TRUE(plain && plain->Ran);

    std::unique_ptr<Store> store = built(b);
    ASSERT_TRUE(store);
    // Only the interrupted run receives this context; the checks and the second run use ctx_,
    // which stays usable.
    base::CancelableContext cancel = base::WithCancel(ctx_);
    int tasks = 0;
    auto cut = reconcile(*store,
                         {.taskRows = 1,
                          .beforeTask =
                              [&] {
                                // The count is raised before the test, so tasks one and two pass
                                // and the cancellation comes ahead of the third, with the
                                // catalogue partly rewritten.
                                if (++tasks == 3) cancel.cancel();
                              }},
                         &cancel.ctx);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(base::Is(cut.error(), base::kErrCanceled)) << cut.error().message();
    // Without a marker the half-finished catalogue cannot be taken for a reconciled one.
    EXPECT_EQ(meta(*store, kMusicDerivedSourceKey), "");
    auto resumed = reconcile(*store, {.taskRows = 1});
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(resumed->Ran);
    // Equal dumps show that starting again over partly applied tasks neither repeats nor loses
    // their effects.
    EXPECT_EQ(musicCatalogDump(store->DB()), musicCatalogDump(want->DB()));
    EXPECT_EQ(resumed->SourceVersion, plain->SourceVersion);
    ASSERT_FALSE(store->Close());
    ASSERT_FALSE(want->Close());
  }
}

}  // namespace
}  // namespace orvane::graph
