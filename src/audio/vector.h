// The analyser's 512-dimension feature vector of a track (space "audio",
// model "local-audio-dsp", version "v1"): chroma, tempo, loudness, proxies,
// a tempo histogram, the resampled loudness envelope and section energies,
// and a fixed low pattern that keeps its norm above zero.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "audio/pcm.h"

namespace orvane::audio {

inline constexpr int kVectorDim = 512;

struct unitVector {
  std::vector<float> values{};  // kVectorDim values, unit length
  double norm = 0;              // the length before normalisation
};

unitVector makeVector(double danceability, double valence, const pcmStats& s);
// n points linearly interpolated over the series; n zeros for an empty
// series or n of 0 or less; n copies of a single value.
std::vector<double> resampleSeries(std::span<const double> series, int n);
// The values as consecutive little-endian IEEE 754 32-bit floats.
std::string float32Blob(std::span<const float> values);

}  // namespace orvane::audio
