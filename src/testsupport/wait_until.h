// Waiting in tests for a state rather than for a length of time: the
// condition is polled until it holds. The limit is only a safety net, long
// enough that a busy two-core sanitized machine never reaches it while the
// code is working; a test that reaches it has found the state missing and
// says which.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testsupport {

// The safety net of a wait in a test.
inline constexpr std::chrono::seconds kPatience{60};

// Polls pred every poll until it returns true (true) or limit has passed
// (the last answer of pred).
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::steady_clock::duration limit = kPatience,
               std::chrono::steady_clock::duration poll = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace orvane::testsupport
