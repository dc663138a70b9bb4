// Libraries and their folders, scan state and missing files.
#pragma once

namespace orvane::graph {

class Store;

class Libraries {
 public:
  explicit Libraries(Store& store) : store_(store) {}
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
