/*
 * Builds one small catalogue twice in different insertion orders, writes the same repair leftovers
 * into both under freshly drawn ids, and expects two equal dumps. The raw SQL and the expected
 * lines name the described catalogue's fixed ids literally, so the three have to change together.
 * Each store goes through describe, shuffle and build before the leftovers are written. Equality
 * alone would also hold for a dump that prints too little, so the test then looks for single lines
 * and changes one store to see the dumps part.
 */
#include "graph/music/testing/music_catalog_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace mcd_test {

// Two albums with claims, tags, raw tags, a has_track edge and a source.
void describe(MusicCatalogBuilder& b) {
  // The calls run in the order that yields album-000001 for this album, album-000002 for the next,
  // and track-000001 and track-000002 below. Swapping two of them would point the literal ids in
  // the SQL and in the expected lines at other entities.
  const std::string blue =
      b.addAlbum({.title = "Blue", .mainArtists = {{.mbid = "mb-joni", .name = "Joni Mitchell"}}});
  const std::string court = b.addAlbum({.title = "Court"});
  const std::string one = b.addTrack({.title = "One", .albumId = blue, .artist = "Joni"});
  const std::string two = b.addTrack({.title = "Two", .albumId = court, .trackNo = 2});
  b.addFile({.path = "/m/1.flac",
             .trackId = one,
             .tags = {.title = "One!", .albumArtist = "Joni"},
             .claims = {.recordings = {"rec-1"}, .releases = {"rel-1"}},
             .durationMs = 1000});
  b.addFile({.path = "/m/2.flac",
             .trackId = two,
             .musicBrainzTags = {{"musicbrainz_recordingid", "rec-2"}},
             .albumSource = blue});
  b.addHasTrack({.albumId = court, .trackId = one, .role = "1"});
}

}  // namespace mcd_test

class MusicCatalogDumpTest : public MusicStoreTest {
 protected:
  std::unique_ptr<Store> built(const std::string& name, uint64_t seed) {
    auto s = OpenTestStore((dir_ / name).string());
    // ASSERT macros need a function that returns void, so this one records the failure with
    // EXPECT, returns null and leaves the stop to the caller's ASSERT_TRUE.
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    MusicCatalogBuilder b;
    mcd_test::describe(b);
    // Shuffled after describe has received its ids, so the seed changes the order of the inserts
    // but not which id an entity has.
    b.shuffle(seed);
    base::Error err = b.build(ctx_, **s);
    EXPECT_FALSE(err) << err.message();
    return std::move(*s);
  }

  // What a repair leaves with ids drawn at random: a new artist, an edge
  // to it, a track renamed after it, a journal row of a merged-away
  // entity, a canonical map row and a music meta key.
  void repairWithDrawnIds(Store& store) {
    const std::string artist = base::NewID();
    // Drawn but never inserted into entities, so the journal row's own type and name are all the
    // dump has to label it by.
    const std::string gone = base::NewID();
    const char* kStamp = "2025-01-01T00:00:00Z";
    // The artist's attrs are stored with b before a, while the expected line has a first, which
    // checks the sorting of members.
    const std::vector<std::pair<std::string, base::sqlite::Args>> statements = {
        {"INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
         "updated_at) VALUES(?,'music.artist','Joni','Joni','music','{\"b\":1,\"a\":2}',?,?)",
         {artist, kStamp, kStamp}},
        {"UPDATE entities SET canonical_name='repair:'||? WHERE id='track-000002'", {artist}},
        {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
         "confidence,created_at) VALUES(?,'track-000001',?,'music.by','','scan',1,?)",
         {base::NewID(), artist, kStamp}},
        {"INSERT INTO music_repair_journal(repair,action,entity_id,entity_type,name,survivor_id,"
         "detail,created_at) VALUES('music_reconcile','merge',?,'music.artist','Joni M',?,"
         "'same artist',?)",
         {gone, artist, kStamp}},
        {"INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,rule,confidence,"
         "updated_at) VALUES('album-000002','album-000001','music.album','local_reconciliation',"
         "1,?)",
         {kStamp}},
        {"INSERT OR REPLACE INTO meta(key,value) VALUES('music_test_marker',?)", {artist}},
    };
    for (const auto& [query, args] : statements) {
      auto res = store.DB().Exec(ctx_, query, args);
      ASSERT_TRUE(res) << res.error().message() << "\n" << query;
    }
  }
};

TEST_F(MusicCatalogDumpTest, ShuffledBuildsAndDrawnIdsDumpAlike) {
  auto first = built("first.db", 1);
  auto second = built("second.db", 2);
  ASSERT_TRUE(first && second);
  repairWithDrawnIds(*first);
  repairWithDrawnIds(*second);
  const std::string dump = musicCatalogDump(first->DB());
  EXPECT_EQ(musicCatalogDump(second->DB()), dump);
  // A query failing alike in both stores would give two equal dumps, so equality does not rule out
  // an error line.
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("error:")));

  // Fixed ids stay, drawn ones read as their entity's type and name (inside
  // names too), a gone entity of the journal as its recorded type and name.
  for (const char* line : {
           "entity: music.artist | music.artist#Joni | Joni | Joni | NULL | {\"a\":2,\"b\":1}\n",
           "entity: music.track | track-000002 | repair:music.artist#Joni |",
           "edge: track-000001 | music.artist#Joni | music.by |  | scan | 1.0\n",
           "journal: music_reconcile | merge | music.artist#Joni M | music.artist | Joni M | "
           "music.artist#Joni | same artist\n",
           "canonical: album-000002 | album-000001 | music.album | local_reconciliation\n",
           "meta: music_test_marker | music.artist#Joni\n",
           "album source: file-000002 | album-000001\n",
           "identity claim: track-000001 | musicbrainz.recording | rec-1 | embedded_tag |",
           "link: file-000001 |  | track-000001\n",
       }) {
    EXPECT_THAT(dump, ::testing::HasSubstr(line));
  }

  // A real difference shows.
  auto res = second->DB().Exec(ctx_, "UPDATE entity_canonical_map SET rule='manual'");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_NE(musicCatalogDump(second->DB()), dump);
}

}  // namespace
}  // namespace orvane::graph
