/*
 * Runs the collection operations against a SQLite catalogue that the fixture opens, and checks
 * both what they return and what they leave in the tables. A test puts rows in with raw SQL,
 * entity() or albums(), calls through cols(), and then compares ids in order, "entity@position"
 * strings or single values read back with one(). Opening the catalogue already stores a Listen
 * Later row, so tests that count or list collections, or need that id free, delete it first.
 * Several tests read EXPLAIN QUERY PLAN output instead of results, which ties them to index names
 * and to SQLite's wording of plans. Two tests use threads to check concurrent creation and the
 * wait for the writer lock.
 */
#include "graph/collections/collections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/browse/collection_order.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/testing/query_plan.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

using base::Error;
using V = std::vector<std::string>;

// Adds helpers only and holds no state of its own: the store, the database and the context come
// from the base fixture. The helpers that return a value report failures with EXPECT, because
// gtest's ASSERT macros need a function returning void.
class CollectionsTest : public BrowseIndexFixture {
 protected:
  // Asks the store on each call, so no reference kept here could go stale across reopen().
  Collections& cols() { return store().collections(); }

  // Reduces the result to its ids in result order. A failed query gives an empty list too, but the
  // EXPECT has then already failed the test, so a comparison with V{} cannot pass by accident.
  V run(const core::CollectionQuery& q) {
    auto r = cols().RunCollection(ctx(), q);
    EXPECT_TRUE(r) << r.error().message();
    V ids;
    if (r) {
      for (const auto& e : *r) ids.push_back(e.id);
    }
    return ids;
  }
  // The value is raw JSON text, so a string argument must bring its own quotes: "1990" is a number
  // here and "\"x\"" a string. The fixed order by canonical_name makes the expected lists
  // independent of insertion order.
  V runClause(const std::string& attr, const std::string& op, const std::string& value) {
    core::CollectionQuery q;
    q.where.push_back(core::QueryClause{attr, op, base::RawJson{value}});
    q.orderBy = "canonical_name";
    return run(q);
  }

  // n albums "album-0000"... with sort names in reverse order of their ids.
  void albums(int n) {
    // The recursive query counts i from 0 to n-1 and sort names run from n down to 1: with n =
    // 205, album-0000 gets s0205 and album-0204 gets s0001. The four-digit padding makes text
    // order equal number order. The doubled braces are fmt's escape for the literal {} of attrs,
    // while the % fields are left for SQLite's printf.
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) SELECT printf('album-%04d',i),'music.album',printf('Album %d',i),"
        "printf('s%04d',{}-i),'music','{{}}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM n",
        n - 1, n));
  }

  // Starts from a catalogue without the Listen Later row its opening makes.
  void withoutListenLater() { exec("DELETE FROM collections WHERE id='listen-later'"); }

  // The position 99 is deliberately meaningless: a stored 99 would show that the save took the
  // caller's positions instead of the list order. The returned collection is the one the save
  // completed, so it carries the generated id that later calls need.
  core::Collection saved(const std::string& name, const V& items = {}) {
    core::Collection c;
    c.name = name;
    for (const auto& id : items) c.items.push_back(core::CollectionItem{id, 99});
    EXPECT_FALSE(cols().SaveCollection(ctx(), c));
    return c;
  }

  // The stored items as "entity@position".
  V items(const std::string& id) {
    auto r = cols().CollectionItems(ctx(), id);
    EXPECT_TRUE(r) << r.error().message();
    V out;
    if (r) {
      // Joining entity and position in one string lets a single comparison check membership, order
      // and gaps in the numbering.
      for (const auto& it : *r) out.push_back(it.entityId + "@" + std::to_string(it.position));
    }
    return out;
  }
};

TEST_F(CollectionsTest, AlbumsBySortNameUpToTheDefaultLimit) {
  albums(205);
  // The sort name "a" comes before all the albums' "s..." names, so a query that ignored the type
  // would return this track first.
  entity("t1", "music.track", "A track", "{}", "a");
  core::CollectionQuery q;
  q.entityType = "music.album";
  auto r = cols().RunCollection(ctx(), q);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 200u);
  // Sort names run opposite to the ids: the last album sorts first.
  EXPECT_EQ(r->front().id, "album-0204");
  // The 200 rows kept are s0001 to s0200, which belong to album-0204 down to album-0005; the five
  // albums with the lowest ids fall off the end.
  EXPECT_EQ(r->back().id, "album-0005");
  EXPECT_TRUE(std::all_of(r->begin(), r->end(), [](const core::Entity& e) {
    return e.type == "music.album" && e.modeId == "music";
  }));
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end(),
                             [](const auto& a, const auto& b) { return a.sortName < b.sortName; }));
}

TEST_F(CollectionsTest, Limits) {
  albums(1005);
  // A limit outside 1 to 1000 falls back to 200 and is not clamped: 5000 gives 200 rows, not 1000.
  // The 1005 albums exceed the largest accepted limit, so the row counts come from the limit and
  // not from a shortage of rows.
  const std::pair<int64_t, size_t> cases[] = {
      {0, 200}, {-1, 200}, {5000, 200}, {1000, 1000}, {3, 3}};
  for (const auto& [limit, want] : cases) {
    SCOPED_TRACE(limit);
    core::CollectionQuery q;
    q.limit = limit;
    EXPECT_EQ(run(q).size(), want);
  }
}

TEST_F(CollectionsTest, ClausesAgainstTheCatalogue) {
  // The flag is a boolean in two rows and a text in the third, and the last row has no attributes,
  // so the clauses below meet a value of another type and an absent one.
  entity("y89", "music.album", "Y89", R"({"year":1989,"flag":true})");
  entity("y90", "music.album", "Y90", R"({"year":1990,"flag":false})");
  entity("y00", "music.album", "Y00", R"({"year":2000,"flag":"yes"})");
  entity("none", "music.album", "None", "{}");
  // Operators are accepted in either case. The expected order is by name, so Y00 precedes Y90
  // although its year is later.
  EXPECT_EQ(runClause("attrs.year", "GTE", "1990"), (V{"y00", "y90"}));
  EXPECT_EQ(runClause("attrs.year", "lt", "1990"), (V{"y89"}));
  // The row without a year is missing here as well: comparing an absent attribute gives NULL,
  // which is not true even for "not equal".
  EXPECT_EQ(runClause("attrs.year", "ne", "1990"), (V{"y00", "y89"}));
  EXPECT_EQ(runClause("attrs.flag", "in", "[true,false]"), (V{"y89", "y90"}));
  EXPECT_EQ(runClause("attrs.flag", "eq", "true"), (V{"y89"}));
  // An empty list, and null in place of a list, are accepted queries that match nothing; neither
  // is an error.
  EXPECT_EQ(runClause("attrs.flag", "in", "[]"), V{});
  EXPECT_EQ(runClause("type", "in", "null"), V{});
  // NULL matches no comparison, not even an absent attribute.
  EXPECT_EQ(runClause("attrs.year", "eq", "null"), V{});
  EXPECT_EQ(runClause("canonical_name", "in", R"(["Y90","None","Nope"])"), (V{"none", "y90"}));
}

TEST_F(CollectionsTest, ContainsTreatsWildcardsAndQuotesAsData) {
  // Each name catches one way of misreading the search text 50%_off as a pattern: "50%xoff"
  // matches if _ is a wildcard, "50x_off" if % is one, and "50xxoff" if both are. Only the first
  // name holds the text literally, in another case, which also shows that contains ignores case
  // here.
  entity("exact", "music.album", "Big 50%_OFF sale");
  entity("pct", "music.album", "50%xoff");
  entity("under", "music.album", "50x_off");
  entity("both", "music.album", "50xxoff");
  entity("quote", "music.album", R"(O'Brien "Live" \ 100%)");
  entity("other", "music.album", "Obrien Live");
  EXPECT_EQ(runClause("canonical_name", "contains", R"("50%_off")"), (V{"exact"}));
  // JSON decoding comes first, so the text searched for is o'brien "live" with plain quotes.
  // "Obrien Live" lacks both the apostrophe and the quotes and stays out.
  EXPECT_EQ(runClause("canonical_name", "contains", R"("o'brien \"live\"")"), (V{"quote"}));
  EXPECT_EQ(runClause("canonical_name", "contains", R"("\\ 100%")"), (V{"quote"}));
  EXPECT_EQ(runClause("canonical_name", "eq", R"("O'Brien \"Live\" \\ 100%")"), (V{"quote"}));
  EXPECT_EQ(runClause("canonical_name", "contains", R"("'; DROP TABLE entities; --")"), V{});
  // The six rows inserted above are still there, so the SQL inside the search text was compared as
  // text and not run.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "6");
}

// Covers SQL placed in an attribute name and in an operator, and a JSON object where a scalar is
// needed.
TEST_F(CollectionsTest, RefusedQueriesRunNothing) {
  entity("a", "music.album", "A");
  const char* bad[][3] = {
      {"attrs.x') OR 1=1 --", "eq", "1"},
      {"canonical_name OR 1=1", "eq", "1"},
      {"type", "= ? OR 1 = ", "1"},
      {"type", "eq", R"({"a":1})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b[0] + std::string(" ") + b[1]);
    core::CollectionQuery q;
    q.where.push_back(core::QueryClause{b[0], b[1], base::RawJson{b[2]}});
    auto r = cols().RunCollection(ctx(), q);
    ASSERT_FALSE(r);
    // The prefix tells a refusal by the query compiler from a database error, which would be
    // passed on without it.
    EXPECT_TRUE(r.error().message().starts_with("collections: ")) << r.error().message();
  }
}

TEST_F(CollectionsTest, OrderKeys) {
  // Sort names a, b, c give Beta, Alpha, Gamma, while the names themselves give Alpha, Beta,
  // Gamma, so the default order and canonical_name cannot be mistaken for each other.
  entity("0123456789abcdef0123456789abcde1", "music.album", "Beta", "{}", "a");
  entity("fedcba9876543210fedcba9876543212", "music.album", "Alpha", "{}", "b");
  entity("77777777777777777777777777777773", "music.album", "Gamma", "{}", "c");
  exec("UPDATE entities SET updated_at='2024-03-01T00:00:00Z' WHERE canonical_name='Alpha'");
  auto names = [&](const std::string& order) {
    core::CollectionQuery q;
    q.orderBy = order;
    auto r = cols().RunCollection(ctx(), q);
    EXPECT_TRUE(r) << r.error().message();
    V out;
    for (const auto& e : *r) out.push_back(e.canonicalName);
    return out;
  };
  EXPECT_EQ(names(""), (V{"Beta", "Alpha", "Gamma"}));
  EXPECT_EQ(names("-canonical_name"), (V{"Gamma", "Beta", "Alpha"}));
  EXPECT_EQ(names("canonical_name"), (V{"Alpha", "Beta", "Gamma"}));
  // The minus sign does not reverse this key: both spellings put the latest update first, here
  // Alpha with its date in March.
  EXPECT_EQ(names("-updated"), names("updated"));
  EXPECT_EQ(names("updated").front(), "Alpha");
  // Keys outside the allow-list fall back to the sort name and run nothing.
  EXPECT_EQ(names("Updated"), names(""));
  EXPECT_EQ(names("sort_name; DROP TABLE entities"), names(""));
  EXPECT_EQ(names("attrs.x') DESC; DELETE FROM entities; --"), names(""));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "3");
  // Only the row count is checked, since these albums have no plays or popularity to rank them.
  EXPECT_EQ(names("known_for").size(), 3u);

  // The default shuffle rotates every identifier left by 30 characters.
  V want = {"0123456789abcdef0123456789abcde1", "fedcba9876543210fedcba9876543212",
            "77777777777777777777777777777773"};
  // Rebuilds the expected order from the rotation: the last two characters move to the front, so
  // the sort keys begin with 12, 7 and e1. That gives fedc..., 777..., 0123..., the reverse of
  // plain id order, which therefore cannot pass for a shuffle.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return a.substr(30) + a.substr(0, 30) < b.substr(30) + b.substr(0, 30);
  });
  core::CollectionQuery q;
  q.orderBy = "shuffle";
  EXPECT_EQ(run(q), want);
  // A bare "shuffle" and the seed named "default" must give the same order.
  q.orderBy = "shuffle:default";
  EXPECT_EQ(run(q), want);
}

// "known_for" follows the counted plays that the play-event triggers keep in
// attrs.playCount, and the ordered, limited query walks its index.
TEST_F(CollectionsTest, KnownForFollowsThePlayCount) {
  // The rows cover a popularity without plays, an empty attrs object and a NULL attrs. The album
  // is there to be kept out by the type filter.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
      "updated_at) VALUES"
      "('t1','music.track','One','one','music','{\"popularity\":2}','2024-01-01T00:00:00Z',"
      "'2024-01-01T00:00:00Z'),"
      "('t2','music.track','Two','two','music','{}','2024-01-01T00:00:00Z',"
      "'2024-01-01T00:00:00Z'),"
      "('t3','music.track','Three','three','music',NULL,'2024-01-01T00:00:00Z',"
      "'2024-01-01T00:00:00Z'),"
      "('a1','music.album','Album','album','music','{}','2024-01-01T00:00:00Z',"
      "'2024-01-01T00:00:00Z')");
  core::CollectionQuery q;
  q.entityType = "music.track";
  q.orderBy = "known_for";
  // t2 and t3 have nothing to rank them and come out in id order; by sort name "three" would
  // precede "two".
  EXPECT_EQ(run(q), (V{"t1", "t2", "t3"}));
  // One counted play of t2 (3 points) beats t1's popularity; a skip counts
  // nothing.
  auto play = [&](const std::string& id, const std::string& entity, const std::string& kind) {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES(?,?,'default',?,'2024-02-01T00:00:00Z')",
        {id, entity, kind});
  };
  play("p1", "t2", "complete");
  play("p2", "t3", "skip");
  EXPECT_EQ(run(q), (V{"t2", "t1", "t3"}));
  play("p3", "t3", "play");
  play("p4", "t3", "start");
  // t3 leads only if both "play" and "start" count: with one of them it would tie with t2, and
  // that tie goes to t2 as in the first check. It also shows that plays are counted for an entity
  // whose attrs was NULL.
  EXPECT_EQ(run(q), (V{"t3", "t2", "t1"}));
  // Deleting the events takes their plays off the count again, so t3 drops back to last place.
  exec("DELETE FROM play_events WHERE entity_id='t3'");
  EXPECT_EQ(run(q), (V{"t2", "t1", "t3"}));

  // The collection query's filters of a type, a type and a mode, or none.
  for (const std::string where : {" WHERE type = ?", " WHERE type = ? AND mode_id = ?", ""}) {
    SCOPED_TRACE(where);
    std::string stmt = "EXPLAIN QUERY PLAN SELECT * FROM entities" + where;
    base::sqlite::Args args;
    // The arguments must follow the order of the placeholders, type before mode; the variant
    // without a filter binds nothing.
    if (!where.empty()) args.emplace_back("music.track");
    if (where.find("mode_id") != std::string::npos) args.emplace_back("music");
    // The order text comes from orderExpr, the function the collection query's order is documented
    // to use, so a change there that no longer fits the index shows up in this plan.
    stmt += " ORDER BY " + orderExpr("known_for") + " LIMIT 200";
    std::string plan;
    base::Error err = db().Query(ctx(), stmt, args, [&](const base::sqlite::Row& row) {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the columns before it are numbers
      // that link the plan's nodes.
      plan += row.Text(3) + "\n";
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(plan.find("known_for"), std::string::npos) << plan;
    // SQLite reports a temporary B-tree when it has to sort the rows itself. Its absence means
    // they leave the index already in order, so the query can stop at its limit.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("play_events"), std::string::npos) << plan;
  }
}

// A catalogue that keeps planner statistics gets them for the play-count
// indexes when they are made, so that a query by type alone still walks
// the (type, sort_name) index to its limit instead of sorting the type.
TEST_F(CollectionsTest, KnownForIndexesGetStatisticsWhenMade) {
  for (int i = 0; i < 30; ++i) {
    entity(fmt::format("a{}", i), "music.album", fmt::format("Album {:02}", i));
  }
  // ANALYZE must run before the migration, because it creates the statistics table that marks this
  // catalogue as one that keeps them.
  exec("ANALYZE");
  // SQLite removes an index's statistics along with the index, so the two rows counted below can
  // only come from the migration that makes the indexes again.
  exec("DROP INDEX idx_entities_type_known_for");
  exec("DROP INDEX idx_entities_known_for");
  ASSERT_FALSE(migrateKnownForOrder(db()));
  int64_t rows = 0;
  ASSERT_FALSE(db().QueryRow(ctx(),
                             "SELECT COUNT(*) FROM sqlite_stat1 WHERE idx IN "
                             "('idx_entities_type_known_for','idx_entities_known_for')",
                             {}, [&](const base::sqlite::Row& r) {
                               rows = r.Int(0);
                               return base::Error();
                             }));
  EXPECT_EQ(rows, 2);
  std::string plan;
  ASSERT_FALSE(db().Query(ctx(),
                          "EXPLAIN QUERY PLAN SELECT * FROM entities WHERE type = ? "
                          "ORDER BY sort_name LIMIT 20",
                          {"music.album"}, [&](const base::sqlite::Row& r) {
                            plan += r.Text(3) + "\n";
                            return base::Error();
                          }));
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // Once made, a later open leaves them (and their statistics) alone.
  ASSERT_FALSE(migrateKnownForOrder(db()));
}

TEST_F(CollectionsTest, SaveCompletesAndReadsBack) {
  entity("a", "music.album", "A");
  core::Collection c;
  c.name = "Nineties";
  c.type = "smart";
  c.query = core::CollectionQuery{"music.album",
                                  "music",
                                  {core::QueryClause{"attrs.year", "gte", base::RawJson{"1990"}}},
                                  "-attrs.year",
                                  20};
  // The save keeps whole seconds. Without the truncation, a start at 12:00:00.7 and a stored
  // 12:00:00 would look like a creation time before the test began.
  const base::Time before = base::Time::Now().Truncate(std::chrono::seconds(1));
  ASSERT_FALSE(cols().SaveCollection(ctx(), c));
  EXPECT_EQ(c.id.size(), 32u);
  EXPECT_EQ(c.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.mediaScope, "global");
  EXPECT_EQ(c.createdBy, "user");
  EXPECT_EQ(c.createdAt.Nanosecond(), 0);
  EXPECT_FALSE(c.createdAt.Before(before));

  // The stored text fixes the field order and embeds the clause's value as JSON, so 1990 stays a
  // number.
  EXPECT_EQ(one("SELECT query FROM collections WHERE id=?", {c.id}),
            R"({"entityType":"music.album","modeId":"music","where":[{"attr":"attrs.year",)"
            R"("op":"gte","value":1990}],"orderBy":"-attrs.year","limit":20})");
  auto got = cols().GetCollection(ctx(), c.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // Compares every field, so what the save wrote back into c must equal what a fresh read gives.
  // This works because c has no items, which GetCollection leaves out.
  EXPECT_EQ(**got, c);

  core::Collection plain;
  plain.name = "Plain";
  ASSERT_FALSE(cols().SaveCollection(ctx(), plain));
  EXPECT_EQ(plain.type, "manual");
  // No query is stored as SQL NULL, while a query with no fields set is stored as {}, as
  // SavedItemsTakeListPositions checks.
  EXPECT_EQ(one("SELECT query IS NULL FROM collections WHERE id=?", {plain.id}), "1");

  auto missing = cols().GetCollection(ctx(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CollectionsTest, SavingAgainKeepsCreatorAndTime) {
  // The first save below must insert: with the row from opening still there, its stored creation
  // time would replace the one given here.
  withoutListenLater();
  entity("a", "music.album", "A");
  core::Collection c;
  c.id = "listen-later";
  c.name = "Listen Later";
  c.createdBy = "system";
  // The nanoseconds are there to be dropped: 1700000000 seconds is 2023-11-14T22:13:20Z, and the
  // stored text has no fraction.
  c.createdAt = base::Time::FromUnix(1700000000, 123456789);
  ASSERT_FALSE(cols().SaveCollection(ctx(), c));
  EXPECT_EQ(one("SELECT created_at FROM collections WHERE id='listen-later'"),
            "2023-11-14T22:13:20Z");

  core::Collection again;
  again.id = "listen-later";
  again.name = "Later";
  again.description = "for the weekend";
  again.mediaScope = "music";
  ASSERT_FALSE(cols().SaveCollection(ctx(), again));
  // The second save gave neither creator nor time, so the defaults would have been "user" and now;
  // the stored values win and are copied back into the caller's object.
  EXPECT_EQ(again.createdBy, "system");
  EXPECT_EQ(again.createdAt, base::Time::FromUnix(1700000000));
  auto got = cols().GetCollection(ctx(), "listen-later");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->name, "Later");
  EXPECT_EQ((*got)->description, "for the weekend");
  EXPECT_EQ((*got)->mediaScope, "music");
  EXPECT_EQ((*got)->createdBy, "system");
  EXPECT_EQ((*got)->createdAt, base::Time::FromUnix(1700000000));
}

TEST_F(CollectionsTest, OpeningTheCatalogueMakesListenLaterOnceAndKeepsItsEdits) {
  auto made = cols().GetCollection(ctx(), kListenLaterID);
  ASSERT_TRUE(made && made->has_value());
  EXPECT_EQ((*made)->name, "Listen Later");
  EXPECT_EQ((*made)->type, "manual");
  EXPECT_EQ((*made)->mediaScope, "global");
  EXPECT_EQ((*made)->createdBy, "system");
  EXPECT_FALSE((*made)->query.has_value());
  EXPECT_FALSE((*made)->createdAt.IsZero());

  // A renamed one stays as the household left it; a deleted one comes back
  // at the next open.
  exec("UPDATE collections SET name='Later' WHERE id='listen-later'");
  // Reopening runs the migration again, which has to leave a row with this id as it is.
  reopen();
  EXPECT_EQ(one("SELECT name FROM collections WHERE id='listen-later'"), "Later");
  exec("DELETE FROM collections WHERE id='listen-later'");
  reopen();
  EXPECT_EQ(one("SELECT name||'/'||created_by FROM collections WHERE id='listen-later'"),
            "Listen Later/system");
  EXPECT_EQ(one("SELECT COUNT(*) FROM collections"), "1");
}

TEST_F(CollectionsTest, SavedItemsTakeListPositions) {
  for (const char* id : {"a", "b", "c"}) entity(id, "music.album", id);
  // The repeated "a" gets no row of its own, and b still takes position 1.
  core::Collection c = saved("Mix", {"a", "b", "a"});
  EXPECT_EQ(items(c.id), (V{"a@0", "b@1"}));
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[2].position, 0);  // the repeat reports a's position

  // The positions given, 5 and 0, contradict the list order; the list wins, so c is stored at 0
  // and a at 1.
  c.items = {core::CollectionItem{"c", 5}, core::CollectionItem{"a", 0}};
  ASSERT_FALSE(cols().SaveCollection(ctx(), c));
  EXPECT_EQ(items(c.id), (V{"c@0", "a@1"}));

  // An empty list removes every item, also for a smart collection.
  c.type = "smart";
  // Setting the optional to an empty query makes it present, which is why the column holds {} and
  // not NULL at the end.
  c.query = core::CollectionQuery{};
  c.items.clear();
  ASSERT_FALSE(cols().SaveCollection(ctx(), c));
  EXPECT_EQ(items(c.id), V{});
  EXPECT_EQ(one("SELECT query FROM collections WHERE id=?", {c.id}), "{}");
}

TEST_F(CollectionsTest, FailedSaveKeepsThePrevious) {
  entity("a", "music.album", "A");
  core::Collection c = saved("Keep", {"a"});

  // The copy keeps the id, so this save is an update. Its new name has to be undone together with
  // the failing item, which is what the single transaction provides.
  core::Collection bad = c;
  bad.name = "Changed";
  bad.items = {core::CollectionItem{"a", 0}, core::CollectionItem{"ghost", 1}};
  EXPECT_TRUE(cols().SaveCollection(ctx(), bad));  // no entity "ghost"

  core::Collection badQuery = c;
  badQuery.name = "Changed";
  // The clause's value is not valid JSON, so the query cannot be turned into the text to store and
  // the save fails with the marshal message.
  badQuery.query = core::CollectionQuery{
      "", "", {core::QueryClause{"type", "eq", base::RawJson{"{not json"}}}, "", 0};
  Error err = cols().SaveCollection(ctx(), badQuery);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("collections: marshal query: ")) << err.message();

  auto got = cols().GetCollection(ctx(), c.id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->name, "Keep");
  EXPECT_FALSE((*got)->query.has_value());
  EXPECT_EQ(items(c.id), (V{"a@0"}));
}

TEST_F(CollectionsTest, AddAndRemoveItems) {
  for (const char* id : {"a", "b", "c", "d"}) entity(id, "music.album", id);
  core::Collection c = saved("Queue");
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), c.id, "a"));
  EXPECT_EQ(items(c.id), (V{"a@0"}));
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), c.id, "b"));
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), c.id, "c"));
  auto removed = cols().RemoveCollectionItem(ctx(), c.id, "b");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), c.id, "d"));
  // Removing b leaves a gap at 1, and d goes after the last position, 2 + 1 = 3. Numbering by the
  // item count would have given 2, which c already holds.
  EXPECT_EQ(items(c.id), (V{"a@0", "c@2", "d@3"}));
  // Adding a member again changes nothing.
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), c.id, "a"));
  EXPECT_EQ(items(c.id), (V{"a@0", "c@2", "d@3"}));
  // Unknown collections and entities are the database's errors.
  EXPECT_TRUE(cols().AddCollectionItem(ctx(), "nope", "a"));
  EXPECT_TRUE(cols().AddCollectionItem(ctx(), c.id, "ghost"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_items"), "3");
  // Removing what is not there removes nothing and says so.
  struct Absent {
    std::string collection, entity;
  };
  // The three cases are an existing entity that is no longer a member, an entity that does not
  // exist, and a collection that does not exist.
  for (const Absent& a : {Absent{c.id, "b"}, Absent{c.id, "ghost"}, Absent{"nope", "a"}}) {
    SCOPED_TRACE(a.collection + "/" + a.entity);
    auto gone = cols().RemoveCollectionItem(ctx(), a.collection, a.entity);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_FALSE(*gone);
  }
  EXPECT_EQ(items(c.id), (V{"a@0", "c@2", "d@3"}));
}

TEST_F(CollectionsTest, DeletesCascade) {
  for (const char* id : {"a", "b"}) entity(id, "music.album", id);
  core::Collection one_ = saved("One", {"a", "b"});
  // The reversed order puts b at 1 in one list and at 0 in the other, so deleting a shows that the
  // remaining item keeps its number in both.
  core::Collection two = saved("Two", {"b", "a"});
  exec("DELETE FROM entities WHERE id='a'");
  EXPECT_EQ(items(one_.id), (V{"b@1"}));
  EXPECT_EQ(items(two.id), (V{"b@0"}));
  auto deleted = cols().DeleteCollection(ctx(), one_.id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(cols().GetCollection(ctx(), one_.id)->has_value());
  // Again, or an id never used: nothing to delete.
  for (const std::string& id : {one_.id, std::string("never")}) {
    auto again = cols().DeleteCollection(ctx(), id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(items(two.id), (V{"b@0"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM collection_items WHERE collection_id=?", {one_.id}), "0");
  EXPECT_EQ(items(two.id), (V{"b@0"}));
}

TEST_F(CollectionsTest, ListsByNameWithoutItemsAndToleratesBadRows) {
  withoutListenLater();
  entity("a", "music.album", "A");
  saved("beta", {"a"});
  saved("Alpha");
  // Written with raw SQL because the row holds a malformed query and a date that cannot be parsed.
  // It also leaves out the description and the scope.
  exec(
      "INSERT INTO collections(id,name,type,query,created_by,created_at) "
      "VALUES('odd','Zed','smart','{not json','user','yesterday')");
  auto list = cols().ListCollections(ctx());
  ASSERT_TRUE(list) << list.error().message();
  V names;
  for (const auto& c : *list) {
    names.push_back(c.name);
    EXPECT_TRUE(c.items.empty());
  }
  // Names compare byte by byte: upper case first.
  EXPECT_EQ(names, (V{"Alpha", "Zed", "beta"}));
  const core::Collection& odd = (*list)[1];
  // A query or date that cannot be read comes back as no query and a zero time, so one bad row
  // does not fail the whole list.
  EXPECT_FALSE(odd.query.has_value());
  EXPECT_TRUE(odd.createdAt.IsZero());
  EXPECT_EQ(odd.description, "");
  EXPECT_EQ(odd.mediaScope, "global");
}

TEST_F(CollectionsTest, EnsureCreatesOnceAndKeepsWhatIsThere) {
  entity("a", "music.album", "A");
  core::Collection want;
  want.id = "fixed";
  want.name = "Fixed";
  want.createdBy = "system";
  want.items.push_back(core::CollectionItem{"a", 0});  // never stored by an ensure
  auto made = cols().EnsureCollection(ctx(), want);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "Fixed");
  EXPECT_EQ(made->type, "manual");
  EXPECT_EQ(made->mediaScope, "global");
  EXPECT_EQ(made->createdBy, "system");
  EXPECT_FALSE(made->createdAt.IsZero());
  EXPECT_TRUE(made->items.empty());
  EXPECT_TRUE(items("fixed").empty());

  // A later ensure answers the stored row as it stands and leaves its
  // items alone.
  ASSERT_FALSE(cols().AddCollectionItem(ctx(), "fixed", "a"));
  // The rename bypasses Collections, so the answer below can be "Renamed" only if the second
  // ensure reads the stored row instead of echoing its argument.
  exec("UPDATE collections SET name='Renamed' WHERE id='fixed'");
  want.name = "Other";
  auto again = cols().EnsureCollection(ctx(), want);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->name, "Renamed");
  EXPECT_EQ(again->createdAt, made->createdAt);
  EXPECT_EQ(items("fixed"), (V{"a@0"}));
}

TEST_F(CollectionsTest, EnsureAtOnceMakesOneRow) {
  withoutListenLater();
  core::Collection want;
  want.id = "fixed";
  want.name = "Fixed";
  std::vector<std::thread> callers;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed. The joins come before the names are read.
  std::vector<std::string> names(8);
  for (size_t i = 0; i < names.size(); ++i) {
    callers.emplace_back([&, i] {
      auto got = cols().EnsureCollection(ctx(), want);
      // A failure puts its message in the slot, so the comparison on the main thread shows the
      // error itself.
      names[i] = got ? got->name : got.error().message();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& n : names) EXPECT_EQ(n, "Fixed");
  EXPECT_EQ(one("SELECT COUNT(*) FROM collections"), "1");
}

TEST_F(CollectionsTest, ItemEntitiesKeepItemOrderAcrossBatches) {
  albums(1203);
  std::vector<core::CollectionItem> list;
  // Descending ids, so that neither the id nor the sort name order of the
  // statement can pass for the item order; one gone entity in each batch.
  for (int i = 1202; i >= 0; --i) list.push_back({fmt::format("album-{:04d}", i), 1202 - i});
  exec("DELETE FROM entities WHERE id IN ('album-1000','album-0500','album-0001')");
  // With this id the list has 1204 entries, read as 500, 500 and 204. The deleted ids fall at
  // indexes 203, 703 and 1202, one in each batch, and with this one four entries are skipped,
  // leaving 1200.
  list.insert(list.begin() + 3, core::CollectionItem{"never-existed", 0});
  auto got = cols().ItemEntities(ctx(), list);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1200u);
  V want;
  for (const auto& it : list) {
    if (it.entityId != "never-existed" && it.entityId != "album-1000" &&
        it.entityId != "album-0500" && it.entityId != "album-0001") {
      want.push_back(it.entityId);
    }
  }
  V ids;
  for (const auto& e : *got) ids.push_back(e.id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(got->front().canonicalName, "Album 1202");
  auto none = cols().ItemEntities(ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CollectionsTest, WritesAreInteractive) {
  withoutListenLater();
  // A background writer holds the lock: the save announces itself as an
  // interactive writer and waits for it.
  std::optional<WriterHold> hold(store().HoldWriter());
  std::promise<Error> done;
  // The save needs its own thread because it blocks until the hold is released, and this thread is
  // the one that releases it.
  std::thread saver([&] {
    core::Collection c;
    c.name = "Waiting";
    done.set_value(cols().SaveCollection(ctx(), c));
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return store().InteractiveWriterWaiting(); }))
      << "the save never announced itself";
  EXPECT_EQ(one("SELECT COUNT(*) FROM collections"), "0");
  // The release must come before the wait on the future; the other way round, both threads would
  // wait for each other.
  hold.reset();
  EXPECT_FALSE(done.get_future().get());
  saver.join();
  EXPECT_EQ(one("SELECT COUNT(*) FROM collections"), "1");
}

// The grouped facet count seeks the filtered entities through an index, or
// the visible ids through the primary key, never reading the whole table.
TEST_F(CollectionsTest, FacetCountsSeekTheirRows) {
  const std::vector<std::string> only = {"a", "b"};
  const core::CollectionQuery byType{.entityType = "music.album", .modeId = "music"};
  const core::CollectionQuery everything{};
  struct Case {
    // The cases point at the queries and the id list declared above, which must outlive them. A
    // null id list means no restriction by id.
    const char* name;
    const core::CollectionQuery* q;
    const std::vector<std::string>* only;
    std::string facet;
    std::string want;  // a detail the plan holds
  };
  // In SQLite's plans SEARCH means seeking through an index or key and SCAN means visiting all
  // rows. sqlite_autoindex_entities_1 is the index SQLite makes itself for the table's text
  // primary key.
  const std::vector<Case> cases = {
      {"attribute over a type", &byType, nullptr, "genre",
       "SEARCH entities USING INDEX idx_entities_mode_type_sort"},
      {"attribute over a type and visible ids", &byType, &only, "genre", "SEARCH entities USING"},
      {"column over a type and visible ids", &byType, &only, "mode", "SEARCH entities USING"},
      {"attribute over visible ids", &everything, &only, "genre",
       "SEARCH entities USING INDEX sqlite_autoindex_entities_1 (id=?)"},
      {"column over visible ids", &everything, &only, "type",
       "SEARCH entities USING INDEX sqlite_autoindex_entities_1 (id=?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = facetCountsStatement(*c.q, c.facet, c.only, 10);
    ASSERT_TRUE(stmt) << stmt.error().message();
    // Only the SQL text is passed, without its arguments: explaining a plan does not run the
    // statement.
    auto planned = QueryPlanUnbound(ctx(), db(), stmt->sql);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_NE(planned->find(c.want), std::string::npos) << *planned;
    EXPECT_EQ(planned->find("SCAN entities"), std::string::npos) << *planned;
  }
}

TEST_F(CollectionsTest, FacetCountsGroupEveryMatch) {
  albums(300);
  // The blanks around pop must be trimmed before grouping, or the value would come back as " pop
  // ".
  exec("UPDATE entities SET attrs='{\"genre\":[\"rock\",\" pop \"]}' WHERE type='music.album'");
  core::CollectionQuery q{.entityType = "music.album"};
  auto counts = cols().FacetCounts(ctx(), q, "genre", nullptr, 5);
  ASSERT_TRUE(counts) << counts.error().message();
  // The counts are equal, so the value decides and pop precedes rock. Both reach 300, beyond the
  // 200 rows RunCollection would return for this query, because its limit is not applied when
  // counting.
  EXPECT_EQ(*counts, (std::vector<FacetCount>{{"pop", 300}, {"rock", 300}}));
  // The third id belongs to no entity and adds nothing, so the count is 2.
  const std::vector<std::string> only = {"album-0001", "album-0002", "nothing"};
  counts = cols().FacetCounts(ctx(), q, "type", &only, 5);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::vector<FacetCount>{{"music.album", 2}}));
  auto ids = cols().CollectionIDs(ctx(), q);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), 300u);
}

}  // namespace
}  // namespace orvane::graph
