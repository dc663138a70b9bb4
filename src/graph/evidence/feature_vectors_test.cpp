// The unit-length rule and the space rule of stored feature vectors.
#include "graph/evidence/feature_vectors.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::graph {
namespace {

TEST(NormalizeVectorTest, ScalesToUnitLengthInDoublePrecision) {
  const struct {
    std::vector<float> in;
    std::vector<float> want;
  } cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, -2, 0}, {0, -1, 0}},
      {{1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}},
      // Squares of 1e30 overflow single precision; the double sum does not.
      {{1e30f, 1e30f},
       {static_cast<float>(1 / std::sqrt(2.0)), static_cast<float>(1 / std::sqrt(2.0))}},
      // Squares of 1e-30 underflow single precision to 0.
      {{1e-30f, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(normalizeVector(c.in), c.want);
  }
}

TEST(NormalizeVectorTest, NothingToScaleGivesTheEmptyVector) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> cases[] = {{}, {0}, {0, 0, 0}, {-0.0f, 0}, {nan, 1}};
  for (const auto& in : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_TRUE(normalizeVector(in).empty());
  }
}

TEST(NormalizeVectorSpaceTest, GivenSpaceElseTheModelNameDecides) {
  const struct {
    std::string space, model, want;
  } cases[] = {
      {"  AUDIO ", "clip-vit", "audio"},
      {"Visual", "local-audio-dsp", "visual"},
      {"\tCustom-Space\n", "", "custom-space"},
      {"", "local-audio-dsp", "audio"},
      {"   ", "  Acoustic-Net  ", "audio"},
      {"", "MY-MUSIC-MODEL", "audio"},
      {"", "OpenCLIP", "visual"},
      {"", "image-embedder", "visual"},
      {"", "Vision-Transformer", "visual"},
      // The audio words are tested first.
      {"", "music-clip", "audio"},
      {"", "text-embedding-3", "semantic"},
      {"", "", "semantic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("space '" + c.space + "' model '" + c.model + "'");
    EXPECT_EQ(normalizeVectorSpace(c.space, c.model), c.want);
  }
}

}  // namespace
}  // namespace orvane::graph
