#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace orvane::proc {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: the passed variables of this process that
// spec.env does not set, then spec.env.
std::vector<std::string> childEnvironment(const SpawnSpec& spec) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
  };
  auto passed = [&](std::string_view entry) {
    for (std::string_view name : kPassedEnv) {
      if (named(entry, name)) return true;
    }
    for (const auto& name : spec.passEnv) {
      if (named(entry, name)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; !spec.emptyEnv && e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!passed(entry)) continue;
    bool replaced = false;
    for (const auto& [name, value] : spec.env) replaced = replaced || named(entry, name);
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  if (text == nullptr) return fmt::format("signal {}", sig);
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// The signals a child gets back to their default handling.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};

// Whether the child must be set up before its exec by cloneExec, for what
// posix_spawn cannot do: death with the starter, limits, no new privileges,
// a working folder.
bool needsCloneExec(const SpawnSpec& spec) {
  return spec.dieWithStarter || spec.noNewPrivs || !spec.limits.empty() || !spec.workDir.empty();
}

// What the child set up by cloneExec needs, prepared by the parent: the
// child only reads it, and writes the errno of a failed step.
struct CloneExecArgs {
  const char* path = nullptr;
  const char* workDir = nullptr;  // null: this process's
  const ResourceLimit* limits = nullptr;
  std::size_t limitCount = 0;
  bool dieWithStarter = false;
  bool noNewPrivs = false;
  bool onlyStandardFds = false;
  int stdinFd = -1;  // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  char** argv = nullptr;
  char** envp = nullptr;
  pid_t parent = 0;
  volatile int err = 0;  // the child's errno when a step failed
};

// The kernel's form of a signal action, for rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child of cloneExec runs in the memory of its parent (which waits
// until the exec or the exit): it makes only raw system calls, so that no
// library state of the parent is touched, and its functions keep no
// sanitizer bookkeeping on its stack.
#define ORVANE_CLONE_CHILD __attribute__((no_sanitize("address", "undefined"), noinline))

// Whether sig, handled as shown by its action, goes back to its default:
// every caught signal (its handler is in memory the child shares until
// exec), and those of kDefaultSignals even when ignored.
ORVANE_CLONE_CHILD bool childSignalToDefault(int sig, const KernelSigaction& old) {
  if (old.handler == SIG_DFL) return false;
  if (old.handler != SIG_IGN) return true;
  for (int d : kDefaultSignals) {
    if (d == sig) return true;
  }
  return false;
}

// A raw call's result: -errno on a failure.
ORVANE_CLONE_CHILD long childCall(long rc) { return rc < 0 ? -static_cast<long>(errno) : rc; }

// Ends the child, a failed step's errno (-rc) left for the parent.
[[noreturn]] ORVANE_CLONE_CHILD void childFail(CloneExecArgs* a, long rc) {
  a->err = static_cast<int>(-rc);
  for (;;) ::syscall(SYS_exit_group, 127);
}

// from as the descriptor to, kept open across the exec.
ORVANE_CLONE_CHILD long childMove(long from, int to) {
  if (from == to) return childCall(::syscall(SYS_fcntl, to, F_SETFD, 0));
  return childCall(::syscall(SYS_dup3, from, to, 0));
}

ORVANE_CLONE_CHILD int cloneExecChild(void* p) {
  auto* a = static_cast<CloneExecArgs*>(p);
  long rc = 0;
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (childCall(::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8)) < 0) continue;
    if (!childSignalToDefault(sig, old)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  if (a->dieWithStarter) {
    if ((rc = childCall(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0))) < 0) {
      childFail(a, rc);
    }
    // The starter may have gone before prctl.
    if (::syscall(SYS_getppid) != a->parent) childFail(a, -ESRCH);
  }
  if ((rc = childCall(::syscall(SYS_setpgid, 0, 0))) < 0) childFail(a, rc);
  for (std::size_t i = 0; i < a->limitCount; ++i) {
    const ResourceLimit& l = a->limits[i];
    const struct rlimit lim = {static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)};
    if ((rc = childCall(::syscall(SYS_prlimit64, 0, l.resource, &lim, nullptr))) < 0) {
      childFail(a, rc);
    }
  }
  if (a->noNewPrivs &&
      (rc = childCall(::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))) < 0) {
    childFail(a, rc);
  }
  if (a->workDir != nullptr && (rc = childCall(::syscall(SYS_chdir, a->workDir))) < 0) {
    childFail(a, rc);
  }
  long in = a->stdinFd;
  if (in < 0 && (in = childCall(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY))) < 0) {
    childFail(a, in);
  }
  if ((rc = childMove(in, 0)) < 0 || (rc = childMove(a->stdoutFd, 1)) < 0 ||
      (rc = childMove(a->stderrFd, 2)) < 0) {
    childFail(a, rc);
  }
  // The pipes of the parent close with the exec (they are close-on-exec).
  if (a->onlyStandardFds &&
      (rc = childCall(::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC))) < 0) {
    childFail(a, rc);
  }
  const uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  childFail(a, childCall(::syscall(SYS_execve, a->path, a->argv, a->envp)));
}

#undef ORVANE_CLONE_CHILD

// Starts the program the way posix_spawn does (a child that shares this
// process's memory until its exec, so nothing is copied however large this
// process is), with what posix_spawn cannot all do asked for before the
// exec: death with the starter, limits, no new privileges, a working
// folder. Answers the pid, or the errno of the failed clone or exec.
int cloneExec(const SpawnSpec& spec, int stdinFd, int stdoutFd, int stderrFd, char** argv,
              char** envp, pid_t* pid) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  CloneExecArgs args;
  args.path = spec.path.c_str();
  args.workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  args.limits = spec.limits.data();
  args.limitCount = spec.limits.size();
  args.dieWithStarter = spec.dieWithStarter;
  args.noNewPrivs = spec.noNewPrivs;
  args.onlyStandardFds = spec.onlyStandardFds;
  args.stdinFd = stdinFd;
  args.stdoutFd = stdoutFd;
  args.stderrFd = stderrFd;
  args.argv = argv;
  args.envp = envp;
  args.parent = ::getpid();
  // No handler of this process may run in the child: every signal stays
  // blocked until the child has put the caught ones back to default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::clone(cloneExecChild, static_cast<char*>(stack) + kStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int cloneErr = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (child < 0) return cloneErr;
  if (args.err != 0) {
    ::waitpid(child, nullptr, 0);
    return args.err;
  }
  *pid = child;
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(const base::Context& ctx, const SpawnSpec& spec) {
  if (ctx.Done()) return ctx.Err();

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return base::errorf("pipe: {}", errnoText(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return base::errorf("pipe: {}", errnoText(e));
  }

  int in[2] = {-1, -1};
  if (spec.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return base::errorf("pipe: {}", errnoText(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (spec.onlyStandardFds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group; default signal handling and an empty signal mask,
  // whatever this process has set up for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(spec.path);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = childEnvironment(spec);
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  pid_t pid = -1;
  int rc = needsCloneExec(spec)
               ? cloneExec(spec, spec.pipeStdin ? in[0] : -1, out[1], err[1], argv.data(),
                           envp.data(), &pid)
               : ::posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(out[1]);
  closeFd(err[1]);
  // Only the child may hold the read end: the writer then sees EPIPE as
  // soon as the child is gone instead of blocking on a full pipe.
  closeFd(in[0]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    closeFd(in[1]);
    return base::errorf("fork/exec {}: {}", spec.path, errnoText(rc));
  }

  std::unique_ptr<Child> child(new Child());
  child->state_->pid = pid;
  child->out_fd_ = out[0];
  child->err_fd_ = err[0];
  child->in_fd_ = in[1];
  child->stop_kill_ = ctx.AfterFunc([state = child->state_] { state->Kill(); });
  return child;
}

Child::~Child() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    running = !state_->reaped && state_->pid > 0;
  }
  if (running) {
    Kill();
    (void)Wait();
  }
  if (stop_kill_) stop_kill_();
  closeFd(out_fd_);
  closeFd(err_fd_);
  closeFd(in_fd_);
}

void Child::CloseStdin() { closeFd(in_fd_); }

void Child::Kill() { state_->Kill(); }

void Child::State::Kill() {
  std::lock_guard<std::mutex> lock(mu);
  // While the child is not reaped its pid (and so its group id) cannot be
  // reused, so the signal reaches only what this child started.
  if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
}

base::Error Child::Wait() {
  State& s = *state_;
  siginfo_t info{};
  // Wait without reaping, so the group can still be signalled safely.
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.reaped) return base::Error::New("wait: child already reaped");
    // Helpers the child left behind would keep the pipes open.
    ::kill(-s.pid, SIGKILL);
    while (::waitpid(s.pid, &status, 0) < 0) {
      if (errno != EINTR) {
        int e = errno;
        s.reaped = true;
        return base::errorf("wait: {}", errnoText(e));
      }
    }
    s.reaped = true;
  }
  if (stop_kill_) {
    stop_kill_();
    stop_kill_ = nullptr;
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return base::Error();
    return base::errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) return base::errorf("signal: {}", signalName(WTERMSIG(status)));
  return base::errorf("wait status {}", status);
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string lookPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string direct(name);
    return isExecutableFile(direct) ? direct : "";
  }
  while (true) {
    std::size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate.append(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    searchPath.remove_prefix(colon + 1);
  }
}

base::Error ReadLines(int fd, std::size_t max_line,
                      const std::function<void(std::string_view line)>& on_line) {
  std::string line;
  bool cut = false;  // the current line passed max_line; drop until its end
  auto emit = [&] {
    if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
    on_line(line);
    line.clear();
    cut = false;
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errorf("read: {}", errnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!cut) {
        std::size_t room = max_line - line.size();
        if (part.size() > room) {
          line.append(part.substr(0, room));
          cut = true;
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || cut) emit();
  return base::Error();
}

namespace {

// Appends what fits of data to into and records whether anything was left.
void keep(std::string& into, bool& cut, std::string_view data, std::size_t limit) {
  std::size_t room = into.size() < limit ? limit - into.size() : 0;
  if (data.size() > room) {
    cut = true;
    data = data.substr(0, room);
  }
  into.append(data);
}

constexpr std::size_t kInputChunk = 64 << 10;

// Writes all of data to fd; false once the child stopped reading (EPIPE) or
// the write failed otherwise.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Feeds the child's standard input until the input ends, fails, the child
// goes away or stop is set; then closes it so the child sees the end.
void feedInput(const base::Context& ctx, Child& child, const InputReader& input,
               const std::atomic<bool>& stop, base::Error& inputErr) {
  // A child that exits early must end the feeding with EPIPE, not end this
  // process with SIGPIPE. The signal is directed at this thread, so a
  // pending one goes away with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::vector<char> buf(kInputChunk);
  while (!stop.load(std::memory_order_acquire) && !ctx.Done()) {
    base::Result<std::size_t> got = input(buf.data(), buf.size());
    if (!got) {
      inputErr = got.error();
      break;
    }
    if (*got == 0) break;
    if (!writeAll(child.stdinFd(), buf.data(), std::min(*got, buf.size()))) break;
  }
  child.CloseStdin();
}

base::Result<Finished> runChild(const base::Context& ctx, const SpawnSpec& given,
                                const OutputLimits& limits, const InputReader* input) {
  SpawnSpec spec = given;
  spec.pipeStdin = input != nullptr;
  // This thread waits for the child, so it may take the child with it.
  spec.dieWithStarter = true;
  auto started = Child::Start(ctx, spec);
  if (!started) return started.error();
  Child& child = **started;
  Finished done;
  std::atomic<bool> stopFeeding{false};
  std::thread feeder;
  if (input != nullptr) {
    feeder = std::thread([&] { feedInput(ctx, child, *input, stopFeeding, done.inputErr); });
  }
  // One thread serves both pipes, so neither can fill up while the other is
  // being read.
  pollfd fds[2] = {{child.stdoutFd(), POLLIN, 0}, {child.stderrFd(), POLLIN, 0}};
  int open_pipes = 2;
  char buf[64 * 1024];
  base::Error read_err;
  while (open_pipes > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_err = base::errorf("poll: {}", errnoText(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) read_err = base::errorf("read: {}", errnoText(errno));
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_pipes;
        continue;
      }
      std::string_view data(buf, static_cast<std::size_t>(got));
      if (i == 0) {
        keep(done.out, done.outCut, data, limits.stdoutBytes);
      } else {
        keep(done.err, done.errCut, data, limits.stderrBytes);
      }
    }
    if (read_err) break;
  }
  // A failed read leaves the child possibly blocked on its pipe; it is
  // killed so that the wait below returns.
  if (read_err) child.Kill();
  done.exit = child.Wait();
  if (feeder.joinable()) {
    // The child is reaped and its group killed, so a write under way fails
    // with EPIPE and the loop ends at its next check.
    stopFeeding.store(true, std::memory_order_release);
    feeder.join();
  }
  if (read_err && !done.exit) done.exit = read_err;
  return done;
}

}  // namespace

base::Result<Finished> Run(const base::Context& ctx, const SpawnSpec& spec,
                           const OutputLimits& limits) {
  return runChild(ctx, spec, limits, nullptr);
}

base::Result<Finished> RunWithInput(const base::Context& ctx, const SpawnSpec& spec,
                                    const InputReader& input, const OutputLimits& limits) {
  return runChild(ctx, spec, limits, &input);
}

}  // namespace orvane::proc

namespace orvane::proc {

struct ManagedChild::Inner {
  ManagedSpec spec;
  int wakeFd = -1;  // an eventfd: a stop was asked for

  mutable std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;          // set before Start returns, then constant
  bool stopping = false;   // guarded by mu
  bool paused = false;     // guarded by mu
  bool exited = false;     // guarded by mu; set before the child is reaped
  bool reaped = false;     // guarded by mu
  base::Error exit;        // guarded by mu
  std::string stderrText;  // guarded by mu

  ~Inner() { closeFd(wakeFd); }

  void requestStop() {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped || stopping) return;
    stopping = true;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  void finish(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      exited = true;
      reaped = true;
      exit = err;
    }
    cv.notify_all();
    if (spec.onExit) spec.onExit(err);
  }

  // The watching thread: starts the child (which dies with this thread),
  // reads its pipes, carries out a stop and reaps it.
  void watch(std::promise<base::Error>& started);
};

namespace {

bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

}  // namespace

void ManagedChild::Inner::watch(std::promise<base::Error>& started) {
  using Clock = std::chrono::steady_clock;
  SpawnSpec spawn = spec.spawn;
  spawn.dieWithStarter = true;
  spawn.pipeStdin = false;
  spawn.onlyStandardFds = true;
  // The start context's end is turned into a graceful stop; Child's own
  // registration would kill at once.
  auto made = Child::Start(base::Context::Background(), spawn);
  if (!made) {
    base::Error err = made.error();
    {
      std::lock_guard<std::mutex> lock(mu);
      exited = reaped = true;
      exit = err;
    }
    started.set_value(err);
    return;
  }
  Child& child = **made;
  pid = child.pid();
  started.set_value(base::Error());

  // Where the kernel has them, a pidfd tells of the exit without polling.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[4] = {{child.stdoutFd(), POLLIN, 0},
                   {child.stderrFd(), POLLIN, 0},
                   {wakeFd, POLLIN, 0},
                   {pidFd, POLLIN, 0}};
  int openPipes = 2;
  bool childExited = false;
  bool stdoutRefused = false;
  std::optional<Clock::time_point> killAt, drainUntil;
  char buf[64 * 1024];
  for (;;) {
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    if (killAt) next = killAt;
    if (drainUntil && (!next || *drainUntil < *next)) next = drainUntil;
    int timeoutMs = -1;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeoutMs = static_cast<int>(std::max<int64_t>(left, 0));
    }
    if (pidFd < 0 && !childExited && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
    int n = ::poll(fds, 4, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; n > 0 && i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --openPipes;
        continue;
      }
      if (i == 0) {
        if (spec.onStdout && !stdoutRefused &&
            spec.onStdout(std::string_view(buf, static_cast<std::size_t>(got)))) {
          stdoutRefused = true;  // nothing more is handed over
          requestStop();
        }
      } else {
        std::lock_guard<std::mutex> lock(mu);
        bool cut = false;
        keep(stderrText, cut, std::string_view(buf, static_cast<std::size_t>(got)),
             spec.stderrBytes);
      }
    }
    if (n > 0 && (fds[2].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
      fds[2].fd = -1;  // one stop is all there is
      // A stopped group cannot act on SIGTERM; SIGCONT first.
      ::kill(-pid, SIGCONT);
      ::kill(-pid, SIGTERM);
      {
        std::lock_guard<std::mutex> lock(mu);
        paused = false;
      }
      killAt = Clock::now() + spec.termGrace;
    }
    now = Clock::now();
    if (killAt && now >= *killAt) {
      ::kill(-pid, SIGKILL);
      killAt.reset();
    }
    if (!childExited &&
        ((pidFd >= 0 && (fds[3].revents & POLLIN) != 0) || (pidFd < 0 && hasExited(pid)))) {
      childExited = true;
      fds[3].fd = -1;
      killAt.reset();
      drainUntil = now + spec.drainBound;
      std::lock_guard<std::mutex> lock(mu);
      exited = true;
    }
    if (childExited && (openPipes == 0 || now >= *drainUntil)) break;
  }
  closeFd(pidFd);
  // Reaps the child after killing what is left of its group.
  finish(child.Wait());
}

base::Result<std::unique_ptr<ManagedChild>> ManagedChild::Start(const base::Context& ctx,
                                                                ManagedSpec spec) {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<ManagedChild> m(new ManagedChild());
  m->in_ = std::make_shared<Inner>();
  m->in_->spec = std::move(spec);
  m->in_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->in_->wakeFd < 0) return base::errorf("eventfd: {}", errnoText(errno));
  std::promise<base::Error> started;
  std::future<base::Error> result = started.get_future();
  m->watcher_ = std::thread(
      [inner = m->in_, promise = std::move(started)]() mutable { inner->watch(promise); });
  if (base::Error err = result.get()) {
    m->watcher_.join();
    return err;
  }
  std::weak_ptr<Inner> weak = m->in_;
  m->stop_after_ = ctx.AfterFunc([weak] {
    if (auto inner = weak.lock()) inner->requestStop();
  });
  return m;
}

ManagedChild::~ManagedChild() {
  if (stop_after_) stop_after_();
  Stop();
  if (!watcher_.joinable()) return;
  // Dropped from onExit, on the watching thread itself: that thread is about
  // to end and holds what it still uses.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

pid_t ManagedChild::pid() const { return in_->pid; }

bool ManagedChild::Pause() {
  std::lock_guard<std::mutex> lock(in_->mu);
  // Not reaped, so the group id still names only this child's group.
  if (in_->exited || in_->stopping) return false;
  if (::kill(-in_->pid, SIGSTOP) != 0) return false;
  in_->paused = true;
  return true;
}

bool ManagedChild::Resume() {
  std::lock_guard<std::mutex> lock(in_->mu);
  if (in_->exited) return false;
  if (::kill(-in_->pid, SIGCONT) != 0) return false;
  in_->paused = false;
  return true;
}

bool ManagedChild::paused() const {
  std::lock_guard<std::mutex> lock(in_->mu);
  return in_->paused;
}

void ManagedChild::Stop() {
  in_->requestStop();
  std::unique_lock<std::mutex> lock(in_->mu);
  in_->cv.wait_for(lock, in_->spec.termGrace + in_->spec.killGrace, [&] { return in_->reaped; });
}

base::Error ManagedChild::Wait() {
  std::unique_lock<std::mutex> lock(in_->mu);
  in_->cv.wait(lock, [&] { return in_->reaped; });
  return in_->exit;
}

std::optional<base::Error> ManagedChild::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(in_->mu);
  if (!in_->cv.wait_for(lock, d, [&] { return in_->reaped; })) return std::nullopt;
  return in_->exit;
}

bool ManagedChild::exited() const {
  std::lock_guard<std::mutex> lock(in_->mu);
  return in_->reaped;
}

std::string ManagedChild::stderrText() const {
  std::lock_guard<std::mutex> lock(in_->mu);
  return in_->stderrText;
}

}  // namespace orvane::proc
