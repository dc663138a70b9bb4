// The one way this server runs an outside program (the tunnel client,
// ffprobe, ffmpeg): a child process with piped standard output and standard
// error, killed when the context it was started with ends. No shell is
// involved: the program is run by path with its argument vector, so no part
// of an argument is ever read as shell syntax.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::proc {

// The variables of this process's environment that every child gets
// (unless its SpawnSpec asks for an empty environment).
inline constexpr std::string_view kPassedEnv[] = {"PATH", "LANG", "HOME", "TMPDIR"};

// One resource limit (RLIMIT_AS, RLIMIT_CPU, ...) set in the child before
// exec, soft and hard alike.
struct ResourceLimit {
  int resource = 0;
  uint64_t value = 0;
};

struct SpawnSpec {
  std::string path;               // the program, as a path (no search)
  std::vector<std::string> args;  // the arguments after the program name
  // Variables set in the child. A name also passed along (below) takes
  // this value instead.
  std::vector<std::pair<std::string, std::string>> env;
  // The child sees none of this process's environment but PATH, LANG, HOME
  // and TMPDIR (kPassedEnv) and the variables named here, each only when
  // this process has it, so that keys in the server's environment stay
  // with the server.
  std::vector<std::string> passEnv;
  // The child gets only the variables of env: nothing of this process's
  // environment, not even kPassedEnv or passEnv.
  bool emptyEnv = false;
  // The child's working folder (this process's when empty); a folder that
  // cannot be entered fails the start like a missing program.
  std::string workDir;
  // Limits set in the child before exec; one that cannot be set fails the
  // start.
  std::vector<ResourceLimit> limits;
  // The child and what it runs can never gain privileges (no set-user-id,
  // no file capabilities): PR_SET_NO_NEW_PRIVS before exec.
  bool noNewPrivs = false;
  // Gives the child a pipe as its standard input (Child::stdinFd) instead
  // of the null device.
  bool pipeStdin = false;
  // The kernel kills the child (SIGKILL) when the thread that started it
  // ends, and so when the server dies in any way, a crash included. Only for
  // a child that its starting thread outlives, as Run's: a long-lived child
  // started from a short-lived thread would die with that thread.
  bool dieWithStarter = false;
  // Only the three standard descriptors go along: every other descriptor
  // of this process (client connections, listeners, other children's
  // pipes) is closed in the child, even one opened without close-on-exec.
  bool onlyStandardFds = false;
};

// One started child. The child runs in a process group of its own, so that
// killing it also ends helpers it started, which could otherwise keep the
// output pipes open. Its standard input is the null device unless pipeStdin
// asks for a pipe.
//
// Thread safety: Wait is called by one thread; Kill and the context's end may
// come from any thread at any time. The standard-input descriptor is used
// and closed by one thread (the one that feeds it).
class Child {
 public:
  // Starts the program. Fails with ctx.Err() when ctx has already ended and
  // with "fork/exec <path>: <reason>" when the program cannot be run.
  static base::Result<std::unique_ptr<Child>> Start(const base::Context& ctx,
                                                    const SpawnSpec& spec);
  ~Child();  // kills and reaps a child that is still running; closes the pipes
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return state_->pid; }
  // Read ends of the child's standard output and standard error; owned by
  // the child object and valid until it is destroyed.
  int stdoutFd() const { return out_fd_; }
  int stderrFd() const { return err_fd_; }
  // Write end of the child's standard input when pipeStdin asked for a pipe,
  // else -1; owned by the child object. CloseStdin ends the child's input
  // (and does nothing the second time).
  int stdinFd() const { return in_fd_; }
  void CloseStdin();

  // Waits for the child to exit and reaps it; what is left of its process
  // group is killed first. Returns the empty error for exit status 0, else
  // "exit status N" or "signal: <name>". Call once.
  base::Error Wait();

  // Kills the child's process group unless the child was already reaped.
  void Kill();

 private:
  // Shared with the kill registered on the context, which may still run
  // while the child object goes away.
  struct State {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;  // guarded by mu
    void Kill();
  };

  Child() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::function<bool()> stop_kill_;  // ends the context registration
};

// The first executable regular file named name in searchPath (a PATH
// value: folders separated by ":"), or "" when there is none. Folders that
// are not absolute (an empty entry among them) are skipped: they would run
// whatever program of that name sits in the server's working directory. A
// name with a "/" in it is not searched: it is that file, when executable.
std::string lookPath(std::string_view name, std::string_view searchPath);

// Reads fd line by line until the end of the stream and calls on_line with
// each line without its line end ("\n" or "\r\n"). A line longer than
// max_line bytes is cut to its first max_line bytes and the rest of it is
// read and dropped, so the writer never blocks on a full pipe. A final line
// without a line end is handed over too. Returns the first read error other
// than the end of the stream.
base::Error ReadLines(int fd, std::size_t max_line,
                      const std::function<void(std::string_view line)>& on_line);

// Bounds on what Run keeps of a child's output; bytes past a bound are read
// and dropped so that the child never blocks on a full pipe.
struct OutputLimits {
  std::size_t stdoutBytes = 8 << 20;
  std::size_t stderrBytes = 64 << 10;
};

// What a child left behind when it ended.
struct Finished {
  base::Error exit;     // empty for exit status 0, else as Child::Wait words it
  std::string out;      // standard output, at most OutputLimits::stdoutBytes
  std::string err;      // standard error, at most OutputLimits::stderrBytes
  bool outCut = false;  // standard output went past its bound
  bool errCut = false;
  // RunWithInput only: the input's read error that ended the feeding early,
  // so a caller can tell a child that saw cut-off input from one that
  // refused what it got.
  base::Error inputErr;
};

// Starts spec under ctx (the child dying with this thread, so with the
// server), reads both pipes to their end and reaps the child. Fails only
// when the child cannot be started (Child::Start's errors); a child that
// exits with a failure or is killed because ctx ended is a Finished record
// whose exit holds the reason.
base::Result<Finished> Run(const base::Context& ctx, const SpawnSpec& spec,
                           const OutputLimits& limits = {});

// A source of a child's standard input: reads up to n bytes into buf and
// answers how many; 0 ends the input.
using InputReader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

// Run with the child's standard input fed from input, one chunk of at most
// 64 KiB at a time, on a thread of its own while this one reads the output.
// The feeding stops at the end of the input, at a read error of the input
// (kept in Finished::inputErr), when the child stops reading or exits, and
// when ctx ends (which kills the child); Run returns only after the feeding
// thread is done, so input is not used after the call (a read that is
// under way is waited for).
base::Result<Finished> RunWithInput(const base::Context& ctx, const SpawnSpec& spec,
                                    const InputReader& input, const OutputLimits& limits = {});

// How a ManagedChild is run and stopped.
struct ManagedSpec {
  // dieWithStarter, pipeStdin and onlyStandardFds are ignored (see
  // ManagedChild).
  SpawnSpec spawn;
  // What is kept of the child's standard error: its first bytes, up to this
  // many.
  std::size_t stderrBytes = 64 << 10;
  // Takes each chunk of the child's standard output as it arrives (at most
  // 64 KiB), on the watching thread, so that a stream can be passed on
  // (into an HTTP response) without being held whole; the last call comes
  // before the child counts as reaped. An error return (the reader went
  // away) stops the child as Stop does, and the rest of its output is read
  // and dropped. Empty: standard output is read and dropped.
  std::function<base::Error(std::string_view chunk)> onStdout;
  // The stop: SIGCONT and SIGTERM, termGrace to exit, then SIGKILL and
  // killGrace more.
  std::chrono::nanoseconds termGrace = std::chrono::seconds(5);
  std::chrono::nanoseconds killGrace = std::chrono::seconds(3);
  // How long the pipes are still read after the child exited, for helpers
  // that keep them open; then what is left of its group is killed.
  std::chrono::nanoseconds drainBound = std::chrono::seconds(3);
  // Called once on the watching thread when the child has exited and been
  // reaped, with the exit result (as Child::Wait words it); may be empty.
  // It may drop the ManagedChild.
  std::function<void(const base::Error& exit)> onExit;
};

// A long-lived child (an ffmpeg run of a playback session) watched by a
// thread of its own, which starts it, reads its pipes, stops it and reaps
// it. Because that thread lives exactly as long as the child, the child is
// asked to be killed (PR_SET_PDEATHSIG) when it goes, and so when the
// server dies in any way, whichever thread asked for the child. The child
// reads the null device and holds no descriptor of this process but its
// three standard ones.
//
// The end of the start context stops the child the graceful way (Stop), as
// does the destructor. Thread safety: every method may be called from any
// thread at any time.
class ManagedChild {
 public:
  // Fails with ctx.Err() when ctx has already ended and with Child::Start's
  // errors when the program cannot be run.
  static base::Result<std::unique_ptr<ManagedChild>> Start(const base::Context& ctx,
                                                           ManagedSpec spec);
  ~ManagedChild();  // Stop, then waits for the watching thread to finish
  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;

  pid_t pid() const;

  // SIGSTOP and SIGCONT to the child's process group, for pacing a child
  // that runs ahead of its reader. False once the child has exited (or is
  // being stopped, for Pause).
  bool Pause();
  bool Resume();
  bool paused() const;

  // Stops the child: SIGCONT (a paused child could not act on what follows),
  // SIGTERM, termGrace to exit, SIGKILL, killGrace more. Returns once the
  // child is reaped, or when killGrace passed after the kill (a child stuck
  // in the kernel); at once when it already exited. Later and concurrent
  // calls wait the same way.
  void Stop();

  // The exit result once the child has exited and been reaped.
  base::Error Wait();
  std::optional<base::Error> WaitFor(std::chrono::nanoseconds d);
  bool exited() const;

  // The kept part of standard error so far.
  std::string stderrText() const;

 private:
  struct Inner;  // shared with the watching thread and the context registration
  ManagedChild() = default;

  std::shared_ptr<Inner> in_;
  std::thread watcher_;
  std::function<bool()> stop_after_;  // ends the context registration
};

}  // namespace orvane::proc
