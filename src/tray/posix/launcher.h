// Processes for the tray supervisor on Linux: the server runs as the leader
// of a process group of its own, which stands in for the Windows Job
// Object. SIGINT to the group is the graceful stop, SIGKILL to the group
// ends the containment (the server and everything it started and did not
// move to another group).
#pragma once

#include "tray/platform.h"

namespace orvane::tray::posix {

// Starts processes with posix_spawn: standard input from /dev/null, the two
// output streams on close-on-exec pipes (or the null device), no other
// descriptor of this process, default signal handling and an empty signal
// mask, the command's working folder and exactly its environment. A program
// that cannot be executed fails the launch itself (kStart), not as a later
// exit. The group is made before exec, so no launch fails at kContain.
// Stateless: any thread may call it.
class PosixLauncher : public Launcher {
 public:
  // The returned process is thread-safe as ServerProcess says; its
  // destructor (not to be called while another of its calls runs) closes
  // the pipes and, when the process has not been waited for, ends the
  // group and reaps the process, so no zombie is left.
  Launched launch(const Command& command) override;

  // Runs path in its folder and group with standard error on /dev/null;
  // keeps up to maxOutput bytes of its standard output and reads on past
  // them (overflow). At the time-out the group is killed (timedOut, no
  // error). Once the process has ended its pipe gets one second more to
  // close (a descendant may hold it), after which the group is killed and
  // the run fails. A non-zero exit or a death by a signal is an error.
  Captured capture(const std::string& path, const std::vector<std::string>& args, size_t maxOutput,
                   std::chrono::milliseconds timeout) override;
};

}  // namespace orvane::tray::posix
