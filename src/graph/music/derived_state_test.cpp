// The derived state of the music reconciliation: the framing of the digest
// stream against bytes built by hand, what the two digests see of a small
// catalogue and what they ignore, the markers' reading, writing and
// generation check, and the refusal to persist over a drifted track.
#include "graph/music/derived_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// The fixture turns a catalogue into digests, versions and markers. Reads go to the read pool,
// while writes and before-and-after comparisons run inside an exclusive write transaction. Its
// value-returning helpers report an error through EXPECT and then hand back an empty or default
// value, so a failed read does not stop a test by itself, and callers that depend on the value
// must assert on it.
class MusicDerivedStateTest : public MusicStoreTest {
 protected:
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // The digest of a stream opened by "music-test" holding one query.
  std::string digestOf(std::string_view query) {
    // One hasher runs through both calls, so the rows are added behind the opening value in the
    // same stream. Finish comes last because it closes the stream.
    base::Sha256Hasher digest;
    writeMusicReconciliationHashValue(digest, "music-test");
    // The name "q" is itself framed into the stream ahead of the rows, so renaming it changes the
    // digest even when the rows stay the same.
    base::Error err = hashMusicReconciliationRows(ctx_, reads(), digest, "q", query);
    EXPECT_FALSE(err) << err.message();
    return base::HexLower(digest.Finish());
  }

  struct Digests {
    std::string source, projection;
  };
  // The executor is a parameter so that the digests can be taken inside an open write transaction,
  // where they see changes that are not committed yet. A digest that fails comes back as an empty
  // string.
  static Digests digestsIn(const base::Context& ctx, sql::Executor& tx) {
    auto source = musicReconciliationSourceHashTx(ctx, tx);
    EXPECT_TRUE(source) << source.error().message();
    auto projection = musicReconciliationProjectionHashTx(ctx, tx);
    EXPECT_TRUE(projection) << projection.error().message();
    return {source.value_or(""), projection.value_or("")};
  }

  // The digests before and after statement, which is rolled back.
  std::pair<Digests, Digests> aroundChange(std::string_view statement) {
    // The callback ends with this error on purpose: a failed callback rolls the transaction back,
    // which undoes the statement once both pairs of digests are taken.
    const base::Error undo = base::Error::New("undo");
    std::pair<Digests, Digests> out;
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) -> base::Error {
      out.first = digestsIn(ctx_, tx);
      auto res = tx.Exec(ctx_, statement);
      if (!res) return res.error();
      out.second = digestsIn(ctx_, tx);
      return undo;
    });
    // Only the undo error is the expected ending. If the statement itself fails, its own error
    // arrives here instead, the second pair stays empty, and the message names the SQL that was
    // run.
    EXPECT_TRUE(base::Is(err, undo)) << err.message() << "\n" << statement;
    return out;
  }

  // The read pool: each read below runs its statements on it, with no
  // writer in between.
  sql::Executor& reads() { return store_->readDB(); }

  MusicDerivedReconciliationState state() {
    auto s = ReadMusicDerivedReconciliationState(ctx_, reads());
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or({});
  }

  MusicDerivedVersions computed() {
    auto got = computeMusicDerivedVersionsTx(ctx_, reads());
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or({});
  }

  base::Result<std::string> persist() {
    // The result starts as an error, so a transaction that never reaches its callback cannot look
    // like a successful persist.
    base::Result<std::string> got = base::Error::New("not run");
    // The callback passes on a refusal as its own error, so a refused persist also ends the
    // transaction without a commit.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) -> base::Error {
      got = persistMusicDerivedReconciliationStateTx(ctx_, tx);
      return got ? base::Error() : got.error();
    });
    // A refusal is left for the caller to judge, since one test expects it. A transaction error
    // after a successful persist means the commit failed, and that is reported here.
    if (got) {
      EXPECT_FALSE(err) << err.message();
    }
    return got;
  }

  // The meta rows of the markers, as "key=value".
  std::vector<std::string> markers() {
    std::vector<std::string> out;
    // The order by key makes the result comparable as a whole vector: the projection marker sorts
    // before the reconciliation marker.
    base::Error err = store_->DB().Query(
        ctx_, "SELECT key,value FROM meta WHERE key LIKE 'music_derived%' ORDER BY key", {},
        [&](const sql::Row& row) {
          out.push_back(row.Text(0) + "=" + row.Text(1));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // An album with two songs on their own tracks, a missing file, a film
  // library with a file, and tags the digests must not read.
  void smallCatalogue() {
    MusicCatalogBuilder b;
    b.addAlbum({.id = "alb", .title = "Blue", .artist = "Joni Mitchell"});
    b.addArtwork({.entityId = "alb", .address = "file:///music/Blue/cover.jpg"});
    // The running size is advanced inside the initialiser of each file, giving f1 1,001,111 bytes
    // and f2 1,002,222, so no two of them share a size.
    int64_t size = 1'000'000;
    for (int i = 1; i <= 2; ++i) {
      const std::string n = std::to_string(i);
      b.addTrack({.id = "t" + n,
                  .title = "Song " + n,
                  .albumId = "alb",
                  .album = "Blue",
                  .artist = "Joni Mitchell",
                  .disc = 1,
                  .trackNo = i});
      // The numeric tag of f1 is track 1, which is what lets the later digest case change it to 3
      // and expect a different source digest.
      b.addFile({.id = "f" + n,
                 .path = "/music/Blue/0" + n + ".flac",
                 .trackId = "t" + n,
                 .size = size += 1'111,
                 .tags = {.album = "Blue",
                          .title = "Song " + n,
                          .artist = "Joni Mitchell",
                          .disc = 1,
                          .track = static_cast<double>(i)},
                 .musicBrainzTags = {{"musicbrainz_recordingid", "rec-" + n}},
                 .claims = {.releases = {"rel-1"}},
                 .durationMs = 200'000 + i});
    }
    // This file has a row and a link to t2 but no tags from the builder. The tag inserted for it
    // below shows that a missing file's row counts in the source digest while its tag does not.
    b.addFile(
        {.id = "f3", .path = "/music/Blue/03.flac", .trackId = "t2", .scanStatus = "missing"});
    // Only t1 gets scan edges, here from the album and below towards it, so the digest cases can
    // delete each direction separately by naming t1.
    b.addHasTrack({.albumId = "alb", .trackId = "t1", .role = "1 001"});
    build(b);
    // These rows go in after the build because they refer to f1, f3, t1 and alb. Their own order
    // matters too: the library comes before its file, the file before its tag, and the artist
    // before the edge to it.
    for (const char* q : {
             "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
             "VALUES('library-film','Films','movies','movies','t','t')",
             "INSERT INTO files(id,library_id,uri,path,size,scan_status) "
             "VALUES('film-1','library-film','file:///films/a.mkv','/films/a.mkv',10,'scanned')",
             "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
             "source_file_id) VALUES"
             "('tag-film','file','film-1','tag.normalized','title','A Film','film-1'),"
             "('tag-missing','file','f3','tag.normalized','title','Song 3','f3'),"
             "('tag-genre','file','f1','tag.normalized','genre','Folk','f1'),"
             "('tag-raw','file','f1','tag.raw','title','Song 1','f1')",
             "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
             "VALUES('art','music.artist','Joni Mitchell','music','{}','t','t')",
             "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
             "created_at) VALUES('rel-on','t1','alb','music.on','','scan','t'),"
             "('rel-by','t1','art','music.by','track_artist','scan','t')",
         }) {
      exec(q);
    }
  }
};

TEST_F(MusicDerivedStateTest, StreamFramesEveryValueWithItsBigEndianLength) {
  // The same stream spelled byte by byte: "music-test", "q", then per row
  // "row" and its columns, each after its length in eight bytes.
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which would otherwise end the string. The literals before
  // "ab" and "c" are split because a hex escape takes every hex digit that follows, so \x02ab
  // would be read as one escape. The last length is 2 for a single accented letter, since bytes
  // are counted, not characters.
  const std::string framed =
      "\0\0\0\0\0\0\0\x0amusic-test"s + "\0\0\0\0\0\0\0\x01q"s + "\0\0\0\0\0\0\0\x03row"s +
      "\0\0\0\0\0\0\0\x02"
      "ab"s +
      "\0\0\0\0\0\0\0\x01"
      "c"s +
      "\0\0\0\0\0\0\0\x03row"s + "\0\0\0\0\0\0\0\0"s + "\0\0\0\0\0\0\0\x02\xc3\xa9"s;
  const std::string got = digestOf("VALUES('ab','c'),('','\xc3\xa9')");
  EXPECT_EQ(got, base::HexLower(base::Sha256(framed)));
  // The fixed digest pins the stream independently of the hashing helpers, which stand on both
  // sides of the comparison above.
  EXPECT_EQ(got, "058e2899f46a7d67f3e8caa85fed02c273d2a03b965574f77e3c3a9f6d72a50b");
}

TEST_F(MusicDerivedStateTest, FramingKeepsShiftedBoundariesApart) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Without lengths, 'ab','c' and 'a','bc' would both read as abc; framed they are 2 ab 1 c and 1
  // a 2 bc. The marker before each row separates the others: 'row','x' gives row, row, x, while
  // two rows of 'x' give row, x, row, x. An empty result adds nothing after "q", but an empty row
  // still adds its marker and a zero length.
  for (const Case& c : {
           Case{"VALUES('ab','c')", "VALUES('a','bc')"},    // a character moved across columns
           Case{"VALUES('ab','c')", "VALUES('ab'),('c')"},  // columns against rows
           Case{"VALUES('a','')", "VALUES('a')"},           // an empty column counts
           Case{"VALUES('row','x')", "VALUES('x'),('x')"},  // a column spelled like the marker
           Case{"SELECT 1 WHERE 0", "VALUES('')"},          // no row against an empty row
       }) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_NE(digestOf(c.a), digestOf(c.b));
  }
}

TEST_F(MusicDerivedStateTest, DigestsSeeTheirOwnInputsOnly) {
  smallCatalogue();
  struct Case {
    const char* label;
    const char* statement;
    bool source, projection;  // whether each digest changes
  };
  // The flags draw the border between the two digests: tags, sizes, attributes and durations move
  // the source alone, scan edges and the canonical map move the projection alone, and the link's
  // role moves both. A case expecting no change also passes when its statement matches no row, so
  // the ids here must be kept in step with smallCatalogue.
  const std::vector<Case> cases = {
      {"a music file's normalised tag",
       "UPDATE media_tags SET value_text='Blue (Remaster)' WHERE source_file_id='f1' AND "
       "container='tag.normalized' AND key='album'",
       true, false},
      {"a numeric tag value",
       "UPDATE media_tags SET value_num=3 WHERE source_file_id='f1' AND key='track'", true, false},
      {"a MusicBrainz tag",
       "UPDATE media_tags SET value_text='rec-9' WHERE source_file_id='f1' AND "
       "container='tag.musicbrainz'",
       true, false},
      {"a music file's size", "UPDATE files SET size=size+1 WHERE id='f1'", true, false},
      {"a missing music file's row", "UPDATE files SET size=size+1 WHERE id='f3'", true, false},
      {"a track's title attribute",
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Other') WHERE id='t1'", true, false},
      {"an album's title attribute",
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Court') WHERE id='alb'", true, false},
      {"a stream's duration", "UPDATE file_streams SET duration_ms=duration_ms+7", true, false},
      {"an album release claim rejected",
       "UPDATE identity_claims SET status='rejected' WHERE entity_id='alb'", true, false},
      {"the album cover's identity", "UPDATE artwork SET identity_hash='other'", true, false},
      {"a link's role", "UPDATE file_entities SET role='alt' WHERE file_id='f2'", true, true},
      {"the canonical album map",
       "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
       "VALUES('alb','alb','music.album','t')",
       false, true},
      {"a scan edge from track to album",
       "DELETE FROM relationships WHERE rel_type='music.on' AND from_entity_id='t1'", false, true},
      {"a scan edge from album to track",
       "DELETE FROM relationships WHERE rel_type='music.has_track' AND to_entity_id='t1'", false,
       true},
      {"a track artist edge", "DELETE FROM relationships WHERE id='rel-by'", false, true},
      {"an album artist edge",
       "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
       "VALUES('rel-aa','alb','art','music.by','album_artist','scan','t')",
       false, true},
      {"a producer edge",
       "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
       "VALUES('rel-pr','t1','art','music.by','producer','scan','t')",
       false, false},
      {"a manual edge from track to album",
       "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at) "
       "VALUES('rel-manual','t1','alb','music.on','manual','manual','t')",
       false, false},
      {"the film file's size", "UPDATE files SET size=11 WHERE id='film-1'", false, false},
      {"the film file's tag", "UPDATE media_tags SET value_text='B' WHERE id='tag-film'", false,
       false},
      {"the missing file's tag", "UPDATE media_tags SET value_text='B' WHERE id='tag-missing'",
       false, false},
      {"a tag key outside the list", "UPDATE media_tags SET value_text='Jazz' WHERE id='tag-genre'",
       false, false},
      {"a tag container outside the list",
       "UPDATE media_tags SET value_text='B' WHERE id='tag-raw'", false, false},
      {"an unrelated meta row", "INSERT INTO meta(key,value) VALUES('unrelated','x')", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each statement is rolled back, so every case starts from the same catalogue and the order of
    // the table does not matter.
    const auto [before, after] = aroundChange(c.statement);
    // A SHA-256 digest is 32 bytes, or 64 hex digits. The length check also stops a failed, empty
    // digest from being compared with another empty one and passing as unchanged.
    ASSERT_EQ(before.source.size(), 64u);
    ASSERT_EQ(before.projection.size(), 64u);
    EXPECT_EQ(before.source != after.source, c.source);
    EXPECT_EQ(before.projection != after.projection, c.projection);
  }
}

TEST_F(MusicDerivedStateTest, StateFollowsTheMarkers) {
  smallCatalogue();

  // The current versions are computed from the catalogue even though no marker exists yet. The
  // track projection is current at this point because it is judged from the tracks and files, not
  // from a marker.
  const MusicDerivedReconciliationState none = state();
  EXPECT_TRUE(none.CurrentSourceVersion.starts_with(kMusicDerivedSourcePrefix));
  EXPECT_EQ(none.CurrentSourceVersion.size(), kMusicDerivedSourcePrefix.size() + 64);
  EXPECT_TRUE(none.CurrentProjectionVersion.starts_with(kMusicDerivedProjectionPrefix));
  EXPECT_EQ(none.CurrentProjectionVersion.size(), kMusicDerivedProjectionPrefix.size() + 64);
  EXPECT_EQ(none.PersistedSourceVersion, "");
  EXPECT_FALSE(none.InputsCurrent);
  EXPECT_FALSE(none.ProjectionCurrent);
  EXPECT_TRUE(none.TrackProjectionCurrent);
  EXPECT_FALSE(none.Current);

  auto persisted = persist();
  ASSERT_TRUE(persisted) << persisted.error().message();
  // The value returned by persisting is the source version; the projection version is only visible
  // through its marker.
  EXPECT_EQ(*persisted, none.CurrentSourceVersion);
  EXPECT_EQ(markers(), (std::vector<std::string>{
                           "music_derived_projection_state=" + none.CurrentProjectionVersion,
                           "music_derived_reconciliation_state=" + none.CurrentSourceVersion}));
  // Starting from the earlier state and changing only the persisted fields and flags makes the
  // comparison cover the whole struct, so persisting must leave both current versions as they
  // were.
  MusicDerivedReconciliationState want = none;
  want.PersistedSourceVersion = none.CurrentSourceVersion;
  want.PersistedProjectionVersion = none.CurrentProjectionVersion;
  want.InputsCurrent = want.ProjectionCurrent = want.Current = true;
  EXPECT_EQ(state(), want);

  // A changed tag leaves the inputs behind, not the projection.
  exec(
      "UPDATE media_tags SET value_text='Blue (Remaster)' WHERE source_file_id='f1' AND "
      "container='tag.normalized' AND key='album'");
  const MusicDerivedReconciliationState changed = state();
  EXPECT_NE(changed.CurrentSourceVersion, none.CurrentSourceVersion);
  EXPECT_FALSE(changed.InputsCurrent);
  EXPECT_TRUE(changed.ProjectionCurrent);
  EXPECT_FALSE(changed.Current);

  // Without the projection marker only the inputs are compared.
  ASSERT_TRUE(persist());
  // The persist just before brings the inputs up to date after the tag change, so the removed
  // marker is the only thing left that can hold the state back.
  exec("DELETE FROM meta WHERE key='music_derived_projection_state'");
  const MusicDerivedReconciliationState half = state();
  EXPECT_TRUE(half.InputsCurrent);
  EXPECT_EQ(half.PersistedProjectionVersion, "");
  EXPECT_FALSE(half.ProjectionCurrent);
  EXPECT_FALSE(half.Current);
}

TEST_F(MusicDerivedStateTest, PersistRefusesADriftedTrack) {
  // Two songs that cannot be one recording on one track.
  MusicCatalogBuilder b;
  b.addAlbum({.id = "alb", .title = "Blue", .artist = "Joni Mitchell"});
  b.addTrack({.id = "t1", .title = "Song 1", .albumId = "alb", .artist = "Joni Mitchell"});
  int64_t size = 1'000'000;
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    // Both files are linked to t1, but their tags name different titles and track numbers: Song 1
    // as track 1 and Song 2 as track 2.
    b.addFile({.id = "f" + n,
               .path = "/music/Blue/0" + n + ".flac",
               .trackId = "t1",
               .size = size += 1'111,
               .tags = {.title = "Song " + n, .disc = 1, .track = static_cast<double>(i)}});
  }
  build(b);

  auto persisted = persist();
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().message(),
            "music track projection remains structurally stale: 2 source units differ");
  // The refusal must leave neither marker behind, since a single one would already make part of
  // the state look current.
  EXPECT_EQ(markers(), std::vector<std::string>{});

  // Markers written anyway (as a caller storing computed versions would)
  // still leave the state behind the drift.
  const MusicDerivedVersions versions = computed();
  // Computing versions succeeds in spite of the drift and carries it along in the result, so it is
  // up to the caller to look at it before storing.
  EXPECT_EQ(versions.drift,
            (MusicTrackProjectionDrift{.Current = false, .MismatchedSourceUnits = 2}));
  // Storing does not repeat the drift check that persisting makes, which is how markers can exist
  // over a drifted track.
  base::Error err = store_->RunExclusiveWriteTx(
      ctx_, [&](sql::Tx& tx) { return storeMusicDerivedVersionsTx(ctx_, tx, versions); });
  ASSERT_FALSE(err) << err.message();
  // Both markers match their computed versions here, so the drift, measured again on reading, is
  // the only reason left for the state not to be current.
  const MusicDerivedReconciliationState s = state();
  EXPECT_TRUE(s.InputsCurrent);
  EXPECT_TRUE(s.ProjectionCurrent);
  EXPECT_FALSE(s.TrackProjectionCurrent);
  EXPECT_EQ(s.MismatchedTrackSourceUnits, 2);
  EXPECT_FALSE(s.Current);
}

// Versions computed on a read snapshot and stored later replace whatever
// the markers held.
TEST_F(MusicDerivedStateTest, StoredVersionsReplaceTheMarkers) {
  smallCatalogue();
  // Old rows are put in first because the check below expects exactly two markers: a leftover or a
  // second row under either key would show up in the list.
  exec(
      "INSERT INTO meta(key,value) VALUES('music_derived_reconciliation_state','old'),"
      "('music_derived_projection_state','old')");
  const MusicDerivedVersions versions = computed();
  EXPECT_TRUE(versions.drift.Current);
  base::Error err = store_->RunExclusiveWriteTx(
      ctx_, [&](sql::Tx& tx) { return storeMusicDerivedVersionsTx(ctx_, tx, versions); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(markers(),
            (std::vector<std::string>{"music_derived_projection_state=" + versions.projection,
                                      "music_derived_reconciliation_state=" + versions.source}));
  // The catalogue did not change between computing and storing, so the versions still match when
  // the state computes them afresh.
  EXPECT_TRUE(state().Current);
}

TEST_F(MusicDerivedStateTest, GenerationCheckReadsTheSourcePrefix) {
  struct Case {
    const char* label;
    // A null pointer leaves the row out altogether, whereas an empty string stores a row with an
    // empty value. The two are separate cases with the same answer.
    const char* value;  // nullptr: no marker
    bool want;
  };
  // Both numbers in the prefix must match: 8:source-9 passes, while 7:source-9 and 8:source-8 do
  // not. The digest after it is made up and still passes, because this check looks at the
  // generation and not at whether the catalogue has changed.
  for (const Case& c : {
           Case{"no marker", nullptr, false},
           Case{"this generation", "8:source-9:0123abcd", true},
           Case{"an older generation", "7:source-9:0123abcd", false},
           Case{"an older source stream", "8:source-8:0123abcd", false},
           Case{"empty", "", false},
       }) {
    SCOPED_TRACE(c.label);
    // Clearing the table removes the marker of the previous case, so the case without a marker
    // really has none.
    exec("DELETE FROM meta");
    if (c.value != nullptr) {
      exec("INSERT INTO meta(key,value) VALUES('music_derived_reconciliation_state',?)",
           {std::string(c.value)});
    }
    auto got = musicDerivedReconciliationGenerationCurrentTx(ctx_, reads());
    ASSERT_TRUE(got) << got.error().message();
    // A missing or outdated marker is an ordinary false, not an error, which is why the result is
    // asserted before its value is read.
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(MusicDerivedStateTest, ReadErrorsComeBackUnchanged) {
  smallCatalogue();
  const base::Error fault = base::Error::New("injected fault");
  // The three texts place the fault in different parts of the read: the markers, a table that
  // feeds the source digest, and one that feeds the projection digest.
  for (const char* marker : {"FROM meta", "file_streams", "entity_canonical_map"}) {
    SCOPED_TRACE(marker);
    // The fault belongs to the derived context, so ctx_ keeps working. Statements whose text lacks
    // the marker get an empty error and run as usual.
    const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
      return text.find(marker) != std::string_view::npos ? fault : base::Error();
    });
    auto got = ReadMusicDerivedReconciliationState(faulty, reads());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), fault));
    // Comparing the whole message as well as the error's identity shows that no context was added
    // to the text on the way up.
    EXPECT_EQ(got.error().message(), "injected fault");
  }
  // The generation check must pass a failed marker read on as an error; answering false would make
  // an unreadable marker look like one of an older generation.
  const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
    return text.find("FROM meta") != std::string_view::npos ? fault : base::Error();
  });
  auto got = musicDerivedReconciliationGenerationCurrentTx(faulty, reads());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "injected fault");
}

}  // namespace
}  // namespace orvane::graph
