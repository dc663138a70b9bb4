/*
 * Describes small music catalogues through the builder, writes them into real test stores and
 * checks the result from outside. What was written is read back mainly through the reconcile
 * loader, whose rows are copied into LoadedRow values that can be compared and printed; SQL counts
 * cover what the loader does not show. One shared description, describeCatalogue, serves the
 * content, library and shuffle tests, so a change to it shifts the expected rows, the claim count
 * and the row totals together. Tests that need a store beyond the fixture's open one of their own,
 * because the builder's fixed ids would collide in a shared one.
 */
#include "graph/music/testing/music_catalog_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "graph/artwork/artwork_records.h"
#include "graph/libraries/libraries.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

namespace mcb_test {

// What the loader made of one row, in the fields the builder controls.
struct LoadedRow {
  // The members' order matters: loadedRow and the expected rows use designated initialisers, which
  // must follow declaration order. A field that an expected row leaves out is still compared, as
  // empty or 0.
  std::string fileId, role, path, extension, trackId, albumId, album, title, artist, albumArtist;
  int64_t disc = 0, trackNo = 0, strength = 0;
  std::string recordingId;
  std::vector<std::string> recordingIds;
  std::string acoustId, releaseTrackId, releaseId;
  std::vector<std::string> releaseIds;
  std::string releaseGroupId, contentHash;
  int64_t size = 0, durationMs = 0;
  std::vector<std::string> mainArtists;  // mbid "/" name of each credit

  // Compares every member, so a new field counts at once; operator<< below has to be extended by
  // hand, or a mismatch in that field prints two rows that look alike.
  friend bool operator==(const LoadedRow&, const LoadedRow&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LoadedRow& r) {
    // Each item is followed by ";", so an empty list prints "[]" and a list holding one empty text
    // prints "[;]".
    auto list = [&](const std::vector<std::string>& l) {
      os << "[";
      for (const auto& s : l) os << s << ";";
      os << "]";
    };
    os << r.fileId << " role=" << r.role << " " << r.path << " ext=" << r.extension
       << " track=" << r.trackId << " album=" << r.albumId << " '" << r.album << "' title='"
       << r.title << "' artist='" << r.artist << "' albumArtist='" << r.albumArtist
       << "' disc=" << r.disc << " no=" << r.trackNo << " strength=" << r.strength
       << " rec=" << r.recordingId;
    list(r.recordingIds);
    os << " acoust=" << r.acoustId << " rt=" << r.releaseTrackId << " rel=" << r.releaseId;
    list(r.releaseIds);
    os << " rg=" << r.releaseGroupId << " hash=" << r.contentHash << " size=" << r.size
       << " ms=" << r.durationMs << " main=";
    list(r.mainArtists);
    return os;
  }
};

// emplace_back constructs each string explicitly, so lists of string views work too, which
// push_back would not accept.
template <typename List>
std::vector<std::string> texts(const List& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Copies every text into an owned string, so the row can outlive the loader's result and the
// transaction it was read in.
LoadedRow loadedRow(const MusicReconcileTrack& t) {
  LoadedRow r{.fileId = std::string(t.fileId),
              .role = std::string(t.fileRole),
              .path = std::string(t.path),
              .extension = std::string(t.extension),
              .trackId = std::string(t.trackId),
              .albumId = std::string(t.albumId),
              .album = std::string(t.album),
              .title = std::string(t.title),
              .artist = std::string(t.artist),
              .albumArtist = std::string(t.albumArtist),
              .disc = t.disc,
              .trackNo = t.trackNo,
              .strength = t.strength,
              .recordingId = std::string(t.recordingId),
              .recordingIds = texts(t.recordingIds),
              .acoustId = std::string(t.acoustId),
              .releaseTrackId = std::string(t.releaseTrackId),
              .releaseId = std::string(t.releaseId),
              .releaseIds = texts(t.releaseIds),
              .releaseGroupId = std::string(t.releaseGroupId),
              .contentHash = std::string(t.contentHash),
              .size = t.size,
              .durationMs = t.durationMs};
  // A track without main artists and one with an empty list both end up with an empty list here;
  // the comparison cannot tell them apart.
  if (t.mainArtists) {
    for (const auto& a : *t.mainArtists)
      r.mainArtists.push_back(std::string(a.mbid) + "/" + std::string(a.name));
  }
  return r;
}

// Shared by the description and the identity hash check, which must hash the same address.
constexpr const char* kCover = "file:///music/blue/cover.jpg";

// Three albums reached in the three ways the loader knows (the link's
// album source from the albumId attribute, an explicit source over the
// attribute, the smallest has_track album), tags over attributes, claims
// on track and album, raw MusicBrainz tags over claims, a stream, a missing
// file that is not loaded.
void describeCatalogue(MusicCatalogBuilder& b) {
  // Becomes "album-000001". The blanks and capitals in the mbid are deliberate input: the loaded
  // credit is expected as "5a5a-joni/Joni Mitchell".
  const std::string blue =
      b.addAlbum({.title = "Blue",
                  .artist = "Joni",
                  .mainArtists = {{.mbid = " 5A5A-JONI ", .name = "Joni Mitchell"}}});
  // The given id still uses up position 2, so the next album is numbered "album-000003" and
  // "album-000002" never occurs.
  const std::string court = b.addAlbum({.id = "album-court", .title = "Court and Spark"});
  const std::string edge = b.addAlbum({.title = "Edge"});
  // Sorts after "album-000003", which makes Edge the smaller of the two has_track albums below.
  const std::string later = b.addAlbum({.id = "album-zzz", .title = "Later"});

  // Every attribute differs from the tag of the first file (disc 2 against 1, track 9 against 1),
  // so the loaded row shows which of the two won.
  const std::string allIWant = b.addTrack({.title = "all i want (attr)",
                                           .albumId = blue,
                                           .album = "Blue (attr)",
                                           .artist = "Joni",
                                           .disc = 2,
                                           .trackNo = 9});
  // Its readable file has no tags, so title, artist and track number 2 must come from these
  // attributes. It names no album text, and the loaded row takes "Court and Spark" from the album
  // entity.
  const std::string river =
      b.addTrack({.title = "River", .albumId = blue, .artist = "Joni", .trackNo = 2});
  // Without an albumId, only the has_track edges can lead to an album. The album text differs from
  // the entity's title "Edge", and the expected row keeps the track's text.
  const std::string edgeTrack = b.addTrack({.title = "Edge Song", .album = "Edge (attr)"});

  // Covers normalisation: the extension "FLAC" loads as "flac", " REC-1 " as "rec-1" and "REL-1"
  // as "rel-1". The repeated "rt-1" counts as one claim.
  b.addFile({.path = "/music/blue/01 All I Want.FLAC",
             .trackId = allIWant,
             .role = "primary",
             .size = 4321,
             .contentHash = "hash-1",
             .tags = {.album = "Blue (tag)",
                      .title = "All I Want",
                      .artist = "Joni Mitchell",
                      .albumArtist = "Joni Mitchell",
                      .disc = 1,
                      .track = 1.0},
             .claims = {.recordings = {" REC-1 "},
                        .acoustIds = {"ac-1"},
                        .releaseTracks = {"rt-1", "rt-1"},
                        .releases = {"REL-1"},
                        .releaseGroups = {"rg-1", "rg-2"}},
             .durationMs = 200'000});
  // The track's albumId points to Blue, but the explicit source has to win: the row is expected
  // under "album-court".
  b.addFile({.path = "/music/blue/02 River.flac", .trackId = river, .albumSource = court});
  // The raw tag is split and lowered to "rec-x" and "rec-y" and displaces the claim "rec-ignored".
  // The AcoustID has no raw tag, so it still comes from the claim "ac-3".
  b.addFile({.id = "file-edge",
             .path = "/music/edge/03.mp3",
             .trackId = edgeTrack,
             .musicBrainzTags = {{"musicbrainz_recordingid", "REC-X; rec-y"}},
             .claims = {.recordings = {"rec-ignored"}, .acoustIds = {"ac-3"}},
             .durationMs = 1'500});
  // Tags, a claim and a duration are all given so that the test can prove none of them is written
  // for a missing file.
  b.addFile({.path = "/music/blue/00 gone.flac",
             .trackId = river,
             .scanStatus = "missing",
             .tags = {.title = "Gone"},
             .claims = {.recordings = {"rec-gone"}},
             .durationMs = 100});
  b.addFile({.path = "/music/blue/00 broken.flac",
             .trackId = river,
             .scanStatus = "error",
             .musicBrainzTags = {{"musicbrainz_recordingid", "rec-broken"}}});

  // The larger id goes in first, so a loader that took the first edge instead of the smallest
  // album would yield "album-zzz" and fail.
  b.addHasTrack({.albumId = later, .trackId = edgeTrack, .role = "1"});
  b.addHasTrack({.albumId = edge, .trackId = edgeTrack, .role = "1"});
  b.addArtwork({.entityId = blue, .address = kCover});
}

}  // namespace mcb_test

class MusicCatalogBuilderTest : public MusicStoreTest {
 protected:
  // A second store in the fixture's folder.
  std::unique_ptr<Store> openStore(const std::string& name) {
    // Names must differ within one test, since each one is a file in the same folder.
    auto s = OpenTestStore((dir_ / name).string());
    // ASSERT macros return void and cannot be used in a function with a result; the caller gets
    // null and has to assert on it before use.
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // A failure is recorded and yields no rows, so callers that compare two loads should not rely on
  // equality alone. Nothing is committed, as the transaction only reads.
  std::vector<mcb_test::LoadedRow> load(Store& store) {
    auto tx = store.DB().Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto rows = loadMusicReconcileTracksTx(ctx_, *tx);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<mcb_test::LoadedRow> out;
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(mcb_test::loadedRow(r));
    }
    return out;
  }

  int64_t count(Store& store, std::string_view query, const sql::Args& args = {}) {
    // Starts at -1 so that a query that fails or gives no row is not mistaken for the count of 0
    // that many checks expect.
    int64_t n = -1;
    base::Error err = store.DB().QueryRow(ctx_, query, args, [&](const sql::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
};

TEST_F(MusicCatalogBuilderTest, BuiltCatalogueLoadsIntoTheDescribedRows) {
  MusicCatalogBuilder b;
  mcb_test::describeCatalogue(b);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the build succeeded.
  ASSERT_FALSE(b.build(ctx_, *store_));

  const std::vector<mcb_test::LoadedRow> want = {
      {.fileId = "file-000001",
       .role = "primary",
       .path = "/music/blue/01 All I Want.FLAC",
       .extension = "flac",
       .trackId = "track-000001",
       .albumId = "album-000001",
       .album = "Blue (tag)",
       .title = "All I Want",
       .artist = "Joni Mitchell",
       .albumArtist = "Joni Mitchell",
       .disc = 1,
       .trackNo = 1,
       .strength = 3,
       .recordingId = "rec-1",
       .recordingIds = {"rec-1"},
       .acoustId = "ac-1",
       .releaseTrackId = "rt-1",
       .releaseId = "rel-1",
       .releaseIds = {"rel-1"},
       .releaseGroupId = "",
       .contentHash = "hash-1",
       .size = 4321,
       .durationMs = 200'000,
       .mainArtists = {"5a5a-joni/Joni Mitchell"}},
      {.fileId = "file-000002",
       .path = "/music/blue/02 River.flac",
       .extension = "flac",
       .trackId = "track-000002",
       .albumId = "album-court",
       .album = "Court and Spark",
       .title = "River",
       .artist = "Joni",
       .trackNo = 2,
       .size = 1000},
      {.fileId = "file-edge",
       .path = "/music/edge/03.mp3",
       .extension = "mp3",
       .trackId = "track-000003",
       .albumId = "album-000003",
       .album = "Edge (attr)",
       .title = "Edge Song",
       .strength = 2,
       .recordingIds = {"rec-x", "rec-y"},
       .acoustId = "ac-3",
       .size = 1000,
       .durationMs = 1'500},
  };
  const std::vector<mcb_test::LoadedRow> got = load(*store_);
  // Must stop the test on a mismatch, since the loop indexes got by want's positions. Comparing by
  // position also makes the loader's row order part of the check.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i], want[i]);
  }

  // The writes an import makes along the way: the cover's identity hash,
  // the entities' lookup keys, the claims' canonical entities.
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM artwork WHERE entity_id=? AND identity_hash=?",
                  {"album-000001", artworkIdentity(core::Artwork{.uri = mcb_test::kCover})}),
            1);
  EXPECT_EQ(count(*store_,
                  "SELECT COUNT(*) FROM entities WHERE type IN ('music.album','music.track') "
                  "AND (lookup_key IS NULL OR lookup_key='')"),
            0);
  // Three claims on the track (rec-1, ac-1, rt-1 once) and three on the album (rel-1, rg-1, rg-2)
  // make 6.
  EXPECT_EQ(count(*store_,
                  "SELECT COUNT(*) FROM identity_claims WHERE source='embedded_tag' AND "
                  "canonical_entity_id=entity_id AND entity_id IN (?,?)",
                  {"album-000001", "track-000001"}),
            6);
  // Files that are gone or unreadable carry no evidence.
  for (const char* rows : {"media_tags WHERE source_file_id", "provenance WHERE file_id",
                           "file_streams WHERE file_id"}) {
    // Each entry supplies a table and its file column, completed by the subquery, as in "SELECT
    // COUNT(*) FROM provenance WHERE file_id IN (...)".
    SCOPED_TRACE(rows);
    EXPECT_EQ(count(*store_, std::string("SELECT COUNT(*) FROM ") + rows +
                                 " IN (SELECT id FROM files WHERE scan_status<>'scanned')"),
              0);
  }
  // Shows that the missing and the broken file do have rows; without them the zero counts above
  // would hold trivially.
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM files WHERE scan_status<>'scanned'"), 2);
  // Claims hang on entities rather than files, so the two external ids are looked up by value.
  EXPECT_EQ(count(*store_,
                  "SELECT COUNT(*) FROM identity_claims WHERE external_id IN "
                  "('rec-gone','rec-broken')"),
            0);
}

TEST_F(MusicCatalogBuilderTest, NumberedIdsSkipIdsAlreadyTaken) {
  MusicCatalogBuilder b;
  EXPECT_EQ(b.addAlbum({.id = "album-000002", .title = "Given"}), "album-000002");
  EXPECT_EQ(b.addAlbum({.title = "Numbered"}), "album-000003");  // position 2, taken
  // Position 3 would give "album-000003", which the previous album took by skipping, so the number
  // moves on to 4.
  EXPECT_EQ(b.addAlbum({.title = "Next"}), "album-000004");
  EXPECT_EQ(b.addFile({.id = "file-000001", .path = "/music/a.flac"}), "file-000001");
  EXPECT_EQ(b.addFile({.path = "/music/b.flac"}), "file-000002");
  EXPECT_EQ(b.addFile({.path = "/music/c.flac"}), "file-000003");
  // Building as well shows that the store accepts the ids and keeps all three records of each kind
  // apart.
  ASSERT_FALSE(b.build(ctx_, *store_));
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM entities WHERE type='music.album'"), 3);
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM files"), 3);
}

TEST_F(MusicCatalogBuilderTest, KeepsALibraryTheStoreHasAlready) {
  // The id equals the builder's default library id, so build() finds this library; the name "Mine"
  // tells it from one the builder would write.
  auto lib = store_->libraries().CreateLibrary(
      ctx_,
      core::Library{.id = "library-music", .name = "Mine", .modeId = "music", .type = "music"});
  ASSERT_TRUE(lib) << lib.error().message();
  MusicCatalogBuilder b;
  mcb_test::describeCatalogue(b);
  ASSERT_FALSE(b.build(ctx_, *store_));
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM libraries WHERE name='Mine'"), 1);
  EXPECT_EQ(count(*store_, "SELECT COUNT(*) FROM libraries"), 1);
  // Three of the five files load, the other two being missing or unreadable.
  EXPECT_EQ(load(*store_).size(), 3u);
}

TEST_F(MusicCatalogBuilderTest, ShuffledBuildsLoadIdentically) {
  MusicCatalogBuilder plain;
  mcb_test::describeCatalogue(plain);
  ASSERT_FALSE(plain.build(ctx_, *store_));
  const std::vector<mcb_test::LoadedRow> want = load(*store_);
  ASSERT_EQ(want.size(), 3u);

  for (uint64_t seed : {1u, 7u, 12345u}) {
    SCOPED_TRACE(seed);
    MusicCatalogBuilder shuffled;
    mcb_test::describeCatalogue(shuffled);
    shuffled.shuffle(seed);
    // A fresh store for each seed, because the catalogue's ids are the same in every build.
    auto store = openStore("shuffled-" + std::to_string(seed) + ".db");
    ASSERT_TRUE(store);
    ASSERT_FALSE(shuffled.build(ctx_, *store));
    // Compares order as well as content, so the loader's result must not depend on the order of
    // insertion.
    EXPECT_EQ(load(*store), want);
    // Closed explicitly so that an error in closing fails the test.
    ASSERT_FALSE(store->Close());
  }
}

TEST_F(MusicCatalogBuilderTest, ShuffleChangesTheInsertOrder) {
  // Many files, so that a shuffle that kept the order would be noticed.
  auto describe = [](MusicCatalogBuilder& b) {
    const std::string album = b.addAlbum({.title = "Many"});
    // Counting from 100 keeps the file names at three digits, "100" to "119", so their text order
    // is their number order.
    for (int i = 0; i < 20; ++i) {
      const std::string track = b.addTrack({.title = "T" + std::to_string(i), .albumId = album});
      b.addFile({.path = "/music/many/" + std::to_string(100 + i) + ".flac", .trackId = track});
    }
  };
  // SQLite normally gives a new row the next higher rowid, and renaming a file's id leaves the
  // rowid alone, so this reads the insertion order.
  auto rowidOrder = [&](Store& store) {
    std::vector<std::string> ids;
    base::Error err =
        store.DB().Query(ctx_, "SELECT id FROM files ORDER BY rowid", {}, [&](const sql::Row& r) {
          ids.push_back(r.Text(0));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return ids;
  };
  MusicCatalogBuilder plain;
  describe(plain);
  ASSERT_FALSE(plain.build(ctx_, *store_));
  MusicCatalogBuilder shuffled;
  describe(shuffled);
  shuffled.shuffle(3);
  auto store = openStore("shuffled.db");
  ASSERT_TRUE(store);
  ASSERT_FALSE(shuffled.build(ctx_, *store));

  const std::vector<std::string> inOrder = rowidOrder(*store_);
  std::vector<std::string> reordered = rowidOrder(*store);
  EXPECT_NE(reordered, inOrder);
  // Sorting proves that the shuffle only reordered the files, with none lost or doubled.
  // Zero-padded numbers sort as text in the plain build's order.
  std::sort(reordered.begin(), reordered.end());
  EXPECT_EQ(reordered, inOrder);  // the drawn ids ascend in record order
  EXPECT_EQ(load(*store), load(*store_));
  ASSERT_FALSE(store->Close());
}

TEST_F(MusicCatalogBuilderTest, FailsAndWritesNothingWhenTheStoreMatchesAnotherEntity) {
  // wantError is a part of the message, not the whole of it.
  struct Case {
    std::string name;
    std::function<void(MusicCatalogBuilder&)> describe;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"two albums of one canonical name",
       [](MusicCatalogBuilder& b) {
         // The two albums get different numbered ids, so only the canonical name can make the
         // store match the second to the first.
         b.addAlbum({.title = "Same", .canonicalName = "Artist \u2014 Same"});
         b.addAlbum({.title = "Same", .canonicalName = "Artist \u2014 Same"});
       },
       "was matched to"},
      {"an album and a track of one id",
       [](MusicCatalogBuilder& b) {
         // Albums and tracks are both entities and share one set of ids, so the clash crosses
         // kinds.
         b.addAlbum({.id = "same", .title = "A"});
         b.addTrack({.id = "same", .title = "T"});
       },
       "duplicate id same"},
      {"a given id a numbered one took",
       [](MusicCatalogBuilder& b) {
         // The order matters: the numbered track takes "track-000001" first. Given first, the id
         // would be skipped by the numbering and nothing would clash.
         b.addTrack({.title = "First"});
         b.addTrack({.id = "track-000001", .title = "Second"});
       },
       "duplicate id track-000001"},
      {"two files of one id",
       [](MusicCatalogBuilder& b) {
         // The paths differ, so the id alone causes the error.
         b.addFile({.id = "f", .path = "/music/one.flac"});
         b.addFile({.id = "f", .path = "/music/two.flac"});
       },
       "duplicate id f"},
      {"two files of one path",
       [](MusicCatalogBuilder& b) {
         // The second file's "missing" status does not exempt its path from the check.
         b.addFile({.path = "/music/same.flac"});
         b.addFile({.path = "/music/same.flac", .scanStatus = "missing"});
       },
       "duplicate path /music/same.flac"},
      {"release claims without an album",
       [](MusicCatalogBuilder& b) {
         // No claimAlbumId, album source or albumId is set, so the release claim has no album to
         // go to.
         const std::string t = b.addTrack({.title = "Alone"});
         b.addFile({.path = "/music/alone.flac", .trackId = t, .claims = {.releases = {"r"}}});
       },
       "name no album"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MusicCatalogBuilder b;
    c.describe(b);
    // A new store for each case, so the zero counts below speak for this build alone.
    auto store = openStore("failing-" + std::to_string(++n) + ".db");
    ASSERT_TRUE(store);
    base::Error err = b.build(ctx_, *store);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.wantError), std::string::npos) << err.message();
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM entities WHERE type LIKE 'music.%'"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM files"), 0);
    // The builder adds the library too when the store lacks it, so a count of 0 shows that it was
    // undone with the rest.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM libraries"), 0);
    ASSERT_FALSE(store->Close());
  }
}

}  // namespace
}  // namespace orvane::graph
