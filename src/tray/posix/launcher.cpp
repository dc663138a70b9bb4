#include "tray/posix/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "tray/posix/system.h"

namespace orvane::tray::posix {
namespace {

std::string launchErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in buf or a static string.
  return ::strerror_r(err, buf, sizeof buf);
}

Error launchErrnoError(const std::string& what, int err) {
  return Error::New(what + ": " + launchErrnoText(err));
}

void launchCloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The signals a child gets back at their default action: a process that
// ignores SIGINT (a shell's background job does) would hand that on through
// exec, and the server would never see its graceful stop.
constexpr int kLaunchDefaultSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1,
                                         SIGUSR2, SIGALRM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

// waitpid until it reaps pid (EINTR retried); the raw status, or -1 with
// errno set.
int launchReap(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return -1;
  }
}

// The exit code of a raw wait status; -1 after a death by a signal.
int launchExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A group signal whose group has no member left is not a failure: there is
// nothing left to stop.
Error launchSignalGroup(pid_t pgid, int sig, const char* what) {
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return Error();
  return launchErrnoError(what, errno);
}

struct LaunchSpawned {
  pid_t pid = -1;
  int out = -1;  // the read end of standard output's pipe
  int err = -1;  // the read end of standard error's pipe; -1 when discarded
};

// Starts path (made absolute first, since the child changes folders before
// exec) with args, in workDir when it is not empty, with env, leading a
// new process group. Standard error goes to a pipe or, with discardStderr,
// to /dev/null.
std::optional<LaunchSpawned> launchSpawn(const std::string& path,
                                         const std::vector<std::string>& args,
                                         const std::string& workDir,
                                         const std::vector<std::string>& env, bool discardStderr,
                                         LaunchFailure* failure) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *failure = {LaunchFailure::Stage::kStdoutPipe, launchErrnoError("pipe", errno)};
    return std::nullopt;
  }
  if (!discardStderr && ::pipe2(err, O_CLOEXEC) != 0) {
    *failure = {LaunchFailure::Stage::kStderrPipe, launchErrnoError("pipe", errno)};
    launchCloseFd(out[0]);
    launchCloseFd(out[1]);
    return std::nullopt;
  }

  std::error_code ec;
  std::string program = path;
  if (!path.empty()) {
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (!ec) program = absolute.string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (discardStderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  // Only the three standard descriptors go along: the tray's own files,
  // sockets and other children's pipes stay with the tray.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kLaunchDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (and a failed file action)
  // as its result, so a missing program fails here and not as an exit.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  launchCloseFd(out[1]);
  launchCloseFd(err[1]);
  if (rc != 0) {
    launchCloseFd(out[0]);
    launchCloseFd(err[0]);
    *failure = {LaunchFailure::Stage::kStart, launchErrnoError("fork/exec " + path, rc)};
    return std::nullopt;
  }
  return LaunchSpawned{pid, out[0], err[0]};
}

// One server process leading its own group. The process is reaped only
// under mu_ and kill() signals it only before that, so a signal never
// reaches a later process that got the same id.
class PosixServerProcess : public ServerProcess {
 public:
  explicit PosixServerProcess(const LaunchSpawned& s) : pid_(s.pid), out_(s.out), err_(s.err) {}

  ~PosixServerProcess() override {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      reaped = reaped_;
    }
    if (!reaped) {
      (void)closeContainment();
      int status = 0;
      (void)launchReap(pid_, &status);
    }
    launchCloseFd(out_);
    launchCloseFd(err_);
  }

  int64_t pid() const override { return pid_; }

  ReadResult read(Stream stream, std::span<char> buffer) override {
    const int fd = stream == Stream::kStdout ? out_ : err_;
    ReadResult r;
    if (fd < 0) {
      r.end = true;
      return r;
    }
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        r.n = static_cast<size_t>(n);
        return r;
      }
      if (n == 0) {
        r.end = true;
        return r;
      }
      if (errno == EINTR) continue;
      r.error = launchErrnoError("read", errno);
      return r;
    }
  }

  Exit wait() override {
    Exit exit;
    // Waits without reaping, so that kill() can still tell whether the id
    // is this process's.
    siginfo_t info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) {
        exit.error = launchErrnoError("wait", errno);
        return exit;
      }
    }
    std::lock_guard lock(mu_);
    int status = 0;
    if (launchReap(pid_, &status) != 0) {
      exit.error = launchErrnoError("wait", errno);
      return exit;
    }
    reaped_ = true;
    exit.status = launchExitCode(status);
    return exit;
  }

  Error interrupt() override { return launchSignalGroup(pid_, SIGINT, "interrupt"); }

  Error closeContainment() override {
    std::lock_guard lock(containMu_);
    if (!contained_) contained_ = launchSignalGroup(pid_, SIGKILL, "kill process group");
    return *contained_;
  }

  Error kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return Error();
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return launchErrnoError("kill", errno);
    return Error();
  }

 private:
  const pid_t pid_;
  int out_;
  int err_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::mutex containMu_;
  std::optional<Error> contained_;  // the first closeContainment's result; guarded by containMu_
};

int launchPollMillis(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

Launcher::Launched PosixLauncher::launch(const Command& command) {
  Launched launched;
  std::optional<LaunchSpawned> s = launchSpawn(command.path, command.args, command.workDir,
                                               command.env, false, &launched.failure);
  if (s) launched.process = std::make_unique<PosixServerProcess>(*s);
  return launched;
}

Launcher::Captured PosixLauncher::capture(const std::string& path,
                                          const std::vector<std::string>& args, size_t maxOutput,
                                          std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Captured c;
  std::error_code ec;
  const std::string folder =
      std::filesystem::absolute(path, ec).parent_path().string();  // "" on failure
  LaunchFailure failure;
  std::optional<LaunchSpawned> s =
      launchSpawn(path, args, ec ? "" : folder, PosixSystem().environment(), true, &failure);
  if (!s) {
    c.error = failure.error;
    return c;
  }
  const pid_t pid = s->pid;
  int out = s->out;
  // The process's end is watched beside its pipe: a descendant holding the
  // pipe open must not keep the run from seeing the exit.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exitFd < 0) {
    c.error = launchErrnoError("pidfd_open", errno);
    (void)launchSignalGroup(pid, SIGKILL, "kill process group");
    int status = 0;
    (void)launchReap(pid, &status);
    launchCloseFd(out);
    return c;
  }

  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> pipeDeadline;  // set once the process has ended
  std::optional<int> status;
  bool pipeStuck = false;
  Error readError;
  char buf[4096];
  while (out >= 0 || !status) {
    pollfd fds[2];
    nfds_t n = 0;
    int outIndex = -1;
    int exitIndex = -1;
    if (out >= 0) {
      outIndex = static_cast<int>(n);
      fds[n++] = {out, POLLIN, 0};
    }
    if (!status) {
      exitIndex = static_cast<int>(n);
      fds[n++] = {exitFd, POLLIN, 0};
    }
    int wait = -1;  // after the kill at the time-out: until the process has gone
    if (status) {
      wait = launchPollMillis(*pipeDeadline);
    } else if (!c.timedOut) {
      wait = launchPollMillis(deadline);
    }
    const int rc = ::poll(fds, n, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      readError = launchErrnoError("poll", errno);
      launchCloseFd(out);
      if (!status) {
        (void)launchSignalGroup(pid, SIGKILL, "kill process group");
        int raw = 0;
        (void)launchReap(pid, &raw);
        status = raw;
      }
      break;
    }
    if (rc == 0) {
      if (!status) {
        (void)launchSignalGroup(pid, SIGKILL, "kill process group");
        c.timedOut = true;
      } else {
        // The process has ended but something it started still holds the
        // pipe; it goes with the group.
        (void)launchSignalGroup(pid, SIGKILL, "kill process group");
        pipeStuck = true;
        launchCloseFd(out);
      }
      continue;
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      const ssize_t got = ::read(out, buf, sizeof buf);
      if (got > 0) {
        const size_t room = maxOutput - std::min(maxOutput, c.output.size());
        const size_t keep = std::min(room, static_cast<size_t>(got));
        c.output.append(buf, keep);
        if (keep < static_cast<size_t>(got)) c.overflow = true;
      } else if (got == 0) {
        launchCloseFd(out);
      } else if (errno != EINTR && errno != EAGAIN) {
        readError = launchErrnoError("read", errno);
        launchCloseFd(out);
      }
    }
    if (exitIndex >= 0 && fds[exitIndex].revents != 0) {
      int raw = 0;
      if (launchReap(pid, &raw) != 0) {
        readError = launchErrnoError("wait", errno);
        raw = 0;
      }
      status = raw;
      pipeDeadline = Clock::now() + std::chrono::seconds(1);
    }
  }
  launchCloseFd(exitFd);

  if (c.timedOut) return c;
  if (readError) {
    c.error = readError;
  } else if (WIFSIGNALED(*status)) {
    // "signal: killed", "signal: terminated".
    const char* described = ::sigdescr_np(WTERMSIG(*status));
    std::string name = described != nullptr ? described : std::to_string(WTERMSIG(*status));
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    c.error = Error::New("signal: " + name);
  } else if (launchExitCode(*status) != 0) {
    c.error = Error::New("exit status " + std::to_string(launchExitCode(*status)));
  } else if (pipeStuck) {
    c.error = Error::New("output still open 1s after the process ended");
  }
  return c;
}

}  // namespace orvane::tray::posix
