#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/context.h"
#include "proc/process.h"
#include "testsupport/wait_until.h"

namespace orvane::proc {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Feeds data through a pipe from another thread and collects the lines.
std::vector<std::string> readAll(const std::string& data, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  base::Error err =
      ReadLines(fds[0], max_line, [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.message();
  return lines;
}

TEST(ReadLinesTest, SplitsAndCutsLines) {
  struct Case {
    std::string name, data;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"line ends", "a\nb\r\nc\n", {"a", "b", "c"}},
      {"final line without end", "a\nlast", {"a", "last"}},
      {"empty lines", "\n\r\n", {"", ""}},
      {"nothing", "", {}},
      {"lone carriage return stays inside", "a\rb\n", {"a\rb"}},
      {"long line cut, reading goes on", "abcdefgh\nij\n", {"abcd", "ij"}},
      {"long final line", "abcdefgh", {"abcd"}},
      {"exactly the limit", "abcd\r\nxy", {"abcd", "xy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.data, 4), c.want);
  }
}

TEST(ReadLinesTest, OverlongLineDoesNotStallTheWriter) {
  // Far more than a pipe holds: the writer only finishes if the reader keeps
  // reading the part of the line it drops.
  const std::size_t limit = 1 << 20;
  std::string data(3 * limit + 17, 'x');
  data += "\nafter\n";
  std::vector<std::string> lines = readAll(data, limit);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(limit, 'x'));
  EXPECT_EQ(lines[1], "after");
}

struct Ran {
  base::Error exit;
  std::vector<std::string> out, err;
};

SpawnSpec sh(std::string script, std::vector<std::string> extra = {},
             std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.env = std::move(env);
  return spec;
}

Ran runToEnd(const base::Context& ctx, const SpawnSpec& spec) {
  auto child = Child::Start(ctx, spec);
  EXPECT_TRUE(child) << child.error().message();
  Ran ran;
  if (!child) return ran;
  std::thread out([&] {
    (void)ReadLines((*child)->stdoutFd(), 1024,
                    [&](std::string_view l) { ran.out.emplace_back(l); });
  });
  std::thread err([&] {
    (void)ReadLines((*child)->stderrFd(), 1024,
                    [&](std::string_view l) { ran.err.emplace_back(l); });
  });
  ran.exit = (*child)->Wait();
  out.join();
  err.join();
  return ran;
}

TEST(ChildTest, GetsOnlyTheBaseAndNamedVariables) {
  struct Var {
    const char* name;
    const char* value;
    bool passed;  // without being named by the caller
  } vars[] = {
      {"PATH", "/usr/bin:/bin", true},
      {"LANG", "C.UTF-8", true},
      {"HOME", "/home/orvane-test", true},
      {"TMPDIR", "/tmp/orvane-test", true},
      {"ORVANE_CHILD_TEST_API_KEY", "SECRET", false},
      {"LC_ALL", "C", false},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& v : vars) {
    const char* old = std::getenv(v.name);
    saved[v.name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(v.name, v.value, 1);
  }
  std::string script;
  for (const auto& v : vars) script += fmt::format("echo \"{}=${{{}-unset}}\"; ", v.name, v.name);
  Ran plain = runToEnd(base::Context::Background(), sh(script));
  SpawnSpec named = sh(script);
  named.passEnv = {"LC_ALL"};
  Ran withName = runToEnd(base::Context::Background(), named);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_EQ(plain.out.size(), std::size(vars));
  ASSERT_EQ(withName.out.size(), std::size(vars));
  for (std::size_t i = 0; i < std::size(vars); i++) {
    const auto& v = vars[i];
    SCOPED_TRACE(v.name);
    const std::string given = fmt::format("{}={}", v.name, v.value);
    const std::string unset = fmt::format("{}=unset", v.name);
    EXPECT_EQ(plain.out[i], v.passed ? given : unset);
    EXPECT_EQ(withName.out[i], v.passed || std::string_view(v.name) == "LC_ALL" ? given : unset);
  }
}

TEST(ChildTest, PipesOutputAndReportsExit) {
  ::setenv("ORVANE_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("ORVANE_CHILD_TEST_OVER", "old", 1);
  SpawnSpec spec = sh(
      "echo \"$ORVANE_CHILD_TEST_KEEP $ORVANE_CHILD_TEST_OVER $ORVANE_CHILD_TEST_NEW\"; "
      "echo \"$1\" >&2; exit 3",
      {"sh", "two words"}, {{"ORVANE_CHILD_TEST_OVER", "new"}, {"ORVANE_CHILD_TEST_NEW", "added"}});
  spec.passEnv = {"ORVANE_CHILD_TEST_KEEP", "ORVANE_CHILD_TEST_OVER"};
  Ran ran = runToEnd(base::Context::Background(), spec);
  ::unsetenv("ORVANE_CHILD_TEST_KEEP");
  ::unsetenv("ORVANE_CHILD_TEST_OVER");
  EXPECT_EQ(ran.exit.message(), "exit status 3");
  EXPECT_THAT(ran.out, ElementsAre("kept new added"));
  EXPECT_THAT(ran.err, ElementsAre("two words"));

  Ran ok = runToEnd(base::Context::Background(), sh("exit 0"));
  EXPECT_FALSE(ok.exit);
}

TEST(ChildTest, ContextEndKillsTheWholeGroup) {
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  // The background sleep inherits the pipes; the reads below only end if it
  // is killed along with the shell.
  SpawnSpec spec = sh("sleep 600 & echo started; wait");
  auto child = Child::Start(cc.ctx, spec);
  ASSERT_TRUE(child) << child.error().message();
  std::vector<std::string> out;
  std::thread reader([&] {
    (void)ReadLines((*child)->stdoutFd(), 1024, [&](std::string_view l) {
      out.emplace_back(l);
      cc.cancel();
    });
  });
  base::Error exit = (*child)->Wait();
  reader.join();
  EXPECT_EQ(exit.message(), "signal: killed");
  EXPECT_THAT(out, ElementsAre("started"));
}

TEST(ChildTest, HelpersLeftBehindDoNotHoldThePipes) {
  Ran ran = runToEnd(base::Context::Background(), sh("sleep 600 & echo bye"));
  EXPECT_FALSE(ran.exit);
  EXPECT_THAT(ran.out, ElementsAre("bye"));
}

TEST(ChildTest, OnlyTheStandardDescriptorsGoAlong) {
  // A descriptor opened without close-on-exec, as a socket library may
  // leave one, at a number ls would never open for itself.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int leaked = ::fcntl(fds[1], F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  // ls lists its own descriptors, one a line: the standard three and the
  // directory it reads (3, the lowest free one). A shell pipeline would
  // list the shell's, which hold the pipe's ends for a moment (a race).
  const std::string list = "exec ls -1 /proc/self/fd";
  const auto spaced = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  for (bool die : {false, true}) {
    for (bool only : {false, true}) {
      SCOPED_TRACE(std::string(die ? "fork and exec" : "posix_spawn") + (only ? ", only" : ""));
      SpawnSpec spec = sh(list);
      spec.dieWithStarter = die;
      spec.onlyStandardFds = only;
      auto ran = proc::Run(base::Context::Background(), spec);
      ASSERT_TRUE(ran) << ran.error().message();
      const std::string fdsSeen = spaced(ran->out);
      EXPECT_EQ(fdsSeen.find(" " + std::to_string(leaked) + " ") != std::string::npos, !only)
          << fdsSeen;
      if (only) EXPECT_EQ(fdsSeen, "0 1 2 3 ");
    }
  }
  // A managed child (ffmpeg beside the server's connections) always.
  std::string out;
  ManagedSpec spec;
  spec.spawn = sh(list);
  spec.onStdout = [&](std::string_view chunk) {
    out.append(chunk);
    return base::Error();
  };
  auto child = ManagedChild::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->Wait());
  EXPECT_EQ(spaced(out), "0 1 2 3 ");
  ::close(leaked);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A child set up before exec: its own working folder, its limits, no way
// to gain privileges, and an environment of its given variables only. Of
// the signals this process ignores, those a child gets back to default are
// default there too (SIGPIPE), others stay ignored (SIGUSR2).
TEST(ChildTest, SetUpBeforeExec) {
  ::setenv("ORVANE_CHILD_TEST_KEEP", "kept", 1);
  struct sigaction ignore {
  }, oldPipe{}, oldUsr2{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
  const std::string script =
      "pwd; ulimit -v; ulimit -t; grep '^NoNewPrivs:' /proc/self/status | tr -d ' \\t'; "
      "grep '^SigIgn:' /proc/self/status | tr -d ' \\t'; "
      "echo \"HOME=${HOME-unset} KEEP=${ORVANE_CHILD_TEST_KEEP-unset} ONLY=${ONLY-unset}\"";
  SpawnSpec set = sh(script, {}, {{"ONLY", "given"}});
  set.workDir = "/";
  set.limits = {{RLIMIT_AS, 512ull << 20}, {RLIMIT_CPU, 31}};
  set.noNewPrivs = true;
  set.emptyEnv = true;
  set.passEnv = {"ORVANE_CHILD_TEST_KEEP"};  // an empty environment wins
  Ran ran = runToEnd(base::Context::Background(), set);
  EXPECT_FALSE(ran.exit) << ran.exit.message();
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_EQ(ran.out.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(ran.out.begin(), ran.out.begin() + 4),
              ::testing::ElementsAre("/", "524288", "31", "NoNewPrivs:1"));
  // What the test's own starter ignores stays ignored: only these two bits matter.
  const uint64_t ignored =
      std::stoull(ran.out[4].substr(std::string("SigIgn:").size()), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << ran.out[4];
  EXPECT_NE(ignored & (uint64_t{1} << (SIGUSR2 - 1)), 0u) << ran.out[4];
  EXPECT_EQ(ran.out[5], "HOME=unset KEEP=unset ONLY=given");

  SpawnSpec plain = sh("grep '^NoNewPrivs:' /proc/self/status | tr -d ' \\t'");
  Ran unset = runToEnd(base::Context::Background(), plain);
  EXPECT_THAT(unset.out, ::testing::ElementsAre("NoNewPrivs:0"));
  ::unsetenv("ORVANE_CHILD_TEST_KEEP");

  SpawnSpec nowhere = sh("true");
  nowhere.workDir = "/nonexistent/folder";
  auto failed = Child::Start(base::Context::Background(), nowhere);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fork/exec /bin/sh: No such file or directory");
}

TEST(ChildTest, StartFailures) {
  SpawnSpec prog;
  prog.path = "/nonexistent/prog";
  auto missing = Child::Start(base::Context::Background(), prog);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: No such file or directory");

  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  prog.path = "/bin/true";
  auto ended = Child::Start(cc.ctx, prog);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled));
}

// A child that dies with its starter goes when the starting thread ends,
// whatever this process does meanwhile; one without the flag stays. The
// fork path reports a failed exec like posix_spawn does.
TEST(ChildTest, DieWithStarterEndsTheChildWithItsThread) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "dies with its starter" : "outlives its starter");
    // exec: the sleep itself is the child (the signal reaches only the
    // child, not helpers it started).
    SpawnSpec spec = sh("echo started; exec sleep 600");
    spec.dieWithStarter = die;
    std::unique_ptr<Child> child;
    std::thread starter([&] {
      auto started = Child::Start(base::Context::Background(), spec);
      ASSERT_TRUE(started) << started.error().message();
      child = std::move(*started);
    });
    starter.join();
    ASSERT_NE(child, nullptr);
    std::vector<std::string> out;
    (void)ReadLines(child->stdoutFd(), 1024, [&](std::string_view l) {
      out.emplace_back(l);
      if (!die) child->Kill();  // the sleep stays until told
    });
    EXPECT_EQ(child->Wait().message(), "signal: killed");
    // The kill may come before the echo.
    if (!die) EXPECT_THAT(out, ElementsAre("started"));
  }

  SpawnSpec missing;
  missing.path = "/nonexistent/prog";
  missing.dieWithStarter = true;
  auto failed = Child::Start(base::Context::Background(), missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(RunTest, CapturesBothStreamsWithinTheirBounds) {
  // Far more than a pipe holds on both streams at once: the run only ends if
  // both are drained while the child writes, also past the bounds.
  SpawnSpec spec =
      sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; "
         "printf tail; exit 4");
  auto ran = proc::Run(base::Context::Background(), spec, {.stdoutBytes = 1000, .stderrBytes = 10});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit.message(), "exit status 4");
  EXPECT_EQ(ran->out, std::string(1000, 'o'));
  EXPECT_TRUE(ran->outCut);
  EXPECT_EQ(ran->err, std::string(10, 'e'));
  EXPECT_TRUE(ran->errCut);

  auto whole = proc::Run(base::Context::Background(), sh("printf 'a b'; printf warn >&2"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->exit);
  EXPECT_EQ(whole->out, "a b");
  EXPECT_FALSE(whole->outCut);
  EXPECT_EQ(whole->err, "warn");
}

TEST(RunTest, ArgumentsAreNeverShellSyntax) {
  // The program sees the argument byte for byte; nothing in it is run.
  SpawnSpec spec;
  spec.path = "/bin/echo";
  spec.args = {"$(touch /nonexistent/x); `id` | cat > y"};
  auto ran = proc::Run(base::Context::Background(), spec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, "$(touch /nonexistent/x); `id` | cat > y\n");
}

TEST(RunTest, ContextEndKillsTheRun) {
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  // The child inherits the write end of this pipe and says through it that
  // it runs; the cancel then comes from another thread while Run reads.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::thread canceller([&] {
    char c;
    (void)::read(ready[0], &c, 1);
    cc.cancel();
  });
  auto ran = proc::Run(cc.ctx,
                       sh("printf x > /dev/fd/" + std::to_string(ready[1]) + "; sleep 600 & wait"));
  ::close(ready[1]);
  canceller.join();
  ::close(ready[0]);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit.message(), "signal: killed");

  auto ended = proc::Run(cc.ctx, sh("exit 0"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled));
}

// An input of size bytes of the pattern "0123456789...", handed out in
// pieces of at most piece bytes; failAt > 0 fails the read that would pass
// that offset.
struct PatternInput {
  std::size_t size = 0;
  std::size_t piece = 4096;
  std::size_t failAt = 0;
  std::size_t pos = 0;
  int reads = 0;

  InputReader reader() {
    return [this](char* buf, std::size_t n) -> base::Result<std::size_t> {
      ++reads;
      if (failAt > 0 && pos >= failAt) return base::Error::New("read: connection reset");
      std::size_t take = std::min({n, piece, size - pos});
      for (std::size_t i = 0; i < take; ++i) buf[i] = static_cast<char>('0' + (pos + i) % 10);
      pos += take;
      return take;
    };
  }
  static std::string expected(std::size_t n) {
    std::string s(n, '0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
  }
};

TEST(RunWithInputTest, FeedsStandardInputPastThePipeBuffer) {
  // Far more than a pipe holds, echoed back while it is fed: the run only
  // ends if input and output move at the same time.
  PatternInput in{.size = 1 << 20, .piece = 100000};
  SpawnSpec cat;
  cat.path = "/bin/cat";
  auto ran = RunWithInput(base::Context::Background(), cat, in.reader());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->exit) << ran->exit.message();
  EXPECT_FALSE(ran->inputErr);
  EXPECT_EQ(ran->out.size(), in.size);
  EXPECT_TRUE(ran->out == PatternInput::expected(in.size));

  // Plain Run still gives the null device.
  auto plain = proc::Run(base::Context::Background(), cat);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->out, "");
}

TEST(RunWithInputTest, FeedingStops) {
  SpawnSpec head = sh("head -c 10");
  // An input without end: only the child's exit stops the feeding (and
  // this process survives the broken pipe).
  PatternInput endless{.size = static_cast<std::size_t>(-1)};
  auto ran = RunWithInput(base::Context::Background(), head, endless.reader());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->exit) << ran->exit.message();
  EXPECT_EQ(ran->out, "0123456789");
  EXPECT_FALSE(ran->inputErr);

  // A failing input ends the child's input there and is reported.
  PatternInput failing{.size = 100000, .piece = 1000, .failAt = 3000};
  SpawnSpec cat;
  cat.path = "/bin/cat";
  auto cut = RunWithInput(base::Context::Background(), cat, failing.reader());
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->exit);
  EXPECT_EQ(cut->out, PatternInput::expected(3000));
  EXPECT_EQ(cut->inputErr.message(), "read: connection reset");

  // A child that never reads is killed with the context; the feeder, on
  // its way into a write to the full pipe, gets out too.
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  PatternInput big{.size = static_cast<std::size_t>(-1), .piece = 1 << 16};
  InputReader read = big.reader();
  std::promise<void> secondRead;
  std::thread canceller([&] {
    secondRead.get_future().wait();
    cc.cancel();
  });
  auto killed = RunWithInput(cc.ctx, sh("sleep 600"), [&](char* buf, std::size_t n) {
    auto got = read(buf, n);
    // The first chunk fills the pipe; the write of this one blocks.
    if (big.reads == 2) secondRead.set_value();
    return got;
  });
  canceller.join();
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(killed->exit.message(), "signal: killed");
}

// The process state letter of /proc/<pid>/stat ('T' for stopped), or 0.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits until pid's state letter is (or is not) want; the deadline only
// guards a hang.
void awaitState(pid_t pid, char want, bool is) {
  testsupport::WaitUntil([&] { return (processState(pid) == want) == is; }, 120s, 5ms);
  ASSERT_EQ(processState(pid) == want, is)
      << "process " << pid << (is ? " never reached" : " never left") << " state " << want;
}

// Waits until the child has written to its standard error (its traps are
// set then); the deadline only guards a hang.
void awaitStderr(ManagedChild& child) {
  testsupport::WaitUntil([&] { return !child.stderrText().empty(); }, 120s, 5ms);
  ASSERT_FALSE(child.stderrText().empty()) << "the child never wrote to its standard error";
}

ManagedSpec managed(std::string script) {
  ManagedSpec spec;
  spec.spawn = sh(std::move(script));
  return spec;
}

ManagedSpec managedProgram(std::string path) {
  ManagedSpec spec;
  spec.spawn.path = std::move(path);
  return spec;
}

TEST(ManagedChildTest, StopTermsThenKills) {
  struct Case {
    std::string name, script;
    std::chrono::nanoseconds termGrace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"leaves on SIGTERM", "trap 'exit 7' TERM; echo up >&2; while :; do sleep 0.05; done", 60s,
       "exit status 7"},
      // SIG_IGN is inherited, so the whole group ignores the SIGTERM.
      {"ignores SIGTERM: killed", "trap '' TERM; echo up >&2; while :; do sleep 0.05; done", 100ms,
       "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedSpec spec = managed(c.script);
    spec.termGrace = c.termGrace;
    std::promise<base::Error> exitSeen;
    spec.onExit = [&](const base::Error& e) { exitSeen.set_value(e); };
    auto child = ManagedChild::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(child) << child.error().message();
    // The trap is set once the child has written.
    ASSERT_NO_FATAL_FAILURE(awaitStderr(**child));
    (*child)->Stop();
    EXPECT_TRUE((*child)->exited());
    EXPECT_EQ((*child)->Wait().message(), c.want);
    EXPECT_EQ(exitSeen.get_future().get().message(), c.want);
    EXPECT_FALSE((*child)->Pause());
    (*child)->Stop();  // again: at once
  }
}

TEST(ManagedChildTest, PauseResumeAndStopOfAPausedChild) {
  // Only the SIGCONT before the SIGTERM lets the paused shell run its trap;
  // otherwise it would end killed. The loop runs builtins only: a shell
  // paused while it starts a program would wait in the kernel for it.
  auto child = ManagedChild::Start(
      base::Context::Background(),
      managed("trap 'echo bye >&2; exit 4' TERM; echo up >&2; while :; do :; done"));
  ASSERT_TRUE(child) << child.error().message();
  ManagedChild& c = **child;
  ASSERT_NO_FATAL_FAILURE(awaitStderr(c));
  ASSERT_TRUE(c.Pause());
  EXPECT_TRUE(c.paused());
  ASSERT_NO_FATAL_FAILURE(awaitState(c.pid(), 'T', true));
  ASSERT_TRUE(c.Resume());
  EXPECT_FALSE(c.paused());
  ASSERT_NO_FATAL_FAILURE(awaitState(c.pid(), 'T', false));
  ASSERT_TRUE(c.Pause());
  ASSERT_NO_FATAL_FAILURE(awaitState(c.pid(), 'T', true));
  c.Stop();
  EXPECT_EQ(c.Wait().message(), "exit status 4");
  EXPECT_EQ(c.stderrText(), "up\nbye\n");
  EXPECT_FALSE(c.paused());
  EXPECT_FALSE(c.Resume());
}

TEST(ManagedChildTest, ContextEndStopsGracefully) {
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  auto child = ManagedChild::Start(
      cc.ctx,
      managed("trap 'echo bye >&2; exit 5' TERM; echo up >&2; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_NO_FATAL_FAILURE(awaitStderr(**child));
  EXPECT_FALSE((*child)->WaitFor(1ms).has_value());
  cc.cancel();
  EXPECT_EQ((*child)->Wait().message(), "exit status 5");
  EXPECT_THAT((*child)->stderrText(), AllOf(StartsWith("up\n"), EndsWith("bye\n")));

  auto late = ManagedChild::Start(cc.ctx, managed("exit 0"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context canceled");
  auto missing =
      ManagedChild::Start(base::Context::Background(), managedProgram("/nonexistent/prog"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(ManagedChildTest, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ManagedChild> child;
  std::thread starter([&] {
    auto started = ManagedChild::Start(base::Context::Background(), managed("exec sleep 600"));
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
  });
  starter.join();
  ASSERT_NE(child, nullptr);
  // Killed with the starting thread, it would end "signal: killed".
  child->Stop();
  EXPECT_EQ(child->Wait().message(), "signal: terminated");
}

TEST(ManagedChildTest, KeepsTheFirstErrorBytesAndDrainsBriefly) {
  // The background sleep keeps both pipes open after the shell exits; after
  // the drain bound it is killed with the group.
  ManagedSpec spec = managed("printf 0123456789abcdef >&2; echo out; sleep 600 & exit 3");
  spec.stderrBytes = 10;
  spec.drainBound = 50ms;
  auto child = ManagedChild::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->Wait().message(), "exit status 3");
  EXPECT_EQ((*child)->stderrText(), "0123456789");
}

TEST(ManagedChildTest, OnExitMayDropTheChild) {
  std::unique_ptr<ManagedChild> child;
  std::mutex mu;
  std::promise<void> dropped;
  ManagedSpec spec = managed("exit 0");
  spec.onExit = [&](const base::Error&) {
    std::lock_guard<std::mutex> lock(mu);
    child.reset();
    dropped.set_value();
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    auto started = ManagedChild::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
  }
  dropped.get_future().get();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(child, nullptr);
}

TEST(ManagedChildTest, DestructorStopsARunningChild) {
  pid_t pid = -1;
  {
    auto child = ManagedChild::Start(base::Context::Background(), managed("exec sleep 600"));
    ASSERT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
  }
  // Stopped and reaped: the pid names no process any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ManagedChildTest, StandardOutputSinkTakesEveryByteInOrder) {
  // 1 MiB in many writes, more than one read of the watching thread; the
  // sink's last call comes before the child counts as reaped.
  std::string got;
  int calls = 0;
  bool afterExit = false;
  std::atomic<bool> exitSeen{false};
  ManagedSpec spec = managed(
      "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' x; "
      "printf '%02d' $i; i=$((i+1)); done");
  spec.onStdout = [&](std::string_view chunk) {
    got.append(chunk);
    ++calls;
    afterExit = afterExit || exitSeen;
    return base::Error();
  };
  spec.onExit = [&](const base::Error&) { exitSeen = true; };
  auto child = ManagedChild::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->Wait());
  std::string want;
  for (int i = 0; i < 16; ++i) {
    want += std::string(65536, 'x') + (i < 10 ? "0" : "") + std::to_string(i);
  }
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  EXPECT_GT(calls, 1);
  EXPECT_FALSE(afterExit);
}

TEST(ManagedChildTest, StandardOutputSinkErrorStopsTheChild) {
  struct Case {
    std::string name, script;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The stop is the graceful one: the child's TERM trap runs.
      {"leaves on SIGTERM", "trap 'exit 9' TERM; while :; do echo chunk; sleep 0.05; done",
       "exit status 9"},
      {"writes without pause", "exec yes", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    ManagedSpec spec = managed(c.script);
    spec.onStdout = [&](std::string_view) {
      ++calls;
      return base::Error::New("client went away");
    };
    auto child = ManagedChild::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(child) << child.error().message();
    // No bound here: without the stop the child would run for ever.
    EXPECT_EQ((*child)->Wait().message(), c.want);
    // The output after the refusal is read and dropped.
    EXPECT_EQ(calls.load(), 1);
  }
}

// A folder of its own for one test, removed afterwards.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "lookpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string put(const std::string& rel, bool executable) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string dir_;
};

TEST_F(LookPathTest, FindsTheFirstExecutableInAbsoluteFolders) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  put("a/plain", false);
  const std::string inB = put("b/plain", true);
  const std::string inA = put("a/both", true);
  put("b/both", true);
  std::filesystem::create_directories(dir_ + "/a/folder");
  // A relative entry must not find the programs of the working folder.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(b);
  struct Case {
    std::string name, searchPath, want;
  } cases[] = {
      {"plain", a + ":" + b, inB},            // not executable in a: skipped
      {"both", a + ":" + b, inA},             // first folder wins
      {"both", a + "/:" + b, inA},            // a trailing slash is fine
      {"both", ":.:" + b, dir_ + "/b/both"},  // empty and relative entries skipped
      {"plain", ".", ""},
      {"folder", a, ""},  // a folder is no program
      {"missing", a + ":" + b, ""},
      {"", a, ""},
      {inB, "", inB},  // a name with a folder part is used directly
      {dir_ + "/a/plain", a, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.searchPath);
    EXPECT_EQ(lookPath(c.name, c.searchPath), c.want);
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace orvane::proc
