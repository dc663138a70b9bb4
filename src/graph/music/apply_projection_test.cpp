// The reconciliation's catalogue writes over small catalogues: track group
// merges and their journal, track album and artist edges, album main
// artists, compilations and the artist entities of credits; every rebuild
// run twice to show the second changes nothing.
#include "graph/music/apply_projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

namespace apply_test {

using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // from,to,type,role

// Kept in lower case because the tests build expected values from it directly, such as "mbid:"
// plus this text, while a credit's identity key is trimmed and lower-cased. An upper-case letter
// here would make those comparisons fail.
constexpr char kMBID[] = "0a1b2c3d-0000-4000-8000-00000000000a";

// The rebuild tests go through checkedRun by way of albumEdges, trackArtists or albumArtists. It
// asks the read-only check, runs the rebuild in one write transaction, then asks the check again,
// with the rows reloaded from the store at each step. A test that calls one of these helpers
// therefore also tests the check paired with that rebuild.
class MusicApplyProjectionTest : public MusicStoreTest {
 protected:
  // An ASSERT returns from the function that holds it, so a failed build ends only this helper.
  // The failure is recorded and the test body runs on.
  void build(MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // A failed read is recorded as a test failure and answered with empty rows, so callers may use
  // the result without checking it themselves.
  MusicReconcileRows load() {
    auto rows = loadMusicReconcileTracksTx(ctx_, store_->DB());
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : MusicReconcileRows{};
  }

  // The error fn returns is what fails the test, so the lambdas passed here hand r.error() back
  // instead of asserting. They may use EXPECT but not ASSERT, since ASSERT returns without a value
  // and these lambdas return base::Error.
  void inTx(const std::function<base::Error(sql::Tx&)>& fn) {
    base::Error err = store_->RunExclusiveWriteTx(ctx_, fn);
    ASSERT_FALSE(err) << err.message();
  }

  // Runs fn(tx, rows) on freshly loaded rows in one write transaction and
  // answers the ids it reported.
  using RowsRun = std::function<base::Result<std::vector<std::string>>(
      sql::Tx&, const std::vector<MusicReconcileTrack>&)>;
  std::vector<std::string> onRows(const RowsRun& fn) {
    // The rows are read before the transaction opens, so fn works on the catalogue as it stood
    // then. They are not read again after fn has begun to write.
    auto rows = load();
    std::vector<std::string> out;
    inTx([&](sql::Tx& tx) -> base::Error {
      auto r = fn(tx, rows.rows);
      if (!r) return r.error();
      out = *r;
      return base::Error();
    });
    return out;
  }

  // Whether a rebuild over rows would write, asked outside any write
  // transaction.
  using RowsCheck =
      std::function<base::Result<bool>(sql::Executor&, const std::vector<MusicReconcileTrack>&)>;

  // A check that fails answers nullopt, which keeps an error apart from an answer of false.
  // checkedRun then skips the comparison with the rebuild, and its last comparison with false
  // fails.
  std::optional<bool> check(const RowsCheck& differ) {
    auto rows = load();
    auto differs = differ(store_->DB(), rows.rows);
    EXPECT_TRUE(differs) << differs.error().message();
    return differs ? std::optional<bool>(*differs) : std::nullopt;
  }

  // Runs fn as onRows does, with its check around it: the check writes
  // nothing, answers true exactly when fn changes a row of the dump, and
  // false once fn has run.
  std::vector<std::string> checkedRun(const RowsCheck& differ, const RowsRun& fn) {
    // The dump is taken before the check so that the comparison after it can show that the check
    // left the tables as they were.
    const std::string before = dump();
    const std::optional<bool> differs = check(differ);
    EXPECT_EQ(dump(), before) << "the check wrote";
    std::vector<std::string> out = onRows(fn);
    const std::string after = dump();
    // This asks for equality in both directions, which is stricter than the promise of
    // musicAlbumArtistsDifferTx, which may answer true where the rebuild ends up changing nothing.
    // A catalogue of that kind would fail here although both functions keep their contract.
    if (differs)
      EXPECT_EQ(*differs, after != before) << "before:\n" << before << "after:\n" << after;
    // The check loads its rows afresh, so it sees the attrs and edges the rebuild has just
    // written. A value that is stored but reads back differently would make it answer true again.
    EXPECT_EQ(check(differ), std::optional<bool>(false)) << "the check after the rebuild";
    return out;
  }

  // Answers the ids of the tracks rewritten. An empty list means that the edges already matched,
  // and the surrounding check has then confirmed that no dumped row changed.
  std::vector<std::string> albumEdges() {
    return checkedRun(
        [&](sql::Executor& db, const auto& rows) {
          return musicTrackAlbumEdgesDifferTx(ctx_, db, rows);
        },
        [&](sql::Tx& tx, const auto& rows) {
          return rebuildMusicTrackAlbumEdgesTx(ctx_, tx, rows);
        });
  }

  std::vector<std::string> trackArtists() {
    return checkedRun(
        [&](sql::Executor& db, const auto& rows) {
          return musicTrackArtistsDifferTx(ctx_, db, rows);
        },
        [&](sql::Tx& tx, const auto& rows) { return rebuildMusicTrackArtistsTx(ctx_, tx, rows); });
  }

  RowsCheck albumArtistsCheck(const MusicAlbumArtistInputs& inputs) {
    // The inputs are captured by copy, so the returned check does not depend on how long the
    // caller's object lives. No MusicArtistStamps is passed, so an artist's missing attrs,
    // identifier or dataset claim counts as a write and makes the check answer true.
    return [this, inputs](sql::Executor& db, const std::vector<MusicReconcileTrack>& rows) {
      return musicAlbumArtistsDifferTx(ctx_, db, rows, inputs);
    };
  }

  std::vector<std::string> albumArtists(const MusicAlbumArtistInputs& inputs,
                                        MusicReconcileReport* report = nullptr,
                                        const MusicReconcileProgress& progress = {}) {
    // Stands in when the caller passes no report, because the rebuild takes one by reference. The
    // checks around the rebuild get no report at all, so a count in the caller's report comes from
    // the rebuild alone.
    MusicReconcileReport local;
    return checkedRun(albumArtistsCheck(inputs), [&](sql::Tx& tx, const auto& rows) {
      return rebuildMusicAlbumArtistsTx(ctx_, tx, rows, inputs, report ? *report : local, progress);
    });
  }

  std::vector<std::string> column(std::string_view query, const sql::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, args, [&](const sql::Row& row) {
      out.push_back(row.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  std::string one(std::string_view query, const sql::Args& args = {}) {
    auto values = column(query, args);
    return values.empty() ? "<none>" : values.front();
  }

  // The music edges from or to id, as (from, to, type, role).
  std::set<Edge> edgesOf(std::string_view id) {
    // Two rows that agree in all four values become one entry, and a NULL role reads the same as
    // an empty one. The source is not part of an Edge, so edges of the scan and of other sources
    // appear side by side.
    std::set<Edge> out;
    base::Error err = store_->DB().Query(
        ctx_,
        "SELECT from_entity_id,to_entity_id,rel_type,COALESCE(role,'') FROM relationships "
        "WHERE (from_entity_id=?1 OR to_entity_id=?1) AND rel_type LIKE 'music.%'",
        {id}, [&](const sql::Row& row) {
          out.insert({row.Text(0), row.Text(1), row.Text(2), row.Text(3)});
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Every row of the tables the functions write, each column quoted.
  std::string dump() {
    // Since whole rows are compared, a write that only moves updated_at or replaces a row under a
    // new id shows as a change. Tables outside the list, such as file_entities, are not covered
    // and need their own query.
    std::string out;
    for (const char* table : {"entities", "relationships", "relationship_claims", "external_ids",
                              "identity_claims", "music_repair_journal"}) {
      out += table;
      out += ":\n";
      base::Error err =
          store_->DB().Query(ctx_, std::string("SELECT * FROM ") + table + " ORDER BY rowid", {},
                             [&](const sql::Row& row) {
                               for (int i = 0; i < row.ColumnCount(); ++i) {
                                 // A NULL column is written as a word, so attrs that are NULL and
                                 // attrs that are an empty text give different dumps.
                                 out += row.IsNull(i) ? "NULL" : row.Text(i);
                                 out += '|';
                               }
                               out += '\n';
                               return base::Error();
                             });
      EXPECT_FALSE(err) << err.message();
    }
    return out;
  }

  std::string artistNamed(std::string_view name) {
    return one("SELECT id FROM entities WHERE type='music.artist' AND canonical_name=?", {name});
  }

  base::JsonObject attrsOf(std::string_view id) {
    auto parsed = base::ParseJson(one("SELECT attrs FROM entities WHERE id=?", {id}));
    if (!parsed || !parsed->is_object()) return {};
    return parsed->as_object();
  }
};

// One album with one track per entry, each with its file; albumArtist
// tags the files.
struct AlbumFixture {
  // Also the start of the track ids and the folder of the files: album "al" gets track "al-t1"
  // with the file /music/al/1.flac. Two fixtures in one catalogue therefore need different ids.
  std::string id;
  MusicCatalogAlbum album;
  std::vector<std::string> albumArtistTags{};  // one file each ("" for none)
  std::string scanStatus{"scanned"};           // of every file
};

void addAlbumWithFiles(MusicCatalogBuilder& b, AlbumFixture a) {
  // The id set here replaces whatever a.album.id held, so the album and the track ids derived
  // below cannot drift apart. The default title contains the id, which gives untitled albums
  // different titles.
  a.album.id = a.id;
  if (a.album.title.empty()) a.album.title = "Title " + a.id;
  b.addAlbum(a.album);
  // An album without listed tags still gets one track with one file. The album-artist rebuild
  // passes over an album that has no live file, so without this line a fixture that sets no tags
  // would not be visited.
  if (a.albumArtistTags.empty()) a.albumArtistTags.push_back("");
  for (std::size_t i = 0; i < a.albumArtistTags.size(); ++i) {
    const std::string track = a.id + "-t" + std::to_string(i + 1);
    b.addTrack({.id = track,
                .title = "Song " + std::to_string(i + 1),
                .albumId = a.id,
                .trackNo = static_cast<int64_t>(i + 1)});
    // The album's files share one scan status. With "missing" none of them is live, and the
    // rebuild then leaves the album out even when it is named in the inputs.
    MusicCatalogFile f{.path = "/music/" + a.id + "/" + std::to_string(i + 1) + ".flac",
                       .trackId = track,
                       .scanStatus = a.scanStatus};
    // An empty entry leaves the tag unset, so the file casts no vote for an album artist and the
    // album falls back to its own attributes.
    if (!a.albumArtistTags[i].empty()) f.tags.albumArtist = a.albumArtistTags[i];
    b.addFile(f);
    // The album-artist rebuild looks for live files through this edge, so it must be added as well
    // as the track's albumId. The second file gets the role "1 002"; the fixed zeros give three
    // digits for up to nine files.
    b.addHasTrack({.albumId = a.id, .trackId = track, .role = "1 00" + std::to_string(i + 1)});
  }
}

// --- merges ---

TEST_F(MusicApplyProjectionTest, MergeKeepsStrongestThenRankThenIdAndJournalsEachMerge) {
  // An id left out of strength counts 0 and one left out of rank counts as the empty text, and the
  // cases use this to keep their maps short. The merged ids are listed in merge order, which is
  // the order of preference after the survivor.
  struct Case {
    const char* name;
    std::map<std::string, int64_t> strength;
    std::map<std::string, std::string> rank;
    bool deleteThird;
    std::string survivor;
    std::vector<std::string> merged;
  };
  // In the first case t1 and t2 tie at 2 and rank "a" puts t2 first, leaving t1 and then t3 with
  // strength 0. In the second, t1 has no entries and comes last, so the smaller id t2 wins and t3
  // merges before t1. In the third, t3 wins with strength 1 despite its rank "z".
  const std::vector<Case> cases = {
      {"strength then rank",
       {{"t1", 2}, {"t2", 2}, {"t3", 0}},
       {{"t1", "b"}, {"t2", "a"}},
       false,
       "t2",
       {"t1", "t3"}},
      {"equal strength and rank keeps the smaller id",
       {{"t2", 1}, {"t3", 1}},
       {{"t2", "r"}, {"t3", "r"}},
       false,
       "t2",
       {"t3", "t1"}},
      {"strength beats rank",
       {{"t3", 1}},
       {{"t1", "a"}, {"t2", "b"}, {"t3", "z"}},
       false,
       "t3",
       {"t1", "t2"}},
      {"a deleted member is not counted",
       {{"t1", 2}, {"t2", 2}},
       {{"t1", "b"}, {"t2", "a"}},
       true,
       "t2",
       {"t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp before the body, so the fixture is taken down first and
    // then set up again. Every case thus starts from an empty catalogue, and the framework's own
    // TearDown closes the one made last.
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    b.addAlbum({.id = "al", .title = "Album"});
    // The three tracks differ only in id and file, so the survivor depends on strength, rank and
    // id alone. One file each lets the later count in file_entities show that the losers' files
    // moved.
    for (const char* id : {"t1", "t2", "t3"}) {
      b.addTrack({.id = id, .title = "Song", .albumId = "al", .trackNo = 1});
      b.addFile({.path = std::string("/music/") + id + ".flac", .trackId = id});
    }
    build(b);
    // Done with plain SQL after the build, so the group still names an id that has no entity. That
    // member must be passed over without an error, a journal row or a step in the count.
    if (c.deleteThird) exec("DELETE FROM entities WHERE id='t3'");
    // Saved before the merge because the row of t1 is gone once it has been merged away, and the
    // journal must hold its attrs as they were stored.
    const std::string t1Attrs = one("SELECT attrs FROM entities WHERE id='t1'");

    MusicReconcileReport report;
    // Starts above zero so that the comparison below tells adding to the count from setting it.
    report.TracksMerged = 5;
    std::vector<std::tuple<std::string, int64_t, int64_t>> progress;
    std::vector<std::string> merged;
    // The group with the single id "lone" merges nothing, and no entity has that id. It still
    // counts as one of the two groups in the progress, which runs from (0, 2) to (2, 2).
    inTx([&](sql::Tx& tx) -> base::Error {
      auto r =
          mergeMusicTrackGroupsTx(ctx_, tx, {{"t1", "t2", "t3"}, {"lone"}}, c.strength, c.rank,
                                  report, [&](std::string_view phase, int64_t done, int64_t total) {
                                    progress.emplace_back(std::string(phase), done, total);
                                  });
      if (!r) return r.error();
      merged = *r;
      return base::Error();
    });
    EXPECT_EQ(merged, c.merged);
    EXPECT_EQ(report.TracksMerged, 5 + static_cast<int64_t>(c.merged.size()));
    EXPECT_EQ(progress, (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                            {"tracks", 0, 2}, {"tracks", 1, 2}, {"tracks", 2, 2}}));
    EXPECT_EQ(column("SELECT id FROM entities WHERE type='music.track' ORDER BY id"),
              std::vector<std::string>{c.survivor});
    // The journal's rowid order must equal the order of the answered ids, which shows that one row
    // was appended per merge and in that order.
    EXPECT_EQ(column("SELECT entity_id FROM music_repair_journal ORDER BY rowid"), c.merged);
    EXPECT_EQ(column("SELECT DISTINCT repair||'/'||action||'/'||entity_type||'/'||survivor_id "
                     "FROM music_repair_journal"),
              std::vector<std::string>{"music_reconcile/merge/music.track/" + c.survivor});
    // In all four cases t1 is merged away, so this runs each time. The condition matters for a
    // case in which t1 survives, since the journal would then have no row for it.
    if (c.survivor != "t1") {
      EXPECT_EQ(
          one("SELECT attrs_before||' '||name FROM music_repair_journal WHERE entity_id='t1'"),
          t1Attrs + " track:t1");
    }
    // The files of the losers now belong to the survivor.
    EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE entity_id=?", {c.survivor}),
              c.deleteThird ? "2" : "3");

    // Again: every loser is gone, so nothing is merged or journaled.
    const std::string before = dump();
    const int64_t count = report.TracksMerged;
    // The same group is passed again with the same report, now with only its survivor left. The
    // empty progress argument also shows that the function works without a callback.
    inTx([&](sql::Tx& tx) -> base::Error {
      auto r =
          mergeMusicTrackGroupsTx(ctx_, tx, {{"t1", "t2", "t3"}}, c.strength, c.rank, report, {});
      if (!r) return r.error();
      EXPECT_TRUE(r->empty());
      return base::Error();
    });
    EXPECT_EQ(report.TracksMerged, count);
    EXPECT_EQ(dump(), before);
  }
}

// --- track album edges ---

TEST_F(MusicApplyProjectionTest, AlbumEdgesFollowEveryAlbumOfTheTracksFiles) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "a1", .title = "One"});
  b.addAlbum({.id = "a2", .title = "Two"});
  b.addAlbum({.id = "a3", .title = "Stale"});
  b.addTrack({.id = "t1", .title = "Song", .albumId = "a1", .disc = 0, .trackNo = 3});
  b.addFile({.path = "/music/one/03.flac", .trackId = "t1", .tags = {.disc = 0, .track = 3}});
  // The albumSource puts this file on a2 while the track itself stays on a1, so one track has rows
  // on two albums. Each row's own numbers make the role: disc 0 and track 3 give "0 003 ", disc 1
  // and track 1234 give "1 1234 ".
  b.addFile({.path = "/music/two/03.flac",
             .trackId = "t1",
             .tags = {.disc = 1, .track = 1234},
             .albumSource = "a2"});
  // A stale scan edge to an album none of its files sits on.
  b.addHasTrack({.albumId = "a3", .trackId = "t1", .role = "1 001 "});
  // A track whose rows name no album keeps its edges.
  b.addTrack({.id = "t2", .title = "Loose"});
  b.addFile({.path = "/music/loose.flac", .trackId = "t2"});
  build(b);
  // This edge is owned by the scan and no file of t2 supports it, so a rebuild that treated a
  // track without an album as wanting no edges would delete it.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('r1','t2','a3','music.on','','scan','t')");

  EXPECT_EQ(albumEdges(), std::vector<std::string>{"t1"});
  // The stale edge is gone; the roles come from each row's own numbers.
  EXPECT_EQ(edgesOf("t1"), (std::set<Edge>{{"t1", "a1", "music.on", ""},
                                           {"t1", "a2", "music.on", ""},
                                           {"a1", "t1", "music.has_track", "0 003 "},
                                           {"a2", "t1", "music.has_track", "1 1234 "}}));
  // t2 is missing from the answered ids as well, so it was left out entirely and not written back
  // with the same values.
  EXPECT_EQ(edgesOf("t2"), (std::set<Edge>{{"t2", "a3", "music.on", ""}}));

  // Matching edges: no clear, no write, the same rows and times.
  const std::string before = dump();
  EXPECT_TRUE(albumEdges().empty());
  EXPECT_EQ(dump(), before);
}

// Edges that another source asserts are neither read as the scan's nor
// cleared; a wanted edge such a source holds takes the scan's claim beside
// its own once, and the next run leaves it be.
TEST_F(MusicApplyProjectionTest, AlbumEdgesLeaveOtherSourcesAlone) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "a1", .title = "One"});
  b.addAlbum({.id = "a3", .title = "Other"});
  b.addTrack({.id = "t1", .title = "Song", .albumId = "a1", .disc = 1, .trackNo = 1});
  b.addFile({.path = "/music/one/01.flac", .trackId = "t1", .tags = {.disc = 1, .track = 1}});
  build(b);
  // Edge m1 leads to an album that none of the track's files sits on, and m2 to the one the scan
  // wants. Both are asserted by "manual", so the rebuild may not remove the first and must share
  // the second.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('m1','t1','a3','music.on','','manual','t'),"
      "('m2','t1','a1','music.on','','manual','t')");
  // Each edge also needs its claim row, because ownership is kept per claim: one relationship can
  // carry claims of several sources, and a rebuild clears only those of the scan.
  exec(
      "INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,"
      "role,source,priority,created_at,updated_at) VALUES"
      "('c1','m1','t1','a3','music.on','','manual',100,'t','t'),"
      "('c2','m2','t1','a1','music.on','','manual',100,'t','t')");

  EXPECT_EQ(albumEdges(), std::vector<std::string>{"t1"});
  EXPECT_EQ(edgesOf("t1"), (std::set<Edge>{{"t1", "a3", "music.on", ""},
                                           {"t1", "a1", "music.on", ""},
                                           {"a1", "t1", "music.has_track", "1 001 "}}));
  // The scan adds its claim to the existing row m2 and does not put a second music.on edge to a1
  // beside it. The row itself goes on naming "manual" as its source.
  EXPECT_EQ(one("SELECT source FROM relationships WHERE id='m2'"), "manual");
  EXPECT_EQ(column("SELECT source FROM relationship_claims WHERE relationship_id='m2' ORDER BY "
                   "source"),
            (std::vector<std::string>{"manual", "scan"}));

  const std::string before = dump();
  EXPECT_TRUE(albumEdges().empty());
  EXPECT_EQ(dump(), before);
}

TEST_F(MusicApplyProjectionTest, PositionRolesPadTheTrackNumber) {
  // The disc is not padded, the track number is padded to three digits, and a blank ends the role.
  // With this padding the roles of tracks 1 to 999 on one disc sort as text in number order.
  EXPECT_EQ(musicRepairTrackPositionRole(0, 3), "0 003 ");
  EXPECT_EQ(musicRepairTrackPositionRole(1, 1234), "1 1234 ");
  // Negative numbers are taken as 0, so no minus sign gets into a role.
  EXPECT_EQ(musicRepairTrackPositionRole(-2, -5), "0 000 ");
}

// --- track artists ---

TEST_F(MusicApplyProjectionTest, TrackArtistsFollowTheCredits) {
  struct Case {
    std::string credit;
    std::set<std::tuple<std::string, std::string, std::string>> want;  // artist name, type, role
  };
  // In the first credit Beta is the second name, so it gets the featured edge beside its
  // track_artist edge, three edges in all. An empty credit still yields one artist, while Various
  // Artists yields none and leaves only the clearing of stale edges.
  const std::vector<Case> cases = {
      {"Alpha feat. Beta",
       {{"Alpha", "music.by", "track_artist"},
        {"Beta", "music.by", "track_artist"},
        {"Beta", "music.credit", "featured"}}},
      {"", {{"Unknown Artist", "music.by", "track_artist"}}},
      {"Various Artists", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit);
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    b.addAlbum({.id = "al", .title = "Album"});
    b.addTrack({.id = "t1", .title = "Song", .albumId = "al", .artist = c.credit, .trackNo = 1});
    MusicCatalogFile f{.path = "/music/1.flac", .trackId = "t1"};
    // For the empty credit the tag stays unset and the track's own artist is empty too, so no
    // other value can supply a name.
    if (!c.credit.empty()) f.tags.artist = c.credit;
    b.addFile(f);
    build(b);
    // Stale scan edges of the kinds the rebuild owns, and a credit of
    // another role, which it leaves alone.
    exec(
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
        "('old','music.artist','Old Name','t','t')");
    // All three edges come from the scan, so the source alone does not decide what is cleared. The
    // rebuild owns track_artist and featured, which removes r1 and r2, while the role "producer"
    // protects r3.
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES('r1','t1','old','music.by','track_artist','scan','t'),"
        "('r2','t1','old','music.credit','featured','scan','t'),"
        "('r3','t1','old','music.credit','producer','scan','t')");

    // The track is reported in the Various Artists case as well: no edge is wanted there, but
    // clearing r1 and r2 is already a rewrite.
    EXPECT_EQ(trackArtists(), std::vector<std::string>{"t1"});
    std::set<std::tuple<std::string, std::string, std::string>> got;
    // r3 is left out by its id so that the set holds only what the rebuild wrote. A stale edge
    // that had survived would appear here under "Old Name".
    base::Error err = store_->DB().Query(
        ctx_,
        "SELECT e.canonical_name,r.rel_type,r.role FROM relationships r JOIN entities e ON "
        "e.id=r.to_entity_id WHERE r.from_entity_id='t1' AND r.rel_type IN "
        "('music.by','music.credit') AND r.id<>'r3'",
        {}, [&](const sql::Row& row) {
          got.insert({row.Text(0), row.Text(1), row.Text(2)});
          return base::Error();
        });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(one("SELECT role FROM relationships WHERE id='r3'"), "producer");

    const std::string before = dump();
    EXPECT_TRUE(trackArtists().empty());
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(MusicApplyProjectionTest, TrackArtistsTakeTheRowsInRankOrderAndReuseArtists) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "al", .title = "Album"});
  b.addTrack({.id = "t1", .title = "Song", .albumId = "al", .trackNo = 1});
  b.addFile({.path = "/music/a.flac", .trackId = "t1", .tags = {.artist = "Delta"}});
  b.addFile({.path = "/music/b.flac", .trackId = "t1", .tags = {.artist = "Gamma feat. Delta"}});
  build(b);
  // An artist whose canonical name differs only in case is the one used.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('gamma','music.artist','GAMMA','t','t')");
  // The expected edges depend on which of the two rows ranks first, so the test computes the order
  // with the same rank function and does not assume that the path or the insertion order decides
  // it.
  auto rows = load();
  ASSERT_EQ(rows.rows.size(), 2u);
  // The credit of the row of smaller rank comes first.
  const MusicReconcileTrack* first = &rows.rows[0];
  if (stableMusicReconcileRank(rows.rows[1]) < stableMusicReconcileRank(*first)) {
    first = &rows.rows[1];
  }
  const bool deltaFirst = first->artist == "Delta";

  EXPECT_EQ(trackArtists(), std::vector<std::string>{"t1"});
  const std::string delta = artistNamed("Delta");
  std::set<Edge> want = {{"t1", "gamma", "music.by", "track_artist"},
                         {"t1", delta, "music.by", "track_artist"}};
  // With Delta's row first the names run Delta, Gamma, Delta: Gamma is featured, and Delta is not,
  // although the second credit names it as a guest. With the other row first they run Gamma,
  // Delta, Delta, and Delta is the featured one.
  if (deltaFirst) {
    want.insert({"t1", "gamma", "music.credit", "featured"});
  } else {
    want.insert({"t1", delta, "music.credit", "featured"});
  }
  std::set<Edge> got;
  // edgesOf also returns the track's album edges, which this test does not judge, so only the
  // artist edge types are kept.
  for (const Edge& e : edgesOf("t1")) {
    if (std::get<2>(e) == "music.by" || std::get<2>(e) == "music.credit") got.insert(e);
  }
  EXPECT_EQ(got, want);
  // The count ignores case, so a second artist "Gamma" created beside "GAMMA" would make it 2.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type='music.artist' AND "
                "lower(canonical_name)='gamma'"),
            "1");
  EXPECT_TRUE(trackArtists().empty());
}

// --- album artists ---

TEST_F(MusicApplyProjectionTest, SingleMainArtistSplitsOnlyByTheVerifiedSplit) {
  // Knows the two parts but not the joined name, so a split of "Alpha & Beta" can be confirmed
  // only through its parts.
  const musicmeta::ArtistCheck knowsBoth = [](std::string_view n) {
    return n == "Alpha" || n == "Beta";
  };
  struct Case {
    const char* name;
    std::string mbid;
    musicmeta::ArtistCheck known;
    std::vector<std::string> artists;  // album-artist edge targets' names
    std::string credit;
  };
  // With both parts known, the credit becomes two artists shown as "Alpha, Beta". An empty check
  // splits nothing, and neither does a credit with an MBID, since the identifier stands for one
  // artist whatever its name looks like.
  const std::vector<Case> cases = {
      {"known check knowing both", "", knowsBoth, {"Alpha", "Beta"}, "Alpha, Beta"},
      {"no dataset ready", "", {}, {"Alpha & Beta"}, "Alpha & Beta"},
      {"with an MBID", kMBID, knowsBoth, {"Alpha & Beta"}, "Alpha & Beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    addAlbumWithFiles(
        b, {.id = "al", .album = {.mainArtists = {{.mbid = c.mbid, .name = "Alpha & Beta"}}}});
    build(b);

    // The answer lists albums before artists, so the album is at the front even when artists were
    // written in the same run.
    EXPECT_EQ(albumArtists({.albums = {"al"}, .knownArtist = c.known}).front(), "al");
    std::vector<std::string> names = column(
        "SELECT e.canonical_name FROM relationships r JOIN entities e ON e.id=r.to_entity_id "
        "WHERE r.from_entity_id='al' AND r.rel_type='music.by' AND r.role='album_artist' "
        "ORDER BY e.canonical_name");
    EXPECT_EQ(names, c.artists);
    const base::JsonObject attrs = attrsOf("al");
    EXPECT_EQ(std::string(attrs.at("artist").as_string()), c.credit);
    // The stored mainArtists list must match the edges in number: two entries after a split and
    // one otherwise.
    EXPECT_EQ(musicMainArtistsFromAttrs(attrs).size(), c.artists.size());

    const std::string before = dump();
    EXPECT_TRUE(albumArtists({.albums = {"al"}, .knownArtist = c.known}).empty());
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(MusicApplyProjectionTest, CompilationsOfTheSetAndTheirReturn) {
  MusicCatalogBuilder b;
  // The attribute names Someone and both files name Zed. When the album later leaves the
  // compilation set its artist must read Zed, which shows that the files' vote is used and the
  // earlier attribute is not brought back.
  addAlbumWithFiles(
      b, {.id = "comp", .album = {.artist = "Someone"}, .albumArtistTags = {"Zed", "Zed"}});
  addAlbumWithFiles(b, {.id = "tagged",
                        .album = {.mainArtists = {{.mbid = std::string(kVariousArtistsMBID),
                                                   .name = "Various Artists"}}}});
  // An album without a live file is not visited.
  addAlbumWithFiles(b, {.id = "gone", .album = {.artist = "Gone"}, .scanStatus = "missing"});
  build(b);
  // The album "gone" is named both among the albums and among the compilations, and its attrs must
  // still be unchanged, since being in the set does not make an album visited.
  const std::string goneAttrs = one("SELECT attrs FROM entities WHERE id='gone'");
  MusicReconcileReport report;
  // Starting from 1, the two visited albums bring the count to 3, so the rebuild adds to the
  // report and leaves out the album without a live file.
  report.AlbumArtistsRebuilt = 1;
  std::vector<std::tuple<std::string, int64_t, int64_t>> progress;
  // The albums are given out of order and one of them is not visited. The progress total is 2, so
  // it counts the visited albums and not the ids passed in.
  albumArtists({.albums = {"tagged", "gone", "comp"}, .compilations = {"comp", "gone"}}, &report,
               [&](std::string_view phase, int64_t done, int64_t total) {
                 progress.emplace_back(std::string(phase), done, total);
               });
  EXPECT_EQ(report.AlbumArtistsRebuilt, 3);
  EXPECT_EQ(progress,
            (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                {"album_artists", 0, 2}, {"album_artists", 1, 2}, {"album_artists", 2, 2}}));
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='gone'"), goneAttrs);

  base::JsonObject comp = attrsOf("comp");
  EXPECT_TRUE(comp.at("compilation").as_bool());
  EXPECT_EQ(std::string(comp.at("compilationSource").as_string()), "reconciliation");
  EXPECT_EQ(std::string(comp.at("artist").as_string()), "Various Artists");
  EXPECT_EQ(musicMainArtistsFromAttrs(comp),
            (std::vector<MusicMainArtist>{{.mbid = std::string(kVariousArtistsMBID),
                                           .name = "Various Artists",
                                           .creditedName = "Various Artists"}}));
  // Various Artists is kept in the album's attributes only. The compilation has no music.by edge
  // at all, so no artist entity stands for it there.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='comp' AND "
                "rel_type='music.by'"),
            "0");
  // A compilation marked elsewhere stays one and is not marked as ours.
  base::JsonObject tagged = attrsOf("tagged");
  EXPECT_TRUE(tagged.at("compilation").as_bool());
  EXPECT_FALSE(tagged.contains("compilationSource"));

  // Out of the set: ours reverts to the voted album artist; the other stays.
  albumArtists({.albums = {"tagged", "comp"}});
  comp = attrsOf("comp");
  EXPECT_FALSE(comp.contains("compilation"));
  EXPECT_FALSE(comp.contains("compilationSource"));
  EXPECT_FALSE(comp.contains("mainArtists"));
  EXPECT_EQ(std::string(comp.at("artist").as_string()), "Zed");
  EXPECT_EQ(edgesOf("comp").count({"comp", artistNamed("Zed"), "music.by", "album_artist"}), 1u);
  tagged = attrsOf("tagged");
  EXPECT_TRUE(tagged.at("compilation").as_bool());
  EXPECT_EQ(std::string(tagged.at("artist").as_string()), "Various Artists");

  const std::string before = dump();
  EXPECT_TRUE(albumArtists({.albums = {"tagged", "comp"}}).empty());
  EXPECT_EQ(dump(), before);
}

TEST_F(MusicApplyProjectionTest, VotesTieToTheSmallerKeyElseTheArtistAttribute) {
  MusicCatalogBuilder b;
  // Yarrow and Xenon have two votes each, and Xenon wins because its key sorts first, although
  // Yarrow is on the first file. The artist attribute does not count as long as a file votes.
  addAlbumWithFiles(b, {.id = "voted",
                        .album = {.artist = "Attr Artist"},
                        .albumArtistTags = {"Yarrow", "Xenon", "Yarrow", "Xenon"}});
  // No file is tagged, so the attribute decides, and its outer blanks must go both from the stored
  // credit and from the name used to find the artist.
  addAlbumWithFiles(b, {.id = "plain", .album = {.artist = "  Attr Artist  "}});
  // An album that another stands for: its scan album artist goes.
  addAlbumWithFiles(b, {.id = "mapped", .album = {.artist = "Old"}});
  build(b);
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('old','music.artist','Old','t','t')");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('ra','mapped','old','music.by','album_artist','scan','t')");
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) VALUES"
      "('mapped','voted','music.album','t')");

  // The album "mapped" is passed in both lists. Its canonical-map row keeps it from being visited,
  // and its entry in the mapped list has its scan edge cleared, so the edge goes while its
  // attributes stay.
  albumArtists({.albums = {"voted", "plain", "mapped"}, .mapped = {"mapped"}});
  EXPECT_EQ(std::string(attrsOf("voted").at("artist").as_string()), "Xenon");
  EXPECT_EQ(edgesOf("voted").count({"voted", artistNamed("Xenon"), "music.by", "album_artist"}),
            1u);
  EXPECT_EQ(std::string(attrsOf("plain").at("artist").as_string()), "Attr Artist");
  EXPECT_EQ(
      edgesOf("plain").count({"plain", artistNamed("Attr Artist"), "music.by", "album_artist"}),
      1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE id='ra'"), "0");
  // The mapped album is not visited: its attrs stay as stored.
  EXPECT_EQ(std::string(attrsOf("mapped").at("artist").as_string()), "Old");
}

TEST_F(MusicApplyProjectionTest, UnchangedAttrsKeepTheirTime) {
  MusicCatalogBuilder b;
  addAlbumWithFiles(b, {.id = "al", .album = {.artist = "Quill"}, .albumArtistTags = {"Quill"}});
  build(b);
  albumArtists({.albums = {"al"}});
  // A fixed time in the past makes any rewrite visible, even one that would store the same attrs
  // within the same tick of the clock.
  exec("UPDATE entities SET updated_at='2001-01-01T00:00:00Z' WHERE id='al'");
  const std::string before = dump();
  EXPECT_TRUE(albumArtists({.albums = {"al"}}).empty());
  EXPECT_EQ(one("SELECT updated_at FROM entities WHERE id='al'"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(dump(), before);
}

TEST_F(MusicApplyProjectionTest, OneMBIDOnTwoAlbumsSharesOneNewArtist) {
  MusicCatalogBuilder b;
  const std::vector<MusicMainArtist> credit = {
      {.mbid = kMBID, .name = "Orla", .creditedName = "Orla"}};
  addAlbumWithFiles(b, {.id = "a1", .album = {.mainArtists = credit}});
  addAlbumWithFiles(b, {.id = "a2", .album = {.mainArtists = credit}});
  build(b);
  // An artist of that name with another MBID is no candidate.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('other','music.artist','Orla','t','t')");
  // The name matches exactly but the identifier has another value, which rules this artist out for
  // reuse. The rebuild must create a new artist and give it another canonical name.
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
      "('x1','other','musicbrainz.artist','ffffffff-0000-4000-8000-000000000000')");

  albumArtists({.albums = {"a1", "a2"}});
  // The id is derived from the key alone, so both albums arrive at the same artist without either
  // needing to know of the other. Sixteen bytes of the digest written in hex make the 32
  // characters checked next.
  const std::string id = musicArtistCreditIdentityId(std::string("mbid:") + kMBID);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(edgesOf("a1").count({"a1", id, "music.by", "album_artist"}), 1u);
  EXPECT_EQ(edgesOf("a2").count({"a2", id, "music.by", "album_artist"}), 1u);
  // The name clashes with the other artist's canonical name.
  EXPECT_EQ(one("SELECT canonical_name||'|'||sort_name FROM entities WHERE id=?", {id}),
            "Orla [credit:" + id.substr(0, 12) + "]|Orla");
  const base::JsonObject attrs = attrsOf(id);
  EXPECT_EQ(std::string(attrs.at("musicCreditKey").as_string()), std::string("mbid:") + kMBID);
  EXPECT_EQ(std::string(attrs.at("name").as_string()), "Orla");
  EXPECT_EQ(
      one("SELECT provider||' '||external_id||' '||url FROM external_ids WHERE entity_id=?", {id}),
      std::string("musicbrainz.artist ") + kMBID + " https://musicbrainz.org/artist/" + kMBID);
  EXPECT_EQ(one("SELECT source||' '||status||' '||canonical_entity_id FROM identity_claims "
                "WHERE entity_id=?",
                {id}),
            "local_dataset active " + id);

  // A second pass finds the artist by its identifier and changes nothing.
  inTx([&](sql::Tx& tx) -> base::Error {
    // The leading blank shows that the MBID is trimmed before it is looked up. The artist is now
    // found by its stored identifier, ahead of the search by name in which "other" also has the
    // name Orla.
    auto r = reusableMusicArtistIdentityTx(ctx_, tx, "Orla", std::string(" ") + kMBID);
    if (!r) return r.error();
    EXPECT_EQ(*r, id);
    return base::Error();
  });
  const std::string before = dump();
  EXPECT_TRUE(albumArtists({.albums = {"a1", "a2"}}).empty());
  EXPECT_EQ(dump(), before);
}

TEST_F(MusicApplyProjectionTest, AnArtistOfTheNameIsReusedForAnMBIDCredit) {
  MusicCatalogBuilder b;
  addAlbumWithFiles(
      b, {.id = "a1",
          .album = {
              .mainArtists = {{.mbid = kMBID, .name = "Pia & Co", .creditedName = "Pia and Co"}}}});
  build(b);
  // This artist has no identifier, so it can be reached only by name. "Pia & Co" and the credited
  // "Pia and Co" share one identity key, which makes it the single candidate.
  exec(
      "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) VALUES"
      "('pia','music.artist','Pia & Co','{\"x\":1}','t','t')");
  albumArtists({.albums = {"a1"}});
  EXPECT_EQ(edgesOf("a1").count({"a1", "pia", "music.by", "album_artist"}), 1u);
  const base::JsonObject attrs = attrsOf("pia");
  EXPECT_EQ(std::string(attrs.at("name").as_string()), "Pia and Co");
  EXPECT_EQ(std::string(attrs.at("musicCreditKey").as_string()), std::string("mbid:") + kMBID);
  // The credit's members are set inside the attrs the artist already has, so a member the rebuild
  // does not know must still be there afterwards.
  EXPECT_EQ(attrs.at("x").as_int64(), 1);
  EXPECT_EQ(musicMainArtistsFromAttrs(attrs).size(), 1u);
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='pia'"), kMBID);
}

TEST_F(MusicApplyProjectionTest, AnMBIDArtistKeepsTheSmallestCreditedNameInEitherOrder) {
  // "Beyonce" is byte-wise smaller than "Beyonc\xC3\xA9": whichever album comes
  // first, the artist ends with it, and a further pass writes nothing.
  const std::vector<std::pair<std::string, std::string>> orders = {{"plain", "accent"},
                                                                   {"accent", "plain"}};
  std::vector<std::string> results;
  for (const auto& [first, second] : orders) {
    SCOPED_TRACE(first + " then " + second);
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    addAlbumWithFiles(
        b, {.id = "plain",
            .album = {
                .mainArtists = {{.mbid = kMBID, .name = "Beyonce", .creditedName = "Beyonce"}}}});
    addAlbumWithFiles(b, {.id = "accent",
                          .album = {.mainArtists = {{.mbid = kMBID,
                                                     .name = "Beyonc\xC3\xA9",
                                                     .creditedName = "Beyonc\xC3\xA9"}}}});
    build(b);
    // The albums are rebuilt in two separate runs because a single run visits them in ascending
    // id, which would put "accent" first whatever order the inputs had.
    albumArtists({.albums = {first}});
    albumArtists({.albums = {second}});
    const std::string id = musicArtistCreditIdentityId(std::string("mbid:") + kMBID);
    const base::JsonObject attrs = attrsOf(id);
    EXPECT_EQ(std::string(attrs.at("name").as_string()), "Beyonce");
    EXPECT_EQ(edgesOf("plain").count({"plain", id, "music.by", "album_artist"}), 1u);
    EXPECT_EQ(edgesOf("accent").count({"accent", id, "music.by", "album_artist"}), 1u);
    // The whole stored text is kept, so the final comparison covers the mainArtists list and the
    // credit key as well as the name.
    results.push_back(one("SELECT attrs FROM entities WHERE id=?", {id}));

    const std::string before = dump();
    EXPECT_TRUE(albumArtists({.albums = {"accent", "plain"}}).empty());
    EXPECT_EQ(dump(), before);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(MusicApplyProjectionTest, AStoredCompilationFlagAloneKeepsTheCreditedArtist) {
  MusicCatalogBuilder b;
  base::JsonObject flag;
  flag["compilation"] = true;
  addAlbumWithFiles(b, {.id = "mix", .album = {.mainArtists = {{.name = "DJ X"}}, .attrs = flag}});
  build(b);
  albumArtists({.albums = {"mix"}});
  const base::JsonObject attrs = attrsOf("mix");
  const std::vector<MusicMainArtist> main = musicMainArtistsFromAttrs(attrs);
  // Stops the test here when the list is empty, because front() on an empty vector is undefined.
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main.front().name, "DJ X");
  EXPECT_TRUE(attrs.at("compilation").as_bool());
  // The flag was there before the rebuild, so it must not get the source mark. With the mark, a
  // later run would take the flag for the reconciliation's own and remove it, as the album is not
  // in the set.
  EXPECT_FALSE(attrs.contains("compilationSource"));
  EXPECT_EQ(std::string(attrs.at("artist").as_string()), "DJ X");
  EXPECT_EQ(edgesOf("mix").count({"mix", artistNamed("DJ X"), "music.by", "album_artist"}), 1u);
}

TEST_F(MusicApplyProjectionTest, ReuseByNameSeeksEverySpellingOfTheKey) {
  struct Case {
    const char* name;
    std::vector<std::string> artists;  // canonical names of the artists there
    std::string credit;
    // With -1 the function must answer an empty id, either because no artist matches or because
    // more than one does.
    int reused;  // index into artists, -1 for none
  };
  // "Ant&Bee" is found from "Ant and Bee" although it has no blanks around the sign. "Nomad (UK)"
  // alone stands for "Nomad", but beside a plain "Nomad" there are two candidates and neither is
  // taken, even though one matches exactly. "Nomads" has another key and is no candidate.
  const std::vector<Case> cases = {
      {"mixed & and and", {"Tom & Jerry and Friends"}, "Tom and Jerry and Friends", 0},
      {"two with one identity key",
       {"Tom & Jerry and Friends", "Tom and Jerry and Friends"},
       "Tom and Jerry and Friends",
       -1},
      {"ampersand without spaces", {"Ant&Bee"}, "Ant and Bee", 0},
      {"disambiguated", {"Nomad (UK)"}, "Nomad", 0},
      {"disambiguated and plain", {"Nomad (UK)", "Nomad"}, "Nomad", -1},
      {"another identity key", {"Nomads"}, "Nomad", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (std::size_t i = 0; i < c.artists.size(); ++i) {
      // The artists are stored without any identifier, so the MBID finds nothing and the result
      // rests on the search by name.
      exec(
          "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
          "(?,'music.artist',?,'t','t')",
          {"ar" + std::to_string(i), c.artists[i]});
    }
    inTx([&](sql::Tx& tx) -> base::Error {
      auto r = reusableMusicArtistIdentityTx(ctx_, tx, c.credit, kMBID);
      if (!r) return r.error();
      EXPECT_EQ(*r, c.reused < 0 ? "" : "ar" + std::to_string(c.reused));
      return base::Error();
    });
  }
}

TEST_F(MusicApplyProjectionTest, AnArtistStillToBeCreatedIsAWrite) {
  // The album's stored attrs already read as the rebuild leaves them, and
  // it has no album-artist edge: only the artist of its credit is missing.
  MusicCatalogBuilder b;
  addAlbumWithFiles(b, {.id = "al", .album = {.artist = "Nobody Yet"}});
  build(b);
  const MusicAlbumArtistInputs inputs{.albums = {"al"}};
  // With the attributes already settled, only the missing artist and its edge can make the check
  // answer true. The check must notice this without inserting the artist to get an id.
  EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(true));
  albumArtists(inputs);
  EXPECT_NE(artistNamed("Nobody Yet"), "<none>");
  EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(false));
}

TEST_F(MusicApplyProjectionTest, ChecksOfAMappedAlbumAndOfArtistsWithoutLookupKeys) {
  MusicCatalogBuilder b;
  addAlbumWithFiles(b, {.id = "kept", .album = {.artist = "Quill"}, .albumArtistTags = {"Quill"}});
  addAlbumWithFiles(b, {.id = "mapped", .album = {.artist = "Quill"}});
  addAlbumWithFiles(b, {.id = "loud", .album = {.artist = "QUILL"}});
  build(b);
  // No canonical-map row is stored in this test. Being listed in mapped is enough to have the
  // album's scan claims cleared.
  const MusicAlbumArtistInputs inputs{.albums = {"kept"}, .mapped = {"mapped"}};
  albumArtists(inputs);
  EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(false));

  // A scan album-artist edge left on the mapped album is to be cleared.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('rm','mapped',?,'music.by','album_artist','scan','t')",
      {artistNamed("Quill")});
  EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(true));
  albumArtists(inputs);
  EXPECT_EQ(one("SELECT count(*) FROM relationships WHERE id='rm'"), "0");

  // An artist stored without its lookup key: a credit found by its exact
  // name needs no key, so nothing is to be written for it; one found only
  // by its key has the keys filled first.
  const MusicAlbumArtistInputs byKey{.albums = {"loud"}};
  // Settles "loud" before the lookup key is removed, so that a later answer of true can come only
  // from the missing key. Its credit "QUILL" differs in case from the stored "Quill", so the exact
  // name misses and the key is needed.
  albumArtists(byKey);
  EXPECT_EQ(check(albumArtistsCheck(byKey)), std::optional<bool>(false));
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
      "('unkeyed','music.artist','Someone Else','t','t')");
  // Set to NULL explicitly, so the artist lacks its key whatever the insert left in that column.
  exec("UPDATE entities SET lookup_key=NULL WHERE id='unkeyed'");
  EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(false));
  // Both checks see the same catalogue. The one crediting "Quill" finds the exact name and answers
  // false, while this one would have to search by key and so reports the fill as a write.
  EXPECT_EQ(check(albumArtistsCheck(byKey)), std::optional<bool>(true));
  albumArtists(byKey);
  // The key was filled for an artist that no album here credits, so the fill is not limited to the
  // artist being looked up.
  EXPECT_EQ(one("SELECT lookup_key FROM entities WHERE id='unkeyed'"), "someone else");
  EXPECT_EQ(check(albumArtistsCheck(byKey)), std::optional<bool>(false));
}

TEST_F(MusicApplyProjectionTest, ChecksSeeWhatAnMBIDArtistLacks) {
  struct Case {
    const char* name;
    std::string change;  // run on the settled catalogue; ?1 is the artist
  };
  // Each change takes away one thing the rebuild stamps on the artist. "Zora" is byte-wise larger
  // than "Orla", so the credited name must replace it; a smaller name would have been kept. A
  // deleted entity comes back under the same id, because the id depends only on the credit key.
  const std::vector<Case> cases = {
      {"its identifier", "DELETE FROM external_ids WHERE entity_id=?1"},
      {"its dataset claim", "DELETE FROM identity_claims WHERE entity_id=?1"},
      {"its credit attrs", "UPDATE entities SET attrs='{}' WHERE id=?1"},
      {"its attrs", "UPDATE entities SET attrs=NULL WHERE id=?1"},
      {"a larger name", "UPDATE entities SET attrs=json_set(attrs,'$.name','Zora') WHERE id=?1"},
      {"the entity", "DELETE FROM entities WHERE id=?1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MusicCatalogBuilder b;
    addAlbumWithFiles(
        b, {.id = "al",
            .album = {.mainArtists = {{.mbid = kMBID, .name = "Orla", .creditedName = "Orla"}}}});
    build(b);
    const MusicAlbumArtistInputs inputs{.albums = {"al"}};
    albumArtists(inputs);
    const std::string id = musicArtistCreditIdentityId(std::string("mbid:") + kMBID);
    exec(c.change, {id});
    EXPECT_EQ(check(albumArtistsCheck(inputs)), std::optional<bool>(true));
    // The check inside this call must answer false afterwards, which shows that the missing
    // identifier, claim or attribute was restored. The name compared below covers only part of
    // that.
    albumArtists(inputs);
    EXPECT_EQ(std::string(attrsOf(id).at("name").as_string()), "Orla");
  }
}

// Every failing statement ends the function with its error, unchanged.
TEST_F(MusicApplyProjectionTest, ReturnsTheFailingStatementsErrorUnchanged) {
  MusicCatalogBuilder b;
  addAlbumWithFiles(b, {.id = "al",
                        .album = {.mainArtists = {{.mbid = kMBID, .name = "Orla"}}},
                        .albumArtistTags = {"Orla"}});
  b.addTrack({.id = "t9", .title = "Song", .albumId = "al", .artist = "Uma", .trackNo = 9});
  b.addFile({.path = "/music/al/9.flac", .trackId = "t9", .tags = {.artist = "Uma"}});
  build(b);
  // The role "x" matches no edge the rebuild wants, so the run has something to clear. Without
  // this row the case for the DELETE statement might never reach it.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('stale','t9','al','music.on','x','scan','t')");
  // Loaded once for all cases. Each case ends its transaction with an error, so the catalogue and
  // these rows stay in step from one case to the next.
  auto rows = load();
  const base::Error injected = base::errorf("disk on fire");
  using Run = std::function<base::Error(const base::Context&, sql::Tx&)>;
  auto errorOf = [](const auto& r) { return r ? base::Error() : r.error(); };
  const Run albumEdgesRun = [&](const base::Context& c, sql::Tx& tx) {
    return errorOf(rebuildMusicTrackAlbumEdgesTx(c, tx, rows.rows));
  };
  const Run artistsRun = [&](const base::Context& c, sql::Tx& tx) {
    return errorOf(rebuildMusicTrackArtistsTx(c, tx, rows.rows));
  };
  const Run albumArtistsRun = [&](const base::Context& c, sql::Tx& tx) {
    MusicReconcileReport report;
    return errorOf(rebuildMusicAlbumArtistsTx(c, tx, rows.rows, {.albums = {"al"}}, report, {}));
  };
  // With no strength and no rank given, the smaller id "al-t1" survives and t9 is merged, so the
  // run reaches the journal insert.
  const Run mergeRun = [&](const base::Context& c, sql::Tx& tx) {
    MusicReconcileReport report;
    return errorOf(mergeMusicTrackGroupsTx(c, tx, {{"al-t1", "t9"}}, {}, {}, report, {}));
  };
  struct Case {
    const char* label;
    const Run* run;
    // A piece of the text of the statement that is to fail. It must match the SQL the functions
    // issue, so rewording such a statement means changing its entry here too.
    const char* sqlPart;
  };
  for (const Case& c : {Case{"album edge read", &albumEdgesRun, "r.rel_type='music.has_track'"},
                        Case{"album edge clear", &albumEdgesRun, "DELETE FROM relationship_claims"},
                        Case{"track artist read", &artistsRun, "JOIN entities e ON"},
                        Case{"artist lookup", &artistsRun, "FROM entities WHERE type=?1"},
                        Case{"album read", &albumArtistsRun, "JOIN file_entities fe"},
                        Case{"identity claim", &albumArtistsRun, "INSERT INTO identity_claims"},
                        Case{"attrs write", &albumArtistsRun, "UPDATE entities SET attrs"},
                        Case{"journal", &mergeRun, "music_repair_journal"}}) {
    SCOPED_TRACE(c.label);
    bool hit = false;
    // Only the function under test gets this context. The transaction itself is opened with ctx_,
    // so its own statements are not disturbed by the fault.
    const base::Context faulty = sql::WithStatementFault(ctx_, [&](std::string_view text) {
      if (text.find(c.sqlPart) == std::string_view::npos) return base::Error();
      hit = true;
      return injected;
    });
    base::Error got = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      base::Error e = (*c.run)(faulty, tx);
      // A run that unexpectedly succeeds is turned into an error of its own. The transaction then
      // ends as failed like the others, and the comparison with the injected error reports the
      // case.
      return e ? e : base::errorf("no error");
    });
    // Shows that a statement with this text was issued at all, and so tells a wrong sqlPart apart
    // from an error that got lost.
    EXPECT_TRUE(hit);
    EXPECT_TRUE(base::Is(got, injected)) << got.message();
    // base::Is finds the injected error; comparing the text as well shows that no words were added
    // around it on the way out.
    EXPECT_EQ(got.message(), "disk on fire");
  }
}

TEST_F(MusicApplyProjectionTest, SmallReaders) {
  // A credited name made only of blanks counts as empty, so the reader falls back to the name and
  // trims it. The identity key is built from that same display name.
  const MusicMainArtist named{.name = " Name ", .creditedName = "  "};
  EXPECT_EQ(firstNonEmptyMusicArtistName(named), "Name");
  EXPECT_EQ(firstNonEmptyMusicArtistName({.name = "Name", .creditedName = " Credited "}),
            "Credited");
  EXPECT_EQ(musicMainArtistIdentityKey({.mbid = " ABC ", .name = "x"}), "mbid:abc");
  EXPECT_EQ(musicMainArtistIdentityKey(named), "name:" + musicmeta::IdentityKey("Name"));

  struct Case {
    const char* attrs;
    std::size_t want;
  };
  // A list with one malformed member reads as no list at all, and null, a plain text and an absent
  // member give the same empty result, so callers need not tell these apart.
  for (const Case& c : std::vector<Case>{{R"({"mainArtists":[{"name":"A"},{"name":"B"}]})", 2},
                                         {R"({"mainArtists":null})", 0},
                                         {R"({"mainArtists":[{"name":3}]})", 0},
                                         {R"({"mainArtists":"A"})", 0},
                                         {R"({})", 0}}) {
    SCOPED_TRACE(c.attrs);
    auto parsed = base::ParseJson(c.attrs);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(musicMainArtistsFromAttrs(parsed->as_object()).size(), c.want);
  }
}

}  // namespace apply_test
}  // namespace
}  // namespace orvane::graph
