// Stored feature vectors (feature_vectors): the rules a writer applies to a
// vector before it stores the row, shared with the readers that compare
// vectors. Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::graph {

// The vector scaled to unit length: the sum of the squares is accumulated
// in double precision and each component divided by its square root in
// double precision, then rounded back to single precision. Empty when the
// sum is not above zero (an empty or all-zero vector, or one whose sum is
// not a number).
std::vector<float> normalizeVector(std::span<const float> values);

// The space a row of the model is stored under: a non-blank space trimmed
// and lower-cased; else, from the model name trimmed and lower-cased,
// "audio" when it contains "audio", "acoustic" or "music", else "visual"
// when it contains "image", "vision" or "clip", else "semantic" (tested in
// that order).
std::string normalizeVectorSpace(std::string_view space, std::string_view model);

}  // namespace orvane::graph
