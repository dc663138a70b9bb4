/*
 * Checks makeVector group by group, then resampleSeries and float32Blob on their own. Since
 * makeVector returns scaled values, most tests undo the scaling with raw and compare against the
 * slot formulas worked out by hand. The silence test instead feeds zero bytes through the
 * accumulator and rebuilds the expected norm.
 */
#include "audio/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/float32_blob.h"

namespace orvane::audio {
namespace vector_test {

// The slot values before normalisation.
std::vector<double> raw(const unitVector& v) {
  std::vector<double> out;
  // The float values have already been rounded, so the products match the inputs only to about
  // 1e-6; a slot of 0 comes back as exactly 0.
  for (float x : v.values) out.push_back(static_cast<double>(x) * v.norm);
  return out;
}

double length(const std::vector<float>& v) {
  double sum = 0;
  // Widening before the multiplication keeps float rounding out of the measured length.
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// What the accumulator gives for a stream of digital silence.
pcmStats silence() {
  pcmAccumulator acc;
  acc.addBytes(std::string(4 * 22050, '\0'));
  return acc.finish();
}

TEST(MakeVector, SilenceStillHasANorm) {
  pcmStats s = silence();
  unitVector v = makeVector(danceability(s), valenceProxy(danceability(s), s), s);
  ASSERT_EQ(v.values.size(), static_cast<std::size_t>(kVectorDim));
  EXPECT_GT(v.norm, 0);
  EXPECT_NEAR(length(v.values), 1, 1e-6);
  // No chroma, tempo, envelope or section energy: besides the fixed pattern
  // only the valence proxy's constant part.
  for (int slot = 0; slot < 384; ++slot) {
    if (slot != 19) {
      EXPECT_EQ(v.values[slot], 0) << slot;
    }
  }
  EXPECT_GT(v.values[19], 0);
  // Slot 18 was just found to be 0, so a danceability of 0 gives the same valence here as in the
  // call above.
  const auto valence = static_cast<float>(valenceProxy(0, s));
  // Follows makeVector's steps: each square is cut to float, then added to a double in slot order.
  // Squaring in double would give a slightly different norm.
  double sum = static_cast<float>(valence * valence);
  for (int slot = 384; slot < kVectorDim; ++slot) {
    // sq holds the slot's value; the squaring happens on the next line.
    const auto sq = static_cast<float>(0.0001 * std::sin(0.37 * slot));
    sum += static_cast<float>(sq * sq);
  }
  EXPECT_DOUBLE_EQ(v.norm, std::sqrt(sum));
  EXPECT_FLOAT_EQ(v.values[400],
                  static_cast<float>(0.0001 * std::sin(0.37 * 400)) / static_cast<float>(v.norm));
}

TEST(MakeVector, ScalarSlots) {
  // The inputs give round results: 110 / 220, 15 / 30 and (-30 + 60) / 60 are all 0.5, and 3 x 0.1
  // is 0.3. The cases from slot 21 on lie between the groups and must stay 0.
  pcmStats s;
  s.chroma[0] = 0.5;
  s.chroma[11] = 0.25;
  s.bpm = 110;
  s.bpmConfidence = 0.75;
  s.rms = 0.1;
  s.brightness = 0.4;
  s.dynamicRangeDB = 15;
  s.loudnessApprox = -30;
  s.scale = "major";
  std::vector<double> got = raw(makeVector(0.6, 0.7, s));
  struct Case {
    int slot;
    double want;
  } cases[] = {
      {0, 0.5},  {11, 0.25}, {12, 0.5}, {13, 0.75}, {14, 0.3}, {15, 0.4},
      {16, 0.5}, {17, 0.5},  {18, 0.6}, {19, 0.7},  {20, 1},   {21, 0},
      {31, 0},   {96, 0},    {127, 0},  {288, 0},   {319, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(got[c.slot], c.want, 1e-6) << c.slot;

  // Clamps, a minor key and values that are not finite.
  s.bpm = 440;
  s.rms = 0.9;
  s.dynamicRangeDB = 90;
  // (-120.691 + 60) / 60 is below 0 and clamps to exactly 0.
  s.loudnessApprox = -120.691;
  s.scale = "minor";
  s.bpmConfidence = std::numeric_limits<double>::quiet_NaN();
  got = raw(makeVector(std::numeric_limits<double>::infinity(), 0.7, s));
  EXPECT_NEAR(got[12], 1, 1e-6);
  EXPECT_EQ(got[13], 0);
  EXPECT_NEAR(got[14], 1, 1e-6);
  EXPECT_NEAR(got[16], 1, 1e-6);
  EXPECT_EQ(got[17], 0);
  EXPECT_EQ(got[18], 0);
  EXPECT_EQ(got[20], 0);
}

TEST(MakeVector, TempoHistogramPeaksAtTheNearestCentre) {
  struct Case {
    double bpm;
    int slot;
  } cases[] = {{120.054, 56}, {55, 32}, {225, 95}, {300, 95}, {92.350, 46}};
  // Slot 56 is bin 24, centred on 55 + 24 x 2.698 = 119.76. A tempo of 300 lies beyond the last
  // centre, 225, so the last bin is still the largest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpm);
    pcmStats s;
    s.bpm = c.bpm;
    std::vector<float> v = makeVector(0, 0, s).values;
    // The scaling divides all slots by the same number, so the peak can be sought without undoing
    // it. Subtracting begin() gives a slot number, not a bin number.
    auto peak = std::max_element(v.begin() + 32, v.begin() + 96) - v.begin();
    EXPECT_EQ(peak, c.slot);
  }
  pcmStats s;
  s.bpm = 120.054;
  std::vector<double> got = raw(makeVector(0, 0, s));
  const double d = (120.054 - (55 + 24 * 2.6984126984126986)) / 10;
  EXPECT_NEAR(got[56], std::exp(-d * d), 1e-6);
}

TEST(MakeVector, EnvelopeAndSections) {
  pcmStats s;
  s.blockRMS = {0.2};
  std::vector<double> got = raw(makeVector(0, 0, s));
  // One block fills the whole envelope with 3 x 0.2.
  for (int slot = 128; slot < 288; ++slot) EXPECT_NEAR(got[slot], 0.6, 1e-6) << slot;
  for (int slot = 320; slot < 384; ++slot) EXPECT_EQ(got[slot], 0) << slot;

  s.blockRMS = {0, 0.5};  // 3 x 0.5 clamps to 1
  s.sections = {{0, 16, 0.2}, {16, 32, 0.8}};
  got = raw(makeVector(0, 0, s));
  EXPECT_EQ(got[128], 0);
  EXPECT_NEAR(got[287], 1, 1e-6);
  EXPECT_NEAR(got[320], 0.2, 1e-6);
  EXPECT_NEAR(got[383], 0.8, 1e-6);
  // Two energies are spread over 64 points, so point 21 lies 21/63, a third of the way, from 0.2
  // to 0.8: 0.4.
  EXPECT_NEAR(got[320 + 21], 0.2 + 0.6 * 21 / 63, 1e-6);
}

TEST(MakeVector, NormIsTheLengthBeforeNormalising) {
  pcmStats s;
  s.chroma = {0.2, 0, 0, 0, 0.3, 0, 0, 0.5, 0, 0, 0, 0};
  s.bpm = 128;
  s.bpmConfidence = 0.9;
  s.rms = 0.2;
  s.blockRMS = {0.1, 0.2, 0.3};
  s.sections = {{0, 10, 0.5}};
  unitVector v = makeVector(0.5, 0.5, s);
  // The envelope alone ensures this: 160 slots of at least 3 x 0.1 add 14.4 or more to the squared
  // sum.
  EXPECT_GT(v.norm, 1);
  EXPECT_NEAR(length(v.values), 1, 1e-6);
  EXPECT_NEAR(length(std::vector<float>(v.values.begin(), v.values.end())) * v.norm, v.norm, 1e-5);
  EXPECT_NEAR(v.values[0] * v.norm, 0.2, 1e-6);
}

TEST(ResampleSeries, Rules) {
  struct Case {
    std::string name;
    std::vector<double> series;
    int n;
    std::vector<double> want;
  } cases[] = {
      {"empty series", {}, 3, {0, 0, 0}},
      {"no points", {1, 2}, 0, {}},
      {"negative points", {1, 2}, -4, {}},
      {"one value", {0.7}, 4, {0.7, 0.7, 0.7, 0.7}},
      {"one point", {3, 5, 9}, 1, {3}},
      {"stretch", {0, 1}, 3, {0, 0.5, 1}},
      {"stretch three", {0, 10, 20}, 5, {0, 5, 10, 15, 20}},
      {"shrink", {0, 1, 2, 3, 4}, 2, {0, 4}},
      {"same length", {4, 1, 7}, 3, {4, 1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got = resampleSeries(c.series, c.n);
    // Stops the case on a wrong size, as the loop below indexes want by got's length.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << i;
  }
}

TEST(VectorBlob, SlotOrderLittleEndian) {
  const float values[] = {1.0f, -2.5f};
  std::string blob = float32Blob(values);
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000, lowest byte first. The explicit length of 8 is
  // needed because the literal starts with a zero byte, which would otherwise end the string.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  unitVector v = makeVector(0, 0, pcmStats{});
  std::string full = float32Blob(v.values);
  EXPECT_EQ(full.size(), 2048u);
  auto back = base::DecodeFloat32Vector(full);
  ASSERT_TRUE(back.ok());
  // Exact equality holds because the blob carries each float's 4 bytes unchanged, 512 x 4 = 2048
  // in all.
  EXPECT_EQ(*back, v.values);
}

}  // namespace vector_test
}  // namespace orvane::audio
