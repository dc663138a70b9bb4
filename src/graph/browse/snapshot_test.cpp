// Tests of the snapshot read: version strings, the JSON written from the
// index rows (visible rows of the snapshot types only, in index order),
// the partial answer before the index is ready, and streaming in pieces.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/snapshot.h"
#include "graph/browse_index_test_fixture.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The order counts: the empty-catalogue test joins this list into the expected JSON and compares
// the bytes, so it has to follow the order in which the snapshot writes its types. tv.season,
// tv.episode and music.genre are not in it, which is why the tests use rows of those types as ones
// that must not appear.
const char* const kTypes[] = {"music.album",   "music.artist",    "music.track",
                              "movies.movie",  "tv.show",         "games.game",
                              "comics.series", "audiobooks.book", "podcasts.podcast"};

TEST(SnapshotVersionTest, VersionStringsHashCountAndRevision) {
  // The digests are written out as literals, so a change to what is hashed, or how, shows up here
  // even when the form of the string stays the same.
  EXPECT_EQ(hydrateVersion(2, 5), "2-c3-794a7a6559e73e61");
  EXPECT_EQ(hydrateVersionForStatus(2, 5, true), "2-c3-794a7a6559e73e61");
  EXPECT_EQ(hydrateVersionForStatus(2, 5, false), "2-partial-899a3a1ef0253227");
  // Zero rows at revision 0 still get a full digest; the empty-catalogue test expects this same
  // string from a real read.
  EXPECT_EQ(hydrateVersion(0, 0), "0-c3-b556a6f74df12feb");
  // With the count unchanged at 2, the revision alone has to change the string.
  EXPECT_NE(hydrateVersion(2, 6), hydrateVersion(2, 5));
}

TEST(SnapshotVersionTest, SplitDropsBlanksAndRepeats) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  // The first case splits into " a", " ", "b" and "a". Trimming turns the second part into a
  // blank, which is dropped, and the last part repeats the first, which leaves a and b in order of
  // first appearance.
  const Case cases[] = {
      {" a, ,b,a", {"a", "b"}}, {"", {}},           {",,,", {}}, {"   ", {}},
      {"x,,y,", {"x", "y"}},    {"solo", {"solo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitHydrateIDs(c.in), c.want);
  }
}

// Helpers that read the snapshot as text, as parsed JSON or as a list of identifiers, and one that
// writes index rows directly. Rows written by indexRow have no entity behind them, so they last
// only until a backfill runs.
class SnapshotTest : public BrowseIndexFixture {
 protected:
  // Reads the snapshot and returns its JSON text; pieces counts the sink
  // calls.
  std::string read(HydrateStatus* status = nullptr, int* pieces = nullptr) {
    std::string out;
    int n = 0;
    auto st = store().browse().Hydrate(ctx(), [&](std::string_view chunk) {
      // The chunk is only a view, so its bytes are copied during the call; joined in call order,
      // the pieces make up the whole text.
      out.append(chunk);
      ++n;
      return base::Error();
    });
    EXPECT_TRUE(st) << st.error().message();
    // After a failed read the caller's status keeps its old value, while the piece count below is
    // set either way.
    if (st && status) *status = *st;
    if (pieces) *pieces = n;
    return out;
  }
  base::JsonObject readParsed(HydrateStatus* status = nullptr) {
    const std::string text = read(status);
    auto v = base::ParseJson(text);
    EXPECT_TRUE(v) << text;
    // Text that does not parse, or is not an object, gives an empty object here rather than
    // reading through a failed result.
    return v && v->is_object() ? v->as_object() : base::JsonObject();
  }
  std::vector<std::string> itemIDs(const base::JsonObject& snap) {
    std::vector<std::string> ids;
    for (const auto& item : snap.at("items").as_array()) {
      ids.emplace_back(item.as_object().at("id").as_string());
    }
    return ids;
  }
  // The mode is the part of the type before the dot, so "movies.movie" gets mode "movies". The
  // sort name starts with the identifier, so rows of one type sort by identifier; extra only
  // lengthens it. Columns not named in the statement keep their defaults.
  void indexRow(const std::string& id, const std::string& type, const std::string& extra = "") {
    exec(
        "INSERT INTO hydrate_index(id,type,mode_id,title,sort_name,updated_at) "
        "VALUES(?,?,?,?,?,'t')",
        {id, type, type.substr(0, type.find('.')), "Title " + id, id + extra});
  }
};

TEST_F(SnapshotTest, EmptyReadyCatalogueHasTheBaseVersion) {
  HydrateStatus st;
  std::string types;
  // Builds the quoted list with a comma before all but the first type, without spaces, because the
  // comparison below is byte for byte.
  for (const char* t : kTypes) types += std::string(types.empty() ? "" : ",") + "\"" + t + "\"";
  EXPECT_EQ(read(&st), R"({"version":"0-c3-b556a6f74df12feb","count":0,"ready":true,"types":[)" +
                           types + R"(],"items":[]})");
  EXPECT_EQ(st, (HydrateStatus{.version = "0-c3-b556a6f74df12feb", .count = 0, .ready = true}));
}

TEST_F(SnapshotTest, ItemsAreTheVisibleRowsOfSnapshotTypesInIndexOrder) {
  entity("artist", "music.artist", "Artist", "{}", "artist");
  // The rows are created in another order than the one expected below, so the result cannot come
  // out right by insertion order alone.
  musicAlbum("album", "artist", {"t1", "t2"});
  entity("show", "tv.show", "Show");
  // Season, episode and genre are catalogue entities of types outside the snapshot. They must be
  // missing from the items and from the count of 5.
  entity("season", "tv.season", "S1");
  entity("ep", "tv.episode", "E1");
  rel("season", "show", "tv.in_show");
  rel("ep", "season", "tv.in_season");
  file("f-ep", "scanned", "lib2");
  link("f-ep", "ep");
  entity("genre", "music.genre", "Jazz");
  entity("film", "movies.movie", "Film", R"({"year":1999,"durationSec":5400.5,"labels":["A24"]})",
         "Film, The");
  file("f-film", "scanned", "lib2");
  link("f-film", "film");
  // A hidden alternate version and awkward stored parents and focus.
  exec("UPDATE hydrate_index SET hidden_version=1 WHERE id='t2'");
  // Stored parents are cleaned up on the way out: this text must be written as ["a","b"]. An empty
  // focus object counts as absent.
  exec("UPDATE hydrate_index SET parent_ids=' a, ,b,a', focus='{}' WHERE id='t1'");
  // Only separators, so no parent is left and the member itself must be missing, not an empty
  // list.
  exec("UPDATE hydrate_index SET parent_ids=',,' WHERE id='album'");

  HydrateStatus st;
  const base::JsonObject snap = readParsed(&st);
  // The order follows the types: movies.movie, music.album, music.artist, music.track, tv.show.
  // Track t2 is missing because it was marked as a hidden version.
  EXPECT_THAT(itemIDs(snap), ElementsAre("film", "album", "artist", "t1", "show"));
  EXPECT_EQ(snap.at("count").as_int64(), 5);
  EXPECT_EQ(st.count, 5);
  EXPECT_TRUE(snap.at("ready").as_bool());
  EXPECT_EQ(snap.at("version").as_string(), st.version);

  const auto& items = snap.at("items").as_array();
  // The item was parsed and is encoded again here, so the expected text has its members in name
  // order. The byte order of the snapshot itself is checked in
  // StreamedBytesEqualTheRecordEncoding.
  EXPECT_EQ(base::ToJSON(items[0]),
            R"({"durationSec":5400.5,"focus":{"b":null,"g":null,"k":null,"l":["A24"],"u":null,)"
            R"("x":null},"hasArt":false,"id":"film","modeId":"movies","sortName":"Film, The",)"
            R"("title":"Film","type":"movies.movie","year":1999})");
  const auto& album = items[1].as_object();
  EXPECT_FALSE(album.contains("parentIds"));
  const auto& track = items[3].as_object();
  EXPECT_EQ(base::ToJSON(track.at("parentIds")), R"(["a","b"])");
  EXPECT_FALSE(track.contains("focus"));
  EXPECT_FALSE(track.contains("year"));
  EXPECT_FALSE(items[4].as_object().contains("durationSec"));

  // The status agrees with the read.
  auto status = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(status);
  // Comparing the whole status, version included, means the cheap check and the full read must
  // agree on count, revision and readiness.
  EXPECT_EQ(*status, st);
}

TEST_F(SnapshotTest, StreamedBytesEqualTheRecordEncoding) {
  // Enough rows for several pieces.
  for (int i = 0; i < 3000; ++i) {
    // Starting at 10000 gives all identifiers five digits, g10000 to g12999, so their text order
    // is their numeric order. Without that, g10 would sort before g2 and the items expected below
    // would be in the wrong order.
    const std::string id = "g" + std::to_string(10000 + i);
    indexRow(id, "games.game", std::string(40, 'x'));
  }
  // One row fills the optional columns and the others leave them at their defaults, so the
  // comparison covers both the written and the left-out form of these members.
  exec(
      "UPDATE hydrate_index SET year=2001, has_art=1, duration_sec=12.25, "
      "parent_ids='p1,p2', focus='{\"g\":[\"RPG\"],\"n\":3}' WHERE id='g10007'");
  int pieces = 0;
  HydrateStatus st;
  const std::string text = read(&st, &pieces);
  // More than two pieces shows that the text was handed over in parts, so the comparison below
  // also covers the joins between them.
  EXPECT_GT(pieces, 2);

  // The version is taken from the read because the inserts and the update moved the revision; the
  // test is about the encoding, not the digest.
  HydrateSnapshot want{
      .version = st.version, .count = 3000, .ready = true, .types = hydrateSnapshotTypes()};
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "g" + std::to_string(10000 + i);
    HydrateItem item{.id = id,
                     .type = "games.game",
                     .modeId = "games",
                     .title = "Title " + id,
                     .sortName = id + std::string(40, 'x')};
    if (id == "g10007") {
      item.year = 2001;
      item.hasArt = true;
      item.durationSec = 12.25;
      item.parentIds = {"p1", "p2"};
      item.focus = base::RawJson{R"({"g":["RPG"],"n":3})"};
    }
    want.items.push_back(std::move(item));
  }
  // The row writer and the record writer are separate code paths. This holds them to the same
  // member order, omissions, number format and separators.
  EXPECT_EQ(text, base::ToJSON(want));
}

TEST_F(SnapshotTest, VersionMovesWithVisibleChangesOnly) {
  indexRow("m1", "movies.movie");
  indexRow("m2", "movies.movie");
  HydrateStatus first;
  read(&first);
  struct Step {
    const char* what;
    const char* statement;
    bool changes;
  };
  // The steps run one after another on the same database, so their order matters: "delete" removes
  // the m3 that "insert" added. After it the count is 2 again, as at the start, yet the version
  // must be a new one.
  const Step steps[] = {
      {"nothing", "SELECT 1", false},
      {"focus", "UPDATE hydrate_index SET focus='{\"g\":1}' WHERE id='m1'", false},
      {"updated_at", "UPDATE hydrate_index SET updated_at='later' WHERE id='m1'", false},
      {"hidden type row",
       "INSERT INTO hydrate_index(id,type,title,updated_at) "
       "VALUES('ep','tv.episode','E','t')",
       false},
      {"title", "UPDATE hydrate_index SET title='New' WHERE id='m1'", true},
      {"insert",
       "INSERT INTO hydrate_index(id,type,title,updated_at) "
       "VALUES('m3','movies.movie','M3','t')",
       true},
      {"delete", "DELETE FROM hydrate_index WHERE id='m3'", true},
      {"hidden", "UPDATE hydrate_index SET hidden_version=1 WHERE id='m2'", true},
  };
  std::string before = first.version;
  std::set<std::string> seen = {before};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    exec(s.statement);
    HydrateStatus now;
    read(&now);
    // Compared with the version after the previous step, not with the first one, so each step
    // answers for its own effect only.
    EXPECT_EQ(now.version != before, s.changes);
    // A count may repeat, a version never does.
    if (s.changes) EXPECT_TRUE(seen.insert(now.version).second);
    before = now.version;
  }
}

TEST_F(SnapshotTest, BeforeTheIndexIsReadyOnlyThePartialVersionIsAnswered) {
  indexRow("m1", "movies.movie");
  indexRow("m2", "movies.movie");
  // Readiness is recorded in the meta table and in a flag in memory; the test clears both.
  exec("DELETE FROM meta WHERE key='hydrate_index_ready_version'");
  BrowseIndexTestPeer::ready(store()).store(false);
  {
    // The writer lock keeps the backfill the read starts from finishing.
    std::unique_lock<WriterLock> hold(BrowseIndexTestPeer::writerLock(store()));
    HydrateStatus st;
    const std::string text = read(&st);
    // The version and the count report the two rows already in the index, although the items list
    // stays empty until the index is ready.
    EXPECT_TRUE(RE2::FullMatch(st.version, R"(2-partial-[0-9a-f]{16})")) << st.version;
    EXPECT_FALSE(st.ready);
    auto v = base::ParseJson(text);
    ASSERT_TRUE(v);
    const auto& snap = v->as_object();
    EXPECT_EQ(snap.at("version").as_string(), st.version);
    EXPECT_EQ(snap.at("count").as_int64(), 2);
    EXPECT_FALSE(snap.at("ready").as_bool());
    EXPECT_EQ(snap.at("types").as_array().size(), 9u);
    EXPECT_TRUE(snap.at("items").is_array());
    EXPECT_THAT(snap.at("items").as_array(), IsEmpty());
    // Nothing else in the test starts a backfill, so the read itself must have done it.
    EXPECT_TRUE(BrowseIndexTestPeer::backfillActive(store()).load());

    auto status = store().browse().HydrateVersionStatus(ctx());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, st);
  }
  waitForBackfill();
  // The backfill pruned the rows that have no entity.
  HydrateStatus st;
  EXPECT_THAT(itemIDs(readParsed(&st)), IsEmpty());
  EXPECT_TRUE(st.ready);
  EXPECT_TRUE(RE2::FullMatch(st.version, R"(0-c3-[0-9a-f]{16})")) << st.version;
}

TEST_F(SnapshotTest, SinkErrorEndsTheRead) {
  for (int i = 0; i < 2000; ++i) indexRow("m" + std::to_string(i), "movies.movie", "long-name");
  const base::Error stop = base::Error::Sentinel("client went away");
  int calls = 0;
  // Only the second call fails. The 2000 rows are there so that the text needs at least two
  // pieces.
  auto st = store().browse().Hydrate(
      ctx(), [&](std::string_view) { return ++calls == 2 ? stop : base::Error(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), stop));
  // After the error the sink must not be called again, not even for a closing piece.
  EXPECT_EQ(calls, 2);
}

TEST_F(SnapshotTest, VersionCheckCountsOncePerRevision) {
  indexRow("m1", "movies.movie");
  indexRow("m2", "movies.movie");
  auto first = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 2);
  // A row the revision counter does not see: the check keeps the count it
  // took at this revision instead of counting again.
  exec("DROP TRIGGER trg_hydrate_revision_ai");
  indexRow("m3", "movies.movie");
  auto same = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  // Once the revision moves, the rows are counted again.
  exec("UPDATE hydrate_revision SET revision=revision+1 WHERE singleton=1");
  auto moved = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->count, 3);
  EXPECT_EQ(moved->version, hydrateVersion(3, revision()));
  // Without the counter's row nothing is kept: revision 0 would name every
  // state.
  exec("DELETE FROM hydrate_revision");
  auto bare = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, hydrateVersion(3, 0));
  // The revision is absent on both checks, so a count kept from the one before would still say 3.
  indexRow("m4", "movies.movie");
  bare = store().browse().HydrateVersionStatus(ctx());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->count, 4);
}

// A read through a selection: who was asked about what, and what came out.
struct SelectedRead {
  // One entry per question, with its identifiers sorted.
  std::vector<std::vector<std::string>> asked;
  HydrateStatus full;
  HydrateStatus status;
  std::string text;
};

class SnapshotSelectTest : public SnapshotTest {
 protected:
  // Keeps the identifiers in keep; beforeAnswer runs inside each question.
  SelectedRead readSelected(const std::set<std::string>& keep,
                            const std::function<void(int call)>& beforeAnswer = nullptr,
                            bool write = true) {
    SelectedRead out;
    HydrateOptions opts;
    opts.select = [&](const std::vector<std::string>& ids)
        -> base::Result<std::function<bool(std::string_view)>> {
      out.asked.push_back(ids);
      // Sorted so that tests can name the identifiers without relying on the order in which the
      // read asks.
      std::sort(out.asked.back().begin(), out.asked.back().end());
      // Runs after the question is recorded and before it is answered, so call is 1 for the first
      // question and a row added here cannot be part of that question.
      if (beforeAnswer) beforeAnswer(static_cast<int>(out.asked.size()));
      return std::function<bool(std::string_view)>(
          [keep](std::string_view id) { return keep.contains(std::string(id)); });
    };
    opts.head = [&](const HydrateStatus& full, HydrateStatus& head) {
      out.full = full;
      // Builds the version from the count of kept items, so "scoped-3" shows that the count was
      // already settled when head was asked.
      head.version = "scoped-" + std::to_string(head.count);
      return write;
    };
    auto st = store().browse().Hydrate(
        ctx(),
        [&](std::string_view chunk) {
          out.text.append(chunk);
          return base::Error();
        },
        opts);
    EXPECT_TRUE(st) << st.error().message();
    if (st) out.status = *st;
    return out;
  }
};

TEST_F(SnapshotSelectTest, KeepsSelectedItemsAndPrunesTheirParents) {
  indexRow("a1", "music.artist");
  indexRow("a2", "music.artist");
  indexRow("al1", "music.album");
  indexRow("t1", "music.track");
  indexRow("t2", "music.track");
  indexRow("ep", "tv.episode");
  exec("UPDATE hydrate_index SET parent_ids='a1,a2' WHERE id='al1'");
  exec("UPDATE hydrate_index SET parent_ids='al1, ep ,a1' WHERE id='t1'");
  exec("UPDATE hydrate_index SET parent_ids='a2' WHERE id='t2'");

  // a2 is kept by the test but is not an item: hidden versions are not.
  exec("UPDATE hydrate_index SET hidden_version=1 WHERE id='a2'");
  const SelectedRead got = readSelected({"a1", "a2", "al1", "t1", "ep"});
  ASSERT_EQ(got.asked.size(), 1u);
  // Neither a2 nor ep is asked about, though keep names both: one is a hidden version, the other
  // has a type outside the snapshot. t2 is asked about and refused, so 3 of the 4 items remain.
  EXPECT_THAT(got.asked[0], ElementsAre("a1", "al1", "t1", "t2"));
  EXPECT_EQ(got.full.count, 4);
  EXPECT_EQ(got.status, (HydrateStatus{.version = "scoped-3", .count = 3, .ready = true}));

  auto v = base::ParseJson(got.text);
  ASSERT_TRUE(v) << got.text;
  const auto& snap = v->as_object();
  EXPECT_EQ(snap.at("version").as_string(), "scoped-3");
  EXPECT_EQ(snap.at("count").as_int64(), 3);
  EXPECT_THAT(itemIDs(snap), ElementsAre("al1", "a1", "t1"));
  const auto& items = snap.at("items").as_array();
  // al1 was stored with parents a1 and a2; a2 is not an item, so only a1 stays. In the same way t1
  // loses ep but keeps al1 and a1 in their stored order.
  EXPECT_EQ(base::ToJSON(items[0].at("parentIds")), R"(["a1"])");
  EXPECT_FALSE(items[1].as_object().contains("parentIds"));
  EXPECT_EQ(base::ToJSON(items[2].at("parentIds")), R"(["al1","a1"])");
}

TEST_F(SnapshotSelectTest, HeadCanEndTheReadUnwritten) {
  indexRow("m1", "movies.movie");
  const SelectedRead got = readSelected({"m1"}, nullptr, /*write=*/false);
  EXPECT_EQ(got.text, "");
  // Ending the read in head is not an error: the status still comes back, with the version head
  // put in.
  EXPECT_EQ(got.status, (HydrateStatus{.version = "scoped-1", .count = 1, .ready = true}));
}

TEST_F(SnapshotSelectTest, ItemsThatAppearWhileAskingAreAskedAbout) {
  indexRow("m1", "movies.movie");
  // The first answer is given while another writer adds an item; the read
  // asks again about that one only.
  const SelectedRead once = readSelected({"m1", "m2"}, [&](int call) {
    if (call == 1) indexRow("m2", "movies.movie");
  });
  ASSERT_EQ(once.asked.size(), 2u);
  // The first question was about m1 alone. Its answer is kept, so the second names only the
  // newcomer m2.
  EXPECT_THAT(once.asked[1], ElementsAre("m2"));
  EXPECT_EQ(once.status.count, 2);

  // A writer that never rests: after a few rounds what is still unknown
  // counts as not kept, and the count agrees with the items.
  int added = 0;
  const SelectedRead busy = readSelected({"m1", "m2", "n1", "n2", "n3", "n4"}, [&](int) {
    indexRow("n" + std::to_string(++added), "movies.movie");
  });
  // Question 1 asks about m1 and m2 while n1 is added, question 2 about n1 while n2 is added,
  // question 3 about n2 while n3 is added. Then the asking stops, so n3 is left out although keep
  // names it: 5 visible rows, 4 items.
  EXPECT_EQ(busy.asked.size(), 3u);
  auto v = base::ParseJson(busy.text);
  ASSERT_TRUE(v) << busy.text;
  EXPECT_THAT(itemIDs(v->as_object()), ElementsAre("m1", "m2", "n1", "n2"));
  EXPECT_EQ(busy.status.count, 4);
  EXPECT_EQ(busy.full.count, 5);
}

TEST_F(SnapshotSelectTest, BeforeTheIndexIsReadyNothingIsKept) {
  indexRow("m1", "movies.movie");
  exec("DELETE FROM meta WHERE key='hydrate_index_ready_version'");
  BrowseIndexTestPeer::ready(store()).store(false);
  std::unique_lock<WriterLock> hold(BrowseIndexTestPeer::writerLock(store()));
  const SelectedRead got = readSelected({"m1"});
  // There are no items to choose from yet, so select is not asked at all; head still is, with the
  // one visible row in full.
  EXPECT_TRUE(got.asked.empty());
  EXPECT_EQ(got.full.count, 1);
  EXPECT_FALSE(got.full.ready);
  EXPECT_EQ(got.status, (HydrateStatus{.version = "scoped-0", .count = 0, .ready = false}));
  auto v = base::ParseJson(got.text);
  ASSERT_TRUE(v) << got.text;
  EXPECT_EQ(v->as_object().at("count").as_int64(), 0);
  EXPECT_EQ(v->as_object().at("version").as_string(), "scoped-0");
  EXPECT_THAT(v->as_object().at("items").as_array(), IsEmpty());
  // The lock must be let go before waiting, because the backfill cannot finish while it is held.
  hold.unlock();
  waitForBackfill();
}

TEST(SnapshotRecordTest, SmallAnswersLeaveOutWhatTheyLack) {
  // The unchanged answer: no types, no readiness member when absent.
  HydrateSnapshot unchanged{.version = "v", .count = 3, .ready = false};
  EXPECT_EQ(base::ToJSON(unchanged), R"({"version":"v","count":3,"ready":false,"items":[]})");
  HydrateSnapshot bare{.version = "v"};
  EXPECT_EQ(base::ToJSON(bare), R"({"version":"v","count":0,"items":[]})");
}

}  // namespace
}  // namespace orvane::graph
