// The replay page of stored provider results and the legacy prune with its
// archive.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

// Seeds payload and provider-state rows with plain SQL, so a test can pair a status with a method
// freely and see which pairs the replay page lets through.
class ReplayTest : public ReadsFixture {
 protected:
  // A provider-state row of the entity with its payload of the method.
  void result(const std::string& entity, const std::string& provider,
              const std::string& status = "ok", const std::string& method = "ENRICH") {
    // The payload id follows from entity and provider, so a test can name the row later, as
    // "p-Z-gone" below. One call per pair is therefore the rule.
    const std::string payload = "p-" + entity + "-" + provider;
    exec(
        "INSERT INTO raw_payloads(id,source,request_key,method,fetched_at,body_zstd,"
        "parser_version) VALUES(?,?,?,?,'2024-01-01T00:00:00.000000000Z',?,'parser-2')",
        {payload, provider, payload, method, base::sqlite::Blob{"body of " + payload}});
    exec(
        "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
        "result_payload_id,attempted_at,next_attempt_at,attempts) "
        "VALUES(?,?,'hash','v3',?,?,'2024-02-03T04:05:06.700000000Z',NULL,2)",
        {entity, provider, status, payload});
  }
  // Folds a page into "entity/provider" strings, so one comparison checks both which rows came
  // back and their order.
  std::vector<std::string> keys(const std::vector<ProviderPresentationReplayRow>& page) {
    std::vector<std::string> out;
    for (const auto& r : page) out.push_back(r.state.entityId + "/" + r.state.provider);
    return out;
  }
  // An error is recorded as a test failure and answered with an empty page. A test that expects an
  // error has to call the evidence method itself.
  std::vector<ProviderPresentationReplayRow> page(const std::string& entity,
                                                  const std::string& provider, int64_t limit) {
    auto p = store().evidence().ProviderPresentationReplayPage(ctx(), entity, provider, limit);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::vector<ProviderPresentationReplayRow>{};
  }
};

TEST_F(ReplayTest, RowsCarryStateEntityAndPayload) {
  entity("X", "movies.movie", "Film X", R"({"year":1999})");
  result("X", "tmdb");
  // The empty cursor sorts before every stored (entity, provider) pair, so the walk starts at the
  // first row.
  auto p = page("", "", 10);
  ASSERT_EQ(p.size(), 1u);
  const auto& r = p[0];
  EXPECT_EQ(r.state.inputHash, "hash");
  EXPECT_EQ(r.state.providerVersion, "v3");
  EXPECT_EQ(r.state.resultPayloadId, "p-X-tmdb");
  EXPECT_EQ(r.state.attempts, 2);
  EXPECT_EQ(base::FormatNineTime(r.state.attemptedAt), "2024-02-03T04:05:06.700000000Z");
  EXPECT_FALSE(r.state.nextAttemptAt.has_value());
  EXPECT_EQ(r.entityType, "movies.movie");
  EXPECT_EQ(r.modeId, "movies");
  EXPECT_EQ(r.canonicalName, "Film X");
  EXPECT_EQ(base::ToJSON(r.attrs), R"({"year":1999})");
  // The body was stored as plain text and comes back byte for byte: the page hands out the column
  // as it is and decodes nothing.
  EXPECT_EQ(r.payload, "body of p-X-tmdb");
  EXPECT_EQ(r.parserVersion, "parser-2");
}

TEST_F(ReplayTest, OnlyStoredSuccessfulEnrichResultsInKeyOrder) {
  // Providers are inserted as c, a, b, so the sorted result below can't come from insertion order.
  for (const char* id : {"X", "Y", "Z"}) entity(id, "movies.movie", id);
  result("X", "c");
  result("X", "a");
  result("X", "b");
  result("Y", "a");
  result("Y", "fetch", "ok", "GET");  // another method
  result("Y", "failed", "error");     // no success
  result("Z", "gone");
  // Without its payload the result can't be replayed: a NULL payload id fails the filter, and an
  // id without a row fails the join.
  exec("DELETE FROM raw_payloads WHERE id='p-Z-gone'");  // the state row's payload is cleared

  // Limit 0 falls back to 250, so one page holds every match. Of the seven state rows, Y/fetch,
  // Y/failed and Z/gone drop out.
  EXPECT_EQ(keys(page("", "", 0)), (std::vector<std::string>{"X/a", "X/b", "X/c", "Y/a"}));
  // A cursor (X, b) resumes after b, then at the next entity; the provider
  // of the cursor is compared lower-cased.
  EXPECT_EQ(keys(page(" X ", "B", 2)), (std::vector<std::string>{"X/c", "Y/a"}));
  // Y/failed, Y/fetch and Z/gone sort after this cursor but are filtered out, so the page is
  // empty, which tells a caller that the walk has ended.
  EXPECT_TRUE(page("Y", "a", 2).empty());
}

TEST_F(ReplayTest, LimitsOutsideTheRangeGivePagesOf250) {
  entity("E", "movies.movie", "E");
  // 600 rows exceed the largest allowed page of 500, so in each case below the limit decides the
  // page size, not the supply of rows.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO raw_payloads(id,source,request_key,method,fetched_at) "
      "SELECT 'p'||i,'s','k'||i,'ENRICH','2024-01-01T00:00:00Z' FROM n");
  // Each payload gets its own provider name under the single entity: 'p7' loses its first letter
  // and becomes 'prov0007'. The attempt time 'x' is there for the last check of this test.
  exec(
      "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
      "result_payload_id,attempted_at) SELECT 'E',printf('prov%04d',substr(id,2)),'h','v','ok',"
      "id,'x' FROM raw_payloads");
  // Both edges of 1..500 are covered: 0 and 501 fall back to 250, while 1 and 500 are taken as
  // given.
  const struct {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 250}, {-1, 250}, {501, 250}, {500, 500}, {1, 1}, {37, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(page("", "", c.limit).size(), c.want);
  }
  // An unparsable attempt time reads as the zero time.
  EXPECT_TRUE(page("", "", 1)[0].state.attemptedAt.IsZero());
}

TEST_F(ReplayTest, UndecodableAttrsEndThePage) {
  entity("A", "movies.movie", "A");
  // An array is valid JSON, so this reaches the check for a non-object rather than a parse
  // failure.
  entity("B", "movies.movie", "B", "[1,2]");
  result("A", "tmdb");
  result("B", "tmdb");
  auto p = store().evidence().ProviderPresentationReplayPage(ctx(), "", "", 10);
  ASSERT_FALSE(p);
  // The message must begin with the entity's id, which is how a caller finds the bad row. A was
  // read before B, yet its row isn't returned: the error replaces the whole page.
  EXPECT_EQ(p.error().message().rfind("decode attrs for B: ", 0), 0u) << p.error().message();
}

class PruneTest : public ReadsFixture {
 protected:
  LegacyPresentationPruneCounts prune(const std::vector<std::string>& types,
                                      const std::vector<std::string>& descTypes,
                                      const std::vector<std::string>& keys,
                                      const std::vector<std::string>& sources) {
    LegacyPresentationPruneResult r = store().evidence().PruneUnsupportedLegacyPresentation(
        ctx(), types, descTypes, keys, sources);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.counts;
  }
  // The prune asks only whether a candidate exists for the entity and field, so the value 'v' need
  // not match what the entity shows.
  void candidate(const std::string& entity, const std::string& field) {
    exec(
        "INSERT INTO entity_field_candidates(id,entity_id,field,source,value_json,value_hash,"
        "selected_at) VALUES(?,?,?,'tmdb','\"v\"','h','2024-01-01T00:00:00.000000000Z')",
        {entity + field, entity, field});
  }
};

TEST_F(PruneTest, ClearsUnsupportedValuesIntoTheArchiveOnce) {
  entity("film", "movies.movie", "Film", R"({"tagline":"Old","year":1999,"say\"hi":[1],"n":null})");
  entity("kept", "movies.movie", "Kept", R"({"tagline":"Projected"})");
  entity("pod", "podcasts.show", "Pod", R"({"tagline":"Podcast"})");
  // There is no WHERE, so all three entities get the description and an old updated_at, which
  // shows below that the prune leaves that time alone.
  exec("UPDATE entities SET description='Legacy plot',updated_at='2020-01-01T00:00:00Z'");
  candidate("kept", "description");
  candidate("kept", "attrs:tagline");

  // The padded, repeated and blank entries check the list cleaning: pod is pruned only if "
  // podcasts.show " is trimmed.
  const std::vector<std::string> types{"movies.movie", " podcasts.show ", "movies.movie", ""};
  const std::vector<std::string> keys{"tagline", "say\"hi", "n", "absent"};
  // The one description is film's: kept has a candidate, and pod's type is not in the description
  // list. The four attributes are film's tagline, say"hi and n, plus pod's tagline; "absent"
  // matches no member and counts nothing.
  EXPECT_EQ(prune(types, {"movies.movie"}, keys, {}),
            (LegacyPresentationPruneCounts{.descriptions = 1, .attributes = 4, .entities = 2}));
  EXPECT_EQ(
      rows("SELECT id,description,attrs,updated_at FROM entities ORDER BY id"),
      (std::vector<std::string>{R"(film||{"year":1999}|2020-01-01T00:00:00Z)",
                                R"(kept|Legacy plot|{"tagline":"Projected"}|2020-01-01T00:00:00Z)",
                                R"(pod|Legacy plot|{}|2020-01-01T00:00:00Z)"}));
  // Values are archived as JSON text, so a null member stays distinct from a missing one and
  // strings keep their quotes.
  EXPECT_EQ(rows("SELECT entity_id,field,value_json FROM legacy_presentation_archive "
                 "ORDER BY entity_id,field"),
            (std::vector<std::string>{
                "film|attrs:n|null", R"(film|attrs:say"hi|[1])", R"(film|attrs:tagline|"Old")",
                R"(film|description|"Legacy plot")", R"(pod|attrs:tagline|"Podcast")"}));

  // The second prune finds nothing, and the archive keeps what it holds.
  EXPECT_EQ(prune(types, {"movies.movie"}, keys, {}), LegacyPresentationPruneCounts{});
  EXPECT_EQ(one("SELECT COUNT(*) FROM legacy_presentation_archive"), "5");
}

// Each artwork row but b-wm and c-wm has exactly one reason to stay, so losing any single guard of
// the delete changes the result.
TEST_F(PruneTest, ArtworkWithoutProjectionOrChoiceGoes) {
  entity("a", "movies.movie", "A");
  entity("b", "movies.movie", "B");
  entity("c", "movies.movie", "C");
  artwork("a-wm", "a", "poster", "Wikimedia", "https://commons.example/a.jpg");
  artwork("b-wm", "b", "poster", "wikimedia", "https://commons.example/b.jpg");
  artwork("c-wm", "c", "poster", "wikimedia", "https://commons.example/c.jpg");
  artwork("c-chosen", "c", "fanart", "wikimedia", "https://commons.example/c2.jpg");
  artwork("c-file", "c", "banner", "wikimedia", "file:///media/banner.jpg");
  artwork("c-other", "c", "logo", "fanart.tv", "https://fanart.example/logo.png");
  selectArtwork("c", "c-chosen");
  exec(
      "INSERT INTO entity_presentation_sources(entity_id,source,projected_at) "
      "VALUES('a',' WIKIMEDIA ','2024-01-01T00:00:00.000000000Z')");

  // b-wm and c-wm go. a-wm stays through its projection row, matched despite case and blanks,
  // c-chosen through the selection, c-file through its file location and c-other because its
  // source isn't listed.
  EXPECT_EQ(prune({"movies.movie"}, {}, {}, {"WikiMedia"}),
            (LegacyPresentationPruneCounts{.artwork = 2, .entities = 2}));
  EXPECT_EQ(rows("SELECT id FROM artwork ORDER BY id"),
            (std::vector<std::string>{"a-wm", "c-chosen", "c-file", "c-other"}));
}

// A large catalogue is pruned a chunk of entities per transaction: every
// chunk's values go, and the writer lock is taken once per chunk rather
// than held for the whole walk.
TEST_F(PruneTest, LargeCataloguesArePrunedChunkByChunk) {
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,description,attrs,created_at,"
      "updated_at) WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<299) "
      "SELECT printf('f%03d',i),'movies.movie','Film '||i,'film '||i,'Legacy plot',"
      "json_object('rating',i),'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM k");
  // Every third film's rating has a candidate behind it.
  exec(
      "INSERT INTO entity_field_candidates(id,entity_id,field,source,value_json,value_hash,"
      "selected_at) SELECT 'c'||id,id,'attrs:rating','tmdb','1','h',"
      "'2024-01-01T00:00:00.000000000Z' FROM entities WHERE CAST(substr(id,2) AS INTEGER)%3=0");
  // Taken after the seeding, so only locks taken from here on count.
  const int64_t takes = store().writerLockStats().takes;
  // Of the numbers 0 to 299, 100 are multiples of three and keep their rating, which leaves 200 to
  // clear. No description has a candidate, so all 300 entities change.
  EXPECT_EQ(
      prune({"movies.movie"}, {"movies.movie"}, {"rating"}, {}),
      (LegacyPresentationPruneCounts{.descriptions = 300, .attributes = 200, .entities = 300}));
  // The chunks hold 128, 128 and 44 entities, and the short third one ends the loop. The bound is
  // a minimum, so further takes of the lock during the prune do no harm.
  EXPECT_GE(store().writerLockStats().takes - takes, 3) << "300 entities take three chunks";
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE json_extract(attrs,'$.rating') IS NOT NULL"),
            "100");
  // 300 descriptions and 200 ratings, one archive row for each cleared value.
  EXPECT_EQ(one("SELECT COUNT(*) FROM legacy_presentation_archive"), "500");
}

TEST_F(PruneTest, NoEntityTypesDoNothing) {
  entity("film", "movies.movie", "Film", R"({"tagline":"Old"})");
  exec("UPDATE entities SET description='Legacy plot'");
  // Blank types clean down to an empty list, and the prune returns before it looks at the
  // description types, so even the listed "movies.movie" has no effect.
  EXPECT_EQ(prune({" ", ""}, {"movies.movie"}, {"tagline"}, {"tmdb"}),
            LegacyPresentationPruneCounts{});
  EXPECT_EQ(one("SELECT description,attrs FROM entities"), R"(Legacy plot|{"tagline":"Old"})");
  EXPECT_EQ(one("SELECT COUNT(*) FROM legacy_presentation_archive"), "0");
}

}  // namespace
}  // namespace orvane::graph
