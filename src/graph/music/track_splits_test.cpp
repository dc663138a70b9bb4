// Taking over-merged tracks apart: the conflict rule between two sources,
// the choice of the kept part and the folding of compatible components, and
// a split on a small catalogue with what it rebuilds, keeps and records.
#include "graph/music/track_splits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_rows_test_support.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

namespace tsplit_test {

// The row carries only a file, a role and the track id "t"; everything else stays at its default,
// which the conflict rule reads as missing. Two such rows with different files therefore do not
// conflict until a case sets something on both.
MusicReconcileTrack row(std::string_view fileId, std::string_view role = "") {
  MusicReconcileTrack r;
  r.fileId = musicTestText(fileId);
  r.fileRole = musicTestText(role);
  r.trackId = musicTestText("t");
  return r;
}

// One file on the catalogue's over-merged track "t1" of album "alb".
struct File {
  // The id also gives the path: "f1" becomes /music/Joni/Blue/f1.flac, so the format edges
  // expected further down read "flac".
  std::string id;
  // Empty leaves the title tag out.
  std::string title;
  // 0 leaves out both the track and the disc tag, so the file has no position that could conflict.
  int64_t trackNo = 0;
  int64_t durationMs = 0;
  std::string artist{"Joni Mitchell"};
  std::vector<std::pair<std::string, std::string>> musicBrainzTags{};
  // When set, the file's row is on this album although its album tag still says "Blue" and its
  // track still belongs to "alb".
  std::string albumSource{};
};

void addFile(MusicCatalogBuilder& b, const File& f, int64_t size) {
  MusicCatalogFile file{.id = f.id,
                        .path = "/music/Joni/Blue/" + f.id + ".flac",
                        .trackId = "t1",
                        .size = size,
                        .tags = {.album = "Blue", .artist = f.artist},
                        .musicBrainzTags = f.musicBrainzTags,
                        .durationMs = f.durationMs,
                        .albumSource = f.albumSource};
  if (!f.title.empty()) file.tags.title = f.title;
  if (f.trackNo > 0) {
    file.tags.track = static_cast<double>(f.trackNo);
    // A numbered file is put on disc 1, so two files of different track numbers differ in a full
    // disc-and-track position, such as 1-1 against 1-2.
    file.tags.disc = 1;
  }
  b.addFile(std::move(file));
}

// Album "alb" and the track "t1" holding the files.
void overmerged(MusicCatalogBuilder& b, const std::vector<File>& files,
                base::JsonObject trackAttrs = {}) {
  // The album goes in first because the track added next names it by id.
  b.addAlbum({.id = "alb", .title = "Blue", .artist = "Joni Mitchell"});
  b.addTrack({.id = "t1",
              .title = "Song A",
              .albumId = "alb",
              .album = "Blue",
              .artist = "Joni Mitchell",
              .disc = 1,
              .trackNo = 1,
              .attrs = std::move(trackAttrs)});
  // The loop adds before it passes the value on, so the first file gets 1,001,111 bytes and the
  // second 1,002,222. No two files of one catalogue share a size.
  int64_t size = 1'000'000;
  for (const File& f : files) addFile(b, f, size += 1'111);
}

// Two files that conflict (titles and track numbers differ) on "t1".
void twoSongs(MusicCatalogBuilder& b) {
  // Neither file has a duration or an identifier, so title and position alone keep them apart. In
  // the tests below f1 stays on "t1" and f2 is the link that moves.
  overmerged(b, {{.id = "f1", .title = "Song A", .trackNo = 1},
                 {.id = "f2", .title = "Song B", .trackNo = 2}});
}

// The "music reconcile: " lines logged while it lives.
class LoggedLines {
 public:
  // The sink captures this object, so the object has to stay at one address and outlive the sink.
  // Lines without the prefix are dropped, which lets a test count the lines it gets.
  LoggedLines() {
    base::SetLogSinkForTest([this](std::string_view line) {
      if (line.find("music reconcile: ") == std::string_view::npos) return;
      // The lock lets a line arrive from another thread while the test reads the list.
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink out before the members it writes to are destroyed.
  ~LoggedLines() { base::SetLogSinkForTest(nullptr); }
  // A copy would remove the sink in its own destructor while the first object still expects lines.
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;

  // Hands over the lines so far and leaves the list empty, so a second call returns just what was
  // logged in between.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tsplit_test

// Each case starts from two blank rows for files f1 and f2 and changes just what its label names,
// so a wrong answer points at one part of the rule. The cases come in pairs around a limit or a
// missing value.
TEST(MusicTrackSourcesConflictTable, DecidesWhetherTwoSourcesCanBeOneRecording) {
  using tsplit_test::row;
  struct Case {
    const char* label;
    // Gets both rows by reference and may replace them whole, as the role cases do to give both
    // rows the same file.
    std::function<void(MusicReconcileTrack&, MusicReconcileTrack&)> set;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing known", [](auto&, auto&) {}, false},
      {"durations 1000 ms apart",
       [](auto& a, auto& b) {
         // The gap is exactly the tolerance, 201,000 - 200,000 = 1000, and still counts as one
         // recording. The next case adds one millisecond and conflicts.
         a.durationMs = 200'000;
         b.durationMs = 201'000;
       },
       false},
      {"durations 1001 ms apart",
       [](auto& a, auto& b) {
         a.durationMs = 200'000;
         b.durationMs = 201'001;
       },
       true},
      {"one duration unknown",
       [](auto& a, auto& b) {
         // Taken as a number, the gap would be 500,000 ms. A duration of 0 means unknown, so
         // nothing is compared.
         a.durationMs = 0;
         b.durationMs = 500'000;
       },
       false},
      {"track 3 on disc 0 and on disc 1",
       [](auto& a, auto& b) {
         // Disc 0 means the disc is unknown, so 3 on an unknown disc may be the same place as 3 on
         // disc 1.
         a.trackNo = b.trackNo = 3;
         a.disc = 0;
         b.disc = 1;
       },
       false},
      {"track 3 on discs 1 and 2",
       [](auto& a, auto& b) {
         // Both discs are known here, so the equal track numbers do not help: 1-3 and 2-3 are two
         // positions.
         a.trackNo = b.trackNo = 3;
         a.disc = 1;
         b.disc = 2;
       },
       true},
      {"tracks 3 and 4",
       [](auto& a, auto& b) {
         // Neither row has a disc, so this shows that track numbers conflict even when the disc is
         // unknown on both sides.
         a.trackNo = 3;
         b.trackNo = 4;
       },
       true},
      {"track 0 against 4",
       [](auto& a, auto& b) {
         // Track 0 is a missing number, not a position before 1.
         a.trackNo = 0;
         b.trackNo = 4;
       },
       false},
      {"recordings {x} and {y}",
       [](auto& a, auto& b) {
         // One side uses the single field and the other the list, so the case also shows that both
         // fields feed the same claim set.
         a.recordingId = musicTestText("x");
         b.recordingIds = musicTestIds({"y"});
       },
       true},
      {"recordings {x, y} and {y}",
       [](auto& a, auto& b) {
         // The sets {x, y} and {y} share y. One common value is enough, and the extra x on one
         // side does not count against it.
         a.recordingIds = musicTestIds({"x", "y"});
         b.recordingId = musicTestText("y");
       },
       false},
      {"recordings on one side only", [](auto& a, auto&) { a.recordingIds = musicTestIds({"x"}); },
       false},
      {"release tracks disjoint",
       [](auto& a, auto& b) {
         a.releaseTrackIds = musicTestIds({"rt1"});
         b.releaseTrackIds = musicTestIds({"rt2"});
       },
       true},
      {"AcoustIDs disjoint",
       [](auto& a, auto& b) {
         // AcoustIDs are compared through the single field here, while the release tracks above
         // use the list.
         a.acoustId = musicTestText("ac1");
         b.acoustId = musicTestText("ac2");
       },
       true},
      {"same file, two roles", [](auto& a, auto& b) { a = row("f", "main"), b = row("f", "alt"); },
       true},
      {"same file, one role up to white space",
       [](auto& a, auto& b) { a = row("f", "main"), b = row("f", " main "); }, false},
      {"titles with different keys",
       [](auto& a, auto& b) {
         // No other field is set, so the keys "Song A" and "Song B" decide alone.
         a.title = musicTestText("Song A");
         b.title = musicTestText("Song B");
       },
       true},
      {"titles with one key",
       [](auto& a, auto& b) {
         // Case, repeated spaces and punctuation do not reach the text key, so both spellings give
         // the same one.
         a.title = musicTestText("Song A");
         b.title = musicTestText("song  a!");
       },
       false},
      {"one title without key",
       [](auto& a, auto& b) {
         // A title of just spaces and a dash has an empty key and counts as missing, although the
         // text itself is not empty.
         a.title = musicTestText("Song A");
         b.title = musicTestText(" - ");
       },
       false},
      {"artists with different keys",
       [](auto& a, auto& b) {
         a.artist = musicTestText("Joni Mitchell");
         b.artist = musicTestText("Neil Young");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh rows for each case keep one case's values from leaking into the next.
    MusicReconcileTrack a = row("f1"), b = row("f2");
    c.set(a, b);
    EXPECT_EQ(musicTrackSourcesConflict(a, b), c.want);
    // The rule has to be symmetric, because callers may compare two sources in either order.
    EXPECT_EQ(musicTrackSourcesConflict(b, a), c.want);
  }
}

// The expected keys contain NUL characters, so they need the s suffix: a plain literal would end
// at the first NUL and compare as "file". A file id starting with a digit from 0 to 7 could not be
// written straight after \0, as the digit would become part of the escape.
TEST(MusicSourceTrackKey, JoinsTrimmedFileAndRole) {
  using namespace std::string_literals;
  EXPECT_EQ(musicSourceTrackID(tsplit_test::row(" f1 ", " alt ")), "file\0f1\0role\0alt"s);
  // An empty role still leaves its label and separator, so the key ends in a NUL instead of
  // dropping the role part.
  EXPECT_EQ(musicSourceTrackID(tsplit_test::row("f1")), "file\0f1\0role\0"s);
}

// Runs the plan, the apply and the whole repair against a real store and compares what the
// database holds before and after. The helpers read through the store's own connections, so they
// see committed state.
class OvermergedTrackSplitTest : public MusicStoreTest {
 protected:
  // An ASSERT in a helper returns from the helper alone; the test body goes on after a failed
  // build and reports further failures.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // The rows and the per-file projection, read as the driver reads them.
  struct Loaded {
    // These rows carry the stored track ids, which tell which entity each file is on, while source
    // is resolved over a copy whose track ids are the source keys. The planner needs both.
    MusicReconcileRows rows;
    MusicSourceTrackProjection source;
  };
  // On a failure this records it and returns empty data, so the caller sees a track list with
  // nothing to split and not a crash.
  Loaded load(sql::Executor& tx) {
    auto rows = loadMusicReconcileTracksTx(ctx_, tx);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    auto source = resolveMusicSourceTrackProjectionTx(ctx_, tx, rows->rows);
    EXPECT_TRUE(source) << source.error().message();
    if (!source) return {};
    return {std::move(*rows), std::move(*source)};
  }

  // Rows, projection and plan all come from one read transaction, so they describe the same state.
  // It is rolled back at the end because nothing was written.
  std::vector<OvermergedTrackPlan> plan() {
    auto tx = store_->readDB().Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    Loaded l = load(*tx);
    auto got = planOvermergedTrackSplitsTx(ctx_, *tx, l.rows.rows, l.source);
    EXPECT_TRUE(got) << got.error().message();
    (void)tx->Rollback();
    return got ? *got : std::vector<OvermergedTrackPlan>{};
  }

  // The whole repair in one write transaction.
  std::vector<OvermergedTrackSplit> repair() {
    std::vector<OvermergedTrackSplit> splits;
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      // The rows are read inside the write transaction, so nothing can change between reading,
      // planning and splitting.
      Loaded l = load(tx);
      auto got = repairStructurallyOvermergedTracksProjectedTx(ctx_, tx, l.rows.rows, l.source);
      // Returning the error from the callback makes the store roll the transaction back.
      if (!got) return got.error();
      splits = std::move(*got);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return splits;
  }

  // The planned split applied to the rows as a write transaction reads
  // them.
  std::vector<OvermergedTrackSplit> applyOnCurrentRows(const OvermergedTrackPlan& p) {
    std::vector<OvermergedTrackSplit> splits;
    write([&](sql::Tx& tx) -> base::Error {
      // Only the rows are read again. The components come from the plan passed in, which is what
      // lets a test apply a plan that no longer fits the catalogue.
      auto rows = loadMusicReconcileTracksTx(ctx_, tx);
      if (!rows) return rows.error();
      auto got = applyOvermergedTrackSplitTx(ctx_, tx, p, rows->rows);
      if (!got) return got.error();
      splits = std::move(*got);
      return base::Error();
    });
    return splits;
  }

  // Like build, it ends only itself on a failure, so a test whose preparation failed still runs
  // its remaining checks.
  void write(const std::function<base::Error(sql::Tx&)>& fn) {
    base::Error err = store_->RunExclusiveWriteTx(ctx_, fn);
    ASSERT_FALSE(err) << err.message();
  }

  // Each row of the query as its columns joined by "|".
  std::vector<std::string> rowsOf(std::string_view query, const sql::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, args, [&](const sql::Row& row) {
      std::string line;
      // A query with one column gives the bare value. Queries that join columns in SQL with the
      // same "|" compare in the same form.
      for (int i = 0; i < row.ColumnCount(); ++i) line += (i ? "|" : "") + row.Text(i);
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return out;
  }

  // Also fails when there are no rows or several, then returns the first row or an empty string so
  // that the test can go on.
  std::string one(std::string_view query, const sql::Args& args = {}) {
    std::vector<std::string> got = rowsOf(query, args);
    EXPECT_EQ(got.size(), 1u) << query;
    return got.empty() ? "" : got.front();
  }

  // The track a file is linked to.
  std::string trackOf(const std::string& fileId) {
    // Because it goes through one, it also checks that the file has exactly one link, so a file
    // left on both tracks fails here.
    return one("SELECT entity_id FROM file_entities WHERE file_id=?", {fileId});
  }

  // Everything a split writes, for comparing two states.
  std::vector<std::string> dump() {
    // Each query has a fixed order, so two dumps of the same state are equal line by line.
    // updated_at is included, which means that rewriting an entity with the values it already had
    // shows up as a change.
    std::vector<std::string> out;
    for (const char* q :
         {"SELECT id,type,canonical_name,sort_name,attrs,updated_at FROM entities ORDER BY id",
          "SELECT file_id,entity_id,role FROM file_entities ORDER BY 1,2,3",
          "SELECT from_entity_id,to_entity_id,rel_type,role,source FROM relationships "
          "ORDER BY 1,2,3,4",
          "SELECT provider,external_id,entity_id,source FROM identity_claims ORDER BY 1,2,3",
          "SELECT entity_id,provider,external_id,url FROM external_ids ORDER BY 1,2",
          "SELECT key,value FROM meta ORDER BY 1"}) {
      for (std::string& line : rowsOf(q)) out.push_back(std::move(line));
    }
    return out;
  }
};

// Three components A, B, C (roots in that order): B is kept by size, A's
// title conflicts with B, C's recordings overlap B's and fold into it.
TEST_F(OvermergedTrackSplitTest, ConflictingComponentMovesAndCompatibleOneFolds) {
  MusicCatalogBuilder b;
  // a1 and b1 differ in title, position, recording and by 60,000 ms, so they cannot be one
  // recording. b1 and b2 agree in everything and form the component of two files. c1 claims
  // {rec-x, rec-y}, which shares rec-y with them.
  tsplit_test::overmerged(b, {{.id = "a1",
                               .title = "Song A",
                               .trackNo = 1,
                               .durationMs = 180'000,
                               .musicBrainzTags = {{"musicbrainz_recordingid", "rec-a"}}},
                              {.id = "b1",
                               .title = "Song B",
                               .trackNo = 2,
                               .durationMs = 240'000,
                               .musicBrainzTags = {{"musicbrainz_recordingid", "rec-y"}}},
                              {.id = "b2",
                               .title = "Song B",
                               .trackNo = 2,
                               .durationMs = 240'000,
                               .musicBrainzTags = {{"musicbrainz_recordingid", "rec-y"}}},
                              {.id = "c1",
                               .title = "Song B",
                               .trackNo = 2,
                               .durationMs = 240'000,
                               .musicBrainzTags = {{"musicbrainz_recordingid", "rec-x;rec-y"}}}});
  build(b);

  // The plan is taken first because it lists the components as the projection found them. Folding
  // c1 into the kept part happens later, so it is not visible here.
  const std::vector<OvermergedTrackPlan> plans = plan();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].trackId, "t1");
  std::vector<std::string> roots;
  // The plan has one entry for each source key, so b1 and b2 repeat their root. Four sources come
  // down to three distinct roots after sorting and removing duplicates.
  for (const auto& [key, root] : plans[0].componentOfSource) roots.push_back(root);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  EXPECT_EQ(roots.size(), 3u);

  const std::vector<OvermergedTrackSplit> splits = repair();
  // One record stands for one moved link. c1 folded into the kept part, so it has none.
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(splits[0].trackId, "t1");
  EXPECT_EQ(splits[0].fileId, "a1");
  EXPECT_EQ(splits[0].albumId, "alb");
  EXPECT_EQ(splits[0].durationMs, 180'000);
  // The new id is generated during the split, so the test takes it from the result and uses it in
  // the checks that follow.
  const std::string fresh = splits[0].newTrackId;
  EXPECT_EQ(trackOf("a1"), fresh);
  for (const char* f : {"b1", "b2", "c1"}) EXPECT_EQ(trackOf(f), "t1") << f;

  base::JsonWriter w;
  WriteJSON(w, splits[0]);
  // Compares the exact text, so the member order and the duration as a plain number are part of
  // what is checked.
  EXPECT_EQ(w.str(), R"({"trackId":"t1","fileId":"a1","newTrackId":")" + fresh +
                         R"(","albumId":"alb","durationMs":180000})");

  // One recording gives the new track its identifier; the kept part's two
  // give two claims and none.
  EXPECT_EQ(rowsOf("SELECT provider,external_id,url FROM external_ids WHERE entity_id=?", {fresh}),
            std::vector<std::string>{
                "musicbrainz.recording|rec-a|https://musicbrainz.org/recording/rec-a"});
  EXPECT_EQ(rowsOf("SELECT provider,external_id,source,status FROM identity_claims WHERE "
                   "entity_id=? ORDER BY external_id",
                   {std::string("t1")}),
            (std::vector<std::string>{"musicbrainz.recording|rec-x|embedded_tag|active",
                                      "musicbrainz.recording|rec-y|embedded_tag|active"}));
  EXPECT_EQ(rowsOf("SELECT provider FROM external_ids WHERE entity_id='t1'"),
            std::vector<std::string>{});
}

// The component holding the track's own album wins over a larger one.
TEST_F(OvermergedTrackSplitTest, OwnAlbumOutweighsComponentSize) {
  MusicCatalogBuilder b;
  // This album has to be in the builder as well, because a1 and a2 name it as their album.
  b.addAlbum({.id = "other", .title = "Hejira", .artist = "Joni Mitchell"});
  // By size the two "Coyote" files would win over the single z1. All three have position 1-1, so
  // the conflict between the parts comes from the titles.
  tsplit_test::overmerged(b, {{.id = "a1", .title = "Coyote", .trackNo = 1, .albumSource = "other"},
                              {.id = "a2", .title = "Coyote", .trackNo = 1, .albumSource = "other"},
                              {.id = "z1", .title = "Song A", .trackNo = 1}});
  build(b);

  const std::vector<OvermergedTrackSplit> splits = repair();
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].fileId, "a1");
  EXPECT_EQ(splits[1].fileId, "a2");
  // Both links belong to one component, so they share one new track instead of getting one each.
  EXPECT_EQ(splits[0].newTrackId, splits[1].newTrackId);
  // The record gives the album of the file's row, "other", and not "alb", which the entity itself
  // names.
  EXPECT_EQ(splits[0].albumId, "other");
  EXPECT_EQ(trackOf("z1"), "t1");
  EXPECT_EQ(trackOf("a1"), splits[0].newTrackId);
  // The new track hangs on the album its files are on.
  EXPECT_EQ(one("SELECT rel_type||' '||role FROM relationships WHERE from_entity_id='other' AND "
                "to_entity_id=?",
                {splits[0].newTrackId}),
            "music.has_track 1 001 ");
}

TEST_F(OvermergedTrackSplitTest, SplitRebuildsPartsAndKeepsWhatOthersAsserted) {
  MusicCatalogBuilder b;
  // The two parts conflict by title, position and a duration gap of 100,000 ms. The stored
  // attributes hold a rating that no tag supplies and a title that no file has, to show what
  // patching keeps and what it replaces.
  tsplit_test::overmerged(b,
                          {{.id = "f1", .title = "Song A", .trackNo = 1, .durationMs = 200'000},
                           {.id = "f2",
                            .title = "Song B",
                            .trackNo = 2,
                            .durationMs = 300'000,
                            .artist = "Joni Mitchell feat. David Crosby",
                            .musicBrainzTags = {{"musicbrainz_recordingid", "rec-b"}}}},
                          {{"rating", 5}, {"title", "Stale"}});
  build(b);

  // What the catalogue held before: scan edges (a genre, a producer), a
  // manual edge, an online recording id, a stale embedded-tag claim with
  // its mirror, the two derived-state markers, genre and composer tags on
  // f1.
  std::string jazz, producer, mood;
  write([&](sql::Tx& tx) -> base::Error {
    jazz = newID(), producer = newID(), mood = newID();
    for (auto [id, type, name] : {std::tuple{jazz, "music.genre", "Jazz"},
                                  std::tuple{producer, "music.artist", "Henry Lewy"},
                                  std::tuple{mood, "music.mood", "Calm"}}) {
      if (auto err = insertEntityTx(ctx_, tx, id, type, name, {name, "", "music", "{}"}))
        return err;
    }
    // f1 has genre tags and f2 has none, so this one edge shows both outcomes: replaced on the
    // kept track and inherited by the new one.
    if (auto err = upsertAuthoritativeScanRelationshipTx(ctx_, tx, "t1", jazz, "music.genre", "", 0,
                                                         false, "2024-01-01T00:00:00Z")) {
      return err;
    }
    // The confidence of 0.5 and the distinct time are there to be found again on the new track's
    // copy of this edge.
    if (auto err = upsertAuthoritativeScanRelationshipTx(
            ctx_, tx, "t1", producer, "music.by", "producer", 0.5, true, "2024-01-02T00:00:00Z")) {
      return err;
    }
    // Its type starts with "music." like the scan edges, so the source "manual" is the one thing
    // that keeps it from being cleared.
    auto manual = insertRelationshipTx(ctx_, tx, "t1", mood, "music.mood", "", "manual", 1, true,
                                       "2024-01-03T00:00:00Z");
    if (!manual) return manual.error();
    // x1 has no embedded-tag claim beside it and must survive; x2 mirrors the claim c1 and must go
    // with it. The genre ' Folk ' has outer spaces to show that tag values are trimmed, and
    // 'unrelated' shows that just the two derived-state keys are deleted.
    for (const char* q :
         {"INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES"
          "('x1','t1','musicbrainz.recording','online-rec','u'),"
          "('x2','t1','acoustid','stale-ac','u')",
          "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,status,"
          "created_at,updated_at) VALUES('c1','acoustid','stale-ac','t1','embedded_tag','active',"
          "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
          "UPDATE entities SET description='Liner notes' WHERE id='t1'",
          "INSERT INTO meta(key,value) VALUES('music_derived_reconciliation_state','s'),"
          "('music_derived_projection_state','p'),('unrelated','u')",
          "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
          "source_file_id) VALUES('g1','file','f1','tag.normalized','genre',' Folk ','f1'),"
          "('g2','file','f1','tag.normalized','genre','Rock','f1'),"
          "('g3','file','f1','tag.normalized','composer','Joni Mitchell','f1')"}) {
      if (auto err = execError(tx.Exec(ctx_, q))) return err;
    }
    return base::Error();
  });
  // Read after all the preparation and before the repair, because the journal has to hold the
  // attribute text as it stood just before the split.
  const std::string attrsBefore = one("SELECT attrs FROM entities WHERE id='t1'");

  const std::vector<OvermergedTrackSplit> splits = repair();
  ASSERT_EQ(splits.size(), 1u);
  // Both parts have one file on the track's own album, so neither album nor size separates them
  // here.
  EXPECT_EQ(splits[0].fileId, "f2");
  const std::string fresh = splits[0].newTrackId;

  // Names and attributes: the kept entity's patched, the new one's final.
  EXPECT_EQ(one("SELECT canonical_name||'|'||sort_name FROM entities WHERE id='t1'"),
            "file:f1|1 001 Song A");
  // The artist's id is looked up by name, since it is needed to spell out the attribute text
  // exactly.
  const std::string artistId =
      one("SELECT id FROM entities WHERE type='music.artist' AND canonical_name='Joni Mitchell'");
  // The rating stays although no file supplies it, while the title comes from f1's tag. The
  // members are compared in sorted order as one text.
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='t1'"),
            R"({"album":"Blue","albumId":"alb","artist":"Joni Mitchell","artistId":")" + artistId +
                R"(","disc":1,"ext":"flac","rating":5,"title":"Song A","trackNo":1})");
  // The sort name is built from disc, track padded to three digits and title, so disc 1 and track
  // 2 give "1 002 Song B".
  EXPECT_EQ(one("SELECT canonical_name||'|'||sort_name||'|'||json_extract(attrs,'$.title')||'|'||"
                "type||'|'||mode_id FROM entities WHERE id=?",
                {fresh}),
            "file:f2|1 002 Song B|Song B|music.track|music");
  // The kept entity keeps its description; the new track starts without.
  EXPECT_EQ(one("SELECT description FROM entities WHERE id='t1'"), "Liner notes");
  EXPECT_EQ(one("SELECT description FROM entities WHERE id=?", {fresh}), "");

  // Edges: the kept track's genres from its tags, the new one inherits the
  // old genre; album, artists and format rebuilt; the scan producer edge on
  // both; the manual edge stays on the kept track only.
  const std::string crosby =
      one("SELECT id FROM entities WHERE type='music.artist' AND canonical_name='David Crosby'");
  // Lists the edges in both directions, ">" for those leaving the entity and "<" for those
  // arriving, each with the name at the other end. ?1 stands for the same argument throughout, so
  // one id is enough. "<" sorts before ">", so arriving edges come first.
  auto edgesOf = [&](const std::string& id) {
    return rowsOf(
        "SELECT CASE WHEN r.from_entity_id=?1 THEN '>' ELSE '<' END||r.rel_type||'|'||"
        "COALESCE(r.role,'')||'|'||o.canonical_name||'|'||r.source FROM relationships r "
        "JOIN entities o ON o.id=CASE WHEN r.from_entity_id=?1 THEN r.to_entity_id ELSE "
        "r.from_entity_id END WHERE r.from_entity_id=?1 OR r.to_entity_id=?1 ORDER BY 1",
        {id});
  };
  // The composer edge appears here and not on the new track, because f1 alone has a composer tag.
  // Jazz is gone, since f1's own genre tags replace it.
  EXPECT_EQ(edgesOf("t1"), (std::vector<std::string>{
                               "<music.composed||Joni Mitchell|scan",
                               "<music.has_track|1 001 |Blue [alb]|scan",
                               ">music.by|producer|Henry Lewy|scan",
                               ">music.by|track_artist|Joni Mitchell|scan",
                               ">music.format||flac|scan",
                               ">music.genre||Folk|scan",
                               ">music.genre||Rock|scan",
                               ">music.mood||Calm|manual",
                               ">music.on||Blue [alb]|scan",
                           }));
  // The credit "Joni Mitchell feat. David Crosby" is taken apart: both are track artists, and
  // Crosby gets a featured credit as well.
  EXPECT_EQ(edgesOf(fresh), (std::vector<std::string>{
                                "<music.has_track|1 002 |Blue [alb]|scan",
                                ">music.by|producer|Henry Lewy|scan",
                                ">music.by|track_artist|David Crosby|scan",
                                ">music.by|track_artist|Joni Mitchell|scan",
                                ">music.credit|featured|David Crosby|scan",
                                ">music.format||flac|scan",
                                ">music.genre||Jazz|scan",
                                ">music.on||Blue [alb]|scan",
                            }));
  EXPECT_FALSE(crosby.empty());
  // The new track's artist is the first one its credit names, not the
  // first in key order ("david crosby" sorts before "joni mitchell").
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.artistId') FROM entities WHERE id=?", {fresh}),
            artistId);
  // The copied edge keeps the original's confidence and creation time instead of getting fresh
  // ones. The time comes back with nine fractional digits.
  EXPECT_EQ(one("SELECT confidence||'|'||created_at FROM relationships WHERE from_entity_id=? AND "
                "role='producer'",
                {fresh}),
            "0.5|2024-01-02T00:00:00.000000000Z");

  // Identity: the online id survives on the kept track, the stale claim and
  // its mirror are gone; the new track has its tag's recording.
  EXPECT_EQ(rowsOf("SELECT provider||'|'||external_id FROM external_ids WHERE entity_id='t1'"),
            std::vector<std::string>{"musicbrainz.recording|online-rec"});
  EXPECT_EQ(rowsOf("SELECT id FROM identity_claims WHERE entity_id='t1'"),
            std::vector<std::string>{});
  EXPECT_EQ(
      rowsOf("SELECT provider||'|'||external_id FROM external_ids WHERE entity_id=?", {fresh}),
      std::vector<std::string>{"musicbrainz.recording|rec-b"});

  // The derived-state markers are gone, the journal holds the split.
  EXPECT_EQ(rowsOf("SELECT key FROM meta WHERE key LIKE 'music_derived%' OR key='unrelated'"),
            std::vector<std::string>{"unrelated"});
  // entity_id is the track that was taken apart and survivor_id the new track. The name and the
  // attributes are those from before the split, so the row tells what the entity looked like.
  EXPECT_EQ(rowsOf("SELECT repair,action,entity_id,entity_type,name,attrs_before,survivor_id "
                   "FROM music_repair_journal"),
            std::vector<std::string>{"music_reconcile|split|t1|music.track|track:t1|" +
                                     attrsBefore + "|" + fresh});

  // A second run finds nothing to split and changes nothing.
  const std::vector<std::string> after = dump();
  // Each track now holds one component, so there is nothing to plan, and the equal dumps show that
  // the second repair did not even touch updated_at.
  EXPECT_TRUE(plan().empty());
  EXPECT_TRUE(repair().empty());
  EXPECT_EQ(dump(), after);
}

// A failing statement fails the repair with its error, and the caller's
// rollback leaves no half-split track.
TEST_F(OvermergedTrackSplitTest, DatabaseErrorIsReturnedUnchanged) {
  MusicCatalogBuilder b;
  tsplit_test::twoSongs(b);
  build(b);
  const std::vector<std::string> before = dump();
  const base::Error injected = base::errorf("injected failure");
  // The fault fires on the statement that moves a file link, after loading and planning have run
  // normally. The hook belongs to this context alone, so the dumps made with ctx_ are not
  // affected.
  const base::Context failing = sql::WithStatementFault(ctx_, [&](std::string_view q) {
    return q.starts_with("UPDATE file_entities") ? injected : base::Error();
  });
  // The steps are written out because the repair helper uses ctx_ and expects success, whereas
  // here each call has to get the failing context.
  base::Error err = store_->RunExclusiveWriteTx(failing, [&](sql::Tx& tx) -> base::Error {
    auto rows = loadMusicReconcileTracksTx(failing, tx);
    if (!rows) return rows.error();
    auto source = resolveMusicSourceTrackProjectionTx(failing, tx, rows->rows);
    if (!source) return source.error();
    auto got = repairStructurallyOvermergedTracksProjectedTx(failing, tx, rows->rows, *source);
    return got ? base::Error() : got.error();
  });
  // The whole message is compared, so wrapping the error or adding a prefix to it would fail the
  // test.
  EXPECT_EQ(err.message(), "injected failure");
  EXPECT_EQ(dump(), before);
}

TEST_F(OvermergedTrackSplitTest, NameHeldByAnotherTrackKeepsTheProvisionalName) {
  MusicCatalogBuilder b;
  tsplit_test::twoSongs(b);
  // Takes the name "file:f2", which the part with f2 would otherwise get as its file-based name.
  b.addTrack({.id = "holder", .title = "Elsewhere", .canonicalName = "file:f2"});
  build(b);

  const std::vector<OvermergedTrackSplit> splits = repair();
  ASSERT_EQ(splits.size(), 1u);
  const std::string fresh = splits[0].newTrackId;
  // The split still goes through: the name is the only thing the new track does without, and the
  // holder keeps its own.
  EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id=?", {fresh}), "repair:" + fresh);
  EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id='holder'"), "file:f2");
  EXPECT_EQ(trackOf("f2"), fresh);
}

TEST_F(OvermergedTrackSplitTest, TracksThatStayWholeAreNotPlanned) {
  struct Case {
    const char* label;
    std::vector<tsplit_test::File> files;
  };
  // Each case stops at a different point. The first and the last have a single component; the
  // middle one has two, but {x} and {x, y} share x, so no part conflicts with the kept one.
  const std::vector<Case> cases = {
      {"one slot, one title",
       {{.id = "f1", .title = "Song A", .trackNo = 1},
        {.id = "f2", .title = "Song A", .trackNo = 1}}},
      {"two components without conflict",
       {{.id = "f1",
         .title = "Song A",
         .trackNo = 1,
         .musicBrainzTags = {{"musicbrainz_recordingid", "x"}}},
        {.id = "f2",
         .title = "Song A",
         .trackNo = 1,
         .musicBrainzTags = {{"musicbrainz_recordingid", "x;y"}}}}},
      {"one file", {{.id = "f1", .title = "Song A", .trackNo = 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The test framework sets the store up once for the whole test, so each case replaces it by
    // hand. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    tsplit_test::overmerged(b, c.files);
    build(b);
    const std::vector<std::string> before = dump();
    EXPECT_TRUE(plan().empty());
    EXPECT_TRUE(repair().empty());
    EXPECT_EQ(dump(), before);
  }
}

// The track's rows changed between plan and apply: a link the plan never
// saw leaves the track alone; the planned rows split it.
TEST_F(OvermergedTrackSplitTest, ApplyWithUnplannedSourceDoesNothing) {
  MusicCatalogBuilder b;
  tsplit_test::twoSongs(b);
  build(b);
  const std::vector<OvermergedTrackPlan> plans = plan();
  ASSERT_EQ(plans.size(), 1u);

  const std::vector<std::string> before = dump();
  write([&](sql::Tx& tx) -> base::Error {
    auto rows = loadMusicReconcileTracksTx(ctx_, tx);
    if (!rows) return rows.error();
    // The copied vector still refers to texts owned by rows, so rows has to live until the apply
    // has returned.
    std::vector<MusicReconcileTrack> current = rows->rows;
    // The same file under the role "alt" has a source key of its own, which the plan cannot know.
    // One such row is enough to leave the whole track alone.
    MusicReconcileTrack extra = current.front();
    extra.fileRole = musicTestText("alt");
    current.push_back(extra);
    auto got = applyOvermergedTrackSplitTx(ctx_, tx, plans[0], current);
    if (!got) return got.error();
    EXPECT_TRUE(got->empty());
    return base::Error();
  });
  EXPECT_EQ(dump(), before);

  // The same plan splits the track once the extra row is gone, so it was that row and not the plan
  // that stopped the first apply.
  EXPECT_EQ(applyOnCurrentRows(plans[0]).size(), 1u);
}

// A plan that went stale before its apply: f2's title changed so that the
// two components no longer conflict. The apply re-checks on the current
// rows and leaves the catalogue as it is.
TEST_F(OvermergedTrackSplitTest, StalePlanWhosePartsNoLongerConflictSplitsNothing) {
  MusicCatalogBuilder b;
  // No track numbers are given, so the titles are the one conflict, and changing a single tag is
  // enough to remove it.
  tsplit_test::overmerged(b, {{.id = "f1", .title = "Song A"}, {.id = "f2", .title = "Song B"}});
  build(b);
  const std::vector<OvermergedTrackPlan> plans = plan();
  ASSERT_EQ(plans.size(), 1u);

  exec(
      "UPDATE media_tags SET value_text='Song A' WHERE source_file_id='f2' AND "
      "container='tag.normalized' AND key='title'");
  // Taken after the tag change, so that the comparison covers the apply alone.
  const std::string before = musicCatalogDump(store_->DB());
  EXPECT_TRUE(applyOnCurrentRows(plans[0]).empty());
  EXPECT_EQ(musicCatalogDump(store_->DB()), before);
}

// The planned track was deleted before the apply: nothing to split and no
// error, whether the rows were read before the delete or after it.
TEST_F(OvermergedTrackSplitTest, TrackDeletedAfterThePlanIsLeftAlone) {
  MusicCatalogBuilder b;
  tsplit_test::twoSongs(b);
  build(b);
  const std::vector<OvermergedTrackPlan> plans = plan();
  ASSERT_EQ(plans.size(), 1u);

  // Declared outside the callback and filled with the whole result, not just its rows, so that the
  // texts the rows refer to outlive the transaction that read them.
  MusicReconcileRows stale;
  write([&](sql::Tx& tx) -> base::Error {
    auto rows = loadMusicReconcileTracksTx(ctx_, tx);
    if (!rows) return rows.error();
    stale = std::move(*rows);
    return base::Error();
  });
  exec("DELETE FROM entities WHERE id='t1'");
  // The dump comes after the delete, so anything the apply wrote for the missing track would show
  // as a difference.
  const std::string before = musicCatalogDump(store_->DB());
  write([&](sql::Tx& tx) -> base::Error {
    // The stale rows still list the files of "t1", so the apply has work to do by its arguments
    // and must notice for itself that the entity is gone.
    auto got = applyOvermergedTrackSplitTx(ctx_, tx, plans[0], stale.rows);
    if (!got) return got.error();
    EXPECT_TRUE(got->empty());
    return base::Error();
  });
  EXPECT_TRUE(applyOnCurrentRows(plans[0]).empty());
  EXPECT_EQ(musicCatalogDump(store_->DB()), before);
}

// The kept entity's file-based name is held by another track: it gets back
// its former name, or, when a new part of the same split took that name,
// keeps the provisional one. Both are logged.
TEST_F(OvermergedTrackSplitTest, KeptTrackWhoseNameIsHeldFallsBackToItsFormerName) {
  struct Case {
    const char* label;
    std::string keptName;  // t1's canonical name before the split
    std::string wantKept;
    std::string wantLogged;  // a part of the one line logged
  };
  // In both cases the holder has "file:f1", the name t1 would get. In the first, "Old Name" is
  // still free and returns. In the second, the new track takes "file:f2" as its file-based name,
  // which was t1's former name, so t1 is left with "repair:t1".
  const std::vector<Case> cases = {
      {"former name free", "Old Name", "Old Name", "the track keeps its former name Old Name"},
      {"former name taken by the new part", "file:f2", "repair:t1",
       "the track keeps its provisional name, file:f1 is held by track holder and its former "
       "name file:f2 by track "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    tsplit_test::twoSongs(b);
    b.addTrack({.id = "holder", .title = "Elsewhere", .canonicalName = "file:f1"});
    build(b);
    // The name is set after the build, directly in the table, so that t1 enters the repair with
    // exactly the former name of the case.
    exec("UPDATE entities SET canonical_name=? WHERE id='t1'", {c.keptName});

    // Installed after the build, so the single line counted below comes from the repair.
    tsplit_test::LoggedLines logged;
    const std::vector<OvermergedTrackSplit> splits = repair();
    ASSERT_EQ(splits.size(), 1u);
    const std::string fresh = splits[0].newTrackId;
    EXPECT_EQ(trackOf("f1"), "t1");
    EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id='t1'"), c.wantKept);
    // The lookup key has to follow the final name. A key left over from the provisional name would
    // make the track impossible to find by the name it shows.
    EXPECT_EQ(one("SELECT lookup_key FROM entities WHERE id='t1'"),
              textnorm::LookupKey(c.wantKept));
    EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id=?", {fresh}), "file:f2");
    EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id='holder'"), "file:f1");
    const std::vector<std::string> lines = logged.take();
    ASSERT_EQ(lines.size(), 1u);
    // The second expected text stops before the id of the new track, which is generated, so the
    // check searches for a part of the line.
    EXPECT_NE(lines[0].find("music reconcile: split of track t1: " + c.wantLogged),
              std::string::npos)
        << lines[0];
  }
}

// Stored attribute text that is not a JSON object reads as {}: the rebuilt
// members stand alone. JSON that is no object is logged with the entity's
// id; NULL is not.
TEST_F(OvermergedTrackSplitTest, AttrsThatAreNoObjectReadAsEmptyAndAreLogged) {
  struct Case {
    // No value stands for SQL NULL, which is bound below as an empty argument.
    std::optional<std::string> attrs;
    bool logged;
  };
  // Malformed text cannot be planted here: the catalogue's triggers and
  // indexes read attrs as JSON on every write of the row.
  const std::vector<Case> cases = {{"[1,2]", true}, {R"("text")", true}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs.value_or("NULL"));
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    tsplit_test::twoSongs(b);
    build(b);
    exec("UPDATE entities SET attrs=? WHERE id='t1'", {c.attrs ? sql::Arg(*c.attrs) : sql::Arg()});

    tsplit_test::LoggedLines logged;
    ASSERT_EQ(repair().size(), 1u);
    // The list holds just the members rebuilt from f1, in key order. It is the same for all three
    // cases, since an array, a string and NULL each start from {}.
    EXPECT_EQ(one("SELECT group_concat(key,',') FROM (SELECT key FROM entities, "
                  "json_each(entities.attrs) WHERE entities.id='t1' ORDER BY key)"),
              "album,albumId,artist,artistId,disc,ext,title,trackNo");
    std::vector<std::string> want;
    // Other lines with the same prefix may be logged during a split, so just those about
    // attributes are counted.
    for (const std::string& line : logged.take()) {
      if (line.find("attrs of") != std::string::npos) want.push_back(line);
    }
    ASSERT_EQ(want.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      // The line break in the expected text marks the end of the message, so the stored text must
      // not be appended to it.
      EXPECT_NE(
          want[0].find("music reconcile: attrs of track t1 are not a JSON object, read as {}\n"),
          std::string::npos)
          << want[0];
    }
  }
}

}  // namespace
}  // namespace orvane::graph
