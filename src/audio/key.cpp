/*
 * Finds a key in two separate stages: estimateChroma reduces audio to twelve pitch-class shares,
 * and estimateKey scores such shares against 24 rotated profiles. Neither stage calls the other,
 * so the caller passes the result along. The tables below are constant and indexed from C at 0 or
 * from the tonic, and no state outlives a call. Silence or too short an input gives an all-zero
 * chroma, which the second stage turns into "no key".
 */
#include "audio/key.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orvane::audio {
namespace {

constexpr int kLowestNote = 36;   // C2
constexpr int kHighestNote = 84;  // C6
// 84 - 36 + 1 = 49 notes, both ends included. It also fixes the size of the filter arrays in
// estimateChroma.
constexpr int kMaxBins = kHighestNote - kLowestNote + 1;

// Krumhansl-Kessler profiles, index 0 = tonic.
constexpr std::array<double, 12> kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Relative keys share a number: C major, index 0 here, is 8B, and A minor, index 9 in the next
// table, is 8A.
constexpr std::array<std::string_view, 12> kMajorCodes = {"8B", "3B", "10B", "5B",  "12B", "7B",
                                                          "2B", "9B", "4B",  "11B", "6B",  "1B"};
constexpr std::array<std::string_view, 12> kMinorCodes = {"5A",  "12A", "7A", "2A", "9A", "4A",
                                                          "11A", "6A",  "1A", "8A", "3A", "10A"};
constexpr std::array<std::string_view, 12> kRootNames = {"C",  "C#", "D",  "Eb", "E",  "F",
                                                         "F#", "G",  "Ab", "A",  "Bb", "B"};

}  // namespace

std::vector<double> hannWindow(int length) {
  std::vector<double> w(static_cast<std::size_t>(std::max(length, 0)));
  // The formula would divide 0 by 0 for a single sample and give NaN.
  if (length == 1) {
    w[0] = 1;
    return w;
  }
  for (int i = 0; i < length; ++i) {
    w[static_cast<std::size_t>(i)] =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / static_cast<double>(length - 1));
  }
  return w;
}

std::vector<chromaGoertzelBin> chromaGoertzelBins(int sampleRate) {
  std::vector<chromaGoertzelBin> bins;
  if (sampleRate <= 0) return bins;
  bins.reserve(kMaxBins);
  const double rate = sampleRate;
  for (int m = kLowestNote; m <= kHighestNote; ++m) {
    double f = 440 * std::pow(2.0, (m - 69) / 12.0);
    // A note f above half the rate has the same coefficient as rate - f, so its filter would pick
    // up the wrong pitch.
    if (f >= rate / 2) continue;
    bins.push_back({m % 12, 2 * std::cos(2 * std::numbers::pi * f / rate)});
  }
  return bins;
}

std::array<double, 12> estimateChroma(std::span<const double> samples, int sampleRate) {
  std::array<double, 12> chroma{};
  if (samples.size() < static_cast<std::size_t>(kChromaFrame) || sampleRate <= 0) return chroma;
  const std::vector<double> window = hannWindow(kChromaFrame);
  const std::vector<chromaGoertzelBin> bins = chromaGoertzelBins(sampleRate);
  const std::size_t nb = bins.size();

  // Every bin runs its own recurrence over the same windowed frame; the bins
  // advance side by side so that their independent chains overlap, each with
  // exactly the operations of a bin run alone.
  std::array<double, kMaxBins> coeff{}, s1{}, s2{};
  for (std::size_t b = 0; b < nb; ++b) coeff[b] = bins[b].coeff;
  std::vector<double> framed(kChromaFrame);
  // Integer division drops the partial frame at the end: 8,191 samples give one frame.
  const std::size_t frames = samples.size() / kChromaFrame;
  for (std::size_t f = 0; f < frames; ++f) {
    const double* x = samples.data() + f * kChromaFrame;
    for (int k = 0; k < kChromaFrame; ++k) framed[k] = x[k] * window[k];
    // Each frame starts from rest; state left from the previous one would leak into this frame's
    // energy.
    s1.fill(0);
    s2.fill(0);
    for (int k = 0; k < kChromaFrame; ++k) {
      const double xk = framed[k];
      // Runs to the constant kMaxBins, not nb. Slots past nb have a coefficient of 0 and their
      // results are not read below.
      for (std::size_t b = 0; b < kMaxBins; ++b) {
        double s = xk + coeff[b] * s1[b] - s2[b];
        s2[b] = s1[b];
        s1[b] = s;
      }
    }
    for (std::size_t b = 0; b < nb; ++b) {
      // The squared magnitude at the bin's frequency, taken from the last two states alone.
      // Octaves of a note add up in one pitch class.
      chroma[bins[b].pitchClass] += s1[b] * s1[b] + s2[b] * s2[b] - coeff[b] * s1[b] * s2[b];
    }
  }

  double sum = 0;
  for (double v : chroma) sum += v;
  if (sum > 0) {
    for (double& v : chroma) v /= sum;
  }
  return chroma;
}

double correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  // A list without spread would otherwise lead to 0 / 0.
  if (saa == 0 || sbb == 0) return 0;
  return sab / std::sqrt(saa * sbb);
}

std::string camelot(int root, std::string_view scale) {
  if (root < 0 || root > 11) return "";
  return std::string(scale == "major" ? kMajorCodes[root] : kMinorCodes[root]);
}

std::string_view keyRootName(int root) {
  if (root < 0 || root > 11) return "";
  return kRootNames[root];
}

keyEstimate estimateKey(std::span<const double> chroma) {
  if (chroma.size() != 12) return {};
  // Silence or too short a capture: nothing to correlate, so no key rather
  // than the C major that the all-zero scores would give.
  if (std::all_of(chroma.begin(), chroma.end(), [](double v) { return v == 0; })) return {};

  double best = -std::numeric_limits<double>::infinity();
  double second = -std::numeric_limits<double>::infinity();
  int bestRoot = 0;
  bool bestMajor = true;
  std::array<double, 12> rotated{};
  for (int r = 0; r < 12; ++r) {
    for (bool major : {true, false}) {
      const auto& profile = major ? kMajorProfile : kMinorProfile;
      // Puts the tonic at index r: for r = 7, profile[0] lands on 7 and profile[5] on 0.
      for (int i = 0; i < 12; ++i) rotated[(i + r) % 12] = profile[i];
      double score = correlation(chroma, rotated);
      // Strict, so a tie keeps the earlier key (lower root, major before minor) and the tied score
      // becomes second. A NaN score fails the test and leaves second as it was.
      if (score > best) {
        second = best;
        best = score;
        bestRoot = r;
        bestMajor = major;
      } else {
        second = std::max(second, score);
      }
    }
  }
  // Half plus half the lead over the runner-up: 0.834 against 0.760 gives 0.537. A lead of 1 or
  // more is capped at 1.
  double strength = std::clamp((best - second + 1) * 0.5, 0.0, 1.0);
  // With only NaN scores both values are still -infinity and their difference is NaN, which the
  // negated test catches and strength <= 0 would miss.
  if (!(strength > 0) || !std::isfinite(best)) return {};
  keyEstimate out;
  out.root = bestRoot;
  out.scale = bestMajor ? "major" : "minor";
  // Needs out.scale already set, as it selects the code table.
  out.camelot = camelot(bestRoot, out.scale);
  out.strength = strength;
  return out;
}

}  // namespace orvane::audio
