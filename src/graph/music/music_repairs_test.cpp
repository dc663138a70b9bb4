// The whole music artist repair on a small catalogue: the artist steps and
// the title steps in one call, a second call that changes nothing and a
// third that takes no writer lock.
#include "graph/music/music_repairs.h"

#include <gtest/gtest.h>

#include <string>

#include "graph/music/derived_state.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

// The tests seed a real SQLite store through the catalogue builder and raw SQL, run
// RepairMusicArtists on it and read the outcome back with queries. The base fixture opens a fresh
// store for each test; the two helpers here read one text value and the graph revision. Each test
// compares the revision before and after a repeated call, which shows that the repeat changed no
// music data. The seeding order matters: the builder runs first, and the SQL then adds rows or
// rewrites what it built.
class MusicRepairsTest : public MusicStoreTest {
 protected:
  // Answers the first column of the query's row. A failing query marks the test as failed, prints
  // the statement and yields an empty text, so the comparison at the caller fails too.
  std::string text(const std::string& query) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, {}, [&](const base::sqlite::Row& r) {
      out = r.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return out;
  }
  // A read that fails answers -1 and also fails the test, so two failed reads cannot pass as an
  // unchanged revision.
  int64_t revision() {
    auto r = musicGraphRevisionTx(ctx_, store_->DB());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }
};

TEST_F(MusicRepairsTest, ArtistAndTitleStepsRunInOneCallAndThenSettle) {
  MusicCatalogBuilder b;
  const std::string album = b.addAlbum({.title = "Record", .artist = "Alpha feat. Beta"});
  const std::string track = b.addTrack({.title = "Music/01 - Song",
                                        .albumId = album,
                                        .album = "Record",
                                        .artist = "Alpha feat. Beta",
                                        .trackNo = 1});
  b.addFile({.path = "/music/Record/01 - Song.flac", .trackId = track});
  ASSERT_FALSE(b.build(ctx_, *store_));
  // The credited artist is inserted by hand under a fixed id, so that the later statements can
  // name it as 'composite'.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at)"
      " VALUES('composite','music.artist','Alpha feat. Beta','Alpha feat. Beta','music','{}',"
      "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')");
  // The album and the track refer to the artist through their attrs; this test inserts no
  // relationship of its own.
  exec("UPDATE entities SET attrs=json_set(attrs,'$.artistId','composite') WHERE id IN (?1,?2)",
       {album, track});

  MetadataWriteBatcher writes(store_.get(), ctx_);
  const MusicRepairEnv env{*store_, &writes};
  auto first = RepairMusicArtists(ctx_, env);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->collaborationArtists, 1);
  EXPECT_EQ(first->pollutedTrackTitles, 1);
  EXPECT_EQ(text("SELECT json_extract(attrs,'$.title') FROM entities WHERE id='" + track + "'"),
            "Song");
  // The inner select sorts the names before they are joined, so the expected text does not depend
  // on the order in which the artists were created.
  EXPECT_EQ(text("SELECT group_concat(canonical_name,'|') FROM (SELECT canonical_name FROM "
                 "entities WHERE type='music.artist' ORDER BY canonical_name)"),
            "Alpha|Beta");
  // The composite entity is no longer among the artists, but its old name can still be read from
  // the journal.
  EXPECT_EQ(text("SELECT name FROM music_repair_journal WHERE entity_id='composite'"),
            "Alpha feat. Beta");

  // Nothing is left to do; the next call proves it and the one after that
  // takes no lock.
  const int64_t settled = revision();
  auto second = RepairMusicArtists(ctx_, env);
  ASSERT_TRUE(second) << second.error().message();
  // One sum covers three counters: none of them counts below zero, so a total of 0 means that each
  // is 0.
  EXPECT_EQ(second->collaborationArtists + second->pollutedTrackTitles + second->createdArtists, 0);
  EXPECT_EQ(revision(), settled);
  // The lock count is taken after the second call, because a call that finds nothing may still
  // take the lock to store its skip markers. Only the third call starts with them in place.
  const int64_t takes = store_->writerLockStats().takes;
  auto third = RepairMusicArtists(ctx_, env);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(store_->writerLockStats().takes, takes);
}

// A composer folded into an artist of its own name makes a duplicate of an
// artist that the duplicate step, which runs before the composers, already
// passed over: the first call still ends at the fixed point.
TEST_F(MusicRepairsTest, FirstCallReachesTheFixedPoint) {
  MusicCatalogBuilder b;
  const std::string t1 = b.addTrack({.title = "One", .artist = "Simon & Garfunkel"});
  const std::string t2 = b.addTrack({.title = "Two"});
  ASSERT_FALSE(b.build(ctx_, *store_));
  // The two names differ only in "&" and "and", and the two entities differ in type, so there is
  // one artist at the start and no duplicate for the first round to find.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at)"
      " VALUES('duo','music.artist','Simon & Garfunkel','Simon & Garfunkel','music','{}',"
      "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z'),"
      "('writer','music.composer','Simon and Garfunkel','Simon and Garfunkel','music','{}',"
      "'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at)"
      " VALUES('r1',?1,'duo','music.by','track_artist','scan','2020-01-01T00:00:00Z'),"
      "('r2',?2,'writer','music.by','composer','scan','2020-01-01T00:00:00Z')",
      {t1, t2});

  MetadataWriteBatcher writes(store_.get(), ctx_);
  const MusicRepairEnv env{*store_, &writes};
  auto first = RepairMusicArtists(ctx_, env);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->collaborationComposers, 1);
  EXPECT_EQ(first->duplicateArtists, 1);
  // One artist, credited on both tracks.
  EXPECT_EQ(text("SELECT group_concat(canonical_name,'|') FROM entities WHERE "
                 "type IN ('music.artist','music.composer')"),
            "Simon & Garfunkel");
  // DISTINCT counts tracks and not edges: the result is 2 only if the second track's composer
  // credit now leads to 'duo' as well.
  EXPECT_EQ(text("SELECT COUNT(DISTINCT from_entity_id) FROM relationships WHERE "
                 "to_entity_id='duo' AND rel_type='music.by'"),
            "2");

  const int64_t settled = revision();
  auto second = RepairMusicArtists(ctx_, env);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->duplicateArtists + second->deletedArtists + second->createdArtists +
                second->collaborationComposers + second->relationshipsAdded,
            0);
  EXPECT_EQ(revision(), settled);
}

}  // namespace
}  // namespace orvane::graph
