// Provider evidence on a real catalogue: what one answer stores, and that
// an unchanged answer stored again reuses its rows.
#include "server/enrich/provider_evidence.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "server/enrich/enrich_test_fixture.h"

namespace orvane::server::testing {

using pipeline::persistProviderEvidenceSerialized;
using pipeline::persistProviderEvidenceTx;

namespace {

// Each test starts with a catalogue that holds one entity, e1, a music album. The tests store an
// answer through persist and read the tables back as text with columns joined by "|", so an
// expected string depends on the column order of its SELECT. An empty string from persist means
// nothing was stored.
class ProviderEvidenceTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    entity("e1", "music.album");
  }
  // Takes a reference and passes its address, so the null result case has to call the pipeline
  // function directly.
  std::string persist(const enrich::Result& r, const enrich::Input& in) {
    return persistProviderEvidenceSerialized(ctx(), runner(), "musicbrainz", &r, in);
  }
  // Row totals in a fixed order: payloads, provenance, observations, lyrics. "2|1|2|0" means two
  // payloads, one provenance record, two observations and no lyrics.
  std::string counts() {
    return one(
        "SELECT (SELECT COUNT(*) FROM raw_payloads),(SELECT COUNT(*) FROM provenance),"
        "(SELECT COUNT(*) FROM observations),(SELECT COUNT(*) FROM lyrics)");
  }
};

TEST_F(ProviderEvidenceTest, ResultDocumentProvenanceAndSummary) {
  const enrich::Result r{.overview = "An album"};
  const std::string ref = persist(r, input("e1", "music.album"));
  ASSERT_FALSE(ref.empty());

  // The expected body and digest are computed here from the same result, which ties the stored
  // bytes to ToJSON's output. The request key ends in that digest, so an equal answer gets an
  // equal key.
  const std::string body = base::ToJSON(r);
  const std::string digest = base::HexLower(base::Sha256(body));
  // The body reads back as plain JSON although its column is named body_zstd, and content_encoding
  // is NULL to match.
  EXPECT_EQ(one("SELECT source,request_key,method,status,content_type,content_encoding,sha256,"
                "bytes,parser_version,CAST(body_zstd AS TEXT) FROM raw_payloads WHERE id=?",
                {ref}),
            "musicbrainz|musicbrainz:e1:" + digest + "|ENRICH|200|application/json|NULL|" + digest +
                "|" + std::to_string(body.size()) + "|r2.provider-result.v1|" + body);
  EXPECT_EQ(one("SELECT source,source_kind,payload_id,analyzer,analyzer_version,confidence "
                "FROM provenance"),
            "musicbrainz|provider_result|" + ref + "|enrichment|r2.provider-result.v1|0.8");
  // This result has no observations of its own, so the one row is the summary. It holds the body's
  // size and digest, not the body. The closing 1 is SQL's true for the provenance comparison.
  EXPECT_EQ(
      one("SELECT subject_type,subject_id,namespace,key,value_type,json_value,source,"
          "analyzer_version,provenance_id=(SELECT id FROM provenance) FROM observations"),
      "entity|e1|enrichment|musicbrainz.result|json|{\"bytes\":" + std::to_string(body.size()) +
          ",\"sha256\":\"" + digest + "\"}|musicbrainz|r2.provider-result.v1|1");
  EXPECT_EQ(counts(), "1|1|1|0");
}

TEST_F(ProviderEvidenceTest, SameResultTwiceKeepsOnePayloadAndOneReference) {
  // The answer carries an observation and a raw response as well, so that repeated rows would show
  // in those tables too.
  const enrich::Result r{.overview = "An album",
                         .observations = {{.namespace_ = "music",
                                           .key = "plays",
                                           .valueType = "number",
                                           .numValue = 3}},
                         .rawPayloads = {{.requestKey = "GET /release/1", .status = 200}}};
  const std::string first = persist(r, input("e1", "music.album"));
  const std::string second = persist(r, input("e1", "music.album"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  // One stored result and one raw response, one provenance record, the
  // result's observation and the summary: nothing doubled.
  EXPECT_EQ(counts(), "2|1|2|0");

  // Another answer is another stored result beside the first.
  const std::string other =
      persist(enrich::Result{.overview = "Changed"}, input("e1", "music.album"));
  EXPECT_NE(other, first);
  // The filter leaves out the raw GET response. The two rows are "An album", stored once for two
  // calls, and "Changed".
  EXPECT_EQ(one("SELECT COUNT(*) FROM raw_payloads WHERE method='ENRICH'"), "2");
}

TEST_F(ProviderEvidenceTest, FillRulesOfRawPayloadsObservationsAndLyrics) {
  // The first entry of each pair leaves fields empty or blank to be filled in; the second sets its
  // own values, which must survive.
  const enrich::Result r{
      .observations = {{.subjectType = " ",
                        .namespace_ = "music",
                        .key = "a",
                        .valueType = "text",
                        .textValue = "x"},
                       {.subjectType = "file",
                        .subjectId = "f9",
                        .namespace_ = "music",
                        .key = "b",
                        .valueType = "text",
                        .textValue = "y",
                        .source = "own"}},
      .lyrics = {{.plainText = "la la"}},
      .rawPayloads = {{.source = " ", .requestKey = "k1", .parserVersion = "  "},
                      {.source = "coverart", .requestKey = "k2", .parserVersion = "mine.v2"}}};
  ASSERT_FALSE(persist(r, input("e1", "music.album")).empty());

  // Sorting by request_key in the subquery puts k1 before k2. A source or parser version made of
  // spaces counts as missing here, unlike the blank subject type checked below.
  EXPECT_EQ(one("SELECT group_concat(source||':'||parser_version,',') FROM "
                "(SELECT * FROM raw_payloads WHERE method<>'ENRICH' ORDER BY request_key)"),
            "musicbrainz:r2.provider-raw.v1,coverart:mine.v2");
  // Empty fields are filled, a blank subject type is the caller's own.
  EXPECT_EQ(one("SELECT subject_type,subject_id,source FROM observations WHERE key='a'"),
            " |e1|musicbrainz");
  EXPECT_EQ(one("SELECT subject_type,subject_id,source FROM observations WHERE key='b'"),
            "file|f9|own");
  // The lyrics entry names neither entity nor provider; both come from the call, and the row
  // points at the single provenance record.
  EXPECT_EQ(one("SELECT entity_id,provider,provenance_id=(SELECT id FROM provenance) FROM lyrics"),
            "e1|musicbrainz|1");
}

TEST_F(ProviderEvidenceTest, NothingStoredWithoutEntityResultOrWriter) {
  const enrich::Result r{.overview = "x"};
  EXPECT_EQ(persist(r, input("", "music.album")), "");
  EXPECT_EQ(persistProviderEvidenceSerialized(ctx(), runner(), "musicbrainz", nullptr,
                                              input("e1", "music.album")),
            "");
  // Checked before the stopped runner is used, so the zero speaks for the two calls above: both
  // return before reaching the runner.
  EXPECT_EQ(units(), 0) << "no unit is queued for nothing";
  // Result and entity are valid this time, so the empty reference comes from the runner alone.
  EXPECT_EQ(persistProviderEvidenceSerialized(ctx(), stoppedRunner(), "musicbrainz", &r,
                                              input("e1", "music.album")),
            "");
  EXPECT_EQ(counts(), "0|0|0|0");
}

TEST_F(ProviderEvidenceTest, RunsInsideTheCallersTransaction) {
  // The body alone, in a transaction that is rolled back: nothing stays.
  {
    // The hold is declared before the transaction, so at the closing brace the transaction ends
    // first, while the writer is still held.
    graph::WriterHold hold = store().HoldWriter();
    auto tx = store().DB().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    const enrich::Result r{.overview = "x"};
    // A non-empty reference shows that the body did its work, so the zero counts below come from
    // the rollback and not from an early return.
    EXPECT_FALSE(
        persistProviderEvidenceTx(ctx(), *tx, "musicbrainz", &r, input("e1", "music.album"))
            .empty());
  }
  EXPECT_EQ(counts(), "0|0|0|0");
}

}  // namespace
}  // namespace orvane::server::testing
