/*
 * Checks the JSON forms of the ranking records by exact text: a query read and written again,
 * members of the wrong type, and the members a response leaves out or keeps.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "semantic/semantic.h"

namespace orvane::semantic {
namespace {

// A query read from its JSON form writes back the same members.
TEST(SemanticJSON, QueryRoundTrip) {
  // Listed in the order the writer emits, without spaces, because the last check compares whole
  // strings.
  const std::string text =
      R"({"entityType":"music.track","modeId":"music",)"
      R"("where":[{"attr":"attrs.genre","op":"eq","value":"jazz"}],)"
      R"("candidateIds":["a","b"],"boostIds":["c"],"avoidIds":["d"],"profileId":"p",)"
      R"("probe":{"kind":"near_id","seedId":"s","weight":2},)"
      R"("probes":[{"kind":"text","text":"calm","space":"audio"}],)"
      R"("rank":{"intent":"top","similarity":0.5,"diversify":true},"limit":10})";
  Query q;
  ASSERT_FALSE(base::FromJSON(text, q));
  EXPECT_EQ(q.probe.seedId, "s");
  EXPECT_EQ(q.probes.at(0).space, "audio");
  EXPECT_TRUE(q.rank.diversify);
  EXPECT_EQ(base::ToJSON(q), text);
}

TEST(SemanticJSON, WrongTypesAreRefused) {
  // In turn: a string for a number, an object for a list, a list for a record, and a top-level
  // value that is not an object.
  for (const char* text : {R"({"limit":"ten"})", R"({"probes":{}})", R"({"rank":[]})", "[]"}) {
    SCOPED_TRACE(text);
    Query q;
    EXPECT_TRUE(base::FromJSON(text, q));
  }
}

// Zero components and empty lists are left out; score, basis and the
// result list always stay.
TEST(SemanticJSON, ResponseLeavesOutEmptyMembers) {
  Response empty{.basis = "metadata"};
  EXPECT_EQ(base::ToJSON(empty), R"({"results":[],"basis":"metadata"})");
  Result r{.id = "e1", .score = 0.5, .similarity = 0.25, .basis = "vector"};
  r.entity.id = "e1";
  r.evidence.push_back({.space = "audio", .model = "m", .similarity = 0.9, .weight = 1});
  const std::string json = base::ToJSON(r);
  // Similarity is followed directly by basis, which shows that the five components between them,
  // all 0, were left out.
  EXPECT_NE(json.find(R"("id":"e1","score":0.5,"similarity":0.25,"basis":"vector",)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("evidence":[{"space":"audio","model":"m","similarity":0.9,"weight":1}])"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("features"), std::string::npos);
}

}  // namespace
}  // namespace orvane::semantic
