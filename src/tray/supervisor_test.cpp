/*
 * Drives the supervisor through launches, health checks, restarts, quarantine and stops over fake
 * processes, network, system and clock, so no real server runs and no real time has to pass for a
 * throttle or a grace. A test fills in the rig's configuration and answers, calls make and then
 * Start, and from there steers the supervisor by ending fake processes, answering probes and
 * advancing the clock. The supervisor's threads report back through the rig's log, state and probe
 * lists, which share one mutex and one condition variable. Before moving the clock, tests usually
 * wait until a supervisor thread is waiting for a given time; otherwise the advance could come
 * before that wait begins. Checks that something did not happen mostly follow a join or a later
 * event that settles the matter.
 */
#include "tray/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tray/testutil.h"

namespace orvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::FakeLauncher;
using testutil::FakeNetwork;
using testutil::FakeProcess;
using testutil::FakeSystem;
using testutil::TempDir;

// A supervisor over fakes: the installed executable in app/, the data folder
// data/, a clock that stands still, health probes answered by `answer` (or,
// with manualProbes, one by one by the test), and the log and every reported
// state recorded.
class SupervisorRig {
 public:
  // Sets up the normal case: the installed file exists and answers its version question with
  // 1.0.0. Tests change cfg afterwards, but before make, which hands the supervisor its own copy.
  SupervisorRig() {
    installed = dir / "app/orvaned.exe";
    testutil::WriteFile(installed);
    data = dir / "data";
    cfg.SidecarPath = installed;
    cfg.DataDir = data;
    cfg.HealthTries = 3;
    // Called from the supervisor's threads as well as from the test's own, hence the lock. The
    // notification wakes waitForLog.
    cfg.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
      cv.notify_all();
    };
    versions[installed] = "1.0.0";
  }

  // A health poller may still be blocked in probe waiting for a manual answer. Turning manual mode
  // off wakes it with a failed probe; without that, joining the supervisor's threads in the reset
  // below would hang.
  ~SupervisorRig() {
    {
      std::lock_guard lock(mu);
      manualProbes = false;
      cv.notify_all();
    }
    // The lock must be released by now, because threads that are still finishing record log lines
    // and states under mu. Resetting here also ends them while all the members they use are alive.
    sup.reset();
  }

  // Wires the fakes into a new supervisor. cfg and verifier are copied here, so later changes to
  // them have no effect, while the launcher, system, clock and network are shared and can still be
  // changed by a running test.
  Supervisor& make() {
    SupervisorOps ops;
    ops.probeHealth = [this](const Endpoint& e) { return probe(e); };
    // Stands in for running the executable with its version question. The path must match a key of
    // versions exactly; an unknown path fails as a program that exits with status 1 would.
    ops.probeVersion = [this](const std::string& path) -> Result<std::string> {
      std::lock_guard lock(mu);
      auto it = versions.find(path);
      if (it == versions.end()) return Error::New("exit status 1");
      return it->second;
    };
    // The port choice runs the real PickFreePort over the fake network, so its error texts reach
    // the state line in the launch failure tests.
    ops.pickFreePort = [this](const std::string& host) { return PickFreePort(net, host); };
    ops.verifyPayload = verifier;
    ops.launcher = &launcher;
    sup = std::make_unique<Supervisor>(cfg, ops, sys, clock);
    // Registering the function reports the current state at once, so every recorded list begins
    // with "State: stopped" before Start is called.
    sup->SetOnStateChange([this](const State& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
      cv.notify_all();
    });
    return *sup;
  }

  // Runs in the supervisor's health poller. The probe is recorded and announced before it is
  // answered, so waitForProbes can return while the answer is still open. The answer function is
  // called with mu held and must not use rig methods that lock it.
  bool probe(const Endpoint& e) {
    std::unique_lock lock(mu);
    probes.push_back(e);
    cv.notify_all();
    if (manualProbes) {
      // Waiting releases mu, so the test can go on reading the lists and queue an answer. An empty
      // queue after the wait means the rig is being torn down.
      cv.wait(lock, [&] { return !manualAnswers.empty() || !manualProbes; });
      if (manualAnswers.empty()) return false;
      bool a = manualAnswers.front();
      manualAnswers.pop_front();
      return a;
    }
    return answer ? answer(e) : false;
  }
  // Answers are queued and used up in order, one per probe, so an answer given before its probe
  // arrives is not lost.
  void answerProbe(bool healthy) {
    std::lock_guard lock(mu);
    manualAnswers.push_back(healthy);
    cv.notify_all();
  }
  // Counts all probes since the rig was made, across restarts, so probes that have already
  // happened count too.
  bool waitForProbes(size_t n) {
    std::unique_lock lock(mu);
    return testutil::WaitFor(lock, cv, [&] { return probes.size() >= n; });
  }
  // Compares whole lines and searches everything logged so far, so it does not matter whether the
  // line came before or after the call.
  bool waitForLog(const std::string& line) {
    std::unique_lock lock(mu);
    return testutil::WaitFor(
        lock, cv, [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
  }
  // Looks once and does not wait. To prove that a line is absent, call it after the threads that
  // could write the line have been joined or are known to be done.
  bool hasLogPrefix(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Waits until the reported states include one whose line is text.
  bool waitForState(const std::string& text) {
    // Searches the history rather than the current state, so a short-lived state such as a failure
    // followed by an instant restart is still found.
    std::unique_lock lock(mu);
    return testutil::WaitFor(lock, cv, [&] {
      for (const auto& s : states) {
        if (s.MenuText() == text) return true;
      }
      return false;
    });
  }
  std::vector<std::string> stateLines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : states) out.push_back(s.MenuText());
    return out;
  }
  // Puts a copy where the supervisor looks for staged ones: stage("2.0.0") creates
  // bin/orvaned-2.0.0.exe in the data folder and makes it report the version in its name. The
  // absolute path matters because it is also the key under which the version is looked up.
  std::string stage(const std::string& version) {
    std::string path = fs::absolute(data + "/bin/orvaned-" + version + ".exe").string();
    testutil::WriteFile(path);
    std::lock_guard lock(mu);
    versions[path] = version;
    return path;
  }
  // Accepts the nonce only as the last environment entry and otherwise returns an empty string, so
  // a comparison with an expected nonce also checks its position.
  static std::string nonceOf(const Command& c) {
    const std::string key = "QUORVEX_HEALTH_NONCE=";
    if (c.env.empty() || c.env.back().rfind(key, 0) != 0) return "";
    return c.env.back().substr(key.size());
  }
  static bool hasEnv(const Command& c, const std::string& prefix) {
    for (const auto& e : c.env) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Declared first and so destroyed last, after the supervisor and the fakes that may use files in
  // it.
  TempDir dir;
  std::string installed, data;
  SupervisorConfig cfg;
  FakeClock clock;
  FakeLauncher launcher;
  FakeNetwork net;
  FakeSystem sys;
  PayloadVerifier verifier;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;                // guarded by mu
  std::vector<State> states;                    // guarded by mu
  std::vector<Endpoint> probes;                 // guarded by mu
  std::map<std::string, std::string> versions;  // guarded by mu
  std::function<bool(const Endpoint&)> answer;  // set before make()
  bool manualProbes = false;                    // guarded by mu
  std::deque<bool> manualAnswers;               // guarded by mu

  std::unique_ptr<Supervisor> sup;  // last: destroyed first
};

bool alwaysHealthy(const Endpoint&) { return true; }

TEST(SupervisorTest, LaunchesProvesHealthAndCopiesTheOutput) {
  SupervisorRig r;
  // The inherited nonce is spelled in lower case to show that names are compared without regard to
  // case when the old entry is dropped.
  r.sys.env = {"PATH=/bin", "quorvex_health_nonce=inherited"};
  r.answer = alwaysHealthy;
  r.make().Start();
  ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));

  ASSERT_EQ(r.launcher.launches(), 1u);
  Command c = r.launcher.commands()[0];
  const std::string db = (fs::path(r.data) / "library.db").string();
  const std::string plugins = (fs::path(r.data) / "plugins").string();
  EXPECT_EQ(c.path, r.installed);
  EXPECT_EQ(c.args,
            (std::vector<std::string>{"-addr", "127.0.0.1:41000", "-db", db, "-plugins", plugins}));
  EXPECT_EQ(c.workDir, r.dir / "app");
  EXPECT_TRUE(fs::is_directory(plugins));
  const std::string nonce = SupervisorRig::nonceOf(c);
  EXPECT_EQ(nonce, "000102030405060708090a0b0c0d0e0f");
  // Comparing the whole list shows that the inherited nonce was removed rather than merely
  // followed by a second one, and that other variables pass through.
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/bin", "QUORVEX_HEALTH_NONCE=" + nonce}));
  {
    // The block releases mu before stateLines and waitForLog, which lock it themselves; std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(r.mu);
    ASSERT_EQ(r.probes.size(), 1u);
    EXPECT_EQ(r.probes[0].host, "127.0.0.1");
    EXPECT_EQ(r.probes[0].port, 41000);
    EXPECT_EQ(r.probes[0].nonce, nonce);
  }
  EXPECT_EQ(r.stateLines(), (std::vector<std::string>{"State: stopped", "State: starting",
                                                      "State: running on 127.0.0.1:41000"}));
  EXPECT_TRUE(r.waitForLog("orvaned.exe spawned from " + r.installed +
                           " (pid 1001) on 127.0.0.1:41000, db " + db));
  EXPECT_TRUE(r.waitForLog("orvaned.exe healthy after 1 probe(s)"));

  // Starting again while a process is current does nothing.
  r.sup->Start();
  // Start launches in the caller's thread, so a second launch would already be counted here and no
  // waiting is needed.
  EXPECT_EQ(r.launcher.launches(), 1u);

  auto p = r.launcher.waitForProcess(1);
  // A line split over two writes must come out whole: "wor" and "ld" become "world". The carriage
  // return before a line feed is dropped, and the two empty lines at the end are not logged.
  p->write(ServerProcess::Stream::kStdout, "hello\r\nwor");
  p->write(ServerProcess::Stream::kStdout, "ld\n\n\r\n");
  p->write(ServerProcess::Stream::kStderr, "no newline at the end");
  EXPECT_TRUE(r.waitForLog("[orvaned] hello"));
  EXPECT_TRUE(r.waitForLog("[orvaned] world"));
  // Ending the process ends its pipes, and that is what brings out the last stderr text, which has
  // no line feed.
  r.sup->StopSync();
  EXPECT_TRUE(r.waitForLog("[orvaned] no newline at the end"));
  EXPECT_EQ(p->interrupts, 1);
  EXPECT_FALSE(r.hasLogPrefix("[orvaned] \r"));
  // Held to the end of the test. The lock is declared after the rig and so released before the
  // rig's destructor takes the same mutex.
  std::lock_guard lock(r.mu);
  EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "[orvaned] "), 0);
}

// A line over 1 MiB ends the copying of that pipe, but the pipe is still
// read to its end so that the server never blocks on it; a read failure ends
// the copying too.
TEST(SupervisorTest, OverlongLinesAndReadFailures) {
  SupervisorRig r;
  r.answer = alwaysHealthy;
  r.make().Start();
  auto p = r.launcher.waitForProcess(1);
  // The limit is 1 << 20 = 1048576 bytes, and this run of x is one byte longer. It has no line
  // feed, so the "after" written next still belongs to the same overlong line.
  p->write(ServerProcess::Stream::kStderr, "short\n" + std::string((1 << 20) + 1, 'x'));
  p->write(ServerProcess::Stream::kStderr, "after\n");
  ASSERT_TRUE(r.waitForLog("[orvaned] log read: line longer than 1048576 bytes"));
  // These lines are short enough to be logged, so their absence below shows that copying has ended
  // for this pipe, not that they were too long.
  p->write(ServerProcess::Stream::kStderr, std::string(100000, 'y') + "\nmore\n");
  EXPECT_TRUE(p->waitUntilRead(ServerProcess::Stream::kStderr));
  // The two pipes are copied independently: stdout still delivers lines after stderr has given up.
  p->write(ServerProcess::Stream::kStdout, "last line\n");
  ASSERT_TRUE(r.waitForLog("[orvaned] last line"));
  p->failReads(Error::New("read |0: broken pipe"));
  EXPECT_TRUE(r.waitForLog("[orvaned] log read: read |0: broken pipe"));
  // Joins the copying threads, so the checks for missing lines below are final.
  r.sup.reset();
  EXPECT_TRUE(r.hasLogPrefix("[orvaned] short"));
  EXPECT_TRUE(r.hasLogPrefix("[orvaned] last line"));
  EXPECT_FALSE(r.hasLogPrefix("[orvaned] after"));
  EXPECT_FALSE(r.hasLogPrefix("[orvaned] more"));
  EXPECT_FALSE(r.hasLogPrefix("[orvaned] y"));
}

TEST(SupervisorTest, AnIPv6HostIsBracketedInTheListenAddress) {
  SupervisorRig r;
  r.cfg.Host = "::1";
  // The probe gets the bare host. Brackets belong only to the joined host and port, where they
  // keep the address's colons apart from the one before the port.
  r.answer = [](const Endpoint& e) { return e.host == "::1"; };
  r.make().Start();
  ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
  EXPECT_EQ(r.net.listens, std::vector<std::string>{"::1"});
  EXPECT_EQ(r.launcher.commands()[0].args[1], "[::1]:41000");
}

// The restart throttle counts from the launch: a crash after 3 s waits 7 s
// more, one after a minute restarts at once.
TEST(SupervisorTest, RestartDelayIsTheThrottleMinusTheUptime) {
  struct Case {
    std::chrono::seconds uptime;
    const char* wantLog;
    std::chrono::seconds wantWait;
  } cases[] = {
      {3s, "orvaned.exe exited (status 2); restarting in 7.0s", 7s},
      {9s, "orvaned.exe exited (status 2); restarting in 1.0s", 1s},
      {60s, "orvaned.exe exited (status 2); restarting in 0.0s", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLog);
    SupervisorRig r;
    r.answer = alwaysHealthy;
    r.make().Start();
    // The clock stands still until advanced, so this is exactly the launch time even though it is
    // read after Start.
    const auto t0 = r.clock.now();
    auto p = r.launcher.waitForProcess(1);
    ASSERT_TRUE(r.waitForLog("orvaned.exe healthy after 1 probe(s)"));
    // The clock moves before the process exits, so the supervisor sees exactly this uptime. For 3
    // s the remaining wait is 10 - 3 = 7 s.
    r.clock.advance(c.uptime);
    p->exit(2);
    ASSERT_TRUE(r.waitForLog(c.wantLog));
    EXPECT_TRUE(r.waitForState("State: failed - server exited (status 2); restarting"));
    if (c.wantWait > 0s) {
      // Both waiting cases end at the same moment, since 3 + 7 and 9 + 1 are both 10 s after the
      // launch. Once the waiter is seen, the launch count shows that the restart is being held
      // back.
      ASSERT_TRUE(r.clock.waitForWaiter(t0 + 10s));
      EXPECT_EQ(r.launcher.launches(), 1u);
      r.clock.advance(c.wantWait);
    }
    ASSERT_TRUE(r.launcher.waitForLaunches(2));
    auto second = r.launcher.commands()[1];
    EXPECT_EQ(second.path, r.installed);
    // A restart picks a new port and a new nonce instead of reusing those of the dead process.
    EXPECT_EQ(second.args[1], "127.0.0.1:41001");
    EXPECT_NE(SupervisorRig::nonceOf(second), SupervisorRig::nonceOf(r.launcher.commands()[0]));
    EXPECT_TRUE(r.waitForState("State: running on 127.0.0.1:41001"));
  }
}

TEST(SupervisorTest, AnExitWaitErrorIsLogged) {
  SupervisorRig r;
  r.answer = alwaysHealthy;
  r.make().Start();
  auto p = r.launcher.waitForProcess(1);
  // A minute is past the throttle, so the expected line shows no delay.
  r.clock.advance(60s);
  p->exit(-1, Error::New("wait: no child processes"));
  EXPECT_TRUE(r.waitForLog(
      "orvaned.exe exited (status -1, err wait: no child processes); restarting in 0.0s"));
}

// A launch failure shows in the state line and stays until Restart.
TEST(SupervisorTest, LaunchFailuresStayUntilRestart) {
  struct Case {
    const char* name;
    std::function<void(SupervisorRig&)> setup;
    std::string want;
    // Separates failures found while preparing the launch from those the launcher itself returns,
    // which still count as one launch request.
    bool launched;  // the launcher was asked
  };
  const std::string missing = "/nonexistent/orvaned.exe";
  Case cases[] = {
      {"empty path", [](SupervisorRig& r) { r.cfg.SidecarPath = ""; }, "orvaned.exe path is empty",
       false},
      {"missing executable", [&](SupervisorRig& r) { r.cfg.SidecarPath = missing; },
       "orvaned.exe not found beside tray: stat " + missing + ": No such file or directory", false},
      {"data folder under a file",
       [](SupervisorRig& r) {
         testutil::WriteFile(r.dir / "file");
         r.cfg.DataDir = r.dir / "file";
       },
       "data directory: mkdir " + (fs::path("FILE") / "plugins").string() + ": Not a directory",
       false},
      {"no verifier", [](SupervisorRig& r) { r.cfg.RequireAuthenticode = true; },
       "Authenticode verification is unavailable", false},
      {"untrusted",
       [](SupervisorRig& r) {
         r.cfg.RequireAuthenticode = true;
         r.verifier = [](const std::string&) -> Result<std::shared_ptr<void>> {
           return Error::New("Authenticode trust failed for orvaned.exe: untrusted root");
         };
       },
       "refusing untrusted orvaned.exe: Authenticode trust failed for orvaned.exe: untrusted root",
       false},
      {"no free port",
       [](SupervisorRig& r) {
         r.net.listenError = Error::New("listen tcp 127.0.0.1:0: bind: boom");
       },
       "free port: listen tcp 127.0.0.1:0: bind: boom", false},
      {"port 0", [](SupervisorRig& r) { r.net.fixedPort = 0; },
       "free port: unexpected listener address \"127.0.0.1:0\"", false},
      {"stdout pipe",
       [](SupervisorRig& r) {
         r.launcher.failure = {LaunchFailure::Stage::kStdoutPipe, Error::New("too many files")};
       },
       "stdout pipe: too many files", true},
      {"stderr pipe",
       [](SupervisorRig& r) {
         r.launcher.failure = {LaunchFailure::Stage::kStderrPipe, Error::New("too many files")};
       },
       "stderr pipe: too many files", true},
      {"start",
       [](SupervisorRig& r) {
         r.launcher.failure = {LaunchFailure::Stage::kStart, Error::New("access denied")};
       },
       "failed to launch orvaned.exe: access denied", true},
      {"containment",
       [](SupervisorRig& r) {
         r.launcher.failure = {LaunchFailure::Stage::kContain,
                               Error::New("assign sidecar to Job Object: access denied")};
       },
       "failed to contain orvaned.exe process tree: assign sidecar to Job Object: access denied",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig r;
    r.answer = alwaysHealthy;
    c.setup(r);
    std::string want = c.want;
    // The temporary folder is known only once the rig exists, so the table holds the word FILE and
    // the real path replaces it here. The other rows do not contain it in capitals and stay
    // unchanged.
    if (auto at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, r.dir / "file");
    r.make().Start();
    // Start has already failed when it returns, because the launch runs in this thread, so the
    // state can be read without waiting.
    EXPECT_EQ(r.sup->state().MenuText(), "State: failed - " + want);
    // A launch that fails goes straight from stopped to failed; "starting" is not reported for it.
    EXPECT_EQ(r.stateLines(),
              (std::vector<std::string>{"State: stopped", "State: failed - " + want}));
    EXPECT_EQ(r.launcher.launches(), c.launched ? 1u : 0u);
    // No timer waits for a retry.
    r.clock.advance(60s);
    // The 60 s are well past the 10 s throttle, so a retry timer would have come due.
    EXPECT_EQ(r.launcher.launches(), c.launched ? 1u : 0u);
  }
}

TEST(SupervisorTest, RestartAfterALaunchFailureStartsAgain) {
  SupervisorRig r;
  r.answer = alwaysHealthy;
  r.net.listenError = Error::New("listen tcp 127.0.0.1:0: bind: boom");
  r.make().Start();
  EXPECT_EQ(r.sup->state().MenuText(),
            "State: failed - free port: listen tcp 127.0.0.1:0: bind: boom");
  {
    // The supervisor already exists and uses the fake network, so the change is made under the
    // network's own mutex.
    std::lock_guard lock(r.net.mu_);
    r.net.listenError = Error();
  }
  // No process is current after the failure, so Stop calls its continuation at once and Start runs
  // in this thread.
  r.sup->Restart();
  EXPECT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
  // The first attempt failed at the port, before the launcher was asked, so the count is 1 and not
  // 2.
  EXPECT_EQ(r.launcher.launches(), 1u);
}

// A stop while the poller waits for a probe's answer or pauses between
// probes voids it: its later success or failure changes nothing.
TEST(SupervisorTest, AStopVoidsTheHealthPoller) {
  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy);
    SupervisorRig r;
    // With a single try the one open probe decides everything: if the stop did not void it, true
    // would report running and false would report a failed health check.
    r.cfg.HealthTries = 1;
    r.manualProbes = true;
    r.make().Start();
    ASSERT_TRUE(r.waitForProbes(1));
    auto p = r.launcher.waitForProcess(1);
    r.sup->StopSync();
    EXPECT_TRUE(p->exited());
    // The answer arrives after StopSync has returned, so the poller wakes up to find its process
    // already stopped.
    r.answerProbe(healthy);
    r.sup.reset();  // joins the poller
    EXPECT_EQ(r.stateLines(),
              (std::vector<std::string>{"State: stopped", "State: starting", "State: stopped",
                                        "State: stopped"}));  // the last one the destructor's
    EXPECT_FALSE(r.hasLogPrefix("orvaned.exe healthy"));
    EXPECT_FALSE(r.hasLogPrefix("installed orvaned.exe failed health"));
    EXPECT_EQ(r.launcher.launches(), 1u);
  }
}

TEST(SupervisorTest, AStopEndsTheHealthPollersPause) {
  SupervisorRig r;
  r.make().Start();  // every probe fails
  // HealthInterval was left at 0 and so became 500 ms. The first probe fails at the current time,
  // which puts the end of the pause half a second later.
  const auto pauseEnd = r.clock.now() + 500ms;
  ASSERT_TRUE(r.clock.waitForWaiter(pauseEnd));
  r.sup->Stop(nullptr);
  // The clock has not moved, so the waiter can disappear only because the stop woke it.
  EXPECT_TRUE(r.clock.waitForNoWaiter(pauseEnd));
  r.sup.reset();
  EXPECT_EQ(r.stateLines(),
            (std::vector<std::string>{"State: stopped", "State: starting", "State: stopped",
                                      "State: stopped"}));  // the last one the destructor's
}

// An installed server that never answers is stopped and, through its exit,
// restarted after the throttle.
TEST(SupervisorTest, AnUnhealthyInstalledServerIsRestartedAfterTheThrottle) {
  SupervisorRig r;
  // Gives a fixed timeline: probes at 0 and 500 ms, the verdict at 1000 ms, and the restart at 10
  // s after the launch.
  r.cfg.HealthTries = 2;
  r.make().Start();
  const auto t0 = r.clock.now();
  ASSERT_TRUE(r.clock.waitForWaiter(t0 + 500ms));
  r.clock.advance(500ms);
  // The second pause is counted from the second probe. Waiting for it before the next advance
  // ensures that the probe ran at 500 ms and not later.
  ASSERT_TRUE(r.clock.waitForWaiter(t0 + 1000ms));
  EXPECT_EQ(r.sup->state().MenuText(), "State: starting");
  r.clock.advance(500ms);  // the pause after the last probe ends too
  ASSERT_TRUE(r.waitForState("State: failed - server never became healthy on port 41000"));
  EXPECT_TRUE(r.waitForLog(
      "installed orvaned.exe failed health on port 41000; stopping unhealthy process before "
      "restart"));
  // The process was launched at t0 and ended 1 s later, so 9 s of the throttle remain. The failed
  // health check does not launch anything itself; the exit it causes does.
  EXPECT_TRUE(r.waitForLog("orvaned.exe exited (status 0); restarting in 9.0s"));
  EXPECT_EQ(r.launcher.waitForProcess(1)->interrupts, 1);
  ASSERT_TRUE(r.clock.waitForWaiter(t0 + 10s));
  EXPECT_EQ(r.launcher.launches(), 1u);
  r.clock.advance(9s);
  ASSERT_TRUE(r.launcher.waitForLaunches(2));
  EXPECT_EQ(r.launcher.commands()[1].path, r.installed);
  EXPECT_EQ(r.launcher.commands()[1].args[1], "127.0.0.1:41001");
}

// A staged copy that never answers is quarantined and the installed
// executable is started at once, without the staged tool paths.
TEST(SupervisorTest, AnUnhealthyStagedCopyIsQuarantined) {
  SupervisorRig r;
  testutil::WriteFile(r.dir / "app/ffmpeg.exe");
  const std::string staged = r.stage("2.0.0");
  r.cfg.HealthTries = 1;
  // Tells the two launches apart by port: the staged copy gets 41000 and stays silent, and the
  // installed server gets 41001 and answers.
  r.answer = [](const Endpoint& e) { return e.port != 41000; };
  r.make().Start();
  auto first = r.launcher.commands()[0];
  EXPECT_EQ(first.path, staged);
  EXPECT_EQ(first.workDir, fs::path(staged).parent_path().string());
  // A staged copy runs in its own folder, so it is told where to find the tool that lies beside
  // the installed executable.
  EXPECT_TRUE(SupervisorRig::hasEnv(
      first, "QUORVEX_FFMPEG=" + (fs::path(r.dir / "app") / "ffmpeg.exe").string()));
  EXPECT_TRUE(r.waitForLog("using staged orvaned.exe 2.0.0 (fixed payload is 1.0.0)"));
  ASSERT_TRUE(r.clock.waitForWaiter(r.clock.now() + 500ms));
  r.clock.advance(500ms);
  ASSERT_TRUE(r.waitForState(
      "State: failed - staged payload orvaned-2.0.0.exe never became healthy; reverting to "
      "installed orvaned.exe"));
  EXPECT_TRUE(r.waitForLog(
      "staged payload orvaned-2.0.0.exe failed health on port 41000; stopping and reverting to "
      "installed orvaned.exe"));
  EXPECT_TRUE(r.waitForLog("quarantined staged payload " + staged + " with marker " + staged +
                           ".quarantined"));
  EXPECT_EQ(testutil::ReadFile(staged + ".quarantined"), "health check failed on port 41000\n");
  // The clock has not moved since the health verdict, so the fallback starts without waiting for
  // the throttle, although only 500 ms have passed since the first launch.
  ASSERT_TRUE(r.launcher.waitForLaunches(2));
  auto second = r.launcher.commands()[1];
  EXPECT_EQ(second.path, r.installed);
  EXPECT_FALSE(SupervisorRig::hasEnv(second, "QUORVEX_FFMPEG="));
  EXPECT_TRUE(r.waitForState("State: running on 127.0.0.1:41001"));
}

// How a staged copy's exit is judged.
TEST(SupervisorTest, AStagedCopysExitIsJudged) {
  struct Case {
    const char* name;
    bool healthy;
    std::chrono::seconds uptime;
    const char* reason;  // "" when not judged
    const char* wantLog;
  } cases[] = {
      {"before becoming healthy", false, 1s, "exited before becoming healthy (status 3)",
       "orvaned.exe exited (status 3); restarting in 0.0s; staged payload quarantined, using "
       "installed orvaned.exe"},
      {"inside the throttle window", true, 2s, "crash-looped inside 10s restart window (status 3)",
       "orvaned.exe exited (status 3); restarting in 0.0s; staged payload quarantined, using "
       "installed orvaned.exe"},
      {"after the throttle window", true, 60s, "",
       "orvaned.exe exited (status 3); restarting in 0.0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig r;
    const std::string staged = r.stage("2.0.0");
    const bool healthy = c.healthy;
    r.answer = [healthy](const Endpoint&) { return healthy; };
    // Enough tries that the poller does not reach its own verdict during the test; what is judged
    // here is the exit.
    r.cfg.HealthTries = 40;
    r.make().Start();
    auto p = r.launcher.waitForProcess(1);
    if (c.healthy) {
      ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
    } else {
      // Makes sure that the health check has begun and its failed probe is on record before the
      // process exits.
      ASSERT_TRUE(r.waitForProbes(1));
    }
    r.clock.advance(c.uptime);
    p->exit(3);
    ASSERT_TRUE(r.waitForLog(c.wantLog));
    // All three cases relaunch without a further clock advance: the first two because falling back
    // skips the throttle, the third because 60 s of uptime have used it up.
    ASSERT_TRUE(r.launcher.waitForLaunches(2));
    if (*c.reason != 0) {
      EXPECT_TRUE(r.waitForState(
          "State: failed - staged payload orvaned-2.0.0.exe failed; reverting to installed "
          "orvaned.exe"));
      EXPECT_EQ(testutil::ReadFile(staged + ".quarantined"), std::string(c.reason) + "\n");
      EXPECT_EQ(r.launcher.commands()[1].path, r.installed);
    } else {
      EXPECT_TRUE(r.waitForState("State: failed - server exited (status 3); restarting"));
      EXPECT_FALSE(fs::exists(staged + ".quarantined"));
      // An exit after the window counts as an ordinary crash, so the same staged copy is started
      // again.
      EXPECT_EQ(r.launcher.commands()[1].path, staged);
    }
  }
}

// A rejected best copy stays rejected for the run even when its marker is
// gone, and the next best is not tried in its place.
TEST(SupervisorTest, ARejectedBestCopyIsNotReplacedByTheNext) {
  SupervisorRig r;
  const std::string best = r.stage("2.0.0");
  r.stage("1.5.0");
  r.answer = [](const Endpoint& e) { return e.port != 41000; };
  r.make().Start();
  EXPECT_EQ(r.launcher.commands()[0].path, best);
  auto p1 = r.launcher.waitForProcess(1);
  ASSERT_TRUE(r.waitForProbes(1));
  // The copy exits while its probes are still failing, which rejects it and sets its marker.
  p1->exit(3);
  ASSERT_TRUE(r.launcher.waitForLaunches(2));
  EXPECT_EQ(r.launcher.commands()[1].path, r.installed);
  ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41001"));
  // With the marker gone, only the supervisor's own memory of the rejection can keep the copy from
  // being started.
  fs::remove(best + ".quarantined");

  // The installed server proved healthy, so staged copies are considered
  // again at the next launch; the best one is still the rejected one.
  r.clock.advance(60s);
  // Status 0 is restarted like any other exit, because nobody asked the server to stop.
  r.launcher.waitForProcess(2)->exit(0);
  ASSERT_TRUE(r.launcher.waitForLaunches(3));
  EXPECT_EQ(r.launcher.commands()[2].path, r.installed);
  std::lock_guard lock(r.mu);
  // The line is logged when the copy is chosen, before its rejection is looked up. It therefore
  // appears at the first and third launches but not at the second, which went straight to the
  // installed executable.
  EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(),
                       "using staged orvaned.exe 2.0.0 (fixed payload is 1.0.0)"),
            2);
}

// A copy whose -version answer differs from its name is not started.
TEST(SupervisorTest, ACopyReportingAnotherVersionIsNotUsed) {
  SupervisorRig r;
  const std::string staged = r.stage("2.0.0");
  r.versions[staged] = "2.0.1";
  r.answer = alwaysHealthy;
  r.make().Start();
  EXPECT_EQ(r.launcher.commands()[0].path, r.installed);
  EXPECT_TRUE(r.waitForLog(
      "staged payload orvaned-2.0.0.exe reports version \"2.0.1\"; using fixed 1.0.0"));
  // A wrong version answer only passes the copy over; it leaves no marker.
  EXPECT_FALSE(fs::exists(staged + ".quarantined"));
}

TEST(SupervisorTest, StopKillsTheTreeAfterTheGrace) {
  struct Case {
    const char* name;
    bool interruptFails, closeFails, killFails;
    std::vector<std::string> wantLogs;
  } cases[] = {
      {"ignores the break", false, false, false, {"orvaned.exe did not stop within 6.0s; killing"}},
      {"the break cannot be sent",
       true,
       false,
       false,
       {"graceful stop signal failed: GenerateConsoleCtrlEvent: access denied",
        "orvaned.exe did not stop within 6.0s; killing"}},
      {"the tree cannot be killed",
       false,
       true,
       true,
       {"orvaned.exe did not stop within 6.0s; killing",
        "orvaned.exe process tree kill failed: close job: invalid handle; kill: access denied",
        "orvaned.exe kill did not report exit before timeout"}},
      {"the job fails, the kill works",
       false,
       true,
       false,
       {"orvaned.exe did not stop within 6.0s; killing",
        "orvaned.exe process tree kill failed: close job: invalid handle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig r;
    r.answer = alwaysHealthy;
    r.make().Start();
    auto p = r.launcher.waitForProcess(1);
    ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
    p->ignoreInterrupt = true;
    if (c.interruptFails) p->interruptError = Error::New("GenerateConsoleCtrlEvent: access denied");
    if (c.closeFails) p->closeError = Error::New("close job: invalid handle");
    if (c.killFails) p->killError = Error::New("kill: access denied");
    const auto t0 = r.clock.now();
    // StopSync blocks until the process has ended or the supervisor gives up, so it needs its own
    // thread while this one moves the clock.
    std::thread stopper([&] { r.sup->StopSync(); });
    ASSERT_TRUE(r.clock.waitForWaiter(t0 + 6s));
    // The state changes as soon as the stop begins, while the process is still running out its 6 s
    // grace.
    EXPECT_EQ(r.sup->state().MenuText(), "State: stopped");
    EXPECT_FALSE(p->exited());
    r.clock.advance(6s);
    // Closing the containment or killing the process is enough to end it. Only when both fail does
    // the supervisor wait another 2 s for an exit, until 8 s after the stop began.
    if (c.closeFails && c.killFails) {
      ASSERT_TRUE(r.clock.waitForWaiter(t0 + 8s));
      r.clock.advance(2s);
    }
    stopper.join();
    {
      std::lock_guard lock(r.mu);
      std::vector<std::string> stops;
      for (const auto& l : r.logs) {
        if (l.find("stop") != std::string::npos || l.find("kill") != std::string::npos) {
          stops.push_back(l);
        }
      }
      // Comparing the filtered list as a whole checks the order of the messages and that no other
      // line about stopping or killing was logged.
      EXPECT_EQ(stops, c.wantLogs);
    }
    EXPECT_EQ(p->containmentCloses.load() >= 1, true);
    // The direct kill is a second resort, used only when closing the containment failed.
    EXPECT_EQ(p->kills.load(), c.closeFails ? 1 : 0);
    // In the row where both ways fail the process is still alive, and the destructor could not
    // join the thread waiting for its exit.
    p->exit(-1);  // what no kill managed
  }
}

// Restart stops the old server before the new one starts on a new port
// with a new nonce.
TEST(SupervisorTest, RestartStopsBeforeItStarts) {
  SupervisorRig r;
  r.answer = alwaysHealthy;
  r.make().Start();
  auto p1 = r.launcher.waitForProcess(1);
  ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
  bool oldExitedFirst = false;
  // Set after the first launch, so it sees only the second one and records whether the old process
  // was gone at that moment.
  r.launcher.onLaunch = [&](const Command&) { oldExitedFirst = p1->exited(); };
  r.sup->Restart();
  ASSERT_TRUE(r.launcher.waitForLaunches(2));
  ASSERT_TRUE(r.waitForState("State: running on 127.0.0.1:41001"));
  EXPECT_TRUE(oldExitedFirst);
  EXPECT_EQ(p1->interrupts, 1);
  auto cmds = r.launcher.commands();
  EXPECT_NE(SupervisorRig::nonceOf(cmds[0]), SupervisorRig::nonceOf(cmds[1]));
  // The old server's exit does not show up as a failure, because it was asked for: "stopped" is
  // followed directly by "starting".
  EXPECT_EQ(r.stateLines(),
            (std::vector<std::string>{"State: stopped", "State: starting",
                                      "State: running on 127.0.0.1:41000", "State: stopped",
                                      "State: starting", "State: running on 127.0.0.1:41001"}));
}

// A stop that arrives while the process is being created: the new process is
// ended and never becomes current.
TEST(SupervisorTest, AStopDuringTheLaunchEndsTheNewProcess) {
  SupervisorRig r;
  r.answer = alwaysHealthy;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inLaunch = false, release = false;
  // Holds the launcher in the middle of creating the process, which keeps Start from returning
  // until the test sets release.
  r.launcher.onLaunch = [&](const Command&) {
    std::unique_lock lock(gateMu);
    inLaunch = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return release; });
  };
  r.make();
  std::thread starter([&] { r.sup->Start(); });
  {
    std::unique_lock lock(gateMu);
    // Ensures that the stop below arrives during the launch and not before it.
    ASSERT_TRUE(gateCv.wait_for(lock, testutil::kPatience, [&] { return inLaunch; }));
  }
  bool thenCalled = false;
  r.sup->Stop([&] { thenCalled = true; });
  EXPECT_TRUE(thenCalled);  // no process yet: at once
  {
    std::lock_guard lock(gateMu);
    release = true;
    gateCv.notify_all();
  }
  // Start itself ends the process it has just created once it notices the stop, so everything can
  // be checked right after the join.
  starter.join();
  auto p = r.launcher.waitForProcess(1);
  EXPECT_TRUE(p->exited());
  EXPECT_EQ(p->containmentCloses, 1);
  EXPECT_EQ(r.sup->state().MenuText(), "State: stopped");
  EXPECT_FALSE(r.hasLogPrefix("orvaned.exe spawned"));
}

// The verifier's pin holds the checked file until the process exists.
TEST(SupervisorTest, TheSignaturePinLastsUntilTheProcessIsCreated) {
  SupervisorRig r;
  r.cfg.RequireAuthenticode = true;
  r.answer = alwaysHealthy;
  // A weak pointer watches the pin without prolonging its life. If the verifier were never asked
  // about the installed file, it would stay empty and the check at the launch would fail.
  std::weak_ptr<int> pin;
  r.verifier = [&](const std::string& path) -> Result<std::shared_ptr<void>> {
    auto held = std::make_shared<int>(0);
    if (path == r.installed) pin = held;
    return std::shared_ptr<void>(held);
  };
  bool pinnedAtLaunch = false;
  r.launcher.onLaunch = [&](const Command&) { pinnedAtLaunch = !pin.expired(); };
  r.make().Start();
  EXPECT_TRUE(pinnedAtLaunch);
  // Start has returned, so the pin was held for the launch and dropped afterwards, not kept for
  // the life of the process.
  EXPECT_TRUE(pin.expired());
  EXPECT_TRUE(r.waitForState("State: running on 127.0.0.1:41000"));
}

TEST(SupervisorTest, ConfigurationDefaultsAndFloors) {
  SupervisorConfig d =
      DefaultSupervisorConfig("/opt/orvane/orvane-tray.exe", "/data", true, nullptr);
  EXPECT_EQ(d.Host, "127.0.0.1");
  EXPECT_EQ(d.SidecarPath, (fs::path("/opt/orvane") / "orvaned.exe").string());
  EXPECT_EQ(d.DataDir, "/data");
  EXPECT_TRUE(d.RequireAuthenticode);
  EXPECT_EQ(d.HealthTries, 40);
  EXPECT_EQ(d.HealthInterval, 500ms);
  EXPECT_EQ(d.RestartThrottle, 10s);
  EXPECT_EQ(d.StopGrace, 6s);

  SupervisorConfig raw;
  raw.Host = "  ";
  raw.HealthTries = -1;
  raw.HealthInterval = -5ms;
  // One millisecond under the 10 s floor, which raises it to the floor.
  raw.RestartThrottle = 9999ms;
  raw.StopGrace = 0ms;
  SupervisorConfig n = Normalize(raw);
  EXPECT_EQ(n.Host, "127.0.0.1");
  EXPECT_EQ(n.HealthTries, 40);
  EXPECT_EQ(n.HealthInterval, 500ms);
  EXPECT_EQ(n.RestartThrottle, 10s);
  EXPECT_EQ(n.StopGrace, 6s);
  ASSERT_TRUE(n.Logf);
  // A missing log function is replaced by one that can be called, so callers need no check of
  // their own.
  n.Logf("discarded");

  raw.Host = " ::1";  // a non-blank host stays as it is
  raw.HealthTries = 2;
  raw.HealthInterval = 20ms;
  raw.RestartThrottle = 30s;
  // The grace has a default but no lower limit: any value above 0 is kept, unlike the throttle,
  // which is raised to 10 s.
  raw.StopGrace = 1ms;
  n = Normalize(raw);
  EXPECT_EQ(n.Host, " ::1");
  EXPECT_EQ(n.HealthTries, 2);
  EXPECT_EQ(n.HealthInterval, 20ms);
  EXPECT_EQ(n.RestartThrottle, 30s);
  EXPECT_EQ(n.StopGrace, 1ms);
}

}  // namespace
}  // namespace orvane::tray
