/*
 * Checks the playback session registry: registration and lookup, idle and lifetime limits,
 * stopping, process life cycle, shutdown, and the caps on sessions and processes. Most tests use a
 * fixture whose registry runs on a fake clock and reports into a recorded event list, so a test
 * acts on a session and then compares its status with the events. The typical order is to register
 * a plan, look the session up, begin a process, attach a kill callback and finish or stop. The
 * process caps are tested on separate registries with a clock of their own. Some tests finish a
 * process from a second thread, which is why the event list is guarded by a mutex.
 */
#include "playback/sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "playback/testing/fake_clock.h"

namespace orvane::playback {
namespace {

using namespace std::chrono_literals;

// One call of the streamEvent callback. The kind arrives as a string_view and is copied into a
// string, so that the record can outlive the call.
struct Event {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    auto start = base::ParseRFC3339("2026-01-02T03:04:05Z");
    clock_ = std::make_unique<testing::FakeClock>(*start);
    PlaybackSessionsOptions opts;
    // The registry gets a bare pointer to the clock. clock_ is declared before sessions_, so the
    // fixture lets go of the registry first and the clock last.
    opts.clock = clock_.get();
    opts.streamEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      // Two tests call finishPlaybackProcess on a thread of their own, so events may arrive while
      // the test thread is busy elsewhere.
      std::lock_guard lk(mu_);
      events_.push_back(Event{std::string(kind), urgent, std::move(fields)});
    };
    // While a stop blocks in these tests nothing advances the fake clock, so these waits are kept
    // short.
    opts.stopWait = 200ms;
    opts.killWait = 200ms;
    opts.shutdownWait = 2s;
    // CapsLiveSessionsPerProfile counts on exactly this limit.
    // StartAttemptsAndGeneratedSessionsOfADevice registers three sessions for "kid" and so already
    // sits on it; a fourth there would be refused.
    opts.maxPerProfile = 3;
    sessions_ = PlaybackSessions::New(std::move(opts));
  }

  // A direct-play plan with the least the tests need. It leaves generated unset, which the
  // "playback_plan" event reports as false.
  static playbackPlan plan(std::string id, std::string entity = "ent1") {
    playbackPlan p;
    p.playSessionId = std::move(id);
    p.entityId = std::move(entity);
    p.fileId = "file1";
    p.mediaType = "video";
    p.playMethod = "direct_play";
    p.protocol = "http";
    p.reasons = {{"direct_profile_match", ""}};
    return p;
  }

  // Returns copies in order of arrival, so callers can index and iterate without holding the lock.
  std::vector<Event> events(std::string_view kind) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // Takes the first stop event of the session. A test that must rule out a second one counts the
  // events as well.
  std::string stopReasonOf(std::string_view session) {
    for (const auto& e : events("playback_session_stop")) {
      if (e.fields.at("session").as_string() == session) {
        return std::string(e.fields.at("reason").as_string());
      }
    }
    return "";
  }

  std::unique_ptr<testing::FakeClock> clock_;
  std::shared_ptr<PlaybackSessions> sessions_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(SessionsTest, RegistersAndFindsByEntityAndProfile) {
  // Registration returns an error that tests false on success, hence ASSERT_FALSE for the good
  // case throughout.
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("s1"), core::File{.id = "file1"}, ""));
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("s2"), core::File{.id = "file1"}, "kids"));

  // A caller without a profile matches a session of "default".
  auto s = sessions_->lookup("s1", "ent1", " ");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->profileId(), "default");
  EXPECT_EQ(s->file().id, "file1");
  EXPECT_NE(sessions_->lookup("s1", "ent1", "default"), nullptr);
  // Another entity, another profile and an unknown id all find nothing.
  EXPECT_EQ(sessions_->lookup("s1", "ent2", ""), nullptr);
  EXPECT_EQ(sessions_->lookup("s1", "ent1", "kids"), nullptr);
  EXPECT_EQ(sessions_->lookup("nope", "ent1", ""), nullptr);
  EXPECT_NE(sessions_->lookup("s2", "ent1", "kids"), nullptr);

  // The clock has not moved, so createdAt and lastActivity are equal. Comparing the whole string
  // also pins the field order and shows that stopReason, error and stderrTail are absent from a
  // fresh session.
  auto st = playbackStatus(*s);
  EXPECT_EQ(base::ToJSON(st),
            R"({"playSessionId":"s1","entityId":"ent1","profileId":"default",)"
            R"("mediaType":"video","playMethod":"direct_play","protocol":"http",)"
            R"("state":"created","createdAt":"2026-01-02T03:04:05Z",)"
            R"("lastActivity":"2026-01-02T03:04:05Z"})");

  auto planned = events("playback_plan");
  ASSERT_EQ(planned.size(), 2u);
  // Index 0 is "s1" because events are kept in the order they came. The reference points into
  // planned, which must stay alive for the checks below.
  const auto& f = planned[0].fields;
  EXPECT_FALSE(planned[0].urgent);
  EXPECT_EQ(f.at("session").as_string(), "s1");
  EXPECT_EQ(f.at("method").as_string(), "direct_play");
  EXPECT_EQ(f.at("generated").as_bool(), false);
  EXPECT_EQ(base::SerializeJson(f.at("reasons")), R"([{"code":"direct_profile_match"}])");
  EXPECT_TRUE(f.at("selection").is_object());
}

// Times from registration: both sessions are touched at 80 s, "busy" again at 169 s, and "idle"
// ends at 170 s, which is 80 + 90.
TEST_F(SessionsTest, IdleAndLifetimeLimits) {
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("idle"), {}, ""));
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("busy"), {}, ""));
  auto busy = sessions_->lookup("busy", "ent1", "");
  // These shared pointers keep the sessions readable after the registry has dropped them, as the
  // status checks below need.
  auto idle = sessions_->lookup("idle", "ent1", "");

  // A heartbeat 80 s in keeps a session past 90 s from its start.
  clock_->Advance(80s);
  sessions_->touchPlaybackSession(busy);
  sessions_->touchPlaybackSession(idle);
  clock_->Advance(10s);
  EXPECT_NE(sessions_->lookup("idle", "ent1", ""), nullptr);
  // The lookup at 90 s has not counted as activity: lastActivity still stands at the touch, 80 s
  // after the start. Were lookups to renew, "idle" would outlive the limit checked below.
  EXPECT_EQ(playbackStatus(*idle).lastActivity.Sub(playbackStatus(*idle).createdAt), 80s);

  // 90 s without renewal stop it.
  clock_->Advance(79s);
  // At 169 s the last touch is 89 s old, one second inside the limit. The next second reaches
  // exactly 90 s, and that already ends the session.
  EXPECT_NE(sessions_->lookup("idle", "ent1", ""), nullptr);
  sessions_->touchPlaybackSession(busy);
  clock_->Advance(1s);
  EXPECT_EQ(sessions_->lookup("idle", "ent1", ""), nullptr);
  EXPECT_EQ(stopReasonOf("idle"), "idle_timeout");
  EXPECT_EQ(playbackStatus(*idle).state, "stopped");
  EXPECT_EQ(playbackStatus(*idle).stopReason, "idle_timeout");
  EXPECT_TRUE(idle->context().Done());

  // A stopped session is no longer renewed.
  const auto before = playbackStatus(*idle).lastActivity;
  clock_->Advance(1s);
  sessions_->touchPlaybackSession(idle);
  EXPECT_TRUE(playbackStatus(*idle).lastActivity.Equal(before));

  // Steady activity does not outlast 12 h.
  for (int i = 0; i < 12 * 60; ++i) {
    // Steps of 60 s stay under the 90 s idle limit, so only the lifetime can end "busy". The loop
    // adds 720 × 60 s = 12 h to the 171 s already passed, so the limit is crossed before the last
    // step and the remaining touches meet a stopped session.
    clock_->Advance(60s);
    sessions_->touchPlaybackSession(busy);
  }
  EXPECT_EQ(sessions_->lookup("busy", "ent1", ""), nullptr);
  EXPECT_EQ(stopReasonOf("busy"), "lifetime_expired");
  EXPECT_EQ(sessions_->size(), 0u);
  // With both sessions gone, nothing may be left pending on the clock.
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(SessionsTest, StopRemovesOutputFolderOnce) {
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("s1"), {}, ""));
  auto s = sessions_->lookup("s1", "ent1", "");
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvane-playback-" + std::to_string(::getpid()) + "-stop");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "seg0.m4s") << "x";
  // From here the stop has to delete the folder. It holds a segment file, so removing just an
  // empty directory would not be enough.
  s->setOutputDir(dir.string());
  int cleanups = 0;
  s->setCleanup([&cleanups] { ++cleanups; });

  sessions_->stopPlaybackSession("s1", kStopClient);
  sessions_->stopPlaybackSession("s1", kStopClient);  // a second stop finds nothing
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(cleanups, 1);
  // No process was begun, yet done() must be complete when the stop returns.
  EXPECT_TRUE(s->done().Done());
  EXPECT_EQ(events("playback_session_stop").size(), 1u);
  EXPECT_EQ(stopReasonOf("s1"), "client_stop");
  EXPECT_EQ(sessions_->lookup("s1", "ent1", ""), nullptr);
}

// The exit error alone picks the final state: none gives "finished", kErrCanceled gives "stopped",
// and another error gives "failed" with its text and an urgent event.
TEST_F(SessionsTest, ProcessLifeCycle) {
  struct ProcCase {
    std::string name;
    base::Error exit;
    std::string wantState;
    bool wantUrgent;
  };
  const std::vector<ProcCase> cases = {
      {"clean exit", {}, "finished", false},
      {"failure", base::errorf("ffmpeg exited with status 1"), "failed", true},
      {"cancellation", base::kErrCanceled, "stopped", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "p-" + tc.name;
    ASSERT_FALSE(sessions_->registerPlaybackSession(plan(id), {}, ""));
    auto s = sessions_->lookup(id, "ent1", "");
    ASSERT_FALSE(sessions_->beginPlaybackProcess(s));
    s->attachProcess([] {});
    // Surrounding white space is trimmed from the tail: "  frame=1\n" is reported as "frame=1".
    s->appendStderr("  frame=1\n");
    // The counter lives for one iteration while the session stays registered, so
    // finishPlaybackProcess has to use up the cleanup before the iteration ends.
    int cleanups = 0;
    s->setCleanup([&cleanups] { ++cleanups; });
    sessions_->finishPlaybackProcess(s, tc.exit);
    auto st = playbackStatus(*s);
    EXPECT_EQ(st.state, tc.wantState);
    EXPECT_EQ(st.error, tc.wantState == "failed" ? "ffmpeg exited with status 1" : "");
    EXPECT_EQ(st.stderrTail, "frame=1");
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(s->done().Done());
    auto ends = events("playback_session_end");
    // The list grows with each case, so the event of the current one is the last. The assertion
    // guards back() against an empty vector.
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().fields.at("state").as_string(), tc.wantState);
    EXPECT_EQ(ends.back().urgent, tc.wantUrgent);
    // The session stays registered; a cancelled one is no longer renewed
    // and the idle limit removes it.
    EXPECT_NE(sessions_->lookup(id, "ent1", ""), nullptr);
  }
  // The clock stood still during the loop, so all three sessions reach the idle limit in this one
  // step.
  clock_->Advance(90s);
  EXPECT_EQ(sessions_->size(), 0u);
}

TEST_F(SessionsTest, StopWaitsForTheProcessThenKillsIt) {
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("p"), {}, ""));
  auto s = sessions_->lookup("p", "ent1", "");
  ASSERT_FALSE(sessions_->beginPlaybackProcess(s));
  // Declared outside the callback so that it can be joined after the stop. The join needs the
  // callback to have run, since a thread that was never started is not joinable.
  std::thread process;
  std::atomic<bool> killed{false};
  // The process ignores the cancellation and ends only when killed.
  s->attachProcess([&] {
    killed = true;
    // The exit is reported from another thread, apart from the kill call. Capturing s by value
    // gives that thread its own hold on the session.
    process = std::thread([&, s] { sessions_->finishPlaybackProcess(s, base::errorf("killed")); });
  });
  // Must not return before the kill callback has run, because killed is checked straight after.
  sessions_->stopPlaybackSession("p", kStopClient);
  EXPECT_TRUE(killed);
  process.join();
  EXPECT_TRUE(s->done().Done());
  // Stopped is final, whatever the process's exit error.
  EXPECT_EQ(playbackStatus(*s).state, "stopped");
  // In ProcessLifeCycle an error other than a cancellation gives "failed" with its text. Here the
  // session is already being stopped, so "killed" leaves no trace in the status.
  EXPECT_EQ(playbackStatus(*s).error, "");
}

// Covers a session with a running process ("a") and one without ("b"), under different profiles.
TEST_F(SessionsTest, ShutdownStopsEverySessionOnceAndCloses) {
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("a"), {}, ""));
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("b"), {}, "kids"));
  auto a = sessions_->lookup("a", "ent1", "");
  ASSERT_FALSE(sessions_->beginPlaybackProcess(a));
  // A well-behaved process ends when its context is cancelled.
  std::thread process([&, a] {
    // Blocks until the shutdown cancels the session's context, then reports the exit as a
    // cancellation. Without that cancellation the join below would hang.
    a->context().Wait();
    sessions_->finishPlaybackProcess(a, base::kErrCanceled);
  });
  a->attachProcess([] {});

  sessions_->stopPlaybackSessions();
  sessions_->stopPlaybackSessions();  // a second call returns at once
  process.join();
  EXPECT_TRUE(sessions_->playbackIsClosed());
  EXPECT_EQ(sessions_->size(), 0u);
  auto stops = events("playback_session_stop");
  // Two events after two calls show that the second shutdown did not stop anything again.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stopReasonOf("a"), "server_shutdown");
  EXPECT_EQ(stopReasonOf("b"), "server_shutdown");

  EXPECT_TRUE(base::Is(sessions_->registerPlaybackSession(plan("c"), {}, ""),
                       kErrPlaybackShuttingDown));
  EXPECT_EQ(sessions_->size(), 0u);
  // The session is stopped as well, but the closed registry decides the error:
  // ProcessStartAfterTheSessionEnded gets kErrCanceled from an open one.
  EXPECT_TRUE(base::Is(sessions_->beginPlaybackProcess(a), kErrPlaybackShuttingDown));
}

// A caller may still hold a session that was stopped between its lookup and the process start. The
// start must then be refused.
TEST_F(SessionsTest, ProcessStartAfterTheSessionEnded) {
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("s"), {}, ""));
  auto s = sessions_->lookup("s", "ent1", "");
  sessions_->stopPlaybackSession("s", kStopClient);
  EXPECT_TRUE(base::Is(sessions_->beginPlaybackProcess(s), base::kErrCanceled));
}

TEST_F(SessionsTest, CapsLiveSessionsPerProfile) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(sessions_->registerPlaybackSession(plan("k" + std::to_string(i)), {}, "kids"));
  }
  // The refused registration must leave nothing behind: no session to look up and no fourth
  // "playback_plan" event. The same id can be registered later, once "k0" is stopped.
  auto err = sessions_->registerPlaybackSession(plan("k3"), {}, "kids");
  EXPECT_TRUE(base::Is(err, kErrTooManyPlaybackSessions));
  EXPECT_EQ(err.message(), "too many playback sessions");
  EXPECT_EQ(sessions_->lookup("k3", "ent1", "kids"), nullptr);
  EXPECT_EQ(events("playback_plan").size(), 3u);
  // Another profile is not held back, and a stop makes room.
  EXPECT_FALSE(sessions_->registerPlaybackSession(plan("d0"), {}, ""));
  sessions_->stopPlaybackSession("k0", kStopClient);
  EXPECT_FALSE(sessions_->registerPlaybackSession(plan("k3"), {}, "kids"));
}

// A registry with a process cap (and the free space given) on a clock of
// its own.
struct CappedRegistry {
  explicit CappedRegistry(std::size_t maxProcesses,
                          std::function<std::optional<uint64_t>()> freeSpace = {}) {
    PlaybackSessionsOptions opts;
    opts.clock = &clock;
    opts.maxProcesses = maxProcesses;
    opts.freeSpace = std::move(freeSpace);
    sessions = PlaybackSessions::New(std::move(opts));
  }
  // Declared before sessions, so it is built before the constructor body takes its address and
  // destroyed after the registry pointer.
  testing::FakeClock clock{*base::ParseRFC3339("2026-01-02T03:04:05Z")};
  std::shared_ptr<PlaybackSessions> sessions;
};

// Registration is not held back by either limit; the refusal comes from beginPlaybackProcess, as
// kErrPlaybackBusy for both.
TEST(SessionsCapTest, ProcessCapAndFreeSpace) {
  struct Case {
    std::string name;
    std::size_t maxProcesses;
    std::optional<uint64_t> freeBytes;  // nullopt: unknown
    int wantStarted;                    // of three starts
  };
  // A cap of 0 means no cap. Exactly 2 GiB free is enough, one byte less refuses all three starts,
  // and an unknown amount refuses none. The shifts need uint64_t: 100 << 30 is 107,374,182,400,
  // too large for 32 bits.
  const std::vector<Case> cases = {
      {"no cap", 0, uint64_t{100} << 30, 3},
      {"a cap of two", 2, uint64_t{100} << 30, 2},
      {"under 2 GiB free", 0, (uint64_t{2} << 30) - 1, 0},
      {"exactly 2 GiB free", 1, uint64_t{2} << 30, 1},
      {"free space unknown", 0, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CappedRegistry registry(c.maxProcesses, [&c] { return c.freeBytes; });
    auto& sessions = registry.sessions;
    std::vector<std::shared_ptr<playbackSession>> started;
    for (int i = 0; i < 3; ++i) {
      playbackPlan p;
      p.playSessionId = "s" + std::to_string(i);
      p.entityId = "e";
      ASSERT_FALSE(sessions->registerPlaybackSession(p, {}, ""));
      auto s = sessions->lookup(p.playSessionId, "e", "");
      if (auto err = sessions->beginPlaybackProcess(s)) {
        EXPECT_TRUE(base::Is(err, kErrPlaybackBusy)) << err.message();
      } else {
        started.push_back(s);
      }
    }
    EXPECT_EQ(static_cast<int>(started.size()), c.wantStarted);
    EXPECT_EQ(sessions->runningProcesses(), started.size());
    // A finished process frees its place.
    if (!started.empty() && c.maxProcesses > 0) {
      // With a cap of two, "s0" and "s1" run and "s2" was refused. Once "s0" finishes, the same
      // "s2" may start, so a refusal does not end the session.
      sessions->finishPlaybackProcess(started.front(), {});
      auto last = sessions->lookup("s2", "e", "");
      EXPECT_FALSE(sessions->beginPlaybackProcess(last));
      sessions->finishPlaybackProcess(last, {});
      // The first session is already finished and must not be finished a second time by the loop
      // below.
      started.erase(started.begin());
    }
    for (auto& s : started) sessions->finishPlaybackProcess(s, {});
    EXPECT_EQ(sessions->runningProcesses(), 0u);
    sessions->stopPlaybackSessions();
  }
}

// Members are counted by user, not by profile, and the last free slot is kept for an owner who
// holds none, except when there is just one slot.
TEST(SessionsCapTest, ProcessesAreSharedBetweenUsers) {
  struct Start {
    std::string user;  // "owner" is the owner
    bool wantStarted;
  };
  struct Case {
    std::string name;
    std::size_t maxProcesses;
    std::vector<Start> starts;
  };
  // In the first case "m1" is refused a third process with two slots still free, as two of four is
  // its share. "m2" takes the third slot, but its second start would use the owner's. The owner
  // then fills the fourth and is refused a fifth. In the third case the owner already holds one,
  // so "m2" may take the last slot.
  const std::vector<Case> cases = {
      {"a member with many profiles",
       4,
       {{"m1", true}, {"m1", true}, {"m1", false}, {"m2", true}, {"m2", false}, {"owner", true},
        {"owner", false}}},
      {"the owner holds no share", 4,
       {{"owner", true}, {"owner", true}, {"owner", true}, {"owner", true}, {"m1", false}}},
      {"the owner's slot once the owner holds one", 4,
       {{"owner", true}, {"m1", true}, {"m1", true}, {"m2", true}, {"m2", false}}},
      {"one process: first come", 1, {{"m1", true}, {"owner", false}}},
      {"two processes", 2, {{"m1", true}, {"m2", false}, {"owner", true}, {"owner", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CappedRegistry registry(c.maxProcesses);
    auto& sessions = registry.sessions;
    std::vector<std::shared_ptr<playbackSession>> started;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const Start& st = c.starts[i];
      SCOPED_TRACE(i);
      playbackPlan p;
      p.playSessionId = "s" + std::to_string(i);
      p.entityId = "e";
      // Each start from a profile of its own, as a member with many profiles.
      const std::string profile = st.user + "-p" + std::to_string(i);
      // The last two arguments name the user and say whether that is the owner. Every profile here
      // is different, so a count by profile would never reach a member's share.
      ASSERT_FALSE(sessions->registerPlaybackSession(p, {}, profile, st.user, st.user == "owner"));
      auto s = sessions->lookup(p.playSessionId, "e", profile);
      ASSERT_TRUE(s);
      base::Error err = sessions->beginPlaybackProcess(s);
      EXPECT_EQ(!err, st.wantStarted) << err.message();
      if (err) {
        EXPECT_TRUE(base::Is(err, kErrPlaybackBusy)) << err.message();
      } else {
        started.push_back(s);
      }
    }
    // Finished processes give their share back.
    for (auto& s : started) sessions->finishPlaybackProcess(s, {});
    EXPECT_EQ(sessions->runningProcesses(), 0u);
    // A new session of "m1" starts in every case once the others have finished, even where "m1"
    // was refused before.
    playbackPlan again;
    again.playSessionId = "again";
    again.entityId = "e";
    ASSERT_FALSE(sessions->registerPlaybackSession(again, {}, "m1-again", "m1", false));
    auto s = sessions->lookup("again", "e", "m1-again");
    EXPECT_FALSE(sessions->beginPlaybackProcess(s));
    sessions->finishPlaybackProcess(s, {});
    sessions->stopPlaybackSessions();
  }
}

TEST_F(SessionsTest, StartAttemptsAndGeneratedSessionsOfADevice) {
  playbackPlan p = plan("g1");
  p.generated = true;
  p.deviceId = "tv";
  p.deviceProfileId = "web";
  ASSERT_FALSE(sessions_->registerPlaybackSession(p, {}, "kid"));
  p.playSessionId = "g2";
  p.deviceId = "phone";
  ASSERT_FALSE(sessions_->registerPlaybackSession(p, {}, "kid"));
  ASSERT_FALSE(sessions_->registerPlaybackSession(plan("direct"), {}, "kid"));
  // "g2" is left out for its device, and "direct" because its plan is not marked as generated.
  EXPECT_EQ(sessions_->generatedSessionsFor("ent1", "tv", "web", "kid"),
            std::vector<std::string>{"g1"});
  EXPECT_TRUE(sessions_->generatedSessionsFor("ent1", "tv", "web", "").empty());
  EXPECT_TRUE(sessions_->generatedSessionsFor("ent1", "tv", "", "kid").empty());

  // One attempt at a time; a refusal lets the next caller start anew, a
  // settled attempt stays.
  auto s = sessions_->lookup("g1", "ent1", "kid");
  bool first = false;
  // The caller that opens an attempt gets first = true and has to bring it to an end. Later
  // callers get the same attempt with first = false.
  auto a = s->startAttemptFor(&first);
  EXPECT_TRUE(first);
  EXPECT_EQ(s->startAttemptFor(&first), a);
  EXPECT_FALSE(first);
  // Refusing completes a->ready, which releases those waiting on it, and detaches the attempt, so
  // the next call opens a new one.
  s->refuseStart(a, kErrPlaybackBusy);
  EXPECT_TRUE(a->ready.ctx.Done());
  auto b = s->startAttemptFor(&first);
  EXPECT_TRUE(first);
  EXPECT_NE(b, a);
  // Settling keeps the attempt even when it carries an error: later callers receive "boom" instead
  // of starting again.
  s->settleStart(b, base::errorf("boom"));
  EXPECT_EQ(s->startAttemptFor(&first), b);
  EXPECT_FALSE(first);
  EXPECT_EQ(b->err.message(), "boom");
}

}  // namespace
}  // namespace orvane::playback
