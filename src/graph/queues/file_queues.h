// The per-file work queues (metadata and analysis jobs), their backfills and progress figures.
#pragma once

namespace orvane::graph {

class Store;

class FileQueues {
 public:
  explicit FileQueues(Store& store) : store_(store) {}
  FileQueues(const FileQueues&) = delete;
  FileQueues& operator=(const FileQueues&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
