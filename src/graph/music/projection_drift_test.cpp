// The drift of the music catalogue from the projection: the partition
// signature, the track verdict on small catalogues (each way a source unit
// can drift, and the compatible units a track may hold), the per-entity
// conflict test against the rule over every pair of rows, and the album
// verdict against the persisted canonical map.
#include "graph/music/projection_drift.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_rows_test_support.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/track_splits.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

TEST(MusicProjectionDriftSignature, JoinsDistinctTextsInByteOrderWithTheirLengths) {
  struct Case {
    std::vector<std::string_view> texts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"b", "a"}, "1:a1:b"},
      {{"a", "a"}, "1:a"},
      {{"a", "B"}, "1:B1:a"},  // bytes, not letters
      {{"ab"}, "2:ab"},
      {{"", "x"}, "0:1:x"},
      {{"\xc3\xa9"}, "2:\xc3\xa9"},  // length in bytes
      {{"0123456789"}, "10:0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(musicTrackPartitionSignature(c.texts), c.want);
  }
  // The lengths keep texts that concatenate alike apart.
  EXPECT_NE(musicTrackPartitionSignature({"ab", "c"}), musicTrackPartitionSignature({"a", "bc"}));
}

namespace pdrift_test {

// One file of album "alb" linked to a track.
struct File {
  std::string id;
  std::string trackId;
  std::string title;
  int64_t trackNo = 0;
  std::string recording{};
  std::string scanStatus{"scanned"};
};

// Album "alb" with the tracks the files name; each file its own size, so
// that no two join by size.
MusicCatalogBuilder catalogue(const std::vector<File>& files) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "alb", .title = "Blue", .artist = "Joni Mitchell"});
  std::set<std::string> tracks;
  for (const File& f : files) {
    if (!tracks.insert(f.trackId).second) continue;
    b.addTrack({.id = f.trackId,
                .title = f.title,
                .albumId = "alb",
                .album = "Blue",
                .artist = "Joni Mitchell"});
  }
  int64_t size = 1'000'000;
  for (const File& f : files) {
    MusicCatalogFile file{.id = f.id,
                          .path = "/music/Joni/Blue/" + f.id + ".flac",
                          .trackId = f.trackId,
                          .size = size += 1'111,
                          .scanStatus = f.scanStatus,
                          .tags = {.album = "Blue", .title = f.title, .artist = "Joni Mitchell"}};
    if (f.trackNo > 0) {
      file.tags.track = static_cast<double>(f.trackNo);
      file.tags.disc = 1;
    }
    if (!f.recording.empty()) file.musicBrainzTags = {{"musicbrainz_recordingid", f.recording}};
    b.addFile(std::move(file));
  }
  return b;
}

}  // namespace pdrift_test

class MusicProjectionDriftTest : public MusicStoreTest {
 protected:
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // Runs fn on a read snapshot.
  void read(const std::function<void(sql::Tx&)>& fn) {
    auto tx = store_->readDB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    fn(*tx);
    (void)tx->Rollback();
  }

  // fn's answer on a read snapshot; a default value when it fails.
  template <typename T>
  T readValue(const std::function<base::Result<T>(sql::Tx&)>& fn) {
    T got{};
    read([&](sql::Tx& tx) {
      auto r = fn(tx);
      ASSERT_TRUE(r) << r.error().message();
      got = std::move(*r);
    });
    return got;
  }

  MusicTrackProjectionDrift trackDrift() {
    return readValue<MusicTrackProjectionDrift>(
        [&](sql::Tx& tx) { return ReadMusicTrackProjectionDrift(ctx_, tx); });
  }

  MusicAlbumProjectionDrift albumDrift() {
    return readValue<MusicAlbumProjectionDrift>(
        [&](sql::Tx& tx) { return ReadMusicAlbumProjectionDrift(ctx_, tx); });
  }

  // The number of projected groups the per-file projection makes of the
  // library's source units.
  int64_t projectedGroups() {
    std::set<std::string> roots;
    read([&](sql::Tx& tx) {
      auto rows = loadMusicReconcileTracksTx(ctx_, tx);
      ASSERT_TRUE(rows) << rows.error().message();
      auto source = resolveMusicSourceTrackProjectionTx(ctx_, tx, rows->rows);
      ASSERT_TRUE(source) << source.error().message();
      for (const MusicReconcileTrack& r : rows->rows) {
        roots.insert(source->projection.trackUF.find(musicSourceTrackID(r)));
      }
    });
    return static_cast<int64_t>(roots.size());
  }
};

TEST_F(MusicProjectionDriftTest, EmptyMusicLibraryIsCurrent) {
  build(MusicCatalogBuilder());
  EXPECT_EQ(trackDrift(), (MusicTrackProjectionDrift{.Current = true}));
  EXPECT_EQ(albumDrift(), (MusicAlbumProjectionDrift{.Current = true}));
}

// Each case builds its own catalogue; groups is how many projected groups
// the units fall into, which shows that the fixture separates or joins
// them as its label says.
TEST_F(MusicProjectionDriftTest, TrackDriftMarksEachWayAUnitCanDrift) {
  using pdrift_test::File;
  struct Case {
    const char* label;
    std::vector<File> files;
    std::vector<std::string> extraSQL;
    int64_t groups;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"every song its own track",
       {{"f1", "t1", "Song A", 1}, {"f2", "t2", "Song B", 2}},
       {},
       2,
       0},
      {"two conflicting songs on one track",
       {{"f1", "t1", "Song A", 1}, {"f2", "t1", "Song B", 2}},
       {},
       2,
       2},
      {"two compatible copies kept apart on one track",
       {{"f1", "t1", "Song A"}, {"f2", "t1", "Song A"}},
       {},
       2,
       0},
      {"a file linked to a second track holding nothing else",
       {{"f1", "t1", "Song A", 1}},
       {"INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
        "VALUES('t2','music.track','track:t2','music','{}','t','t')",
        "INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','t2',NULL)"},
       1,
       1},
      {"one recording split over two tracks",
       {{"f1", "t1", "Song A", 1, "rec-1"}, {"f2", "t2", "Song A", 1, "rec-1"}},
       {},
       1,
       2},
      {"one recording on its track beside a conflicting song",
       {{"f1", "t1", "Song A", 1, "rec-1"},
        {"f2", "t1", "Song A", 1, "rec-1"},
        {"f3", "t1", "Song B", 2}},
       {},
       2,
       3},
      {"a missing file is no source unit",
       {{"f1", "t1", "Song A", 1}, {"f2", "t1", "Song B", 2, "", "missing"}},
       {},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    build(pdrift_test::catalogue(c.files));
    for (const std::string& q : c.extraSQL) exec(q);
    EXPECT_EQ(projectedGroups(), c.groups);
    EXPECT_EQ(trackDrift(),
              (MusicTrackProjectionDrift{.Current = c.want == 0, .MismatchedSourceUnits = c.want}));
  }
}

TEST_F(MusicProjectionDriftTest, DriftOfLoadedRowsMatchesTheRead) {
  build(pdrift_test::catalogue({{"f1", "t1", "Song A", 1}, {"f2", "t1", "Song B", 2}}));
  const MusicTrackProjectionDrift loaded = readValue<MusicTrackProjectionDrift>(
      [&](sql::Tx& tx) -> base::Result<MusicTrackProjectionDrift> {
        auto rows = loadMusicReconcileTracksTx(ctx_, tx);
        if (!rows) return rows.error();
        return musicTrackProjectionDriftOf(ctx_, tx, rows->rows);
      });
  EXPECT_EQ(loaded, (MusicTrackProjectionDrift{.Current = false, .MismatchedSourceUnits = 2}));
  EXPECT_EQ(loaded, trackDrift());
}

namespace pdrift_test {

// What a draw varies; a fact left fixed is the same on every row (or
// absent), so that the rule of one fact is seen on its own.
struct Vary {
  const char* label;
  bool titles = false, artists = false, positions = false, durations = false, claims = false,
       roles = false;
};

// Rows drawn from small pools, so that keys, positions, durations and
// claim sets repeat and overlap: two track entities, each unit (file and
// role) at most once per entity, some files linked to both. A shared
// content hash joins rows past every guard, so that a projected group may
// hold durations or claims far apart.
std::vector<MusicReconcileTrack> drawRows(std::mt19937& rng, const Vary& vary) {
  auto pick = [&](bool varies, auto const& pool) { return pool[varies ? rng() % pool.size() : 0]; };
  const std::vector<std::string_view> titles = {"Song A", "song a!", "Song B", ""};
  const std::vector<std::string_view> artists = {"Joni Mitchell", "Neil Young", ""};
  const std::vector<std::string_view> albums = {"alb1", "alb2"};
  const std::vector<std::string_view> roles = {"", "alt", " alt "};
  const std::vector<int64_t> durations = {0, 200'000, 200'900, 201'500, 203'000};
  const std::vector<int64_t> numbers = {0, 1, 2};
  // The last set has more values than are counted over subsets.
  const std::vector<std::vector<std::string_view>> claimSets = {
      {}, {}, {"x"}, {"y"}, {"x", "y"}, {"z"}, {"a", "b", "c", "d", "e", "f", "g", "h", "y"}};
  const std::vector<std::string_view> tracks = {"t1", "t1", "t1", "t2"};
  const std::vector<std::string_view> hashes = {"", "", "", "", "h1", "h2"};

  std::vector<MusicReconcileTrack> rows;
  std::set<std::pair<std::string, std::string>> taken;  // (track, unit)
  const int n = 6 + static_cast<int>(rng() % 14);
  for (int i = 0; i < n; ++i) {
    MusicReconcileTrack r;
    r.fileId = musicTestText("f" + std::to_string(rng() % 10));
    r.fileRole = musicTestText(pick(vary.roles, roles));
    r.trackId = musicTestText(pick(true, tracks));
    if (!taken.insert({std::string(r.trackId), musicSourceTrackID(r)}).second) continue;
    r.path = musicTestText("/music/" + std::string(r.fileId) + ".flac");
    r.albumId = musicTestText(pick(true, albums));
    r.album = musicTestText("Blue");
    r.title = musicTestText(pick(vary.titles, titles));
    r.artist = musicTestText(pick(vary.artists, artists));
    r.disc = pick(vary.positions, numbers);
    r.trackNo = pick(vary.positions, numbers);
    r.durationMs = pick(vary.durations, durations);
    r.recordingIds = musicTestIds(pick(vary.claims, claimSets));
    r.acoustIds = musicTestIds(pick(vary.claims, claimSets));
    r.releaseTrackIds = musicTestIds(pick(vary.claims, claimSets));
    r.size = static_cast<int64_t>(rng() % 3) * 1000;
    r.contentHash = musicTestText(pick(true, hashes));
    rows.push_back(r);
  }
  return rows;
}

// The drift rule with every pair of rows of a track compared.
int64_t mismatchedByEveryPair(const std::vector<MusicReconcileTrack>& rows,
                              MusicSourceTrackProjection& source) {
  std::map<std::string, std::string> groupOf;                             // unit -> root
  std::map<std::string, std::set<std::string>> entitiesOf;                // unit -> tracks
  std::map<std::string, std::vector<const MusicReconcileTrack*>> rowsOf;  // track -> rows
  for (const MusicReconcileTrack& r : rows) {
    const std::string unit = musicSourceTrackID(r);
    groupOf[unit] = source.projection.trackUF.find(unit);
    entitiesOf[unit].insert(std::string(r.trackId));
    rowsOf[std::string(r.trackId)].push_back(&r);
  }
  std::map<std::string, std::set<std::string>> unitsOf;  // track -> units
  for (const auto& [track, trackRows] : rowsOf) {
    for (const MusicReconcileTrack* r : trackRows) unitsOf[track].insert(musicSourceTrackID(*r));
  }
  std::set<std::string> mismatched;
  for (const auto& [unit, tracks] : entitiesOf) {
    if (tracks.size() > 1) mismatched.insert(unit);
    std::set<std::set<std::string>> signatures;
    for (const auto& [other, root] : groupOf) {
      if (root != groupOf[unit]) continue;
      for (const std::string& t : entitiesOf[other]) signatures.insert(unitsOf[t]);
    }
    if (signatures.size() > 1) mismatched.insert(unit);
  }
  for (const auto& [track, trackRows] : rowsOf) {
    for (const MusicReconcileTrack* a : trackRows) {
      for (const MusicReconcileTrack* b : trackRows) {
        const std::string ua = musicSourceTrackID(*a), ub = musicSourceTrackID(*b);
        if (groupOf[ua] != groupOf[ub] && musicTrackSourcesConflict(*a, *b)) {
          mismatched.insert(ua);
        }
      }
    }
  }
  return static_cast<int64_t>(mismatched.size());
}

}  // namespace pdrift_test

// The conflict test decides rule by rule from counts; over many drawn row
// sets, each fact varied alone and all together, it must agree with the
// rule applied to every pair of rows.
TEST_F(MusicProjectionDriftTest, AgreesWithTheRuleOverEveryPairOfRows) {
  using pdrift_test::Vary;
  const std::vector<Vary> draws = {
      {.label = "titles", .titles = true},
      {.label = "artists", .artists = true},
      {.label = "positions", .positions = true},
      {.label = "durations", .durations = true},
      {.label = "claims", .claims = true},
      {.label = "roles", .roles = true},
      {"everything", true, true, true, true, true, true},
  };
  std::mt19937 rng(20240611);
  read([&](sql::Tx& tx) {
    for (const Vary& vary : draws) {
      SCOPED_TRACE(vary.label);
      int partial = 0;
      for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        const std::vector<MusicReconcileTrack> rows = pdrift_test::drawRows(rng, vary);
        auto source = resolveMusicSourceTrackProjectionTx(ctx_, tx, rows);
        ASSERT_TRUE(source) << source.error().message();
        const int64_t want = pdrift_test::mismatchedByEveryPair(rows, *source);
        auto got = musicTrackProjectionDriftOf(ctx_, tx, rows);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->MismatchedSourceUnits, want);
        EXPECT_EQ(got->Current, want == 0);
        if (want > 0 && want < static_cast<int64_t>(rows.size())) ++partial;
      }
      // The draws must exercise partial drift, not only all or nothing.
      EXPECT_GT(partial, 10);
    }
  });
}

// a and b share a content hash and so one projected group, though their
// durations lie 3 s apart; c, alone, is within 1 s of a only. Only b and c
// conflict across groups.
TEST_F(MusicProjectionDriftTest, DurationsApartInsideOneGroupAreNoConflict) {
  auto row = [](std::string_view file, std::string_view hash, int64_t durationMs) {
    MusicReconcileTrack r;
    r.fileId = musicTestText(file);
    r.trackId = musicTestText("t1");
    r.albumId = musicTestText("alb");
    r.path = musicTestText("/music/" + std::string(file) + ".flac");
    r.contentHash = musicTestText(hash);
    r.durationMs = durationMs;
    return r;
  };
  const std::vector<MusicReconcileTrack> rows = {row("a", "h1", 200'000), row("b", "h1", 203'000),
                                                 row("c", "", 200'500)};
  read([&](sql::Tx& tx) {
    auto got = musicTrackProjectionDriftOf(ctx_, tx, rows);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (MusicTrackProjectionDrift{.Current = false, .MismatchedSourceUnits = 2}));
  });
}

TEST_F(MusicProjectionDriftTest, AlbumDriftComparesTheCanonicalMapWithTheProjection) {
  // a1 and a2 share a release, so the projection makes one album of them;
  // a3 stays alone.
  MusicCatalogBuilder b;
  int64_t size = 1'000'000;
  for (const char* album : {"a1", "a2", "a3"}) {
    b.addAlbum({.id = album, .title = std::string("Album ") + album, .artist = "Joni Mitchell"});
    const std::string track = std::string("t-") + album;
    b.addTrack({.id = track, .title = "Song", .albumId = album, .artist = "Joni Mitchell"});
    b.addFile({.id = std::string("f-") + album,
               .path = std::string("/music/") + album + "/01.flac",
               .trackId = track,
               .size = size += 1'111,
               .claims = {.releases = {std::string(album) == "a3" ? "rel-2" : "rel-1"}}});
  }
  build(b);

  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> map;  // entity, canonical
    std::string kind;
    MusicAlbumProjectionDrift want;
  };
  const std::vector<Case> cases = {
      {"no map rows", {}, "music.album", {false, 2, 2}},
      {"the merged album mapped to the other", {{"a2", "a1"}}, "music.album", {true, 2, 0}},
      {"both mapped to one, itself included",
       {{"a1", "a1"}, {"a2", "a1"}},
       "music.album",
       {true, 2, 0}},
      {"the lone album mapped in as well",
       {{"a2", "a1"}, {"a3", "a1"}},
       "music.album",
       {false, 2, 3}},
      {"both mapped onto the lone album",
       {{"a1", "a3"}, {"a2", "a3"}},
       "music.album",
       {false, 2, 3}},
      {"rows of another kind", {{"a2", "a1"}}, "music.track", {false, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM entity_canonical_map");
    for (const auto& [entity, canonical] : c.map) {
      exec(
          "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
          "VALUES(?,?,?,'t')",
          {entity, canonical, c.kind});
    }
    EXPECT_EQ(albumDrift(), c.want);
  }
}

TEST_F(MusicProjectionDriftTest, ReadErrorsComeBackUnchanged) {
  build(pdrift_test::catalogue({{"f1", "t1", "Song A", 1}}));
  const base::Error fault = base::Error::New("injected fault");
  struct Case {
    const char* marker;  // a text of the failing statement
    bool album;
  };
  for (const Case& c : {Case{"entity_canonical_map", true}, Case{"file_entities", true},
                        Case{"file_entities", false}}) {
    SCOPED_TRACE(std::string(c.marker) + (c.album ? " album" : " track"));
    const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
      return text.find(c.marker) != std::string_view::npos ? fault : base::Error();
    });
    read([&](sql::Tx& tx) {
      base::Error err = c.album ? ReadMusicAlbumProjectionDrift(faulty, tx).error()
                                : ReadMusicTrackProjectionDrift(faulty, tx).error();
      EXPECT_TRUE(base::Is(err, fault));
      EXPECT_EQ(err.message(), "injected fault");
    });
  }
}

}  // namespace
}  // namespace orvane::graph
