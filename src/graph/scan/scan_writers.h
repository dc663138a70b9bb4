// Scan and metadata writers and the entity-name cache they share.
#pragma once

namespace orvane::graph {

class Store;

class ScanWriters {
 public:
  explicit ScanWriters(Store& store) : store_(store) {}
  ScanWriters(const ScanWriters&) = delete;
  ScanWriters& operator=(const ScanWriters&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
