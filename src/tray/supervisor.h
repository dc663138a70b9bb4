// The server supervisor: keeps one orvaned process running on a free
// loopback port with a fresh health nonce, proves its health, restarts it
// after an exit (never more often than the restart throttle), prefers a newer
// staged copy and falls back to the installed executable when one fails, and
// stops it gracefully or kills its process tree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tray/clock.h"
#include "tray/error.h"
#include "tray/health.h"
#include "tray/platform.h"
#include "tray/staged.h"

namespace orvane::tray {

using LogFunc = std::function<void(const std::string&)>;  // gets a finished message line

struct SupervisorConfig {
  std::string Host;         // listen address; blank becomes "127.0.0.1"
  std::string SidecarPath;  // the installed server executable
  std::string DataDir;      // catalogue, plug-ins and staged copies
  bool RequireAuthenticode = false;
  int HealthTries = 0;                           // 0 or less becomes 40
  std::chrono::milliseconds HealthInterval{0};   // 0 or less becomes 500 ms
  std::chrono::milliseconds RestartThrottle{0};  // under 10 s becomes 10 s
  std::chrono::milliseconds StopGrace{0};        // 0 or less becomes 6 s
  LogFunc Logf;                                  // missing becomes a discarding one
};

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr char kSidecarName[] = "orvaned.exe";

// The defaults and floors above applied.
SupervisorConfig Normalize(SupervisorConfig cfg);

// Host "127.0.0.1", SidecarPath "orvaned.exe" in ownExecutablePath's folder,
// DataDir, RequireAuthenticode, 40 tries, 500 ms, 10 s, 6 s, logf.
SupervisorConfig DefaultSupervisorConfig(const std::string& ownExecutablePath,
                                         const std::string& dataDir, bool requireAuthenticode,
                                         LogFunc logf);

inline constexpr char kStateStopped[] = "stopped";
inline constexpr char kStateStarting[] = "starting";
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateFailed[] = "failed";

struct State {
  std::string Kind = kStateStopped;  // "stopped", "starting", "running" or "failed"
  uint16_t Port = 0;                 // set only while running
  std::string Message;               // set only when failed
  // The state line: "State: running on 127.0.0.1:%d", "State: stopped",
  // "State: starting", "State: failed - <message>" ("State: failed" without
  // one), "State: unknown" for any other kind.
  std::string MenuText() const;
  bool operator==(const State&) const = default;
};

// The supervisor's replaceable operations.
struct SupervisorOps {
  std::function<bool(const Endpoint&)> probeHealth;
  std::function<Result<std::string>(const std::string& path)> probeVersion;  // empty: none
  std::function<Result<uint16_t>(const std::string& host)> pickFreePort;
  PayloadVerifier verifyPayload;  // empty: no verifier here
  LinkCheck isLink;               // empty: std::filesystem decides (see staged.h)
  Launcher* launcher = nullptr;   // must outlive the supervisor
};

// ProbeHealth, probePayloadVersion and PickFreePort over launcher and
// network (both must outlive the supervisor), no verifier.
SupervisorOps DefaultSupervisorOps(Launcher& launcher, Network& network);

// Thread-safe: every public member may be called from any thread, except
// that the destructor must not race with other calls. The state function and
// the log function are called outside the supervisor's lock, from the
// supervisor's threads and from callers of Start/Stop; they must not call
// Stop, StopSync or the destructor. All threads are joined before
// ~Supervisor returns.
class Supervisor {
 public:
  // system and clock must outlive the supervisor. Created stopped.
  Supervisor(SupervisorConfig cfg, SupervisorOps ops, System& system, Clock& clock);
  ~Supervisor();  // StopSync, then joins every thread
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Launches in the caller's thread unless a process is current.
  void Start();
  // Sets the state to stopped at once, stops the process in a background
  // task and then calls then (at once, in this thread, without a process).
  void Stop(std::function<void()> then);
  // Stops the process in the caller's thread.
  void StopSync();
  // Stop with Start as its continuation.
  void Restart();
  // Stores fn and calls it at once with the current state.
  void SetOnStateChange(std::function<void(const State&)> fn);
  State state() const;

 private:
  struct Proc;
  using ProcPtr = std::shared_ptr<Proc>;

  void startGeneration(uint64_t gen);
  void startAgainIf(uint64_t gen);
  std::string sidecarPathForStart();
  void fail(uint64_t gen, const std::string& message);
  void drain(ProcPtr proc, ServerProcess::Stream stream);
  void waitExit(ProcPtr proc, uint64_t gen);
  void pollHealth(ProcPtr proc, uint64_t gen, Endpoint endpoint);
  void stopProcess(const ProcPtr& proc);
  void quarantine(const ProcPtr& proc, const std::string& reason);
  ProcPtr detachForStop();
  // Sets the state (mu_ held) and returns the number to report it with.
  uint64_t setStateLocked(State s);
  void report(const State& s, uint64_t seq);
  void logf(const std::string& line);
  void spawn(std::function<void()> fn);
  bool current(uint64_t gen, const ProcPtr& proc) const;

  const SupervisorConfig cfg_;
  const SupervisorOps ops_;
  System& system_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;      // with mu_: exits, generation changes, shutdown
  State state_;                     // guarded by mu_
  uint64_t stateSeq_ = 0;           // guarded by mu_; raised with every state change
  ProcPtr process_;                 // guarded by mu_
  Clock::time_point lastStart_{};   // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  uint64_t generation_ = 0;         // guarded by mu_
  bool forceFixed_ = false;         // guarded by mu_
  std::set<std::string> rejected_;  // guarded by mu_
  bool shutdown_ = false;           // guarded by mu_

  std::mutex reportMu_;                              // orders the calls of onStateChange_
  std::function<void(const State&)> onStateChange_;  // guarded by reportMu_
  uint64_t reportedSeq_ = 0;                         // guarded by reportMu_

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_
};

}  // namespace orvane::tray
