/*
 * Tests the job registry, the media cache folder, the package work folder and the ffmpeg pattern
 * escape through their public members. The concurrent tests start callers with std::async and hold
 * the work on a Gate, a promise or the job's context, so each step happens in a known order rather
 * than after a guessed delay. They then poll the registry's counters until the callers stand where
 * the test needs them, open the gate and compare the answers. The folder tests work on real files
 * in a TempDir and check modes and contents. In most checks a base::Error that converts to false
 * means success.
 */
#include "server/play/media_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using play::ffmpegPatternEscape;
using play::MediaJobContext;
using play::MediaJobRun;
using play::MediaJobs;
using play::PackageWorkDir;
using play::prepareMediaCacheFolder;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// A gate the test opens once; work blocked on it cannot end before then.
class Gate {
 public:
  // May run once per gate: a second set_value on the same promise throws.
  void open() { open_.set_value(); }
  // Returns at once after open, so work that starts late passes straight through. Several threads
  // may wait here, which is why the future is a shared one.
  void wait() { opened_.wait(); }

 private:
  std::promise<void> open_;
  // Built from open_, so open_ has to be declared before it: members are initialised in
  // declaration order.
  std::shared_future<void> opened_ = open_.get_future().share();
};

// Waits until n callers wait for a job; a missing waiter fails the test
// (after the safety net of a wait) rather than passing it by chance.
void awaitWaiters(MediaJobs& jobs, int n) {
  // The count covers the waiting callers of every job in the registry, whatever the key. A caller
  // that runs the work on its own thread is not waiting and does not count, so n must leave it
  // out.
  EXPECT_TRUE(testing::WaitUntil([&] { return jobs.waitingForTest() >= n; }))
      << "only " << jobs.waitingForTest() << " of " << n << " callers wait for a job";
}

// Not a context error, so a caller that gets it must have received the outcome of the work rather
// than a cancellation.
const base::Error kBoom = base::Error::New("render failed");

TEST(MediaJobs, ConcurrentCallersShareOneRunAndItsOutcome) {
  MediaJobs jobs("/cache");
  const std::string key = "subtitle:k1:0";
  std::atomic<int> runs{0};
  Gate gate;
  auto work = [&](const base::Context&) {
    ++runs;
    // Keeps the job unfinished until all three callers are in. Were it to end earlier, a late
    // caller would find no job under the key and start a second run.
    gate.wait();
    return kBoom;
  };
  // On a task of its own the work leaves its first caller free to wait, so all three callers show
  // up in the waiter count below.
  const MediaJobRun how{.timeout = 30min, .background = true};
  std::vector<std::future<base::Error>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return jobs.runMediaJob(base::Context::Background(), key, "/cache/k1/x.vtt", how, work);
    }));
  }
  awaitWaiters(jobs, 3);
  gate.open();
  for (auto& c : callers) EXPECT_EQ(c.get(), kBoom);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(jobs.waitingForTest(), 0);  // the finished job is gone

  // The next caller starts afresh; other keys never join.
  int later = 0;
  // A plain int is enough here: the two calls follow one another, and each returns only after its
  // job has finished.
  auto ok = [&](const base::Context&) {
    ++later;
    return base::Error();
  };
  EXPECT_FALSE(jobs.runMediaJob(base::Context::Background(), key, "p", how, ok));
  EXPECT_FALSE(jobs.runMediaJob(base::Context::Background(), "subtitle:k2:0", "p", how, ok));
  // One run for the key used before, whose finished job must not answer again, and one for the new
  // key.
  EXPECT_EQ(later, 2);
}

TEST(MediaJobs, AJobGoesOnWhileACallerWaitsAndEndsWhenTheLastLeaves) {
  struct Case {
    const char* name;
    bool background;
  };
  for (const Case& c : {Case{"on its own task", true}, Case{"inside the request", false}}) {
    SCOPED_TRACE(c.name);
    MediaJobs jobs("/cache");
    const std::string key = "subtitle:k:0";
    // Hands the job's context to the test thread. It can be set only once, which holds because
    // only the starter passes this work.
    std::promise<base::Context> started;
    auto work = [&](const base::Context& jobCtx) {
      started.set_value(jobCtx);
      jobCtx.Wait();
      return jobCtx.Err();
    };
    base::CancelableContext starter = base::WithCancel(base::Context::Background());
    base::CancelableContext joiner = base::WithCancel(base::Context::Background());
    const MediaJobRun how{.timeout = 30min, .background = c.background};
    auto first =
        std::async(std::launch::async, [&] { return jobs.runMediaJob(starter.ctx, key, "p", how, work); });
    // The joiner may come only once the job runs. Otherwise it could register first, and its own
    // work would answer with kBoom.
    const base::Context jobCtx = started.get_future().get();
    auto second = std::async(std::launch::async, [&] {
      return jobs.runMediaJob(joiner.ctx, key, "p", how, [](const base::Context&) { return kBoom; });
    });
    // On its own task the job has two waiting callers. Inside the request the starter's thread is
    // busy with the work, so only the joiner counts.
    awaitWaiters(jobs, c.background ? 2 : 1);
    // The starter leaves; the joiner still waits, so the job goes on.
    starter.cancel();
    if (c.background) {
      // The starter gets its own context's error while the job still runs. In the other case its
      // thread cannot return before the work does, so the test only sees to it that its context
      // has ended.
      EXPECT_TRUE(first.get().Is(base::kErrCanceled));
    } else {
      while (!starter.ctx.Done()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(jobCtx.Done());
    // The last caller leaves: the job's context ends.
    joiner.cancel();
    // The joiner passed work that answers kBoom, so a cancellation here also shows that this work
    // did not run in place of a join.
    EXPECT_TRUE(second.get().Is(base::kErrCanceled));
    // Checked without a wait: the job must already be cancelled by the time its last caller has
    // its answer.
    EXPECT_TRUE(jobCtx.Done());
    if (!c.background) {
      // The work returns only now that the job's context has ended, which frees the starter's
      // thread.
      EXPECT_TRUE(first.get().Is(base::kErrCanceled));
    }
  }
}

TEST(MediaJobs, ACallerAfterTheLastLeftStartsAFreshJobThatTheOldOneLeavesAlone) {
  MediaJobs jobs("/cache");
  const std::string key = "trickplay:k:0";
  // The first job runs inside its caller and, once cancelled, takes its
  // time to end (an ffmpeg slow to go): it stays registered meanwhile.
  Gate windDown;
  std::promise<base::Context> started;
  base::CancelableContext leaver = base::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&] {
    // The only caller is also the thread that does the work, so its leaving has to be noticed
    // while that thread is still inside the work.
    return jobs.runMediaJob(leaver.ctx, key, "p", {.timeout = 30min, .background = false},
                            [&](const base::Context& jobCtx) {
                              started.set_value(jobCtx);
                              jobCtx.Wait();
                              // Holds the cancelled job in its winding down, so its registry entry
                              // is still there when the next caller arrives under the same key.
                              windDown.wait();
                              return jobCtx.Err();
                            });
  });
  const base::Context oldJob = started.get_future().get();
  leaver.cancel();
  oldJob.Wait();  // its last caller left: cancelled

  // A caller that comes now gets a run of its own, not the cancellation.
  Gate fresh;
  std::promise<void> freshStarted;
  std::atomic<int> freshRuns{0};
  auto freshWork = [&](const base::Context&) {
    // Only the first run sets the promise, as a second set_value would throw. An unwanted second
    // run is then reported by the count at the end.
    if (++freshRuns == 1) freshStarted.set_value();
    fresh.wait();
    return base::Error();
  };
  const MediaJobRun how{.timeout = 30min, .background = true};
  auto second = std::async(std::launch::async, [&] {
    return jobs.runMediaJob(base::Context::Background(), key, "p", how, freshWork);
  });
  // Bounded so that a join of the old job fails the test instead of
  // hanging it.
  EXPECT_EQ(freshStarted.get_future().wait_for(testing::kPatience), std::future_status::ready)
      << "the fresh job never started";

  // The old job ends; the fresh job keeps its place, so a later caller
  // joins it.
  windDown.open();
  // Once this call has returned, the old job has done its clean-up in the registry. Only then does
  // a third caller show whether the fresh job's entry survived it.
  EXPECT_TRUE(first.get().Is(base::kErrCanceled));
  std::atomic<bool> thirdRan{false};
  auto third = std::async(std::launch::async, [&] {
    return jobs.runMediaJob(base::Context::Background(), key, "p", how,
                            [&](const base::Context&) {
                              thirdRan = true;
                              return kBoom;
                            });
  });
  // Ends on either outcome: two waiters mean the third caller joined, while a third caller that
  // ran its own work returns kBoom at once. The checks after the gate tell the two apart.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return jobs.waitingForTest() >= 2 || third.wait_for(0s) == std::future_status::ready;
  })) << "the third caller neither joined the fresh job nor returned";
  fresh.open();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(thirdRan);
  EXPECT_EQ(freshRuns.load(), 1);
}

TEST(MediaJobs, WorkRunsInTheSlotsAndTheRestWaitsInLine) {
  MediaJobs jobs("/cache", 2);
  // Guards running, most and runs, which the jobs change from several threads.
  std::mutex mu;
  int running = 0, most = 0, runs = 0;
  Gate gate;
  auto work = [&](const base::Context&) {
    {
      std::lock_guard lock(mu);
      // Counted and compared under one lock, so most is the exact peak: with one job running, the
      // next raises running to 2 and most to 2.
      most = std::max(most, ++running);
      ++runs;
    }
    // Waits without the mutex; held here, it would keep a second job from being counted and the
    // test from reading running.
    gate.wait();
    std::lock_guard lock(mu);
    --running;
    return base::Error();
  };
  std::vector<std::future<base::Error>> callers;
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      // Each key differs, so nothing joins. Jobs 0, 2 and 4 get a task of their own and 1, 3 and 5
      // run in their callers, so the bound is checked across both kinds.
      return jobs.runMediaJob(base::Context::Background(), "trickplay:" + std::to_string(i) + ":0",
                              "p", {.timeout = 30min, .background = i % 2 == 0}, work);
    }));
  }
  awaitWaiters(jobs, 3);  // the three on their own tasks; the rest run in their callers
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return running >= 2;
  })) << "two jobs never ran at once";
  // The four other jobs have reached the wait for a slot, where they would
  // have started were there no bound.
  ASSERT_TRUE(testing::WaitUntil([&] { return jobs.inLineForTest() == 4; }))
      << jobs.inLineForTest() << " of 4 jobs wait in line for a slot";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 2);
  }
  gate.open();
  for (auto& c : callers) EXPECT_FALSE(c.get());
  EXPECT_EQ(runs, 6);
  // Covers the time after the gate opened too, when the four queued jobs take over the freed
  // slots.
  EXPECT_EQ(most, 2);
}

TEST(MediaJobs, AQueuedJobWhoseCallerLeftNeverRuns) {
  MediaJobs jobs("/cache", 1);
  Gate gate;
  std::promise<void> started;
  auto busy = std::async(std::launch::async, [&] {
    // The empty braces take the defaults of MediaJobRun: 30 minutes, on a task of its own.
    return jobs.runMediaJob(base::Context::Background(), "subtitle:busy:0", "p", {},
                            [&](const base::Context&) {
                              started.set_value();
                              gate.wait();
                              return base::Error();
                            });
  });
  // The busy job must hold the single slot before the other one is registered, or that one could
  // take the slot and run.
  started.get_future().wait();
  std::atomic<bool> ran{false};
  base::CancelableContext caller = base::WithCancel(base::Context::Background());
  auto queued = std::async(std::launch::async, [&] {
    return jobs.runMediaJob(caller.ctx, "subtitle:queued:0", "p", {}, [&](const base::Context&) {
      ran = true;
      return base::Error();
    });
  });
  awaitWaiters(jobs, 2);
  caller.cancel();
  // The caller is answered while the slot is still taken: leaving does not depend on the job
  // getting its turn.
  EXPECT_TRUE(queued.get().Is(base::kErrCanceled));
  // Frees the slot, so a queued job that had outlived its caller would now run and set ran.
  gate.open();
  EXPECT_FALSE(busy.get());
  jobs.stopMediaJobs();  // waits for every job's task, the queued one's included
  EXPECT_FALSE(ran);
}

TEST(MediaJobs, AJobInsideTheRequestEndsWithItsParentAndItsTimeOut) {
  MediaJobs jobs("/cache");
  struct Case {
    const char* name;
    bool parentEnded;
    base::Duration timeout;
    base::Error want;
  };
  const Case cases[] = {
      {"parent ended", true, 5min, base::kErrCanceled},
      {"timed out", false, 1ns, base::kErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CancelableContext request = base::WithCancel(base::Context::Background());
    if (c.parentEnded) request.cancel();
    std::thread::id ranOn;
    // The caller's own context never ends, so the error can only come from the job: through its
    // parent in the first case, through its time-out in the second.
    base::Error err = jobs.runMediaJob(
        base::Context::Background(), "trickplay:k:0", "p",
        {.parent = request.ctx, .timeout = c.timeout, .background = false},
        [&](const base::Context& jobCtx) {
          ranOn = std::this_thread::get_id();
          jobCtx.Wait();
          return jobCtx.Err();
        });
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    // ranOn starts as the id of no thread, so this also shows that the work ran, even in the case
    // where the parent had ended before the call.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
}

TEST(MediaJobs, ShutdownCancelsRunningJobsAndRefusesNewOnes) {
  MediaJobs jobs("/cache");
  std::promise<void> started;
  auto running = std::async(std::launch::async, [&] {
    return jobs.runMediaJob(base::Context::Background(), "subtitle:a:0", "p",
                            {.timeout = 30min, .background = true},
                            [&](const base::Context& jobCtx) {
                              started.set_value();
                              jobCtx.Wait();
                              return jobCtx.Err();
                            });
  });
  started.get_future().wait();
  jobs.stopMediaJobs();
  // This caller's context never ends, so the cancellation is the job's own outcome, brought about
  // by the stop.
  EXPECT_TRUE(running.get().Is(base::kErrCanceled));

  bool ran = false;
  base::Error err = jobs.runMediaJob(base::Context::Background(), "subtitle:b:0", "p", {},
                                     [&](const base::Context&) {
                                       ran = true;
                                       return base::Error();
                                     });
  EXPECT_TRUE(err.Is(base::kErrCanceled));
  EXPECT_FALSE(ran);
  {
    // mediaJobContextLocked requires this lock. The block gives it back before the next
    // stopMediaJobs, which needs the same mutex.
    std::unique_lock lock = jobs.lockRegistry();
    auto made = jobs.mediaJobContextLocked(lock, std::nullopt, 1min);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), base::kErrCanceled);
  }
  // Created after the first stop, so it records only what the second one logs.
  LogCapture log;
  jobs.stopMediaJobs();  // only waits again: nothing runs
  EXPECT_TRUE(log.lines().empty());
}

TEST(MediaJobs, EachReleaseCountsOnceAndALateJobIsLogged) {
  MediaJobs jobs("/cache");
  // The second context stays unreleased on purpose, so the stop runs into its bound; the default
  // would cost the test 15 seconds.
  jobs.setShutdownWaitForTest(20ms);
  MediaJobContext first, second;
  {
    std::unique_lock lock = jobs.lockRegistry();
    // Contexts taken directly, with no job or thread behind them, so nothing but the test releases
    // them.
    auto a = jobs.mediaJobContextLocked(lock, std::nullopt, 1min);
    auto b = jobs.mediaJobContextLocked(lock, std::nullopt, 1min);
    ASSERT_TRUE(a && b);
    first = *a;
    second = *b;
  }
  first.release();
  // Two contexts are counted. If both of these calls counted, the total would go from 2 to 0 and
  // the stop below would return without its log line.
  first.release();  // a second run must not count the other job out
  EXPECT_TRUE(first.ctx.Done());
  EXPECT_FALSE(second.ctx.Done());

  LogCapture log;
  jobs.stopMediaJobs();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"media job shutdown timed out"});
  EXPECT_TRUE(second.ctx.Done());  // the shutdown reached it
  // A release may come after the stop has given up waiting, as it does for a job that ends late.
  second.release();
}

TEST(MediaJobs, PackageDirOfAKey) {
  MediaJobs jobs("/var/cache/hls-cache");
  const std::pair<const char*, const char*> cases[] = {
      {"ab12", "/var/cache/hls-cache/ab/ab12"},
      {"a", "/var/cache/hls-cache/a/a"},
      {"ab", "/var/cache/hls-cache/ab/ab"},
      {"abc", "/var/cache/hls-cache/ab/abc"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(jobs.mediaPackageDir(key), want) << key;
}

TEST(MediaJobs, PatternEscapeDoublesPercentSigns) {
  // The lone "%" of the folder name is doubled like the one in "%d", since the whole path is read
  // as a pattern.
  EXPECT_EQ(ffmpegPatternEscape("/c/50%/a%d.jpg"), "/c/50%%/a%%d.jpg");
  EXPECT_EQ(ffmpegPatternEscape("/c/plain.jpg"), "/c/plain.jpg");
}

int modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700
  // fails on any of these as well. When stat fails the mode reads as 0.
  return st.st_mode & 07777;
}

TEST(MediaCacheFolder, GivenFolderIsPrivateAndLosesItsPlaybackFolders) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "hls-cache";
  auto made = prepareMediaCacheFolder(dir.string(), tmp.path().string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->dir, dir.string());
  EXPECT_TRUE(made->persistent);
  EXPECT_EQ(modeOf(dir), 0700);
  // Only the cache folder itself is closed to others; the missing parent made on the way is not.
  EXPECT_EQ(modeOf(dir.parent_path()), 0755);

  // A later start: an opened-up folder is made private again, session
  // folders go (with their contents), packages stay.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Nested and with a file inside, so the clean-up has to remove whole trees: a plain rmdir fails
  // on a folder that is not empty.
  fs::create_directories(dir / "playback-s1" / "v0");
  std::ofstream(dir / "playback-s1" / "v0" / "seg.ts") << "x";
  fs::create_directories(dir / "ab" / "ab12");
  std::ofstream(dir / "ab" / "ab12" / "subtitle.vtt") << "WEBVTT\n";
  made = prepareMediaCacheFolder(dir.string(), tmp.path().string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_FALSE(fs::exists(dir / "playback-s1"));
  EXPECT_TRUE(fs::exists(dir / "ab" / "ab12" / "subtitle.vtt"));
}

TEST(MediaCacheFolder, RefusedFolders) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a-file";
  std::ofstream(file) << "x";
  const fs::path foreign = tmp.path() / "foreign";
  fs::create_directories(foreign);
  // Giving a folder away takes root's rights, so the case of another owner is added only when this
  // succeeded.
  const bool canChown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    const char* name;
    std::string dir, tempDir, wantPart;
  };
  std::vector<Case> cases = {
      {"a file", file.string(), tmp.path().string(), "not a folder"},
      {"no temporary folder", "", (tmp.path() / "missing").string(), "mkdtemp"},
  };
  if (canChown) cases.push_back({"another user's", foreign.string(), "", "owned by another user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = prepareMediaCacheFolder(c.dir, c.tempDir);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message().starts_with("media cache: ")) << made.error().message();
    EXPECT_NE(made.error().message().find(c.wantPart), std::string::npos)
        << made.error().message();
  }
  if (canChown) {
    // The owner must be checked before the mode is set: this case runs as root, whose chmod would
    // succeed and leave 0700.
    EXPECT_EQ(modeOf(foreign), 0755);  // left as it was
  }
}

TEST(MediaCacheFolder, TemporaryFolderIsMadeFresh) {
  TempDir tmp;
  auto a = prepareMediaCacheFolder("", tmp.path().string());
  auto b = prepareMediaCacheFolder("", tmp.path().string());
  ASSERT_TRUE(a && b);
  // Same parent both times: mkdtemp fills in the X's with a name not yet taken, so two servers
  // sharing a temporary folder stay apart.
  EXPECT_NE(a->dir, b->dir);
  EXPECT_FALSE(a->persistent);
  EXPECT_TRUE(fs::path(a->dir).filename().string().starts_with("quorvex-media-"));
  EXPECT_EQ(modeOf(a->dir), 0700);
}

TEST(PackageWorkDir, PublishesWholeFilesAndLeavesNoWorkFolder) {
  TempDir tmp;
  MediaJobs jobs(tmp.path().string());
  // Gives cd/cd34ef under the temporary folder. Neither level exists yet, so make has to create
  // both.
  const fs::path pkg = jobs.mediaPackageDir("cd34ef");
  {
    auto work = PackageWorkDir::make(pkg.string());
    ASSERT_TRUE(work) << work.error().message();
    EXPECT_EQ(modeOf(pkg), 0700);
    EXPECT_EQ(modeOf(pkg.parent_path()), 0700);
    // The work folder lies inside the package, so publishing stays a rename within one folder
    // tree, the condition for it to be atomic.
    EXPECT_EQ(fs::path(work->path()).parent_path(), pkg);
    EXPECT_EQ(modeOf(work->path()), 0700);
    std::ofstream(work->file("out.vtt")) << "WEBVTT\n";
    // Never published, so it must go with the work folder when work leaves the block.
    std::ofstream(work->file("ffmpeg.log")) << "left over";
    EXPECT_FALSE(work->publish("out.vtt", "subtitle.vtt"));
    // An error is expected: there is no such file to rename, and the listing below shows that no
    // target appears either.
    EXPECT_TRUE(work->publish("missing.vtt", "other.vtt"));
  }
  // Only the published file remains in the package.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(pkg)) names.push_back(e.path().filename());
  // The exact list rules out a leftover work folder, the log and a target from the failed publish
  // all at once.
  EXPECT_EQ(names, std::vector<std::string>{"subtitle.vtt"});

  // A package path that cannot be made.
  std::ofstream(tmp.path() / "blocker") << "x";
  // A regular file stands where a parent folder is needed. This fails for root too, which a folder
  // without write permission would not.
  EXPECT_FALSE(PackageWorkDir::make((tmp.path() / "blocker" / "pkg").string()));
}

}  // namespace
}  // namespace orvane::server
