// Identity reconciliation: entities of one type that share an identifier
// become one, editions of a film stay apart, and every merge is journalled.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {
namespace {

// Builds small sets of films that share identifiers, runs the sweep or the single-survivor call,
// and reads the entities, links and journal back through SQL. The sweep picks the survivor itself,
// so the tests using it depend on the seeded file links and artwork, while the direct call names
// the survivor. Results are compared as sorted ids or "|"-joined rows, which makes both the merged
// and the untouched films visible.
class IdentityReconcileTest : public ReadsFixture {
 protected:
  void film(const std::string& id, const std::string& attrs = "{}") {
    entity(id, "movies.movie", "Film " + id, attrs);
  }
  // The row id is entity and provider joined, so a film can be given one identifier per provider
  // here.
  void ident(const std::string& entity, const std::string& provider, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entity + provider, entity, provider, value});
  }
  IdentityReconcileResult all(const std::vector<std::string>& providers) {
    return store().reports().ReconcileAllEntityExternalIdentities(ctx(), "movies.movie", providers);
  }
  std::vector<std::string> films() {
    return rows("SELECT id FROM entities WHERE type='movies.movie' ORDER BY id");
  }
};

TEST_F(IdentityReconcileTest, TheFilmWithTheFileLinksSurvivesThreeWayDuplicates) {
  film("a");
  film("b");
  film("c");
  for (const char* id : {"a", "b", "c"}) ident(id, "tmdb", "603");
  ident("a", "imdb", "tt0133093");
  file("f1", "scanned", "lib2", "mkv");
  file("f2", "scanned", "lib2", "mkv");
  // Two file links make b the keeper. c has the artwork, but that counts just between films with
  // equally many links, and a would win on id alone.
  link("f1", "b");
  link("f2", "b");
  artwork("art", "c", "poster", "tmdb", "https://img.example/c.jpg");

  // The blanks and capitals check that provider names are normalised before they are compared with
  // the stored "tmdb".
  IdentityReconcileResult r = all({" TMDB ", "imdb"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.merged, 2);
  EXPECT_EQ(films(), std::vector<std::string>{"b"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE entity_id='b'"), "2");
  // The imdb identifier was on a alone; finding it on b shows that a merge carries over
  // identifiers the survivor lacks.
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='b' AND provider='imdb'"),
            "tt0133093");
  EXPECT_EQ(one("SELECT entity_id FROM artwork WHERE id='art'"), "b");
  // Merged in ascending identifier order, one journal row each.
  EXPECT_EQ(rows("SELECT duplicate_entity_id,survivor_entity_id,provider,external_id "
                 "FROM identity_merge_journal ORDER BY id"),
            (std::vector<std::string>{"a|b|tmdb|603", "c|b|tmdb|603"}));

  // Nothing is left to merge.
  r = all({"tmdb", "imdb"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.merged, 0);
}

TEST_F(IdentityReconcileTest, EditionsThatDifferOnlyInCaseAndBlanksMerge) {
  // Checks the comparison alone first; the films below then take the same rules through a real
  // merge.
  const struct {
    std::string survivor;
    std::string duplicate;
    bool want;
  } cases[] = {
      {"Director's Cut", "director's   CUT", true},
      {"  Extended\tEdition ", "extended edition", true},
      {"Director's Cut", "Theatrical", false},
      {"", "Theatrical", true},
      {"Theatrical", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.survivor + " / " + c.duplicate);
    EXPECT_EQ(movieEditionsMergeable(c.survivor, c.duplicate), c.want);
  }

  film("s", R"({"edition":"Director's Cut"})");
  film("same", R"({"edition":"  director's    cut"})");
  film("other", R"({"edition":"Theatrical"})");
  film("plain");
  for (const char* id : {"s", "same", "other", "plain"}) ident(id, "imdb", "tt1");
  // Duplicates are taken in id order: other is skipped for its edition, plain has none and merges,
  // and same matches once case and blanks are evened out. That gives 2, and other stays.
  IdentityReconcileResult r =
      store().reports().ReconcileEntityExternalIdentities(ctx(), "s", {"imdb"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.merged, 2);
  EXPECT_EQ(films(), (std::vector<std::string>{"other", "s"}));
}

TEST_F(IdentityReconcileTest, OnlyExactIdentifiersOfTheSameTypeAndProviders) {
  film("a");
  film("b");
  film("c");
  entity("show", "tv.show", "Show");
  ident("a", "imdb", "tt9");
  ident("b", "imdb", "TT9");     // differs in letter case
  ident("show", "imdb", "tt9");  // another type
  ident("a", "tvdb", "77");
  ident("c", "tvdb", "77");  // a provider not asked for
  // Neither provider yields a group: the two imdb values differ in case, the show is of another
  // type, and the shared tvdb value was not asked for.
  IdentityReconcileResult r = all({"imdb", "tmdb"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.merged, 0);
  // The direct call finds duplicates with its own query, so its type and exact-value conditions
  // are tested apart from the sweep's.
  r = store().reports().ReconcileEntityExternalIdentities(ctx(), "a", {"imdb"});
  EXPECT_EQ(r.merged, 0);
  EXPECT_EQ(films(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id='show'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_merge_journal"), "0");

  // A survivor that does not exist merges nothing and is no error.
  r = store().reports().ReconcileEntityExternalIdentities(ctx(), "missing", {"imdb"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.merged, 0);
}

TEST_F(IdentityReconcileTest, BlankArgumentsReturnWithoutTheWriterLock) {
  // Held until the end of the test, so each call below has to return before it reaches the lock.
  WriterHold hold = store().HoldWriter();  // a call that took the lock would hang
  // Both provider names trim to nothing, which leaves no keys. The film "a" is never created, and
  // the call returns before it would look for it.
  EXPECT_EQ(store().reports().ReconcileEntityExternalIdentities(ctx(), "a", {" ", ""}).merged, 0);
  EXPECT_EQ(store().reports().ReconcileEntityExternalIdentities(ctx(), "  ", {"imdb"}).merged, 0);
  EXPECT_EQ(all({"  "}).merged, 0);
  EXPECT_EQ(store().reports().ReconcileAllEntityExternalIdentities(ctx(), " ", {"imdb"}).merged, 0);
}

}  // namespace
}  // namespace orvane::graph
