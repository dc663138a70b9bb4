// The owner's choices about one entity: the primary picture (ownership, one
// choice per entity, the stored source, the choice going with its row), and
// their identity clean-up counterparts (taking back one false identifier with
// its claim, releasing a lock of one source).
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Writes go through the store's public methods, while checks read the tables with plain SQL, so a
// test sees what was stored and not what a reader makes of it. Query columns come back joined by
// "|".
class OwnerChoiceTest : public ReadsFixture {
 protected:
  // Returns the Error untouched, so a case can check for success with ASSERT_FALSE as well as for
  // a particular refusal.
  base::Error choose(const std::string& entityId, const std::string& artworkId,
                     const std::string& source) {
    return store().artworks().SetArtworkSelection(ctx(), entityId, artworkId, source);
  }
  // artwork_id|source of the entity's choice, or "<no row>".
  std::string choice(const std::string& entityId) {
    return one(
        "SELECT artwork_id,source FROM artwork_selections WHERE entity_id=? AND "
        "slot='primary'",
        {entityId});
  }
  // Needs no slot condition, because SetArtworkSelection writes no slot but "primary".
  std::string chosenSource(const std::string& entityId) {
    return one("SELECT source FROM artwork_selections WHERE entity_id=?", {entityId});
  }

  // AddExternalID also records a matching claim: provider imdb with tt6 on an episode leaves
  // "imdb.title|tt6|external_ids" in identity_claims. The cases about removal rely on this. A
  // failed ASSERT in here leaves the helper, not the test that called it.
  void addID(const std::string& entityId, const std::string& provider, const std::string& value) {
    core::ExternalID x;
    x.entityId = entityId;
    x.provider = provider;
    x.externalId = value;
    ASSERT_FALSE(store().catalog().AddExternalID(x));
  }
  // Adds a claim without an identifier behind it, a state addID cannot produce. The provider is
  // given in the claims' own form, such as imdb.title.
  void addClaim(const std::string& entityId, const std::string& provider, const std::string& value,
                const std::string& source) {
    core::IdentityClaim c;
    c.entityId = entityId;
    c.provider = provider;
    c.externalId = value;
    c.source = source;
    Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(ctx(), c);
    ASSERT_FALSE(w.err) << w.err.message();
  }
  // The outer Result reports a failure of the call; the bool inside says whether an identifier was
  // removed.
  base::Result<bool> removeID(const std::string& entityId, const std::string& provider,
                              const std::string& value) {
    return store().catalog().RemoveExternalIDIfMatches(ctx(), entityId, provider, value);
  }
  // provider|external_id of the entity's identifiers.
  std::vector<std::string> ids(const std::string& entityId) {
    return rows("SELECT provider,external_id FROM external_ids WHERE entity_id=? ORDER BY provider",
                {entityId});
  }
  // provider|external_id|source of the entity's claims.
  std::vector<std::string> claims(const std::string& entityId) {
    return rows(
        "SELECT provider,external_id,source FROM identity_claims WHERE entity_id=? "
        "ORDER BY provider,external_id,source",
        {entityId});
  }
};

using Lines = std::vector<std::string>;

// Runs a table of small scenarios in one test, and so in one database. The lambdas hold the
// fixture and the mixed string by reference.
TEST_F(OwnerChoiceTest, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(const std::string& a, const std::string& b)> run;
  };
  const std::string twoByte = "\xC3\xA9";  // é
  // The single leading byte shifts the two-byte characters to odd offsets. Without it, 64 bytes
  // would be exactly 32 characters and the cut would split nothing.
  std::string mixed = "x";
  for (int i = 0; i < 34; ++i) mixed += twoByte;
  mixed += "z";  // 70 bytes; byte 64 falls inside the 32nd é
  ASSERT_EQ(mixed.size(), 70u);

  const std::vector<Case> cases = {
      {"artwork of another entity is refused and the earlier choice stays",
       [&](const std::string& a, const std::string& b) {
         ASSERT_FALSE(choose(a, a + "-1", "user"));
         // This picture exists but belongs to b, and it gets the same error as an unknown id,
         // since the ownership query looks for id and entity together. The two blank arguments
         // below are refused before the database is opened.
         base::Error err = choose(a, b + "-1", "user");
         EXPECT_TRUE(base::Is(err, kErrArtworkCandidateNotFound)) << err.message();
         EXPECT_EQ(err.message(), "artwork candidate not found");
         EXPECT_TRUE(base::Is(choose(a, "no-such-artwork", "user"), kErrArtworkCandidateNotFound));
         EXPECT_TRUE(base::Is(choose(a, "  ", "user"), kErrArtworkCandidateNotFound));
         EXPECT_TRUE(base::Is(choose(" ", a + "-1", "user"), kErrArtworkCandidateNotFound));
         EXPECT_EQ(choice(a), a + "-1|user");
         EXPECT_EQ(choice(b), "<no row>");
       }},
      {"choosing twice replaces the first choice",
       [&](const std::string& a, const std::string&) {
         ASSERT_FALSE(choose(a, a + "-1", "first"));
         // Both ids are trimmed before use, so this hits the same entity as the first call. The
         // upsert on entity and slot then overwrites the row, which is why one line remains.
         ASSERT_FALSE(choose(" " + a + " ", " " + a + "-2\t", "second"));
         EXPECT_EQ(rows("SELECT artwork_id,source FROM artwork_selections WHERE entity_id=?", {a}),
                   Lines{a + "-2|second"});
       }},
      {"a blank source records user",
       [&](const std::string& a, const std::string&) {
         ASSERT_FALSE(choose(a, a + "-1", " \t "));
         EXPECT_EQ(choice(a), a + "-1|user");
       }},
      {"a 70-byte ascii source keeps its first 64 bytes",
       [&](const std::string& a, const std::string&) {
         // Trimming must come before the cut. The argument has 74 bytes, and cutting first would
         // keep two blanks and only 62 letters.
         ASSERT_FALSE(choose(a, a + "-1", "  " + std::string(70, 's') + "  "));
         EXPECT_EQ(chosenSource(a), std::string(64, 's'));
       }},
      {"a source cut inside a two-byte character keeps the 63 bytes before it",
       [&](const std::string& a, const std::string&) {
         ASSERT_FALSE(choose(a, a + "-1", mixed));
         // 63 is the leading x plus 31 whole characters of two bytes each.
         EXPECT_EQ(chosenSource(a), mixed.substr(0, 63));
       }},
      {"deleting the chosen artwork deletes the choice",
       [&](const std::string& a, const std::string&) {
         ASSERT_FALSE(choose(a, a + "-1", "user"));
         // Deletes the row with plain SQL, so no store method can tidy up: the database schema
         // itself must remove the choice.
         exec("DELETE FROM artwork WHERE id=?", {a + "-1"});
         EXPECT_EQ(choice(a), "<no row>");
       }},
      {"an identifier value with surrounding blanks matches",
       [&](const std::string& a, const std::string&) {
         addID(a, "imdb", "tt5");
         // The explicit length keeps the trailing NUL byte, at which the plain constructor would
         // stop. It is treated as a blank, like the space and the tab.
         auto removed = removeID(" " + a + " ", " imdb ", std::string(" tt5\t\0", 6));
         ASSERT_TRUE(removed) << removed.error().message();
         EXPECT_TRUE(*removed);
         EXPECT_EQ(ids(a), Lines{});
         // The claim that addID had recorded goes together with the identifier.
         EXPECT_EQ(claims(a), Lines{});
       }},
      {"an identifier value in another letter case does not match",
       [&](const std::string& a, const std::string&) {
         addID(a, "imdb", "tt6");
         auto removed = removeID(a, "imdb", "TT6");
         ASSERT_TRUE(removed) << removed.error().message();
         EXPECT_FALSE(*removed);
         EXPECT_EQ(ids(a), Lines{"imdb|tt6"});
         EXPECT_EQ(claims(a), Lines{"imdb.title|tt6|external_ids"});
       }},
      {"removing an identifier the entity does not carry leaves its claims alone",
       [&](const std::string& a, const std::string& b) {
         addID(a, "imdb", "tt7");
         addID(b, "imdb", "tt8");
         // a claims tt8 as well, from the identifier writer's own source.
         addClaim(a, "imdb.title", "tt8", "external_ids");
         // tt8 is carried by b and merely claimed by a, and tt9 is unknown to both.
         for (const std::string& value : {"tt8", "tt9"}) {
           SCOPED_TRACE(value);
           auto removed = removeID(a, "imdb", value);
           ASSERT_TRUE(removed) << removed.error().message();
           EXPECT_FALSE(*removed);
         }
         EXPECT_EQ(ids(a), Lines{"imdb|tt7"});
         // The claim on tt8 has the source a removal would clear, yet it stays: without a matching
         // identifier on the entity, nothing is deleted.
         EXPECT_EQ(claims(a),
                   (Lines{"imdb.title|tt7|external_ids", "imdb.title|tt8|external_ids"}));
         EXPECT_EQ(ids(b), Lines{"imdb|tt8"});
         // An unknown entity or a blank argument is no error, just false.
         for (const auto& [entity, provider, value] :
              std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"no-such-entity", "imdb", "tt7"},
                  {"", "imdb", "tt7"},
                  {a, " ", "tt7"},
                  {a, "imdb", std::string(" \0", 2)}}) {
           auto removed = removeID(entity, provider, value);
           ASSERT_TRUE(removed) << removed.error().message();
           EXPECT_FALSE(*removed);
         }
         EXPECT_EQ(ids(a), Lines{"imdb|tt7"});
       }},
      {"a manual lock survives clearing the external_id locks",
       [&](const std::string& a, const std::string&) {
         ASSERT_FALSE(store().catalog().LockEntityIdentity(ctx(), a, "manual"));
         auto cleared = store().catalog().ClearEntityIdentityLockIfSource(ctx(), a, "external_id");
         ASSERT_TRUE(cleared) << cleared.error().message();
         // The lock is released only when its source equals the one given, and false reports that
         // nothing was cleared. A blank source, tried next, is not a wildcard.
         EXPECT_FALSE(*cleared);
         EXPECT_EQ(one("SELECT source FROM identity_locks WHERE entity_id=?", {a}), "manual");
         auto blank = store().catalog().ClearEntityIdentityLockIfSource(ctx(), a, "  ");
         ASSERT_TRUE(blank) << blank.error().message();
         EXPECT_FALSE(*blank);
         EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks WHERE entity_id=?", {a}), "1");
       }},
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets two episodes of its own, each with two pictures.
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
    // The number keeps the ids of one case apart from the next, as in a0 with a0-1 and a0-2, so
    // choices and deletions left in the shared database cannot affect later cases.
    ++n;
    for (const std::string& id : {a, b}) {
      entity(id, "tv.episode", "Episode " + id);
      artwork(id + "-1", id, "thumbnail", "scan", "file:///art/" + id + "-1.jpg");
      artwork(id + "-2", id, "thumbnail", "scan", "file:///art/" + id + "-2.jpg");
    }
    // A failed ASSERT inside the lambda returns from the lambda alone, so the remaining cases
    // still run.
    c.run(a, b);
  }
}

}  // namespace
}  // namespace orvane::graph
