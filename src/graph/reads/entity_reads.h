// Entity reads, entity detail, traversal and name search.
#pragma once

namespace orvane::graph {

class Store;

class EntityReads {
 public:
  explicit EntityReads(Store& store) : store_(store) {}
  EntityReads(const EntityReads&) = delete;
  EntityReads& operator=(const EntityReads&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
