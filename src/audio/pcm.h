// The single pass over a track's decoded samples (mono, 22,050 samples per
// second, 32-bit float): a streaming accumulator keeps running sums, the
// block level and RMS series, the waveform pairs and the first 120 s of
// every eighth sample, and finish derives loudness, dynamics, brightness,
// tempo, key and sections from them. The audio itself is never kept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mode.h"

namespace orvane::audio {

inline constexpr int kSampleRate = 22050;
inline constexpr int kBlockSamples = 1102;
inline constexpr double kBlockSec = 1102.0 / 22050.0;
inline constexpr int kWaveformBucket = 2048;
inline constexpr int kChromaDecimation = 8;
inline constexpr int kChromaRate = 2756;  // 22,050 / 8 rounded down
inline constexpr std::size_t kChromaCapture = 2756 * 120;

struct section {
  double startSec = 0;  // JSON "startSec"
  double endSec = 0;    // JSON "endSec"
  double energy = 0;    // JSON "energy"
};

struct pcmStats {
  int64_t samples = 0;
  double durationSec = 0;
  double rms = 0;
  double peakDB = 0;
  double loudnessApprox = 0;
  double dynamicRangeDB = 0;
  double brightness = 0;
  double bpm = 0;
  double bpmAlt = 0;
  double bpmConfidence = 0;
  double beatIntervalSec = 0;
  std::vector<double> beats{};
  int keyRoot = 0;
  std::string scale{};
  double keyStrength = 0;
  std::string camelot{};
  std::vector<section> sections{};
  std::vector<double> blockRMS{};
  std::array<double, 12> chroma{};
  std::string waveformBlob{};  // "i16le:minmax" pairs
};

class pcmAccumulator {
 public:
  // Reserves the series for a track of about ten minutes and the whole
  // chroma capture (address space only until samples fill it).
  pcmAccumulator();

  // bytes holds whole little-endian 32-bit float samples (its length a
  // multiple of 4): a sample that is not finite is dropped uncounted, the
  // rest are clamped to -1..1 and added.
  void addBytes(std::string_view bytes);
  // One finite sample in -1..1.
  void addSample(double x);
  // Closes the current block when it holds samples.
  void flushBlock();
  // The statistics of everything added; call once.
  pcmStats finish();

 private:
  // The per-sample state: the hot loop works on a local copy, which the
  // compiler keeps in registers, and stores it back once per call.
  struct running {
    int64_t count = 0;
    double sumSquares = 0;
    double peak = 0;
    double previous = 0;
    bool hasPrevious = false;
    int64_t zeroCrossings = 0;
    int blockCount = 0;  // samples in the current block
    double blockSquares = 0;
    int bucketCount = 0;  // samples in the current waveform bucket
    double bucketMin = 1.0;
    double bucketMax = -1.0;
    int untilDecimated = kChromaDecimation;  // samples until the next one kept
  };

  inline void step(running& r, double x);
  // Out of the hot loop, and given values rather than the running state so
  // that its copy never leaves the registers.
  void appendBlock(double squares, int count);
  void appendPair(double min, double max);

  running run_{};
  std::vector<double> blockLevels_{};
  std::vector<double> blockRMS_{};
  std::vector<int16_t> pairs_{};
  std::vector<double> decimated_{};  // every eighth sample, up to kChromaCapture
};

// value clamped to 0..1.
double unitClamp(double value);
// -120 for a value of 0 or less, else 20 log10(value).
double db(double value);
// The spread of the block levels above -120 dB: the 95th less the 10th
// percentile (by index), not below 0; 0 with fewer than 4 such levels.
double dynamicRange(std::span<const double> levels);
// Consecutive sections of 32 beats (16 s without a beat interval), at most
// 64, with start, end and energy (3 x mean block RMS, clamped to 0..1), all
// rounded to three decimals.
std::vector<section> estimateSections(std::span<const double> blockRMS,
                                      std::span<const double> beats, double bpm, double bpmAlt,
                                      double confidence, double beatIntervalSec, double blockSec);
// 0..1 from tempo fit, tempo confidence and loudness.
double danceability(const pcmStats& s);
// 0..1 from mode, danceability, energy, brightness and tempo.
double valenceProxy(double danceability, const pcmStats& s);
// From the request, not the audio: 0.85 with lyrics, 0.12 for tags saying
// "instrumental" or "karaoke", 0.72 for "vocal" or "lyrics", else 0.5.
double vocalnessProxy(const core::ScanAnalysisRequest& req);

}  // namespace orvane::audio
