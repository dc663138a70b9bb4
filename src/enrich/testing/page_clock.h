// A page fetcher clock for tests that are about what is asked and read,
// not about the spacing between requests: the steady clock, with sleeps
// that end at once (with the context's error when it has ended).
#pragma once

#include <chrono>

#include "base/context.h"
#include "enrich/pages.h"

namespace orvane::enrich::testing {

inline PageClock instantPageClock() {
  return PageClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.Err(); },
  };
}

}  // namespace orvane::enrich::testing
