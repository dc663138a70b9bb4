// Artwork records, artwork marks and the artwork materialisation queue.
#pragma once

namespace orvane::graph {

class Store;

class Artworks {
 public:
  explicit Artworks(Store& store) : store_(store) {}
  Artworks(const Artworks&) = delete;
  Artworks& operator=(const Artworks&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
