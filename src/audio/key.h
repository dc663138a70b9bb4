// Chroma and musical key of a track: Goertzel filters on the equal-tempered
// notes C2..C6 over Hann-windowed frames of the decimated samples give
// twelve energies per pitch class, which are correlated with the
// Krumhansl-Kessler key profiles rotated to every root.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::audio {

inline constexpr int kChromaFrame = 4096;

struct chromaGoertzelBin {
  int pitchClass = 0;  // 0..11, 0 = C
  double coeff = 0;    // 2 cos(2 pi f / rate)
};

// Twelve values by pitch class summing to 1, or all 0 (fewer than 4,096
// samples, a rate of 0 or less, silence).
std::array<double, 12> estimateChroma(std::span<const double> samples, int sampleRate);
// One bin per MIDI note 36..84 below half the rate, in note order.
std::vector<chromaGoertzelBin> chromaGoertzelBins(int sampleRate);
// The symmetric Hann window: 0.5 - 0.5 cos(2 pi i / (length - 1)).
std::vector<double> hannWindow(int length);

// "No key" is root 0, empty scale and code, strength 0.
struct keyEstimate {
  int root = 0;         // 0..11, 0 = C
  std::string scale{};  // "major" or "minor"
  std::string camelot{};
  double strength = 0;  // 0.5..1 for a key
};

// The key of a chroma of exactly twelve values; "no key" otherwise.
keyEstimate estimateKey(std::span<const double> chroma);
// The Pearson correlation of two lists of one length; 0 when either has no
// spread.
double correlation(std::span<const double> a, std::span<const double> b);
// The Camelot code of a root and scale; a scale other than "major" is read
// as minor.
std::string camelot(int root, std::string_view scale);
// "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B" for roots
// 0..11; "" otherwise.
std::string_view keyRootName(int root);

}  // namespace orvane::audio
