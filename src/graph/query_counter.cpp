#include "graph/query_counter.h"

namespace orvane::graph {

namespace {
// The context key: only this file knows its address.
const char queryCounterKey = 0;
}  // namespace

CountedContext WithQueryCounter(const base::Context& ctx) {
  auto counter = std::make_shared<QueryCounter>();
  return {base::WithValue(ctx, &queryCounterKey, counter), counter};
}

void incrementQueryCount(const base::Context& ctx) {
  if (auto counter = ctx.Value<QueryCounter>(&queryCounterKey)) {
    counter->n_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace orvane::graph
