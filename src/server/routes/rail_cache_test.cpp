// The rail cache against a fake clock and an executor the test runs by
// hand: fresh and stale answers, the one recompute of a stale key, the
// generation, errors, the capacity and the callers of a key never computed.
#include "server/routes/rail_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::server::routes {

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace rail_cache_test {

using namespace std::chrono_literals;

// The posted tasks, run when the test says so.
struct ManualExecutor {
  std::vector<std::function<void()>> tasks;

  // The returned function keeps a pointer to this executor, so the executor must stay at its
  // address and outlive every cache that posts through it.
  RailCache::Post post() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  // Runs the tasks posted so far; returns how many.
  std::size_t runAll() {
    // The list is moved out before it runs, because a task may post another one and growing the
    // vector would break the loop over it. A task posted during the run waits for the next runAll
    // and is not counted in this one.
    auto run = std::move(tasks);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    tasks.clear();
    for (auto& t : run) t();
    return run.size();
  }
};

class RailCacheTest : public ::testing::Test {
 protected:
  // The cache reads this through a lambda, so adding to it ages the kept answers without any
  // sleeping. The start lies far from the clock's zero point.
  RailCache::Clock::time_point now = RailCache::Clock::time_point() + 1000h;
  ManualExecutor executor;
  // Declared last because its two functions refer to executor and now; members are destroyed in
  // reverse order, so the cache goes before both.
  RailCache cache{executor.post(), [this] { return now; }};

  // A compute that answers the next number of a counter.
  std::function<base::Result<int>()> counting(int& calls) {
    // The counter is held by reference, since a background recompute runs this long after Get has
    // returned. The counter must still exist whenever runAll is called.
    return [&calls]() -> base::Result<int> { return ++calls; };
  }
  int get(const std::string& key, int& calls) {
    auto r = cache.Get<int>(key, counting(calls));
    EXPECT_TRUE(r.ok()) << r.error().message();
    // The first star opens the Result and the second the shared pointer inside it. A counter never
    // gives -1, so a failed Get also fails the caller's comparison.
    return r ? **r : -1;
  }
};

TEST_F(RailCacheTest, FirstCallComputesOnTheCallerAndLaterCallsAnswerFromMemory) {
  int calls = 0;
  EXPECT_EQ(get("a", calls), 1);
  EXPECT_EQ(get("a", calls), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(executor.tasks.empty());
  // Another key is another answer.
  int other = 0;
  EXPECT_EQ(get("b", other), 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(RailCacheTest, AnAnswerOlderThanItsMaxAgeServesOnceMoreAndIsRecomputedInTheBackground) {
  struct Case {
    const char* name;
    RailCache::Clock::duration age;
    bool stale;
  };
  // The limit itself still counts as fresh: an age of exactly kMaxAge posts nothing, one
  // nanosecond more posts a recompute.
  const Case cases[] = {
      {"just computed", 0s, false},
      {"at the max age", RailCache::kMaxAge, false},
      {"past the max age", RailCache::kMaxAge + 1ns, true},
      {"long past", 10min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one cache and a clock that only moves forward, so each case needs a key of
    // its own to start from a first computation.
    const std::string key = c.name;
    int calls = 0;
    ASSERT_EQ(get(key, calls), 1);
    now += c.age;
    EXPECT_EQ(get(key, calls), 1);  // the kept answer, fresh or stale
    EXPECT_EQ(get(key, calls), 1);
    EXPECT_EQ(executor.tasks.size(), c.stale ? 1u : 0u) << "one recompute for all stale hits";
    EXPECT_EQ(calls, 1) << "nothing computed on the request";
    // In a stale case this runs the one posted task, which raises calls from 1 to 2, and the next
    // get answers 2. In a fresh case there is nothing to run and both stay at 1.
    executor.runAll();
    EXPECT_EQ(calls, c.stale ? 2 : 1);
    EXPECT_EQ(get(key, calls), c.stale ? 2 : 1);
    EXPECT_TRUE(executor.tasks.empty()) << "the recomputed answer is fresh";
  }
}

TEST_F(RailCacheTest, BumpMakesEveryKeptAnswerStale) {
  int a = 0, b = 0;
  get("a", a);
  get("b", b);
  // The clock does not move in this test, so the bump alone must make the answers stale.
  cache.Bump();
  EXPECT_EQ(get("a", a), 1);
  EXPECT_EQ(get("b", b), 1);
  EXPECT_EQ(executor.runAll(), 2u);
  EXPECT_EQ(get("a", a), 2);
  EXPECT_EQ(get("b", b), 2);
  EXPECT_TRUE(executor.tasks.empty());
  // A key first computed after the bump is fresh.
  int c = 0;
  get("c", c);
  get("c", c);
  EXPECT_TRUE(executor.tasks.empty());
}

TEST_F(RailCacheTest, ABumpDuringAComputationLeavesItsAnswerStale) {
  // The computation may have read the store before the play it missed.
  int calls = 0;
  // The bump comes from inside the computation, after the cache has started it. Answers 1 and 2
  // are therefore stale as soon as they are kept; the third run does not bump, so 3 stays fresh
  // and ends the chain.
  auto bumping = [&]() -> base::Result<int> {
    ++calls;
    if (calls <= 2) cache.Bump();
    return calls;
  };
  ASSERT_TRUE(cache.Get<int>("k", bumping).ok());  // first, bumped meanwhile
  // Returns the kept 1 and, because it is stale, also posts the recompute that the next line runs.
  EXPECT_EQ(**cache.Get<int>("k", bumping), 1);
  ASSERT_EQ(executor.runAll(), 1u);  // a recompute, bumped meanwhile
  EXPECT_EQ(**cache.Get<int>("k", bumping), 2);
  ASSERT_EQ(executor.runAll(), 1u);
  EXPECT_EQ(**cache.Get<int>("k", bumping), 3);
  EXPECT_TRUE(executor.tasks.empty());
}

TEST_F(RailCacheTest, AFirstComputationsErrorIsReturnedAndNotKept) {
  int calls = 0;
  auto failing = [&]() -> base::Result<int> {
    ++calls;
    return base::Error::New("store closed");
  };
  auto r = cache.Get<int>("k", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store closed");
  EXPECT_FALSE(cache.Get<int>("k", failing).ok());
  EXPECT_EQ(calls, 2) << "an error is computed again";
  int good = 0;
  // The earlier failures must leave nothing behind under "k": a working computation with its own
  // counter runs at once and answers 1.
  EXPECT_EQ(get("k", good), 1);
}

TEST_F(RailCacheTest, AFailedRecomputeKeepsTheOldAnswerAndTheNextStaleHitTriesAgain) {
  int calls = 0;
  bool fail = true;
  auto compute = [&]() -> base::Result<int> {
    ++calls;
    // Run 1 succeeds, run 2 fails, and run 3 succeeds once fail is cleared, so the final answer is
    // 3 and not 2.
    if (calls > 1 && fail) return base::Error::New("busy");
    return calls;
  };
  ASSERT_TRUE(cache.Get<int>("k", compute).ok());
  cache.Bump();
  EXPECT_EQ(**cache.Get<int>("k", compute), 1);
  ASSERT_EQ(executor.runAll(), 1u);
  // This hit does two things: it reads the old answer and posts the second attempt.
  EXPECT_EQ(**cache.Get<int>("k", compute), 1) << "the old answer stays";
  // Must change before runAll, as the posted task reads the flag when it runs.
  fail = false;
  ASSERT_EQ(executor.runAll(), 1u) << "the stale hit scheduled again";
  EXPECT_EQ(**cache.Get<int>("k", compute), 3);
}

TEST_F(RailCacheTest, ARecomputeTheExecutorDropsLetsTheNextStaleHitScheduleAgain) {
  int calls = 0;
  get("k", calls);
  cache.Bump();
  get("k", calls);
  ASSERT_EQ(executor.tasks.size(), 1u);
  // Destroys the task without calling it. If the key stayed marked as being recomputed until a
  // task had run, the next stale hit would post nothing and the size check below would fail.
  executor.tasks.clear();  // dropped unrun
  get("k", calls);
  EXPECT_EQ(executor.tasks.size(), 1u);
  executor.runAll();
  EXPECT_EQ(get("k", calls), 2);
}

TEST_F(RailCacheTest, ARecomputeRunAfterTheCacheIsGoneDoesNothing) {
  // Lives outside the inner block so that the posted task outlasts the cache it came from.
  ManualExecutor late;
  int calls = 0;
  {
    RailCache gone(late.post(), [this] { return now; });
    ASSERT_TRUE(gone.Get<int>("k", counting(calls)).ok());
    gone.Bump();
    // A stale hit: it posts the task, which is left unrun until the cache has been destroyed.
    ASSERT_TRUE(gone.Get<int>("k", counting(calls)).ok());
  }
  // runAll counts tasks called, so the count is 1 although the task must not compute; calls stays
  // at 1 from the first Get.
  EXPECT_EQ(late.runAll(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(RailCacheTest, KeepsItsCapacityAndPushesOutTheLeastRecentlyAskedKey) {
  // One counter more than the capacity, for the key that overflows the cache.
  std::vector<int> calls(RailCache::kCapacity + 1, 0);
  for (std::size_t i = 0; i < RailCache::kCapacity; ++i) get(std::to_string(i), calls[i]);
  get("0", calls[0]);  // now the newest; "1" is the oldest
  get(std::to_string(RailCache::kCapacity), calls[RailCache::kCapacity]);
  get("0", calls[0]);
  EXPECT_EQ(calls[0], 1) << "asked recently, kept";
  get("2", calls[2]);
  // With "1" gone, "2" is the oldest key left, so finding it shows that only one key was pushed
  // out.
  EXPECT_EQ(calls[2], 1);
  get("1", calls[1]);
  // Asked last, because computing "1" again needs room and pushes out another key.
  EXPECT_EQ(calls[1], 2) << "the least recently asked key was pushed out";
  EXPECT_TRUE(executor.tasks.empty());
}

TEST_F(RailCacheTest, KeysHoldAnswersOfTheirOwnTypes) {
  auto words = cache.Get<std::vector<std::string>>(
      "RecentlyPlayed 18",
      []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"a", "b"}; });
  auto days = cache.Get<int>("ListeningStats 7", []() -> base::Result<int> { return 7; });
  ASSERT_TRUE(words.ok());
  ASSERT_TRUE(days.ok());
  EXPECT_EQ(**words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(**days, 7);
  // The kept answer is shared, not copied.
  auto again = cache.Get<std::vector<std::string>>(
      "RecentlyPlayed 18",
      []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  EXPECT_EQ(again->get(), words->get());
}

// Blocks the first computation until released, counting computations.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  int waiting = 0;

  // False when the safety net ran out first.
  bool waitFor(const std::function<bool()>& pred) {
    // The predicate runs with mu held, so it may read the fields directly but must not call set or
    // waitFor, which would lock mu again. The time limit turns a hang into a failed check.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
  // The change is made under mu, so a waiter cannot miss it between testing its predicate and
  // going to sleep.
  void set(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mu);
      change();
    }
    cv.notify_all();
  }
};

TEST_F(RailCacheTest, CallersOfAKeyNeverComputedWaitForTheOneComputation) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "answering");
    const std::string key = fails ? "failing" : "answering";
    Gate gate;
    std::atomic<int> computations{0};
    auto first = [&]() -> base::Result<int> {
      ++computations;
      gate.set([&] { gate.started = true; });
      (void)gate.waitFor([&] { return gate.released; });
      if (fails) return base::Error::New("cold read failed");
      return 42;
    };
    // Counts the callers the cache has made wait, so that the test can hold the first computation
    // back until all of them are blocked.
    cache.SetWaitObserverForTest([&](const std::string&) { gate.set([&] { ++gate.waiting; }); });
    // A waiter computes only when the cache failed to make it wait.
    auto second = [&]() -> base::Result<int> {
      ++computations;
      return 7;
    };
    base::Result<std::shared_ptr<const int>> firstResult = base::Error::New("unset");
    std::thread computing([&] { firstResult = cache.Get<int>(key, first); });
    // The waiters start only once the first computation is running; otherwise one of them could
    // become the first caller and compute.
    ASSERT_TRUE(gate.waitFor([&] { return gate.started; }));

    constexpr int kWaiters = 4;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<base::Result<std::shared_ptr<const int>>> results(kWaiters,
                                                                  base::Error::New("unset"));
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] { results[i] = cache.Get<int>(key, second); });
    }
    EXPECT_TRUE(gate.waitFor([&] { return gate.waiting == kWaiters; }))
        << "every other caller waits for the first computation";
    gate.set([&] { gate.released = true; });
    // Joining makes the threads' writes visible here and ends their use of gate before it goes out
    // of scope.
    computing.join();
    for (auto& t : waiters) t.join();

    // A caller that did not wait would have run second, raising this to 2 or more and answering 7.
    EXPECT_EQ(computations.load(), 1);
    for (const auto& r : results) {
      if (fails) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "cold read failed");
      } else {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(**r, 42);
      }
    }
    EXPECT_EQ(firstResult.ok(), !fails);
  }
}

}  // namespace rail_cache_test
}  // namespace orvane::server::routes
