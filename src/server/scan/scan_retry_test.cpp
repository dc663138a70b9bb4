#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace scan_retry {

using scan::scanKey;
using scan::ScanProgressFunc;

using namespace std::chrono_literals;
using testing::FakeScanClock;
using testing::LogCapture;
using testing::ScanRequest;
using testing::ScanRequests;

const base::Context bg = base::Context::Background();

// A hub run that lasts until it is cancelled.
base::Error untilCanceled(const base::Context& ctx, const ScanProgressFunc&) {
  ctx.Wait();
  return ctx.Err();
}

class ScanRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    srv_.reset();
    (void)store_->Close();
  }

  void addLibrary(const std::string& id) {
    core::Library lib;
    lib.id = id;
    lib.name = id;
    lib.modeId = "music";
    core::LibraryFolder f;
    f.uri = "file:///nonexistent/" + id;
    lib.folders.push_back(f);
    ASSERT_TRUE(store_->libraries().CreateLibrary(bg, lib));
  }

  // Builds the Server as a restart does, on the fake clock, with every scan
  // request recorded and handed to the Server's own hub as a whole-library
  // run that lasts until cancelled.
  void start() {
    ServerOptions opts;
    opts.Clock = &clock_;
    srv_ = NewWithOptions(store_.get(), &registry_, nullptr, nullptr, "dev", opts);
    Server* s = srv_.get();
    requests_.onRequest([s](const ScanRequest& r) {
      s->scan().hub().startKeyMode(scanKey(r.libraryId, r.path), r.libraryId, "music",
                                   untilCanceled);
      return base::Error();
    });
    srv_->scan().setScanStarterForTest(requests_.starter());
  }

  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  // Start-up happens an hour after the stored scans, so their retry times
  // have passed.
  FakeScanClock clock_{base::Time::Now().Add(1h)};
  ScanRequests requests_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ScanRetryTest, RestartRetriesAtOnceAndTheHubDropsTheResumption) {
  auto& libs = store_->libraries();
  addLibrary("lib-a");
  addLibrary("lib-b");
  addLibrary("lib-c");
  // lib-a: a partial scan with its retry due; lib-b: cancelled by the owner;
  // lib-c: done.
  ASSERT_FALSE(libs.BeginLibraryScan(bg, "lib-a"));
  auto partial =
      libs.FinishLibraryScanPartial(bg, "lib-a", {{"/music/x", "unreadable"}}, 0, 60s, 6h);
  ASSERT_FALSE(partial.err) << partial.err.message();
  ASSERT_TRUE(partial.retryAt);
  ASSERT_FALSE(libs.BeginLibraryScan(bg, "lib-b"));
  ASSERT_FALSE(libs.FinishLibraryScan(bg, "lib-b", "canceled", ""));
  ASSERT_FALSE(libs.BeginLibraryScan(bg, "lib-c"));
  ASSERT_FALSE(libs.FinishLibraryScan(bg, "lib-c", "", ""));

  LogCapture log;
  start();
  EXPECT_TRUE(requests_.got().empty());  // nothing before the clock moves

  clock_.Advance(0s);
  EXPECT_EQ(requests_.got(), (std::vector<ScanRequest>{{"lib-a", "partial_retry", ""}}));

  clock_.Advance(1999ms);
  EXPECT_EQ(requests_.got().size(), 1u);
  clock_.Advance(1ms);
  EXPECT_EQ(requests_.got(),
            (std::vector<ScanRequest>{
                {"lib-a", "partial_retry", ""}, {"lib-a", "resume", ""}, {"lib-b", "resume", ""}}));
  // lib-a's retry runs; its resumption was dropped by the hub, lib-b waits.
  EXPECT_EQ(srv_->scan().hub().activeCount(), 2);
  auto snap = srv_->scan().hub().snapshot();
  EXPECT_EQ(snap["lib-b"].phase, "queued");
  EXPECT_EQ(snap.count("lib-c"), 0u);

  // The timers leave the stored retry state to the scan's own finish.
  auto pending = libs.PendingPartialScanRetries(bg);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].libraryId, "lib-a");
  EXPECT_EQ((*pending)[0].attempt, 1);

  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "scan resume: restarted library lib-b"),
            lines.end());
}

TEST_F(ScanRetryTest, OnlyTheLatestTimerOfALibraryStartsAScan) {
  start();
  const base::Time now = clock_.Now();
  srv_->scan().scheduleLibraryScanRetry("lib-a", 1, now.Add(60s));
  srv_->scan().scheduleLibraryScanRetry("lib-a", 2, now.Add(120s));
  clock_.Advance(90s);
  EXPECT_TRUE(requests_.got().empty());
  clock_.Advance(30s);
  EXPECT_EQ(requests_.got(), (std::vector<ScanRequest>{{"lib-a", "partial_retry", ""}}));

  // A cancelled retry never fires; another library's retry is untouched.
  srv_->scan().scheduleLibraryScanRetry("lib-b", 1, now.Add(10min));
  srv_->scan().scheduleLibraryScanRetry("lib-c", 1, now.Add(10min));
  srv_->scan().cancelLibraryScanRetry("lib-b");
  clock_.Advance(1h);
  EXPECT_EQ(requests_.got().back(), (ScanRequest{"lib-c", "partial_retry", ""}));
  EXPECT_EQ(requests_.got().size(), 2u);

  // Nothing without a library or a time.
  srv_->scan().scheduleLibraryScanRetry("", 1, now);
  srv_->scan().scheduleLibraryScanRetry("lib-d", 1, base::Time());
  clock_.Advance(1h);
  EXPECT_EQ(requests_.got().size(), 2u);
}

TEST_F(ScanRetryTest, AFailedRetryIsLoggedOnce) {
  start();
  requests_.onRequest([](const ScanRequest&) { return base::Error::New("library not found"); });
  LogCapture log;
  srv_->scan().scheduleLibraryScanRetry("lib-gone", 1, clock_.Now());
  clock_.Advance(0s);
  clock_.Advance(24h);
  EXPECT_EQ(requests_.got().size(), 1u);
  auto lines = log.lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "scan partial retry lib-gone: library not found"), 1);
}

TEST_F(ScanRetryTest, ShutdownStopsEveryTimerAndRefusesNewOnes) {
  start();
  const base::Time now = clock_.Now();
  srv_->scan().scheduleLibraryScanRetry("lib-a", 1, now.Add(60s));
  srv_->Shutdown();
  EXPECT_EQ(clock_.pending(), 0u);  // the retry and the schedule's timer
  srv_->scan().scheduleLibraryScanRetry("lib-b", 1, now);
  EXPECT_EQ(clock_.pending(), 0u);
  clock_.Advance(1h);
  EXPECT_TRUE(requests_.got().empty());
}

}  // namespace scan_retry
}  // namespace
}  // namespace orvane::server
