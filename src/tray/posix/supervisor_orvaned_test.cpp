// The supervisor over the Linux layer, running the real orvaned of this
// build: health with the nonce, the graceful stop, the restart after a crash
// and the fallback from a staged copy that never gets healthy; and the kill
// of a server's whole tree when it ignores the interrupt.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/paths.h"
#include "testsupport/wait_until.h"
#include "tray/clock.h"
#include "tray/posix/launcher.h"
#include "tray/posix/network.h"
#include "tray/posix/system.h"
#include "tray/supervisor.h"

namespace orvane::tray::posix {
namespace supervisor_orvaned_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Long enough for a sanitized server on a loaded machine; a hang guard, not
// a timing check.
constexpr std::chrono::seconds kPatience(120);

// The orvaned of this build: src/cmd/orvaned/ under the build folder that
// holds this test binary (the first folder above it with a CMakeCache.txt).
fs::path orvanedBinary() {
  for (fs::path dir = testsupport::ExecutableDir(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt")) return dir / "src" / "cmd" / "orvaned" / "orvaned";
    if (dir == dir.parent_path()) break;
  }
  return {};
}

// Every line the supervisor logs (or every state line it reports), and a
// wait for the one a test needs.
class LogLines {
 public:
  void add(const std::string& line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  // The lines once pred holds for them (or the hang guard passed).
  std::vector<std::string> waitFor(
      const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return pred(lines_); })) {
      ADD_FAILURE() << "gave up waiting; the log:\n" << textLocked();
    }
    return lines_;
  }
  // The lines once count of them contain part.
  std::vector<std::string> waitForCount(const std::string& part, size_t count) {
    return waitFor(
        [&](const std::vector<std::string>& lines) { return countOf(lines, part) >= count; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return textLocked();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  static size_t countOf(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::string textLocked() const {
    std::string t;
    for (const std::string& l : lines_) t += l + "\n";
    return t;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// This process's environment with the server's configuration folder moved
// into the test's folder.
class TestSystem : public PosixSystem {
 public:
  explicit TestSystem(std::string configDir) : configDir_(std::move(configDir)) {}
  std::vector<std::string> environment() override {
    std::vector<std::string> env;
    for (std::string& e : PosixSystem::environment()) {
      if (e.rfind("XDG_CONFIG_HOME=", 0) != 0 && e.rfind("QUORVEX_", 0) != 0) {
        env.push_back(std::move(e));
      }
    }
    env.push_back("XDG_CONFIG_HOME=" + configDir_);
    return env;
  }

 private:
  std::string configDir_;
};

// The value of the first line containing part after prefix, up to the next
// character of stop ("(pid 123)" -> "123").
std::string field(const std::vector<std::string>& lines, size_t nth, const std::string& part,
                  const std::string& prefix, char stop) {
  for (const std::string& l : lines) {
    if (l.find(part) == std::string::npos) continue;
    if (nth-- > 0) continue;
    const size_t at = l.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return l.substr(from, l.find(stop, from) - from);
  }
  return "";
}

// The NUL-separated entries of a /proc file of process pid.
std::vector<std::string> procEntries(const std::string& pid, const char* file) {
  std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
  std::vector<std::string> entries;
  std::string e;
  while (std::getline(in, e, '\0')) entries.push_back(e);
  return entries;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SupervisorOrvanedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(orvanedBinary())) << "no orvaned at " << orvanedBinary();
    std::string tmpl = (fs::temp_directory_path() / "tray-orvaned-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "config");
    system_ = std::make_unique<TestSystem>((dir_ / "config").string());
  }
  void TearDown() override {
    supervisor_.reset();  // stops the server and joins every thread
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dataDir() const { return dir_ / "data"; }

  // A supervisor of the build's orvaned (or of sidecar) with healthTries
  // probes 250 ms apart, the shortest restart throttle (10 s) and by default
  // a stop grace that a sanitized server's shutdown fits in.
  Supervisor& make(int healthTries, const fs::path& sidecar = orvanedBinary(),
                   std::chrono::milliseconds stopGrace = std::chrono::seconds(20)) {
    SupervisorConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.SidecarPath = sidecar.string();
    cfg.DataDir = dataDir().string();
    cfg.HealthTries = healthTries;
    cfg.HealthInterval = std::chrono::milliseconds(250);
    cfg.RestartThrottle = std::chrono::seconds(10);
    cfg.StopGrace = stopGrace;
    cfg.Logf = [this](const std::string& line) { log_.add(line); };
    supervisor_ = std::make_unique<Supervisor>(
        Normalize(cfg), DefaultSupervisorOps(launcher_, net_), *system_, clock_);
    supervisor_->SetOnStateChange([this](const State& st) { shown_.add(st.MenuText()); });
    return *supervisor_;
  }

  fs::path dir_;
  PosixLauncher launcher_;
  PosixNetwork net_;
  std::unique_ptr<TestSystem> system_;
  SteadyClock clock_;
  LogLines log_;
  LogLines shown_;                          // the state lines the tray would show
  std::unique_ptr<Supervisor> supervisor_;  // reset first: it reports to the members above
};

TEST_F(SupervisorOrvanedTest, TheServerGetsHealthyWithItsNonceAndStopsOnTheInterrupt) {
  Supervisor& s = make(240);
  s.Start();
  std::vector<std::string> lines = log_.waitForCount("orvaned.exe healthy after", 1);
  const State running = s.state();
  EXPECT_EQ(running.Kind, "running");
  ASSERT_GT(running.Port, 0);

  // The server runs with the command the supervisor built.
  const std::string pid = field(lines, 0, "orvaned.exe spawned from", "(pid ", ')');
  ASSERT_FALSE(pid.empty()) << log_.text();
  const std::string addr = "127.0.0.1:" + std::to_string(running.Port);
  EXPECT_THAT(procEntries(pid, "cmdline"),
              ::testing::ElementsAre(orvanedBinary().string(), "-addr", addr, "-db",
                                     (dataDir() / "library.db").string(), "-plugins",
                                     (dataDir() / "plugins").string()));
  EXPECT_TRUE(fs::is_directory(dataDir() / "plugins"));
  // Its nonce is a fresh 32-digit one, and its health answer echoes it.
  std::string nonce;
  for (const std::string& e : procEntries(pid, "environ")) {
    if (e.rfind("QUORVEX_HEALTH_NONCE=", 0) == 0) nonce = e.substr(21);
  }
  EXPECT_THAT(nonce, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE(ProbeHealth(net_, Endpoint{"127.0.0.1", running.Port, nonce}));
  EXPECT_FALSE(ProbeHealth(net_, Endpoint{"127.0.0.1", running.Port, std::string(32, '0')}));
  // Its output reaches the tray's log. It answers health while it boots;
  // once booted it shuts down in order on an interrupt and says so.
  log_.waitFor([](const std::vector<std::string>& l) {
    return std::any_of(l.begin(), l.end(), [](const std::string& x) {
      return x.rfind("[orvaned] ", 0) == 0 && x.find(" ready on ") != std::string::npos;
    });
  });

  s.StopSync();
  EXPECT_EQ(s.state().Kind, "stopped");
  // The interrupt stopped it in order: it said so, and it was not killed.
  lines = log_.waitFor([](const std::vector<std::string>& l) {
    return std::any_of(l.begin(), l.end(), [](const std::string& x) {
      return x.rfind("[orvaned] ", 0) == 0 && x.find("shutting down") != std::string::npos;
    });
  });
  EXPECT_EQ(LogLines::countOf(lines, "did not stop within"), 0u) << log_.text();
  EXPECT_EQ(LogLines::countOf(lines, "kill did not report exit"), 0u) << log_.text();
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
}

TEST_F(SupervisorOrvanedTest, AKilledServerIsRestartedAfterTheThrottle) {
  Supervisor& s = make(240);
  s.Start();
  std::vector<std::string> lines = log_.waitForCount("orvaned.exe healthy after", 1);
  const std::string pid = field(lines, 0, "orvaned.exe spawned from", "(pid ", ')');
  ASSERT_FALSE(pid.empty()) << log_.text();
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);

  lines = log_.waitForCount("orvaned.exe healthy after", 2);
  const std::string text = log_.text();
  // A death by a signal has no exit code.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "orvaned.exe exited \\(status -1\\); restarting in [0-9]+\\.[0-9]s\n"));
  const std::string second = field(lines, 1, "orvaned.exe spawned from", "(pid ", ')');
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, pid);
  const State again = s.state();
  EXPECT_EQ(again.Kind, "running");
  EXPECT_GT(again.Port, 0);
  // The tray showed the crash until the new server was healthy.
  const std::vector<std::string> shown = shown_.lines();
  EXPECT_THAT(shown, ::testing::IsSupersetOf(
                         {std::string("State: failed - server exited (status -1); restarting"),
                          "State: running on 127.0.0.1:" + std::to_string(again.Port)}));
  EXPECT_EQ(shown.back(), "State: running on 127.0.0.1:" + std::to_string(again.Port));
}

TEST_F(SupervisorOrvanedTest, AStagedCopyThatNeverGetsHealthyIsQuarantined) {
  // A newer staged copy that tells its version and then only sleeps.
  const fs::path bin = dataDir() / "bin";
  fs::create_directories(bin);
  const fs::path staged = bin / "orvaned-9.9.9.exe";
  std::ofstream(staged) << "#!/bin/sh\n"
                           "if [ \"$1\" = -version ]; then echo 9.9.9; exit 0; fi\n"
                           "exec sleep 1000\n";
  ASSERT_EQ(::chmod(staged.c_str(), 0755), 0);

  // Few probes, so that the copy fails soon; the installed server gets the
  // same few, and a restart after the throttle when it misses them.
  Supervisor& s = make(8);
  s.Start();
  std::vector<std::string> lines = log_.waitFor([](const std::vector<std::string>& l) {
    const auto quarantined = std::find_if(l.begin(), l.end(), [](const std::string& x) {
      return x.find("quarantined staged payload") != std::string::npos;
    });
    return quarantined != l.end() && std::any_of(quarantined, l.end(), [](const std::string& x) {
             return x.find("orvaned.exe healthy after") != std::string::npos;
           });
  });

  // The copy ran first and failed its health on its own port.
  const std::string port = field(lines, 0, "failed health on port", "port ", ';');
  ASSERT_FALSE(port.empty()) << log_.text();
  EXPECT_THAT(field(lines, 0, "orvaned.exe spawned from", "spawned from ", ' '), staged.string());
  const fs::path marker = bin / "orvaned-9.9.9.exe.quarantined";
  ASSERT_TRUE(fs::exists(marker)) << log_.text();
  EXPECT_EQ(readFile(marker), "health check failed on port " + port + "\n");
  EXPECT_TRUE(fs::exists(staged)) << "the tray never removes a staged copy";

  // The installed server runs now.
  EXPECT_EQ(field(lines, 1, "orvaned.exe spawned from", "spawned from ", ' '),
            orvanedBinary().string());
  EXPECT_EQ(s.state().Kind, "running");
}

// Gone, or only a zombie left for its new parent to reap.
bool processEnded(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(SupervisorOrvanedTest, AServerIgnoringTheInterruptIsKilledWithItsChildAfterTheGrace) {
  // A server that never answers health, ignores the interrupt and has
  // started a process of its own.
  const fs::path server = dir_ / "stubborn";
  std::ofstream(server) << "#!/bin/sh\n"
                           "trap '' INT\n"
                           "sleep 1000 &\n"
                           "echo \"child $!\"\n"
                           "wait\n";
  ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
  Supervisor& s = make(1000, server, std::chrono::milliseconds(500));
  s.Start();
  std::vector<std::string> lines = log_.waitForCount("[orvaned] child ", 1);
  const std::string child = field(lines, 0, "[orvaned] child ", "child ", '\n');
  const std::string pid = field(lines, 0, "orvaned.exe spawned from", "(pid ", ')');
  ASSERT_FALSE(child.empty()) << log_.text();
  ASSERT_FALSE(pid.empty()) << log_.text();

  s.StopSync();
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("orvaned.exe did not stop within 0.5s; killing\n"));
  EXPECT_THAT(text, Not(HasSubstr("kill did not report exit")));
  EXPECT_THAT(text, Not(HasSubstr("graceful stop signal failed")));
  EXPECT_TRUE(processEnded(pid));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return processEnded(child); }, kPatience,
                                     std::chrono::milliseconds(10)))
      << "the server's child outlived the kill";
}

}  // namespace supervisor_orvaned_test
}  // namespace orvane::tray::posix
