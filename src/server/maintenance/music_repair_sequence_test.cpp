// The music repairs in the server's two sequences over one catalogue that
// holds the faults of every repair: the start-up maintenance, then the
// steps of an idle music pass, twice. The second round changes nothing, so
// the catalogue dumps alike after each round.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "graph/scan/group_commit.h"
#include "graph/music/album_track_edges.h"
#include "graph/music/collaborations.h"
#include "graph/music/derived_reconcile.h"
#include "graph/music/music.h"
#include "graph/music/orphan_prunes.h"
#include "graph/music/repair_run.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/music/testing/music_reconcile_catalogues.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using maintenance::MaintenanceFollowUps;
using maintenance::StartupMaintenanceContext;
using maintenance::StartupMaintenanceReport;

namespace {

// The n-th track of the catalogue in id order.
#define TRACK(n) "SELECT id FROM entities WHERE type='music.track' ORDER BY id LIMIT 1 OFFSET " #n

// The faults the reconciliation's fixtures do not hold, in plain rows: a
// composite artist (without the dataset it stays whole, and once the
// reconciliation rewrote its track's credits it is an orphan), a
// download-folder credit, a malformed MusicBrainz identifier, an orphan
// artist and a trackless album.
constexpr const char* kFaults[] = {
    "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
    "VALUES('composite','music.artist','Alpha feat. Beta','Alpha feat. Beta','music','{}',"
    "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z'),"
    "('folder','music.artist','soulseek','soulseek','music','{}','2020-01-01T00:00:00Z',"
    "'2020-01-01T00:00:00Z'),"
    "('orphan','music.artist','Nobody','Nobody','music','{}','2020-01-01T00:00:00Z',"
    "'2020-01-01T00:00:00Z'),"
    "('ghost','music.album','Ghost \u2014 Empty','Empty','music','{\"title\":\"Empty\"}',"
    "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')",
    "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
    "SELECT 'r-folder',(" TRACK(1) "),'folder','music.by','track_artist','scan',"
    "'2020-01-01T00:00:00Z' UNION ALL SELECT 'r-composite',(" TRACK(2) "),'composite',"
    "'music.by','track_artist','scan','2020-01-01T00:00:00Z'",
    "INSERT INTO external_ids(id,entity_id,provider,external_id) SELECT 'x-bad',(" TRACK(3) "),"
    "'musicbrainz.recording','0b9b5d6e-1f1e-4c0a-9c58-0f7c1a2b3c4d;x'",
};

class MusicRepairSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    graph::MusicCatalogBuilder b;
    graph::reconcile_catalogues::describeMixedCatalogue(b);
    ASSERT_FALSE(b.build(ctx_, *store_));
    for (const char* q : kFaults) {
      auto res = store_->DB().Exec(ctx_, q);
      ASSERT_TRUE(res) << res.error().message() << "\n" << q;
    }
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  // The start-up maintenance, then (unless startupOnly) the idle pass's
  // music steps in their order, as tasks of one batcher; the catalogue's
  // dump after them.
  std::string round(bool startupOnly = false) {
    graph::MetadataWriteBatcher writes(store_.get(), ctx_);
    MaintenanceFollowUps followUps;
    followUps.metadataWrites = &writes;
    const StartupMaintenanceContext mc =
        StoreStartupMaintenanceContext(*store_, nullptr, nullptr, std::move(followUps));
    StartupMaintenanceReport report = RunStartupMaintenance(ctx_, mc, base::Time::Now());
    EXPECT_TRUE(report.failed.empty()) << report.failed.front();
    if (startupOnly) return dump();

    const graph::MusicRepairEnv env{*store_, &writes};
    auto derived = graph::reconcileMusicLibraryDerived(ctx_, *store_, &writes);
    EXPECT_TRUE(derived) << derived.error().message();
    auto edges = graph::RepairMissingMusicAlbumTrackEdges(ctx_, env);
    EXPECT_TRUE(edges) << edges.error().message();
    EXPECT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, &writes));
    auto ghosts = graph::pruneTracklessMusicAlbumGhosts(ctx_, env, "");
    EXPECT_TRUE(ghosts) << ghosts.error().message();
    auto artists = graph::pruneOrphanMusicArtists(ctx_, env, "");
    EXPECT_TRUE(artists) << artists.error().message();
    auto labels = graph::pruneOrphanMusicLabels(ctx_, env, "");
    EXPECT_TRUE(labels) << labels.error().message();
    auto collab = graph::MaterializeMusicArtistCollaborations(ctx_, env);
    EXPECT_TRUE(collab) << collab.error().message();
    return dump();
  }

  // The catalogue's dump; the skip markers, which hold the revisions they
  // were stored at, left out.
  std::string dump() { return graph::musicCatalogDumpWithoutSkipMarkers(store_->DB()); }

  std::string text(const std::string& query) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, {}, [&](const base::sqlite::Row& r) {
      out = r.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return out;
  }

  testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<graph::Store> store_;
};

TEST_F(MusicRepairSequenceTest, SecondRoundChangesNothing) {
  const std::string first = round();
  // The faults are mended.
  EXPECT_EQ(text("SELECT count(*) FROM entities WHERE id IN ('composite','orphan','ghost')"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM relationships WHERE to_entity_id='folder'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM external_ids WHERE id='x-bad'"), "0");

  const std::string second = round();
  EXPECT_EQ(second, first);
}

// The start-up maintenance alone reaches its fixed point: the collaboration
// edges are derived from the credits the album merges and prunes leave, so
// a trackless album that names two artists gives them no edge.
TEST_F(MusicRepairSequenceTest, SecondStartUpChangesNothing) {
  round();  // the idle pass credits the tracks' artists
  // A trackless album credited to two artists that have tracks of their own.
  const std::string pair = text(
      "SELECT group_concat(id,',') FROM (SELECT DISTINCT r.to_entity_id AS id FROM relationships "
      "r JOIN entities a ON a.id=r.to_entity_id AND a.type='music.artist' WHERE "
      "r.rel_type='music.by' AND r.role='track_artist' ORDER BY r.to_entity_id LIMIT 2)");
  const std::string a = pair.substr(0, pair.find(','));
  const std::string b = pair.substr(pair.find(',') + 1);
  ASSERT_FALSE(a.empty() || b.empty() || a == b) << pair;
  auto album = store_->DB().Exec(
      ctx_,
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "VALUES('duet','music.album','Duet \u2014 Empty','Empty','music','{\"title\":\"Empty\"}',"
      "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')");
  ASSERT_TRUE(album) << album.error().message();
  auto credits = store_->DB().Exec(
      ctx_,
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
      "VALUES('r-duet-a','duet',?1,'music.by','album_artist','scan','2020-01-01T00:00:00Z'),"
      "('r-duet-b','duet',?2,'music.by','album_artist','scan','2020-01-01T00:00:00Z')",
      {a, b});
  ASSERT_TRUE(credits) << credits.error().message();

  const std::string first = round(true);
  EXPECT_EQ(text("SELECT count(*) FROM entities WHERE id='duet'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM relationships WHERE rel_type='music.collaborated_with' "
                 "AND from_entity_id IN ('" + a + "','" + b + "') AND to_entity_id IN ('" + a +
                 "','" + b + "')"),
            "0");
  const std::string second = round(true);
  EXPECT_EQ(graph::musicCatalogDumpDifference(first, second), "");
}

}  // namespace
}  // namespace orvane::server
