#include "tray/posix/launcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::tray::posix {
namespace launcher_test {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tray-posix-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Command shell(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return Command{"/bin/sh", {"-c", script}, "", std::move(env)};
}

std::unique_ptr<ServerProcess> launchOrFail(const Command& c) {
  PosixLauncher launcher;
  Launcher::Launched l = launcher.launch(c);
  EXPECT_TRUE(l.process) << l.failure.error.message();
  return std::move(l.process);
}

// Reads one stream to its end.
std::string readAll(ServerProcess& p, ServerProcess::Stream stream) {
  std::string text;
  char buf[64];  // small, so that a line arrives in several reads
  for (;;) {
    ServerProcess::ReadResult r = p.read(stream, buf);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (r.end || !r.error.ok()) return text;
    text.append(buf, r.n);
  }
}

// Reads a stream up to and including the next line feed.
std::string readLine(ServerProcess& p, ServerProcess::Stream stream) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    ServerProcess::ReadResult r = p.read(stream, std::span<char>(&c, 1));
    if (r.end || !r.error.ok()) break;
    line.push_back(c);
  }
  return line;
}

// A hang guard: ends the process's group when the test has not finished
// with it within a generous limit, so that a missing signal fails the test
// instead of blocking its reads for ever.
class HangGuard {
 public:
  explicit HangGuard(ServerProcess& p)
      : thread_([this, &p] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
            ADD_FAILURE() << "the child did not end; killing its group";
            (void)p.closeContainment();
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(PosixLauncherTest, BothStreamsArriveAndTheExitCodeIsReported) {
  std::unique_ptr<ServerProcess> p =
      launchOrFail(shell("echo out one; echo err one >&2; echo out two; echo err two >&2; exit 7"));
  ASSERT_TRUE(p);
  // Each stream on its own thread, as the supervisor's drainers read them.
  std::string err;
  std::thread errReader([&] { err = readAll(*p, ServerProcess::Stream::kStderr); });
  const std::string out = readAll(*p, ServerProcess::Stream::kStdout);
  errReader.join();
  EXPECT_EQ(out, "out one\nout two\n");
  EXPECT_EQ(err, "err one\nerr two\n");
  ServerProcess::Exit exit = p->wait();
  EXPECT_TRUE(exit.error.ok()) << exit.error.message();
  EXPECT_EQ(exit.status, 7);
}

TEST(PosixLauncherTest, TheChildGetsExactlyItsCommand) {
  TempDir dir;
  ::setenv("TRAY_POSIX_NOT_PASSED", "leak", 1);
  Command c = shell(
      "printf '%s|%s|%s|%s\\n' \"$0\" \"$1\" \"$ONLY\" \"${TRAY_POSIX_NOT_PASSED-unset}\"; pwd -P",
      {"ONLY=a value"});
  c.args.push_back("zero");
  c.args.push_back("first arg");
  c.workDir = dir.path().string();
  std::unique_ptr<ServerProcess> p = launchOrFail(c);
  ::unsetenv("TRAY_POSIX_NOT_PASSED");
  ASSERT_TRUE(p);
  const std::string out = readAll(*p, ServerProcess::Stream::kStdout);
  EXPECT_EQ(out, "zero|first arg|a value|unset\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(p->wait().status, 0);
}

TEST(PosixLauncherTest, TheChildLeadsItsOwnProcessGroupWithNothingButItsStandardStreams) {
  // The descriptors the child holds, listed by the child itself: a leaked
  // descriptor of the tray (this pipe's other ends, the test's own files)
  // would show as a number above 2.
  std::unique_ptr<ServerProcess> p = launchOrFail(
      shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; read x || echo stdin-empty; "
            "echo ready; exec sleep 1000"));
  ASSERT_TRUE(p);
  const std::string fds = readLine(*p, ServerProcess::Stream::kStdout);
  EXPECT_EQ(readLine(*p, ServerProcess::Stream::kStdout), "stdin-empty\n");
  EXPECT_EQ(readLine(*p, ServerProcess::Stream::kStdout), "ready\n");
  // ls itself holds one more descriptor (its listing of the folder).
  EXPECT_THAT(fds, ::testing::MatchesRegex("0 1 2 [0-9]+ \n"));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(p->pid())), static_cast<pid_t>(p->pid()));
  EXPECT_TRUE(p->closeContainment().ok());
  EXPECT_EQ(p->wait().status, -1);  // killed: no exit code
}

// A program that cannot be started fails the launch itself, never as an
// exit of a started process.
TEST(PosixLauncherTest, AProgramThatCannotStartFailsTheLaunch) {
  TempDir dir;
  const fs::path notExecutable = dir.path() / "plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  struct Case {
    const char* name;
    Command command;
    const char* want;  // in the message
  };
  const Case cases[] = {
      {"missing program", {(dir.path() / "missing").string(), {}, "", {}}, "missing"},
      {"not executable", {notExecutable.string(), {}, "", {}}, "Permission denied"},
      {"missing working folder",
       {"/bin/sh", {"-c", "true"}, (dir.path() / "nope").string(), {}},
       "No such file"},
  };
  PosixLauncher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher::Launched l = launcher.launch(c.command);
    EXPECT_FALSE(l.process);
    EXPECT_EQ(l.failure.stage, LaunchFailure::Stage::kStart);
    EXPECT_THAT(l.failure.error.message(), HasSubstr(c.want));
  }
}

TEST(PosixLauncherTest, InterruptReachesAChildThatTrapsIt) {
  // The tray itself may ignore SIGINT (as a shell's background job does);
  // the server must still get its graceful stop.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGINT, &ignore, &old);
  std::unique_ptr<ServerProcess> p =
      launchOrFail(shell("trap 'echo caught; exit 5' INT; echo ready; while :; do sleep 1; done"));
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(p);
  HangGuard guard(*p);
  // Only once the trap is set up.
  ASSERT_EQ(readLine(*p, ServerProcess::Stream::kStdout), "ready\n");
  EXPECT_TRUE(p->interrupt().ok());
  EXPECT_EQ(readAll(*p, ServerProcess::Stream::kStdout), "caught\n");
  EXPECT_EQ(p->wait().status, 5);
}

TEST(PosixLauncherTest, ClosingTheContainmentKillsTheWholeTree) {
  std::unique_ptr<ServerProcess> p = launchOrFail(shell("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(p);
  const pid_t grandchild = std::atoi(readLine(*p, ServerProcess::Stream::kStdout).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(p->closeContainment().ok());
  EXPECT_EQ(p->wait().status, -1);
  // The grandchild shares the output pipe: its end shows the grandchild
  // has gone too.
  EXPECT_EQ(readAll(*p, ServerProcess::Stream::kStdout), "");
  // Once only: the group is gone now, which the first call already saw.
  EXPECT_TRUE(p->closeContainment().ok());
}

TEST(PosixLauncherTest, KillEndsTheProcessButNotWhatItStarted) {
  std::unique_ptr<ServerProcess> p = launchOrFail(shell("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(p);
  const pid_t grandchild = std::atoi(readLine(*p, ServerProcess::Stream::kStdout).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(p->kill().ok());
  EXPECT_EQ(p->wait().status, -1);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild died with its parent";
  // After the wait there is nothing left to kill, and no other process
  // that got the id is hit.
  EXPECT_TRUE(p->kill().ok());
  // The containment still reaches the grandchild after its leader's end.
  EXPECT_TRUE(p->closeContainment().ok());
  EXPECT_EQ(readAll(*p, ServerProcess::Stream::kStdout), "");
}

TEST(PosixLauncherTest, DestroyingAProcessNeverWaitedForLeavesNoZombie) {
  std::unique_ptr<ServerProcess> p = launchOrFail(shell("echo ready; exec sleep 1000"));
  ASSERT_TRUE(p);
  const pid_t pid = static_cast<pid_t>(p->pid());
  ASSERT_EQ(readLine(*p, ServerProcess::Stream::kStdout), "ready\n");
  p.reset();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped
}

TEST(PosixLauncherTest, CaptureKeepsStandardOutputWithinItsLimits) {
  struct Case {
    const char* name;
    std::string script;
    size_t max;
    std::chrono::milliseconds timeout;
    std::string output;
    bool overflow;
    bool timedOut;
    const char* error;  // in the message; "" for none
  };
  using std::chrono::milliseconds;
  const milliseconds generous(60000);  // a hang guard only
  const Case cases[] = {
      {"version", "echo 1.2.3; echo noise >&2", 4096, generous, "1.2.3\n", false, false, ""},
      {"exactly the limit", "printf 'abcd'", 4, generous, "abcd", false, false, ""},
      {"overflow", "head -c 5000 /dev/zero | tr '\\0' x", 4096, generous, std::string(4096, 'x'),
       true, false, ""},
      {"non-zero exit", "echo 2.0.0; exit 3", 4096, generous, "2.0.0\n", false, false,
       "exit status 3"},
      {"killed by a signal", "kill -TERM $$", 4096, generous, "", false, false,
       "signal: terminated"},
      // The probe never ends: only the time-out ends it, with its group.
      {"time-out", "sleep 1000 & wait", 4096, milliseconds(200), "", false, true, ""},
      // The program has ended, but a process it started holds the pipe.
      {"pipe held after the exit", "echo 1.0; (sleep 1000 &)", 4096, generous, "1.0\n", false,
       false, "still open"},
  };
  PosixLauncher launcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher::Captured got = launcher.capture("/bin/sh", {"-c", c.script}, c.max, c.timeout);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.overflow, c.overflow);
    EXPECT_EQ(got.timedOut, c.timedOut);
    if (*c.error == '\0') {
      EXPECT_TRUE(got.error.ok()) << got.error.message();
    } else {
      EXPECT_THAT(got.error.message(), HasSubstr(c.error));
    }
  }
}

TEST(PosixLauncherTest, CaptureRunsTheProgramInItsFolder) {
  TempDir dir;
  const fs::path script = dir.path() / "probe";
  std::ofstream(script) << "#!/bin/sh\npwd -P\n";
  ::chmod(script.c_str(), 0755);
  PosixLauncher launcher;
  Launcher::Captured got = launcher.capture(script.string(), {}, 4096, std::chrono::seconds(60));
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_EQ(got.output, fs::canonical(dir.path()).string() + "\n");

  got = launcher.capture((dir.path() / "missing").string(), {}, 4096, std::chrono::seconds(60));
  EXPECT_THAT(got.error.message(), HasSubstr("No such file"));
}

}  // namespace launcher_test
}  // namespace orvane::tray::posix
