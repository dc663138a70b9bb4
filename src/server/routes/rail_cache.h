// The last answers of the home rail, listening and recommendation reads,
// kept so that a request answers from memory and a play or a scan only
// starts a recompute in the background.
//
// One RailCache per Server, built with it and passed explicitly to the route
// family that serves these reads. A key names one read and its arguments,
// e.g. "RecentlyPlayed music. 18" or "ListeningStats 7 8", and holds that
// read's library-wide answer, before any access scoping: the handler asks
// Get for the answer, then scopes its own copy to the caller. The Server
// calls Bump when a play event is recorded and when a scan ends.
//
// Get answers:
// - the kept answer, when it was computed at most kMaxAge ago by the cache's
//   clock and no Bump came since its computation began;
// - the kept answer as well when it is stale (older, or older than the last
//   Bump), and then hands one recompute of that key to the executor
//   (`post`); stale hits while that recompute runs only serve the old
//   answer. The recompute's answer replaces the old one; its error is logged
//   and the old answer stays, so the next stale hit tries again;
// - for a key with no answer, computes on the caller's thread; callers of
//   the same key meanwhile wait for that one computation and share its
//   answer or its error. An error is never kept: the next call computes
//   again.
// At most kCapacity keys are kept; a new key pushes out the least recently
// asked one.
//
// The compute function of a call may run later on the executor, so it must
// hold only what outlives the cache (the store, by reference or pointer),
// never the request's own context or locals: give it a background context.
// A key stands for one answer type; asking a key with another type is a bug
// (asserted).
//
// Lifetime: `post` must not run its task inside the call (it runs it later,
// on another thread, or drops it). A task run after the cache was destroyed
// does nothing; a task dropped unrun lets a later stale hit schedule again.
// The executor's tasks use what the compute functions hold, so the Server
// stops its executor before it destroys the store.
//
// Thread safety: every call is safe from any thread at once. One mutex
// guards the entries; computations run outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace orvane::server::routes {

class RailCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a task later, off the caller's thread (or drops it).
  using Post = std::function<void(std::function<void()>)>;
  // The cache's clock; tests give a fake one.
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kMaxAge{60};

  // post runs the background recomputes; now defaults to the steady clock.
  explicit RailCache(Post post, Now now = {});
  ~RailCache();
  RailCache(const RailCache&) = delete;
  RailCache& operator=(const RailCache&) = delete;

  // The answer under key (see above), computed by compute when needed; the
  // error of a computation this call made or waited for.
  template <typename T>
  base::Result<std::shared_ptr<const T>> Get(const std::string& key,
                                             std::function<base::Result<T>()> compute) {
    auto erased = get(key, std::type_index(typeid(T)),
                      [compute = std::move(compute)]() -> base::Result<Value> {
                        auto r = compute();
                        if (!r) return r.error();
                        return Value(std::make_shared<const T>(std::move(*r)));
                      });
    if (!erased) return erased.error();
    return std::static_pointer_cast<const T>(*erased);
  }

  // Makes every kept answer stale: the next hit of each key serves it once
  // more and recomputes it.
  void Bump();

  // Tests: called with the key, under the cache's lock, each time a caller
  // starts to wait for another caller's first computation. Set it before
  // the cache is shared.
  void SetWaitObserverForTest(std::function<void(const std::string& key)> observer);

 private:
  using Value = std::shared_ptr<const void>;
  using Compute = std::function<base::Result<Value>()>;
  struct State;
  class Refresh;

  base::Result<Value> get(const std::string& key, std::type_index type, Compute compute);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::server::routes
