/*
 * Pins the JSON text of the progress records, comparing one sparse scan whole and a fuller one by
 * fragments, so a renamed or reordered member shows up here.
 */
#include "core/progress.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;

TEST(ScanProgressJSON, AlwaysCarriesFourQueueBlocks) {
  ScanProgress p{.libraryId = "l", .phase = "walk"};
  constexpr char kEmptyQueue[] = R"({"total":0,"pending":0,"running":0,"failed":0,"completed":0})";
  // Equality of the whole text also proves absence: skipped, the folder members, message and error
  // must not appear.
  EXPECT_EQ(base::ToJSON(p), std::string(R"({"libraryId":"l","phase":"walk","found":0,)") +
                                 R"("processed":0,"metadataQueue":)" + kEmptyQueue +
                                 R"(,"analysisQueue":)" + kEmptyQueue + R"(,"enrichQueue":)" +
                                 kEmptyQueue + R"(,"onlineQueue":)" + kEmptyQueue + "}");
}

TEST(ScanProgressJSON, StagesWriteTheirCounts) {
  ScanProgress p{.libraryId = "l", .phase = "analysis", .folderIndex = 1, .folderTotal = 2};
  p.analysis.stages = {{.key = "audio_features", .label = "Audio features", .pending = 3}};
  p.analysis.state = "scheduled";
  const std::string text = base::ToJSON(p);
  EXPECT_THAT(text, HasSubstr(R"("folderIndex":1,"folderTotal":2,)"));
  // Here stages directly follows state, which shows that nextRunAt, stalled and the two
  // running-age members were dropped at their defaults.
  EXPECT_THAT(text, HasSubstr(R"("state":"scheduled","stages":[{"key":"audio_features",)"
                              R"("label":"Audio features","total":0,"pending":3,"running":0,)"
                              R"("failed":0,"completed":0}]})"));
}

}  // namespace
}  // namespace orvane::core
