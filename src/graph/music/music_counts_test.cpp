/*
 * Checks how album track counts and track durations are planned on a snapshot and then written
 * into entity attrs, against a real store filled with hand-made rows. The tests insert entities,
 * edges, observations and streams, compare the planned ids, run the write and read the attrs back
 * as JSON text. Several then repeat the run and compare writer lock takes or batches, which shows
 * that a settled catalogue costs no write. A second fixture holds 1,001 tracks to exercise chunk
 * borders and cancellation, and the last test covers a store without a database.
 */
#include "graph/music/music_counts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "graph/music/music.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"

namespace orvane::graph {
namespace {

class MusicCountsTest : public MusicStoreTest {
 protected:
  // A nullopt sort name or attrs is stored as SQL NULL, which the tests keep apart from an empty
  // string and from "{}". The id doubles as the canonical name.
  void entity(const std::string& id, const std::string& type, std::optional<std::string> sortName,
              std::optional<std::string> attrs) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,attrs,created_at,updated_at) "
        "VALUES(?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, id, sortName, attrs});
  }
  // The sort name is the id, so tracks made here count as distinct until a test changes their sort
  // names.
  void track(const std::string& id, std::optional<std::string> attrs = std::string("{}")) {
    entity(id, "music.track", id, std::move(attrs));
  }
  void hasTrack(const std::string& album, const std::string& track) {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,created_at)"
        " VALUES(?,?,?,'music.has_track','','scan','2024-01-01T00:00:00Z')",
        {base::NewID(), album, track});
  }
  void observation(const std::string& track, const std::string& source, double seconds,
                   const std::string& ns = "local.audio") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,source,"
        "created_at) VALUES(?,'entity',?,?,'duration_sec',?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), track, ns, seconds, source});
  }
  // Each call creates a new file with a single stream and links it to the track, so two calls give
  // a track two files. The default empty source ranks below "ffprobe" when durations are chosen.
  void stream(const std::string& track, int64_t durationMs, const std::string& source = "") {
    const std::string file = "f-" + base::NewID();
    // The library row is shared by all files of a test; OR IGNORE lets every call after the first
    // pass over it.
    exec(
        "INSERT OR IGNORE INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Music','music','music','t','t')");
    exec("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES(?,'lib',?,?,'scanned')",
         {file, "file:///" + file, "/" + file});
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {file, track});
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms,source) "
        "VALUES(?,?,0,'audio',?,?)",
        {base::NewID(), file, durationMs, source});
  }
  // The JSON text of one member of the entity's attrs; "" when absent.
  std::string member(const std::string& id, const std::string& name) {
    std::string out;
    // json_quote keeps the JSON type visible: a string comes back with its quotes, a real as 241.0
    // and an integer as 100. The json_type condition drops the row when the member is absent,
    // while a member holding JSON null still gives a row, with the text null.
    base::Error err = store_->DB().QueryRow(
        ctx_,
        "SELECT COALESCE(json_quote(json_extract(attrs, '$.' || ?)), '') FROM entities "
        "WHERE id=? AND json_type(attrs, '$.' || ?) IS NOT NULL",
        {name, id, name}, [&](const base::sqlite::Row& row) {
          out = row.Text(0);
          return base::Error();
        });
    // No row means an unknown entity, null attrs or an absent member; all three read as "".
    if (base::Is(err, base::sqlite::kErrNoRows)) return "";
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // A failed plan is recorded as a test failure and then read as an empty list, so the calling
  // test goes on without dereferencing an error.
  std::vector<std::string> plan(
      base::Result<std::vector<std::string>> (*fn)(const base::Context&, base::sqlite::Executor&)) {
    auto got = planOnSnapshot(ctx_, *store_, fn);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<std::string>{};
  }
  // A running total, so tests take it before and after a call and compare the difference.
  int64_t takes() const { return store_->writerLockStats().takes; }
};

TEST_F(MusicCountsTest, AlbumTrackCountsCountDistinctSortNamesAndWriteOnlyWhatDiffers) {
  entity("a1", "music.album", "a1", R"({"title":"One"})");
  track("t1"), track("t2"), track("t3");
  // t1 and t2 now share the sort name x and t3 has y, so the three edges of a1 count as 2.
  exec(
      "UPDATE entities SET sort_name = CASE id WHEN 't3' THEN 'y' ELSE 'x' END "
      "WHERE id IN ('t1','t2','t3')");
  hasTrack("a1", "t1"), hasTrack("a1", "t2"), hasTrack("a1", "t3");
  entity("a2", "music.album", "a2", R"({"trackCount":5})");  // its edges are gone
  // Null attrs are read as "{}", so the stored count is -1. That differs from the real count of 0,
  // and the album is planned and gets an explicit 0.
  entity("a3", "music.album", "a3", std::nullopt);           // no attrs, no edges
  entity("a4", "music.album", "a4", "{}");
  // A null and an empty sort name both fall back to the track's id. Without that, t4 and t5 would
  // not count as two separate tracks for a4.
  entity("t4", "music.track", std::nullopt, "{}");
  entity("t5", "music.track", "", "{}");
  hasTrack("a4", "t4"), hasTrack("a4", "t5");
  entity("a5", "music.album", "a5", R"({"trackCount":1})");  // already right
  track("t6");
  hasTrack("a5", "t6");
  // The text "9" is cast to the integer 9, which differs from the one edge, so the write replaces
  // it with the number 1.
  entity("a6", "music.album", "a6", R"({"trackCount":"9"})");
  hasTrack("a6", "t6");
  // Edges from something other than an album change no album.
  entity("p1", "music.playlist", "p1", "{}");
  hasTrack("p1", "t1");

  EXPECT_EQ(plan(planAlbumTrackCountsTx), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a6"}));
  ASSERT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, nullptr));

  struct Case {
    std::string album;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"a1", "2"}, {"a2", "0"}, {"a3", "0"}, {"a4", "2"}, {"a5", "1"}, {"a6", "1"}}) {
    SCOPED_TRACE(c.album);
    EXPECT_EQ(member(c.album, "trackCount"), c.want);
  }
  // json_set changes one member and leaves the rest of attrs as it was.
  EXPECT_EQ(member("a1", "title"), "\"One\"");
  EXPECT_EQ(member("p1", "trackCount"), "");

  // A second run finds nothing to write and takes no lock.
  const int64_t before = takes();
  EXPECT_TRUE(plan(planAlbumTrackCountsTx).empty());
  ASSERT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, nullptr));
  EXPECT_EQ(takes(), before);
}

TEST_F(MusicCountsTest, AlbumTrackCountsGoThroughTheBatcherOnceAndNotAgain) {
  entity("a1", "music.album", "a1", "{}");
  track("t1");
  hasTrack("a1", "t1");
  MetadataWriteBatcher writes(store_.get(), ctx_);
  ASSERT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, &writes));
  EXPECT_EQ(member("a1", "trackCount"), "1");
  EXPECT_EQ(writes.Batches(), 1);

  const int64_t before = takes();
  ASSERT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, &writes));
  // The total stays at 1 because an empty plan submits no task, not even an empty one.
  EXPECT_EQ(writes.Batches(), 1);
  EXPECT_EQ(takes(), before);
}

TEST_F(MusicCountsTest, InTransactionRecountTouchesOnlyTheGivenAlbums) {
  entity("a1", "music.album", "a1", "{}");
  entity("a2", "music.album", "a2", "{}");
  entity("a3", "music.album", "a3", R"({"trackCount":1})");
  track("t1");
  hasTrack("a1", "t1"), hasTrack("a2", "t1"), hasTrack("a3", "t1");
  const auto differ = [&](std::vector<std::string> ids) {
    auto d = albumTrackCountsDifferTx(ctx_, store_->ReadDB(), ids);
    EXPECT_TRUE(d) << d.error().message();
    return d && *d;
  };
  EXPECT_FALSE(differ({}));
  // a3 already holds its count of 1, t1 is not an album and the last id matches no row, so none of
  // them can make the answer true.
  EXPECT_FALSE(differ({"a3", "t1", "missing"}));
  EXPECT_TRUE(differ({"a3", "a1"}));
  int64_t changed = -1;
  ASSERT_FALSE(store_->RunExclusiveWriteTx(ctx_, [&](base::sqlite::Tx& tx) -> base::Error {
    // Out of order, with a1 twice and two ids that are not albums. The list is sorted and made
    // unique before the write, a3 is already right, and so one album is changed.
    const std::vector<std::string> ids{"a3", "a1", "t1", "missing", "a1"};
    auto n = recomputeAlbumTrackCountsTx(ctx_, tx, ids);
    if (!n) return n.error();
    changed = *n;
    return base::Error();
  }));
  EXPECT_EQ(changed, 1);
  EXPECT_FALSE(differ({"a3", "a1"}));
  EXPECT_EQ(member("a1", "trackCount"), "1");
  // a2 also lacks its count, but it was not in the list and must stay untouched.
  EXPECT_EQ(member("a2", "trackCount"), "");
  EXPECT_EQ(member("t1", "trackCount"), "");
}

TEST_F(MusicCountsTest, DurationsTakeTheMeasuredLengthAndNeverOverwrite) {
  // The observation gives 241.3 and the stream 241000 / 1000.0 = 241.0, so the result tells which
  // of them was used.
  track("obs");  // analysis and stream: the analysis wins
  observation("obs", "local.audio", 241.3);
  stream("obs", 241000);
  track("streams");  // the longest stream of any linked file
  stream("streams", 120000);
  stream("streams", 241000);
  // The largest "ffprobe" value is taken before the maximum over all sources: 238500 gives 238.5
  // although 241000 is longer.
  track("probed");  // a probe's measure before the tag reader's longer estimate
  stream("probed", 241000, "local.tags");
  stream("probed", 238500, "ffprobe");
  track("none");  // nothing measured
  track("kept", R"({"durationSec":100})");
  observation("kept", "local.audio", 200);
  track("tags");  // tags before any other source
  // This row is inserted first and has rank 2, while "embedded_tag" has rank 1, so 181.5 wins by
  // source and not by insertion. The row of namespace "elsewhere" is not considered at all.
  observation("tags", "zzz", 9);
  observation("tags", "embedded_tag", 181.5);
  observation("tags", "other", 7, "elsewhere");
  // json_extract turns JSON null into SQL NULL, so this track counts as having no duration. The
  // title is there to show that the write keeps other members.
  track("null", R"({"durationSec":null,"title":"N"})");
  stream("null", 5000);
  track("zero");  // a zero observation gives way to the stream
  observation("zero", "local.audio", 0);
  stream("zero", 7000);
  track("noattrs", std::nullopt);
  stream("noattrs", 1500);
  entity("video", "video.clip", "video", "{}");  // not a track
  stream("video", 3000);

  EXPECT_EQ(
      plan(planTrackDurationsTx),
      (std::vector<std::string>{"noattrs", "null", "obs", "probed", "streams", "tags", "zero"}));
  auto n = store_->music().MaterializeTrackDurations(ctx_, nullptr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 7);

  struct Case {
    std::string track;
    std::string want;
  };
  // Division by 1000.0 makes the stream values reals, hence 241.0 and 5.0, while the untouched
  // value of "kept" is still the integer 100.
  for (const Case& c : std::vector<Case>{{"obs", "241.3"},
                                         {"streams", "241.0"},
                                         {"probed", "238.5"},
                                         {"none", ""},
                                         {"kept", "100"},
                                         {"tags", "181.5"},
                                         {"null", "5.0"},
                                         {"zero", "7.0"},
                                         {"noattrs", "1.5"},
                                         {"video", ""}}) {
    SCOPED_TRACE(c.track);
    EXPECT_EQ(member(c.track, "durationSec"), c.want);
  }
  EXPECT_EQ(member("null", "title"), "\"N\"");

  const int64_t before = takes();
  n = store_->music().MaterializeTrackDurations(ctx_, nullptr);
  ASSERT_TRUE(n) << n.error().message();
  // "none" still has no duration, but without a measurement it is never planned, so it does not
  // cause a write on every run.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(takes(), before);
}

TEST_F(MusicCountsTest, ChunkWritesRecheckWhatChangedSinceThePlan) {
  track("t1"), track("t2");
  stream("t1", 10000), stream("t2", 20000);
  entity("a1", "music.album", "a1", "{}");
  hasTrack("a1", "t1");
  const std::vector<std::string> tracks = plan(planTrackDurationsTx);
  const std::vector<std::string> albums = plan(planAlbumTrackCountsTx);
  ASSERT_EQ(tracks, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_EQ(albums, (std::vector<std::string>{"a1"}));

  // Between the plan and the write t1 got its length from elsewhere and the
  // album its count.
  exec(R"(UPDATE entities SET attrs='{"durationSec":12.5}' WHERE id='t1')");
  exec(R"(UPDATE entities SET attrs='{"trackCount":1}' WHERE id='a1')");
  int64_t durations = -1, counts = -1;
  ASSERT_FALSE(store_->RunExclusiveWriteTx(ctx_, [&](base::sqlite::Tx& tx) -> base::Error {
    auto d = materializeTrackDurationsTx(ctx_, tx, tracks);
    if (!d) return d.error();
    durations = *d;
    auto c = recomputeAlbumTrackCountsTx(ctx_, tx, albums);
    if (!c) return c.error();
    counts = *c;
    return base::Error();
  }));
  // Two tracks were planned, but t1 now fails the IS NULL condition of the update and t2 alone is
  // written. The album's stored count equals its real one, so its update matches no row.
  EXPECT_EQ(durations, 1);
  EXPECT_EQ(counts, 0);
  EXPECT_EQ(member("t1", "durationSec"), "12.5");
  EXPECT_EQ(member("t2", "durationSec"), "20.0");
}

// Uses 1,001 tracks because that is two full chunks of 500 and a remainder of 1, which tests both
// the full chunk and the short last one.
class MusicCountsChunkTest : public MusicCountsTest {
 protected:
  void SetUp() override {
    MusicCountsTest::SetUp();
    // 1,001 tracks with one stream each, written in one statement per table.
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Music','music','music','t','t')");
    // The zero-padded ids sort as text in the same order as their numbers. File and stream ids are
    // derived from them below, so each track gets exactly one file and one stream.
    exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1001)
            INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at)
            SELECT printf('t%04d', i), 'music.track', printf('t%04d', i), '{}', 't', 't' FROM n)");
    exec(
        "INSERT INTO files(id,library_id,uri,path,scan_status) SELECT 'f'||id, 'lib', "
        "'file:///'||id, '/'||id, 'scanned' FROM entities WHERE type='music.track'");
    exec(
        "INSERT INTO file_entities(file_id,entity_id,role) SELECT 'f'||id, id, '' FROM entities "
        "WHERE type='music.track'");
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) "
        "SELECT 's'||id, 'f'||id, 0, 'audio', 60000 FROM entities WHERE type='music.track'");
  }
  // Every stream lasts 60000 ms, so a filled track holds 60.0; the count shows what was really
  // committed, independently of the run's own figures.
  int64_t filled() {
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(
        ctx_, "SELECT COUNT(*) FROM entities WHERE json_extract(attrs,'$.durationSec') = 60.0", {},
        [&](const base::sqlite::Row& row) {
          n = row.Int(0);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
};

TEST_F(MusicCountsChunkTest, ExclusiveTransactionsOf500500And1) {
  // Each BEGIN opens a chunk; the duration writes inside are counted.
  std::vector<int> chunks;
  // The hook is used here to observe statements: it returns an empty error each time, so nothing
  // is made to fail.
  const base::Context counted =
      base::sqlite::WithStatementFault(ctx_, [&](std::string_view sql) -> base::Error {
        if (sql.find("BEGIN") == 0) chunks.push_back(0);
        // The planning SELECT names the same member, so UPDATE is required as well. The check for
        // an empty list protects back() before the first BEGIN.
        if (sql.find("'$.durationSec'") != std::string_view::npos &&
            sql.find("UPDATE") != std::string_view::npos && !chunks.empty()) {
          ++chunks.back();
        }
        return base::Error();
      });
  const int64_t before = takes();
  EntityChunkWriteRun run = materializeTrackDurationsRun(counted, *store_, nullptr);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 1001);
  EXPECT_EQ(run.chunks, 3);
  EXPECT_EQ(takes() - before, 3);
  // The snapshot's BEGIN comes first and writes nothing.
  EXPECT_EQ(chunks, (std::vector<int>{0, 500, 500, 1}));
  EXPECT_EQ(filled(), 1001);
}

TEST_F(MusicCountsChunkTest, BatcherTasksOf500500And1) {
  std::vector<std::size_t> batches;
  MetadataWriteBatcher writes(store_.get(), ctx_,
                              {.hook = [&](std::size_t n) { batches.push_back(n); }});
  EntityChunkWriteRun run = materializeTrackDurationsRun(ctx_, *store_, &writes);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 1001);
  EXPECT_EQ(run.chunks, 3);
  // The hook gets the number of tasks in a batch. Each of the three chunks arrives as a batch of
  // its own, so the lock is released between them.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(filled(), 1001);

  run = materializeTrackDurationsRun(ctx_, *store_, &writes);
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.changed, 0);
  EXPECT_EQ(run.chunks, 0);
  EXPECT_EQ(writes.Batches(), 3);
}

TEST_F(MusicCountsChunkTest, ACancelledContextEndsTheRunBetweenChunks) {
  base::CancelableContext cancel = base::WithCancel(ctx_);
  // The first batch cancels the caller once it has taken its write; that
  // write still commits, the next chunk is not submitted.
  MetadataWriteBatcher writes(store_.get(), ctx_, {.hook = [&](std::size_t) { cancel.cancel(); }});
  EntityChunkWriteRun run = materializeTrackDurationsRun(cancel.ctx, *store_, &writes);
  EXPECT_TRUE(base::Is(run.err, base::kErrCanceled)) << run.err.message();
  EXPECT_EQ(run.changed, 500);
  EXPECT_EQ(run.chunks, 1);
  EXPECT_EQ(filled(), 500);

  // The context has already ended, so this call fails and the 501 tracks left stay unfilled. Its
  // result carries the error without a count.
  auto n = store_->music().MaterializeTrackDurations(cancel.ctx, &writes);
  EXPECT_FALSE(n);
  EXPECT_EQ(filled(), 500);
}

TEST(MusicCountsNoDatabaseTest, AStoreWithoutADatabaseWritesNothing) {
  std::unique_ptr<Store> store = StoreTestPeer::unopened();
  ASSERT_FALSE(store->HasWriterPool());
  // The facet is built directly on the unopened store. Both calls return at their HasWriterPool
  // check, before a snapshot is planned, and report success rather than an error.
  Music music(*store);
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(music.RecomputeAlbumTrackCounts(ctx, nullptr));
  auto n = music.MaterializeTrackDurations(ctx, nullptr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace orvane::graph
