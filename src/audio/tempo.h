// Tempo and beat grid of a track from the loudness envelope that the PCM
// accumulator collects (the linear RMS of consecutive blocks): an onset
// envelope autocorrelated over beat periods of 0.3 s (200 BPM) to 60/55 s
// (55 BPM), so the resolution is one block.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvane::audio {

// The longest beat grid kept.
inline constexpr std::size_t kMaxBeatPositions = 512;

// A failed estimate has no positions and four zeros.
struct tempoEstimate {
  std::vector<double> positions{};  // seconds, three decimals, at most 512
  double bpm = 0;
  double bpmAlt = 0;
  double confidence = 0;  // 0..1
  double intervalSec = 0;
};

// The estimate of the block RMS series r with block duration blockSec.
tempoEstimate estimateTempo(std::span<const double> blockRMS, double blockSec);

// From firstBeat, one position every intervalSec up to endSec (inclusive),
// at most kMaxBeatPositions, each rounded to three decimals (halves away
// from zero); a negative time is skipped. None when the interval or the end
// is not positive.
std::vector<double> beatPositions(double firstBeat, double intervalSec, double endSec);

// value rounded to three decimals, halves away from zero.
double roundMilli(double value);

}  // namespace orvane::audio
