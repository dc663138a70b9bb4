// The tracks of an album: by their album attribute and by the album sources
// of their files, each once, in disc and track order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class AlbumTracksTest : public ReadsFixture {
 protected:
  void albumSource(const std::string& fileId, const std::string& albumId) {
    exec(
        "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
        "VALUES(?,?,'2024-01-01T00:00:00Z')",
        {fileId, albumId});
  }

  std::vector<std::string> tracks(const std::string& albumId) {
    auto got = store().reads().TracksForAlbum(ctx(), albumId);
    EXPECT_TRUE(got) << got.error().message();
    return got ? ids(*got) : std::vector<std::string>{};
  }
};

TEST_F(AlbumTracksTest, ByAttributeAndByFileAlbumSourceInDiscAndTrackOrder) {
  entity("al", "music.album", "Album");
  entity("other", "music.album", "Other");
  // Named by the attribute, in an order the sort must fix.
  entity("t-d2-1", "music.track", "A", R"({"albumId":"al","disc":2,"trackNo":1})");
  entity("t-d1-2", "music.track", "B", R"({"albumId":"al","disc":1,"trackNo":2})");
  entity("t-nodisc-1", "music.track", "C", R"({"albumId":"al","trackNo":1})");
  entity("t-d1-none", "music.track", "D", R"({"albumId":"al","disc":1})");
  // Same disc and number: sort name, then id.
  entity("t-z", "music.track", "Z", R"({"albumId":"al","trackNo":3})", "aaa");
  entity("t-y", "music.track", "Y", R"({"albumId":"al","trackNo":3})", "bbb");
  // Filed under the album by its file only, and one found both ways.
  entity("t-file", "music.track", "E", R"({"trackNo":4})");
  entity("t-both", "music.track", "F", R"({"albumId":"al","trackNo":5})");
  file("f-file");
  file("f-both");
  link("f-file", "t-file");
  link("f-both", "t-both");
  albumSource("f-file", "al");
  albumSource("f-both", "al");
  // Not the album's: another album, and an entity that is no track.
  entity("t-other", "music.track", "G", R"({"albumId":"other"})");
  entity("v-al", "music.video", "H", R"({"albumId":"al"})");
  file("f-video");
  link("f-video", "v-al");
  albumSource("f-video", "al");

  EXPECT_EQ(tracks("al"), (std::vector<std::string>{"t-d1-none", "t-nodisc-1", "t-d1-2", "t-z",
                                                    "t-y", "t-file", "t-both", "t-d2-1"}));
  EXPECT_EQ(tracks("other"), std::vector<std::string>{"t-other"});
  EXPECT_TRUE(tracks("nothing").empty());
  EXPECT_TRUE(tracks("  ").empty());
}

TEST_F(AlbumTracksTest, TheTransactionFormSeesItsOwnWrites) {
  entity("al", "music.album", "Album");
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx) << tx.error().message();
  auto res = tx->Exec(ctx(),
                      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,"
                      "created_at,updated_at) VALUES('t1','music.track','T','T','music',"
                      "'{\"albumId\":\"al\"}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  ASSERT_TRUE(res) << res.error().message();
  auto got = tracksForAlbumTx(ctx(), *tx, "al");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"t1"});
  (void)tx->Rollback();
}

// Both ways in seek an index and each track is read by its key: nothing
// reads every track (or every entity) of the catalogue.
TEST_F(AlbumTracksTest, ThePlanSeeksIndexes) {
  std::vector<std::string> plan;
  base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + tracksForAlbumSQL(), {"al"},
                               [&](const base::sqlite::Row& row) {
                                 plan.push_back(row.Text(3));
                                 return base::Error();
                               });
  ASSERT_FALSE(err) << err.message();
  std::string all;
  for (const auto& line : plan) all += line + "\n";
  int entityReads = 0;
  for (const auto& line : plan) {
    EXPECT_FALSE(line.starts_with("SCAN")) << all;
    if (line.starts_with("SEARCH entities ")) {
      ++entityReads;
      EXPECT_TRUE(line.find("(id=?)") != std::string::npos ||
                  line.find("idx_entities_attr_album_id") != std::string::npos)
          << all;
    }
  }
  EXPECT_EQ(entityReads, 2) << all;
}

TEST_F(AlbumTracksTest, FileTracksByLinkRoleThenSortName) {
  file("f1");
  file("f2");
  entity("t-b", "music.track", "B", "{}", "a");
  entity("t-null", "music.track", "N", "{}", "z");
  entity("t-empty", "music.track", "E", "{}", "m");
  entity("t-a", "music.track", "A", "{}", "q");
  entity("t-elsewhere", "music.track", "X", "{}", "b");
  entity("al", "music.album", "Album", "{}", "0");
  link("f1", "t-b", "b");
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','t-null',NULL)");
  link("f1", "t-empty", "");
  link("f1", "t-a", "a");
  // A second role does not list the track twice.
  link("f1", "t-null", "c");
  link("f1", "al");
  link("f2", "t-elsewhere");

  auto got = store().reads().TrackEntityIDsForFile(ctx(), "f1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"t-empty", "t-null", "t-a", "t-b"}));

  file("f-none");
  link("f-none", "al");
  got = store().reads().TrackEntityIDsForFile(ctx(), "f-none");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace orvane::graph
