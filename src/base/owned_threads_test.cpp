#include "base/owned_threads.h"
#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

// A one-shot gate that kept threads wait on.
class Gate {
 public:
  void open() { p_.set_value(); }
  void wait() const { f_.wait(); }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
};

TEST(OwnedThreadsTest, EveryEndJoinsAllThreadsAlsoThoseStartedMeanwhile) {
  struct Case {
    std::string name;
    std::function<void(std::optional<OwnedThreads>&)> end;
  };
  const Case cases[] = {
      {"JoinAll", [](std::optional<OwnedThreads>& t) { t->JoinAll(); }},
      {"destructor", [](std::optional<OwnedThreads>& t) { t.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OwnedThreads> threads;
    threads.emplace();
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      threads->Spawn([&] {
        gate.wait();
        ++done;
      });
    }
    // A kept thread that starts another while the end already waits.
    threads->Spawn([&] {
      gate.wait();
      threads->Spawn([&] { ++done; });
      ++done;
    });
    std::thread opener([&] {
      std::this_thread::sleep_for(5ms);  // lets the end begin while they wait
      gate.open();
    });
    c.end(threads);
    EXPECT_EQ(done.load(), 5);
    if (threads) EXPECT_EQ(threads->size(), 0u);
    opener.join();
  }
}

TEST(OwnedThreadsTest, FinishedThreadsAreJoinedOnTheNextSpawn) {
  OwnedThreads threads;
  std::atomic<int> ran{0};
  // Each start joins the threads that have ended by then; with the short
  // pause between starts, one start soon finds every earlier thread ended.
  // The deadline only guards a hang.
  int started = 0;
  const bool reaped = testsupport::WaitUntil(
      [&] {
        threads.Spawn([&] { ++ran; });
        return started++ > 0 && threads.size() == 1;
      },
      120s);
  EXPECT_TRUE(reaped) << "no start found every earlier thread ended within 120 s";
  threads.JoinAll();
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_GE(ran.load(), 2);
}

TEST(OwnedThreadsTest, JoinAllOnAKeptThreadJoinsTheOthersButNotItself) {
  OwnedThreads threads;
  Gate gate;
  std::atomic<bool> otherDone{false};
  std::promise<bool> sawOtherDone;
  threads.Spawn([&] {
    gate.wait();
    otherDone = true;
  });
  threads.Spawn([&] {
    gate.open();
    threads.JoinAll();  // neither a self-join error nor a deadlock
    sawOtherDone.set_value(otherDone.load());
  });
  auto f = sawOtherDone.get_future();
  EXPECT_TRUE(f.get());
  threads.JoinAll();  // and the caller itself is joined from outside
  EXPECT_EQ(threads.size(), 0u);
}

}  // namespace
}  // namespace orvane::base
