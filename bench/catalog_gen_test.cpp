// The benchmark catalogue generator at a tiny scale: the planned shape and
// skews land in the store as planned, the browse index ends complete and
// ready, the same options give the same catalogue, and a cached one is
// reused.
#include "catalog_gen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

constexpr double kScale = 0.001;

std::unique_ptr<graph::Store> open(const std::string& path) {
  auto s = graph::Store::Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

int64_t count(graph::Store& store, std::string_view q, const sql::Args& args = {}) {
  int64_t n = -1;
  Error err = store.DB().QueryRow(base::Context::Background(), q, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return n;
}

// Every row of the query as one text, sorted.
std::vector<std::string> rows(graph::Store& store, std::string_view q) {
  std::vector<std::string> out;
  Error err = store.DB().Query(base::Context::Background(), q, {}, [&](const sql::Row& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      line += row.Text(i);
      line += '|';
    }
    out.push_back(std::move(line));
    return Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  std::sort(out.begin(), out.end());
  return out;
}

class BenchCatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-bench-catalog-test-" + base::NewID()));
    fs::create_directories(*dir_);
    CatalogGenReport report;
    auto p = EnsureBenchCatalog(options("a"), &report);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(report.generated);
    path_ = new std::string(*p);
  }
  void SetUp() override { ASSERT_NE(path_, nullptr) << "the tiny catalogue was not generated"; }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete path_;
  }
  static CatalogGenOptions options(const std::string& sub, uint64_t seed = 28) {
    return CatalogGenOptions{.scale = kScale, .seed = seed, .cacheDir = (*dir_ / sub).string()};
  }

  static fs::path* dir_;
  static std::string* path_;
};
fs::path* BenchCatalogTest::dir_ = nullptr;
std::string* BenchCatalogTest::path_ = nullptr;

TEST_F(BenchCatalogTest, HoldsThePlannedShapeAndSkews) {
  const CatalogShape shape = BenchCatalogShape(options("a"));
  auto store = open(*path_);
  ASSERT_TRUE(store);

  const struct {
    const char* type;
    int64_t want;
  } kinds[] = {
      {"music.track", shape.tracks}, {"music.album", shape.albums}, {"music.artist", shape.artists},
      {"music.genre", shape.genres}, {"music.label", shape.labels}, {"movies.movie", shape.films},
      {"tv.show", shape.shows},      {"tv.season", shape.seasons},  {"tv.episode", shape.episodes}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM entities WHERE type=?", {k.type}), k.want);
  }
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM files"),
            shape.tracks + shape.films + shape.episodes);
  EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM play_events"), shape.playEvents);
  EXPECT_EQ(count(*store, "SELECT COUNT(DISTINCT profile_id) FROM play_events"), shape.profiles);
  EXPECT_GT(count(*store, "SELECT COUNT(*) FROM artwork"), shape.albums + shape.films);
  // Every file has its probed streams.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM "
                  "file_streams s WHERE s.file_id=f.id)"),
            0);

  const CatalogLandmarks marks = BenchCatalogLandmarks(options("a"));
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
                  "WHERE r.to_entity_id=? AND r.rel_type='music.released_by' AND "
                  "e.type='music.album'",
                  {marks.bigLabelId}),
            shape.bigLabelAlbums);
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
                  "WHERE r.to_entity_id=? AND r.rel_type='music.genre' AND e.type='music.album'",
                  {marks.bigGenreId}),
            shape.bigGenreAlbums);
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM relationships WHERE to_entity_id=? AND "
                  "rel_type='music.by' AND role='track_artist'",
                  {marks.bigArtistId}),
            shape.bigArtistTracks);

  // A doubled album has a FLAC and an MP3 file at each of its positions,
  // each with its own track entity; no other album has two files at one.
  ASSERT_EQ(static_cast<int64_t>(marks.doubledAlbumIds.size()), shape.doubledAlbums);
  int64_t sharedPositions = 0;
  for (const std::string& album : marks.doubledAlbumIds) {
    SCOPED_TRACE(album);
    const int64_t positions =
        count(*store,
              "SELECT COUNT(DISTINCT role) FROM relationships WHERE from_entity_id=? AND "
              "rel_type='music.has_track'",
              {album});
    EXPECT_GT(positions, 0);
    sharedPositions += positions;
    for (const char* ext : {"flac", "mp3"}) {
      EXPECT_EQ(count(*store,
                      "SELECT COUNT(*) FROM music_file_album_sources s JOIN files f ON "
                      "f.id=s.file_id WHERE s.album_entity_id=? AND f.extension=?",
                      {album, ext}),
                positions)
          << ext;
    }
  }
  const std::string shared =
      "FROM (SELECT from_entity_id FROM relationships WHERE rel_type='music.has_track' "
      "GROUP BY from_entity_id, role HAVING COUNT(*) > 1)";
  EXPECT_EQ(count(*store, "SELECT COUNT(*) " + shared), sharedPositions);
  EXPECT_EQ(count(*store, "SELECT COUNT(DISTINCT from_entity_id) " + shared), shape.doubledAlbums);
}

TEST_F(BenchCatalogTest, EndsWithAReadyCompleteBrowseIndex) {
  auto store = open(*path_);
  ASSERT_TRUE(store);
  auto status = store->browse().HydrateIndexStatus(base::Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->ready);

  int64_t bytes = 0;
  auto snapshot = store->browse().Hydrate(base::Context::Background(), [&](std::string_view c) {
    bytes += static_cast<int64_t>(c.size());
    return Error();
  });
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_TRUE(snapshot->ready);
  const CatalogShape shape = BenchCatalogShape(options("a"));
  // Every track, album, artist, film and series is in the snapshot.
  EXPECT_EQ(snapshot->count,
            shape.tracks + shape.albums + shape.artists + shape.films + shape.shows);
  EXPECT_GT(bytes, snapshot->count * 50);
  // Durations came through from the probed streams.
  EXPECT_EQ(count(*store,
                  "SELECT COUNT(*) FROM hydrate_index WHERE type='music.track' AND "
                  "COALESCE(duration_sec,0) <= 0"),
            0);
}

TEST_F(BenchCatalogTest, SameOptionsGiveTheSameCatalogueAndTheCacheIsReused) {
  CatalogGenReport report;
  auto again = EnsureBenchCatalog(options("a"), &report);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *path_);
  EXPECT_FALSE(report.generated);

  auto other = EnsureBenchCatalog(options("b"), &report);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(report.generated);
  EXPECT_NE(*other, *path_);
  auto a = open(*path_);
  auto b = open(*other);
  ASSERT_TRUE(a && b);
  // What the store draws itself (file, edge and artwork ids, times) is
  // left out; track names carry their file's id.
  const char* const kQueries[] = {
      "SELECT id, type, CASE WHEN type='music.track' THEN '' ELSE canonical_name END, "
      "sort_name, attrs FROM entities WHERE type NOT IN ('movies.decade','tv.year')",
      "SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships r WHERE NOT EXISTS "
      "(SELECT 1 FROM entities e WHERE e.id IN (r.from_entity_id, r.to_entity_id) AND "
      "e.type IN ('movies.decade','tv.year'))",
      "SELECT f.path, f.size, f.extension, fe.entity_id, fe.role FROM files f JOIN file_entities "
      "fe ON fe.file_id=f.id",
      "SELECT f.path, s.stream_index, s.codec, s.duration_ms, s.bitrate FROM file_streams s JOIN "
      "files f ON f.id=s.file_id",
      "SELECT entity_id, kind, uri FROM artwork",
      "SELECT pe.id, pe.entity_id, p.name, pe.event_type, pe.created_at FROM play_events pe JOIN "
      "profiles p ON p.id=pe.profile_id"};
  for (const char* q : kQueries) {
    SCOPED_TRACE(q);
    const std::vector<std::string> ra = rows(*a, q);
    const std::vector<std::string> rb = rows(*b, q);
    ASSERT_EQ(ra.size(), rb.size());
    ASSERT_FALSE(ra.empty());
    for (size_t i = 0; i < ra.size(); ++i) ASSERT_EQ(ra[i], rb[i]) << "row " << i;
  }

  // Another seed is another catalogue.
  EXPECT_NE(BenchCatalogPath(options("a", 29)), *path_);
  EXPECT_NE(BenchEntityID(options("a", 29), "music.album", 0),
            BenchEntityID(options("a"), "music.album", 0));
}

}  // namespace
}  // namespace orvane::bench
