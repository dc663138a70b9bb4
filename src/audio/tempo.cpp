/*
 * Turns a series of block levels into a tempo and a beat grid. estimateTempo reduces the levels to
 * their rises, scores each candidate lag by how well the rises line up with themselves, and passes
 * the winning lag and the strongest early rise to beatPositions as step and start.
 */
#include "audio/tempo.h"

#include <algorithm>
#include <cmath>

namespace orvane::audio {
namespace {

constexpr int kMinBlocks = 32;
constexpr double kShortestPeriodSec = 0.3;                // 200 BPM
constexpr double kLongestPeriodSec = 1.0909090909090908;  // 60/55 s, 55 BPM
constexpr double kConfidenceEpsilon = 0.000000001;

}  // namespace

double roundMilli(double value) { return std::round(value * 1000) / 1000; }

std::vector<double> beatPositions(double firstBeat, double intervalSec, double endSec) {
  std::vector<double> out;
  // The negated comparisons also turn away NaN.
  if (!(intervalSec > 0) || !(endSec > 0)) return out;
  out.reserve(
      std::min<std::size_t>(kMaxBeatPositions, static_cast<std::size_t>(endSec / intervalSec) + 1));
  for (double t = firstBeat; t <= endSec && out.size() < kMaxBeatPositions; t += intervalSec) {
    // t itself stays unrounded, so rounding does not build up: from 0.1 in steps of 0.333333 come
    // 0.433 and 0.767.
    if (t >= 0) out.push_back(roundMilli(t));
  }
  return out;
}

tempoEstimate estimateTempo(std::span<const double> r, double blockSec) {
  const std::size_t n = r.size();
  if (n < kMinBlocks || !(blockSec > 0)) return {};

  // Onset envelope: the positive first differences, scaled to sum to 1.
  std::vector<double> o(n, 0.0);
  double sum = 0;
  for (std::size_t i = 1; i < n; ++i) {
    double d = r[i] - r[i - 1];
    if (d > 0) {
      o[i] = d;
      sum += d;
    }
  }
  if (!(sum > 0)) return {};
  for (double& v : o) v /= sum;

  // With blocks of 0.05 s the lags run from 6 to 22. Lag 0 is kept out because every onset matches
  // itself there.
  std::size_t shortest = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::floor(kShortestPeriodSec / blockSec + 0.5)));
  std::size_t longest = std::min<std::size_t>(
      static_cast<std::size_t>(std::floor(kLongestPeriodSec / blockSec + 0.5)), n / 2);

  std::size_t bestLag = 0, secondLag = 0;
  double bestScore = 0, secondScore = 0;
  for (std::size_t lag = shortest; lag <= longest; ++lag) {
    double score = 0;
    for (std::size_t j = lag; j < n; ++j) score += o[j] * o[j - lag];
    if (score > bestScore) {
      // The former best becomes the second even if it is a near neighbour; the gap of more than 2
      // lags is asked only of a lag that does not beat the best.
      secondLag = bestLag;
      secondScore = bestScore;
      bestLag = lag;
      bestScore = score;
    } else if ((lag > bestLag + 2 || bestLag > lag + 2) && score > secondScore) {
      secondLag = lag;
      secondScore = score;
    }
  }
  if (bestLag == 0) return {};

  tempoEstimate out;
  out.intervalSec = static_cast<double>(bestLag) * blockSec;
  out.bpm = 60 / out.intervalSec;
  if (secondLag > 0) {
    out.bpmAlt = 60 / (static_cast<double>(secondLag) * blockSec);
  } else if (out.bpm < 100) {
    out.bpmAlt = 2 * out.bpm;
  } else if (out.bpm > 140) {
    out.bpmAlt = 0.5 * out.bpm;
  }
  // A second score half the best gives about 2/3, an equal one about 1/2.
  out.confidence = std::clamp(bestScore / (bestScore + secondScore + kConfidenceEpsilon), 0.0, 1.0);

  std::size_t head = std::min(n, std::max<std::size_t>(1, 2 * bestLag));
  std::size_t first = 0;
  for (std::size_t i = 1; i < head; ++i) {
    if (o[i] > o[first]) first = i;
  }
  out.positions = beatPositions(static_cast<double>(first) * blockSec, out.intervalSec,
                                static_cast<double>(n) * blockSec);
  return out;
}

}  // namespace orvane::audio
