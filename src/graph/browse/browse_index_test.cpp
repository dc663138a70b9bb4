// Tests of the browse index: which entities have a row and what it holds,
// the triggers that keep it current, the revision counter, pausing the
// triggers inside a bulk writer's transaction, the migration and the
// background backfill.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/browse/snapshot.h"
#include "graph/browse_index_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Most tests write catalogue tables through the fixture's helpers and read hydrate_index back, so
// the triggers do the work under test. Tests that need a stale or incomplete index write
// hydrate_index directly, or write the catalogue while the triggers are dropped or suspended.
class BrowseIndexTest : public BrowseIndexFixture {
 protected:
  // The stored browse columns of a row, "|"-joined.
  std::string browseRow(const std::string& id) {
    // Comparing the whole row as one string also pins the stored form: an absent duration reads
    // "0.0", and an empty focus leaves a trailing "|".
    return one(
        "SELECT type,mode_id,title,sort_name,year,has_art,parent_ids,duration_sec,focus "
        "FROM hydrate_index WHERE id=?",
        {id});
  }
  // Serves as a write detector: the refresh ignores updated_at when it looks for changes, so a new
  // value here shows that the row was really rewritten.
  std::string updatedAt(const std::string& id) {
    return one("SELECT updated_at FROM hydrate_index WHERE id=?", {id});
  }
  int triggerCount() {
    return std::stoi(
        one("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND "
            "name LIKE 'trg_hydrate_index_%'"));
  }
  // An absent key reads as "<no row>", which the tests compare against to tell a deleted marker
  // from an empty one.
  std::string meta(const std::string& key) {
    return one("SELECT value FROM meta WHERE key=?", {key});
  }
};

// Covers how each column is derived, first for plain attributes, then for streams, relationships,
// focus and artwork. The later parts change side tables of rows that already exist, so they also
// show that the triggers on those tables refresh the owning entity.
TEST_F(BrowseIndexTest, RowsCarryTheBrowseColumns) {
  entity("artist", "music.artist", "Artist");
  musicAlbum("album", "artist", {"t1"});
  entity("genre", "music.genre", "Jazz");

  struct Case {
    const char* id;
    const char* type;
    const char* attrs;
    const char* want;  // title|year|parent_ids|duration_sec
  };
  // m1 has an empty title, so its name is used, and its text year is cast to a number. m2 has both
  // names empty and falls back to the canonical name. m3 stores an explicit duration of 0, which
  // the stream check below relies on. m4 gives the duration under its second spelling and as text.
  // t2 has an artist but no album, so its leading comma has to be trimmed.
  const Case cases[] = {
      {"m1", "movies.movie", R"({"title":"","name":"Named","year":"1999"})", "Named|1999||0.0"},
      {"m2", "movies.movie", R"({"title":"","name":""})", "m2 canonical|0||0.0"},
      {"m3", "movies.movie", R"({"title":"Titled","durationSec":0})", "Titled|0||0.0"},
      {"m4", "movies.movie", R"({"duration_sec":"95.5"})", "m4 canonical|0||95.5"},
      {"t2", "music.track", R"({"artistId":"artist"})", "t2 canonical|0|artist|0.0"},
      {"t3", "music.track", "{}", "t3 canonical|0||0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The row appears only once a file is linked, so the link comes last and the row is built with
    // all attributes already in place.
    entity(c.id, c.type, std::string(c.id) + " canonical", c.attrs);
    file(std::string("f-") + c.id, "scanned", "lib2");
    link(std::string("f-") + c.id, c.id);
    EXPECT_EQ(
        one("SELECT title,year,parent_ids,duration_sec FROM hydrate_index WHERE id=?", {c.id}),
        c.want);
  }

  // Stream durations count when no attribute gives one; 0 ms is ignored.
  exec(
      "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) VALUES"
      "('s0','f-t3',0,'audio',0),('s1','f-t3',1,'audio',183500),('s2','f-m3',0,'video',900000)");
  // Of t3's two streams the 0 ms one is filtered out, and 183500 / 1000.0 gives 183.5.
  EXPECT_EQ(one("SELECT duration_sec FROM hydrate_index WHERE id='t3'"), "183.5");
  // m3 has a 900000 ms stream, yet its attribute durationSec of 0 is a value and not an absence,
  // so the stream is never consulted.
  EXPECT_EQ(one("SELECT duration_sec FROM hydrate_index WHERE id='m3'"), "0.0");

  // A music.album carries a focus object even when it has no focus attributes; each member is then
  // null. Compare the genre below, whose focus is the empty string.
  EXPECT_EQ(browseRow("album"), "music.album|music|album|album|0|0|artist|0.0|" +
                                    std::string(R"({"g":null,"l":null,"x":null,"b":null,)"
                                                R"("k":null,"u":null})"));
  // The album comes once from the track's attributes and once from its relationships; the two
  // sources are not merged, so readers of parent_ids must accept duplicates.
  EXPECT_EQ(one("SELECT parent_ids FROM hydrate_index WHERE id='t1'"), "album,artist,album");
  // music.genre is not a content type, so it has a row with no file or relationship behind it.
  EXPECT_EQ(browseRow("genre"), "music.genre|music|Jazz|Jazz|0|0||0.0|");

  entity("t9", "music.track", "Focused",
         R"({"genres":["Jazz"],"artistGenres":["Pop"],"labels":["Blue"],"ext":{"a":1},)"
         R"("bpm":120,"audioFeatures":{"camelot":"8A"},"loudness_lufs":-9.5})");
  file("f-t9");
  link("f-t9", "t9");
  // Shows which source wins for each member. genres hides artistGenres, camelot comes from
  // audioFeatures, and bpm and loudness_lufs fall back to the top level because audioFeatures
  // lacks them. The arrays and the object stay nested JSON, not quoted text.
  EXPECT_EQ(one("SELECT focus FROM hydrate_index WHERE id='t9'"),
            R"({"g":["Jazz"],"l":["Blue"],"x":{"a":1},"b":120,"k":"8A","u":-9.5})");

  exec("INSERT INTO artwork(id,entity_id,kind,uri) VALUES('art1','album','cover','file:///c.jpg')");
  // The flag has to follow both the insert and the delete of artwork, though neither touches the
  // album entity itself.
  EXPECT_EQ(one("SELECT has_art FROM hydrate_index WHERE id='album'"), "1");
  exec("DELETE FROM artwork WHERE id='art1'");
  EXPECT_EQ(one("SELECT has_art FROM hydrate_index WHERE id='album'"), "0");
}

TEST_F(BrowseIndexTest, OnlyIndexableEntitiesHaveRows) {
  // Music: live tracks make their album and its scan-credited album artist
  // indexable; various artists never is; a merged-away album is not, while
  // the album it is mapped onto credits its artist through the edition's
  // tracks.
  entity("artist", "music.artist", "Artist");
  // The canonical name is just "x", so the artist is recognised by its name attribute, despite the
  // padding and mixed case. Its album comp keeps its row; only the artist is left out.
  entity("va", "music.artist", "x", R"({"name":"  VARIOUS Artists "})");
  entity("credited", "music.artist", "Credited");
  entity("trackonly", "music.artist", "Track Only");
  musicAlbum("album", "artist", {"t1"});
  musicAlbum("comp", "va", {"t2"});
  entity("canon", "music.album", "Canon");
  entity("edition", "music.album", "Edition");
  // From here on edition stands for canon: t3 belongs to edition, while the artist who must gain a
  // row is the one canon credits.
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
      "VALUES('edition','canon','music.album','2024-01-01T00:00:00Z')");
  rel("canon", "credited", "music.by", "album_artist", "scan");
  // trackonly is credited by the merged-away album and, further down, as a track artist. Neither
  // credit is enough for a row, so it must be missing from the expected list.
  rel("edition", "trackonly", "music.by", "album_artist", "scan");
  entity("t3", "music.track", "t3");
  file("f-t3");
  link("f-t3", "t3");
  rel("edition", "t3", "music.has_track");
  rel("t1", "trackonly", "music.by", "track_artist", "scan");

  entity("pending", "music.track", "Pending");
  // A file still waiting for its scan counts as content, while a missing one does not. The two
  // tracks are otherwise alike.
  file("f-pending", "pending");
  link("f-pending", "pending");
  entity("missing", "music.track", "Missing");
  file("f-missing", "missing");
  link("f-missing", "missing");
  // A type without a content predicate, so it needs no file.
  entity("genre", "tv.genre", "Drama");

  // Films: an extra alone does not count.
  entity("film", "movies.movie", "Film");
  file("f-film", "scanned", "lib2");
  link("f-film", "film", "extra:trailer");
  entity("film2", "movies.movie", "Film 2");
  file("f-film2", "scanned", "lib2");
  link("f-film2", "film2", "primary");

  // Absent are va, trackonly, edition, canon, missing and film, each for a different reason set up
  // above. canon is absent although its credit already gave credited a row.
  EXPECT_THAT(indexIDs(), ElementsAre("album", "artist", "comp", "credited", "film2", "genre",
                                      "pending", "t1", "t2", "t3"));

  // The canonical album needs a live track of its own.
  rel("canon", "t1", "music.has_track");
  EXPECT_TRUE(hasRow("canon"));
}

// Content sits two relationships below the show, so one link row has to refresh three entities.
// The test then grows the chain and empties it.
TEST_F(BrowseIndexTest, EpisodeFileIndexesItsSeasonAndShowInTheSameTransaction) {
  entity("show", "tv.show", "Show");
  entity("season", "tv.season", "Season 1");
  entity("ep", "tv.episode", "Pilot");
  rel("season", "show", "tv.in_show");
  rel("ep", "season", "tv.in_season");
  file("f-ep", "scanned", "lib2");
  // The file exists and is scanned but is linked to nothing, so none of the three has content yet.
  EXPECT_THAT(indexIDs(), IsEmpty());

  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  // Mind the two return styles: Exec and Begin return a result that is true on success, while
  // Query and Commit return an error that is true on failure. Hence ASSERT_TRUE here and
  // ASSERT_FALSE below.
  ASSERT_TRUE(tx->Exec(ctx(), "INSERT INTO file_entities(file_id,entity_id) VALUES('f-ep','ep')"));
  std::vector<std::string> inTx;
  ASSERT_FALSE(tx->Query(ctx(), "SELECT id||':'||parent_ids FROM hydrate_index ORDER BY id", {},
                         [&](const sql::Row& r) {
                           inTx.push_back(r.Text(0));
                           return base::Error();
                         }));
  // Read through the open transaction, so the rows must be there before the commit. The episode's
  // parent is its show, found by way of the season, and not the season itself.
  EXPECT_THAT(inTx, ElementsAre("ep:show", "season:show", "show:"));
  ASSERT_FALSE(tx->Commit());

  // A second show for the season reaches the episode's parents.
  entity("show2", "tv.show", "Show 2");
  rel("season", "show2", "tv.in_show");
  // GROUP_CONCAT promises no order, so the list is split and sorted before it is compared.
  auto parents = splitHydrateIDs(one("SELECT parent_ids FROM hydrate_index WHERE id='ep'"));
  std::sort(parents.begin(), parents.end());
  EXPECT_THAT(parents, ElementsAre("show", "show2"));

  // The file going missing empties the chain again.
  exec("UPDATE files SET scan_status='missing' WHERE id='f-ep'");
  // A change of scan status alone must reach all three rows, as the link and the relationships are
  // still in place.
  EXPECT_THAT(indexIDs(), IsEmpty());
}

// Follows one catalogue through losing and regaining content in different tables. Each step starts
// from the state the previous one left, so steps cannot be reordered or removed on their own.
TEST_F(BrowseIndexTest, MissingTrackFileRemovesTrackAlbumAndUncreditedArtist) {
  entity("a1", "music.artist", "One");
  entity("a2", "music.artist", "Two");
  // a1 has a single album, while a2 has two. When one album of each loses its track, a1 must go
  // and a2 must stay because of other.
  musicAlbum("solo", "a1", {"s1"});
  musicAlbum("shared", "a2", {"x1"});
  musicAlbum("other", "a2", {"x2"});
  ASSERT_THAT(indexIDs(), ElementsAre("a1", "a2", "other", "s1", "shared", "solo", "x1", "x2"));

  // One statement changes two files, so each affected row has to be handled, not just the first.
  exec("UPDATE files SET scan_status='missing' WHERE id IN ('f-s1','f-x1')");
  EXPECT_THAT(indexIDs(), ElementsAre("a2", "other", "x2"));

  // Back again, and then the link itself goes.
  exec("UPDATE files SET scan_status='scanned' WHERE id='f-s1'");
  // Only f-s1 came back. shared and x1 stay out, since f-x1 is still missing.
  EXPECT_THAT(indexIDs(), ElementsAre("a1", "a2", "other", "s1", "solo", "x2"));
  exec("DELETE FROM file_entities WHERE file_id='f-s1'");
  EXPECT_THAT(indexIDs(), ElementsAre("a2", "other", "x2"));

  // Removing the track from its album drops the album and its artist; an
  // edit of the album's artist credit moves parent_ids and the artist rows.
  exec("DELETE FROM relationships WHERE rel_type='music.has_track' AND from_entity_id='other'");
  // x2 keeps its row because its own file link is untouched; the track does not need an album. a2
  // now has no album with a live track left.
  EXPECT_THAT(indexIDs(), ElementsAre("x2"));
  // solo has no live track at this moment, so this update gives it no row. The moved credit
  // becomes visible when s1 is linked again below.
  exec(
      "UPDATE relationships SET from_entity_id='solo' WHERE from_entity_id='other' AND "
      "rel_type='music.by'");
  link("f-s1", "s1");
  auto parents = splitHydrateIDs(one("SELECT parent_ids FROM hydrate_index WHERE id='solo'"));
  std::sort(parents.begin(), parents.end());
  EXPECT_THAT(parents, ElementsAre("a1", "a2"));
  EXPECT_THAT(indexIDs(), ElementsAre("a1", "a2", "s1", "solo", "x2"));

  // Deleting an entity removes its row (and cascades refresh the rest).
  exec("DELETE FROM entities WHERE id='s1'");
  // solo loses its only track with s1, and a1 and a2 lose the one album that still supported them.
  EXPECT_THAT(indexIDs(), ElementsAre("x2"));
}

// Separates three outcomes of an entity update: nothing is written, the row is written, or the row
// is written and the revision moves. updated_at shows the first two apart and the revision counter
// shows the third.
TEST_F(BrowseIndexTest, EntityUpdatesWriteOnlyWhenBrowseColumnsChange) {
  entity("m", "movies.movie", "Film");
  file("f-m", "scanned", "lib2");
  link("f-m", "m");
  // A value the refresh would never produce, so any rewrite of the row replaces it.
  exec("UPDATE hydrate_index SET updated_at='old' WHERE id='m'");
  const int64_t rev = revision();

  // Only the description: no trigger fires.
  exec("UPDATE entities SET description='words' WHERE id='m'");
  // Only updated_at: the trigger fires but the row is unchanged.
  exec("UPDATE entities SET updated_at='2025-01-01T00:00:00Z' WHERE id='m'");
  // Still "old" after both updates: the upsert compares the data columns only and skips a row in
  // which none differs.
  EXPECT_EQ(updatedAt("m"), "old");
  // Focus alone changes the row but not the revision.
  exec("UPDATE entities SET attrs='{\"genres\":[\"Noir\"]}' WHERE id='m'");
  // The rewritten row takes the time the entity was given two statements earlier, not the current
  // time.
  EXPECT_EQ(updatedAt("m"), "2025-01-01T00:00:00Z");
  // Focus is not part of what moves the revision, so clients that follow the revision do not see
  // this change.
  EXPECT_EQ(revision(), rev);

  exec("UPDATE entities SET sort_name='Film, The' WHERE id='m'");
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(one("SELECT sort_name FROM hydrate_index WHERE id='m'"), "Film, The");

  // Refreshing unchanged entities writes nothing.
  ASSERT_FALSE(BrowseIndexTestPeer::refreshIDs(store(), ctx(), {"m"}, kHydrateUpdatedAtNow, true));
  ASSERT_FALSE(BrowseIndexTestPeer::refreshIDs(store(), ctx(), {}, "", false));
  EXPECT_EQ(updatedAt("m"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(revision(), rev + 1);
}

// The statements write hydrate_index directly, which leaves the catalogue out of it and tests only
// the rule that turns row changes into revision steps.
TEST_F(BrowseIndexTest, RevisionMovesOnlyForVisibleChangesOfSnapshotTypes) {
  struct Step {
    const char* what;
    const char* statement;
    int64_t bump;
  };
  // The steps run in order on the same two rows. g1 leaves the snapshot types and later returns;
  // in between, its title changes without moving the revision. Leaving and returning each count
  // once, since the row is visible on one side of the change.
  const Step steps[] = {
      {"snapshot type inserted",
       "INSERT INTO hydrate_index(id,type,title,updated_at) "
       "VALUES('g1','games.game','G','t')",
       1},
      {"other type inserted",
       "INSERT INTO hydrate_index(id,type,title,updated_at) "
       "VALUES('p1','tv.episode','E','t')",
       0},
      {"title changed", "UPDATE hydrate_index SET title='G2' WHERE id='g1'", 1},
      {"same title written", "UPDATE hydrate_index SET title='G2' WHERE id='g1'", 0},
      {"focus changed", "UPDATE hydrate_index SET focus='{}' WHERE id='g1'", 0},
      {"updated_at changed", "UPDATE hydrate_index SET updated_at='u' WHERE id='g1'", 0},
      {"hidden_version changed", "UPDATE hydrate_index SET hidden_version=1 WHERE id='g1'", 1},
      {"type left the snapshot", "UPDATE hydrate_index SET type='games.platform' WHERE id='g1'", 1},
      {"other type changed", "UPDATE hydrate_index SET title='X' WHERE id IN ('g1','p1')", 0},
      {"other type deleted", "DELETE FROM hydrate_index WHERE id='p1'", 0},
      {"type came back", "UPDATE hydrate_index SET type='games.game' WHERE id='g1'", 1},
      {"snapshot type deleted", "DELETE FROM hydrate_index WHERE id='g1'", 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int64_t before = revision();
    exec(s.statement);
    // A relative check, so a wrong step is reported once under its own trace and does not disturb
    // the steps after it.
    EXPECT_EQ(revision(), before + s.bump);
  }

  // The revision survives a restart, which recreates its triggers.
  const int64_t before = revision();
  // Reopening may install triggers but must neither reset the counter nor count as a change.
  reopen();
  EXPECT_EQ(revision(), before);
}

// Two things decide the flag: membership in a version set, and the setting. The set is built first
// and the setting is then stepped through its accepted and rejected spellings.
TEST_F(BrowseIndexTest, SettingDecidesWhetherNonPrimaryMembersAreHidden) {
  entity("artist", "music.artist", "Artist");
  musicAlbum("a1", "artist", {"t1"});
  musicAlbum("a2", "artist", {"t2"});
  // The set's primary member is m1, which is a1, so only a2 can be hidden. Were the primary entity
  // itself hidden, the whole set would vanish from view.
  exec(
      "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
      "updated_at) VALUES('vs','album','m1','auto','t','t')");
  exec(
      "INSERT INTO version_set_members(id,set_id,entity_id,provenance,added_at) VALUES"
      "('m1','vs','a1','auto','t'),('m2','vs','a2','auto','t')");
  // Migration recomputes the flag.
  ASSERT_FALSE(BrowseIndexTestPeer::migrate(store()));
  auto hidden = [&] {
    return rows("SELECT id FROM hydrate_index WHERE hidden_version=1 ORDER BY id");
  };
  EXPECT_THAT(hidden(), ElementsAre("a2"));

  struct Step {
    const char* statement;
    bool a2Hidden;
  };
  // 'Yes' and 'ENABLED' count as on after lower-casing. ' yes' counts as off because the value is
  // not trimmed, and deleting the setting also means off. The last step writes 'off' while the
  // setting is already absent, so nothing changes.
  const Step steps[] = {
      {"INSERT INTO settings(key,value,updated_at) VALUES('show_hidden_tracks_albums','Yes','t')",
       false},
      {"UPDATE settings SET value=' yes' WHERE key='show_hidden_tracks_albums'", true},
      {"UPDATE settings SET value='ENABLED' WHERE key='show_hidden_tracks_albums'", false},
      {"DELETE FROM settings WHERE key='show_hidden_tracks_albums'", true},
      {"INSERT INTO settings(key,value,updated_at) VALUES('show_hidden_tracks_albums','off','t')",
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.statement);
    const int64_t before = revision();
    // Taken before the statement runs, because the expected revision depends on whether the flag
    // flips and not on the new value alone.
    const bool wasHidden = !hidden().empty();
    exec(s.statement);
    EXPECT_EQ(!hidden().empty(), s.a2Hidden);
    // a2 is the one row that changes, so a flip costs exactly one step: true to false in the first
    // step gives 1, true to true in the last gives 0.
    EXPECT_EQ(revision(), before + (wasHidden != s.a2Hidden ? 1 : 0));
  }
}

// Walks through the contract for a bulk writer: set the marker, write, refresh what was touched,
// remove the marker, commit, all in one transaction.
TEST_F(BrowseIndexTest, SuspensionMarkerPausesTriggersUntilTheWriterRefreshes) {
  entity("artist", "music.artist", "Artist");
  const int64_t rev = revision();
  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    // The guard on each index trigger looks for exactly this key with the value '1'; another value
    // would leave the triggers running.
    ASSERT_TRUE(tx->Exec(ctx(), "INSERT OR REPLACE INTO meta(key,value) VALUES(?, '1')",
                         {std::string(kHydrateIndexSuspendedKey)}));
    const char* const writes[] = {
        "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) VALUES "
        "('album','music.album','Album','music','t','t'),"
        "('t1','music.track','One','music','t','t'),('t2','music.track','Two','music','t','t')",
        "INSERT INTO files(id,library_id,uri,path,scan_status) VALUES "
        "('f1','lib1','u1','p1','scanned'),('f2','lib1','u2','p2','scanned')",
        "INSERT INTO file_entities(file_id,entity_id) VALUES('f1','t1'),('f2','t2')",
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES('r1','album','t1','music.has_track','','scan','t'),"
        "('r2','album','t2','music.has_track','','scan','t'),"
        "('r3','album','artist','music.by','album_artist','scan','t')",
    };
    for (const char* w : writes) ASSERT_TRUE(tx->Exec(ctx(), w)) << w;
    int64_t rowsInTx = -1;
    ASSERT_FALSE(
        tx->QueryRow(ctx(), "SELECT COUNT(*) FROM hydrate_index", {}, [&](const sql::Row& r) {
          rowsInTx = r.Int(0);
          return base::Error();
        }));
    // All the content for an album, an artist and two tracks is in place, yet no row exists, so
    // the triggers really stood still.
    EXPECT_EQ(rowsInTx, 0);

    // The writer's own refresh: the touched tracks reach their album and
    // its artist through the track roots.
    ASSERT_FALSE(BrowseIndex::refreshHydrateIndexScanImpactTx(ctx(), *tx, {" t1", "t2", "t1", ""},
                                                              {"t1", "t2"}, {}, {}));
    // The marker has to go in the same transaction. If it were committed, the triggers would stay
    // paused for later writers and the index would fall behind.
    ASSERT_TRUE(
        tx->Exec(ctx(), "DELETE FROM meta WHERE key=?", {std::string(kHydrateIndexSuspendedKey)}));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_THAT(indexIDs(), ElementsAre("album", "artist", "t1", "t2"));
  // Four rows of snapshot types were inserted, one step each. The refresh ran while the marker was
  // still set, so the revision counter is not subject to the suspension.
  EXPECT_EQ(revision(), rev + 4);
  EXPECT_EQ(meta(std::string(kHydrateIndexSuspendedKey)), "<no row>");
  // The triggers run again after the commit.
  exec("UPDATE files SET scan_status='missing' WHERE id IN ('f1','f2')");
  EXPECT_THAT(indexIDs(), IsEmpty());
}

// The other way to bypass the triggers: drop them and create them again inside one transaction, so
// that nobody outside sees the catalogue without them.
TEST_F(BrowseIndexTest, DroppedTriggersAreRestoredBeforeCommit) {
  entity("artist", "music.artist", "Artist");
  ASSERT_EQ(triggerCount(), 20);
  {
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
    ASSERT_TRUE(tx->Exec(ctx(),
                         "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,"
                         "updated_at) VALUES('genre','music.genre','Jazz','music','t','t')"));
    // Other connections still see every trigger until the commit.
    EXPECT_EQ(triggerCount(), 20);
    ASSERT_FALSE(BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), *tx));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(triggerCount(), 20);
  // Restoring the triggers does not make up for what they missed. A writer that drops them has to
  // refresh its own entities, which this test leaves out.
  EXPECT_FALSE(hasRow("genre"));  // written while the triggers were gone
  entity("genre2", "music.genre", "Blues");
  EXPECT_TRUE(hasRow("genre2"));

  // A rolled-back drop leaves the triggers in place.
  {
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
    // SQLite makes schema changes part of the transaction, so a rollback also brings dropped
    // triggers back and an aborted writer needs no restore call.
    ASSERT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(triggerCount(), 20);
}

TEST_F(BrowseIndexTest, ScanImpactRefreshCoversEveryChunkAndItsRelatedRows) {
  // 1,200 touched tracks on 12 albums, written with the triggers dropped;
  // only the tracks are passed, the albums are reached through the roots.
  auto tx = db().Begin(ctx(), true);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
  // ASSERT_TRUE returns from the lambda only, so a failed statement is reported with its text and
  // error but the loop below carries on.
  auto run = [&](std::string_view q, const sql::Args& args) {
    auto res = tx->Exec(ctx(), q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  };
  run("INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
      "VALUES('artist','music.artist','Artist','music','t','t')",
      {});
  std::vector<std::string> touched;
  std::set<std::string> tracks;
  for (int a = 0; a < 12; ++a) {
    const std::string album = "album" + std::to_string(a);
    run("INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
        "VALUES(?,'music.album',?,'music','t','t')",
        {album, album});
    // The artist hangs on the albums, and the albums on the tracks. Its row therefore depends on
    // the refresh following two steps from the tracks passed in.
    run("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES(?,?,'artist','music.by','album_artist','scan','t')",
        {album + "-by", album});
    for (int t = 0; t < 100; ++t) {
      const std::string track = album + "-t" + std::to_string(t);
      run("INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
          "VALUES(?,'music.track',?,'music','t','t')",
          {track, track});
      run("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES(?,'lib1',?,?,'scanned')",
          {"f-" + track, "u-" + track, "p-" + track});
      run("INSERT INTO file_entities(file_id,entity_id) VALUES(?,?)", {"f-" + track, track});
      run("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
          "created_at) VALUES(?,?,?,'music.has_track','','scan','t')",
          {track + "-ht", album, track});
      // Each track is collected twice: as a subject, whose own row is refreshed, and as a track
      // root, from which related rows are found.
      touched.push_back(track);
      tracks.insert(track);
    }
  }
  // A stale row for an entity that lost its content is pruned.
  run("INSERT INTO hydrate_index(id,type,title,updated_at) VALUES('artist-x','music.artist',"
      "'x','t')",
      {});
  run("INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
      "VALUES('artist-x','music.artist','X','music','t','t')",
      {});
  touched.push_back("artist-x");
  std::sort(touched.begin(), touched.end());
  // The album and season roots stay empty, so the twelve albums can only be found through the
  // tracks.
  ASSERT_FALSE(BrowseIndex::refreshHydrateIndexScanImpactTx(ctx(), *tx, touched, tracks, {}, {}));
  ASSERT_FALSE(BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), *tx));
  ASSERT_FALSE(tx->Commit());

  // Full counts rather than samples: a chunk that was skipped or cut short would leave the total
  // below 1200.
  EXPECT_EQ(one("SELECT COUNT(*) FROM hydrate_index WHERE type='music.track'"), "1200");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hydrate_index WHERE type='music.album'"), "12");
  EXPECT_TRUE(hasRow("artist"));
  EXPECT_FALSE(hasRow("artist-x"));
  // Asks the database itself whether the index is complete, which catches a missing or leftover
  // row the counts above do not name.
  auto ready = BrowseIndexTestPeer::readyFromDB(store(), ctx());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

// Only the season is passed, as subject and as root. Its neighbours lie in both directions: the
// show above it and the episode below, which holds the actual file.
TEST_F(BrowseIndexTest, SeasonRootsRefreshTheirShowAndEpisodes) {
  entity("show", "tv.show", "Show");
  entity("season", "tv.season", "S1");
  entity("ep", "tv.episode", "E1");
  file("f-ep", "scanned", "lib2");
  auto tx = db().Begin(ctx(), true);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
  for (const char* w : {
           "INSERT INTO file_entities(file_id,entity_id) VALUES('f-ep','ep')",
           "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
           "created_at) VALUES('r1','ep','season','tv.in_season','','scan','t'),"
           "('r2','season','show','tv.in_show','','scan','t')",
       }) {
    // The statements run with the triggers dropped, so none of the three rows exists until the
    // refresh.
    ASSERT_TRUE(tx->Exec(ctx(), w)) << w;
  }
  ASSERT_FALSE(
      BrowseIndex::refreshHydrateIndexScanImpactTx(ctx(), *tx, {"season"}, {}, {}, {"season"}));
  ASSERT_FALSE(BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), *tx));
  ASSERT_FALSE(tx->Commit());
  // The season has content only through its episode, and the show only through the season, so all
  // three rows need the refresh to see the finished relationships.
  EXPECT_THAT(rows("SELECT id||':'||parent_ids FROM hydrate_index ORDER BY id"),
              ElementsAre("ep:show", "season:show", "show:"));
}

TEST_F(BrowseIndexTest, MusicRebuildRewritesMusicRowsOnly) {
  entity("artist", "music.artist", "Artist");
  musicAlbum("album", "artist", {"t1"});
  entity("film", "movies.movie", "Film");
  file("f-film", "scanned", "lib2");
  link("f-film", "film");
  // Damages one music row and one film row in the same way. What remains of the two afterwards
  // shows how far the rebuild reached.
  exec("UPDATE hydrate_index SET title='stale' WHERE id IN ('film','t1')");
  // There is no entity behind this row, so the statement that prunes by entity could not remove
  // it; the rebuild has to clear such rows too.
  exec("INSERT INTO hydrate_index(id,type,title,updated_at) VALUES('gone','music.track','g','t')");

  ASSERT_FALSE(store().RunExclusiveWriteTx(ctx(), [&](sql::Tx& tx) {
    if (base::Error e = BrowseIndex::dropHydrateIndexTriggersTx(ctx(), tx)) return e;
    // The only music file goes missing while no trigger is there to notice, so the disappearance
    // of the track, album and artist is the rebuild's own work.
    auto res = tx.Exec(ctx(), "UPDATE files SET scan_status='missing' WHERE id='f-t1'");
    if (!res) return res.error();
    if (base::Error e = BrowseIndex::rebuildMusicHydrateIndexTx(ctx(), tx)) return e;
    return BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), tx);
  }));
  EXPECT_THAT(indexIDs(), ElementsAre("film"));
  // The damaged title is still there, so the rebuild neither repaired nor replaced rows outside
  // music.
  EXPECT_EQ(one("SELECT title FROM hydrate_index WHERE id='film'"), "stale");
}

// Covers when the triggers are left alone and when they are installed again, and that a new
// installation also withdraws the claim that the index is complete.
TEST_F(BrowseIndexTest, TriggerInstallFollowsTheStoredVersion) {
  auto triggerText = [&] {
    // Names and bodies of all triggers as one string, sorted by name so that the order of creation
    // does not matter. Any added, lost or altered trigger changes it.
    return one(
        "SELECT group_concat(name||sql, '') FROM (SELECT name, sql FROM sqlite_master "
        "WHERE type='trigger' ORDER BY name)");
  };
  const std::string installed = triggerText();
  entity("genre", "music.genre", "Jazz");

  // Version 12 with every trigger: a start changes nothing.
  ASSERT_EQ(meta(std::string(kHydrateIndexReadyKey)), "12");
  reopen();
  EXPECT_EQ(meta(std::string(kHydrateIndexReadyKey)), "12");
  EXPECT_TRUE(BrowseIndexTestPeer::ready(store()).load());
  EXPECT_EQ(triggerText(), installed);

  struct Case {
    const char* what;
    std::vector<std::string> setup;
  };
  // In the first case the stored version is still current, so the version alone cannot decide; the
  // triggers must be looked at too. In the second case all names exist but one body is a stub, so
  // existing triggers have to be replaced and not merely completed.
  const Case cases[] = {
      {"a trigger is missing", {"DROP TRIGGER trg_hydrate_index_artwork_ai"}},
      {"an older version",
       {"UPDATE meta SET value='11' WHERE key='hydrate_index_trigger_version'",
        "DROP TRIGGER trg_hydrate_index_entities_ai",
        "CREATE TRIGGER trg_hydrate_index_entities_ai AFTER INSERT ON entities BEGIN SELECT 1; "
        "END"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& q : c.setup) exec(q);
    // Stands for the writes that were missed while the triggers were wrong: genre still exists but
    // has no row.
    exec("DELETE FROM hydrate_index");
    // The migration reinstalls the set and the index has to be proven
    // complete again.
    ASSERT_FALSE(BrowseIndexTestPeer::migrate(store()));
    // Compares text and not just the count, so the stub from the second case may not survive.
    EXPECT_EQ(triggerText(), installed);
    EXPECT_EQ(meta(std::string(kHydrateIndexTriggerVersionKey)), "12");
    // The marker must be gone, or the next start would trust an index that has just been emptied.
    EXPECT_EQ(meta(std::string(kHydrateIndexReadyKey)), "<no row>");
    EXPECT_FALSE(BrowseIndexTestPeer::ready(store()).load());

    BrowseIndexTestPeer::startBackfill(store());
    waitForBackfill();
    EXPECT_TRUE(BrowseIndexTestPeer::ready(store()).load());
    EXPECT_EQ(meta(std::string(kHydrateIndexReadyKey)), "12");
    // The row returns through the backfill, since nothing has touched the entity since it was
    // written.
    EXPECT_TRUE(hasRow("genre"));
  }
}

// The guard is added by editing the text of the statement, so the cases aim at where the condition
// is found and how it is combined.
TEST_F(BrowseIndexTest, GuardWrapsTheTriggerCondition) {
  const std::string guard =
      "NOT EXISTS (\n  SELECT 1 FROM meta\n   WHERE key='hydrate_index_triggers_suspended' AND "
      "value='1'\n)";
  struct Case {
    std::string in;
    std::string want;
  };
  // An existing condition is parenthesised, so an OR inside it cannot escape the guard. In the
  // third case WHEN stands only in the body and must not be taken for the trigger's own condition.
  // Text without BEGIN comes back unchanged.
  const Case cases[] = {
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END",
       "CREATE TRIGGER t AFTER INSERT ON x WHEN " + guard + " BEGIN SELECT 1; END"},
      {"CREATE TRIGGER t AFTER INSERT ON x WHEN NEW.a=1 BEGIN SELECT 1; END",
       "CREATE TRIGGER t AFTER INSERT ON x WHEN (" + guard + ") AND (NEW.a=1) BEGIN SELECT 1; END"},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT CASE WHEN 1 THEN 2 END; END",
       "CREATE TRIGGER t AFTER INSERT ON x WHEN " + guard +
           " BEGIN SELECT CASE WHEN 1 THEN 2 END; END"},
      {"no begin here", "no begin here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(guardHydrateIndexTriggerStatement(c.in), c.want);
  }
  ASSERT_EQ(hydrateIndexTriggerStatements().size(), 20u);
  // A trigger added to the list without the guard would keep writing rows during a suspended bulk
  // write, so each statement is checked.
  for (const auto& statement : hydrateIndexTriggerStatements()) {
    EXPECT_NE(statement.find(guard), std::string::npos) << statement.substr(0, 80);
  }
}

TEST_F(BrowseIndexTest, IdentifierArraysEscapeOnlyWhatJSONNeeds) {
  EXPECT_EQ(hydrateIndexIDArrayJSON({}), "[]");
  EXPECT_EQ(hydrateIndexIDArrayJSON({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(hydrateIndexIDArrayJSON({"q\"b\\s\n\x01"}), R"(["q\"b\\s\u000a\u0001"])");
  // Bytes from 0x80 up pass unchanged, valid UTF-8 or not.
  EXPECT_EQ(hydrateIndexIDArrayJSON({"\xc3\xa9\xff"}), "[\"\xc3\xa9\xff\"]");
}

TEST_F(BrowseIndexTest, ScanImpactRefreshFindsIdentifiersOfAnyText) {
  // Each identifier must read back from its JSON array unchanged, or its
  // row is never written.
  const std::vector<std::string> ids = {
      "plain",       "with \"quotes\"", "back\\slash", "tab\tand\nnewline",
      "caf\xc3\xa9", "bad\xff utf8",    "<html>&amp;", "[\"array\"]",
  };
  auto tx = db().Begin(ctx(), true);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
  for (const auto& id : ids) {
    // ?1 stands twice, so the one bound argument serves as both identifier and name.
    auto res = tx->Exec(ctx(),
                        "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,"
                        "updated_at) VALUES(?1,'music.genre',?1,'music','t','t')",
                        {id});
    ASSERT_TRUE(res) << id << ": " << res.error().message();
  }
  // A music.genre needs no content, so a missing row below can only mean that its identifier did
  // not match after the trip through JSON.
  ASSERT_FALSE(BrowseIndex::refreshHydrateIndexScanImpactTx(ctx(), *tx, ids, {}, {}, {}));
  ASSERT_FALSE(BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), *tx));
  ASSERT_FALSE(tx->Commit());
  for (const auto& id : ids) EXPECT_TRUE(hasRow(id)) << id;
}

// --- migration and backfill ---

class BackfillTest : public BrowseIndexTest {
 protected:
  // Entities written while the triggers are gone, so the index lacks them;
  // the index is then marked not ready as after a first start.
  void writeUnindexedCatalogue(int genres) {
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(BrowseIndex::dropHydrateIndexTriggersTx(ctx(), *tx));
    for (int i = 0; i < genres; ++i) {
      char id[16];
      // Padding to five digits makes text order equal numeric order.
      snprintf(id, sizeof id, "g%05d", i);
      ASSERT_TRUE(tx->Exec(ctx(),
                           "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,"
                           "updated_at) VALUES(?,'music.genre',?,'music','t','t')",
                           {id, id}));
    }
    // A leftover row without an entity. It lets the tests tell a backfill that also cleans up from
    // one that merely adds rows.
    ASSERT_TRUE(tx->Exec(ctx(),
                         "INSERT INTO hydrate_index(id,type,title,updated_at) "
                         "VALUES('ghost','music.album','Ghost','t')"));
    // Only the stored marker is removed here. The running store's ready flag is separate, so tests
    // that do not reopen the store set it to false themselves.
    ASSERT_TRUE(
        tx->Exec(ctx(), "DELETE FROM meta WHERE key=?", {std::string(kHydrateIndexReadyKey)}));
    ASSERT_FALSE(BrowseIndex::restoreHydrateIndexTriggersTx(ctx(), *tx));
    ASSERT_FALSE(tx->Commit());
  }
};

TEST_F(BackfillTest, NewTableOverExistingEntitiesIsNotReadyUntilTheBackfill) {
  // An entity in a catalogue whose browse index is new: the migration
  // cannot call the index complete.
  waitForBackfill();
  // The store is closed and released before a plain connection changes the schema, so no task or
  // open statement of the store is in the way.
  ASSERT_FALSE(store().Close());
  store_.reset();
  {
    sql::ConnOptions opts;
    opts.filename = path();
    auto conn = sql::Conn::Open(opts);
    ASSERT_TRUE(conn);
    // The order matters: the triggers on entities write to hydrate_index, so inserting after the
    // DROP would fail on the missing table. The row they write here disappears with the table.
    // Removing the markers makes the next start look like the first.
    ASSERT_FALSE((*conn)->ExecScript(
        ctx(),
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES('genre','music.genre','Jazz','t','t');"
        "DROP TABLE hydrate_index; DELETE FROM meta WHERE key LIKE 'hydrate_index_%';"));
  }
  open();
  waitForBackfill();
  EXPECT_TRUE(BrowseIndexTestPeer::ready(store()).load());
  EXPECT_TRUE(hasRow("genre"));
}

TEST_F(BackfillTest, FillsEveryBatchPrunesStaleRowsAndMarksReady) {
  // 1234 genres plus the ghost row, so the exact count below fails both when a batch is lost and
  // when the ghost survives.
  writeUnindexedCatalogue(1234);
  reopen();
  waitForBackfill();
  EXPECT_TRUE(BrowseIndexTestPeer::ready(store()).load());
  EXPECT_EQ(meta(std::string(kHydrateIndexReadyKey)), "12");
  EXPECT_EQ(one("SELECT COUNT(*) FROM hydrate_index"), "1234");
  EXPECT_FALSE(hasRow("ghost"));
  // Backfilled rows carry the entity's own time.
  EXPECT_EQ(one("SELECT DISTINCT updated_at FROM hydrate_index"), "t");

  auto status = store().browse().HydrateIndexStatus(ctx());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (HydrateIndexCounts{.rows = 1234, .total = 1234, .ready = true}));

  // The next start reads the marker and starts nothing.
  reopen();
  // Checked without waiting: the flag must already be set when the store has opened.
  EXPECT_TRUE(BrowseIndexTestPeer::ready(store()).load());
  EXPECT_FALSE(BrowseIndexTestPeer::backfillActive(store()).load());
}

// Holds the backfill at its start to look at the status in between, then lets it go and looks
// again.
TEST_F(BackfillTest, StatusBeforeReadyReportsRowsWithoutTotal) {
  writeUnindexedCatalogue(10);
  auto& ready = BrowseIndexTestPeer::ready(store());
  // The helper deleted the stored marker only; without this the running store would still regard
  // its index as complete.
  ready.store(false);
  {
    // With the writer lock held the backfill that the status starts cannot
    // get past its first prune step.
    std::unique_lock<WriterLock> hold(BrowseIndexTestPeer::writerLock(store()));
    // The status call must return although the test holds the writer lock, so it may read and
    // start the task but not wait for it.
    auto status = store().browse().HydrateIndexStatus(ctx());
    ASSERT_TRUE(status) << status.error().message();
    // The one row is the ghost, since the ten genres are still unindexed. total stays 0 because it
    // is reported only once the index is ready.
    EXPECT_EQ(*status, (HydrateIndexCounts{.rows = 1, .total = 0, .ready = false}));
    EXPECT_TRUE(BrowseIndexTestPeer::backfillActive(store()).load());
    // A second request does not start a second task.
    auto again = store().browse().HydrateIndexStatus(ctx());
    ASSERT_TRUE(again);
  }
  // Must come after the inner scope has released the lock; waiting inside it would never end.
  waitForBackfill();
  auto status = store().browse().HydrateIndexStatus(ctx());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (HydrateIndexCounts{.rows = 10, .total = 10, .ready = true}));
}

TEST_F(BackfillTest, CloseDuringTheBackfillWaitsAndLeavesTheIndexNotReady) {
  writeUnindexedCatalogue(600);
  std::vector<std::string> logged;
  std::mutex logMu;
  // The sink can be called from the backfill or the closing thread, so the list is guarded by a
  // mutex.
  base::SetLogSinkForTest([&](std::string_view line) {
    // Close reports the writer lock's figures; the backfill logs nothing.
    if (line.find(" writer lock: ") != std::string_view::npos) return;
    std::lock_guard<std::mutex> l(logMu);
    logged.emplace_back(line);
  });
  BrowseIndexTestPeer::ready(store()).store(false);

  // Keeps the task from finishing early, so that Close surely meets a backfill that is still
  // active.
  std::unique_lock<WriterLock> hold(BrowseIndexTestPeer::writerLock(store()));
  BrowseIndexTestPeer::startBackfill(store());
  ASSERT_TRUE(BrowseIndexTestPeer::backfillActive(store()).load());
  base::Error closeErr;
  // Close waits for the task and the task waits for the lock held here, so calling it on this
  // thread would deadlock.
  std::thread closer([&] { closeErr = store().Close(); });
  while (!BrowseIndexTestPeer::closed(store())) std::this_thread::yield();
  // Close has cancelled the task; let it reach the database and stop there.
  hold.unlock();
  // Only after the join may closeErr be read, as the other thread writes it.
  closer.join();
  // The sink refers to local variables, so it must be removed before they go out of scope.
  base::SetLogSinkForTest(nullptr);

  EXPECT_FALSE(closeErr);
  EXPECT_FALSE(BrowseIndexTestPeer::backfillActive(store()).load());
  EXPECT_FALSE(BrowseIndexTestPeer::ready(store()).load());
  // Being cancelled by Close is an ordinary end for the task, so it must not appear as an error in
  // the log.
  EXPECT_THAT(logged, IsEmpty());
  // Nothing starts on a closed store.
  BrowseIndexTestPeer::startBackfill(store());
  EXPECT_FALSE(BrowseIndexTestPeer::backfillActive(store()).load());

  // The next start begins a new pass and completes it.
  store_.reset();
  open();
  waitForBackfill();
  EXPECT_EQ(meta(std::string(kHydrateIndexReadyKey)), "12");
  // The complete count shows that the interrupted pass left nothing behind that makes the new one
  // skip entities; the ghost is gone as well.
  EXPECT_EQ(one("SELECT COUNT(*) FROM hydrate_index"), "600");
}

// The two defects are tested one after the other, each alone, so that neither can hide a check
// that misses the other.
TEST_F(BackfillTest, CompletenessCheckFindsMissingAndStaleRows) {
  exec("INSERT INTO hydrate_index(id,type,title,updated_at) VALUES('ghost','music.genre','g','t')");
  auto ready = BrowseIndexTestPeer::readyFromDB(store(), ctx());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  // Without this the index would still be stale, and the second result would be false whether or
  // not missing rows are detected.
  exec("DELETE FROM hydrate_index WHERE id='ghost'");
  entity("genre", "music.genre", "Jazz");
  // The trigger has just written the row, so it is deleted by hand to leave an entity without one.
  exec("DELETE FROM hydrate_index WHERE id='genre'");
  ready = BrowseIndexTestPeer::readyFromDB(store(), ctx());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
}

}  // namespace
}  // namespace orvane::graph
