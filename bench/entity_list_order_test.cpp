// The content listing of albums and tracks and its totals, read from the
// list order (entity_list_rows and its buckets), against the statements
// the listing ran before it, on a generated catalogue of a few thousand
// entities: the same rows in the same order at shallow and deep offsets,
// in both orders, and the same totals, before and after writes that move
// content, names, times, hidden versions and the setting that shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "graph/browse/browse_index.h"
#include "graph/household/library_scope.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

// The statements of the listing before the list order, kept as they were.
constexpr std::string_view kOldColumns =
    "entities.id, entities.type, entities.canonical_name, entities.sort_name, "
    "entities.description, entities.mode_id, entities.attrs, entities.created_at, "
    "entities.updated_at";
constexpr std::string_view kOldTrackContent =
    "EXISTS (SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id WHERE "
    "fe.entity_id=entities.id AND f.scan_status NOT IN ('missing','error'))";
constexpr std::string_view kOldAlbumContent =
    "EXISTS (SELECT 1 FROM relationships ht JOIN file_entities fe ON fe.entity_id=ht.to_entity_id "
    "JOIN files f ON f.id=fe.file_id WHERE ht.from_entity_id=entities.id "
    "AND ht.rel_type='music.has_track' AND f.scan_status NOT IN ('missing','error')) AND NOT "
    "EXISTS (SELECT 1 FROM entity_canonical_map mapped WHERE mapped.entity_id=entities.id "
    "AND mapped.kind='music.album' AND mapped.canonical_entity_id<>entities.id)";
constexpr std::string_view kOldHiddenVersionFilter =
    " AND (EXISTS (SELECT 1 FROM settings st WHERE st.key='show_hidden_tracks_albums' AND "
    "lower(st.value) IN ('1','true','yes','on','enabled')) "
    "OR NOT EXISTS (SELECT 1 FROM version_set_members member "
    "JOIN version_sets vs ON vs.id=member.set_id "
    "JOIN version_set_members pm ON pm.id=vs.primary_member_id "
    "WHERE member.entity_id=entities.id AND pm.entity_id<>entities.id))";
constexpr std::string_view kOldNameOrder = "entities.sort_name COLLATE NOCASE ASC, entities.id ASC";
constexpr std::string_view kOldRecentOrder =
    "entities.created_at DESC, entities.updated_at DESC, entities.id DESC";

std::string oldWhere(std::string_view type) {
  return std::string("entities.type=? AND (") +
         std::string(type == "music.album" ? kOldAlbumContent : kOldTrackContent) + ")" +
         std::string(kOldHiddenVersionFilter);
}

// The old page statement; args holds the type and gets the scope's
// values (the scope's test is the library scope's own, as before).
std::string oldPageSQL(std::string_view type, bool recent, const graph::LibraryScope& scope,
                       sql::Args& args) {
  std::string q = "SELECT " + std::string(kOldColumns) + " FROM entities WHERE " + oldWhere(type);
  graph::appendLibraryScopeTest(scope, "entities.id", q, args);
  return q + " ORDER BY " + std::string(recent ? kOldRecentOrder : kOldNameOrder) +
         " LIMIT ? OFFSET ?";
}

std::string oldCountSQL(std::string_view type, const graph::LibraryScope& scope = {},
                        sql::Args* args = nullptr) {
  std::string q = "SELECT COUNT(*) FROM entities WHERE " + oldWhere(type);
  sql::Args unused;
  graph::appendLibraryScopeTest(scope, "entities.id", q, args ? *args : unused);
  return q;
}

class EntityListOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-entity-list-order-test-" + base::NewID());
    fs::create_directories(dir_);
    auto path = CopyOfTestCatalog(CatalogGenOptions{.scale = 0.005}, dir_);
    ASSERT_TRUE(path) << path.error().message();
    path_ = *path;
    reopen();
  }
  void reopen() {
    store_.reset();
    auto s = graph::Store::Open(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void exec(std::string_view q, const sql::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  std::vector<std::string> column(std::string_view q, const sql::Args& args = {}) {
    std::vector<std::string> out;
    Error err = store_->DB().Query(ctx_, q, args, [&](const sql::Row& row) {
      out.push_back(row.Text(0));
      return Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }

  // Every listed page and total of both types agrees with the old
  // statements: both orders (and their "-" spellings), the first page,
  // pages around and inside the buckets, the last page and past the end.
  void expectSameAsOld(const graph::LibraryScope& scope = {}) {
    for (std::string_view type : {"music.album", "music.track"}) {
      sql::Args countArgs = {type};
      const std::string q = oldCountSQL(type, scope, &countArgs);
      const std::string total = column(q, countArgs).at(0);
      auto counted = store_->browse().CountEntitiesByTypeWithContent(ctx_, type, scope);
      ASSERT_TRUE(counted) << counted.error().message();
      EXPECT_EQ(std::to_string(*counted), total) << type;
      const int64_t n = std::stoll(total);
      // A limited scope walks its rows without buckets: fewer offsets.
      const std::vector<int64_t> offsets =
          scope.all ? std::vector<int64_t>{0,    1,    99,   1023,  1024,  1025, 1500,
                                           2047, 2048, 2100, n - 7, n - 1, n,    n + 5}
                    : std::vector<int64_t>{0, 99, n - 1, n};
      for (const auto& [orderKey, recent] : std::vector<std::pair<std::string, bool>>{
               {"", false}, {"-", false}, {"recent", true}, {" -recent ", true}}) {
        for (const int64_t offset : offsets) {
          if (offset < 0) continue;
          for (const int64_t limit : {int64_t{1}, int64_t{100}}) {
            SCOPED_TRACE(std::string(type) + " order '" + orderKey + "' offset " +
                         std::to_string(offset) + " limit " + std::to_string(limit));
            sql::Args args = {type};
            const std::string q = oldPageSQL(type, recent, scope, args);
            args.emplace_back(limit);
            args.emplace_back(offset);
            const std::vector<std::string> want = column(q, args);
            auto page = store_->browse().EntitiesByTypeWithContentOrdered(ctx_, type, orderKey,
                                                                          limit, offset, scope);
            ASSERT_TRUE(page) << page.error().message();
            std::vector<std::string> got;
            for (const auto& e : *page) got.push_back(e.id);
            ASSERT_EQ(got, want);
          }
        }
      }
    }
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::string path_;
  std::unique_ptr<graph::Store> store_;
};

TEST_F(EntityListOrderTest, PagesAndTotalsMatchTheOldStatements) {
  ASSERT_GT(column("SELECT COUNT(*) FROM entities WHERE type='music.track'").at(0), "2");
  expectSameAsOld();
}

TEST_F(EntityListOrderTest, PagesAndTotalsStayTheSameAfterWrites) {
  const std::vector<std::string> tracks =
      column("SELECT id FROM entities WHERE type='music.track' ORDER BY id LIMIT 400");
  const std::vector<std::string> albums =
      column("SELECT id FROM entities WHERE type='music.album' ORDER BY id LIMIT 40");
  ASSERT_EQ(tracks.size(), 400u);
  ASSERT_EQ(albums.size(), 40u);

  // Names: gone, blank, only their case changed, moved to either end.
  exec("UPDATE entities SET sort_name=NULL WHERE id IN (?, ?, ?)", {tracks[0], tracks[1], albums[0]});
  exec("UPDATE entities SET sort_name='' WHERE id IN (?, ?)", {tracks[2], albums[1]});
  exec("UPDATE entities SET sort_name=upper(sort_name) WHERE id IN (?, ?)", {tracks[3], albums[2]});
  exec("UPDATE entities SET sort_name='zzzz last' WHERE id IN (?, ?)", {tracks[4], albums[3]});
  exec("UPDATE entities SET sort_name='AAAA first' WHERE id=?", {tracks[5]});
  // Times: the newest, the oldest, and a tie on creation broken by update.
  exec("UPDATE entities SET created_at='2099-01-01T00:00:00Z', updated_at='2099-01-02T00:00:00Z' "
       "WHERE id IN (?, ?)",
       {tracks[6], albums[4]});
  exec("UPDATE entities SET created_at='1970-01-01T00:00:00Z' WHERE id=?", {tracks[7]});
  exec("UPDATE entities SET created_at='2099-01-01T00:00:00Z', updated_at='2099-01-01T00:00:00Z' "
       "WHERE id=?",
       {tracks[8]});
  // Content: files that went missing take tracks (and whole albums) out;
  // one comes back.
  exec("UPDATE files SET scan_status='missing' WHERE id IN (SELECT fe.file_id FROM file_entities "
       "fe WHERE fe.entity_id IN (SELECT value FROM json_each(?)))",
       {"[\"" + tracks[10] + "\",\"" + tracks[11] + "\",\"" + tracks[12] + "\"]"});
  exec("UPDATE files SET scan_status='missing' WHERE id IN (SELECT fe.file_id FROM relationships r "
       "JOIN file_entities fe ON fe.entity_id=r.to_entity_id WHERE r.from_entity_id=? AND "
       "r.rel_type='music.has_track')",
       {albums[5]});
  exec("UPDATE files SET scan_status='ok' WHERE id IN (SELECT file_id FROM file_entities WHERE "
       "entity_id=?)",
       {tracks[12]});
  // An entity deleted outright.
  exec("DELETE FROM entities WHERE id=?", {tracks[13]});
  expectSameAsOld();

  // Version sets: the second and third member of each set are hidden; one
  // set changes its primary, one loses its primary member, one is deleted.
  const auto addSet = [&](const std::string& set, const std::string& kind,
                          const std::vector<std::string>& members) {
    exec("INSERT INTO version_sets(id, media_type, primary_member_id, provenance, created_at, "
         "updated_at) VALUES (?, ?, ?, 'auto', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
         {set, kind, set + "-m0"});
    for (size_t i = 0; i < members.size(); ++i) {
      exec("INSERT INTO version_set_members(id, set_id, entity_id, provenance, added_at) VALUES "
           "(?, ?, ?, 'auto', '2026-01-01T00:00:00Z')",
           {set + "-m" + std::to_string(i), set, members[i]});
    }
  };
  const auto tracksListed = [&] {
    return column(oldCountSQL("music.track"), {"music.track"});
  };
  const std::vector<std::string> before = tracksListed();
  addSet("s1", "track", {tracks[20], tracks[21], tracks[22]});
  addSet("s2", "track", {tracks[23], tracks[24]});
  addSet("s3", "album", {albums[10], albums[11], albums[12]});
  addSet("s4", "track", {tracks[25], tracks[26]});
  // Four tracks are hidden versions now.
  EXPECT_EQ(std::stoll(tracksListed().at(0)), std::stoll(before.at(0)) - 4);
  expectSameAsOld();
  exec("UPDATE version_sets SET primary_member_id='s1-m2' WHERE id='s1'");
  exec("DELETE FROM version_set_members WHERE id='s2-m0'");
  exec("DELETE FROM version_sets WHERE id='s4'");
  expectSameAsOld();
  // The setting that shows hidden versions, on and off again.
  exec("INSERT INTO settings(key, value, updated_at) VALUES ('show_hidden_tracks_albums', 'On', "
       "'2026-01-01T00:00:00Z')");
  expectSameAsOld();
  exec("UPDATE settings SET value='off' WHERE key='show_hidden_tracks_albums'");
  expectSameAsOld();
}

TEST_F(EntityListOrderTest, BucketsFoldedIntoTheHeadStillListAndAreCutAgainWhenOverfull) {
  // Every bucket folded into its head: deep pages walk from the start.
  for (std::string_view table : {"entity_list_name_buckets", "entity_list_recent_buckets"}) {
    const std::string t(table);
    exec("UPDATE " + t + " SET visible=(SELECT SUM(b.visible) FROM " + t +
         " b WHERE b.type=" + t + ".type), hidden=(SELECT SUM(b.hidden) FROM " + t +
         " b WHERE b.type=" + t + ".type) WHERE lo_id IS NULL");
    exec("DELETE FROM " + t + " WHERE lo_id IS NOT NULL");
  }
  expectSameAsOld();
  // A head far past its size is cut again at the next open.
  exec("UPDATE entity_list_name_buckets SET visible=visible+100000 WHERE lo_id IS NULL");
  reopen();
  EXPECT_GT(std::stoll(column("SELECT COUNT(*) FROM entity_list_name_buckets WHERE "
                              "type='music.track'")
                          .at(0)),
            1);
  expectSameAsOld();
}

TEST_F(EntityListOrderTest, LimitedScopePagesAndTotalsMatchTheOldStatements) {
  const std::vector<std::string> libraries = column("SELECT id FROM libraries ORDER BY id");
  const std::vector<std::string> music =
      column("SELECT id FROM libraries WHERE mode_id='music' ORDER BY id");
  ASSERT_EQ(music.size(), 1u);
  std::string other;
  for (const auto& lib : libraries) {
    if (lib != music[0]) other = lib;
  }
  ASSERT_FALSE(other.empty());
  // Every third track's files move to the other library: a scope of one
  // library sees part of the music, and albums with tracks in both.
  exec("UPDATE files SET library_id=? WHERE id IN (SELECT fe.file_id FROM file_entities fe JOIN "
       "entities t ON t.id=fe.entity_id WHERE t.type='music.track' AND t.rowid % 3 = 0)",
       {other});
  expectSameAsOld(graph::LibraryScope::Libraries({music[0]}));
  expectSameAsOld(graph::LibraryScope::Libraries({other}));
  expectSameAsOld(graph::LibraryScope::Libraries({music[0], other}));
  // Missing and failed files no longer count: tracks left with no present
  // file, and albums whose present tracks are all in the other library.
  exec("UPDATE files SET scan_status=CASE WHEN rowid % 2 = 0 THEN 'missing' ELSE 'error' END "
       "WHERE rowid % 5 = 0");
  expectSameAsOld(graph::LibraryScope::Libraries({music[0]}));
  expectSameAsOld(graph::LibraryScope::Libraries({music[0], other}));
}

}  // namespace
}  // namespace orvane::bench
