#include "tray/supervisor.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tray/paths.h"
#include "tray/staged.h"
#include "tray/text.h"

namespace orvane::tray {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr int kDefaultHealthTries = 40;
constexpr milliseconds kDefaultHealthInterval{500};
constexpr milliseconds kMinRestartThrottle{10000};
constexpr milliseconds kDefaultStopGrace{6000};
constexpr milliseconds kKillReportWait{2000};
constexpr size_t kDrainChunk = 4096;
constexpr size_t kDrainMaxLine = 1 << 20;
constexpr char kNonceVariable[] = "QUORVEX_HEALTH_NONCE";

double supervisorSeconds(Clock::time_point::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// A server process: the platform process and what the supervisor's threads
// learn about it.
struct Supervisor::Proc {
  std::unique_ptr<ServerProcess> os;
  std::string path;
  bool staged = false;
  uint16_t port = 0;
  bool healthy = false;      // guarded by mu_
  bool exited = false;       // guarded by mu_
  ServerProcess::Exit exit;  // guarded by mu_
};

SupervisorConfig Normalize(SupervisorConfig cfg) {
  if (TrimSpace(cfg.Host).empty()) cfg.Host = kDefaultHost;
  if (cfg.HealthTries <= 0) cfg.HealthTries = kDefaultHealthTries;
  if (cfg.HealthInterval <= milliseconds(0)) cfg.HealthInterval = kDefaultHealthInterval;
  if (cfg.RestartThrottle < kMinRestartThrottle) cfg.RestartThrottle = kMinRestartThrottle;
  if (cfg.StopGrace <= milliseconds(0)) cfg.StopGrace = kDefaultStopGrace;
  if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
  return cfg;
}

SupervisorConfig DefaultSupervisorConfig(const std::string& ownExecutablePath,
                                         const std::string& dataDir, bool requireAuthenticode,
                                         LogFunc logf) {
  SupervisorConfig cfg;
  cfg.Host = kDefaultHost;
  cfg.SidecarPath = Utf8FromPath(PathFromUtf8(ownExecutablePath).parent_path() / kSidecarName);
  cfg.DataDir = dataDir;
  cfg.RequireAuthenticode = requireAuthenticode;
  cfg.HealthTries = kDefaultHealthTries;
  cfg.HealthInterval = kDefaultHealthInterval;
  cfg.RestartThrottle = kMinRestartThrottle;
  cfg.StopGrace = kDefaultStopGrace;
  cfg.Logf = std::move(logf);
  return cfg;
}

std::string State::MenuText() const {
  if (Kind == kStateRunning) return Sprintf("State: running on %s:%d", kDefaultHost, Port);
  if (Kind == kStateStopped) return "State: stopped";
  if (Kind == kStateStarting) return "State: starting";
  if (Kind == kStateFailed) {
    if (TrimSpace(Message).empty()) return "State: failed";
    return "State: failed - " + Message;
  }
  return "State: unknown";
}

SupervisorOps DefaultSupervisorOps(Launcher& launcher, Network& network) {
  SupervisorOps ops;
  ops.probeHealth = [&network](const Endpoint& e) { return ProbeHealth(network, e); };
  ops.probeVersion = [&launcher](const std::string& path) {
    return probePayloadVersion(launcher, path);
  };
  ops.pickFreePort = [&network](const std::string& host) { return PickFreePort(network, host); };
  ops.launcher = &launcher;
  return ops;
}

Supervisor::Supervisor(SupervisorConfig cfg, SupervisorOps ops, System& system, Clock& clock)
    : cfg_(Normalize(std::move(cfg))), ops_(std::move(ops)), system_(system), clock_(clock) {}

Supervisor::~Supervisor() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
  }
  StopSync();
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) t.thread.join();
  }
}

void Supervisor::logf(const std::string& line) { cfg_.Logf(line); }

void Supervisor::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Finished tasks are joined here, so that the list stays short over a
  // long run of restarts.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

uint64_t Supervisor::setStateLocked(State s) {
  state_ = std::move(s);
  return ++stateSeq_;
}

void Supervisor::report(const State& s, uint64_t seq) {
  std::lock_guard lock(reportMu_);
  // A report overtaken by a newer one is dropped, so that the last state
  // shown is the current one.
  if (seq <= reportedSeq_) return;
  reportedSeq_ = seq;
  if (onStateChange_) onStateChange_(s);
}

void Supervisor::SetOnStateChange(std::function<void(const State&)> fn) {
  std::lock_guard lock(reportMu_);
  onStateChange_ = std::move(fn);
  State s;
  {
    std::lock_guard l(mu_);
    s = state_;
    reportedSeq_ = stateSeq_;
  }
  if (onStateChange_) onStateChange_(s);
}

State Supervisor::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Supervisor::current(uint64_t gen, const ProcPtr& proc) const {
  return generation_ == gen && process_ == proc && !shutdown_;
}

void Supervisor::Start() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || process_) return;
    stopping_ = false;
    gen = ++generation_;
    cv_.notify_all();
  }
  startGeneration(gen);
}

void Supervisor::startAgainIf(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || generation_ != gen || stopping_ || process_) return;
  }
  Start();
}

void Supervisor::fail(uint64_t gen, const std::string& message) {
  uint64_t seq;
  State s;
  {
    std::lock_guard lock(mu_);
    // A stop or another start came in meanwhile: that one's state stands.
    if (generation_ != gen || shutdown_) return;
    s = State{kStateFailed, 0, message};
    seq = setStateLocked(s);
  }
  logf(message);
  report(s, seq);
}

std::string Supervisor::sidecarPathForStart() {
  {
    std::lock_guard lock(mu_);
    if (forceFixed_) return cfg_.SidecarPath;
  }
  PayloadChoice choice;
  choice.installedPath = cfg_.SidecarPath;
  choice.dataDir = cfg_.DataDir;
  choice.probeVersion = ops_.probeVersion;
  if (cfg_.RequireAuthenticode && ops_.verifyPayload) choice.verify = &ops_.verifyPayload;
  choice.logf = cfg_.Logf;
  choice.isLink = ops_.isLink;
  std::string preferred = preferredSidecarPathWithTrust(choice);
  std::lock_guard lock(mu_);
  // A rejected best candidate is not replaced by the next best one.
  if (forceFixed_ || rejected_.count(preferred) > 0) return cfg_.SidecarPath;
  return preferred;
}

void Supervisor::startGeneration(uint64_t gen) {
  if (TrimSpace(cfg_.SidecarPath).empty()) return fail(gen, "orvaned.exe path is empty");
  {
    std::error_code ec;
    (void)fs::status(PathFromUtf8(cfg_.SidecarPath), ec);
    if (ec) {
      return fail(
          gen, "orvaned.exe not found beside tray: stat " + cfg_.SidecarPath + ": " + ec.message());
    }
  }
  const std::string plugins = Utf8FromPath(PathFromUtf8(cfg_.DataDir) / "plugins");
  const std::string db = Utf8FromPath(PathFromUtf8(cfg_.DataDir) / "library.db");
  {
    std::error_code ec;
    fs::create_directories(PathFromUtf8(plugins), ec);
    if (ec) return fail(gen, "data directory: mkdir " + plugins + ": " + ec.message());
  }

  const std::string path = sidecarPathForStart();

  // The pin keeps the checked file as it is until the process was created.
  std::shared_ptr<void> pin;
  if (cfg_.RequireAuthenticode) {
    if (!ops_.verifyPayload) return fail(gen, "Authenticode verification is unavailable");
    Result<std::shared_ptr<void>> verified = ops_.verifyPayload(path);
    if (!verified) {
      return fail(gen, "refusing untrusted orvaned.exe: " + verified.error().message());
    }
    pin = *verified;
  }

  Result<uint16_t> port = ops_.pickFreePort(cfg_.Host);
  if (!port) return fail(gen, "free port: " + port.error().message());
  const std::string nonce = MakeNonce(system_);
  const std::string addr = ListenAddress(cfg_.Host, *port);

  Command cmd;
  cmd.path = path;
  cmd.args = {"-addr", addr, "-db", db, "-plugins", plugins};
  cmd.workDir = Utf8FromPath(PathFromUtf8(path).parent_path());
  const bool staged = path != cfg_.SidecarPath;
  cmd.env = system_.environment();
  if (staged) cmd.env = stagedSidecarEnvironment(std::move(cmd.env), cfg_.SidecarPath, path);
  // The nonce comes last and only once, whatever the tray inherited.
  std::erase_if(cmd.env, [](const std::string& e) {
    return EqualFoldASCII(std::string_view(e).substr(0, e.find('=')), kNonceVariable);
  });
  cmd.env.push_back(std::string(kNonceVariable) + "=" + nonce);

  Launcher::Launched launched = ops_.launcher->launch(cmd);
  pin.reset();
  if (!launched.process) {
    const std::string& why = launched.failure.error.message();
    switch (launched.failure.stage) {
      case LaunchFailure::Stage::kStdoutPipe:
        return fail(gen, "stdout pipe: " + why);
      case LaunchFailure::Stage::kStderrPipe:
        return fail(gen, "stderr pipe: " + why);
      case LaunchFailure::Stage::kStart:
        return fail(gen, "failed to launch orvaned.exe: " + why);
      case LaunchFailure::Stage::kContain:
        return fail(gen, "failed to contain orvaned.exe process tree: " + why);
    }
    return fail(gen, "failed to launch orvaned.exe: " + why);
  }

  auto proc = std::make_shared<Proc>();
  proc->os = std::move(launched.process);
  proc->path = path;
  proc->staged = staged;
  proc->port = *port;
  {
    std::unique_lock lock(mu_);
    if (generation_ != gen || shutdown_) {
      lock.unlock();
      // Nobody wants this process any more: end its tree and reap it.
      (void)proc->os->closeContainment();
      (void)proc->os->wait();
      return;
    }
    process_ = proc;
    lastStart_ = clock_.now();
  }
  logf(Sprintf("orvaned.exe spawned from %s (pid %lld) on %s, db %s", path.c_str(),
               static_cast<long long>(proc->os->pid()), addr.c_str(), db.c_str()));

  spawn([this, proc] { drain(proc, ServerProcess::Stream::kStdout); });
  spawn([this, proc] { drain(proc, ServerProcess::Stream::kStderr); });
  spawn([this, proc, gen] { waitExit(proc, gen); });

  State s;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (!current(gen, proc)) return;
    s = State{kStateStarting, 0, ""};
    seq = setStateLocked(s);
  }
  report(s, seq);
  Endpoint endpoint{cfg_.Host, *port, nonce};
  spawn([this, proc, gen, endpoint] { pollHealth(proc, gen, endpoint); });
}

void Supervisor::drain(ProcPtr proc, ServerProcess::Stream stream) {
  std::string pending;
  std::vector<char> chunk(kDrainChunk);
  bool discarding = false;  // a line too long was met: the rest is only read
  for (;;) {
    ServerProcess::ReadResult got = proc->os->read(stream, chunk);
    if (got.error) {
      if (!discarding) logf("[orvaned] log read: " + got.error.message());
      return;
    }
    if (discarding) {
      if (got.end) return;
      continue;
    }
    pending.append(chunk.data(), got.n);
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (!line.empty()) logf("[orvaned] " + std::string(line));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kDrainMaxLine) {
      logf(Sprintf("[orvaned] log read: line longer than %d bytes",
                   static_cast<int>(kDrainMaxLine)));
      pending.clear();
      discarding = true;
      if (got.end) return;
      continue;
    }
    if (got.end) {
      std::string_view line = pending;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) logf("[orvaned] " + std::string(line));
      return;
    }
  }
}

void Supervisor::waitExit(ProcPtr proc, uint64_t gen) {
  ServerProcess::Exit exit = proc->os->wait();
  if (Error err = proc->os->closeContainment()) {
    logf("orvaned.exe process containment cleanup: " + err.message());
  }
  std::string reason;  // why a staged copy is judged failed; empty when it is not
  Clock::duration delay{};
  State s;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    proc->exited = true;
    proc->exit = exit;
    cv_.notify_all();
    if (!current(gen, proc) || stopping_) return;
    process_ = nullptr;
    delay = std::max(Clock::duration::zero(),
                     Clock::duration(cfg_.RestartThrottle) - (clock_.now() - lastStart_));
    if (proc->staged) {
      if (!proc->healthy) {
        reason = Sprintf("exited before becoming healthy (status %d)", exit.status);
      } else if (delay > Clock::duration::zero()) {
        reason = Sprintf("crash-looped inside %s restart window (status %d)",
                         FormatDuration(cfg_.RestartThrottle).c_str(), exit.status);
      }
    }
    if (!reason.empty()) {
      forceFixed_ = true;
      rejected_.insert(proc->path);
      delay = Clock::duration::zero();
      s = State{kStateFailed, 0,
                Sprintf("staged payload %s failed; reverting to installed orvaned.exe",
                        Utf8FromPath(PathFromUtf8(proc->path).filename()).c_str())};
    } else {
      s = State{kStateFailed, 0, Sprintf("server exited (status %d); restarting", exit.status)};
    }
    seq = setStateLocked(s);
  }
  report(s, seq);
  if (!reason.empty()) quarantine(proc, reason);
  const char* tail =
      reason.empty() ? "" : "; staged payload quarantined, using installed orvaned.exe";
  if (exit.error) {
    logf(Sprintf("orvaned.exe exited (status %d, err %s); restarting in %.1fs%s", exit.status,
                 exit.error.message().c_str(), supervisorSeconds(delay), tail));
  } else {
    logf(Sprintf("orvaned.exe exited (status %d); restarting in %.1fs%s", exit.status,
                 supervisorSeconds(delay), tail));
  }
  {
    std::unique_lock lock(mu_);
    const Clock::time_point deadline = clock_.now() + delay;
    bool voided = clock_.waitUntil(lock, cv_, deadline,
                                   [&] { return shutdown_ || generation_ != gen || stopping_; });
    if (voided) return;
  }
  startAgainIf(gen);
}

void Supervisor::pollHealth(ProcPtr proc, uint64_t gen, Endpoint endpoint) {
  for (int attempt = 1; attempt <= cfg_.HealthTries; attempt++) {
    {
      std::lock_guard lock(mu_);
      if (!current(gen, proc)) return;
    }
    if (ops_.probeHealth(endpoint)) {
      State s;
      uint64_t seq;
      {
        std::lock_guard lock(mu_);
        if (!current(gen, proc)) return;
        proc->healthy = true;
        if (!proc->staged) forceFixed_ = false;
        s = State{kStateRunning, proc->port, ""};
        seq = setStateLocked(s);
      }
      logf(Sprintf("orvaned.exe healthy after %d probe(s)", attempt));
      report(s, seq);
      return;
    }
    std::unique_lock lock(mu_);
    const Clock::time_point deadline = clock_.now() + cfg_.HealthInterval;
    if (clock_.waitUntil(lock, cv_, deadline, [&] { return !current(gen, proc); })) return;
  }

  // Every probe failed.
  State s;
  uint64_t seq;
  uint64_t revertGen = 0;
  const std::string name = Utf8FromPath(PathFromUtf8(proc->path).filename());
  {
    std::lock_guard lock(mu_);
    if (!current(gen, proc)) return;
    if (proc->staged) {
      process_ = nullptr;
      revertGen = ++generation_;
      cv_.notify_all();
      forceFixed_ = true;
      rejected_.insert(proc->path);
      s = State{
          kStateFailed, 0,
          Sprintf("staged payload %s never became healthy; reverting to installed orvaned.exe",
                  name.c_str())};
    } else {
      s = State{kStateFailed, 0,
                Sprintf("server never became healthy on port %d", static_cast<int>(proc->port))};
    }
    seq = setStateLocked(s);
  }
  report(s, seq);
  if (proc->staged) {
    logf(
        Sprintf("staged payload %s failed health on port %d; stopping and reverting to installed "
                "orvaned.exe",
                name.c_str(), static_cast<int>(proc->port)));
    stopProcess(proc);
    quarantine(proc, Sprintf("health check failed on port %d", static_cast<int>(proc->port)));
    startAgainIf(revertGen);
  } else {
    logf(
        Sprintf("installed orvaned.exe failed health on port %d; stopping unhealthy process "
                "before restart",
                static_cast<int>(proc->port)));
    // Its exit takes the termination path, which restarts it after the throttle.
    stopProcess(proc);
  }
}

void Supervisor::quarantine(const ProcPtr& proc, const std::string& reason) {
  Result<std::string> marker =
      quarantineStagedPayload(cfg_.DataDir, proc->path, reason, ops_.isLink);
  if (marker) {
    logf(Sprintf("quarantined staged payload %s with marker %s", proc->path.c_str(),
                 marker->c_str()));
  } else {
    logf(Sprintf("failed to persist staged payload quarantine for %s: %s", proc->path.c_str(),
                 marker.error().message().c_str()));
  }
}

void Supervisor::stopProcess(const ProcPtr& proc) {
  if (!proc || !proc->os) return;
  if (Error err = proc->os->interrupt()) logf("graceful stop signal failed: " + err.message());
  bool exited;
  {
    std::unique_lock lock(mu_);
    exited =
        clock_.waitUntil(lock, cv_, clock_.now() + cfg_.StopGrace, [&] { return proc->exited; });
  }
  if (exited) return;
  logf(
      Sprintf("orvaned.exe did not stop within %.1fs; killing", supervisorSeconds(cfg_.StopGrace)));
  if (Error err = proc->os->closeContainment()) {
    std::string both = err.message();
    if (Error killErr = proc->os->kill()) both += "; " + killErr.message();
    logf("orvaned.exe process tree kill failed: " + both);
  }
  {
    std::unique_lock lock(mu_);
    exited =
        clock_.waitUntil(lock, cv_, clock_.now() + kKillReportWait, [&] { return proc->exited; });
  }
  if (!exited) logf("orvaned.exe kill did not report exit before timeout");
}

Supervisor::ProcPtr Supervisor::detachForStop() {
  ProcPtr proc;
  State s;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ++generation_;
    cv_.notify_all();
    proc = std::move(process_);
    process_ = nullptr;
    s = State{kStateStopped, 0, ""};
    seq = setStateLocked(s);
  }
  report(s, seq);
  return proc;
}

void Supervisor::Stop(std::function<void()> then) {
  ProcPtr proc = detachForStop();
  if (!proc) {
    if (then) then();
    return;
  }
  spawn([this, proc, then = std::move(then)] {
    stopProcess(proc);
    if (then) then();
  });
}

void Supervisor::StopSync() { stopProcess(detachForStop()); }

void Supervisor::Restart() {
  Stop([this] { Start(); });
}

}  // namespace orvane::tray
