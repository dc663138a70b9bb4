// Tests of the schema migration: a new catalogue, a second open, and the
// legacy layouts under testdata/graph, each migrated with every row kept.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/content_predicates.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/reads/reads.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"
#include "testsupport/paths.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();

// Both the second-open test and the layout test loop over this list, so a name added here is
// checked by both. Each name is a file under testdata/graph and also the stem of the catalogue
// made from it, so "legacy_progress.sql" becomes "legacy_progress.sql.db".
const char* const kLegacyFixtures[] = {
    "legacy_columns.sql",  "legacy_feature_vectors.sql", "legacy_progress.sql",
    "legacy_entities.sql", "legacy_relationships.sql",   "legacy_online_enrich.sql",
};

// A file that cannot be opened gives an empty string, not an error; loadFixture checks for the
// empty text to catch a wrong name.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain connection on a catalogue file, without the store's pragmas
// (foreign keys off, as in the tool that wrote the legacy fixtures).
std::unique_ptr<sql::Conn> rawConn(const fs::path& path) {
  sql::ConnOptions opts;
  opts.filename = path.string();
  // A failed open is recorded as a test failure but does not stop the test: the caller gets
  // nullptr and has to check it before use.
  auto conn = sql::Conn::Open(opts);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// Every row of a query, its columns joined by "|".
std::vector<std::string> rows(sql::Executor& db, std::string_view q, const sql::Args& args = {}) {
  // A failing query also fails the test, without ending it, and returns the rows collected up to
  // then. NULL is printed as the word NULL, so an expected "[]|0|NULL" means a real null in the
  // third column, while an empty text leaves nothing between the bars.
  std::vector<std::string> out;
  base::Error err = db.Query(kCtx, q, args, [&](const sql::Row& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      if (i) line += "|";
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    out.push_back(std::move(line));
    // A default Error means success, so the query goes on to its next row.
    return base::Error();
  });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return out;
}

// Takes the first row and ignores the others, so a query that can match several needs a WHERE or
// an aggregate. The marker "<no row>" keeps a missing row apart from a row whose single column is
// the empty string, and tests expect both results.
std::string one(sql::Executor& db, std::string_view q, const sql::Args& args = {}) {
  auto r = rows(db, q, args);
  return r.empty() ? "<no row>" : r.front();
}

std::vector<std::string> columnsOf(sql::Executor& db, const std::string& table) {
  return rows(db, "SELECT name FROM pragma_table_info(?)", {table});
}

// SQLite's own tables are left out, and the ordering by name gives dump() a fixed sequence of
// tables.
std::vector<std::string> tablesOf(sql::Executor& db) {
  return rows(db,
              "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY name");
}

// The indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have no SQL text,
// so the IS NOT NULL test leaves them out; what remains was created by an explicit statement and
// can be compared by name.
std::set<std::string> objectNames(sql::Executor& db, std::string_view type) {
  auto r = rows(db, "SELECT name FROM sqlite_master WHERE type=? AND sql IS NOT NULL", {type});
  return {r.begin(), r.end()};
}

// Each row of `table` over `columns`, as SQL literals, sorted.
std::vector<std::string> tableRows(sql::Executor& db, const std::string& table,
                                   const std::vector<std::string>& columns) {
  // An empty column list would build a SELECT with nothing to select, which is a syntax error.
  if (columns.empty()) return {};
  std::string select;
  for (const auto& c : columns) {
    // quote() turns a null into the text NULL, puts text in single quotes and writes a blob in
    // hex, so values of different types stay distinct: the text a and a null give 'a',NULL.
    // Without it, one null column would make the whole concatenated row null.
    if (!select.empty()) select += "||','||";
    select += "quote(\"" + c + "\")";
  }
  auto out = rows(db, "SELECT " + select + " FROM \"" + table + "\"");
  // A rebuilt table may return its rows in another order. Sorting the literals makes the
  // comparison depend on content alone.
  std::sort(out.begin(), out.end());
  return out;
}

// The whole catalogue as text: its schema objects and every row of every
// table, in a fixed order.
std::vector<std::string> dump(sql::Executor& db) {
  // COALESCE is needed for the automatic indexes, whose sql is null: joined with ||, that null
  // would wipe out their whole line. Since the SQL text is part of each line, a trigger or index
  // recreated with another body shows up as a difference too.
  auto out = rows(db,
                  "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '') "
                  "FROM sqlite_master ORDER BY type, name");
  for (const auto& t : tablesOf(db)) {
    // The table name in front keeps equal rows of two tables apart and tells in a failure message
    // where the difference lies.
    for (auto& r : tableRows(db, t, columnsOf(db, t))) out.push_back(t + ": " + r);
  }
  return out;
}

// Waits until no browse-index backfill runs on the store.
void waitForBackfill(Store& store) {
  // Polls every 5 ms for at most 120 seconds. An ASSERT leaves just the function it stands in, so
  // after a timeout the caller carries on with the failure recorded, and openAndClose still closes
  // the store.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return !BrowseIndexTestPeer::backfillActive(store).load(); },
                             std::chrono::seconds(120), std::chrono::milliseconds(5)))
      << "the browse-index backfill still ran after 120 s";
}

// Gives each test a directory of its own for catalogues on disk. Tests reach a catalogue in two
// ways, through the store, which migrates it, and through rawConn, which shows or alters the file
// without migrating it; most tests alternate between the two.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("orvane_migrate_" + std::to_string(getpid()) + "_" + info->name());
    // Process ids are reused, so a directory left by a run that crashed before TearDown could bear
    // the same name; old catalogues in it would turn a new-catalogue test into a reopening one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This sets the name alone. The file comes into being when a test first opens it or loads a
    // fixture into it, so a test that goes straight to openAndClose starts from nothing.
    path_ = dir_ / "library.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a legacy fixture into the catalogue file.
  void loadFixture(const fs::path& path, std::string_view name) {
    // The connection is local, so it is closed on return and the store that opens the file next
    // does not share it with this one.
    auto conn = rawConn(path);
    ASSERT_TRUE(conn);
    const fs::path file = testsupport::TestdataDir() / "graph" / std::string(name);
    const std::string text = readFile(file);
    ASSERT_FALSE(text.empty()) << file;
    // ExecScript returns an Error, where true means failure, while Exec returns a result, where
    // true means success. That is why the two are checked with opposite assertions throughout
    // these tests.
    base::Error err = conn->ExecScript(kCtx, text);
    ASSERT_FALSE(err) << name << ": " << err.message();
  }

  // Opens and closes the store once, which runs the migration. The
  // browse-index backfill that an open may start is let finish first, so
  // every open leaves the catalogue in a settled state.
  void openAndClose(const fs::path& path) {
    // The result wraps a pointer to the store, hence the double dereference below. A failed
    // assertion here returns to the test but does not end it, so tests check the state of the file
    // for themselves afterwards.
    auto store = Store::Open(path.string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    waitForBackfill(**store);
    base::Error err = (*store)->Close();
    ASSERT_FALSE(err) << err.message();
  }

  fs::path dir_;
  fs::path path_;
};

// Checks what one open leaves in an empty file: the meta rows, the seeded user and profile, and
// the indexes made by the migration steps. The store lives in an inner block so that it is closed
// and gone before the raw connection reads the file.
TEST_F(MigrateTest, NewCatalogueGetsVersionSeededRowsAndStepIndexes) {
  {
    auto store = Store::Open(path_.string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    // A new catalogue holds no entity, so its browse index is complete at once.
    EXPECT_TRUE(BrowseIndexTestPeer::ready(**store).load());
    ASSERT_FALSE((*store)->Close());
  }
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  // The version is spelled out here, in the in-memory test and in the legacy layout test; raising
  // it means changing all three.
  EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='schema_version'"), "23");
  EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='relationship_claim_backfill_v1'"),
            "complete");
  // The backfill is marked complete although it had nothing to do: a new catalogue has no
  // relationships, so no claims either.
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM relationship_claims"), "0");

  // The last column is a comparison, so the closing 1 in the expected text says that both
  // timestamps of the seeded owner are equal.
  const std::string owner =
      one(*db,
          "SELECT display_name, role, disabled, created_at = updated_at FROM users "
          "WHERE id='owner'");
  EXPECT_EQ(owner, "Owner|owner|0|1");
  // The timestamp cannot be known beforehand, so its form is checked: UTC with exactly nine
  // fraction digits. Text of fixed width like this sorts in time order. The profile below must
  // carry the very same stamp as the owner.
  const std::string stamp = one(*db, "SELECT created_at FROM users WHERE id='owner'");
  EXPECT_TRUE(RE2::FullMatch(stamp, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")) << stamp;
  EXPECT_EQ(one(*db, "SELECT name, user_id, created_at FROM profiles WHERE id='default'"),
            "Default|owner|" + stamp);

  const auto tables = tablesOf(*db);
  // Working names of table rebuilds; finding one would mean that a rebuild had not finished its
  // rename or clean-up.
  for (const char* leftover : {"feature_vectors_v2", "playback_progress_old", "entities_rebuild"}) {
    EXPECT_THAT(tables, ::testing::Not(::testing::Contains(leftover)));
  }
  const auto indexes = objectNames(*db, "index");
  for (const char* name : {"idx_entity_field_candidates_selected", "idx_entities_type_created",
                           "idx_metadata_queue_claim_pri", "idx_analysis_queue_claim_pri",
                           "idx_feature_vectors_space_search", "idx_feature_vectors_space_unique",
                           "idx_art_identity", "idx_art_entity_phash",
                           "idx_art_entity_materialized", "idx_online_enrich_queue_priority_claim",
                           "idx_progress_recent", "idx_progress_profile_entity_completed"}) {
    EXPECT_TRUE(indexes.count(name)) << name;
  }
  // The progress by stage reads the cached job counts, not this index.
  EXPECT_FALSE(indexes.count("idx_online_enrich_queue_stage_status"));
}

// The first open builds the current layout, the raw connection then plants the older trigger by
// hand, and the second open has to remove it.
TEST_F(MigrateTest, TagInsertRevisionTriggerIsDroppedFromOlderCatalogues) {
  openAndClose(path_);
  {
    auto db = rawConn(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(kCtx,
                         "CREATE TRIGGER migration_rev_music_tags_insert AFTER INSERT ON "
                         "media_tags FOR EACH ROW BEGIN UPDATE migration_graph_revision SET "
                         "revision=revision+1 WHERE singleton=1; END")
                    .ok());
  }
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  // The update and delete triggers share the planted trigger's prefix, so their presence shows
  // that the removal picks out the one name and not the whole family.
  const auto triggers = objectNames(*db, "trigger");
  EXPECT_FALSE(triggers.count("migration_rev_music_tags_insert"));
  EXPECT_TRUE(triggers.count("migration_rev_music_tags_update"));
  EXPECT_TRUE(triggers.count("migration_rev_music_tags_delete"));
}

// An older catalogue's migration revision followed listening, artwork
// choices and every change of entity attributes: on open the listening
// triggers go and the entity trigger takes the form that ignores the
// materialised figures.
TEST_F(MigrateTest, OlderMigrationRevisionTriggersAreMended) {
  openAndClose(path_);
  {
    auto db = rawConn(path_);
    ASSERT_TRUE(db);
    // The planted update trigger has the same name as the current one and differs in its body
    // alone. A migration that merely created the trigger when the name was absent would leave this
    // old form in place.
    ASSERT_FALSE(db->ExecScript(kCtx, R"sql(
      DROP TRIGGER migration_rev_entities_update;
      CREATE TRIGGER migration_rev_entities_update AFTER UPDATE ON entities FOR EACH ROW
      WHEN OLD.type IS NOT NEW.type OR OLD.canonical_name IS NOT NEW.canonical_name
        OR OLD.attrs IS NOT NEW.attrs
      BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
      CREATE TRIGGER migration_rev_event_insert AFTER INSERT ON play_events FOR EACH ROW
      BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
      CREATE TRIGGER migration_rev_artsel_insert AFTER INSERT ON artwork_selections FOR EACH ROW
      BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
    )sql"));
  }
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  const auto triggers = objectNames(*db, "trigger");
  EXPECT_FALSE(triggers.count("migration_rev_event_insert"));
  EXPECT_FALSE(triggers.count("migration_rev_artsel_insert"));
  // The planted form compares attrs as a whole and contains no json_remove, so finding that word
  // proves that the body was replaced.
  EXPECT_THAT(one(*db,
                  "SELECT sql FROM sqlite_master WHERE name='migration_rev_entities_update'"),
              ::testing::HasSubstr("json_remove"));
}

// Indexes that no read uses: an older catalogue that still has one loses
// it on open, a new one never makes it, and the rows stay.
TEST_F(MigrateTest, IndexesNoReadUsesGoOnOpenAndRowsStay) {
  const char* const unread[] = {
      "CREATE INDEX idx_legacy_presentation_archive_entity "
      "ON legacy_presentation_archive(entity_id, field)",
  };
  // The names are cut out of the statements, so a new entry in the list above needs no second
  // entry here. The pattern takes the first word after "INDEX ", in this case
  // idx_legacy_presentation_archive_entity. EXPECT is used because ASSERT does not compile in a
  // function that returns a value.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const char* stmt : unread) {
      std::string name;
      EXPECT_TRUE(RE2::PartialMatch(stmt, R"(INDEX (\w+))", &name)) << stmt;
      out.push_back(name);
    }
    return out;
  }();
  openAndClose(path_);
  {
    auto db = rawConn(path_);
    ASSERT_TRUE(db);
    const auto fresh = objectNames(*db, "index");
    // Must come before the indexes are created: it shows that a new catalogue does not have them,
    // and a CREATE INDEX for an existing name would fail.
    for (const std::string& name : names) EXPECT_FALSE(fresh.count(name)) << name;
    for (const char* stmt : unread) ASSERT_TRUE(db->Exec(kCtx, stmt)) << stmt;
    // One row in the indexed table shows after the reopening that the table was left alone when
    // its index was dropped.
    ASSERT_TRUE(db->Exec(kCtx,
                         "INSERT INTO legacy_presentation_archive(entity_id,field,value_json,"
                         "archived_at) VALUES('film','description','\"Plot\"','2020')"));
  }
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  const auto indexes = objectNames(*db, "index");
  for (const std::string& name : names) EXPECT_FALSE(indexes.count(name)) << name;
  EXPECT_EQ(one(*db, "SELECT entity_id||'|'||field||'|'||value_json FROM "
                     "legacy_presentation_archive"),
            "film|description|\"Plot\"");
}

TEST_F(MigrateTest, CatalogueWithoutTheRepairJournalGainsItOnOpen) {
  openAndClose(path_);
  // The columns are read before the table is dropped, and the connection closes when the lambda
  // returns, ahead of the next open.
  const std::vector<std::string> want = [&] {
    auto db = rawConn(path_);
    auto cols = columnsOf(*db, "music_repair_journal");
    EXPECT_TRUE(db->Exec(kCtx, "DROP TABLE music_repair_journal").ok());
    return cols;
  }();
  // Comparing the regained table with the dropped one would not notice a column missing from both,
  // so the names and their order are pinned here as well.
  EXPECT_THAT(want,
              ::testing::ElementsAre("id", "repair", "action", "entity_id", "entity_type", "name",
                                     "attrs_before", "survivor_id", "detail", "created_at"));
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(columnsOf(*db, "music_repair_journal"), want);
}

// An in-memory database belongs to the connection that created it. The version is therefore read
// through the store's own DB(); a raw connection to ":memory:" would see another, empty database.
TEST_F(MigrateTest, InMemoryCatalogueMigratesOnItsSingleConnection) {
  auto store = Store::Open(":memory:");
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(one((*store)->DB(), "SELECT value FROM meta WHERE key='schema_version'"), "23");
}

TEST_F(MigrateTest, SecondOpenChangesNothing) {
  // The empty string stands for a catalogue that starts with no fixture; the loop gives it the
  // file name new.db.
  std::vector<std::string> cases = {""};
  cases.insert(cases.end(), std::begin(kLegacyFixtures), std::end(kLegacyFixtures));
  for (const auto& fixture : cases) {
    SCOPED_TRACE(fixture.empty() ? "new catalogue" : fixture);
    const fs::path path = dir_ / (fixture.empty() ? "new.db" : fixture + ".db");
    if (!fixture.empty()) loadFixture(path, fixture);
    // The first open fills the browse index in the background, and the
    // online-enrichment priorities that the next open recomputes read it;
    // from then on an open changes nothing.
    openAndClose(path);
    openAndClose(path);
    // The temporary connection lasts until the end of the statement, so it is closed again before
    // the store opens the file. As the dump holds every row, even a timestamp rewritten by an open
    // would make the two differ.
    auto first = dump(*rawConn(path));
    openAndClose(path);
    auto second = dump(*rawConn(path));
    EXPECT_EQ(first, second);
  }
}

// Every legacy layout reaches the layout of a new catalogue (same columns
// per table, every index and trigger) and keeps every row it held.
TEST_F(MigrateTest, LegacyCatalogueReachesCurrentLayoutAndKeepsRows) {
  // The reference layout comes from a real new catalogue and not from a written list, so a schema
  // change needs no edit to the column, index and trigger checks below.
  const fs::path freshPath = dir_ / "fresh.db";
  openAndClose(freshPath);
  auto fresh = rawConn(freshPath);
  ASSERT_TRUE(fresh);

  // Values the migration rewrites on purpose.
  const std::set<std::string> rewritten = {"feature_vectors.space", "profiles.user_id",
                                           "meta.value"};
  // Tables into which the migration writes rows of its own.
  const std::set<std::string> grown = {"meta", "users", "profiles", "relationship_claims",
                                       "collections"};

  for (const char* fixture : kLegacyFixtures) {
    SCOPED_TRACE(fixture);
    const fs::path path = dir_ / (std::string(fixture) + ".db");
    loadFixture(path, fixture);
    // Holds the columns as they were before the migration. Reading the migrated tables with the
    // same list keeps newly added columns out of the comparison, so an old row and its migrated
    // form give the same literals.
    std::map<std::string, std::vector<std::string>> keptColumns;
    std::map<std::string, std::vector<std::string>> before;
    {
      auto db = rawConn(path);
      for (const auto& t : tablesOf(*db)) {
        for (const auto& c : columnsOf(*db, t)) {
          if (!rewritten.count(t + "." + c)) keptColumns[t].push_back(c);
        }
        before[t] = tableRows(*db, t, keptColumns[t]);
      }
    }
    openAndClose(path);
    auto db = rawConn(path);
    ASSERT_TRUE(db);

    for (const auto& [table, want] : before) {
      SCOPED_TRACE(table);
      auto got = tableRows(*db, table, keptColumns[table]);
      if (!grown.count(table)) {
        EXPECT_EQ(got.size(), want.size());
      }
      // A multiset, because two rows may be equal over the kept columns: if the old table held
      // such a row twice, two copies have to be found.
      std::multiset<std::string> have(got.begin(), got.end());
      for (const auto& row : want) {
        auto it = have.find(row);
        EXPECT_TRUE(it != have.end()) << "lost row " << row;
        // Erasing by iterator removes one copy; erasing by value would remove all equal rows and
        // report the second of a pair as lost.
        if (it != have.end()) have.erase(it);
      }
    }

    for (const auto& table : tablesOf(*fresh)) {
      // Sorted before comparing, since a column added with ALTER TABLE goes to the end of its
      // table while a new catalogue may declare it elsewhere. The set of columns has to agree, not
      // their order.
      auto want = columnsOf(*fresh, table);
      auto got = columnsOf(*db, table);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "columns of " << table;
    }
    for (const char* type : {"index", "trigger"}) {
      const auto have = objectNames(*db, type);
      // The check runs in one direction. A legacy catalogue may keep indexes and triggers of its
      // own, such as idx_entities_legacy_name, which a new one lacks.
      for (const auto& name : objectNames(*fresh, type)) {
        EXPECT_TRUE(have.count(name)) << type << " " << name << " missing";
      }
    }
    EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='schema_version'"), "23");
  }
}

// Uses one fixture that lacks many later columns and checks the value each old row receives for
// them.
TEST_F(MigrateTest, OlderCatalogueGetsColumnDefaultsIndexesAndArtworkOrigins) {
  loadFixture(path_, "legacy_columns.sql");
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);

  EXPECT_EQ(one(*db,
                "SELECT failed_paths_json, retry_count, next_retry_at FROM "
                "library_scan_state"),
            "[]|0|NULL");
  // The middle column is a comparison: 1 means that source_uri was filled from uri. The flag
  // materialized differs between the rows, 1 for art1 and 0 for the other two.
  EXPECT_EQ(rows(*db, "SELECT id, source_uri = uri, materialized FROM artwork ORDER BY id"),
            (std::vector<std::string>{"art1|1|1", "art2|1|0", "art3|1|0"}));
  EXPECT_EQ(rows(*db, "SELECT id, revivals, priority FROM metadata_queue"),
            (std::vector<std::string>{"mq1|0|0"}));
  EXPECT_EQ(one(*db, "SELECT rerun_requested, respect_window FROM enrich_queue"), "0|0");
  EXPECT_EQ(one(*db,
                "SELECT refresh_all, respect_window, rerun_requested FROM "
                "metadata_refresh_queue"),
            "0|0|0");
  // The default profile keeps its name Family, where a new catalogue would have Default: the
  // seeding does not overwrite a profile that is already there, while both profiles end up
  // belonging to owner.
  EXPECT_EQ(rows(*db, "SELECT id, name, user_id FROM profiles ORDER BY id"),
            (std::vector<std::string>{"default|Family|owner", "kids|Kids|owner"}));
  // An empty string here also shows that a collection exists, as one() would return "<no row>" for
  // an empty table.
  EXPECT_EQ(one(*db, "SELECT description FROM collections"), "");
  EXPECT_EQ(rows(*db, "SELECT id, space FROM feature_vectors ORDER BY id"),
            (std::vector<std::string>{"fv1|semantic", "fv2|audio"}));

  // The definition is checked and not just the name, because an index of that name with other key
  // columns would pass a test by name.
  EXPECT_THAT(one(*db,
                  "SELECT sql FROM sqlite_master WHERE "
                  "name='idx_entity_field_candidates_selected'"),
              ::testing::HasSubstr("priority DESC"));
  // These two names without the _pri ending must be gone; a new catalogue has
  // idx_metadata_queue_claim_pri and idx_analysis_queue_claim_pri instead.
  const auto indexes = objectNames(*db, "index");
  EXPECT_FALSE(indexes.count("idx_metadata_queue_claim"));
  EXPECT_FALSE(indexes.count("idx_analysis_queue_claim"));
}

TEST_F(MigrateTest, FeatureVectorRebuildKeysBySpaceAndMovesAudioVectors) {
  loadFixture(path_, "legacy_feature_vectors.sql");
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);

  // The expected rows show that the rebuild is selective: two vectors end in audio and two in
  // semantic, while the one in space image stays there.
  EXPECT_EQ(rows(*db, "SELECT id, space FROM feature_vectors ORDER BY id"),
            (std::vector<std::string>{"fv-audio-empty|audio", "fv-audio-sem|audio",
                                      "fv-other-space|image", "fv-text-empty|semantic",
                                      "fv-text-sem|semantic"}));
  // The same subject, model and version in another space is a new vector;
  // in the same space it is refused.
  auto insert = [&](std::string_view id, std::string_view space) {
    // Everything but id and space is constant, so whether the row is accepted depends on the space
    // alone. The result is turned into an Error, so EXPECT_FALSE on a call of this lambda means
    // that the insert succeeded.
    auto r = db->Exec(kCtx,
                      "INSERT INTO feature_vectors(id, subject_type, subject_id, space, model, "
                      "model_version, dim, created_at) VALUES(?, 'entity', 'e1', ?, "
                      "'text-embed', 'v1', 2, '2024-01-01T00:00:00Z')",
                      {id, space});
    return r ? base::Error() : r.error();
  };
  EXPECT_FALSE(insert("fv-new", "lyrics"));
  base::Error dup = insert("fv-dup", "semantic");
  // Asking for a uniqueness error in particular keeps a failure of another kind, such as a missing
  // column, from passing as the expected refusal.
  EXPECT_TRUE(sql::IsUniqueConstraint(dup)) << dup.message();
}

TEST_F(MigrateTest, ProgressRebuildGivesEveryResumePointTheDefaultProfile) {
  loadFixture(path_, "legacy_progress.sql");
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  // SQLite keeps this setting per connection, and rawConn leaves it off, so it is switched on here
  // for the inserts below to be checked against the tables they refer to.
  ASSERT_FALSE(db->Exec(kCtx, "PRAGMA foreign_keys=ON").error());

  EXPECT_EQ(rows(*db, "SELECT id, profile_id FROM playback_progress ORDER BY id"),
            (std::vector<std::string>{"p1|default", "p2|default", "p3|default"}));
  // The kids profile belongs to member1, so owner is not simply written over every profile.
  EXPECT_EQ(rows(*db, "SELECT id, user_id FROM profiles ORDER BY id"),
            (std::vector<std::string>{"default|owner", "guest|owner", "kids|member1"}));

  // One resume point per entity and profile, no longer per entity.
  EXPECT_TRUE(db->Exec(kCtx,
                       "INSERT INTO playback_progress(id, entity_id, profile_id, "
                       "updated_at) VALUES('p4', 'movie1', 'kids', '2024-01-01T00:00:00Z')")
                  .ok());
  auto dup = db->Exec(kCtx,
                      "INSERT INTO playback_progress(id, entity_id, profile_id, "
                      "updated_at) VALUES('p5', 'movie1', 'default', '2024-01-01T00:00:00Z')");
  EXPECT_TRUE(sql::IsUniqueConstraint(dup.error())) << dup.error().message();

  // Progress no longer moves the migration revision.
  const std::string before = one(*db, "SELECT revision FROM migration_graph_revision");
  ASSERT_TRUE(db->Exec(kCtx, "UPDATE playback_progress SET position_sec=1 WHERE id='p1'").ok());
  EXPECT_EQ(one(*db, "SELECT revision FROM migration_graph_revision"), before);
}

TEST_F(MigrateTest, EntitiesRebuildFreesAlbumNamesAndKeepsDependents) {
  loadFixture(path_, "legacy_entities.sql");
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  // The cascades and the refused orphan at the end of this test need enforcement, which is off on
  // a raw connection until it is asked for.
  ASSERT_FALSE(db->Exec(kCtx, "PRAGMA foreign_keys=ON").error());

  // The table's own UNIQUE clause is gone, yet the inserts below show that uniqueness still holds
  // for some types: a second album called Greatest Hits is accepted, a second artist called Queen
  // is not.
  EXPECT_THAT(one(*db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='entities'"),
              ::testing::Not(::testing::HasSubstr("UNIQUE")));
  auto insertEntity = [&](std::string_view id, std::string_view type, std::string_view name) {
    auto r = db->Exec(kCtx,
                      "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
                      "VALUES(?, ?, ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                      {id, type, name});
    return r ? base::Error() : r.error();
  };
  EXPECT_FALSE(insertEntity("album2", "music.album", "Greatest Hits"));
  base::Error dup = insertEntity("artist2", "music.artist", "Queen");
  EXPECT_TRUE(sql::IsUniqueConstraint(dup)) << dup.message();

  // The table's own index and trigger are back and the trigger still fires.
  EXPECT_TRUE(objectNames(*db, "index").count("idx_entities_legacy_name"));
  // The rename has to produce exactly the expected log entry, which proves more than finding the
  // trigger by name: its body still works against the rebuilt table.
  ASSERT_TRUE(
      db->Exec(kCtx, "UPDATE entities SET canonical_name='Queen II' WHERE id='artist1'").ok());
  EXPECT_EQ(one(*db, "SELECT old_name, new_name FROM entity_rename_log"), "Queen|Queen II");

  // Foreign keys point at the new table: deleting a track cascades.
  ASSERT_TRUE(db->Exec(kCtx, "DELETE FROM entities WHERE id='track2'").ok());
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM file_entities WHERE entity_id='track2'"), "0");
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM relationships WHERE id='rel3'"), "0");
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM relationship_claims WHERE relationship_id='rel3'"), "0");
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM file_entities"), "2");
  // The entity ghost does not exist, so this insert must fail. The next test uses the same
  // statement with enforcement off, where it succeeds.
  auto orphan = db->Exec(kCtx, "INSERT INTO file_entities VALUES('file2', 'ghost', 'primary')");
  EXPECT_FALSE(orphan.ok());
}

TEST_F(MigrateTest, EntitiesRebuildWithForeignKeyViolationsRollsBack) {
  loadFixture(path_, "legacy_entities.sql");
  {
    auto db = rawConn(path_);
    // Plants a link to an entity that does not exist, which works because the raw connection does
    // not enforce foreign keys. The rebuild's own check must find it and refuse to go on.
    ASSERT_TRUE(
        db->Exec(kCtx, "INSERT INTO file_entities VALUES('file2', 'ghost', 'primary')").ok());
  }
  auto store = Store::Open(path_.string());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(),
            "migrate: entities uniqueness rebuild left foreign key violations");

  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  // The old uniqueness clause shows that the original table is back, and the count shows that it
  // still has its rows.
  EXPECT_THAT(one(*db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='entities'"),
              ::testing::HasSubstr("UNIQUE(type, canonical_name)"));
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM entities"), "4");
  // A rebuild replaces a table together with its triggers, so the rollback has to restore them as
  // well, both the fixture's own trigger and the revision triggers.
  const auto triggers = objectNames(*db, "trigger");
  EXPECT_TRUE(triggers.count("legacy_entity_rename"));
  EXPECT_TRUE(triggers.count("migration_rev_entities_insert"));
  EXPECT_TRUE(triggers.count("migration_rev_fe_insert"));
  EXPECT_THAT(tablesOf(*db), ::testing::Not(::testing::Contains("entities_rebuild")));
  // The steps before the failing one stay applied; the version is not written.
  EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='relationship_claim_backfill_v1'"),
            "complete");
  // No version row exists at all, which one() reports as "<no row>"; an old or empty value would
  // read differently.
  EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='schema_version'"), "<no row>");
}

TEST_F(MigrateTest, ClaimBackfillRunsOnceWithPriorityBySource) {
  loadFixture(path_, "legacy_relationships.sql");
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);

  // Expected values are written as rows() prints them, with the columns joined by bars in the
  // order given beside the field.
  struct Case {
    const char* rel;
    const char* want;  // role|source|priority|confidence
  };
  // The source text decides the priority. "Owner MANUAL edit" gets 100, so the word is found
  // inside a longer text and in any case; musicbrainz and an unknown source both get 60. The last
  // entry begins with a bar, so its role is empty text and not null, while its confidence stays
  // null.
  const Case cases[] = {
      {"r-manual", "manual|Owner MANUAL edit|100|1.0"},
      {"r-lock", "lock|locked|100|0.5"},
      {"r-sidecar", "sidecar|sidecar|90|0.9"},
      {"r-plex", "plex|import.Plex|80|NULL"},
      {"r-local", "local|local|50|0.7"},
      {"r-crossmedia", "crossmedia|crossmedia-link|20|0.2"},
      {"r-musicbrainz", "mb|musicbrainz|60|0.8"},
      {"r-empty", "empty|unknown|60|0.6"},
      {"r-null", "|unknown|60|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // A backfilled claim takes its id from the relationship, so r-manual is looked up as
    // legacy:r-manual.
    EXPECT_EQ(one(*db,
                  "SELECT role, source, priority, confidence FROM relationship_claims "
                  "WHERE id = 'legacy:' || ?",
                  {c.rel}),
              c.want);
    // The first column joins six comparisons with AND, so 1 means that all of them hold; a
    // mismatch or a null would print 0 or NULL. Both timestamps of the claim come from the
    // relationship's created_at.
    EXPECT_EQ(one(*db,
                  "SELECT c.relationship_id = r.id AND c.from_entity_id = r.from_entity_id "
                  "AND c.to_entity_id = r.to_entity_id AND c.rel_type = r.rel_type "
                  "AND c.created_at = r.created_at AND c.updated_at = r.created_at, "
                  "c.status, c.evidence_code FROM relationship_claims c "
                  "JOIN relationships r ON r.id = ? WHERE c.id = 'legacy:' || r.id",
                  {c.rel}),
              "1|accepted|legacy");
  }
  // A relationship with a claim of its own gets no legacy claim.
  EXPECT_EQ(rows(*db, "SELECT id FROM relationship_claims WHERE relationship_id='r-claimed'"),
            (std::vector<std::string>{"claim1"}));
  EXPECT_EQ(one(*db, "SELECT value FROM meta WHERE key='relationship_claim_backfill_v1'"),
            "complete");

  // Relationships added later are not backfilled while the marker stands.
  ASSERT_TRUE(db->Exec(kCtx,
                       "INSERT INTO relationships(id, from_entity_id, to_entity_id, "
                       "rel_type, source, created_at) VALUES('r-late', 'b', 'a', "
                       "'music.later', 'nfo', '2024-01-01T00:00:00Z')")
                  .ok());
  openAndClose(path_);
  EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM relationship_claims WHERE relationship_id='r-late'"),
            "0");

  // Without the marker (a failed earlier run) the next open backfills again.
  ASSERT_TRUE(db->Exec(kCtx, "DELETE FROM meta WHERE key='relationship_claim_backfill_v1'").ok());
  openAndClose(path_);
  // The source nfo gets 90, the same priority as sidecar in the table above.
  EXPECT_EQ(one(*db, "SELECT source, priority FROM relationship_claims WHERE id='legacy:r-late'"),
            "nfo|90");
}

TEST_F(MigrateTest, OnlineEnrichJobsGetStagesAndPriorities) {
  loadFixture(path_, "legacy_online_enrich.sql");
  // The store stays open for the whole test, since the second half runs the migration again on
  // this same store.
  auto opened = Store::Open(path_.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Store& store = **opened;
  sql::Pool& db = store.DB();

  struct Case {
    const char* job;
    const char* want;  // stage_key|stage_label|priority
  };
  // At the first open no browse-index rows count towards the priorities. They range from 100 to
  // 2100, and the second table below is best read as a difference from these numbers.
  const Case firstOpen[] = {
      {"j-album", "artwork|Artwork|300"},
      {"j-print", "online_metadata|Online metadata|2100"},
      {"j-mbid", "bios|Bios and reviews|100"},
      {"j-blank", "online_metadata|Online metadata|100"},
      {"j-genre", "online_metadata|Online metadata|100"},
      {"j-show", "extras|Online metadata|300"},
      {"j-gone", "artwork_bios|Artwork and bios|100"},
  };
  for (const Case& c : firstOpen) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(one(db,
                  "SELECT stage_key, stage_label, priority FROM online_enrich_queue "
                  "WHERE id=?",
                  {c.job}),
              c.want);
  }

  // With browse-index rows present they count; a job with a key but a blank
  // label is filled again from its payload; a finished job with a priority
  // keeps it, a pending one is recomputed. The rows are set by hand once the
  // backfill of the open has finished.
  waitForBackfill(store);
  // The rows written by the backfill are deleted first, so exactly two entities, album and
  // track-print, have an index row. The label set for j-album is one space, which tests that blank
  // counts as missing and not just empty; its key is changed as well, to show that both are
  // derived again.
  const char* const setup[] = {
      "DELETE FROM hydrate_index",
      "INSERT INTO hydrate_index(id, type, title, updated_at) VALUES "
      "('album', 'music.album', 'Album', ''), ('track-print', 'music.track', 'Fingerprinted', '')",
      "UPDATE online_enrich_queue SET stage_key='extras', stage_label=' ' WHERE id='j-album'",
      "UPDATE online_enrich_queue SET priority=7 WHERE id='j-genre'",
      "UPDATE online_enrich_queue SET priority=5 WHERE id='j-show'",
  };
  for (const char* s : setup) ASSERT_TRUE(db.Exec(kCtx, s).ok()) << s;
  // The migration is called directly because another open might start a backfill, which would
  // change the index rows just set by hand.
  ASSERT_FALSE(StoreTestPeer::migrate(store));

  // An index row adds 1000: j-album goes from 300 to 1300 and j-print from 2100 to 3100, while
  // j-mbid, without one, stays at 100. The finished j-genre keeps the 7 set above, and the pending
  // j-show goes from 5 back to 300.
  const Case again[] = {
      {"j-album", "artwork|Artwork|1300"},      {"j-print", "online_metadata|Online metadata|3100"},
      {"j-mbid", "bios|Bios and reviews|100"},  {"j-genre", "online_metadata|Online metadata|7"},
      {"j-show", "extras|Online metadata|300"}, {"j-gone", "artwork_bios|Artwork and bios|100"},
  };
  for (const Case& c : again) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(one(db,
                  "SELECT stage_key, stage_label, priority FROM online_enrich_queue "
                  "WHERE id=?",
                  {c.job}),
              c.want);
  }
}

// The tag and observation indexes an earlier catalogue carried, which no
// read needs: the migration drops them, keeps every row, and every read of
// the tags still seeks an index.
TEST_F(MigrateTest, RetiredEvidenceIndexesGoAndEveryEvidenceReadStillSeeks) {
  // Whole statements, not names, because the test first has to create these indexes as an earlier
  // catalogue had them. The names to look for afterwards are taken from the same text.
  const char* const retired[] = {
      "CREATE INDEX idx_media_tags_subject ON media_tags(subject_type, subject_id, key)",
      "CREATE INDEX idx_media_tags_subject_id ON media_tags(subject_id)",
      "CREATE INDEX idx_media_tags_lookup ON media_tags(key, value_text)",
      "CREATE INDEX idx_media_tags_file ON media_tags(source_file_id)",
      "CREATE INDEX idx_media_tags_album_artist_file ON media_tags(source_file_id, value_text) "
      "WHERE container='tag.normalized' AND key='album_artist'",
      "CREATE INDEX idx_media_tags_reconcile_normalized ON media_tags(source_file_id, key) "
      "WHERE container='tag.normalized' "
      "AND key IN ('title','album','artist','album_artist','disc','track')",
      "CREATE INDEX idx_media_tags_reconcile_musicbrainz "
      "ON media_tags(source_file_id, key, value_text) WHERE container='tag.musicbrainz' "
      "AND key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id')",
      "CREATE INDEX idx_media_tags_musicbrainz_album_file ON media_tags(source_file_id, "
      "value_text) "
      "WHERE container='tag.musicbrainz' AND key='musicbrainz_albumid'",
      "CREATE INDEX idx_obs_subject ON observations(subject_type, subject_id, namespace, key)",
      "CREATE INDEX idx_obs_num ON observations(namespace, key, num_value)",
      "CREATE INDEX idx_obs_text ON observations(namespace, key, text_value)",
      "CREATE INDEX idx_obs_namespace_subject_key "
      "ON observations(subject_type, namespace, subject_id, key, source)",
      "CREATE INDEX idx_obs_latest_source_subject ON observations(subject_type, namespace, key, "
      "source, subject_id, created_at DESC, id DESC)",
  };
  openAndClose(path_);
  {
    auto db = rawConn(path_);
    ASSERT_TRUE(db);
    for (const char* stmt : retired) ASSERT_TRUE(db->Exec(kCtx, stmt)) << stmt;
    // The file is inserted before the tag that names it as source. The tag row serves later to
    // show that dropping the indexes left the table's contents alone.
    ASSERT_FALSE(db->ExecScript(kCtx, R"sql(
      INSERT INTO files(id,library_id,uri,path) VALUES('f1','lib','file:///m/1.flac','/1');
      INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,source_file_id)
        VALUES('t1','file','f1','tag.normalized','title','Song','f1');
    )sql"));
  }
  openAndClose(path_);
  auto db = rawConn(path_);
  ASSERT_TRUE(db);
  const auto indexes = objectNames(*db, "index");
  for (const char* stmt : retired) {
    std::string name;
    ASSERT_TRUE(RE2::PartialMatch(stmt, R"(INDEX (\w+))", &name));
    EXPECT_FALSE(indexes.count(name)) << name;
  }
  // Two indexes of the current layout that must be present once the retired ones are gone.
  for (const char* name : {"idx_media_tags_subject_set", "idx_media_tags_file_container_key"}) {
    EXPECT_TRUE(indexes.count(name)) << name;
  }
  EXPECT_EQ(one(*db, "SELECT id||'|'||value_text FROM media_tags"), "t1|Song");

  // The shapes of the catalogue's reads and writes of tags and observations.
  const char* const reads[] = {
      "SELECT container,id FROM media_tags WHERE subject_id=? AND subject_type=? "
      "AND COALESCE(source_file_id,'')=? ORDER BY container,rowid",
      "DELETE FROM media_tags WHERE subject_type=? AND subject_id=? "
      "AND COALESCE(source_file_id,'')=? AND container=?",
      "UPDATE media_tags SET provenance_id=? WHERE subject_type=? AND subject_id=? "
      "AND COALESCE(source_file_id,'')=? AND container=?",
      "SELECT m.rowid,m.key FROM media_tags m WHERE m.source_file_id=? "
      "AND m.container='tag.normalized' "
      "AND m.key IN ('title','album','artist','album_artist','disc','track')",
      "SELECT container,key FROM media_tags WHERE source_file_id=? AND (container IN "
      "('tag','tag.normalized','tag.musicbrainz') OR container LIKE 'tag.raw%') "
      "ORDER BY container,key,id",
      "SELECT f.id FROM files f WHERE NOT EXISTS(SELECT 1 FROM media_tags t "
      "WHERE t.source_file_id = f.id AND t.container = 'tag.normalized' "
      "AND t.key IN ('title', 'album', 'artist', 'album_artist'))",
      "DELETE FROM media_tags WHERE subject_type='entity' AND subject_id IN (?,?)",
      "UPDATE OR IGNORE media_tags SET subject_id=? WHERE subject_id=?",
      "DELETE FROM media_tags WHERE subject_id=?",
      "UPDATE media_tags SET source_file_id=? WHERE source_file_id=? "
      "AND NOT EXISTS (SELECT 1 FROM media_tags k WHERE k.source_file_id=?)",
      "SELECT e.id FROM entities e WHERE EXISTS(SELECT 1 FROM file_entities fe "
      "JOIN media_tags mt ON mt.source_file_id=fe.file_id WHERE fe.entity_id=e.id AND mt.key IN "
      "('musicbrainz_recordingid','musicbrainz_releasetrackid','musicbrainz_trackid'))",
      // The cascade of a deleted file seeks its tags the same way.
      "SELECT 1 FROM media_tags WHERE source_file_id=?",
      "DELETE FROM observations WHERE subject_type='entity' AND subject_id IN (?,?)",
      "DELETE FROM observations WHERE subject_type='file' AND subject_id=? AND namespace=?",
      "SELECT o2.rowid FROM observations o2 WHERE o2.subject_type='file' AND o2.subject_id=? "
      "AND o2.namespace='local.validation' AND o2.key='status' "
      "ORDER BY o2.created_at DESC, o2.rowid DESC LIMIT 1",
      "SELECT 1 FROM observations o WHERE o.subject_type='entity' AND o.subject_id=? "
      "AND o.namespace='local.audio' AND o.analyzer_version=?",
      "SELECT o.provenance_id FROM observations o WHERE o.subject_type='entity' "
      "AND o.subject_id=? AND o.namespace='enrichment' AND o.key=? AND o.source=? "
      "ORDER BY o.created_at DESC LIMIT 1",
      "SELECT subject_id, key FROM observations WHERE subject_type='entity' "
      "AND namespace='local.audio' AND subject_id IN (?,?) AND key IN (?,?)",
      "SELECT o.text_value FROM observations o WHERE o.subject_type='entity' AND o.subject_id=? "
      "AND o.namespace='local.audio' AND o.key='fingerprint_status' ORDER BY o.rowid DESC LIMIT 1",
      "UPDATE OR IGNORE observations SET subject_id=? WHERE subject_id=?",
      "DELETE FROM observations WHERE subject_id=?",
  };
  for (const char* q : reads) {
    SCOPED_TRACE(q);
    bool seeks = false;
    const std::string_view text(q);
    // Supplies one default argument for each question mark, three for the UPDATE with the NOT
    // EXISTS clause. Every question mark in the text is counted, so a query with one inside a
    // string literal would get too many.
    const sql::Args unbound(std::count(text.begin(), text.end(), '?'), sql::Arg());
    // EXPLAIN QUERY PLAN describes the statement without running it, so the DELETE and UPDATE
    // entries change nothing and the argument values do not matter.
    for (const std::string& step : rows(*db, std::string("EXPLAIN QUERY PLAN ") + q, unbound)) {
      // A plan row has four columns with the description last, and rows() joins them with bars.
      // From "3|0|0|SEARCH m USING INDEX" the text after the last bar is kept.
      const std::string detail = step.substr(step.rfind('|') + 1);
      // The pattern lists the two tables and the aliases they have in the queries above; a query
      // with a new alias needs it added here and in the next pattern. A scan that walks an index
      // also counts as a scan, while scans of files or entities are allowed.
      EXPECT_FALSE(RE2::PartialMatch(detail, R"(^SCAN (media_tags|observations|m|t|mt|k|o|o2)\b)"))
          << detail;
      // At least one seek is required, because the absence of a scan proves nothing if the plan
      // never names the tables as expected.
      if (RE2::PartialMatch(detail, R"(^SEARCH (media_tags|observations|m|t|mt|k|o|o2) USING)"))
        seeks = true;
    }
    EXPECT_TRUE(seeks);
  }
}

TEST_F(MigrateTest, AddColumnIfMissingAddsOnlyAbsentColumns) {
  auto opened = Store::Open(path_.string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Store& store = **opened;
  // The helper returns an Error, so EXPECT_FALSE and ASSERT_FALSE mean that the call succeeded.
  ASSERT_FALSE(StoreTestPeer::addColumnIfMissing(store, "enrich_queue", "note",
                                                 "TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_THAT(columnsOf(store.DB(), "enrich_queue"), ::testing::Contains("note"));
  // A column that exists is left alone, whatever the definition says.
  EXPECT_FALSE(StoreTestPeer::addColumnIfMissing(store, "enrich_queue", "note", "BOGUS"));
  EXPECT_FALSE(StoreTestPeer::addColumnIfMissing(store, "enrich_queue", "status", "BOGUS"));
  // A missing table must be reported as an error and not be passed over as having nothing to add.
  EXPECT_TRUE(StoreTestPeer::addColumnIfMissing(store, "no_such_table", "x", "TEXT"));
}

}  // namespace
}  // namespace orvane::graph
