// Counts the catalogue statements run on behalf of one request. The counter
// travels in the request's context; both pools of the store add one before
// each statement whose context carries a counter. Statements on other
// contexts (background work, scans, start-up) are not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context.h"

namespace orvane::graph {

// Shared by every task that works for the request; safe from any thread.
class QueryCounter {
 public:
  int64_t Count() const { return n_.load(std::memory_order_relaxed); }

 private:
  friend void incrementQueryCount(const base::Context& ctx);
  std::atomic<int64_t> n_{0};
};

// The count of a possibly absent counter (0 when absent).
inline int64_t Count(const std::shared_ptr<QueryCounter>& c) { return c ? c->Count() : 0; }

struct CountedContext {
  base::Context ctx;
  std::shared_ptr<QueryCounter> counter;
};

// A context derived from ctx that carries a new counter at 0, and that counter.
CountedContext WithQueryCounter(const base::Context& ctx);

// Adds one to the counter ctx carries, if any. Called before the statement
// runs, so failed and cancelled statements count too.
void incrementQueryCount(const base::Context& ctx);

}  // namespace orvane::graph
