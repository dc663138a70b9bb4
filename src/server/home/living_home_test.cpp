// The living home's kept records: foreground builds one at a time, a
// record of an earlier day served while one background rebuild runs, the
// rebuild after a scan, the warm-up, and nothing started at shutdown. The
// build is a stand-in that counts and, when told, waits to be let go.
#include "server/home/living_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/kernel/background.h"
#include "testsupport/wait_until.h"

namespace orvane::server::home {
namespace living_home_test {

using std::chrono::hours;
using std::chrono::seconds;

const base::Time kDay1 = base::Time::FromCivil({2025, 3, 1, 23, 59, 0});

// A stand-in build: counts the builds, tracks how many run at once, fails
// when told, and holds every build while held.
class Builds {
 public:
  LivingBuildFunc func() {
    return [this](const base::Context&, const std::string& profile,
                  const std::string& day) -> base::Result<LivingDataPtr> {
      const int now = ++running_;
      int seen = maxRunning_.load();
      while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++started_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
      }
      --running_;
      ++count_;
      if (fail_) return base::Error::New("catalogue unreadable");
      auto data = std::make_shared<LivingData>();
      data->day = day;
      if (!empty_) data->pools["music.album"].push_back(core::Entity{.id = profile + "-album"});
      return LivingDataPtr(std::move(data));
    };
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until n builds have started (a safety net of a minute).
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return started_ >= n; });
  }
  int count() const { return count_.load(); }
  int maxRunning() const { return maxRunning_.load(); }
  std::atomic<bool> fail_{false};
  std::atomic<bool> empty_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  int started_ = 0;    // guarded by mu_
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  std::atomic<int> count_{0};
};

class LivingHomeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    builds_.release();
    background_.cancel();
    background_.loops().Wait();
  }
  std::unique_ptr<LivingHome> make() {
    return std::make_unique<LivingHome>(
        LivingHome::Services{.build = builds_.func(), .background = &background_, .clock = [this] {
                               std::lock_guard<std::mutex> lock(clockMu_);
                               return now_;
                             }});
  }
  void advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(clockMu_);
    now_ = now_.Add(d);
  }
  std::string today() {
    std::lock_guard<std::mutex> lock(clockMu_);
    return LivingHome::dayOf(now_);
  }
  static void waitIdle(const LivingHome& home) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return home.runningForTest() == 0; }));
  }
  LivingDataPtr data(LivingHome& home, const std::string& profile) {
    auto d = home.dataFor(base::Context::Background(), profile, today());
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  }

  Builds builds_;
  BackgroundContext background_;
  std::mutex clockMu_;
  base::Time now_ = kDay1;
};

TEST_F(LivingHomeTest, DayOfIsTheUTCDate) {
  EXPECT_EQ(LivingHome::dayOf(kDay1), "2025-03-01");
  EXPECT_EQ(LivingHome::dayOf(kDay1.In(3600)), "2025-03-01");
  EXPECT_EQ(LivingHome::dayOf(kDay1.Add(seconds(60))), "2025-03-02");
}

TEST_F(LivingHomeTest, FirstVisitsBuildInTheForegroundOneAtATime) {
  auto home = make();
  builds_.hold();
  std::vector<std::thread> visits;
  for (const std::string p : {"default", "kid", "guest"}) {
    visits.emplace_back(
        [&, p] { EXPECT_EQ(data(*home, p)->pools.at("music.album")[0].id, p + "-album"); });
  }
  ASSERT_TRUE(builds_.waitStarted(1));
  builds_.release();
  for (auto& v : visits) v.join();
  EXPECT_EQ(builds_.count(), 3);
  EXPECT_EQ(builds_.maxRunning(), 1);
  // Kept: the next visit builds nothing.
  data(*home, "kid");
  EXPECT_EQ(builds_.count(), 3);
  EXPECT_EQ(home->runningForTest(), 0u);
}

TEST_F(LivingHomeTest, AfterMidnightTheOldRecordServesWhileOneRebuildRuns) {
  auto home = make();
  ASSERT_EQ(data(*home, "default")->day, "2025-03-01");
  advance(seconds(120));  // 2025-03-02
  builds_.hold();
  ASSERT_EQ(data(*home, "default")->day, "2025-03-01");
  ASSERT_TRUE(builds_.waitStarted(2));
  EXPECT_EQ(home->runningForTest(), 1u);
  // Visits during the rebuild start none.
  EXPECT_EQ(data(*home, "default")->day, "2025-03-01");
  EXPECT_EQ(data(*home, "default")->day, "2025-03-01");
  builds_.release();
  waitIdle(*home);
  EXPECT_EQ(builds_.count(), 2);
  EXPECT_EQ(data(*home, "default")->day, "2025-03-02");
  EXPECT_EQ(builds_.count(), 2);
}

TEST_F(LivingHomeTest, FailedBuildsKeepNothingOrTheOldRecord) {
  auto home = make();
  builds_.fail_ = true;
  EXPECT_FALSE(home->dataFor(base::Context::Background(), "default", today()));
  builds_.fail_ = false;
  ASSERT_EQ(data(*home, "default")->day, "2025-03-01");  // tried again
  EXPECT_EQ(builds_.count(), 2);
  // A failed background rebuild keeps the old record and its mark goes.
  advance(seconds(120));
  builds_.fail_ = true;
  EXPECT_EQ(data(*home, "default")->day, "2025-03-01");
  waitIdle(*home);
  EXPECT_EQ(builds_.count(), 3);
  builds_.fail_ = false;
  EXPECT_EQ(data(*home, "default")->day, "2025-03-01");  // another rebuild starts
  waitIdle(*home);
  EXPECT_EQ(builds_.count(), 4);
  EXPECT_EQ(data(*home, "default")->day, "2025-03-02");
}

TEST_F(LivingHomeTest, EmptyRecordCountsAsAbsentAfterAMinute) {
  auto home = make();
  builds_.empty_ = true;
  EXPECT_TRUE(data(*home, "default")->poolsEmpty());
  EXPECT_TRUE(data(*home, "default")->poolsEmpty());
  EXPECT_EQ(builds_.count(), 1);
  advance(seconds(61));
  builds_.empty_ = false;
  EXPECT_FALSE(data(*home, "default")->poolsEmpty());
  EXPECT_EQ(builds_.count(), 2);
}

TEST_F(LivingHomeTest, ScanRefreshRebuildsTodaysRecordOnceAtATime) {
  auto home = make();
  data(*home, "default");
  builds_.hold();
  home->refreshAsync("");
  ASSERT_TRUE(builds_.waitStarted(2));
  home->refreshAsync("default");  // a second scan during the rebuild
  EXPECT_EQ(home->runningForTest(), 1u);
  builds_.release();
  waitIdle(*home);
  EXPECT_EQ(builds_.count(), 2);
}

TEST_F(LivingHomeTest, WarmUpRunsOnceAndBuildsTheDefaultRecord) {
  auto home = make();
  home->warm();
  ASSERT_TRUE(builds_.waitStarted(1));
  waitIdle(*home);
  home->warm();
  EXPECT_EQ(home->runningForTest(), 0u);
  data(*home, "default");
  EXPECT_EQ(builds_.count(), 1);
}

TEST_F(LivingHomeTest, NothingStartsOnceTheServerStops) {
  auto home = make();
  data(*home, "default");
  background_.cancel();
  home->warm();
  home->refreshAsync("default");
  advance(hours(24));
  EXPECT_EQ(data(*home, "default")->day, "2025-03-01");
  EXPECT_EQ(home->runningForTest(), 0u);
  EXPECT_EQ(builds_.count(), 1);
  // The warm-up that found the server stopping is spent.
  home->warm();
  EXPECT_EQ(home->runningForTest(), 0u);
}

}  // namespace living_home_test
}  // namespace orvane::server::home
