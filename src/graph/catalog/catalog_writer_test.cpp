// The catalogue writer's answers that its two callers build on: what a file
// upsert did, whether a link is new, and which identifier values carry a
// claim. The rules of the writes themselves are tested through the store
// (files_test.cpp, entities_test.cpp, external_ids_test.cpp) and the scan
// writer (scan_writer_test.cpp).
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Calls the catalogue writer and the free statement functions on the fixture's store, then reads
// the tables back with SQL, so the answer given and the row left behind are checked together.
// Writer calls need a WriterHold and an executor, which is either the database itself or an open
// transaction; the functions ending in Tx take only the executor. Several tests loop over a case
// table against one database, so a case can depend on the rows that earlier cases left and the
// order of the entries matters.
class CatalogWriterTest : public BrowseIndexFixture {
 protected:
  // Uri, path and time are fixed, so repeated upserts reach the same row and only size and status
  // can differ. An empty status is stored as "scanned", which is why the steps below expect that
  // word although they never pass it.
  static core::File rec(int64_t size, const std::string& status = "") {
    core::File f;
    f.libraryId = "lib1";
    f.uri = "file:///m/a.flac";
    f.path = "/m/a.flac";
    f.size = size;
    f.modifiedAt = *base::ParseRFC3339("2024-05-01T10:20:30Z");
    f.extension = "flac";
    f.scanStatus = status;
    return f;
  }
};

TEST_F(CatalogWriterTest, FileUpsertSaysWhatItDid) {
  struct Step {
    std::string name;
    core::File file;
    bool inserted, updated;
    std::string previousScanStatus;
  };
  // Each step is compared with the row the previous one left. The last step passes no status,
  // which is stored as "scanned"; that differs from the stored "missing", so it counts as an
  // update although the size stays 200.
  const std::vector<Step> steps = {
      {"new file", rec(100), true, false, ""},
      {"same file again", rec(100), false, false, "scanned"},
      {"changed size", rec(200), false, true, "scanned"},
      {"missing now", rec(200, "missing"), false, true, "scanned"},
      {"seen again", rec(200), false, true, "missing"},
  };
  std::string id;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    WriterHold hold = store().HoldWriter();
    auto got = CatalogWriter(hold, db()).UpsertFile(ctx(), s.file);
    ASSERT_TRUE(got) << got.error().message();
    // The first step fixes the id; the later ones must answer the same id, which shows that they
    // found the row and did not insert a second one.
    if (id.empty()) id = got->id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->inserted, s.inserted);
    EXPECT_EQ(got->updated, s.updated);
    EXPECT_EQ(got->previousScanStatus, s.previousScanStatus);
  }
  EXPECT_EQ(one("SELECT size || '|' || scan_status FROM files WHERE id=?", {id}), "200|scanned");
}

TEST_F(CatalogWriterTest, LinkIsNewOnlyOnce) {
  file("f1");
  // The album link is found through the track's albumId attribute, and it is recorded only if that
  // id names a music.album entity, so a1 has to exist before the link is made.
  entity("t1", "music.track", "Song", R"({"albumId":"a1"})");
  entity("a1", "music.album", "Album");
  WriterHold hold = store().HoldWriter();
  CatalogWriter w(hold, db());
  // The same call runs twice: the first creates the link and answers true, the second finds it and
  // answers false without an error.
  for (bool want : {true, false}) {
    auto linked = w.LinkFileEntity(ctx(), "f1", "t1", "");
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(*linked, want);
  }
  // A repeated link still records the track's album.
  EXPECT_EQ(one("SELECT album_entity_id FROM music_file_album_sources WHERE file_id='f1'"), "a1");
}

TEST_F(CatalogWriterTest, OverriddenIdentifierIsClaimedOnlyWhenAsked) {
  struct Case {
    CatalogWriter::OverriddenValue overridden;
    std::string value;
    bool claimed;
  };
  // The stored value is rg-1. Offering rg-1 yields a claim in either mode; rg-2 loses to the
  // stored value and yields one only with kClaimed. A blank value yields none even then.
  const std::vector<Case> cases = {
      {CatalogWriter::OverriddenValue::kNotClaimed, "rg-1", true},
      {CatalogWriter::OverriddenValue::kNotClaimed, "rg-2", false},
      {CatalogWriter::OverriddenValue::kClaimed, "rg-1", true},
      {CatalogWriter::OverriddenValue::kClaimed, "rg-2", true},
      {CatalogWriter::OverriddenValue::kClaimed, "  ", false},
  };
  entity("a1", "music.album", "Album");
  // The row is stored under the bare provider name, while the claims below carry
  // musicbrainz.release_group, the form expected for an album.
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) "
      "VALUES('x1','a1','musicbrainz','rg-1')");
  WriterHold hold = store().HoldWriter();
  CatalogWriter w(hold, db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value +
                 (c.overridden == CatalogWriter::OverriddenValue::kClaimed ? " claimed" : " kept"));
    // The padded entity id and provider must be trimmed for the call to find a1 and its stored
    // row.
    auto claim = w.AddExternalID(
        ctx(), {.entityId = " a1 ", .provider = " musicbrainz ", .externalId = c.value},
        c.overridden);
    ASSERT_TRUE(claim) << claim.error().message();
    // This has to be an ASSERT, since the lines after it dereference the claim.
    ASSERT_EQ(claim->has_value(), c.claimed);
    if (!c.claimed) continue;
    EXPECT_EQ((*claim)->provider, "musicbrainz.release_group");
    EXPECT_EQ((*claim)->externalId, c.value);
    EXPECT_EQ((*claim)->entityId, "a1");
    EXPECT_EQ((*claim)->source, "external_ids");
  }
  // No case replaces the stored value or adds a row beside it, even where rg-2 was claimed; a
  // second row would show up here as a comma-separated list.
  EXPECT_EQ(one("SELECT group_concat(external_id) FROM external_ids"), "rg-1");
}

TEST_F(CatalogWriterTest, JournalRowStandsOrFallsWithTheTransaction) {
  const MusicRepairJournalEntry full{
      .repair = "music_track_merge",
      .action = "merge",
      .entityId = "t2",
      .entityType = "music.track",
      .name = "Song",
      .attrsBefore = R"({"trackNumber":3})",
      .survivorId = "t1",
      .detail = "same recording",
      .at = *base::ParseRFC3339("2024-05-01T10:20:30.123456789Z"),
  };
  // Leaves name, attrsBefore, survivorId and detail empty to show how each is stored when absent.
  const MusicRepairJournalEntry bare{.repair = "music_orphan_prune",
                                     .action = "delete",
                                     .entityId = "a9",
                                     .entityType = "music.album",
                                     .at = *base::ParseRFC3339("2024-05-02T00:00:00Z")};
  // The rollback pass comes first, so the rows read after the loop can only come from the
  // committed pass.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    WriterHold hold = store().HoldWriter();
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    // The writer works on the transaction, not on the database, so its rows share the
    // transaction's fate.
    CatalogWriter w(hold, *tx);
    for (const MusicRepairJournalEntry* e : {&full, &bare}) {
      base::Error err = w.AppendMusicRepairJournal(ctx(), *e);
      ASSERT_FALSE(err) << err.message();
    }
    if (commit) {
      ASSERT_FALSE(tx->Commit());
    } else {
      ASSERT_FALSE(tx->Rollback());
      EXPECT_EQ(one("SELECT COUNT(*) FROM music_repair_journal"), "0");
    }
  }
  // For the bare entry, attrs_before and survivor_id are stored as NULL, but name and detail as
  // empty text. Times keep nine fraction digits, zeros included.
  EXPECT_THAT(rows("SELECT repair,action,entity_id,entity_type,name,attrs_before,survivor_id,"
                   "detail,created_at FROM music_repair_journal ORDER BY id"),
              ::testing::ElementsAre("music_track_merge|merge|t2|music.track|Song|"
                                     R"({"trackNumber":3})"
                                     "|t1|same recording|2024-05-01T10:20:30.123456789Z",
                                     "music_orphan_prune|delete|a9|music.album||NULL|NULL||"
                                     "2024-05-02T00:00:00.000000000Z"));
}

TEST_F(CatalogWriterTest, AttrsFormIsSortedEscapedAndWrittenOnlyWhenItDiffers) {
  auto parsed = base::ParseJson(R"({"z":1,"a":{"y":"<b>&","b":[2,1]},"m":"\u2028"})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const std::string text = storedAttrsText(parsed->as_object());
  EXPECT_EQ(text, R"({"a":{"b":[2,1],"y":"\u003cb\u003e\u0026"},"m":"\u2028","z":1})");

  exec(
      "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
      "VALUES('e1','music.album','A',NULL,'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')");
  struct Case {
    const char* label;
    std::string id;
    bool changed;
  };
  // The second case relies on the first having committed the same text.
  const std::vector<Case> cases = {
      {"NULL attrs are written", "e1", true},
      {"the same bytes are not", "e1", false},
      {"a missing entity is no error", "nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    auto wrote = writeEntityAttrsIfChangedTx(ctx(), *tx, c.id, text);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, c.changed);
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='e1'"), text);
  EXPECT_NE(one("SELECT updated_at FROM entities WHERE id='e1'"), "2020-01-01T00:00:00Z");
}

TEST_F(CatalogWriterTest, CanonicalAlbumMapRowIsWrittenOnlyWhenItDiffers) {
  for (const char* id : {"a1", "a2", "a3"}) entity(id, "music.album", id);
  // This row differs from what the upsert writes in rule and confidence as well as in its target.
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,rule,confidence,"
      "updated_at) VALUES('a3','a3','music.album','manual',0.5,'2020-01-01T00:00:00Z')");
  struct Case {
    const char* label;
    std::string entity, canonical;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"a new row", "a2", "a1", true},
      {"the same row again", "a2", "a1", false},
      {"another canonical album", "a2", "a2", true},
      {"a row of another rule and confidence", "a3", "a1", true},
      {"that row again", "a3", "a1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Asks in advance whether the upsert would change anything, so it must run before the write,
    // and both must give the same answer.
    auto differs = musicAlbumCanonicalMapDiffersTx(ctx(), db(), {{c.entity, c.canonical}});
    ASSERT_TRUE(differs) << differs.error().message();
    EXPECT_EQ(*differs, c.changed);
    // Resets the time so that the check after the upsert can tell a rewritten row from one left
    // alone.
    exec("UPDATE entity_canonical_map SET updated_at='2020-01-01T00:00:00Z'");
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    auto wrote = upsertMusicAlbumCanonicalMapTx(ctx(), *tx, c.entity, c.canonical);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, c.changed);
    ASSERT_FALSE(tx->Commit());
    // The upsert replaces rule and confidence too: a3 goes from manual and 0.5 to
    // local_reconciliation and 1.0.
    EXPECT_EQ(one("SELECT canonical_entity_id||'|'||kind||'|'||rule||'|'||confidence FROM "
                  "entity_canonical_map WHERE entity_id=?",
                  {c.entity}),
              c.canonical + "|music.album|local_reconciliation|1.0");
    // An unchanged row keeps its time.
    EXPECT_EQ(one("SELECT updated_at='2020-01-01T00:00:00Z' FROM entity_canonical_map WHERE "
                  "entity_id=?",
                  {c.entity}),
              c.changed ? "0" : "1");
  }
  // An album gone since it was planned is no error and gets no row.
  for (auto [entity, canonical] : {std::pair{"gone", "a1"}, std::pair{"a1", "gone"}}) {
    SCOPED_TRACE(std::string(entity) + ">" + canonical);
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    auto wrote = upsertMusicAlbumCanonicalMapTx(ctx(), *tx, entity, canonical);
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_FALSE(*wrote);
    ASSERT_FALSE(tx->Commit());
  }
  // Only entity_id is counted: a1 is still the canonical album in a3's row, but has no row of its
  // own.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_canonical_map WHERE entity_id IN ('gone','a1')"), "0");
}

TEST_F(CatalogWriterTest, CanonicalAlbumMapDeleteTakesOnlyTheNamedAlbumRows) {
  // 1,200 named ids reach three statements; the rows sit in the first and
  // the last chunk.
  std::vector<std::string> named;
  for (int i = 0; i < 1200; ++i) named.push_back("x" + std::to_string(i));
  named[0] = "a1";
  named[1150] = "a2";
  for (const char* id : {"a1", "a2", "a3", "m1"}) entity(id, "music.album", id);
  // m1 is a music.album entity whose map row has the kind movie.edition, so the row's kind decides
  // what is deleted, not the entity's type.
  exec(
      "INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,rule,confidence,"
      "updated_at) VALUES('a1','a1','music.album','',1,'t'),('a2','a1','music.album','',1,'t'),"
      "('a3','a1','music.album','',1,'t'),('m1','a1','movie.edition','',1,'t')");
  named.push_back("m1");  // another kind stays though named
  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx) << tx.error().message();
  auto removed = deleteMusicAlbumCanonicalMapRowsTx(ctx(), *tx, named);
  ASSERT_TRUE(removed) << removed.error().message();
  // The count is summed over the statements: one row for a1 and one for a2. The x ids match no row
  // and add nothing.
  EXPECT_EQ(*removed, 2);
  ASSERT_FALSE(tx->Commit());
  // a3 stays although its row points to the named a1, because names are matched against entity_id,
  // not the canonical id.
  EXPECT_THAT(rows("SELECT entity_id FROM entity_canonical_map ORDER BY entity_id"),
              ::testing::ElementsAre("a3", "m1"));
  // An empty list is valid input and answers 0.
  auto none = deleteMusicAlbumCanonicalMapRowsTx(ctx(), db(), {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace orvane::graph
