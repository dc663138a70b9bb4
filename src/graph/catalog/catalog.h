// Files, file links, entities, relationships, identity and relationship claims, and external identifiers.
#pragma once

namespace orvane::graph {

class Store;

class Catalog {
 public:
  explicit Catalog(Store& store) : store_(store) {}
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
