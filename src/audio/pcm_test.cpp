/*
 * Checks the accumulator and the free functions on synthetic input whose results can be worked out
 * by hand. f32le and tones build the input, run sends it through addBytes and finish, and pairsOf
 * decodes the waveform blob for comparison. Most accumulator tests look at one statistic of a
 * signal shaped to isolate it, while the helper functions are driven from case tables.
 * SCOPED_TRACE names the failing row in those tables.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio/tempo.h"

namespace orvane::audio {
namespace pcm_test {

// The samples as the decoder pipes them: little-endian 32-bit floats.
std::string f32le(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    // Shifting out the low byte first gives little-endian output whatever the host's byte order.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

// Builds a new accumulator for each signal, since finish may be called only once on each.
pcmStats run(const std::vector<float>& samples) {
  pcmAccumulator acc;
  acc.addBytes(f32le(samples));
  return acc.finish();
}

// The pairs of a waveform blob as signed 16-bit values.
std::vector<int16_t> pairsOf(const std::string& blob) {
  std::vector<int16_t> out(blob.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<uint8_t>(blob[2 * i]);
    auto hi = static_cast<uint8_t>(blob[2 * i + 1]);
    // The int made of both bytes can reach 65535; the 16-bit casts restore the sign, so bytes 01
    // 80 become 0x8001 and then -32767.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
  }
  return out;
}

// A sum of sines of amplitude 0.25 each, n samples at 22,050 per second.
std::vector<float> tones(std::size_t n, std::initializer_list<double> freqs) {
  std::vector<float> x(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    // The tests pass at most three frequencies, so the sum stays within 0.75 and the clamp in
    // addBytes never alters it.
    for (double f : freqs) v += 0.25 * std::sin(2 * std::numbers::pi * f * i / kSampleRate);
    x[i] = static_cast<float>(v);
  }
  return x;
}

// A root of 0 alone does not show that no key was found, because the C major triad test also
// expects 0. The strength and all twelve chroma values are therefore checked too.
void expectNoKey(const pcmStats& s) {
  EXPECT_EQ(s.keyRoot, 0);
  EXPECT_EQ(s.scale, "");
  EXPECT_EQ(s.camelot, "");
  EXPECT_EQ(s.keyStrength, 0);
  for (double v : s.chroma) EXPECT_EQ(v, 0);
}

TEST(PcmAccumulator, DigitalSilence) {
  // 66,150 samples are 60 blocks of 1,102 and 30 samples more.
  pcmStats s = run(std::vector<float>(3 * kSampleRate, 0.0f));
  EXPECT_EQ(s.samples, 3 * kSampleRate);
  EXPECT_DOUBLE_EQ(s.durationSec, 3);
  EXPECT_EQ(s.rms, 0);
  EXPECT_EQ(s.peakDB, -120);
  EXPECT_DOUBLE_EQ(s.loudnessApprox, -120.691);
  EXPECT_EQ(s.brightness, 0);
  // Each block sits exactly at -120 dB, which dynamicRange excludes, so no levels remain to form a
  // spread.
  EXPECT_EQ(s.dynamicRangeDB, 0);
  EXPECT_EQ(s.bpm, 0);
  EXPECT_TRUE(s.beats.empty());
  expectNoKey(s);
  // 60 full blocks and a partial one, in one section of silence.
  EXPECT_EQ(s.blockRMS.size(), 61u);
  ASSERT_EQ(s.sections.size(), 1u);
  EXPECT_EQ(s.sections[0].startSec, 0);
  // Sections are measured in blocks, and the partial block counts as a whole one: the end is 3.049
  // s although the track lasts 3 s.
  EXPECT_EQ(s.sections[0].endSec, roundMilli(61 * kBlockSec));
  EXPECT_EQ(s.sections[0].energy, 0);
}

TEST(PcmAccumulator, EmptyStream) {
  pcmAccumulator acc;
  acc.addBytes("");
  pcmStats s = acc.finish();
  EXPECT_EQ(s.samples, 0);
  EXPECT_EQ(s.durationSec, 0);
  EXPECT_EQ(s.rms, 0);
  // With no samples finish leaves the level fields at their defaults, so the peak is 0 here and
  // not the -120 of counted silence.
  EXPECT_EQ(s.peakDB, 0);
  EXPECT_EQ(s.loudnessApprox, 0);
  EXPECT_EQ(s.brightness, 0);
  EXPECT_EQ(s.dynamicRangeDB, 0);
  EXPECT_TRUE(s.sections.empty());
  EXPECT_TRUE(s.blockRMS.empty());
  EXPECT_TRUE(s.waveformBlob.empty());
  EXPECT_TRUE(s.beats.empty());
  expectNoKey(s);
}

// The sizes sit on and just past the block and bucket limits. An exact 1,102 or 2,048 must not
// produce an extra empty entry, while one sample more must. For 4,097 samples, three full blocks
// leave 791 samples for a fourth, and two full buckets leave one sample for a third.
TEST(PcmAccumulator, PartialBlockAndBuckets) {
  struct Case {
    std::size_t samples;
    std::size_t blocks, pairs;
  } cases[] = {
      {1, 1, 1}, {1000, 1, 1}, {1102, 1, 1}, {1103, 2, 1}, {2048, 2, 1}, {2049, 2, 2}, {4097, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    pcmStats s = run(tones(c.samples, {440}));
    EXPECT_EQ(s.samples, static_cast<int64_t>(c.samples));
    EXPECT_EQ(s.blockRMS.size(), c.blocks);
    // A pair is two 16-bit values, hence four bytes.
    EXPECT_EQ(s.waveformBlob.size(), 4 * c.pairs);
    if (c.blocks < 4) {
      EXPECT_EQ(s.dynamicRangeDB, 0);  // too few levels for a spread
    }
  }
  // 4,097 samples: 3 pairs (12 bytes), 186 ms.
  pcmStats s = run(tones(4097, {440}));
  EXPECT_EQ(s.waveformBlob.size(), 12u);
  // 4,097 / 22,050 is 0.1858 s, which rounds to 186 ms.
  EXPECT_EQ(std::floor(1000 * s.durationSec + 0.5), 186);
}

TEST(PcmAccumulator, WaveformPairEncoding) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    std::vector<int16_t> want;
  } cases[] = {
      {"full scale", {0.0f, 1.0f, -1.0f, 0.0f}, {-32767, 32767}},
      {"constant half", std::vector<float>(2048, 0.5f), {16383, 16383}},
      {"truncation toward zero", {-0.5f, 0.99999f}, {-16383, 32766}},
      {"single sample", {-0.25f}, {-8191, -8191}},
      {"clamped beyond full scale", {3.0f, -7.5f}, {-32767, 32767}},
      {"a partial last bucket",
       [] {
         // The zeros fill the first bucket exactly, so 0.75 is alone in the second. finish has to
         // write that one, with the same value as minimum and maximum.
         std::vector<float> x(2048, 0.0f);
         x.push_back(0.75f);
         return x;
       }(),
       {0, 0, 24575, 24575}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairsOf(run(c.samples).waveformBlob), c.want);
  }
}

TEST(PcmAccumulator, ClampsAndDropsNonFiniteSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Only 1, -1 and 0.5 are counted after clamping, so the mean square is 2.25 / 3 and the duration
  // covers three samples.
  pcmStats s = run({2.0f, nan, -3.0f, inf, -inf, 0.5f});
  EXPECT_EQ(s.samples, 3);
  EXPECT_DOUBLE_EQ(s.durationSec, 3.0 / kSampleRate);
  EXPECT_DOUBLE_EQ(s.rms, std::sqrt((1 + 1 + 0.25) / 3));
  EXPECT_EQ(s.peakDB, 0);
  // 1 to -1 and -1 to 0.5 cross; the dropped samples are not seen.
  EXPECT_DOUBLE_EQ(s.brightness, std::min(1.0, 2.0 / 3 * 10));
  EXPECT_EQ(pairsOf(s.waveformBlob), (std::vector<int16_t>{-32767, 32767}));
}

TEST(PcmAccumulator, PiecesAndSingleSamplesMatchOneCall) {
  std::vector<float> x = tones(10000, {220, 330});
  std::string bytes = f32le(x);
  pcmAccumulator parts;
  // Pieces of 777 samples end inside blocks, buckets and decimation steps, so state lost between
  // calls would show. substr shortens the last piece to the 676 samples left.
  for (std::size_t at = 0; at < bytes.size(); at += 4 * 777)
    parts.addBytes(bytes.substr(at, 4 * 777));
  pcmAccumulator single;
  for (float v : x) single.addSample(v);
  pcmStats b = run(x);
  for (pcmStats a : {parts.finish(), single.finish()}) {
    EXPECT_EQ(a.samples, b.samples);
    // Exact equality is right here: all three routes apply the same additions in the same order,
    // and the signal never needs clamping, which addSample does not do.
    EXPECT_EQ(a.rms, b.rms);
    EXPECT_EQ(a.brightness, b.brightness);
    EXPECT_EQ(a.blockRMS, b.blockRMS);
    EXPECT_EQ(a.waveformBlob, b.waveformBlob);
    EXPECT_EQ(a.chroma, b.chroma);
  }
}

TEST(PcmAccumulator, Brightness) {
  std::vector<float> square(kSampleRate);
  // The sign flips every 100 samples; 22,050 samples make 221 runs, the last one short, and so 220
  // crossings.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 100) % 2 ? -0.5f : 0.5f;
  std::vector<float> zeroThenOnes = {0.0f, -1.0f, 0.0f, 1.0f};
  // The padding continues the final 1, so it lengthens the signal without adding a crossing.
  zeroThenOnes.resize(100, 1.0f);
  std::vector<float> alternating(1000);
  // 999 crossings in 1,000 samples would give 9.99 before the clamp.
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -0.5f : 0.5f;
  struct Case {
    std::string name;
    std::vector<float> samples;
    double want;
  } cases[] = {
      // Zero is not negative: 0 to -1 and -1 to 0 cross, 0 to 1 does not.
      {"zero counts as non-negative", zeroThenOnes, 2.0 / 100 * 10},
      {"square wave of 100-sample halves", square, 220.0 / kSampleRate * 10},
      {"alternating signs clamp to 1", alternating, 1.0},
      {"one sample", {-0.5f}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(run(c.samples).brightness, c.want, 1e-12);
  }
  // 2 crossings in 40 samples: 0.5.
  std::vector<float> slow(40, 0.25f);
  // The sign changes on entering sample 10 and again on sample 30.
  for (std::size_t i = 10; i < 30; ++i) slow[i] = -0.25f;
  EXPECT_DOUBLE_EQ(run(slow).brightness, 0.5);
}

TEST(PcmAccumulator, LoudnessAndPeak) {
  // A full-scale square wave: RMS 1 and 0 dB peak; at half scale -6.02 dB.
  std::vector<float> half(22050);
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = (i / 50) % 2 ? -0.5f : 0.5f;
  pcmStats s = run(half);
  // 0.25 and its sums are exact in binary, so the RMS comes out as 0.5.
  EXPECT_DOUBLE_EQ(s.rms, 0.5);
  EXPECT_NEAR(s.peakDB, -6.0206, 1e-4);
  EXPECT_NEAR(s.loudnessApprox, -6.0206 - 0.691, 1e-4);
  // Every block has the same level: no spread.
  EXPECT_NEAR(s.dynamicRangeDB, 0, 1e-9);
}

TEST(PcmAccumulator, ChromaTakesEveryEighthSampleUnfiltered) {
  // A tone present only on samples 8, 16, 24... (counting from 1) reaches
  // the chroma; the same tone on the other seven phases does not.
  const std::size_t n = 10 * kSampleRate;
  std::vector<float> kept(n, 0.0f), skipped(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 261.626 * i / kSampleRate));
    // i counts from 0, so a remainder of 7 marks the eighth sample, the first one that step keeps.
    if (i % 8 == 7) kept[i] = v;
    if (i % 8 == 0) skipped[i] = v;
  }
  pcmStats a = run(kept);
  EXPECT_FALSE(a.camelot.empty());
  // 261.626 Hz is middle C, which belongs to chroma entry 0. At roughly 2,756 kept samples per
  // second it is well below half the rate, so decimation leaves its pitch alone.
  EXPECT_GT(a.chroma[0], 0.3);
  expectNoKey(run(skipped));
}

TEST(PcmAccumulator, ChromaHearsOnlyTheFirst120Seconds) {
  struct Case {
    std::string name;
    double silenceSec;
    bool key;
  } cases[] = {
      // The 80th frame of 4,096 decimated samples ends at 118.9 s.
      {"a tone from 117 s", 117, true},
      {"a tone from 120 s", 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pcmAccumulator acc;
    // 120 s of silence is 2,646,000 samples, while the capture is full after 2,645,760, so in the
    // second case the tone arrives too late to be kept.
    const auto silent = static_cast<std::size_t>(c.silenceSec * kSampleRate);
    acc.addBytes(f32le(std::vector<float>(silent, 0.0f)));
    acc.addBytes(f32le(tones(10 * kSampleRate, {261.626, 329.628, 391.995})));
    pcmStats s = acc.finish();
    EXPECT_EQ(!s.camelot.empty(), c.key);
  }
}

TEST(PcmAccumulator, TriadIsCMajor) {
  // The three frequencies are C, E and G.
  pcmStats s = run(tones(30 * kSampleRate, {261.626, 329.628, 391.995}));
  EXPECT_EQ(s.keyRoot, 0);
  EXPECT_EQ(s.scale, "major");
  EXPECT_EQ(s.camelot, "8B");
  EXPECT_GE(s.keyStrength, 0.5);
}

TEST(PcmAccumulator, ClickTrackAtTenBlocks) {
  // A click of 400 samples every 11,020 samples (10 blocks, 120.054 BPM),
  // each starting on a block, the first in block 5; 30 s.
  std::vector<float> x(30 * kSampleRate, 0.0f);
  for (std::size_t at = 5 * kBlockSamples; at < x.size(); at += 10 * kBlockSamples) {
    // Alternating signs give the click a constant magnitude of 0.8, so its block has an RMS of
    // about 0.48 against 0 for the silent ones.
    for (std::size_t i = at; i < at + 400 && i < x.size(); ++i) x[i] = i % 2 ? 0.8f : -0.8f;
  }
  pcmStats s = run(x);
  EXPECT_NEAR(s.bpm, 120.054, 0.0005);
  EXPECT_NEAR(s.bpmAlt, 60.027, 0.0005);  // lag 20, the second candidate
  EXPECT_NEAR(s.beatIntervalSec, 10 * kBlockSec, 1e-12);
  ASSERT_FALSE(s.beats.empty());
  // Block 5 starts at 0.2499 s, which is 0.25 to three decimals.
  EXPECT_EQ(s.beats.front(), 0.25);
  // 32 beats of 0.4998 s are 320 blocks: two sections in 601 blocks.
  ASSERT_EQ(s.sections.size(), 2u);
  EXPECT_EQ(s.sections[0].endSec, roundMilli(320 * kBlockSec));
  EXPECT_EQ(s.sections[1].startSec, roundMilli(320 * kBlockSec));
  EXPECT_EQ(s.sections[1].endSec, roundMilli(601 * kBlockSec));
  // One block in ten sounds, so the mean RMS is near 0.048 and the energy near 0.145.
  EXPECT_GT(s.sections[0].energy, 0);
}

TEST(Db, Levels) {
  // Zero needs the floor, as its logarithm would be minus infinity.
  EXPECT_EQ(db(0), -120);
  EXPECT_EQ(db(-1), -120);
  EXPECT_EQ(db(1), 0);
  EXPECT_DOUBLE_EQ(db(0.1), -20);
}

TEST(DynamicRange, PercentilesOfAudibleLevels) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The rows are mostly unsorted, because dynamicRange sorts a filtered copy itself. In the row of
  // silent blocks -12, -12, -6, -6 remain: low is index 0, high is index 2, and the spread is 6.
  struct Case {
    std::string name;
    std::vector<double> levels;
    double want;
  } cases[] = {
      {"none", {}, 0},
      {"three audible among silence and non-finite",
       {-10, -20, -30, -120, -120, nan, inf, -inf},
       0},
      // Four: low at index 0, high at index 2.
      {"four", {-10, -40, -20, -30}, 20},
      // Eleven, 0..10: low at index 1, high at index 9.
      {"eleven", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 8},
      // Twenty-one, 0..20: low at index 2, high at index 19.
      {"twenty-one",
       {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       17},
      {"silent blocks drop out", {-120, -120, -6, -6, -12, -12, -120}, 6},
      {"all equal", {-3, -3, -3, -3, -3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(dynamicRange(c.levels), c.want);
  }
}

TEST(EstimateSections, LengthsAndCaps) {
  const std::vector<double> none;
  struct Case {
    std::string name;
    std::size_t blocks;
    double interval, blockSec;
    std::size_t sections, firstBlocks;
  } cases[] = {
      {"32 beats of 0.5 s", 1000, 0.5, kBlockSec, 4, 320},
      {"16 s without a beat interval", 1000, 0, kBlockSec, 4, 320},
      {"a 100-minute track stops at 64", static_cast<std::size_t>(6000 / kBlockSec), 0, kBlockSec,
       64, 320},
      {"at least one block a section", 100, 0.0001, kBlockSec, 64, 1},
      {"no blocks", 0, 0.5, kBlockSec, 0, 0},
      {"no block duration", 100, 0.5, 0, 0, 0},
      {"one short section", 10, 0.5, kBlockSec, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> rms(c.blocks, 0.1);
    std::vector<section> got = estimateSections(rms, none, 0, 0, 0, c.interval, c.blockSec);
    ASSERT_EQ(got.size(), c.sections);
    // The checks below index got[0], which does not exist in the rows expecting no sections.
    if (got.empty()) continue;
    EXPECT_EQ(got[0].startSec, 0);
    EXPECT_EQ(got[0].endSec, roundMilli(c.firstBlocks * c.blockSec));
    // Rounding to three decimals removes the error of 3 x 0.1, so an exact comparison holds.
    EXPECT_EQ(got[0].energy, 0.3);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].startSec, got[i - 1].endSec);
  }
  // The 100-minute track's sections cover only its first 64 x 320 blocks.
  std::vector<double> long_(static_cast<std::size_t>(6000 / kBlockSec), 0.1);
  std::vector<section> got = estimateSections(long_, none, 0, 0, 0, 0, kBlockSec);
  // 20,480 blocks are about 1,024 s, roughly the first 17 of the 100 minutes.
  EXPECT_EQ(got.back().endSec, roundMilli(64 * 320 * kBlockSec));
  EXPECT_NEAR(got[0].endSec, 15.993, 1e-12);
}

TEST(EstimateSections, EnergyIsClampedMeanTimesThree) {
  // Two sections of 320 blocks: the first at RMS 0.5 (clamped to 1), the
  // second half at 0.1 and half at 0.2 (0.45), and a last one of 0.0001.
  std::vector<double> rms(640, 0.5);
  for (std::size_t i = 320; i < 480; ++i) rms[i] = 0.1;
  for (std::size_t i = 480; i < 640; ++i) rms[i] = 0.2;
  // Block 641 forms a section of its own, whose mean must be taken over one block and not over
  // 320.
  rms.push_back(0.0001);
  // Only the interval of 0.5 s and the block length set the sections; the tempo and confidence
  // passed here have no effect.
  std::vector<section> got = estimateSections(rms, {}, 120, 0, 1, 0.5, kBlockSec);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].energy, 1);
  EXPECT_EQ(got[1].energy, 0.45);
  EXPECT_EQ(got[2].energy, 0);  // 0.0003 rounds to 0
  EXPECT_EQ(got[2].endSec, roundMilli(641 * kBlockSec));
}

TEST(Proxies, DanceabilityAndValence) {
  pcmStats s;
  s.bpm = 122;
  s.bpmConfidence = 1;
  s.rms = 1;
  // Each term is at its maximum and the weights 0.3, 0.45 and 0.25 add up to 1.
  EXPECT_DOUBLE_EQ(danceability(s), 1);
  s.bpm = 0;
  s.bpmConfidence = 0.5;
  s.rms = 0.1;
  // A tempo of 0 drops the tempo term entirely, leaving 0.3 x 0.5 for confidence and 0.25 x 0.3
  // for loudness.
  EXPECT_NEAR(danceability(s), 0.15 + 0.25 * 0.3, 1e-12);
  s.bpm = 164;  // one width off: exp(-1)
  s.bpmConfidence = 0;
  s.rms = 0;
  EXPECT_NEAR(danceability(s), 0.45 * std::exp(-1.0), 1e-12);

  // The tempo term is (bpm - 70) / 100 clamped to 0..1: 120 gives 0.5, 300 gives 1 and 50 gives 0.
  // An unknown tempo of 0 counts as 0.5, so it scores above a slow one. Energy is 2.8 x RMS, 0.7
  // for an RMS of 0.25.
  struct Case {
    std::string scale;
    double bpm, rms, brightness, d, want;
  } cases[] = {
      {"major", 120, 0.25, 0.5, 0.5,
       0.38 * 0.68 + 0.24 * 0.5 + 0.18 * 0.7 + 0.12 * 0.5 + 0.08 * 0.5},
      {"minor", 300, 1, 1, 1, 0.38 * 0.32 + 0.24 + 0.18 + 0.12 + 0.08},
      {"", 0, 0, 0, 0, 0.38 * 0.45 + 0.08 * 0.5},
      {"major", 50, 0, 0, 0, 0.38 * 0.68},
  };
  for (const Case& c : cases) {
    // The scale alone would not identify a row, as "major" appears twice.
    SCOPED_TRACE(c.scale + " " + std::to_string(c.bpm));
    pcmStats v;
    v.scale = c.scale;
    v.bpm = c.bpm;
    v.rms = c.rms;
    v.brightness = c.brightness;
    EXPECT_NEAR(valenceProxy(c.d, v), c.want, 1e-12);
  }
}

TEST(Proxies, Vocalness) {
  auto tag = [](std::string key, std::string value) {
    core::MediaTag t;
    t.key = std::move(key);
    t.valueText = std::move(value);
    return t;
  };
  auto lyric = [](std::string plain, std::string lrc) {
    core::Lyric l;
    l.plainText = std::move(plain);
    l.lrcText = std::move(lrc);
    return l;
  };
  // The rows pin the order of precedence: a lyric with text in either form, then instrumental or
  // karaoke, then vocal or lyrics. Matching ignores case, covers tag keys as well as values and
  // accepts parts of words, so the key "VOCALS" counts as "vocal".
  struct Case {
    std::string name;
    std::vector<core::MediaTag> tags;
    std::vector<core::Lyric> lyrics;
    double want;
  } cases[] = {
      {"a lyric wins over instrumental",
       {tag("genre", "Instrumental")},
       {lyric("la la", "")},
       0.85},
      {"a synchronised lyric", {}, {lyric("", "[00:01.00] la")}, 0.85},
      {"blank lyrics do not count", {}, {lyric("  \n", " ")}, 0.5},
      {"instrumental beats vocal",
       {tag("genre", "Instrumental"), tag("comment", "vocal mix")},
       {},
       0.12},
      {"karaoke", {tag("title", "Song (KARAOKE Version)")}, {}, 0.12},
      {"vocal in a tag key", {tag("VOCALS", "")}, {}, 0.72},
      {"lyrics in a value", {tag("comment", "Lyrics by someone")}, {}, 0.72},
      {"nothing said", {tag("genre", "Rock")}, {}, 0.5},
      {"no tags", {}, {}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScanAnalysisRequest req;
    req.mediaTags = c.tags;
    req.lyrics = c.lyrics;
    // The function returns fixed constants, so no tolerance is needed.
    EXPECT_EQ(vocalnessProxy(req), c.want);
  }
}

}  // namespace pcm_test
}  // namespace orvane::audio
