/*
 * Packs a track's statistics into one float vector of unit length. makeVector fills groups of
 * slots, using resampleSeries to bring level and section series of any length to a fixed number of
 * points, then divides everything by the vector's length. float32Blob turns the values into bytes.
 */
#include "audio/vector.h"

#include <algorithm>
#include <cmath>

#include "base/float32_blob.h"

namespace orvane::audio {
namespace {

// The slot groups must not overlap and must stay below kVectorDim, as makeVector writes them
// without a bounds check. Slots between the groups, such as 21 to 31, stay 0.
constexpr int kSlotBPM = 12;
constexpr int kSlotConfidence = 13;
constexpr int kSlotEnergy = 14;
constexpr int kSlotBrightness = 15;
constexpr int kSlotDynamics = 16;
constexpr int kSlotLoudness = 17;
constexpr int kSlotDanceability = 18;
constexpr int kSlotValence = 19;
constexpr int kSlotMajor = 20;
constexpr int kSlotTempoHistogram = 32;
constexpr int kTempoHistogramBins = 64;
constexpr double kTempoHistogramLow = 55;
constexpr double kTempoHistogramStep = 2.6984126984126986;  // 170 / 63
constexpr int kSlotEnvelope = 128;
constexpr int kEnvelopePoints = 160;
constexpr int kSlotSections = 320;
constexpr int kSectionPoints = 64;
constexpr int kSlotPattern = 384;

}  // namespace

std::vector<double> resampleSeries(std::span<const double> series, int n) {
  if (n <= 0) return {};
  std::vector<double> out(static_cast<std::size_t>(n), 0.0);
  const std::size_t len = series.size();
  if (len == 0) return out;
  if (len == 1) {
    std::fill(out.begin(), out.end(), series[0]);
    return out;
  }
  const double span = static_cast<double>(len - 1);
  // At least 1, so that a single point does not divide by zero; it takes the first value.
  const double steps = static_cast<double>(std::max(1, n - 1));
  for (int i = 0; i < n; ++i) {
    const double p = span * i / steps;
    const auto j = static_cast<std::size_t>(std::floor(p));
    const double t = p - static_cast<double>(j);
    // The last point falls on the last value, which has no right neighbour to blend with.
    out[static_cast<std::size_t>(i)] =
        j + 1 < len ? (1 - t) * series[j] + t * series[j + 1] : series[j];
  }
  return out;
}

std::string float32Blob(std::span<const float> values) { return base::EncodeFloat32Vector(values); }

unitVector makeVector(double danceability, double valence, const pcmStats& s) {
  unitVector out;
  std::vector<float>& v = out.values;
  v.assign(kVectorDim, 0.0f);
  // A value that is not finite leaves its slot at 0.
  auto put = [&v](int slot, double value) {
    // A stored NaN would make the norm NaN, and an infinity would turn the finite slots to 0 in
    // the division.
    if (std::isfinite(value)) v[static_cast<std::size_t>(slot)] = static_cast<float>(value);
  };

  for (int pc = 0; pc < 12; ++pc) put(pc, s.chroma[static_cast<std::size_t>(pc)]);
  put(kSlotBPM, unitClamp(s.bpm / 220));
  put(kSlotConfidence, s.bpmConfidence);
  put(kSlotEnergy, unitClamp(3 * s.rms));
  put(kSlotBrightness, s.brightness);
  put(kSlotDynamics, unitClamp(s.dynamicRangeDB / 30));
  // Maps -60 to 0 onto 0 to 1, so -30 gives 0.5.
  put(kSlotLoudness, unitClamp((s.loudnessApprox + 60) / 60));
  put(kSlotDanceability, danceability);
  put(kSlotValence, valence);
  put(kSlotMajor, s.scale == "major" ? 1 : 0);

  if (s.bpm > 0) {
    for (int i = 0; i < kTempoHistogramBins; ++i) {
      // A bin whose centre lies 10 BPM from the tempo gets exp(-1), about 0.37.
      const double d = (s.bpm - (kTempoHistogramLow + i * kTempoHistogramStep)) / 10;
      put(kSlotTempoHistogram + i, std::exp(-(d * d)));
    }
  }

  if (!s.blockRMS.empty()) {
    std::vector<double> envelope = resampleSeries(s.blockRMS, kEnvelopePoints);
    for (int i = 0; i < kEnvelopePoints; ++i) {
      put(kSlotEnvelope + i, unitClamp(3 * envelope[static_cast<std::size_t>(i)]));
    }
  }

  if (!s.sections.empty()) {
    std::vector<double> energies;
    energies.reserve(s.sections.size());
    for (const section& sec : s.sections) energies.push_back(sec.energy);
    // Sections count by order alone, not by duration: a long one gets no more points than a short
    // one.
    std::vector<double> points = resampleSeries(energies, kSectionPoints);
    for (int i = 0; i < kSectionPoints; ++i)
      put(kSlotSections + i, points[static_cast<std::size_t>(i)]);
  }

  // These 128 slots together add less than 0.0000013 to the squared sum, so they matter only when
  // nearly everything else is 0.
  for (int slot = kSlotPattern; slot < kVectorDim; ++slot)
    put(slot, 0.0001 * std::sin(0.37 * slot));

  double sum = 0;
  for (float x : v) {
    // The square is rounded to float before it joins the double sum; the silence test repeats this
    // arithmetic to predict the norm.
    const float sq = x * x;
    sum += sq;
  }
  out.norm = std::sqrt(sum);
  if (out.norm > 0) {
    const auto norm = static_cast<float>(out.norm);
    for (float& x : v) x /= norm;
  }
  return out;
}

}  // namespace orvane::audio
