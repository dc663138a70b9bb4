// Identity claims: normalisation, defaults, the one claim per provider,
// identifier, entity and source, and the election of the canonical entity.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/evidence.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/catalog/catalog.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// The default provider and identifier are the same ones that rival() writes, so a claim made with
// defaults always meets the rivals in the election. Status, source, confidence and times stay
// unset, for the writer to fill in.
core::IdentityClaim claimOf(const std::string& entity, const std::string& provider = "tmdb.movie",
                            const std::string& value = "603") {
  core::IdentityClaim c;
  c.entityId = entity;
  c.provider = provider;
  c.externalId = value;
  return c;
}

class IdentityClaimTest : public BrowseIndexFixture {
 protected:
  // Claims refer to entities by foreign key, so the claimed entities must exist before a claim is
  // added. N is the newcomer whose election the tests watch.
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    for (const char* id : {"A", "B", "C", "N"}) entity(id, "movies.movie", id);
  }

  // A stored rival claim of "tmdb.movie" 603; confidence < 0 stores NULL.
  void rival(const std::string& id, const std::string& entity, const std::string& status,
             double confidence, const std::string& canonical, const std::string& createdAt) {
    // Writes the row directly, because AddIdentityClaim would elect a canonical entity where the
    // test wants NULL. An empty canonical and a negative confidence become NULL.
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
        "source,confidence,status,created_at,updated_at) "
        "VALUES(?,'tmdb.movie','603',?,?,'scan',?,?,?,?)",
        {id, entity, canonical.empty() ? base::sqlite::Arg() : base::sqlite::Arg(canonical),
         confidence < 0 ? base::sqlite::Arg() : base::sqlite::Arg(confidence), status, createdAt,
         createdAt});
  }

  // For claims that must succeed. The returned id belongs to the new row, or to the existing one
  // when the same claim was already stored.
  std::string add(const core::IdentityClaim& c) {
    Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(ctx(), c);
    EXPECT_FALSE(w.err) << w.err.message();
    return w.id;
  }
};

// For A no earlier claim exists, so the election falls back to the claiming entity. B then finds
// A's active claim and takes over its canonical entity. The id of 32 characters is a generated
// one, as the claim names none.
TEST_F(IdentityClaimTest, FirstClaimElectsItselfAndLaterClaimsFollowIt) {
  const std::string a = add(claimOf("A"));
  const std::string b = add(claimOf("B"));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(rows("SELECT entity_id,canonical_entity_id FROM identity_claims ORDER BY created_at"),
            (std::vector<std::string>{"A|A", "B|A"}));
}

TEST_F(IdentityClaimTest, ElectionOrder) {
  const std::string older = "2020-01-01T00:00:00.000000000Z";
  const std::string newer = "2021-01-01T00:00:00.000000000Z";
  struct Rival {
    std::string entity, status;
    double confidence;  // < 0: none
    std::string canonical, createdAt;
  };
  struct Case {
    std::string name;
    std::vector<Rival> rivals;
    std::string want;
  };
  // Most cases give the loser one advantage, such as an earlier date or a higher confidence, so
  // that a wrong sort order picks the wrong entity. With equal confidence 0.7, B wins by its 2020
  // date although it is inserted second. When no rival has an electing status, N becomes its own
  // canonical entity.
  const std::vector<Case> cases = {
      {"canonical status beats higher confidence",
       {{"A", "active", 1, "A", older}, {"B", "canonical", 0.5, "B", newer}},
       "B"},
      {"both active: higher confidence",
       {{"B", "active", 0.5, "B", older}, {"A", "active", 1, "A", newer}},
       "A"},
      {"equal confidence: the older claim",
       {{"A", "active", 0.7, "A", newer}, {"B", "accepted", 0.7, "B", older}},
       "B"},
      {"no confidence after any confidence",
       {{"A", "active", -1, "A", older}, {"B", "active", 0.1, "B", newer}},
       "B"},
      {"the winner's canonical entity, not its entity", {{"A", "active", 1, "C", older}}, "C"},
      {"a winner without canonical entity elects its entity", {{"B", "active", 1, "", older}}, "B"},
      {"rejected and superseded rivals do not count",
       {{"A", "rejected", 1, "A", older}, {"B", "superseded", 1, "B", older}},
       "N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Claims left from the previous case would take part in this election.
    exec("DELETE FROM identity_claims");
    int i = 0;
    for (const auto& r : c.rivals) {
      rival("r" + std::to_string(i++), r.entity, r.status, r.confidence, r.canonical, r.createdAt);
    }
    // The newcomer must come after the rivals, since the election happens once, at the time of the
    // insert.
    const std::string id = add(claimOf("N"));
    EXPECT_EQ(one("SELECT canonical_entity_id FROM identity_claims WHERE id=?", {id}), c.want);
  }
}

// A failed election must not fall back to the claiming entity: stored
// claims are never elected again, so the guess would stay for good.
TEST_F(IdentityClaimTest, FailedElectionWritesNoClaimAndAnswersTheError) {
  // The rival makes A the right answer, so a claim stored with N as canonical would reveal a
  // fallback.
  rival("r0", "A", "active", 1, "A", "2020-01-01T00:00:00.000000000Z");
  const base::Error busy = base::Error::New("database is locked");
  // Only the election statement fails; the look-up and insert would run.
  const base::Context faulty = base::sqlite::WithStatementFault(ctx(), [&](std::string_view sql) {
    return sql.find("COALESCE(canonical_entity_id,entity_id)") != std::string_view::npos
               ? busy
               : base::Error();
  });
  struct Writer {
    std::string name;
    std::function<Catalog::IdentityClaimWrite(const core::IdentityClaim&)> write;
  };
  const std::vector<Writer> writers = {
      {"under the writer lock",
       [&](const core::IdentityClaim& c) { return store().catalog().AddIdentityClaim(faulty, c); }},
      {"inside a transaction",
       [&](const core::IdentityClaim& c) {
         Catalog::IdentityClaimWrite w;
         // The transaction itself runs with the plain context and only the claim gets the faulty
         // one. Returning w.err from the callback ends the transaction, and the same error must
         // come out of the outer call.
         base::Error err = store().RunExclusiveWriteTx(ctx(), [&](base::sqlite::Tx& tx) {
           w = insertEvidenceBatchIdentityClaim(faulty, tx, c);
           return w.err;
         });
         EXPECT_TRUE(base::Is(err, busy)) << err.message();
         return w;
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    Catalog::IdentityClaimWrite w = writer.write(claimOf("N"));
    EXPECT_TRUE(base::Is(w.err, busy)) << w.err.message();
    EXPECT_EQ(w.id, "");
    // Only the rival is left, so neither writer stored anything before the election failed.
    EXPECT_EQ(rows("SELECT id FROM identity_claims"), std::vector<std::string>{"r0"});
  }

  // A claim that names its canonical entity needs no election and is written.
  core::IdentityClaim named = claimOf("N");
  named.canonicalEntityId = "A";
  // The faulty context is still in use. The call succeeds because a given canonical entity skips
  // the election statement altogether.
  Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(faulty, named);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(one("SELECT entity_id,canonical_entity_id FROM identity_claims WHERE id=?", {w.id}),
            "N|A");
}

TEST_F(IdentityClaimTest, NormalisesAndFillsDefaults) {
  // The explicit length of 5 keeps the trailing NUL in the string; a plain literal would end
  // before it. The space and the NUL must both be gone from the stored "603".
  core::IdentityClaim c = claimOf(" A ", " tmdb.movie ", std::string(" 603\0", 5));
  c.id = "  given-id ";
  const std::string id = add(c);
  EXPECT_EQ(id, "given-id");
  EXPECT_EQ(one("SELECT id,provider,external_id,entity_id,canonical_entity_id,source,"
                "COALESCE(confidence,'NULL'),status FROM identity_claims"),
            "given-id|tmdb.movie|603|A|A|scan|NULL|active");
  // Thirty characters is the length of a UTC time with nine fraction digits, as in
  // 2024-05-01T10:20:30.000000005Z. A fixed width lets the times sort correctly as text.
  EXPECT_EQ(one("SELECT length(created_at)=30 AND created_at=updated_at FROM identity_claims"),
            "1");

  // Given values are kept; the update time defaults to the creation time.
  core::IdentityClaim d = claimOf("B", "imdb.title", "tt1");
  d.source = "embedded_tag";
  d.status = "canonical";
  d.confidence = 0.25;
  d.canonicalEntityId = "C";
  // Five nanoseconds show that the full precision and the leading zeros of the fraction are
  // stored.
  d.createdAt = base::Time::FromCivil({2024, 5, 1, 10, 20, 30}, 5);
  add(d);
  EXPECT_EQ(one("SELECT canonical_entity_id,source,confidence,status,created_at,updated_at "
                "FROM identity_claims WHERE entity_id='B'"),
            "C|embedded_tag|0.25|canonical|2024-05-01T10:20:30.000000005Z|"
            "2024-05-01T10:20:30.000000005Z");
}

TEST_F(IdentityClaimTest, OneClaimPerProviderIdentifierEntityAndSource) {
  core::IdentityClaim first = claimOf("A");
  first.confidence = 0.4;
  first.status = "accepted";
  const std::string id = add(first);

  // The identifier matches only after trimming, and the explicit source "scan" equals the default
  // that the first claim received. The call therefore returns the first id, and the stored
  // confidence 0.4 and status "accepted" stay as they were.
  core::IdentityClaim again = claimOf("A", "tmdb.movie", " 603 ");
  again.confidence = 0.9;
  again.status = "canonical";
  again.source = "scan";
  EXPECT_EQ(add(again), id);
  EXPECT_EQ(rows("SELECT confidence,status FROM identity_claims"),
            std::vector<std::string>{"0.4|accepted"});

  // The source is part of what makes a claim distinct, so the same statement from another source
  // gets its own row.
  again.source = "local_dataset";
  EXPECT_NE(add(again), id);
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "2");
}

// A blank entity, provider or identifier ends the call before the election and the insert. The
// caller gets neither an error nor an id, so an empty id is the only sign that nothing was stored.
TEST_F(IdentityClaimTest, IncompleteClaimsAreDroppedSilently) {
  for (const auto& c : {claimOf(" "), claimOf("A", "\t"), claimOf("A", "tmdb.movie", " \0")}) {
    Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(ctx(), c);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.id, "");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "0");
}

TEST_F(IdentityClaimTest, MissingEntityFailsWithForeignKeyError) {
  Catalog::IdentityClaimWrite w = store().catalog().AddIdentityClaim(ctx(), claimOf("nobody"));
  EXPECT_TRUE(w.err);
  EXPECT_EQ(base::sqlite::ResultCode(w.err), 19);  // SQLITE_CONSTRAINT
  // The id is chosen before the insert and is returned even when the insert fails. Callers must
  // check the error first, as an id alone does not prove that a row exists.
  EXPECT_EQ(w.id.size(), 32u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims"), "0");
}

}  // namespace
}  // namespace orvane::graph
