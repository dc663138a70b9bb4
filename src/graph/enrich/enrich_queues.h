// The enrichment, online enrichment and metadata refresh queues, refresh candidates and provider state.
#pragma once

namespace orvane::graph {

class Store;

class EnrichQueues {
 public:
  explicit EnrichQueues(Store& store) : store_(store) {}
  EnrichQueues(const EnrichQueues&) = delete;
  EnrichQueues& operator=(const EnrichQueues&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
