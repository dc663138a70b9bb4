// Reports, merges and repairs.
#pragma once

namespace orvane::graph {

class Store;

class Reports {
 public:
  explicit Reports(Store& store) : store_(store) {}
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
