// The vector rules of stored feature vectors: unit length and the space a
// model's rows belong to.
#include "graph/evidence/feature_vectors.h"

#include <cmath>
#include <initializer_list>

#include "base/text.h"

namespace orvane::graph {

std::vector<float> normalizeVector(std::span<const float> values) {
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  // Written so that a NaN sum, which compares false, also gives nothing.
  if (!(sum > 0)) return {};
  const double length = std::sqrt(sum);
  std::vector<float> out;
  out.reserve(values.size());
  for (float v : values) out.push_back(static_cast<float>(static_cast<double>(v) / length));
  return out;
}

std::string normalizeVectorSpace(std::string_view space, std::string_view model) {
  if (std::string_view given = base::TrimSpace(space); !given.empty()) {
    return base::ToLowerSimple(given);
  }
  const std::string name = base::ToLowerSimple(base::TrimSpace(model));
  const auto containsAny = [&name](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (name.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (containsAny({"audio", "acoustic", "music"})) return "audio";
  if (containsAny({"image", "vision", "clip"})) return "visual";
  return "semantic";
}

}  // namespace orvane::graph
