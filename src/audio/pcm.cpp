/*
 * Reduces a stream of samples to track statistics in one pass. addBytes decodes and filters, step
 * updates the running state and hands over each full block or bucket, and finish closes the
 * partial ones before deriving anything. The block RMS series then feeds tempo and, with the beat
 * interval, the sections, while the decimated samples feed chroma and then key. The free functions
 * work on finished values and keep no state.
 */
#include "audio/pcm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/key.h"
#include "audio/tempo.h"
#include "base/text.h"

namespace orvane::audio {
namespace {

// db returns this for 0 or less and dynamicRange keeps only levels strictly above it, so the two
// must share one value. A tiny positive input still goes lower: db(1e-7) is -140.
constexpr double kSilenceDB = -120;
constexpr std::size_t kMaxSections = 64;
constexpr double kReservedSeconds = 600;

// The cast truncates toward zero, so 0.5 becomes 16383; -1 maps to -32767, and -32768 never
// occurs.
int16_t encodePeak(double v) { return static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767); }

}  // namespace

double unitClamp(double v) { return std::clamp(v, 0.0, 1.0); }

double db(double value) {
  if (value <= 0) return kSilenceDB;
  return 20 * std::log10(value);
}

pcmAccumulator::pcmAccumulator() {
  const auto blocks = static_cast<std::size_t>(kReservedSeconds * kSampleRate / kBlockSamples);
  blockLevels_.reserve(blocks);
  blockRMS_.reserve(blocks);
  pairs_.reserve(2 * static_cast<std::size_t>(kReservedSeconds * kSampleRate / kWaveformBucket));
  decimated_.reserve(kChromaCapture);
}

void pcmAccumulator::addBytes(std::string_view bytes) {
  running r = run_;
  const char* p = bytes.data();
  // The division ignores one to three trailing bytes and nothing carries over to the next call, so
  // a stream must be cut on sample boundaries.
  const std::size_t n = bytes.size() / 4;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    uint32_t bits;
    // memcpy reads the sample without needing p to be aligned.
    std::memcpy(&bits, p, 4);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    const float f = std::bit_cast<float>(bits);
    // Has to come before the clamp, which does not remove NaN; a single NaN would spoil the
    // running sums for good.
    if (!std::isfinite(f)) continue;
    step(r, std::clamp(static_cast<double>(f), -1.0, 1.0));
  }
  run_ = r;
}

void pcmAccumulator::addSample(double x) {
  running r = run_;
  step(r, x);
  run_ = r;
}

inline void pcmAccumulator::step(running& r, double x) {
  ++r.count;
  r.peak = std::max(r.peak, std::fabs(x));
  const double sq = x * x;
  r.sumSquares += sq;
  const bool negative = x < 0;
  // previous starts at 0, so without hasPrevious a negative first sample would count as a
  // crossing.
  r.zeroCrossings += static_cast<int64_t>(r.hasPrevious & (negative != (r.previous < 0)));
  r.previous = x;
  r.hasPrevious = true;

  r.blockSquares += sq;
  if (++r.blockCount == kBlockSamples) {
    appendBlock(r.blockSquares, r.blockCount);
    r.blockCount = 0;
    r.blockSquares = 0;
  }

  // The reset values 1 and -1 make the first sample of a bucket both its
  // minimum and its maximum.
  r.bucketMin = std::min(r.bucketMin, x);
  r.bucketMax = std::max(r.bucketMax, x);
  if (++r.bucketCount == kWaveformBucket) {
    appendPair(r.bucketMin, r.bucketMax);
    r.bucketCount = 0;
    r.bucketMin = 1.0;
    r.bucketMax = -1.0;
  }

  // Keeps samples 8, 16, 24 and so on, with the phase carried across calls in the running state.
  // The capture is full at 330,720 values, just under 120 s of audio.
  if (--r.untilDecimated == 0) {
    r.untilDecimated = kChromaDecimation;
    if (decimated_.size() < kChromaCapture) decimated_.push_back(x);
  }
}

void pcmAccumulator::flushBlock() {
  // A track that ends exactly on a block boundary adds nothing here; a count of 0 would make
  // appendBlock store the NaN of 0 / 0.
  if (run_.blockCount == 0) return;
  appendBlock(run_.blockSquares, run_.blockCount);
  run_.blockCount = 0;
  run_.blockSquares = 0;
}

void pcmAccumulator::appendBlock(double squares, int count) {
  // Dividing by the actual count keeps a short last block at its own level.
  const double rms = std::sqrt(squares / count);
  blockRMS_.push_back(rms);
  blockLevels_.push_back(db(rms));
}

void pcmAccumulator::appendPair(double min, double max) {
  pairs_.push_back(encodePeak(min));
  pairs_.push_back(encodePeak(max));
}

pcmStats pcmAccumulator::finish() {
  flushBlock();
  if (run_.bucketCount > 0) appendPair(run_.bucketMin, run_.bucketMax);

  const running& r = run_;
  pcmStats s;
  s.samples = r.count;
  s.durationSec = static_cast<double>(r.count) / kSampleRate;
  if (r.count > 0) {
    const double n = static_cast<double>(r.count);
    s.rms = std::sqrt(r.sumSquares / n);
    s.peakDB = db(r.peak);
    s.loudnessApprox = db(s.rms) - 0.691;
    // One crossing in ten samples already reaches 1.
    s.brightness = unitClamp(static_cast<double>(r.zeroCrossings) / n * 10);
  }
  s.dynamicRangeDB = dynamicRange(blockLevels_);

  tempoEstimate tempo = estimateTempo(blockRMS_, kBlockSec);
  s.bpm = tempo.bpm;
  s.bpmAlt = tempo.bpmAlt;
  s.bpmConfidence = tempo.confidence;
  s.beatIntervalSec = tempo.intervalSec;
  s.beats = std::move(tempo.positions);

  s.chroma = estimateChroma(decimated_, kChromaRate);
  keyEstimate key = estimateKey(s.chroma);
  s.keyRoot = key.root;
  s.scale = std::move(key.scale);
  s.keyStrength = key.strength;
  s.camelot = std::move(key.camelot);

  // Reads blockRMS_, so it must run before the series is moved into the result below.
  s.sections = estimateSections(blockRMS_, s.beats, s.bpm, s.bpmAlt, s.bpmConfidence,
                                s.beatIntervalSec, kBlockSec);

  s.waveformBlob.resize(pairs_.size() * 2);
  char* out = s.waveformBlob.data();
  for (int16_t v : pairs_) {
    // Working on the unsigned value byte by byte gives the same blob on any host: -32767 is 0x8001
    // and is written as 01 80.
    const auto u = static_cast<uint16_t>(v);
    out[0] = static_cast<char>(u & 0xff);
    out[1] = static_cast<char>(u >> 8);
    out += 2;
  }

  s.blockRMS = std::move(blockRMS_);
  blockRMS_ = {};
  blockLevels_ = {};
  pairs_ = {};
  decimated_ = {};
  return s;
}

double dynamicRange(std::span<const double> levels) {
  std::vector<double> kept;
  kept.reserve(levels.size());
  for (double v : levels) {
    // NaN must go before the sort, whose ordering it would break.
    if (std::isfinite(v) && v > kSilenceDB) kept.push_back(v);
  }
  if (kept.size() < 4) return 0;
  std::sort(kept.begin(), kept.end());
  const double last = static_cast<double>(kept.size() - 1);
  // No interpolation: with 21 levels last is 20, so low is index 2 and high is index 19.
  const double low = kept[static_cast<std::size_t>(std::floor(0.10 * last))];
  const double high = kept[static_cast<std::size_t>(std::floor(0.95 * last))];
  return std::max(0.0, high - low);
}

std::vector<section> estimateSections(std::span<const double> blockRMS,
                                      std::span<const double> /*beats*/, double /*bpm*/,
                                      double /*bpmAlt*/, double /*confidence*/,
                                      double beatIntervalSec, double blockSec) {
  std::vector<section> out;
  const std::size_t n = blockRMS.size();
  if (n == 0 || !(blockSec > 0)) return out;
  const double lengthSec = beatIntervalSec > 0 ? 32 * beatIntervalSec : 16;
  const double blocks = std::floor(0.5 + lengthSec / blockSec);
  // The range is checked while blocks is still a double, because casting a huge value to size_t is
  // undefined. The minimum of 1 keeps the loop below advancing.
  std::size_t length = 1;
  if (blocks >= static_cast<double>(n)) {
    length = n;
  } else if (blocks > 1) {
    length = static_cast<std::size_t>(blocks);
  }
  out.reserve(std::min(kMaxSections, (n + length - 1) / length));
  for (std::size_t start = 0; start < n && out.size() < kMaxSections; start += length) {
    const std::size_t end = std::min(n, start + length);
    double sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += blockRMS[i];
    const double mean = sum / static_cast<double>(end - start);
    // A section's end and the next one's start round the same product, so neighbours meet exactly.
    out.push_back({roundMilli(static_cast<double>(start) * blockSec),
                   roundMilli(static_cast<double>(end) * blockSec),
                   roundMilli(unitClamp(3 * mean))});
  }
  return out;
}

double danceability(const pcmStats& s) {
  double tempoFit = 0;
  if (s.bpm > 0) {
    // Peaks at 122 BPM and falls to exp(-1), about 0.37, at 80 and 164.
    const double d = (s.bpm - 122) / 42;
    tempoFit = std::exp(-(d * d));
  }
  const double loudness = unitClamp(3 * s.rms);
  return unitClamp(0.3 * s.bpmConfidence + 0.45 * tempoFit + 0.25 * loudness);
}

double valenceProxy(double danceability, const pcmStats& s) {
  double mode = 0.45;
  if (s.scale == "major") {
    mode = 0.68;
  } else if (s.scale == "minor") {
    mode = 0.32;
  }
  const double tempo = s.bpm > 0 ? unitClamp((s.bpm - 70) / 100) : 0.5;
  const double energy = unitClamp(2.8 * s.rms);
  return unitClamp(0.38 * mode + 0.24 * danceability + 0.18 * energy + 0.12 * s.brightness +
                   0.08 * tempo);
}

double vocalnessProxy(const core::ScanAnalysisRequest& req) {
  for (const core::Lyric& l : req.lyrics) {
    if (!base::TrimSpace(l.plainText).empty() || !base::TrimSpace(l.lrcText).empty()) return 0.85;
  }
  std::string text;
  for (const core::MediaTag& t : req.mediaTags) {
    // The spaces stop a word from forming across the end of one field and the start of the next.
    text += ' ';
    text += t.key;
    text += ' ';
    text += t.valueText;
  }
  text = base::ToLowerSimple(text);
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  // Tested first, so tags naming both "instrumental" and "vocal" give 0.12.
  if (has("instrumental") || has("karaoke")) return 0.12;
  if (has("vocal") || has("lyrics")) return 0.72;
  return 0.5;
}

}  // namespace orvane::audio
