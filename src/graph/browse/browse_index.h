// The browse index, the snapshot read, version sets, content predicates and content-aware listing.
#pragma once

namespace orvane::graph {

class Store;

class BrowseIndex {
 public:
  explicit BrowseIndex(Store& store) : store_(store) {}
  BrowseIndex(const BrowseIndex&) = delete;
  BrowseIndex& operator=(const BrowseIndex&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
