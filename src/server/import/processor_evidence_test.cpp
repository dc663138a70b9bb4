// The rules of processor plug-in observations, and their store on a real
// catalogue with and without the batch writer.
#include "server/import/processor_evidence.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/catalogue_rows.h"
#include "server/testing/recorder.h"

namespace orvane::server::import {
namespace {

// f1, e1 and e2 are the only subjects a run on this request may name, so f2 and e9 in the tests
// below are foreign to it.
core::ScanAnalysisRequest processorRequest() {
  core::ScanAnalysisRequest req;
  req.fileId = "f1";
  req.entityIds = {"e1", "e2"};
  return req;
}

// Each case sends one observation, so it ends up either as the single kept one or as a count of 1
// in otherSubjects. Type and id are checked as a pair: e1 is one of the request's entities, yet it
// is refused under "file", "album" or "Entity".
TEST(ProcessorObservationsTest, SubjectsAreTheFileOrItsEntities) {
  struct Case {
    const char* name;
    std::string subjectType, subjectId;
    std::string want;  // "type|id" as stored, "" when left out
  };
  // A stored subject is compared as type, "|" and id, so a kept one can't equal the empty want
  // that marks a case as left out.
  const Case cases[] = {
      {"blank means the file", "", "", "file|f1"},
      {"the file by type", "file", "", "file|f1"},
      {"the file by id", "", "f1", "file|f1"},
      {"the file in full", "file", "f1", "file|f1"},
      {"one of the entities", "entity", "e2", "entity|e2"},
      {"another file", "file", "f2", ""},
      {"an entity of another file", "entity", "e9", ""},
      {"an entity without id", "entity", "", ""},
      {"an entity id as a file", "file", "e1", ""},
      {"another subject type", "album", "e1", ""},
      {"a type in another case", "Entity", "e1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is the same in all cases and no value is set, so neither the size bound nor the
    // count bound can decide the outcome.
    auto got = prepareProcessorObservations(
        "tempo", processorRequest(),
        {{.subjectType = c.subjectType, .subjectId = c.subjectId, .key = "k"}});
    if (c.want.empty()) {
      EXPECT_TRUE(got.kept.empty());
      EXPECT_EQ(got.otherSubjects, 1u);
    } else {
      ASSERT_EQ(got.kept.size(), 1u);
      EXPECT_EQ(got.kept[0].subjectType + "|" + got.kept[0].subjectId, c.want);
    }
  }
  // A request without a file takes nothing about the file.
  core::ScanAnalysisRequest fileless = processorRequest();
  // A file id of only a space counts as no file. The observation's blank subject would otherwise
  // mean the file, and here it has nothing to stand for, so it is counted under otherSubjects.
  fileless.fileId = " ";
  EXPECT_EQ(prepareProcessorObservations("tempo", fileless, {{.key = "k"}}).otherSubjects, 1u);
}

// Fields that the plug-in may not choose are given values unlike the expected ones, so a value
// passed through unchanged would fail the test. The key and the number are the plug-in's own and
// must come back as sent.
TEST(ProcessorObservationsTest, NamesAreThePluginsAndItsIdsAreDropped) {
  auto got = prepareProcessorObservations("tempo", processorRequest(),
                                          {{.id = "o1",
                                            .namespace_ = "custom",
                                            .key = "bpm",
                                            .numValue = 120,
                                            .source = "theirs",
                                            .provenanceId = "p1",
                                            .analyzerVersion = "2",
                                            .createdAt = base::Time::Now()}});
  ASSERT_EQ(got.kept.size(), 1u);
  const core::Observation& o = got.kept[0];
  EXPECT_EQ(o.namespace_, "plugin.tempo");
  EXPECT_EQ(o.source, "plugin.tempo");
  EXPECT_EQ(o.analyzerVersion, "plugin.tempo");
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.provenanceId, "");
  // The input carries the current time, so a zero time here means it was cleared, not that it was
  // never set.
  EXPECT_TRUE(o.createdAt.IsZero());
  EXPECT_EQ(o.key, "bpm");
  EXPECT_EQ(o.numValue, 120);
}

TEST(ProcessorObservationsTest, ValueSizesAndCountAreBounded) {
  std::vector<core::Observation> in;
  // The bound is inclusive: a text of exactly 65536 bytes is stored, and the next one, a single
  // byte longer, is not.
  in.push_back({.key = "text at the bound", .textValue = std::string(kProcessorValueLimit, 'x')});
  in.push_back({.key = "text past", .textValue = std::string(kProcessorValueLimit + 1, 'x')});
  // The quotes count towards the size: 65535 letters and 2 quotes make 65537 bytes, one past the
  // bound, although the string inside them is below it.
  const std::string json = "\"" + std::string(kProcessorValueLimit - 1, 'x') + "\"";
  in.push_back({.key = "json past", .jsonValue = {json}});
  in.push_back({.subjectType = "entity", .subjectId = "e9", .key = "foreign"});
  // These 505 small observations and the text at the bound make 506 that pass the subject and size
  // rules, 6 more than are stored.
  for (std::size_t i = 0; i < kProcessorRunObservationLimit + 5; ++i) {
    in.push_back({.key = "n" + std::to_string(i)});
  }
  auto got = prepareProcessorObservations("tempo", processorRequest(), in);
  ASSERT_EQ(got.kept.size(), kProcessorRunObservationLimit);
  EXPECT_EQ(got.kept.front().key, "text at the bound");
  // The text takes the first of the 500 places, which leaves 499 for n0 to n498. The order of the
  // input is kept, and the last ones are those cut off.
  EXPECT_EQ(got.kept.back().key, "n" + std::to_string(kProcessorRunObservationLimit - 2));
  EXPECT_EQ(got.largeValues, 2u);
  EXPECT_EQ(got.otherSubjects, 1u);
  // 506 acceptable observations less 500 stored leave 6. The three refused earlier use up no
  // place, because the count bound is applied last.
  EXPECT_EQ(got.overLimit, 6u);
}

// Gives each test a new catalogue in a temporary directory of its own, so the row counts below are
// absolute. tmp_ is declared before store_ and therefore destroyed after it, so the directory
// outlives the database in it.
class BatchedProcessorEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // gtest runs TearDown even when the assertion in SetUp failed, and store_ is then still null.
    if (store_) (void)store_->Close();
  }
  // The columns of the first row come back joined by "|", which is the form the expected strings
  // have.
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    return testing::firstRowLine(*store_, q, args);
  }
  // Stores a run of two observations and checks that both link to the one
  // new provenance record.
  void storeAndCheck(ProcessorEvidence& evidence) {
    // The third value, the file, is left blank, so the record depends on no file row in the
    // catalogue; AFailedRunStoresNothing fills it to make the write fail.
    const ProcessorEvidence::Provenance p{"plugin.tempo", "plugin_processor", "", "tempo"};
    auto id = evidence.StoreRun(
        ctx_, p,
        prepareProcessorObservations("tempo", processorRequest(), {{.key = "a"}, {.key = "b"}})
            .kept);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(one("SELECT source,source_kind,analyzer FROM provenance WHERE id=?", {*id}),
              "plugin.tempo|plugin_processor|tempo");
    // StoreRun returns the id of the provenance record. Finding both rows by it shows that the
    // store set the link, since preparing the observations had cleared their provenanceId.
    EXPECT_EQ(one("SELECT COUNT(*) FROM observations WHERE provenance_id=?", {*id}), "2");
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
};

// One batch for the whole run means that the provenance record and both observations were
// committed together. The batch writer is declared before the evidence that borrows it, and both
// are gone before TearDown closes the store.
TEST_F(BatchedProcessorEvidenceTest, ARunIsOneTaskOfTheBatchWriter) {
  graph::MetadataWriteBatcher writes(store_.get(), ctx_);
  BatchedProcessorEvidence evidence(*store_, &writes);
  storeAndCheck(evidence);
  EXPECT_EQ(writes.Batches(), 1);
}

TEST_F(BatchedProcessorEvidenceTest, WithoutABatchWriterARunIsOneTransaction) {
  BatchedProcessorEvidence evidence(*store_, nullptr);
  storeAndCheck(evidence);
}

// The observation is one that could be stored on its own terms; only the provenance is refused.
// Both tables must stay empty, so no part of a run outlives its failure.
TEST_F(BatchedProcessorEvidenceTest, AFailedRunStoresNothing) {
  graph::MetadataWriteBatcher writes(store_.get(), ctx_);
  BatchedProcessorEvidence evidence(*store_, &writes);
  // The provenance names a file the catalogue does not hold.
  const ProcessorEvidence::Provenance p{"plugin.tempo", "plugin_processor", "missing", "tempo"};
  auto id = evidence.StoreRun(ctx_, p, {{.subjectType = "file", .subjectId = "f1", .key = "a"}});
  ASSERT_FALSE(id);
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM provenance),(SELECT COUNT(*) FROM observations)"),
            "0|0");
}

}  // namespace
}  // namespace orvane::server::import
