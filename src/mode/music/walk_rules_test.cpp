/*
 * Checks the walkers' rules without walking a folder: the name rules, the depth message, the errno
 * values that count as transient, and the worker group with its timed wait. The rule tests are
 * plain calls on literals and share nothing. The two WorkerGroupTest cases start jobs that refer
 * to locals of the test body, so each waits for the group to go idle before those locals leave
 * scope.
 */
#include "mode/music/walk_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mode/music/walk_test_fixture.h"

namespace orvane::mode::music {
namespace {

// Names are compared whole, in any case and without surrounding blanks: "  temp  " is skipped,
// "Temptations" is not. "Backup.PMBMF" matches by its ending.
TEST(WalkRulesTest, DirectoryIgnoreReasons) {
  struct Case {
    std::string name;
    std::string want;  // "" for none
  };
  for (const Case& c : std::vector<Case>{{"@eaDir", "system"},
                                         {"#Recycle", "system"},
                                         {"$RECYCLE.BIN", "system"},
                                         {"System Volume Information", "system"},
                                         {".git", "hidden"},
                                         {"Temp", "mode"},
                                         {"TMP", "mode"},
                                         {"__MACOSX", "mode"},
                                         {"Recycler", "mode"},
                                         {"  temp  ", "mode"},
                                         {"Backup.PMBMF", "mode"},
                                         {"lib.pmbmf  ", "mode"},
                                         {"Temptations", ""},
                                         {"Album", ""}}) {
    SCOPED_TRACE(c.name);
    auto reason = musicScanDirectoryIgnoreReason(c.name);
    EXPECT_EQ(reason.value_or(""), c.want);
  }
}

TEST(WalkRulesTest, FileIgnoreReasons) {
  EXPECT_EQ(scanEntryIgnoreReason(".hidden.mp3").value_or(""), "hidden");
  EXPECT_EQ(scanEntryIgnoreReason("@tmp").value_or(""), "system");
  // "Temp" is refused by the directory rule alone, so a file of that name passes here.
  EXPECT_FALSE(scanEntryIgnoreReason("temp.mp3"));
  EXPECT_FALSE(scanEntryIgnoreReason("temp"));
}

TEST(WalkRulesTest, DepthError) {
  EXPECT_EQ(musicScanDepthError(257).message(), "scan depth limit 256 exceeded at depth 257");
}

TEST(WalkRulesTest, TransientErrors) {
  EXPECT_TRUE(transientMusicDirectoryError(storage::PathError("open", "/x", ENOENT)));
  EXPECT_TRUE(transientMusicDirectoryError(storage::PathError("open", "/x", ESTALE)));
  // The errno is found through the wrapping error, since the test looks along the whole chain.
  EXPECT_TRUE(
      transientMusicDirectoryError(base::wrap(storage::PathError("open", "/x", EIO), "list")));
  EXPECT_FALSE(transientMusicDirectoryError(storage::PathError("open", "/x", EACCES)));
  EXPECT_FALSE(transientMusicDirectoryError(listingTimeoutError(std::chrono::seconds(1))));
  EXPECT_FALSE(transientMusicDirectoryError(base::kErrCanceled));
}

TEST(WorkerGroupTest, RunsJobsAndWaitsForAbandonedOnes) {
  auto group = std::make_shared<WorkerGroup>();
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) group->Run([&] { ++done; });
  EXPECT_TRUE(group->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(done.load(), 50);

  // A job nobody waits for any more still finishes, and is counted until then.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The job blocks on `go`, so the 10 ms must run out first. It holds mu, cv and go by reference;
  // the WaitIdle below keeps them alive long enough.
  auto out = runWithTimeout<int>(testing::bg(), group.get(), std::chrono::milliseconds(10), [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return 1;
  });
  EXPECT_FALSE(out);
  EXPECT_EQ(group->Pending(), 1);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(group->WaitIdle(std::chrono::seconds(10)));

  EXPECT_EQ(
      runWithTimeout<int>(testing::bg(), group.get(), std::chrono::seconds(10), [] { return 7; })
          .value_or(0),
      7);
}

TEST(WorkerGroupTest, CancelledWaiterGivesUp) {
  WorkerGroup group;
  base::CancelableContext c = base::WithCancel(testing::bg());
  c.cancel();
  std::atomic<bool> ran{false};
  // The context has already ended, so the wait stops long before its 10 minutes. The job's sleep
  // keeps its result from arriving before the `ended` flag is seen.
  auto out = runWithTimeout<int>(c.ctx, &group, std::chrono::minutes(10), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran = true;
    return 1;
  });
  EXPECT_FALSE(out);
  EXPECT_TRUE(group.WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace orvane::mode::music
