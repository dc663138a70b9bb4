/*
 * Tests the three request operations of ScanContext and the JSON form of ScanAnalysisRequest. A
 * Recorder supplies hooks that store what they receive and return a preset answer, so a test can
 * see both what reached a hook and what came back to the caller. The JSON tests check the text of
 * a nearly empty order and then a round trip of a full one.
 */
#include "core/mode.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "core/internal/roundtrip_test_util.h"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;

// Records every request a hook receives.
struct Recorder {
  std::vector<ScanAnalysisRequest> requests;
  std::vector<std::string> entities;
  // Left at its default it stands for success, so only tests about failure need to set it.
  base::Error answer;

  ScanAnalyzeFunc analyzeHook() {
    // The hook holds a pointer to this Recorder, which must therefore outlive the ScanContext
    // calls that use it and must not be moved in between.
    return [this](const base::Context&, const ScanAnalysisRequest& req) {
      requests.push_back(req);
      return answer;
    };
  }
  ScanEnrichFunc enrichHook() {
    return [this](const base::Context&, const std::string& id) {
      entities.push_back(id);
      return answer;
    };
  }
};

ScanContext contextFor(std::string modeId) {
  ScanContext scan;
  scan.library.id = "lib";
  scan.library.modeId = std::move(modeId);
  return scan;
}

TEST(ScanContextTest, RequestsWithoutHooksDoNothing) {
  const ScanContext scan = contextFor("music");
  const auto ctx = base::Context::Background();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(scan.RequestMetadata(ctx, {.fileId = "f"}));
  EXPECT_FALSE(scan.RequestAnalysis(ctx, {.fileId = "f"}));
  EXPECT_FALSE(scan.RequestEnrichment(ctx, "e"));
}

TEST(ScanContextTest, AnalysisAndMetadataFillModeFromLibrary) {
  // Two recorders are used so that a request sent to the wrong hook would show up in the counts
  // below.
  Recorder analysis, metadata;
  ScanContext scan = contextFor("music");
  scan.analyze = analysis.analyzeHook();
  scan.metadata = metadata.analyzeHook();
  const auto ctx = base::Context::Background();

  EXPECT_FALSE(scan.RequestAnalysis(ctx, {.reason = "import", .fileId = "f1"}));
  // Its mode id is already set and must not be replaced by the library's "music".
  EXPECT_FALSE(scan.RequestAnalysis(ctx, {.modeId = "podcasts", .fileId = "f2"}));
  EXPECT_FALSE(scan.RequestMetadata(ctx, {.reason = "embedded_tags", .fileId = "f3"}));

  ASSERT_EQ(analysis.requests.size(), 2u);
  EXPECT_EQ(analysis.requests[0].modeId, "music");
  EXPECT_EQ(analysis.requests[0].reason, "import");
  EXPECT_EQ(analysis.requests[1].modeId, "podcasts");
  ASSERT_EQ(metadata.requests.size(), 1u);
  EXPECT_EQ(metadata.requests[0].modeId, "music");
  EXPECT_EQ(metadata.requests[0].fileId, "f3");
}

TEST(ScanContextTest, HookErrorsAreReturned) {
  Recorder rec;
  rec.answer = base::Error::New("queue full");
  ScanContext scan = contextFor("tv");
  scan.analyze = rec.analyzeHook();
  scan.enrich = rec.enrichHook();
  const auto ctx = base::Context::Background();
  // Even a request with no fields set reaches the hook; nothing is checked on the way except that
  // the hook exists.
  EXPECT_EQ(scan.RequestAnalysis(ctx, {}), rec.answer);
  EXPECT_EQ(scan.RequestEnrichment(ctx, "e"), rec.answer);
}

TEST(ScanContextTest, EnrichmentSkipsEmptyIds) {
  Recorder rec;
  ScanContext scan = contextFor("tv");
  scan.enrich = rec.enrichHook();
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(scan.RequestEnrichment(ctx, ""));
  // Success alone would not show that the empty id was skipped, since the hook answers with
  // success too.
  EXPECT_TRUE(rec.entities.empty());
  EXPECT_FALSE(scan.RequestEnrichment(ctx, "e1"));
  EXPECT_EQ(rec.entities, std::vector<std::string>{"e1"});
}

TEST(ScanAnalysisRequestJSON, MinimalOrder) {
  ScanAnalysisRequest req{.modeId = "music", .fileId = "f"};
  // The file object appears although the request never set it, and `reason` and the other empty
  // members between are absent.
  EXPECT_THAT(base::ToJSON(req), HasSubstr(R"({"modeId":"music","file":{"id":"",)"));
  // The closing brace directly after fileId shows that the empty lists are left out.
  EXPECT_THAT(base::ToJSON(req), HasSubstr(R"(},"fileId":"f"})"));
}

TEST(ScanAnalysisRequestJSON, RoundTrip) {
  const base::Time t = base::Time::FromUnix(1714558830, 250);
  // Each member is given a value other than its default. One left at its default would compare
  // equal even if it were never written or read.
  ScanAnalysisRequest req{
      .modeId = "music",
      .reason = "embedded_tags",
      .pipelineVersion = 7,
      .computeContentHash = true,
      .computeContentFingerprint = true,
      .file = {.id = "f",
               .libraryId = "l",
               .uri = "file:///m/a.mp3",
               .path = "/m/a.mp3",
               .size = 99,
               .modifiedAt = t,
               .extension = "mp3",
               .detectedType = "audio",
               .scanStatus = "scanned"},
      .fileId = "f",
      .entityIds = {"t1", "a1"},
      .artwork = {{.id = "",
                   .entityId = "a1",
                   .kind = "cover",
                   .uri = "file:///m/cover.jpg",
                   .source = "sidecar-primary"}},
      .mediaTags = {{.subjectType = "file",
                     .subjectId = "f",
                     .container = "tag.raw",
                     .key = "TIT2",
                     .valueText = "Song"}},
      .observations = {{.subjectType = "file",
                        .subjectId = "f",
                        .namespace_ = "local.audio",
                        .key = "duration",
                        .numValue = 0,
                        .createdAt = t}},
      .lyrics = {{.fileId = "f", .plainText = "la la"}},
      .identityClaims = {{.provider = "musicbrainz.recording",
                          .externalId = "m",
                          .entityId = "t1",
                          .createdAt = t,
                          .updatedAt = t}},
  };
  // The defaulted comparison covers every member, so a field forgotten in WriteJSON or ReadJSON
  // makes this fail.
  EXPECT_EQ(testing::RoundTrip(req), req);
}

}  // namespace
}  // namespace orvane::core
