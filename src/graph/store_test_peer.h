// Test-only access to the private state of Store. Every test file of the
// package includes this one definition, so the friend class has a single
// body in the test binary.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "graph/store.h"

namespace orvane::graph {

class StoreTestPeer {
 public:
  // A store that never opened its writer pool (nor any facet).
  static std::unique_ptr<Store> unopened() { return std::unique_ptr<Store>(new Store()); }
  static base::sqlite::Pool* rodb(Store& s) { return s.rodb_.get(); }
  static WriterLock& writerLock(Store& s) { return s.mu_; }
  static std::atomic<int32_t>& interactiveWriters(Store& s) { return s.interactiveWriters_; }
  static const base::Context& backgroundCtx(Store& s) { return s.backgroundCtx_; }
  static bool closed(Store& s) {
    std::lock_guard<std::mutex> lock(s.lifecycleMu_);
    return s.closed_;
  }
  static bool startBackgroundTask(Store& s, std::function<void(const base::Context&)> task) {
    return s.startBackgroundTask(std::move(task));
  }
  static base::Error migrate(Store& s) { return s.migrate(); }
  static base::Error addColumnIfMissing(Store& s, std::string_view table, std::string_view column,
                                        std::string_view definition) {
    return s.addColumnIfMissing(table, column, definition);
  }
};

}  // namespace orvane::graph
