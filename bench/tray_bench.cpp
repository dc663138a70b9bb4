// The tray's supervisor over the Linux layer keeping the real orvaned
// running on a copy of the benchmark catalogue (about 600,000 entities).
//
//   tray_bench <catalogue copy> --work <folder> [--orvaned <path>] [--rounds N]
//
// The copy must be named library.db: its folder is the supervisor's data
// directory, as the tray's is. --orvaned defaults to src/cmd/orvaned/orvaned
// of the build folder holding this benchmark. The server's configuration
// folder and the supervisor's log (tray.log, with the server's output) go
// to the work folder.
//
// The supervisor runs with the tray's own settings (40 probes 500 ms apart,
// the 10 s restart throttle, a 6 s stop grace). First one start settles the
// fresh copy (its start-up maintenance, minutes on a catalogue the server
// has not seen) and stops with a grace long enough for it. Then each round
// (3 by default; medians of them):
//   - launch to healthy: Start until the state is running (the health
//     answer with the nonce);
//   - crash to healthy again: once the server has booted and its start-up
//     maintenance has ended, SIGKILL to the server until the state is
//     running again; the supervisor's restart delay (the throttle minus the
//     server's uptime) is part of it and shown beside it;
//   - graceful stop: once booted and maintained again, StopSync until it
//     returns; a stop that needed the kill is reported as not graceful.
// Each round is followed by the floor's: the same server run bare, without
// the supervisor (started with the same arguments and a nonce, probed every
// 10 ms, killed and started again at once, stopped by SIGINT to its group),
// and each figure is printed beside the floor's with their ratio.
// bench/tray_bench.sh makes the copy and removes it afterwards.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_flags.h"
#include "goal_lines.h"
#include "tray/clock.h"
#include "tray/health.h"
#include "tray/posix/launcher.h"
#include "tray/posix/network.h"
#include "tray/posix/system.h"
#include "tray/supervisor.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::fixed;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;
namespace tray = orvane::tray;

int rounds = 3;  // --rounds
constexpr double kLaunchGoalMs = 5000;
constexpr double kStopGoalMs = 2000;
// How long a boot and its start-up maintenance may take: a fresh copy's is
// minutes, a settled one's seconds.
constexpr std::chrono::hours kSettleLimit(2);
constexpr std::chrono::minutes kBootLimit(20);

int fail(const std::string& message) {
  std::fprintf(stderr, "tray_bench: %s\n", message.c_str());
  return 1;
}

// The launcher of the Linux layer, remembering the latest server's id.
class RecordingLauncher : public tray::Launcher {
 public:
  Launched launch(const tray::Command& command) override {
    Launched l = inner_.launch(command);
    if (l.process) lastPid_ = static_cast<pid_t>(l.process->pid());
    return l;
  }
  Captured capture(const std::string& path, const std::vector<std::string>& args, size_t maxOutput,
                   std::chrono::milliseconds timeout) override {
    return inner_.capture(path, args, maxOutput, timeout);
  }
  pid_t lastPid() const { return lastPid_; }

 private:
  orvane::tray::posix::PosixLauncher inner_;
  std::atomic<pid_t> lastPid_{-1};
};

// The server's configuration folder in the work folder.
class BenchSystem : public orvane::tray::posix::PosixSystem {
 public:
  explicit BenchSystem(std::string configDir) : configDir_(std::move(configDir)) {}
  std::vector<std::string> environment() override {
    std::vector<std::string> env;
    for (std::string& e : PosixSystem::environment()) {
      if (e.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(std::move(e));
    }
    env.push_back("XDG_CONFIG_HOME=" + configDir_);
    return env;
  }

 private:
  std::string configDir_;
};

// What the supervisor reports, as it comes: its log lines (also written to
// tray.log) and its states, with waits for either.
class Observed {
 public:
  explicit Observed(const fs::path& logPath) : log_(std::fopen(logPath.c_str(), "a")) {}
  ~Observed() {
    if (log_ != nullptr) std::fclose(log_);
  }

  void line(const std::string& l) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
      if (log_ != nullptr) {
        std::fprintf(log_, "%s\n", l.c_str());
        std::fflush(log_);
      }
    }
    cv_.notify_all();
  }
  void state(const tray::State& s) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(s.Kind);
    }
    cv_.notify_all();
  }

  size_t stateCount() {
    std::lock_guard lock(mu_);
    return states_.size();
  }
  // Waits until a state of kind arrives after the first `after` states.
  bool waitState(size_t after, const std::string& kind, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(states_.begin() + static_cast<long>(std::min(after, states_.size())),
                       states_.end(), kind) != states_.end();
    });
  }
  // Waits until count server lines contain each of parts.
  bool waitServerLines(const std::vector<std::string>& parts, size_t count, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
        return countLocked("[orvaned] ", p) >= count;
      });
    });
  }
  size_t count(const std::string& prefix, const std::string& part) {
    std::lock_guard lock(mu_);
    return countLocked(prefix, part);
  }
  // The last line holding part; "" when none does.
  std::string last(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->find(part) != std::string::npos) return *it;
    }
    return "";
  }

 private:
  size_t countLocked(const std::string& prefix, const std::string& part) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;   // guarded by mu_
  std::vector<std::string> states_;  // kinds, guarded by mu_
  FILE* log_;                        // guarded by mu_
};

// The floor: orvaned as the supervisor starts it, without the supervisor.
// Its output goes to seen as server lines; health is probed every 10 ms.
class BareServer {
 public:
  BareServer(tray::Launcher& launcher, tray::Network& network, tray::System& system, Observed& seen,
             const tray::SupervisorConfig& cfg)
      : launcher_(launcher), network_(network), system_(system), seen_(seen), cfg_(cfg) {}
  ~BareServer() { end(); }

  // Starts the server on a free port with a fresh nonce and waits for its
  // health answer; the milliseconds from the start, or -1.
  double launchToHealthy(Clock::duration limit) {
    const auto t0 = Clock::now();
    tray::Result<uint16_t> port = tray::PickFreePort(network_, cfg_.Host);
    if (!port) return -1;
    const fs::path data(cfg_.DataDir);
    tray::Command cmd;
    cmd.path = cfg_.SidecarPath;
    cmd.args = {"-addr",    tray::ListenAddress(cfg_.Host, *port),
                "-db",      (data / "library.db").string(),
                "-plugins", (data / "plugins").string()};
    cmd.workDir = fs::path(cfg_.SidecarPath).parent_path().string();
    cmd.env = system_.environment();
    const std::string nonce = tray::MakeNonce(system_);
    cmd.env.push_back("QUORVEX_HEALTH_NONCE=" + nonce);
    tray::Launcher::Launched l = launcher_.launch(cmd);
    if (!l.process) return -1;
    process_ = std::move(l.process);
    for (auto stream :
         {tray::ServerProcess::Stream::kStdout, tray::ServerProcess::Stream::kStderr}) {
      drainers_.emplace_back([this, stream] { drain(stream); });
    }
    const tray::Endpoint endpoint{cfg_.Host, *port, nonce};
    while (!tray::ProbeHealth(network_, endpoint)) {
      if (Clock::now() - t0 > limit) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return millis(Clock::now() - t0);
  }
  pid_t pid() const { return process_ ? static_cast<pid_t>(process_->pid()) : -1; }
  // Waits for the server's exit and ends its group and output.
  void end() {
    if (!process_) return;
    (void)process_->wait();
    (void)process_->closeContainment();
    for (std::thread& t : drainers_) t.join();
    drainers_.clear();
    process_.reset();
  }
  // SIGINT to the group, then the wait for the exit: the milliseconds.
  double stop() {
    const auto t0 = Clock::now();
    (void)process_->interrupt();
    (void)process_->wait();
    const double ms = millis(Clock::now() - t0);
    end();
    return ms;
  }

 private:
  void drain(tray::ServerProcess::Stream stream) {
    std::string pending;
    char buf[4096];
    for (;;) {
      tray::ServerProcess::ReadResult r = process_->read(stream, buf);
      if (r.n == 0) break;
      pending.append(buf, r.n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (nl > 0) seen_.line("[orvaned] " + pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }

  tray::Launcher& launcher_;
  tray::Network& network_;
  tray::System& system_;
  Observed& seen_;
  const tray::SupervisorConfig& cfg_;
  std::unique_ptr<tray::ServerProcess> process_;
  std::vector<std::thread> drainers_;
};

// The server lines of a finished boot and of its start-up maintenance.
const std::vector<std::string> kBooted = {" ready on ", "\"startup_catalog_maintenance\""};

// The seconds of "restarting in 9.4s" in the supervisor's latest exit line.
double restartDelaySeconds(Observed& seen) {
  const std::string l = seen.last("orvaned.exe exited");
  const size_t at = l.find("restarting in ");
  return at == std::string::npos ? -1 : std::atof(l.c_str() + at + 14);
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, orvaned, part;
  if (!orvane::bench::ReadCatalogueFlags(argc, argv,
                                         "--work <folder> [--orvaned <path>] [--rounds N]",
                                         {{"--work", [&work](const char* v) { work = v; }},
                                          {"--orvaned", [&orvaned](const char* v) { orvaned = v; }},
                                          {"--rounds", orvane::bench::PositiveCount(rounds)}},
                                         part, {""})) {
    return 1;
  }
  const fs::path db = fs::absolute(argv[1]);
  if (db.filename() != "library.db") return fail("the catalogue copy must be named library.db");
  if (!fs::is_regular_file(db)) return fail("no catalogue at " + db.string());
  if (work.empty()) return fail("--work <folder> is required");
  if (orvaned.empty()) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    orvaned = (self.parent_path().parent_path() / "src" / "cmd" / "orvaned" / "orvaned").string();
  }
  if (::access(orvaned.c_str(), X_OK) != 0) return fail("no orvaned at " + orvaned);
  fs::create_directories(fs::path(work) / "config");

  RecordingLauncher launcher;
  orvane::tray::posix::PosixNetwork network;
  BenchSystem system((fs::path(work) / "config").string());
  tray::SteadyClock clock;
  Observed seen(fs::path(work) / "tray.log");

  // The tray's own settings: zeros take the defaults.
  tray::SupervisorConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.SidecarPath = fs::absolute(orvaned).string();
  cfg.DataDir = db.parent_path().string();
  cfg.Logf = [&seen](const std::string& l) { seen.line(l); };
  std::printf("catalogue %s\norvaned %s\n", db.c_str(), cfg.SidecarPath.c_str());
  std::fflush(stdout);

  size_t boots = 0;  // servers that finished their boot so far
  {
    // The fresh copy's first start, with a grace that its shutdown fits in.
    tray::SupervisorConfig settle = cfg;
    settle.StopGrace = std::chrono::minutes(30);
    tray::Supervisor s(tray::Normalize(settle), tray::DefaultSupervisorOps(launcher, network),
                       system, clock);
    s.SetOnStateChange([&seen](const tray::State& st) { seen.state(st); });
    const auto began = Clock::now();
    s.Start();
    if (!seen.waitServerLines(kBooted, ++boots, kSettleLimit)) {
      return fail("the first start did not finish its start-up maintenance; see tray.log");
    }
    const double settledMs = millis(Clock::now() - began);
    s.StopSync();
    std::printf("first start settled after %.0f ms, stopped after %.0f ms\n", settledMs,
                millis(Clock::now() - began));
    std::fflush(stdout);
  }

  tray::Supervisor s(tray::Normalize(cfg), tray::DefaultSupervisorOps(launcher, network), system,
                     clock);
  s.SetOnStateChange([&seen](const tray::State& st) { seen.state(st); });
  std::vector<double> launchMs, crashMs, delayS, stopMs;
  std::vector<double> floorLaunchMs, floorCrashMs, floorStopMs;
  orvane::tray::posix::PosixLauncher bareLauncher;
  bool graceful = true;
  for (int r = 0; r < rounds; ++r) {
    size_t mark = seen.stateCount();
    auto t0 = Clock::now();
    s.Start();
    if (!seen.waitState(mark, tray::kStateRunning, kBootLimit)) {
      return fail("round " + std::to_string(r + 1) + ": never healthy; see tray.log");
    }
    launchMs.push_back(millis(Clock::now() - t0));
    if (!seen.waitServerLines(kBooted, ++boots, kBootLimit)) {
      return fail("round " + std::to_string(r + 1) + ": no finished boot; see tray.log");
    }

    mark = seen.stateCount();
    t0 = Clock::now();
    if (::kill(launcher.lastPid(), SIGKILL) != 0) return fail("kill the server");
    if (!seen.waitState(mark, tray::kStateFailed, kBootLimit) ||
        !seen.waitState(mark + 1, tray::kStateRunning, kBootLimit)) {
      return fail("round " + std::to_string(r + 1) + ": not healthy after the kill; see tray.log");
    }
    crashMs.push_back(millis(Clock::now() - t0));
    delayS.push_back(restartDelaySeconds(seen));
    if (!seen.waitServerLines(kBooted, ++boots, kBootLimit)) {
      return fail("round " + std::to_string(r + 1) + ": no finished boot after the restart");
    }

    const size_t kills = seen.count("", "did not stop within");
    t0 = Clock::now();
    s.StopSync();
    stopMs.push_back(millis(Clock::now() - t0));
    if (seen.count("", "did not stop within") != kills) graceful = false;
    std::printf(
        "round %d: launch to healthy %.0f ms, crash to healthy %.0f ms (restart delay "
        "%.1f s), graceful stop %.0f ms\n",
        r + 1, launchMs.back(), crashMs.back(), delayS.back(), stopMs.back());
    std::fflush(stdout);

    // The floor's round, over the same catalogue.
    const std::string floorRound = "floor round " + std::to_string(r + 1);
    {
      BareServer bare(bareLauncher, network, system, seen, cfg);
      const double launched = bare.launchToHealthy(kBootLimit);
      if (launched < 0) return fail(floorRound + ": never healthy; see tray.log");
      if (!seen.waitServerLines(kBooted, ++boots, kBootLimit)) {
        return fail(floorRound + ": no finished boot; see tray.log");
      }
      t0 = Clock::now();
      if (::kill(bare.pid(), SIGKILL) != 0) return fail("kill the bare server");
      bare.end();
      if (bare.launchToHealthy(kBootLimit) < 0) {
        return fail(floorRound + ": not healthy after the kill; see tray.log");
      }
      floorCrashMs.push_back(millis(Clock::now() - t0));
      floorLaunchMs.push_back(launched);
      if (!seen.waitServerLines(kBooted, ++boots, kBootLimit)) {
        return fail(floorRound + ": no finished boot after the restart");
      }
      floorStopMs.push_back(bare.stop());
    }
    std::printf("%s: launch to healthy %.0f ms, crash to healthy %.0f ms, stop %.0f ms\n",
                floorRound.c_str(), floorLaunchMs.back(), floorCrashMs.back(), floorStopMs.back());
    std::fflush(stdout);
  }

  const std::string of = " (median of " + std::to_string(rounds) + ")";
  const double launch = median(launchMs);
  const double crash = median(crashMs);
  const double stop = median(stopMs);
  const double floorLaunch = median(floorLaunchMs);
  const double floorCrash = median(floorCrashMs);
  const double floorStop = median(floorStopMs);
  // "<ms> ms, bare <ms> ms, <ratio>x".
  auto besideFloor = [](double ms, double floorMs) {
    return fixed(ms, 0) + " ms, bare " + fixed(floorMs, 0) + " ms, " +
           fixed(floorMs > 0 ? ms / floorMs : 0, 2) + "x";
  };
  verdict("launch to healthy" + of, besideFloor(launch, floorLaunch), "<= 5000 ms",
          launch <= kLaunchGoalMs);
  noted("crash to healthy again" + of, besideFloor(crash, floorCrash) + " (restart delay " +
                                           fixed(median(delayS), 1) +
                                           " s: the 10 s throttle minus the uptime)");
  verdict("graceful stop" + of, besideFloor(stop, floorStop) + (graceful ? "" : " (killed)"),
          "<= 2000 ms", graceful && stop <= kStopGoalMs);
  return 0;
}
