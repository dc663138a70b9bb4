// Tests of the snapshot read: version strings, the JSON written from the
// index rows (visible rows of the snapshot types only, in index order),
// the partial answer before the index is ready, and streaming in pieces.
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

const char* const kTypes[] = {"music.album",   "music.artist",    "music.track",
                              "movies.movie",  "tv.show",         "games.game",
                              "comics.series", "audiobooks.book", "podcasts.podcast"};

TEST(SnapshotVersionTest, VersionStringsHashCountAndRevision) {
  EXPECT_EQ(hydrateVersion(2, 5), "2-c3-794a7a6559e73e61");
  EXPECT_EQ(hydrateVersionForStatus(2, 5, true), "2-c3-794a7a6559e73e61");
  EXPECT_EQ(hydrateVersionForStatus(2, 5, false), "2-partial-899a3a1ef0253227");
  EXPECT_EQ(hydrateVersion(0, 0), "0-c3-b556a6f74df12feb");
  EXPECT_NE(hydrateVersion(2, 6), hydrateVersion(2, 5));
}

TEST(SnapshotVersionTest, SplitDropsBlanksAndRepeats) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" a, ,b,a", {"a", "b"}}, {"", {}},           {",,,", {}}, {"   ", {}},
      {"x,,y,", {"x", "y"}},    {"solo", {"solo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitHydrateIDs(c.in), c.want);
  }
}

class SnapshotTest : public BrowseIndexFixture {
 protected:
  // Reads the snapshot and returns its JSON text; pieces counts the sink
  // calls.
  std::string read(HydrateStatus* status = nullptr, int* pieces = nullptr) {
    std::string out;
    int n = 0;
    auto st = store().browse().Hydrate(ctx(), [&](std::string_view chunk) {
      out.append(chunk);
      ++n;
      return base::Error();
    });
    EXPECT_TRUE(st) << st.error().message();
    if (st && status) *status = *st;
    if (pieces) *pieces = n;
    return out;
  }
  base::JsonObject readParsed(HydrateStatus* status = nullptr) {
    const std::string text = read(status);
    auto v = base::ParseJson(text);
    EXPECT_TRUE(v) << text;
    return v && v->is_object() ? v->as_object() : base::JsonObject();
  }
  std::vector<std::string> itemIDs(const base::JsonObject& snap) {
    std::vector<std::string> ids;
    for (const auto& item : snap.at("items").as_array()) {
      ids.emplace_back(item.as_object().at("id").as_string());
    }
    return ids;
  }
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
  for (const char* t : kTypes) types += std::string(types.empty() ? "" : ",") + "\"" + t + "\"";
  EXPECT_EQ(read(&st), R"({"version":"0-c3-b556a6f74df12feb","count":0,"ready":true,"types":[)" +
                           types + R"(],"items":[]})");
  EXPECT_EQ(st, (HydrateStatus{.version = "0-c3-b556a6f74df12feb", .count = 0, .ready = true}));
}

TEST_F(SnapshotTest, ItemsAreTheVisibleRowsOfSnapshotTypesInIndexOrder) {
  entity("artist", "music.artist", "Artist", "{}", "artist");
  musicAlbum("album", "artist", {"t1", "t2"});
  entity("show", "tv.show", "Show");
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
  exec("UPDATE hydrate_index SET parent_ids=' a, ,b,a', focus='{}' WHERE id='t1'");
  exec("UPDATE hydrate_index SET parent_ids=',,' WHERE id='album'");

  HydrateStatus st;
  const base::JsonObject snap = readParsed(&st);
  EXPECT_THAT(itemIDs(snap), ElementsAre("film", "album", "artist", "t1", "show"));
  EXPECT_EQ(snap.at("count").as_int64(), 5);
  EXPECT_EQ(st.count, 5);
  EXPECT_TRUE(snap.at("ready").as_bool());
  EXPECT_EQ(snap.at("version").as_string(), st.version);

  const auto& items = snap.at("items").as_array();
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
  EXPECT_EQ(*status, st);
}

TEST_F(SnapshotTest, StreamedBytesEqualTheRecordEncoding) {
  // Enough rows for several pieces.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "g" + std::to_string(10000 + i);
    indexRow(id, "games.game", std::string(40, 'x'));
  }
  exec(
      "UPDATE hydrate_index SET year=2001, has_art=1, duration_sec=12.25, "
      "parent_ids='p1,p2', focus='{\"g\":[\"RPG\"],\"n\":3}' WHERE id='g10007'");
  int pieces = 0;
  HydrateStatus st;
  const std::string text = read(&st, &pieces);
  EXPECT_GT(pieces, 2);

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
    EXPECT_EQ(now.version != before, s.changes);
    // A count may repeat, a version never does.
    if (s.changes) EXPECT_TRUE(seen.insert(now.version).second);
    before = now.version;
  }
}

TEST_F(SnapshotTest, BeforeTheIndexIsReadyOnlyThePartialVersionIsAnswered) {
  indexRow("m1", "movies.movie");
  indexRow("m2", "movies.movie");
  exec("DELETE FROM meta WHERE key='hydrate_index_ready_version'");
  BrowseIndexTestPeer::ready(store()).store(false);
  {
    // The writer lock keeps the backfill the read starts from finishing.
    std::unique_lock<WriterLock> hold(BrowseIndexTestPeer::writerLock(store()));
    HydrateStatus st;
    const std::string text = read(&st);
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
  auto st = store().browse().Hydrate(
      ctx(), [&](std::string_view) { return ++calls == 2 ? stop : base::Error(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), stop));
  EXPECT_EQ(calls, 2);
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
