/*
 * Tests the two stages apart and then joined: hand-made chromas go straight to estimateKey,
 * generated sines go to estimateChroma, and the last test feeds the output of one into the other.
 * Expected values are literals or come from a plainer calculation written here, so a changed table
 * or filter in key.cpp shows up as a mismatch. Inputs are computed the same way on each run, and
 * the tests share only constants and helper functions.
 */
#include "audio/key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/pcm.h"

namespace orvane::audio {
namespace key_test {

// Repeated here because the tables in key.cpp sit in an unnamed namespace and cannot be reached. A
// change to one copy needs the same change in the other.
constexpr std::array<double, 12> kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                           2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                           2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

std::array<double, 12> rotated(const std::array<double, 12>& profile, int root) {
  std::array<double, 12> out{};
  // Moves the tonic to index root and wraps the rest: for root 11, profile[0] goes to 11 and
  // profile[1] to 0.
  for (int i = 0; i < 12; ++i) out[(i + root) % 12] = profile[i];
  return out;
}

// n samples of the sum of sines at the given frequencies, at the rate.
std::vector<double> tones(std::size_t n, int rate, std::initializer_list<double> freqs) {
  std::vector<double> x(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The product is already a double when it is divided by rate, so the integer rate truncates
    // nothing. Amplitudes add: three tones can reach at most 0.9.
    for (double f : freqs) x[i] += 0.3 * std::sin(2 * std::numbers::pi * f * i / rate);
  }
  return x;
}

TEST(EstimateKey, ThirdsOnCEAndGAreCMajor) {
  std::array<double, 12> chroma{};
  chroma[0] = chroma[4] = chroma[7] = 1.0 / 3;
  keyEstimate k = estimateKey(chroma);
  EXPECT_EQ(k.root, 0);
  EXPECT_EQ(k.scale, "major");
  EXPECT_EQ(k.camelot, "8B");
  // A strength of 0.537 means a lead of about 0.074, so the runner-up scores near 0.76. A bare
  // triad fits several keys almost as well.
  EXPECT_NEAR(k.strength, 0.537, 0.005);
  // The unrotated profile is the one for root 0, so this is the winning score itself.
  EXPECT_NEAR(correlation(chroma, kMajor), 0.834, 0.001);
}

// A chroma equal to a rotated profile correlates 1 with its own key, so that key must win. Root 11
// also exercises the wrap past index 11.
TEST(EstimateKey, ProfileShapedChromaFindsItsKey) {
  struct Case {
    const std::array<double, 12>* profile;
    int root;
    std::string scale, camelot;
  } cases[] = {
      {&kMajor, 7, "major", "9B"},
      {&kMinor, 9, "minor", "8A"},
      {&kMinor, 0, "minor", "5A"},
      {&kMajor, 11, "major", "1B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camelot);
    keyEstimate k = estimateKey(rotated(*c.profile, c.root));
    EXPECT_EQ(k.root, c.root);
    EXPECT_EQ(k.scale, c.scale);
    EXPECT_EQ(k.camelot, c.camelot);
    // Strictly above 0.5: the runner-up must score lower, as a tie would give exactly 0.5.
    EXPECT_GT(k.strength, 0.5);
    EXPECT_LE(k.strength, 1);
  }
}

// The cases leave estimateKey at different points: the wrong sizes at the length check, silence at
// the all-zero check, and NaN only at the end, after it has spoiled each of the 24 scores.
TEST(EstimateKey, NoKeyCases) {
  std::array<double, 12> zeros{};
  std::vector<double> eleven(11, 1.0 / 11);
  std::array<double, 12> withNaN{};
  withNaN[3] = std::nan("");
  struct Case {
    std::string name;
    std::vector<double> chroma;
  } cases[] = {
      {"all zero (silence)", {zeros.begin(), zeros.end()}},
      {"eleven values", eleven},
      {"empty", {}},
      {"not a number", {withNaN.begin(), withNaN.end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyEstimate k = estimateKey(c.chroma);
    EXPECT_EQ(k.root, 0);
    EXPECT_EQ(k.scale, "");
    EXPECT_EQ(k.camelot, "");
    EXPECT_EQ(k.strength, 0);
  }
}

TEST(EstimateKey, StrengthNeverBelowHalfForAFiniteChroma) {
  // A flat chroma correlates 0 with every key: the first, C major, at 0.5.
  std::array<double, 12> flat;
  flat.fill(1.0 / 12);
  keyEstimate k = estimateKey(flat);
  EXPECT_EQ(k.camelot, "8B");
  EXPECT_EQ(k.strength, 0.5);
  uint32_t seed = 12345;
  for (int round = 0; round < 50; ++round) {
    std::array<double, 12> chroma{};
    for (double& v : chroma) {
      // Unsigned arithmetic wraps modulo 2^32 by definition, and the fixed seed repeats the same
      // 50 chromas on each run.
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits over 2^24 give a value from 0 up to, but not including, 1.
      v = (seed >> 8) / 16777216.0;
    }
    // Holds because the best score is never below the second, so the lead added to the half is
    // never negative.
    EXPECT_GE(estimateKey(chroma).strength, 0.5) << round;
  }
}

TEST(Camelot, EveryRootAndScale) {
  const char* major[] = {"8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B", "11B", "6B", "1B"};
  const char* minor[] = {"5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A", "10A"};
  const char* names[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
  for (int root = 0; root < 12; ++root) {
    SCOPED_TRACE(root);
    EXPECT_EQ(camelot(root, "major"), major[root]);
    EXPECT_EQ(camelot(root, "minor"), minor[root]);
    EXPECT_EQ(keyRootName(root), names[root]);
  }
  // A minor and A major have the same root but different numbers, so a mix-up of the two tables
  // would show.
  EXPECT_EQ(camelot(9, "minor"), "8A");
  EXPECT_EQ(camelot(9, "major"), "11B");
  EXPECT_EQ(camelot(0, ""), "5A");  // not "major": the minor column
  // 12 and -1 are the first values outside the range on either side; both must be refused before a
  // table is indexed.
  EXPECT_EQ(camelot(12, "major"), "");
  EXPECT_EQ(keyRootName(-1), "");
}

TEST(Correlation, PearsonOverCentredValues) {
  const std::vector<double> a = {1, 2, 3, 4};
  const std::vector<double> up = {10, 20, 30, 40};
  const std::vector<double> down = {4, 3, 2, 1};
  const std::vector<double> flat = {5, 5, 5, 5};
  // Centred, a is -1.5, -0.5, 0.5, 1.5 and up is ten times that: 50 / sqrt(5 * 500) = 1. The scale
  // cancels out.
  EXPECT_NEAR(correlation(a, up), 1, 1e-12);
  EXPECT_NEAR(correlation(a, down), -1, 1e-12);
  // Flat on either side, since each spread has its own zero test.
  EXPECT_EQ(correlation(a, flat), 0);
  EXPECT_EQ(correlation(flat, a), 0);
}

TEST(HannWindow, SymmetricWithZeroEnds) {
  std::vector<double> w = hannWindow(kChromaFrame);
  ASSERT_EQ(w.size(), 4096u);
  EXPECT_EQ(w[0], 0);
  // Only near 0, unlike w[0]: the cosine here is taken at a rounded 2 pi, while cos(0) is exactly
  // 1.
  EXPECT_NEAR(w[4095], 0, 1e-15);
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], w[4095 - i], 1e-12) << i;
  // An even length has no middle sample. The peak would be at 2047.5, so w[2047] falls short of 1
  // by about 1.5e-7.
  EXPECT_NEAR(w[2047], 1, 1e-6);
}

TEST(ChromaGoertzelBins, NotesC2ToC6BelowHalfTheRate) {
  std::vector<chromaGoertzelBin> bins = chromaGoertzelBins(kChromaRate);
  // All 49 notes remain only while C6, about 1,046.5 Hz, is below half of kChromaRate.
  ASSERT_EQ(bins.size(), 49u);
  EXPECT_EQ(bins.front().pitchClass, 0);
  EXPECT_EQ(bins.back().pitchClass, 0);
  // MIDI 69, A4 at 440 Hz, is the 34th note from C2.
  EXPECT_EQ(bins[33].pitchClass, 9);
  EXPECT_DOUBLE_EQ(bins[33].coeff, 2 * std::cos(2 * std::numbers::pi * 440 / kChromaRate));
  // At 1,000 samples per second only the notes below 500 Hz, up to B4.
  std::vector<chromaGoertzelBin> low = chromaGoertzelBins(1000);
  // B4, note 71 at about 493.9 Hz, is the last kept and C5 at 523.3 Hz is dropped: 71 - 36 + 1 =
  // 36.
  ASSERT_EQ(low.size(), 36u);
  EXPECT_EQ(low.back().pitchClass, 11);
  EXPECT_TRUE(chromaGoertzelBins(0).empty());
}

TEST(EstimateChroma, ToneLandsOnItsPitchClass) {
  std::array<double, 12> chroma = estimateChroma(tones(3 * 4096, kChromaRate, {440}), kChromaRate);
  double sum = 0;
  for (double v : chroma) sum += v;
  EXPECT_NEAR(sum, 1, 1e-12);
  EXPECT_EQ(std::max_element(chroma.begin(), chroma.end()) - chroma.begin(), 9);
  // The window spreads some energy to neighbouring notes, so the share is tested against a half,
  // not 1.
  EXPECT_GT(chroma[9], 0.5);
}

TEST(EstimateChroma, ZeroWithoutAFullFrame) {
  // A tone only in the final partial frame is ignored.
  std::vector<double> partial(4096, 0.0);
  std::vector<double> tone = tones(4095, kChromaRate, {440});
  // 4,096 zeros and 4,095 tone samples make 8,191, one short of a second frame, so only the silent
  // one is analysed.
  partial.insert(partial.end(), tone.begin(), tone.end());
  struct Case {
    std::string name;
    std::vector<double> x;
    int rate;
  } cases[] = {
      {"4,095 samples", tones(4095, kChromaRate, {440}), kChromaRate},
      {"no rate", tones(8192, kChromaRate, {440}), 0},
      {"silence", std::vector<double>(8192, 0.0), kChromaRate},
      {"tone in the partial frame", partial, kChromaRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 12> chroma = estimateChroma(c.x, c.rate);
    // Exact zeros, because a zero sum skips the division that would give NaN.
    for (double v : chroma) EXPECT_EQ(v, 0);
  }
}

TEST(EstimateChroma, MatchesOneFilterAtATime) {
  // The filters run side by side; each must give what it gives alone,
  // frame by frame, note by note.
  std::vector<double> x = tones(3 * 4096 + 100, kChromaRate, {130.813, 440, 987.767});
  // Adds a repeating pattern between -0.06 and 0.06, so that the filters between the three tones
  // have a signal too.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.01 * ((i * 7919) % 13) - 0.06;
  const std::vector<double> w = hannWindow(kChromaFrame);
  std::array<double, 12> want{};
  for (std::size_t start = 0; start + kChromaFrame <= x.size(); start += kChromaFrame) {
    for (const chromaGoertzelBin& bin : chromaGoertzelBins(kChromaRate)) {
      double s1 = 0, s2 = 0;
      for (int k = 0; k < kChromaFrame; ++k) {
        // The same operations in the same order as in estimateChroma; regrouping them would change
        // the rounding and could break the tight comparison below.
        double s = x[start + k] * w[k] + bin.coeff * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      want[bin.pitchClass] += s1 * s1 + s2 * s2 - bin.coeff * s1 * s2;
    }
  }
  double sum = 0;
  for (double v : want) sum += v;
  std::array<double, 12> got = estimateChroma(x, kChromaRate);
  // EXPECT_DOUBLE_EQ allows 4 units in the last place. want is still raw energy, so it is divided
  // by its sum here.
  for (int pc = 0; pc < 12; ++pc) EXPECT_DOUBLE_EQ(got[pc], want[pc] / sum) << pc;
}

// Runs the whole path from samples to code. Three equal tones come close to the hand-made triad of
// the first test, so the same key is expected.
TEST(EstimateChroma, TriadGivesItsKey) {
  // C4, E4 and G4.
  std::vector<double> x = tones(20 * 4096, kChromaRate, {261.626, 329.628, 391.995});
  keyEstimate k = estimateKey(estimateChroma(x, kChromaRate));
  EXPECT_EQ(k.root, 0);
  EXPECT_EQ(k.scale, "major");
  EXPECT_EQ(k.camelot, "8B");
}

}  // namespace key_test
}  // namespace orvane::audio
