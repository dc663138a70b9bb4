// Remote access without inbound ports: the tunnel client (cloudflared) run as
// a supervised child process. The manager builds the client's command line
// for a named tunnel (by token or by hostname) or a quick tunnel, keeps the
// client running with a capped back-off between restarts, copies every line
// it prints into the process log and reports the tunnel's public URL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvane::proc {
class Child;
}

namespace orvane::tunnel {

struct Config {
  std::string LocalAddr;  // the server's listen address, exposed by the tunnel
  std::string Token;      // named tunnel credential; a secret, never logged
  std::string Hostname;   // public host name of the server
  bool QuickTunnel = false;
  std::string Binary;  // path or name of the client program
  // The executable search path ($PATH as the program found it) where a bare
  // Binary name is looked up.
  std::string SearchPath;
  // Variables of the server's environment the client also gets, beyond the
  // ones every child gets and the proxy and certificate settings.
  std::vector<std::string> PassEnv;
};

// Time as the supervisor sees it; tests replace both.
struct Clock {
  // Waits d or until ctx ends; returns ctx.Err() when interrupted.
  std::function<base::Error(const base::Context& ctx, base::Duration d)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  static Clock Real();
};

// Thread safety: Start, Stop and PublicURL are safe from any thread. The
// manager must outlive nothing of its own: its destructor stops the
// supervisor and waits for it.
class Manager {
 public:
  explicit Manager(Config cfg);
  Manager(Config cfg, Clock clock);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts supervising the client under ctx. Never fails: every problem is
  // logged and the tunnel then simply does not run. Returns once the first
  // client process has started or starting it has failed. Does nothing while
  // a supervisor is already active.
  void Start(const base::Context& ctx);

  // Ends the supervisor, which kills the client, and waits until it has
  // ended. Does nothing when no supervisor is active.
  void Stop();

  // The tunnel's public URL, "" while unknown. A named tunnel with a hostname
  // knows it from the start; a quick tunnel learns it from the client's
  // output. It is cleared whenever the client is not running: after it
  // exited, after the supervisor gave up and after Stop.
  std::string PublicURL();

 private:
  struct Run;
  void supervise(std::shared_ptr<Run> run);

  const Config cfg_;
  const Clock clock_;

  std::mutex mu_;
  std::shared_ptr<proc::Child> cmd_;           // guarded by mu_; the current client
  base::CancelFunc cancel_;                        // guarded by mu_; set while active
  std::shared_ptr<base::CancelableContext> done_;  // guarded by mu_; cancelled at the end
  std::string publicURL_;                          // guarded by mu_
};

}  // namespace orvane::tunnel
