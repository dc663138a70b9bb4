/*
 * Checks the order texts twice: as exact strings, then by running them in an in-memory SQLite
 * database. The string tests cover the fixed keys, the refusals and the shuffle seeds without a
 * database. The fixture then loads three entities, and its Names helper puts an order text into a
 * SELECT and returns the names in the resulting sequence.
 */
#include "graph/browse/collection_order.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace orvane::graph {
namespace {

TEST(CollectionOrderTest, FixedKeysAndAttributes) {
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"", "sort_name ASC"},
      {"  ", "sort_name ASC"},
      {"-", "sort_name ASC"},
      {"updated", "updated_at DESC, created_at DESC, id DESC"},
      {"-updated", "updated_at DESC, created_at DESC, id DESC"},
      {" recent ", "created_at DESC, updated_at DESC, id DESC"},
      {"canonical_name", "canonical_name ASC"},
      {"-canonical_name", "canonical_name DESC"},
      {"attrs.year", "json_extract(attrs, '$.year') ASC"},
      {"-attrs.play_count2", "json_extract(attrs, '$.play_count2') DESC"},
      // Case matters: these are neither fixed keys nor columns.
      {"Updated", "sort_name ASC"},
      {"Type", "sort_name ASC"},
  };
  for (const auto& c : cases) {
    // Names the key in a failure message, since each row of the table fails on the same source
    // line.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(orderExpr(c.key), c.want);
  }
  // Only the ending is compared; the score's effect on real rows is checked in OrdersRun.
  EXPECT_TRUE(orderExpr("known_for").ends_with(") DESC, id ASC"));
  EXPECT_EQ(orderExpr("-known_for"), orderExpr("known_for"));
}

TEST(CollectionOrderTest, RefusesAnythingOutsideTheAllowList) {
  // Attempts to reach the SQL text with caller input all fall back.
  const char* hostile[] = {
      "attrs.year'); DROP TABLE entities; --",
      "attrs.a.b",
      "attrs.",
      "attrs.year desc",
      "id",
      "created_at",
      "sort_name; DELETE FROM entities",
      "(SELECT 1)",
      "json_extract(attrs, '$.x')",
  };
  // "id" and "created_at" are real columns of entities but are not among those compileAttr
  // accepts, so they fall back like the rest. "attrs.a.b" fails on its second dot and "attrs." on
  // its empty key.
  for (const char* key : hostile) {
    SCOPED_TRACE(key);
    EXPECT_EQ(orderExpr(key), "sort_name ASC");
  }
}

TEST(CollectionOrderTest, CompileAttrErrors) {
  struct Case {
    const char* attr;
    const char* err;
  };
  const Case cases[] = {
      {"", "collections: empty attr"},
      {"  ", "collections: empty attr"},
      {"attrs.a-b", "collections: invalid attr key \"a-b\""},
      {"attrs.", "collections: invalid attr key \"\""},
      {"rowid", "collections: attr \"rowid\" is not a column or attrs.<key>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr);
    auto r = compileAttr(c.attr);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Surrounding blanks are trimmed before the column comparison and do not appear in the result.
  EXPECT_EQ(*compileAttr(" mode_id "), "mode_id");
}

TEST(CollectionOrderTest, ShuffleSeeds) {
  std::string def = stableShuffleOrderExpr("shuffle", "id");
  EXPECT_EQ(stableShuffleOrderExpr("shuffle:default", "id"), def);
  // The blank and the "!" fall outside the seed pattern, and the next case is one character over
  // its limit of 80; both end up with the default seed.
  EXPECT_EQ(stableShuffleOrderExpr("shuffle:bad seed!", "id"), def);
  EXPECT_EQ(stableShuffleOrderExpr(std::string("shuffle:") + std::string(81, 'a'), "id"), def);
  EXPECT_EQ(orderExpr("-shuffle"), def);
  // Modulo 32 only the low five bits of the hash matter: the start value gives 5, "x" gives 24, 5
  // ^ 24 = 29, and 29 * 19 = 551 leaves 7. The id is therefore read from character 8, followed by
  // its first 7.
  EXPECT_EQ(stableShuffleOrderExpr("shuffle:x", "id"), "substr(id,8) || substr(id,1,7), id ASC");
  // A key that starts with "shuffle" but not "shuffle:" is its own seed.
  EXPECT_EQ(stableShuffleOrderExpr("shuffled", "id"), orderExpr("shuffled"));
  EXPECT_EQ(stableShuffleOrderExpr("shuffle:x", "entities.id"),
            "substr(entities.id,8) || substr(entities.id,1,7), entities.id ASC");
}

// Runs every order against a real database so the SQL text is known to work.
class CollectionOrderSqlTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs; sqlite3_close accepts a
  // null handle.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec(
        "CREATE TABLE entities(id TEXT PRIMARY KEY, type TEXT, canonical_name TEXT, sort_name "
        "TEXT, mode_id TEXT, description TEXT, attrs TEXT, created_at TEXT, updated_at TEXT);"
        "CREATE TABLE play_events(id TEXT, entity_id TEXT, event_type TEXT);"
        "INSERT INTO entities VALUES"
        " ('0a1b2c3d4e5f60718293a4b5c6d7e8f9','music.album','B','b','music','','{\"year\":2001,"
        "\"popularity\":1}','2024-01-01T00:00:00Z','2024-01-03T00:00:00Z'),"
        " ('ffeeddccbbaa99887766554433221100','music.album','A','a','music','','{\"year\":1999}',"
        "'2024-01-02T00:00:00Z','2024-01-02T00:00:00Z'),"
        " ('5555aaaa5555aaaa5555aaaa5555aaaa','music.album','C','c','music','','{\"playCount\":1}',"
        "'2024-01-03T00:00:00Z','2024-01-01T00:00:00Z');"
        "INSERT INTO play_events VALUES ('p1','5555aaaa5555aaaa5555aaaa5555aaaa','play'),"
        " ('p2','5555aaaa5555aaaa5555aaaa5555aaaa','skip');");
  }
  void TearDown() override { sqlite3_close(db_); }

  // Returns void because ASSERT_EQ needs it; a failure leaves this helper only, not its caller.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }

  std::vector<std::string> Names(const std::string& order) {
    std::vector<std::string> out;
    std::string sql = "SELECT canonical_name FROM entities ORDER BY " + order;
    sqlite3_stmt* st = nullptr;
    // EXPECT_EQ is used because the function returns a value. After a failed prepare st is null,
    // so the loop is skipped, finalize does nothing and the caller receives an empty list.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << " in " << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      // Copied into a string at once, since SQLite's text pointer does not outlive the next step
      // or the finalize.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(CollectionOrderSqlTest, OrdersRun) {
  using V = std::vector<std::string>;
  // The rows were inserted as B, A, C, so this result cannot come from insertion order.
  EXPECT_EQ(Names(orderExpr("")), (V{"A", "B", "C"}));
  // The times are ISO 8601 text in one format, so comparing them as strings compares them in time.
  EXPECT_EQ(Names(orderExpr("updated")), (V{"B", "A", "C"}));
  EXPECT_EQ(Names(orderExpr("recent")), (V{"C", "A", "B"}));
  // C has one counted play (3 points, as its playCount says); B
  // popularity 1; A nothing.
  EXPECT_EQ(Names(orderExpr("known_for")), (V{"C", "B", "A"}));
  // C has no year, so json_extract yields NULL, which SQLite ranks below every number and puts
  // last when descending.
  EXPECT_EQ(Names(orderExpr("-attrs.year")), (V{"B", "A", "C"}));
  // The seed "abc" gives k = 11, so ids compare from their 12th character: C starts with "5", A
  // with "a" and B with "f". The test asserts only that all three rows return and that a second
  // run repeats the sequence.
  V first = Names(orderExpr("shuffle:abc"));
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(Names(orderExpr("shuffle:abc")), first);
}

}  // namespace
}  // namespace orvane::graph
