#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/query_counter.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"
#include "graph/testing/query_plan.h"

namespace orvane::graph {
namespace {

class FeatureReadsTest : public ReadsFixture {
 protected:
  // One local audio observation of an entity; absent values stay NULL.
  void observe(const std::string& entityId, const std::string& key, const std::string& source,
               const base::sqlite::Arg& valueType, const base::sqlite::Arg& num,
               const base::sqlite::Arg& text, const base::sqlite::Arg& json = {},
               const std::string& ns = "local.audio") {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "text_value,json_value,source,created_at) "
        "VALUES(?,'entity',?,?,?,?,?,?,?,?,'2024-01-01T00:00:00Z')",
        {base::NewID(), entityId, ns, key, valueType, num, text, json, source});
  }

  std::string features(const std::vector<std::string>& ids) {
    auto got = store().reads().AudioFeatureAttrs(ctx(), ids);
    EXPECT_TRUE(got) << got.error().message();
    return got ? base::ToJSON(*got) : "";
  }
};

TEST_F(FeatureReadsTest, AudioFeaturesTakeTheFirstUsableRowBySource) {
  const base::sqlite::Arg null;
  // The tag's value loses to the analysis.
  observe("t1", "bpm", "embedded_tag", "number", 120.0, null);
  observe("t1", "bpm", "local.audio", "number", 123.5, null);
  // An analysis row without a usable value does not block the tag.
  observe("t1", "key", "local.audio", "text", null, "  ");
  observe("t1", "key", "embedded_tag", "text", null, " A ");
  // An undecodable JSON row gives nothing; the next source supplies it.
  observe("t1", "energy", "local.audio", "json", null, null, "{not json");
  observe("t1", "energy", "other", "json", null, null, R"({"v":0.5})");
  // A text row with blank text but a number reports the number.
  observe("t1", "rms", "local.audio", "text", 0.25, "");
  // No declared type: taken by its text.
  observe("t1", "scale", "local.audio", null, null, "minor");
  // Keys outside the feature set, other namespaces and subjects are not read.
  observe("t1", "chromaprint", "local.audio", "text", null, "AQAA");
  observe("t1", "danceability", "local.audio", "number", 0.9, null, {}, "other.ns");
  // An entity without any usable value is absent.
  observe("t2", "bpm", "local.audio", "number", null, null);

  EXPECT_EQ(features({"t1", " t1 ", "", "t2", "t3"}),
            R"({"t1":{"bpm":123.5,"energy":{"v":0.5},"key":" A ","rms":0.25,"scale":"minor"}})");
}

TEST_F(FeatureReadsTest, AudioFeaturesAskOnceForEachDistinctEntity) {
  observe("t1", "bpm", "local.audio", "number", 90.0, base::sqlite::Arg());
  struct Case {
    std::vector<std::string> ids;
    int64_t statements;
    std::string want;
  };
  const Case cases[] = {
      {{}, 0, "{}"},
      {{"", "  "}, 0, "{}"},
      {{"t1", " t1", "t1 "}, 1, R"({"t1":{"bpm":90}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    CountedContext counted = WithQueryCounter(ctx());
    auto got = store().reads().AudioFeatureAttrs(counted.ctx, c.ids);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Count(counted.counter), c.statements);
    EXPECT_EQ(base::ToJSON(*got), c.want);
  }
}

TEST_F(FeatureReadsTest, ArtworkTestRunsInChunksOfFiveHundred) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) ids.push_back("e" + std::to_string(i));
  for (const char* id : {"e0", "e499", "e500", "e1233"}) {
    entity(id, "music.album", id);
    artwork(std::string("a-") + id, id, "cover", "local", std::string("file:///a/") + id + ".jpg");
  }
  // Two pictures of one entity name it once.
  artwork("a-e0-2", "e0", "poster", "local", "file:///a/e0-2.jpg");

  CountedContext counted = WithQueryCounter(ctx());
  auto got = store().reads().EntityIDsWithArtwork(counted.ctx, ids);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Count(counted.counter), 3);
  EXPECT_EQ(*got, (std::set<std::string>{"e0", "e1233", "e499", "e500"}));

  auto none = store().reads().EntityIDsWithArtwork(ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The artwork test of a page reads the artwork index over the page's ids
// only: the answers that carry it grow with their page, not the catalogue.
TEST_F(FeatureReadsTest, ArtworkTestSearchesTheIndexOverThePageIds) {
  std::vector<std::string> plan;
  base::Error err = store().readDB().Query(
      ctx(), "EXPLAIN QUERY PLAN SELECT DISTINCT entity_id FROM artwork WHERE entity_id IN (?,?)",
      {std::string("e1"), std::string("e2")}, [&](const base::sqlite::Row& row) {
        plan.push_back(row.Text(3));
        return base::Error();
      });
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(plan.empty());
  for (const auto& line : plan) {
    EXPECT_EQ(line.find("SCAN artwork"), std::string::npos) << line;
  }
  EXPECT_NE(plan.front().find("SEARCH artwork USING COVERING INDEX"), std::string::npos)
      << plan.front();
}

// The features of many entities are one statement that seeks each listed
// entity's observations by their subject.
TEST_F(FeatureReadsTest, AudioFeaturesSearchTheSubjectsIndex) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back("e" + std::to_string(i));
  observe("e39999", "camelot", "local.audio", "text", base::sqlite::Arg(), "8A");
  CountedContext counted = WithQueryCounter(ctx());
  auto got = store().reads().AudioFeatureAttrs(counted.ctx, ids);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Count(counted.counter), 1);
  EXPECT_EQ(base::ToJSON(*got), R"({"e39999":{"camelot":"8A"}})");

  auto planned = QueryPlanUnbound(ctx(), db(), audioFeatureAttrsSQL());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(planned->find("SCAN observations"), std::string::npos) << *planned;
  EXPECT_NE(planned->find("SEARCH observations USING INDEX"), std::string::npos) << *planned;
}

TEST_F(FeatureReadsTest, FailuresAreReturned) {
  const base::Context failing = base::sqlite::WithStatementFault(
      ctx(), [](std::string_view) { return base::Error::New("disk gone"); });
  auto features = store().reads().AudioFeatureAttrs(failing, {"t1"});
  ASSERT_FALSE(features);
  EXPECT_EQ(features.error().message(), "disk gone");
  auto art = store().reads().EntityIDsWithArtwork(failing, {"t1"});
  ASSERT_FALSE(art);
  EXPECT_EQ(art.error().message(), "disk gone");
}

}  // namespace
}  // namespace orvane::graph
