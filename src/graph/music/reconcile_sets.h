// Small shared pieces of the music reconciliation's set-oriented passes:
// sorting a list into a distinct set, and numbering texts so that the
// numbers can be turned into ranks in byte order of the texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::graph {

// Sorts v and drops repeats.
template <typename T>
void sortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Texts numbered 0, 1, ... in the order first seen; ranks() gives, for
// every number, its position in byte order of the texts. The table is only
// looked up, never walked, so no hash order reaches a result.
template <typename Number>
class MusicTextNumbering {
 public:
  Number add(std::string text) {
    auto [it, added] = ids_.try_emplace(std::move(text), static_cast<Number>(texts_.size()));
    if (added) texts_.push_back(&it->first);
    return it->second;
  }

  std::vector<Number> ranks() const {
    std::vector<Number> order(texts_.size());
    std::iota(order.begin(), order.end(), Number{0});
    std::sort(order.begin(), order.end(), [&](Number a, Number b) {
      return *texts_[static_cast<std::size_t>(a)] < *texts_[static_cast<std::size_t>(b)];
    });
    std::vector<Number> rank(texts_.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      rank[static_cast<std::size_t>(order[k])] = static_cast<Number>(k);
    }
    return rank;
  }

 private:
  std::unordered_map<std::string, Number> ids_;
  std::vector<const std::string*> texts_;  // by number; node keys stay put
};

}  // namespace orvane::graph
