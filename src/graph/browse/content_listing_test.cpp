/*
 * Seeds a small library database and checks which entities the browse queries count as having
 * content, meaning a live file on the entity itself or on something it is related to. The fixture
 * class wraps the writes (tracks, bulk rows, plays, one setting) and the reads, so that a test
 * first builds its graph and then compares plain lists and numbers. Scan states "scanned" and
 * "pending" act as live in these cases, while "missing" and "error" do not. Tests that care about
 * the number of SQL statements pass a counting context to the store instead of the plain one.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/browse/browse_index.h"
#include "graph/query_counter.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

// The write helpers must run before the reads they should affect. Each read helper records a test
// failure when the store returns an error and then hands back a fallback value, so the test
// carries on and reports its remaining checks too.
class ContentListingTest : public ReadsFixture {
 protected:
  // A track with its own file of the given status.
  void track(const std::string& id, const std::string& status = "scanned",
             const std::string& sortName = "") {
    // The id doubles as the canonical name, and the file id is "f_" plus the entity id, so
    // track("t1") creates file f_t1. many() names its files the same way, which means both helpers
    // must not be given the same id in one test.
    entity(id, "music.track", id, "{}", sortName);
    file("f_" + id, status);
    link("f_" + id, id);
  }
  // n entities of the type named <prefix>0000.., each with a live file.
  void many(const std::string& type, const std::string& prefix, int n, bool withFile = true) {
    // The recursive query yields 0 to n-1, so n=501 with prefix "t" gives t0000 to t0500. Zero
    // padding to four digits keeps text order equal to numeric order, which the paging checks rely
    // on. The seed row 0 is there before the bound is tested, so n=0 would still insert one
    // entity.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i+1<?) "
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) SELECT ?||printf('%04d',i), ?, ?||printf('%04d',i), ?||printf('%04d',i), "
        "'music', '{}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM k",
        {n, prefix, type, prefix, prefix});
    if (!withFile) return;
    // Rows are picked by type and leading characters, not by what the insert above just added. An
    // entity of the same type made earlier with an id that starts with the prefix would be given a
    // file too, so prefixes have to stay distinct within a type.
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "SELECT 'f_'||id, 'lib1', 'file:///m/'||id, '/m/'||id, 1, 'flac', 'scanned' "
        "FROM entities WHERE type=? AND substr(id,1,?)=?",
        {type, static_cast<int64_t>(prefix.size()), prefix});
    exec(
        "INSERT INTO file_entities(file_id,entity_id,role) SELECT 'f_'||id, id, '' "
        "FROM entities WHERE type=? AND substr(id,1,?)=?",
        {type, static_cast<int64_t>(prefix.size()), prefix});
  }
  void play(const std::string& entityId, const std::string& eventType,
            const std::string& profile = "default") {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES(?,?,?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), entityId, profile, eventType});
  }
  void setting(const std::string& value) {
    // Written as an upsert because HiddenVersionsFollowTheSetting changes the value several times
    // within one test.
    exec(
        "INSERT INTO settings(key,value,updated_at) VALUES('show_hidden_tracks_albums',?,'t') "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        {value});
  }

  std::vector<std::string> list(const std::string& type, const std::string& order = "",
                                int64_t limit = 100, int64_t offset = 0) {
    auto r = store().browse().EntitiesByTypeWithContentOrdered(ctx(), type, order, limit, offset);
    EXPECT_TRUE(r) << r.error().message();
    return r ? ids(*r) : std::vector<std::string>{};
  }
  int64_t count(const std::string& type) {
    auto r = store().browse().CountEntitiesByTypeWithContent(ctx(), type);
    EXPECT_TRUE(r) << r.error().message();
    // The fallback of -1 can't equal a real count, so a failed query is never mistaken for an
    // empty result.
    return r ? *r : -1;
  }
  int64_t plainCount(const std::string& type) {
    auto r = store().browse().CountEntitiesByType(ctx(), type);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }
  std::vector<std::string> idsWithContent(const std::string& type) {
    auto r = store().browse().EntityIDsByTypeWithContent(ctx(), type);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
  std::vector<std::string> reachable(const std::string& type) {
    auto r = store().browse().EntityIDsByTypeReachableFromContent(ctx(), type);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
  int64_t trackCount(const std::string& id, const std::string& type) {
    auto r = store().browse().EntityLibraryTrackCount(ctx(), id, type);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }

  using V = std::vector<std::string>;
};

// Listing and count agree for both paths: the direct predicate (tracks,
// albums, artists) and the closure (labels); the plain count ignores
// content.
TEST_F(ContentListingTest, ListingAndCountByPath) {
  // One live, one pending and one missing file: the first two tracks are listed and the third
  // appears only in the plain count of 3. The sort names run against the order of insertion, so
  // t_a has to come before t_b.
  track("t_b", "scanned", "b");
  track("t_a", "pending", "A");
  track("t_gone", "missing", "c");
  entity("alb", "music.album", "alb");
  rel("alb", "t_a", "music.has_track");
  entity("alb_gone", "music.album", "alb_gone");
  rel("alb_gone", "t_gone", "music.has_track");
  entity("artist", "music.artist", "Artist");
  rel("alb", "artist", "music.by", "album_artist");
  // This artist is tied to a live track only as track artist. The artist listing leaves it out,
  // since its direct predicate is met here through the album artist role, yet the plain count
  // includes it and so gives 2.
  entity("track_artist", "music.artist", "Track Artist");
  rel("t_b", "track_artist", "music.by", "track_artist");
  entity("label", "music.label", "Label");
  rel("alb", "label", "music.released_by");
  entity("label_gone", "music.label", "Gone");
  rel("alb_gone", "label_gone", "music.released_by");

  struct Case {
    std::string type;
    V want;
    int64_t plain;
  };
  // Each row holds the type, the ids expected with content in order, and the count regardless of
  // content. An unknown type gives an empty list and zero, not an error.
  const std::vector<Case> cases = {
      {"music.track", {"t_a", "t_b"}, 3},
      {"music.album", {"alb"}, 2},
      {"music.artist", {"artist"}, 2},
      {"music.label", {"label"}, 2},
      {"no.such", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(list(c.type), c.want);
    EXPECT_EQ(count(c.type), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(plainCount(c.type), c.plain);
    EXPECT_EQ(idsWithContent(c.type), c.want);
  }
  // Reachability is the closure for every type: the track artist is in.
  EXPECT_EQ(reachable("music.artist"), (V{"artist", "track_artist"}));
  EXPECT_EQ(reachable("music.track"), (V{"t_a", "t_b"}));
}

TEST_F(ContentListingTest, OrderKeysAndPaging) {
  // Written as raw SQL so that created_at differs from row to row. The dates run in another order
  // than the sort names, so a listing that ignored the order argument would be noticed: by name
  // the tracks are t2, t1, t3, by newest first t1, t3, t2.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "VALUES('t1','music.track','One','beta','music','{}','2024-01-03T00:00:00Z','t'),"
      "('t2','music.track','Two','Alpha','music','{}','2024-01-01T00:00:00Z','t'),"
      "('t3','music.track','Three','gamma','music','{}','2024-01-02T00:00:00Z','t'),"
      "('l1','music.label','L1','b','music','{}','2024-01-01T00:00:00Z','t'),"
      "('l2','music.label','L2','a','music','{}','2024-01-02T00:00:00Z','t')");
  for (const char* id : {"t1", "t2", "t3"}) {
    file(std::string("f") + id);
    link(std::string("f") + id, id);
  }
  // The labels have no files of their own and get content through these tracks, which takes the
  // listing down the closure path. Ordering and paging are then checked there as well.
  rel("t1", "l1", "music.released_by");
  rel("t2", "l2", "music.released_by");

  EXPECT_EQ(list("music.track"), (V{"t2", "t1", "t3"}));  // sort name, any case
  EXPECT_EQ(list("music.track", "recent"), (V{"t1", "t3", "t2"}));
  EXPECT_EQ(list("music.track", "", 2, 0), (V{"t2", "t1"}));
  // Three tracks with offset 2 leave a single row, so the last page is shorter than its limit.
  EXPECT_EQ(list("music.track", "", 2, 2), (V{"t3"}));
  EXPECT_EQ(list("music.label"), (V{"l2", "l1"}));
  EXPECT_EQ(list("music.label", "recent", 1, 0), (V{"l2"}));
  EXPECT_EQ(list("music.label", "recent", 1, 1), (V{"l1"}));
}

TEST_F(ContentListingTest, LimitIsClamped) {
  // 501 rows are one more than the largest page, so a page of 500 leaves exactly one row for the
  // next offset.
  many("music.track", "t", 501);
  many("music.label", "l", 501, false);
  // Pairs each label with the track of the same number by swapping the first letter: l0007 is
  // released by way of t0007. That is the only source of content for the labels, as they were made
  // without files.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
      "SELECT 'r'||e.id, 't'||substr(e.id,2), e.id, 'music.released_by', 'scan', 't' "
      "FROM entities e WHERE e.type='music.label'");
  for (const std::string type : {"music.track", "music.label"}) {
    // A limit outside 1 to 500 falls back to the default of 100. Note that 501 is not cut down to
    // 500.
    for (int64_t limit : {0, -1, 501}) {
      SCOPED_TRACE(type + " limit " + std::to_string(limit));
      EXPECT_EQ(list(type, "", limit).size(), 100u);
    }
    SCOPED_TRACE(type);
    EXPECT_EQ(list(type, "", 500).size(), 500u);
    // Offset 500 skips rows 0000 to 0499, so only number 0500 remains.
    EXPECT_EQ(list(type, "", 500, 500), V{type == "music.track" ? "t0500" : "l0500"});
    EXPECT_EQ(count(type), 501);
  }
}

TEST_F(ContentListingTest, HiddenVersionsFollowTheSetting) {
  track("t1");
  track("t2");
  entity("primary", "music.album", "Primary");
  rel("primary", "t1", "music.has_track");
  entity("hidden", "music.album", "Hidden");
  rel("hidden", "t2", "music.has_track");
  // Both albums have a live track, so whether "hidden" shows up depends on this version set and
  // the setting alone.
  versionSet("vs1", "album", {{"primary", ""}, {"hidden", ""}});

  struct Case {
    std::string setting;  // "" leaves the row out
    bool shown;
  };
  // The order of the cases matters: the empty one has to come first, because setting() can replace
  // the row but not remove it. "ENABLED" and "Yes" show that the accepted words are matched
  // whatever their case.
  for (const Case& c : std::vector<Case>{
           {"", false}, {"0", false}, {"ENABLED", true}, {"Yes", true}, {"off", false}}) {
    SCOPED_TRACE("setting '" + c.setting + "'");
    if (!c.setting.empty()) setting(c.setting);
    const V want = c.shown ? V{"hidden", "primary"} : V{"primary"};
    EXPECT_EQ(list("music.album"), want);
    EXPECT_EQ(count("music.album"), static_cast<int64_t>(want.size()));
    EXPECT_EQ(plainCount("music.album"), static_cast<int64_t>(want.size()));
    // The id list ignores the setting and returns both albums in each case, unlike the listing and
    // the two counts.
    EXPECT_EQ(idsWithContent("music.album"), (V{"hidden", "primary"}));
  }
}

TEST_F(ContentListingTest, Composers) {
  // Composers are stored as music.artist entities; "music.composer" selects those with a
  // music.composed relationship pointing at a track. Here "work" has a live file and w2 has none,
  // so c_live has content through its composition and c_none does not.
  track("work");
  entity("w2", "music.track", "w2");
  entity("c_live", "music.artist", "Alpha");
  rel("c_live", "work", "music.composed");
  entity("c_none", "music.artist", "Beta");
  rel("c_none", "w2", "music.composed");
  // A composer whose own tracks as track artist give it content.
  track("own");
  entity("c_own", "music.artist", "Gamma");
  rel("c_own", "w2", "music.composed");
  rel("own", "c_own", "music.by", "track_artist");
  // Has content but composed nothing, so it must stay out of both composer counts. The plain count
  // of 3 is c_live, c_none and c_own.
  entity("not_composer", "music.artist", "Delta");
  rel("work", "not_composer", "music.by", "track_artist");

  EXPECT_EQ(list("music.composer"), (V{"c_live", "c_own"}));
  EXPECT_EQ(list("music.composer", "", 1, 1), (V{"c_own"}));
  EXPECT_EQ(count("music.composer"), 2);
  EXPECT_EQ(plainCount("music.composer"), 3);
  EXPECT_EQ(idsWithContent("music.composer"), (V{"c_live", "c_own"}));
}

TEST_F(ContentListingTest, ComposerIdsPageUntilAShortPage) {
  // Exactly 500 composers fill one page. A full page can't show that it is the last, so a second
  // query is needed to find the end.
  many("music.track", "w", 500);
  many("music.artist", "c", 500, false);
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
      "SELECT 'r'||e.id, e.id, 'w'||substr(e.id,2), 'music.composed', 'scan', 't' "
      "FROM entities e WHERE e.type='music.artist'");
  CountedContext counted = WithQueryCounter(ctx());
  auto r = store().browse().EntityIDsByTypeWithContent(counted.ctx, "music.composer");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front(), "c0000");
  EXPECT_EQ(Count(counted.counter), 2);  // a full page, then an empty one
}

TEST_F(ContentListingTest, LibraryTrackCounts) {
  track("t1");
  track("t2", "missing");
  entity("alb", "music.album", "alb");
  rel("alb", "t1", "music.has_track");
  rel("alb", "t2", "music.has_track");
  // The file is linked to t1 as a "version" and to t3 without a role. Files are counted, not
  // tracks: t1 has f_t1 and shared, giving 2, and the album has the same two files once each, also
  // 2, with the missing file of t2 left out.
  file("shared");
  link("shared", "t1", "version");
  entity("t3", "music.track", "t3");
  link("shared", "t3");
  rel("alb", "t3", "music.has_track");
  entity("nothing", "music.label", "nothing");

  // Ids are trimmed and merged, so " alb " and "alb" share one entry, and the blank id is dropped.
  // An id without live files, or without any entity, still gets an entry of 0, so callers can look
  // up what they asked for.
  auto r =
      store().browse().LibraryTrackCounts(ctx(), {"alb", " alb ", "", "t1", "nothing", "unknown"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      *r, (std::map<std::string, int64_t>{{"alb", 2}, {"t1", 2}, {"nothing", 0}, {"unknown", 0}}));

  // 1200 unknown ids plus one real one are spread over three statements, as batches of 500, 500
  // and 201 would be. The result has to merge them and still hold an entry for every id.
  std::vector<std::string> big;
  for (int i = 0; i < 1200; ++i) big.push_back("id" + std::to_string(i));
  big.push_back("alb");
  CountedContext counted = WithQueryCounter(ctx());
  auto b = store().browse().LibraryTrackCounts(counted.ctx, big);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->size(), 1201u);
  EXPECT_EQ(b->at("alb"), 2);
  EXPECT_EQ(Count(counted.counter), 3);
}

TEST_F(ContentListingTest, EntityLibraryTrackCount) {
  // One file on two tracks of the album counts once.
  file("shared");
  entity("t1", "music.track", "t1");
  entity("t2", "music.track", "t2");
  link("shared", "t1");
  link("shared", "t2");
  track("t3");
  track("t_gone", "error");
  entity("alb", "music.album", "alb");
  for (const char* t : {"t1", "t2", "t3", "t_gone"}) rel("alb", t, "music.has_track");
  // An edition merged into the album: counted for the album artist only.
  track("t_ed");
  entity("edition", "music.album", "edition");
  rel("edition", "t_ed", "music.has_track");
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('edition','alb','music.album','t')");
  // "artist" and "va" get the same two relationships, to the album and to t_feat, so their
  // differing counts come from the name. Various Artists counts as 0, even with the leading space.
  entity("artist", "music.artist", "Artist");
  rel("alb", "artist", "music.by", "album_artist");
  track("t_feat");
  rel("t_feat", "artist", "music.by", "track_artist");
  entity("va", "music.artist", " Various Artists");
  rel("alb", "va", "music.by", "album_artist");
  rel("t_feat", "va", "music.by", "track_artist");
  entity("genre", "music.genre", "genre");
  rel("alb", "genre", "music.genre");

  struct Case {
    std::string id, type;
    int64_t want;
  };
  // The album has shared and f_t3, giving 2, as t_gone has an errored file. The artist adds f_t_ed
  // from the merged edition and f_t_feat, giving 4, while the genre stays at the album's own 2.
  // The type argument chooses how to count, so the album id asked for as an artist finds nothing.
  const std::vector<Case> cases = {
      {"alb", "music.album", 2},    {"edition", "music.album", 1}, {"t1", "music.track", 1},
      {"t_gone", "music.track", 0}, {"artist", "music.artist", 4}, {"va", "music.artist", 0},
      {"alb", "music.artist", 0},   {"genre", "music.genre", 2},   {"missing", "music.label", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " as " + c.type);
    EXPECT_EQ(trackCount(c.id, c.type), c.want);
  }
}

TEST_F(ContentListingTest, OwnedByExternalIDs) {
  track("t_live");
  track("t_gone", "missing");
  entity("a_live", "music.album", "a_live");
  rel("a_live", "t_live", "music.has_track");
  entity("b_live", "music.album", "b_live");
  rel("b_live", "t_live", "music.has_track");
  entity("a_gone", "music.album", "a_gone");
  rel("a_gone", "t_gone", "music.has_track");
  entity("artist", "music.artist", "Artist");
  rel("t_live", "artist", "music.by", "track_artist");
  auto ext = [&](const std::string& entityId, const std::string& id) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,'mb',?)",
         {base::NewID(), entityId, id});
  };
  // Two live albums share X, and the one with the larger id is written first. The smaller id,
  // a_live, has to win regardless of insertion order.
  ext("b_live", "X");
  ext("a_live", "X");
  ext("a_gone", "G");
  ext("t_live", "T");
  ext("artist", "P");

  // A blank provider, or a list with nothing but blank ids, is answered with an empty map before
  // any statement runs, hence the count of 0.
  CountedContext counted = WithQueryCounter(ctx());
  auto blank = store().browse().OwnedAlbumEntityIDsByExternalIDs(counted.ctx, "  ", {"X"});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto none = store().browse().OwnedEntityIDsByExternalIDs(counted.ctx, "mb", {" ", ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Count(counted.counter), 0);

  using M = std::map<std::string, std::string>;
  auto albums =
      store().browse().OwnedAlbumEntityIDsByExternalIDs(ctx(), " mb ", {"X", " G", "T", "P", "X"});
  ASSERT_TRUE(albums) << albums.error().message();
  // The album lookup also accepts a track, so T resolves to t_live, but it leaves out the artist
  // behind P. G is absent because its album has only a missing file, and the repeated X yields one
  // entry.
  EXPECT_EQ(*albums, (M{{"X", "a_live"}, {"T", "t_live"}}));
  auto owned = store().browse().OwnedEntityIDsByExternalIDs(ctx(), "mb", {"X", "G", "T", "P"});
  ASSERT_TRUE(owned) << owned.error().message();
  // The general lookup takes the artist too, whose content comes from being track artist of
  // t_live.
  EXPECT_EQ(*owned, (M{{"X", "a_live"}, {"T", "t_live"}, {"P", "artist"}}));
}

// With libraries, the same owners, and beside them those whose own live
// file or a live track's lies in one of the libraries.
TEST_F(ContentListingTest, OwnedAlbumsInGivenLibraries) {
  auto album = [&](const std::string& id, const std::string& externalId) {
    entity(id, "music.album", id);
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,'mb',?)",
         {base::NewID(), id, externalId});
  };
  auto trackIn = [&](const std::string& albumId, const std::string& id, const std::string& status,
                     const std::string& library) {
    entity(id, "music.track", id);
    file("f_" + id, status, library);
    link("f_" + id, id);
    rel(albumId, id, "music.has_track");
  };
  album("a_music", "A");  // a live track in lib1
  trackIn("a_music", "t_a", "scanned", "lib1");
  album("b_own", "B");  // its own live file in lib2
  file("f_b", "scanned", "lib2");
  link("f_b", "b_own");
  album("c_split", "C");  // a missing track in lib1, a live one in lib2
  trackIn("c_split", "t_c1", "missing", "lib1");
  trackIn("c_split", "t_c2", "scanned", "lib2");
  album("d_bare", "D");  // the smaller id holds no live file: d_live owns D
  album("d_live", "D");
  trackIn("d_live", "t_d", "scanned", "lib1");
  album("e_gone", "E");  // only an errored file: owns nothing
  trackIn("e_gone", "t_e", "error", "lib1");

  using M = std::map<std::string, std::string>;
  // The owners are the same whatever libraries are asked for; only the separate output set depends
  // on them. E has no live file and Z belongs to no entity, so neither has an entry.
  const M owners{{"A", "a_music"}, {"B", "b_own"}, {"C", "c_split"}, {"D", "d_live"}};
  const std::vector<std::string> asked = {"A", "B", "C", "D", "E", "Z"};
  struct Case {
    std::vector<std::string> libraries;
    std::set<std::string> want;
  };
  // c_split counts for lib2 only, since its file in lib1 is missing. An unknown library and an
  // empty list both leave the set empty while the owners are still returned.
  const Case cases[] = {
      {{"lib1"}, {"a_music", "d_live"}},
      {{"lib2"}, {"b_own", "c_split"}},
      {{"lib1", "lib2"}, {"a_music", "b_own", "c_split", "d_live"}},
      {{"nowhere"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.libraries));
    std::set<std::string> in;
    CountedContext counted = WithQueryCounter(ctx());
    auto got = store().browse().OwnedAlbumEntityIDsByExternalIDs(counted.ctx, "mb", asked,
                                                                  c.libraries, &in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, owners);
    EXPECT_EQ(in, c.want);
    // Owners and library membership come from one statement, so passing libraries costs no extra
    // query.
    EXPECT_EQ(Count(counted.counter), 1);
  }
}

TEST_F(ContentListingTest, PlayCounts) {
  entity("e1", "music.track", "e1");
  entity("e2", "music.track", "e2");
  // Takes user_id from the existing default profile, so no second user has to be set up. If that
  // profile were absent, the SELECT would insert nothing.
  exec(
      "INSERT INTO profiles(id,user_id,name,created_at) SELECT 'kid',user_id,'Kid','t' FROM "
      "profiles WHERE id='default'");
  for (const char* t : {"start", "play", "complete", "repeat", "progress", "skip"}) play("e1", t);
  play("e1", "play", "kid");
  play("e2", "progress");
  play("e2", "skip");
  auto r = store().browse().EntityPlayCounts(ctx(), {"e1", " e2", "e1", "", "e3"});
  ASSERT_TRUE(r) << r.error().message();
  // For e1 the start, play, complete and repeat events count, which makes 4, and the play by the
  // other profile brings it to 5; progress and skip add nothing. That leaves e2 at 0 despite its
  // two events, and the unknown e3 also gets 0. The padded, repeated and blank ids add no entries
  // of their own.
  EXPECT_EQ(*r, (std::map<std::string, int64_t>{{"e1", 5}, {"e2", 0}, {"e3", 0}}));
}

// Only ids with an artwork row come back, cleaned and once each, also past
// the 500 ids of one statement.
}  // namespace
}  // namespace orvane::graph
