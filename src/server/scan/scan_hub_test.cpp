/*
 * Drives ScanHub with scripted run functions and checks the frames it publishes together with its
 * snapshots and counts. In most tests a Published sink goes into the hub's constructor and records
 * the frames from whichever thread publishes them. A Gate holds a run open at a known point so
 * that the test can queue, stop or inspect, while quick() makes runs that end at once. Tests wait
 * on promises or on recorded frames before they assert, since runs proceed on the hub's own
 * thread. The last test needs no hub and checks only the record built from a scan key.
 */
#include "server/scan/scan_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "server/testing/wait_until.h"

namespace orvane::server {

using scan::initialScanProgress;
using scan::ScanHub;
using scan::scanKey;
using scan::ScanProgressFunc;
using scan::ScanPublishFunc;
using scan::ScanRunFunc;

namespace {

using namespace std::chrono_literals;

// What the hub published, frame by frame.
struct Frame {
  std::string topic;
  std::string libraryId;
  std::string phase;
  // Stays empty when the published record carries no such key, as does message.
  std::string folderUri;
  std::string message;
  int64_t found = 0;
};

// Must outlive the hub that was given func(), because the closure keeps a bare this pointer. The
// tests declare it before the hub, so the hub is destroyed first and has joined its run thread by
// then.
class Published {
 public:
  ScanPublishFunc func() {
    return [this](std::string_view topic, const base::JsonValue& data) {
      const auto& o = data.as_object();
      Frame f{std::string(topic), std::string(o.at("libraryId").as_string()),
              std::string(o.at("phase").as_string())};
      if (o.contains("folderUri")) f.folderUri = std::string(o.at("folderUri").as_string());
      if (o.contains("message")) f.message = std::string(o.at("message").as_string());
      f.found = o.at("found").as_int64();
      // Frames arrive from run threads as well as from the test's own calls into the hub, so the
      // list is changed only under the lock.
      std::lock_guard lk(mu_);
      frames_.push_back(f);
      cv_.notify_all();
    };
  }
  // Returns a copy, so callers can loop over it while the hub goes on publishing.
  std::vector<Frame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Waits until a frame of library with phase arrives (false after 60 s).
  bool waitFor(const std::string& library, const std::string& phase) {
    // The whole history is searched, so a frame that came before the call counts too. For a
    // library that runs twice, a phase already seen in the first run satisfies the wait at once.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] {
      for (const auto& f : frames_) {
        if (f.libraryId == library && f.phase == phase) return true;
      }
      return false;
    });
  }
  std::vector<std::string> phasesOf(const std::string& library) {
    std::vector<std::string> out;
    // Goes through frames(), which takes the lock itself; holding mu_ here as well would lock a
    // non-recursive mutex twice.
    for (const auto& f : frames()) {
      if (f.libraryId == library) out.push_back(f.phase);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// A run that reports, then waits until released or cancelled; returns
// result (or the context's error when cancelled and failOnCancel).
struct Gate {
  // A promise can be set only once, so one Gate serves one run.
  std::promise<void> started;
  std::promise<void> release;
  // Initialised from release, so it must be declared after it.
  std::shared_future<void> released = release.get_future().share();

  ScanRunFunc run(base::Error result = {}, bool failOnCancel = true) {
    return [this, result, failOnCancel](const base::Context& ctx, const ScanProgressFunc& progress) {
      core::ScanProgress p;
      p.phase = "walk";
      p.found = 3;
      p.folderTotal = 1;
      p.folderIndex = 1;
      p.folderUri = "file:///music";
      // Reported before started is set: once a test has waited on started, the walk frame has been
      // handed to the hub.
      progress(p);
      started.set_value();
      // Polls every 5 ms because a future and a context cannot be waited on together. Release is
      // tested first, so a run both released and cancelled returns result.
      while (released.wait_for(5ms) != std::future_status::ready) {
        if (ctx.Done()) return failOnCancel ? ctx.Err() : base::Error();
      }
      return result;
    };
  }
};

// Ignores its context, so it returns result even when cancelled.
ScanRunFunc quick(base::Error result = {}) {
  return [result](const base::Context&, const ScanProgressFunc&) { return result; };
}

TEST(ScanHubTest, RunsOneAtATimeInRequestOrderAndDropsDuplicateKeys) {
  Published pub;
  ScanHub hub(pub.func());
  std::mutex mu;
  std::vector<std::string> finished;
  std::promise<void> allDone;
  hub.setOnFinish([&] {
    std::lock_guard lk(mu);
    finished.push_back("run");
    // Equality makes the promise be set exactly once, at the third run: A, B and C. The duplicates
    // must not add a run.
    if (finished.size() == 3) allDone.set_value();
  });
  Gate a;
  hub.startKeyMode("A", "A", "music", a.run());
  a.started.get_future().wait();
  // A still holds the only slot, so B and C wait.
  hub.startKeyMode("B", "B", " movies ", quick());
  hub.startKeyMode("C", "C", "tv", quick());
  // Duplicates of the running key and of a waiting key: no entry, no frame.
  const auto before = pub.frames().size();
  hub.startKeyMode("A", "A", "music", quick());
  hub.startKeyMode("B", "B", "movies", quick());
  EXPECT_EQ(pub.frames().size(), before);
  // One running (A) plus two waiting (B and C) makes 3; the modes below come from the running one
  // alone.
  EXPECT_EQ(hub.activeCount(), 3);
  EXPECT_EQ(hub.activeModes(), std::vector<std::string>{"music"});
  EXPECT_EQ(pub.phasesOf("B"), std::vector<std::string>{"queued"});

  a.release.set_value();
  ASSERT_EQ(allDone.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(pub.waitFor("C", "done"));
  // Finished runs: A first, then B and C in the order they were asked.
  std::vector<std::string> doneOrder;
  for (const auto& f : pub.frames()) {
    if (f.phase == "done") doneOrder.push_back(f.libraryId);
    EXPECT_EQ(f.topic, "scan");
  }
  EXPECT_EQ(doneOrder, (std::vector<std::string>{"A", "B", "C"}));
  // The walk frame of A keeps its counters; the final one too.
  EXPECT_EQ(pub.phasesOf("A"), (std::vector<std::string>{"walk", "done"}));
  auto snap = hub.snapshot();
  EXPECT_EQ(snap["A"].phase, "done");
  EXPECT_EQ(snap["A"].found, 3);
  EXPECT_FALSE(hub.active());
  EXPECT_EQ(hub.activeCount(), 0);
}

// Cancellation alone does not make a run "canceled": a run that was cancelled but returned no
// error still ends as "done".
TEST(ScanHubTest, FinalPhaseFollowsTheRunFunctionsResult) {
  struct Case {
    std::string name;
    base::Error result;
    bool cancel;
    bool failOnCancel;
    std::string phase;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"success", {}, false, true, "done", ""},
      {"error", base::Error::New("disk on fire"), false, true, "error", "disk on fire"},
      {"cancelled with an error", {}, true, true, "canceled", ""},
      {"cancelled but returned no error", {}, true, false, "done", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Published pub;
    ScanHub hub(pub.func());
    Gate g;
    hub.startKeyMode("L", "L", "music", g.run(tc.result, tc.failOnCancel));
    g.started.get_future().wait();
    if (tc.cancel) {
      hub.Stop("L");
    } else {
      g.release.set_value();
    }
    ASSERT_TRUE(pub.waitFor("L", tc.phase));
    auto last = pub.frames().back();
    EXPECT_EQ(last.phase, tc.phase);
    // An empty expected message means it is not compared.
    if (!tc.message.empty()) EXPECT_EQ(last.message, tc.message);
    // The other cases have already released their gate above, and setting the promise a second
    // time would throw.
    if (!tc.cancel) continue;
    g.release.set_value();
  }
}

// The import's error sits on the library's record, published when it
// changes, kept through a later run's records and its end, and gone once
// cleared; a library without a record gets one for it.
TEST(ScanHubTest, TheImportErrorStaysOnTheRecordUntilCleared) {
  Published pub;
  ScanHub hub(pub.func());
  // Tells a library without a record apart from one whose error is empty.
  auto error = [&](const std::string& library) {
    auto snap = hub.snapshot();
    return snap.contains(library) ? snap.at(library).error : std::string("(no record)");
  };
  hub.startKeyMode("L", "L", "music", quick());
  ASSERT_TRUE(pub.waitFor("L", "done"));
  const std::size_t frames = pub.frames().size();

  hub.setImportError("L", "Import paused: database or disk is full");
  hub.setImportError("L", "Import paused: database or disk is full");  // unchanged: not published
  // Two calls with the same text add one frame.
  EXPECT_EQ(pub.frames().size(), frames + 1);
  EXPECT_EQ(hub.snapshot().at("L").phase, "done");
  EXPECT_EQ(error("L"), "Import paused: database or disk is full");

  Gate g;
  hub.startKeyMode("L", "L", "music", g.run());
  g.started.get_future().wait();
  // The gate's walk record has no error of its own, yet the stored one survives the merge.
  EXPECT_EQ(error("L"), "Import paused: database or disk is full");
  g.release.set_value();
  // Waiting for a "done" frame would return at once here, because the first run already left one.
  ASSERT_TRUE(testing::WaitUntil([&] { return !hub.active(); }));
  EXPECT_EQ(error("L"), "Import paused: database or disk is full");

  hub.setImportError("L", "");
  EXPECT_EQ(error("L"), "");
  EXPECT_EQ(pub.frames().back().libraryId, "L");

  EXPECT_EQ(error("M"), "(no record)");
  hub.setImportError("M", "");  // nothing to clear: no record is made
  EXPECT_EQ(error("M"), "(no record)");
  hub.setImportError("M", "Import paused: disk I/O error");
  EXPECT_EQ(error("M"), "Import paused: disk I/O error");
}

TEST(ScanHubTest, ProgressReportsAreMergedAndTheEndIsTheHubsToReport) {
  Published pub;
  ScanHub hub(pub.func());
  std::promise<void> reported;
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  hub.startKeyMode("L", "L", "music",
                   [&](const base::Context&, const ScanProgressFunc& progress) {
                     core::ScanProgress p;
                     // The hub puts the run's own library in its place; the check over all frames
                     // below expects "L".
                     p.libraryId = "someone else";
                     p.phase = "walk";
                     p.found = 10;
                     p.processed = 4;
                     p.folderUri = "file:///a";
                     p.folderIndex = 2;
                     p.folderTotal = 3;
                     progress(p);
                     // Only a phase and a message: the counters stay.
                     core::ScanProgress phaseOnly;
                     phaseOnly.phase = "metadata";
                     phaseOnly.message = "reading tags";
                     progress(phaseOnly);
                     // A reporter's own "done" is shown as "finalizing".
                     core::ScanProgress done;
                     done.phase = "done";
                     progress(done);
                     // Set after the third report, and the run then blocks on go, so the snapshot
                     // cannot change while it is checked.
                     reported.set_value();
                     goFuture.wait();
                     return base::Error();
                   });
  reported.get_future().wait();
  auto snap = hub.snapshot();
  EXPECT_EQ(snap["L"].phase, "finalizing");
  EXPECT_EQ(snap["L"].found, 10);
  EXPECT_EQ(snap["L"].processed, 4);
  EXPECT_EQ(snap["L"].folderUri, "file:///a");
  EXPECT_EQ(snap["L"].folderIndex, 2);
  go.set_value();
  ASSERT_TRUE(pub.waitFor("L", "done"));
  EXPECT_EQ(pub.phasesOf("L"),
            (std::vector<std::string>{"walk", "metadata", "finalizing", "done"}));
  for (const auto& f : pub.frames()) EXPECT_EQ(f.libraryId, "L");
  EXPECT_EQ(pub.frames()[1].message, "reading tags");
  // The second report left found at 0, which the merge takes as not given, so 10 from the first
  // report remains.
  EXPECT_EQ(pub.frames()[1].found, 10);
}

TEST(ScanHubTest, StopCancelsOneLibrarysRunAndWaitingRequestsOnly) {
  Published pub;
  ScanHub hub(pub.func());
  // Nothing active: nothing happens.
  hub.Stop("nobody");
  EXPECT_TRUE(pub.frames().empty());

  Gate a;
  // Differs from the plain key "A", so the later whole-library request is not dropped as a
  // duplicate. Stop goes by library ID and reaches both.
  const std::string folderKey = scanKey("A", "file:///music/new");
  hub.startKeyMode(folderKey, "A", "music", a.run());
  a.started.get_future().wait();
  // A whole-library scan of A (another key) and B's scan wait.
  hub.startKeyMode("A", "A", "music", quick());
  hub.startKeyMode("B", "B", "movies", quick());
  EXPECT_EQ(hub.activeCount(), 3);
  // Stop(A) cancels A's folder run and drops A's waiting scan; B still runs.
  hub.Stop("A");
  ASSERT_TRUE(pub.waitFor("A", "canceled"));
  ASSERT_TRUE(pub.waitFor("B", "done"));
  int aDone = 0;
  for (const auto& f : pub.frames()) {
    if (f.libraryId == "A" && f.phase == "done") ++aDone;
  }
  // Conclusive because B was queued behind A's waiting scan: had that scan been kept, it would
  // have finished as "done" before B.
  EXPECT_EQ(aDone, 0);
  a.release.set_value();
}

TEST(ScanHubTest, StoppingOnlyWaitingRequestsPublishesCanceled) {
  Published pub;
  ScanHub hub(pub.func());
  Gate other;
  hub.startKeyMode("X", "X", "music", other.run());
  other.started.get_future().wait();
  hub.startKeyMode(scanKey("A", "file:///a/b"), "A", "music", quick());
  // The queued record of a folder scan names its folder.
  auto queued = pub.frames().back();
  EXPECT_EQ(queued.phase, "queued");
  EXPECT_EQ(queued.folderUri, "file:///a/b");
  EXPECT_EQ(queued.message, "Partial scan: file:///a/b");
  hub.Stop("A");
  // Read without waiting: Stop publishes the dropped request's frame before it returns, and X's
  // gated run reports nothing in between.
  EXPECT_EQ(pub.frames().back().libraryId, "A");
  EXPECT_EQ(pub.frames().back().phase, "canceled");
  EXPECT_EQ(hub.activeCount(), 1);
  // StopAll drops waiting requests without frames and cancels the run.
  hub.startKeyMode("B", "B", "movies", quick());
  // Taken after B's "queued" frame, so the loop below sees only what StopAll caused.
  const auto before = pub.frames().size();
  hub.StopAll();
  ASSERT_TRUE(pub.waitFor("X", "canceled"));
  // B's record changes to "canceled" although no frame announces it.
  EXPECT_EQ(hub.snapshot()["B"].phase, "canceled");
  for (std::size_t i = before; i < pub.frames().size(); ++i) {
    EXPECT_EQ(pub.frames()[i].libraryId, "X");
  }
  other.release.set_value();
}

TEST(ScanHubTest, InitialProgressOfKeys) {
  struct Case {
    std::string key;
    std::string folderUri;
    std::string message;
  };
  // The last key's NUL is appended as a character, because a string built from a plain literal
  // would end at the first NUL.
  const std::vector<Case> cases = {
      {"lib", "", ""},
      {scanKey("lib", "file:///x"), "file:///x", "Partial scan: file:///x"},
      {std::string("lib") + '\0', "", ""},  // nothing after the separator
  };
  for (const auto& tc : cases) {
    auto p = initialScanProgress(tc.key, "lib", "walk");
    EXPECT_EQ(p.libraryId, "lib");
    EXPECT_EQ(p.phase, "walk");
    EXPECT_EQ(p.folderUri, tc.folderUri);
    EXPECT_EQ(p.message, tc.message);
  }
}

}  // namespace
}  // namespace orvane::server
