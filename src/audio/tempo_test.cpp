#include "audio/tempo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/pcm.h"

namespace orvane::audio {
namespace tempo_test {

// A block RMS series of n zeros with a level of 1 at each index given: a rise
// at every such index (none adjacent), nothing else.
std::vector<double> risesAt(std::size_t n, std::initializer_list<std::size_t> rises) {
  std::vector<double> r(n, 0.0);
  for (std::size_t i : rises) r[i] = 1;
  return r;
}

void expectFailed(const tempoEstimate& t) {
  EXPECT_TRUE(t.positions.empty());
  EXPECT_EQ(t.bpm, 0);
  EXPECT_EQ(t.bpmAlt, 0);
  EXPECT_EQ(t.confidence, 0);
  EXPECT_EQ(t.intervalSec, 0);
}

TEST(EstimateTempo, FailsWithoutEnoughBlocksOrRises) {
  std::vector<double> falling(64);
  for (std::size_t i = 0; i < falling.size(); ++i) falling[i] = 1.0 - 0.01 * i;
  struct Case {
    std::string name;
    std::vector<double> r;
    double blockSec;
  } cases[] = {
      {"31 blocks", risesAt(31, {2, 12, 22}), kBlockSec},
      {"constant", std::vector<double>(64, 0.5), kBlockSec},
      {"falling", falling, kBlockSec},
      {"single rise", risesAt(64, {10}), kBlockSec},
      {"no block duration", risesAt(64, {5, 15, 25}), 0},
      // 32 blocks cap the longest lag at 16, below the rises' lag of 20.
      {"lag past half the series", risesAt(32, {5, 25}), kBlockSec},
      {"empty", {}, kBlockSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailed(estimateTempo(c.r, c.blockSec));
  }
}

TEST(EstimateTempo, TwoRisesGiveTheTempoOfTheirLag) {
  // Tempo and alternative for every lag reachable at the standard block
  // duration: without a second candidate the alternative doubles a tempo
  // below 100, halves one above 140 and is 0 between.
  struct Case {
    std::size_t lag;
    double bpm, alt;
  } cases[] = {
      {6, 200.091, 100.045}, {7, 171.506, 85.753},  {8, 150.068, 75.034},  {9, 133.394, 0},
      {10, 120.054, 0},      {11, 109.140, 0},      {12, 100.045, 0},      {13, 92.350, 184.699},
      {14, 85.753, 171.506}, {15, 80.036, 160.073}, {16, 75.034, 150.068}, {17, 70.620, 141.241},
      {18, 66.697, 133.394}, {19, 63.187, 126.373}, {20, 60.027, 120.054}, {21, 57.169, 114.338},
      {22, 54.570, 109.140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lag);
    tempoEstimate t = estimateTempo(risesAt(64, {5, 5 + c.lag}), kBlockSec);
    EXPECT_NEAR(t.bpm, c.bpm, 0.0005);
    EXPECT_NEAR(t.bpmAlt, c.alt, 0.0005);
    EXPECT_NEAR(t.confidence, 1, 1e-8);
    EXPECT_LT(t.confidence, 1);
    EXPECT_DOUBLE_EQ(t.intervalSec, c.lag * kBlockSec);
    // The two rises tie for the first beat; the earlier one wins.
    ASSERT_FALSE(t.positions.empty());
    EXPECT_EQ(t.positions.front(), 0.25);
  }
}

TEST(EstimateTempo, SecondCandidateRules) {
  struct Case {
    std::string name;
    std::vector<double> r;
    double bpm, alt, confidence;
  } cases[] = {
      // Lags 10 (once), 11 (twice), 19 and 22 (once each): lag 11 beats lag
      // 10, which becomes the second although it lies within 2 lags; 19 and
      // 22 only tie with it and the earlier candidate stays.
      {"a later lag demotes the best", risesAt(64, {1, 11, 30, 41, 52}), 109.140, 120.054, 2.0 / 3},
      // Lags 10 (twice), 11, 19 and 20 (once each): 11 lies within 2 lags of
      // the best and is passed over, 19 becomes the second.
      {"a near lag is not the second", risesAt(64, {1, 11, 21, 40, 51}), 120.054, 63.187, 2.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempoEstimate t = estimateTempo(c.r, kBlockSec);
    EXPECT_NEAR(t.bpm, c.bpm, 0.0005);
    EXPECT_NEAR(t.bpmAlt, c.alt, 0.0005);
    EXPECT_NEAR(t.confidence, c.confidence, 1e-6);
  }
}

TEST(EstimateTempo, FirstBeatIsTheLargestEarlyOnset) {
  // Rises every 10 blocks from block 3, the one at block 13 the largest among
  // the first 20 onsets.
  std::vector<double> r(64, 0.0);
  for (std::size_t i = 3; i < r.size(); i += 10) r[i] = 1;
  r[13] = 2;
  tempoEstimate t = estimateTempo(r, kBlockSec);
  EXPECT_NEAR(t.bpm, 120.054, 0.0005);
  ASSERT_FALSE(t.positions.empty());
  EXPECT_EQ(t.positions.front(), roundMilli(13 * kBlockSec));
  // Up to the series' end, 64 blocks, one every 10 blocks.
  EXPECT_EQ(t.positions.size(), 6u);
  EXPECT_LE(t.positions.back(), 64 * kBlockSec);
}

TEST(EstimateTempo, TenMinutesStopAt512Positions) {
  const std::size_t n = static_cast<std::size_t>(600 / kBlockSec);
  std::vector<double> r(n, 0.0);
  for (std::size_t i = 5; i < n; i += 10) r[i] = 1;
  tempoEstimate t = estimateTempo(r, kBlockSec);
  EXPECT_NEAR(t.bpm, 120.054, 0.0005);
  ASSERT_EQ(t.positions.size(), kMaxBeatPositions);
  EXPECT_NEAR(t.positions.back() - t.positions.front(), 255.384, 0.002);
}

TEST(BeatPositions, Rules) {
  struct Case {
    std::string name;
    double first, interval, end;
    std::vector<double> want;
  } cases[] = {
      {"end inclusive", 0, 0.5, 1.0, {0, 0.5, 1.0}},
      {"negative times skipped", -0.25, 0.5, 1.0, {0.25, 0.75}},
      {"three decimals", 0.1, 0.333333, 1.0, {0.1, 0.433, 0.767}},
      {"no interval", 0, 0, 10, {}},
      {"negative interval", 0, -0.5, 10, {}},
      {"no end", 0, 0.5, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(beatPositions(c.first, c.interval, c.end), c.want);
  }
  EXPECT_EQ(beatPositions(0, 0.01, 1000).size(), kMaxBeatPositions);
}

TEST(RoundMilli, HalvesAwayFromZero) {
  EXPECT_EQ(roundMilli(0.0625), 0.063);
  EXPECT_EQ(roundMilli(-0.0625), -0.063);
  EXPECT_EQ(roundMilli(1.2344), 1.234);
  EXPECT_EQ(roundMilli(0), 0);
}

}  // namespace tempo_test
}  // namespace orvane::audio
