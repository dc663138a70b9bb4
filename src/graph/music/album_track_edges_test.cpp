// The album-track edge repairs on small catalogues written by the test
// catalogue builder: which edges are restored or taken away, what a task
// does with rows that changed after the plan, and that a repeated run
// writes nothing.
#include "graph/music/album_track_edges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/evidence.h"
#include "graph/catalog/catalog.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using Repair = std::function<base::Result<MusicAlbumTrackEdgeRepair>(const base::Context&,
                                                                     const MusicRepairEnv&)>;

class MusicAlbumTrackEdgesTest : public MusicStoreTest {
 protected:
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  MusicAlbumTrackEdgeRepair run(const Repair& repair, std::function<void()> beforeTask = {}) {
    MetadataWriteBatcher writes(store_.get(), ctx_);
    MusicRepairEnv env{*store_, &writes, {}, std::move(beforeTask)};
    auto got = repair(ctx_, env);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : MusicAlbumTrackEdgeRepair{-1, -1};
  }

  std::vector<std::string> strings(const std::string& query) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, {}, [&](const base::sqlite::Row& r) {
      out.push_back(r.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Every "music.has_track" edge as "album>track:role:source".
  std::vector<std::string> edges() {
    return strings(
        "SELECT from_entity_id||'>'||to_entity_id||':'||COALESCE(role,'')||':'||"
        "COALESCE(source,'') FROM relationships WHERE rel_type='music.has_track' ORDER BY 1");
  }

  int64_t revision() {
    auto got = strings("SELECT revision FROM music_graph_revision");
    return got.empty() ? -1 : std::stoll(got[0]);
  }

  // The catalogue dump without the repairs' skip markers.
  std::string dump() {
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.find("music_repair_clean:") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // A second run finds nothing and changes nothing; a third returns
  // without a writer-lock take.
  void expectSettled(const Repair& repair) {
    const int64_t rev = revision();
    const std::string before = dump();
    MusicAlbumTrackEdgeRepair second = run(repair);
    EXPECT_EQ(second.edges, 0);
    EXPECT_EQ(second.albums, 0);
    EXPECT_EQ(revision(), rev);
    EXPECT_EQ(dump(), before);
    const int64_t takes = store_->writerLockStats().takes;
    MusicAlbumTrackEdgeRepair third = run(repair);
    EXPECT_EQ(third.edges, 0);
    EXPECT_EQ(store_->writerLockStats().takes, takes);
  }
};

const Repair kMissing = RepairMissingMusicAlbumTrackEdges;
const Repair kStale = RepairStaleMusicAlbumTrackEdges;

// Live files' album sources restore edges at the track's position; files
// marked missing or in error, tracks without a file and albums that have
// an edge to the track with another role get none.
TEST_F(MusicAlbumTrackEdgesTest, MissingEdgesAreRestoredFromLiveAlbumSources) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "album-a", .title = "A"});
  b.addAlbum({.id = "album-b", .title = "B"});
  struct Track {
    const char* id;
    const char* album;
    int64_t disc, no;
    const char* title;
    const char* status;  // nullptr: no file
  };
  const Track tracks[] = {
      {"t-live", "album-a", 1, 3, "Live", "scanned"},
      {"t-missing", "album-a", 1, 4, "Missing", "missing"},
      {"t-error", "album-a", 1, 5, "Error", "error"},
      {"t-roled", "album-a", 1, 6, "Roled", "scanned"},
      {"t-nofile", "album-a", 1, 7, "No file", nullptr},
      // Two discs whose tracks share a number and a title.
      {"t-disc1", "album-b", 1, 1, "Intro", "scanned"},
      {"t-disc2", "album-b", 2, 1, "Intro", "scanned"},
  };
  for (const Track& t : tracks) {
    b.addTrack({.id = t.id, .title = t.title, .albumId = t.album, .disc = t.disc, .trackNo = t.no});
    if (t.status == nullptr) continue;
    b.addFile(
        {.path = std::string("/music/") + t.id + ".flac", .trackId = t.id, .scanStatus = t.status});
  }
  b.addHasTrack({.albumId = "album-a", .trackId = "t-roled", .role = "bonus"});
  build(b);

  MusicAlbumTrackEdgeRepair got = run(kMissing);
  EXPECT_EQ(got.edges, 3);
  EXPECT_EQ(got.albums, 2);
  EXPECT_THAT(edges(), ElementsAre("album-a>t-live:1 003 :scan", "album-a>t-roled:bonus:scan",
                                   "album-b>t-disc1:1 001 :scan", "album-b>t-disc2:2 001 :scan"));
  EXPECT_THAT(strings("SELECT source||'|'||evidence_code||'|'||confidence||'|'||priority||'|'||"
                      "status FROM relationship_claims WHERE to_entity_id='t-live'"),
              ElementsAre("scan|album_source|1.0|50|accepted"));
  expectSettled(kMissing);
}

// Pairs spread over several tasks are all restored; a pair whose album
// source went after the plan is passed over by its task.
TEST_F(MusicAlbumTrackEdgesTest, MissingEdgeTasksRecheckTheirPairs) {
  MusicCatalogBuilder b;
  const int kAlbums = 3, kTracks = 90;
  for (int a = 0; a < kAlbums; ++a) {
    const std::string album = "album-" + std::to_string(a);
    b.addAlbum({.id = album, .title = "Album " + std::to_string(a)});
    for (int t = 1; t <= kTracks; ++t) {
      const std::string track = album + "-t" + std::to_string(t);
      b.addTrack({.id = track, .title = "Song", .albumId = album, .disc = 1, .trackNo = t});
      b.addFile({.id = "f-" + track, .path = "/music/" + track + ".flac", .trackId = track});
    }
  }
  build(b);
  ASSERT_GT(kAlbums * kTracks, static_cast<int>(2 * kMissingAlbumTrackEdgesPerTask));

  int tasks = 0;
  MusicAlbumTrackEdgeRepair got = run(kMissing, [&] {
    if (++tasks == 2) exec("DELETE FROM music_file_album_sources WHERE file_id='f-album-2-t90'");
  });
  EXPECT_EQ(got.edges, kAlbums * kTracks - 1);
  EXPECT_EQ(got.albums, kAlbums);
  EXPECT_EQ(tasks, 3);
  EXPECT_THAT(strings("SELECT COUNT(*) FROM relationships WHERE rel_type='music.has_track' "
                      "AND to_entity_id='album-2-t90'"),
              ElementsAre("0"));
  EXPECT_THAT(strings("SELECT role FROM relationships WHERE to_entity_id='album-1-t42'"),
              ElementsAre("1 042 "));
  expectSettled(kMissing);
}

// An edge loses its scan evidence only when no album source of its album
// supports the track and the track names another existing album; an edge
// another source also claims keeps that claim, and the claims of the
// other edges stay.
TEST_F(MusicAlbumTrackEdgesTest, StaleEdgesLoseOnlyTheirScanEvidence) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "album-a", .title = "A"});
  b.addAlbum({.id = "album-b", .title = "B"});
  struct Track {
    const char* id;
    base::JsonObject attrs;  // the albumId as stored
    const char* source;      // a file with this album source; nullptr: no file
  };
  const std::vector<Track> tracks = {
      {"t-other", {{"albumId", "album-b"}}, nullptr},
      {"t-manual", {{"albumId", "album-b"}}, nullptr},
      {"t-gone", {{"albumId", "album-zz"}}, nullptr},
      {"t-blank", {{"albumId", ""}}, nullptr},
      {"t-none", {}, nullptr},
      {"t-same", {{"albumId", "album-a"}}, nullptr},
      {"t-sourced", {{"albumId", "album-b"}}, "album-a"},
  };
  for (const Track& t : tracks) {
    b.addTrack({.id = t.id, .title = t.id, .attrs = t.attrs});
    b.addHasTrack({.albumId = "album-a", .trackId = t.id});
    if (t.source != nullptr) {
      b.addFile({.path = std::string("/music/") + t.id + ".flac",
                 .trackId = t.id,
                 .albumSource = t.source});
    }
  }
  build(b);
  core::RelationshipClaim manual;
  manual.fromEntityId = "album-a";
  manual.toEntityId = "t-manual";
  manual.relationshipType = "music.has_track";
  manual.source = "manual";
  manual.confidence = 1;
  auto asserted = store_->catalog().AssertRelationship(ctx_, manual);
  ASSERT_TRUE(asserted) << asserted.error().message();
  const std::vector<std::string> keptClaims = strings(
      "SELECT id FROM relationship_claims WHERE to_entity_id NOT IN ('t-other','t-manual') "
      "ORDER BY id");

  MusicAlbumTrackEdgeRepair got = run(kStale);
  EXPECT_EQ(got.edges, 1);
  EXPECT_EQ(got.albums, 1);
  EXPECT_THAT(edges(), ElementsAre("album-a>t-blank::scan", "album-a>t-gone::scan",
                                   "album-a>t-manual::manual", "album-a>t-none::scan",
                                   "album-a>t-same::scan", "album-a>t-sourced::scan"));
  EXPECT_THAT(strings("SELECT to_entity_id||':'||source FROM relationship_claims "
                      "WHERE to_entity_id IN ('t-other','t-manual')"),
              UnorderedElementsAre("t-manual:manual"));
  EXPECT_EQ(strings("SELECT id FROM relationship_claims WHERE to_entity_id NOT IN "
                    "('t-other','t-manual') ORDER BY id"),
            keptClaims);
  expectSettled(kStale);
}

// A stale edge that gains album-source support after the plan stays.
TEST_F(MusicAlbumTrackEdgesTest, StaleEdgeTaskRechecksItsEdges) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "album-a", .title = "A"});
  b.addAlbum({.id = "album-b", .title = "B"});
  for (const char* id : {"t1", "t2"}) {
    b.addTrack({.id = id, .title = id, .albumId = "album-b"});
    b.addHasTrack({.albumId = "album-a", .trackId = id});
  }
  b.addFile({.id = "f2", .path = "/music/t2.flac"});
  build(b);

  MusicAlbumTrackEdgeRepair got = run(kStale, [&] {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f2','t2','')");
    exec(
        "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
        "VALUES('f2','album-a','t')");
  });
  EXPECT_EQ(got.edges, 1);
  EXPECT_THAT(edges(), ElementsAre("album-a>t2::scan"));
  expectSettled(kStale);
}

}  // namespace
}  // namespace orvane::graph
