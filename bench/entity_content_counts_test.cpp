// An entity's library track count against the statement it replaced, on a
// small generated catalogue: for every label, genre, artist, album, film,
// show, season and episode and a spread of the tracks, the count of the
// entity's own type equals the old closure statement (for the types that
// walk the closure), and the route's kept counts (EntityContentCounts)
// equal a fresh count, first and again after each kind of edit: files
// going missing and coming back, a track moved to another album, an
// album merged into another, an entity deleted, an artist renamed to
// Various Artists, version sets reconciled. Writes that cannot move a
// count leave the content revision where it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "core/catalog.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/content_predicates.h"
#include "graph/browse/version_set_writes.h"
#include "graph/store.h"
#include "server/routes/content_flags.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

// The old count of one entity outside the album, track and artist types:
// the closure of pairs, grouped by root.
std::string oldClosureCount() {
  return libraryContentTargetsCTE("VALUES (?)") +
         "\nSELECT tt.root_id, COUNT(DISTINCT fe.file_id) FROM target_tracks tt "
         "CROSS JOIN file_entities fe ON fe.entity_id=tt.id "
         "WHERE EXISTS (SELECT 1 FROM files f WHERE f.id=fe.file_id AND "
         "f.scan_status NOT IN ('missing','error')) GROUP BY tt.root_id";
}

bool walksClosure(std::string_view type) {
  return type != "music.album" && type != "music.track" && type != "music.artist";
}

class EntityContentCountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    catalog_ = bench::TestCatalog::Make("orvane-content-counts-test").release();
    ASSERT_NE(catalog_, nullptr);
    store_ = &catalog_->store();
    const bench::CatalogGenOptions& options = catalog_->options();
    bigLabel_ = new std::string(bench::BenchCatalogLandmarks(options).bigLabelId);
  }
  static void TearDownTestSuite() {
    store_ = nullptr;
    delete catalog_;
    catalog_ = nullptr;
    delete bigLabel_;
  }
  void SetUp() override { ASSERT_NE(store_, nullptr) << "the catalogue was not generated"; }

  static std::vector<std::string> column(std::string_view q) {
    return bench::FirstColumn(store_->DB(), q);
  }
  static std::string one(std::string_view q) {
    auto v = column(q);
    EXPECT_FALSE(v.empty()) << q;
    return v.empty() ? std::string() : v.front();
  }
  static void exec(const std::string& q) {
    auto done = store_->DB().Exec(ctx_, q);
    ASSERT_TRUE(done) << q << ": " << done.error().message();
  }
  static int64_t revision() {
    auto r = store_->browse().ContentRevision(ctx_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }

  // Every entity but the tracks, a spread of the tracks, the entities of
  // any version set, with their types.
  static std::vector<core::Entity> sample() {
    std::vector<core::Entity> out;
    Error err = store_->DB().Query(
        ctx_,
        "SELECT id, type FROM entities WHERE type<>'music.track' OR rowid % 23 = 0 "
        "UNION SELECT e.id, e.type FROM version_set_members m JOIN entities e ON e.id=m.entity_id "
        "ORDER BY 1",
        {}, [&](const sql::Row& row) {
          core::Entity e;
          e.id = row.Text(0);
          e.type = row.Text(1);
          out.push_back(std::move(e));
          return Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // For every sampled entity: the new count equals the old closure
  // statement where the type walks the closure, and the kept count equals
  // the new count. Returns how many entities have content.
  static int expectCountsAgree(server::routes::EntityContentCounts& kept) {
    static const std::string old = oldClosureCount();
    int withContent = 0;
    for (const core::Entity& e : sample()) {
      SCOPED_TRACE(e.type + " " + e.id);
      auto fresh = store_->browse().EntityLibraryTrackCount(ctx_, e.id, e.type);
      EXPECT_TRUE(fresh) << fresh.error().message();
      if (!fresh) return withContent;
      if (walksClosure(e.type)) {
        int64_t want = 0;
        Error err = store_->DB().Query(ctx_, old, {e.id}, [&](const sql::Row& row) {
          want = row.Int(1);
          return Error();
        });
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(want, *fresh);
      }
      auto cached = kept.count(ctx_, *store_, e);
      EXPECT_TRUE(cached) << cached.error().message();
      if (cached) EXPECT_EQ(*fresh, *cached);
      if (*fresh > 0) ++withContent;
      if (HasFailure()) return withContent;
    }
    return withContent;
  }

  static bench::TestCatalog* catalog_;
  static Store* store_;
  static std::string* bigLabel_;
  static const base::Context ctx_;
};
bench::TestCatalog* EntityContentCountsTest::catalog_ = nullptr;
Store* EntityContentCountsTest::store_ = nullptr;
std::string* EntityContentCountsTest::bigLabel_ = nullptr;
const base::Context EntityContentCountsTest::ctx_ = base::Context::Background();

TEST_F(EntityContentCountsTest, SameCountsAsTheOldStatementThroughEdits) {
  server::routes::EntityContentCounts kept;
  EXPECT_GT(expectCountsAgree(kept), 100);
  // Twice, the second time from the kept counts.
  EXPECT_GT(expectCountsAgree(kept), 100);

  const std::string label = *bigLabel_;
  const std::string album = one(fmt::format(
      "SELECT from_entity_id FROM relationships WHERE to_entity_id='{}' "
      "AND rel_type='music.released_by' ORDER BY 1 LIMIT 1",
      label));
  const std::string otherAlbum = one(fmt::format(
      "SELECT id FROM entities WHERE type='music.album' AND id NOT IN (SELECT from_entity_id "
      "FROM relationships WHERE to_entity_id='{}' AND rel_type='music.released_by') "
      "ORDER BY id LIMIT 1",
      label));
  const std::string track = one(fmt::format(
      "SELECT to_entity_id FROM relationships WHERE from_entity_id='{}' "
      "AND rel_type='music.has_track' ORDER BY 1 LIMIT 1",
      album));
  const std::string artist = one(fmt::format(
      "SELECT to_entity_id FROM relationships WHERE from_entity_id='{}' "
      "AND rel_type='music.by' AND role='album_artist' ORDER BY 1 LIMIT 1",
      album));
  const std::string labelFiles = fmt::format(
      "SELECT fe.file_id FROM relationships a JOIN relationships ht ON "
      "ht.from_entity_id=a.from_entity_id AND ht.rel_type='music.has_track' "
      "JOIN file_entities fe ON fe.entity_id=ht.to_entity_id WHERE a.to_entity_id='{}' "
      "AND a.rel_type='music.released_by' AND a.from_entity_id<>'{}' LIMIT 5",
      label, album);

  const struct {
    const char* name;
    std::vector<std::string> statements;
  } edits[] = {
      {"files of the label go missing",
       {fmt::format("UPDATE files SET scan_status='missing' WHERE id IN ({})", labelFiles)}},
      {"one of them is an error, the rest come back",
       {fmt::format("UPDATE files SET scan_status='error' WHERE id IN (SELECT id FROM files "
                    "WHERE scan_status='missing' ORDER BY id LIMIT 1)"),
        "UPDATE files SET scan_status='scanned' WHERE scan_status='missing'"}},
      {"a track moves to an album of another label",
       {fmt::format("UPDATE relationships SET from_entity_id='{}' WHERE from_entity_id='{}' "
                    "AND to_entity_id='{}' AND rel_type='music.has_track'",
                    otherAlbum, album, track)}},
      {"the album is merged into the other",
       {fmt::format("INSERT OR REPLACE INTO entity_canonical_map(entity_id,canonical_entity_id,"
                    "kind,updated_at) VALUES('{}','{}','music.album','2024-01-01T00:00:00Z')",
                    album, otherAlbum)}},
      {"the album artist is renamed Various Artists",
       {fmt::format("UPDATE entities SET attrs=json_set(COALESCE(attrs,'{{}}'),'$.name',"
                    "'Various Artists') WHERE id='{}'",
                    artist)}},
      {"a file link of the track is removed",
       {fmt::format("DELETE FROM file_entities WHERE entity_id='{}'", track)}},
      {"the other album is deleted", {fmt::format("DELETE FROM entities WHERE id='{}'", otherAlbum)}},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    const int64_t before = revision();
    for (const std::string& q : edit.statements) exec(q);
    EXPECT_GT(revision(), before);
    expectCountsAgree(kept);
    if (HasFailure()) return;
  }
  {
    SCOPED_TRACE("version sets reconciled");
    auto sets = VersionSets(*store_).ReconcileMusicVersionSets(ctx_);
    ASSERT_TRUE(sets) << sets.error().message();
    expectCountsAgree(kept);
  }
}

// Play events, an album's description and a file's size move no count, and
// leave the revision.
TEST_F(EntityContentCountsTest, WritesThatMoveNoCountLeaveTheRevision) {
  const std::string album = one("SELECT id FROM entities WHERE type='music.album' ORDER BY id LIMIT 1");
  const std::string file = one("SELECT id FROM files ORDER BY id LIMIT 1");
  const int64_t before = revision();
  exec(fmt::format("INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES"
                   "('pe-rev','{}','play','2024-01-01T00:00:00Z')",
                   album));
  exec(fmt::format("UPDATE entities SET description='changed', attrs=json_set(COALESCE(attrs,"
                   "'{{}}'),'$.note','x') WHERE id='{}'",
                   album));
  exec(fmt::format("UPDATE files SET size=COALESCE(size,0)+1, scan_status='scanned' WHERE id='{}' "
                   "AND scan_status NOT IN ('missing','error')",
                   file));
  EXPECT_EQ(revision(), before);
}

}  // namespace
}  // namespace orvane::graph
