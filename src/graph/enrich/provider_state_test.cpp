// The in-transaction forms of the enrichment writes: a stored response, a
// ledger row and a presentation projection written inside one caller's
// transaction stand or fall with it, are visible to reads on that
// transaction, and store what the public forms store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

class EnrichWritesTxTest : public ReadsFixture {
 protected:
  void SetUp() override {
    ReadsFixture::SetUp();
    entity("m1", "movies.movie", "Film", R"({"scanned":"kept"})");
  }

  static core::RawPayload payload(std::string body) {
    return {.source = "tmdb",
            .requestKey = "tmdb:m1:abc",
            .method = "ENRICH",
            .status = 200,
            .contentType = "application/json",
            .bodyZstd = std::move(body),
            .parserVersion = "r2.provider-result.v1"};
  }
  static ProviderEnrichState okRow(std::string payloadId) {
    return {.entityId = " m1 ",
            .provider = " TMDB ",
            .inputHash = "hash",
            .providerVersion = "provider-cache.v1:1",
            .status = "ok",
            .capabilities = "description",
            .resultPayloadId = std::move(payloadId),
            .attempts = 1};
  }
  static PresentationSourceProjection projection() {
    return {.entityId = "m1",
            .source = "tmdb",
            .revision = "provider-cache.v1:1",
            .priority = 3,
            .current = true,
            .candidates = {{"description", base::JsonValue("From TMDb")}},
            .artwork = {}};
  }

  // Writes all three on one transaction; answers the payload id.
  std::string writeUnit(base::sqlite::Tx& tx) {
    auto id = putRawPayloadTx(ctx(), tx, payload(R"({"Overview":"x"})"));
    EXPECT_TRUE(id) << id.error().message();
    // A second store of the same source and request key keeps the row.
    auto again = putRawPayloadTx(ctx(), tx, payload(R"({"Overview":"y"})"));
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(id.value_or(""), again.value_or("-"));

    const base::Time now = base::Time::FromUnix(1700000000);
    EXPECT_FALSE(EnrichQueues::putProviderEnrichStateTx(ctx(), tx, okRow(*id), now));
    auto row = EnrichQueues::providerEnrichStateTx(ctx(), tx, "m1", "tmdb");
    EXPECT_TRUE(row && *row);
    if (row && *row) {
      EXPECT_EQ((*row)->provider, "tmdb");
      EXPECT_EQ((*row)->resultPayloadId, *id);
      EXPECT_EQ((*row)->attemptedAt, now) << "a missing attempt time is the given now";
    }
    auto stored = EnrichQueues::providerResultPayloadTx(ctx(), tx, *id);
    EXPECT_TRUE(stored && *stored);
    if (stored && *stored) EXPECT_EQ((*stored)->body, R"({"Overview":"y"})");

    auto changed = replaceEntityPresentationSourcesTx(ctx(), tx, {projection()});
    EXPECT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed.value_or(std::vector<std::string>{}), std::vector<std::string>{"m1"});
    return id.value_or("");
  }

  std::string counts() {
    return one(
        "SELECT (SELECT COUNT(*) FROM raw_payloads WHERE source='tmdb'),"
        "(SELECT COUNT(*) FROM enrich_provider_state),"
        "(SELECT COUNT(*) FROM entity_presentation_sources),"
        "(SELECT description FROM entities WHERE id='m1')");
  }
};

TEST_F(EnrichWritesTxTest, UnitRolledBackLeavesNothing) {
  {
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    writeUnit(*tx);
    // tx goes out of scope without a commit.
  }
  EXPECT_EQ(counts(), "0|0|0|NULL");
}

TEST_F(EnrichWritesTxTest, UnitCommittedStoresWhatThePublicFormsStore) {
  {
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    writeUnit(*tx);
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(counts(), "1|1|1|From TMDb");
  const std::string viaTx =
      one("SELECT provider,input_hash,status,capabilities,attempts,last_error "
          "FROM enrich_provider_state");

  // The public forms over the same records give the same rows.
  exec("DELETE FROM enrich_provider_state");
  auto id = store().evidence().PutRawPayload(ctx(), payload(R"({"Overview":"y"})"));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_FALSE(store().enrichQueues().PutProviderEnrichState(ctx(), okRow(*id)));
  EXPECT_EQ(one("SELECT provider,input_hash,status,capabilities,attempts,last_error "
                "FROM enrich_provider_state"),
            viaTx);
  EXPECT_EQ(counts(), "1|1|1|From TMDb");
}

}  // namespace
}  // namespace orvane::graph
