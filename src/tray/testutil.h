// Fakes of the tray core's operating-system interfaces and a fake clock, for
// the core's tests: processes the test ends, a network that answers as told,
// a clock that only moves when the test advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tray/clock.h"
#include "tray/platform.h"

namespace orvane::tray::testutil {

// How long a test waits for an event before it gives up; only a safety net.
inline constexpr std::chrono::seconds kPatience{60};

// Waits on cv under lock until pred holds; false when the safety net ran out.
template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, kPatience, pred);
}

// A clock at a fixed time until advance() moves it. Waits that end at a
// deadline wake when the clock reaches it.
class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& ready) override {
    Waiter w{lock.mutex(), &cv, deadline};
    std::list<Waiter>::iterator it;
    {
      std::lock_guard l(mu_);
      it = waiters_.insert(waiters_.end(), w);
      changed_.notify_all();
    }
    while (!ready() && now() < deadline) cv.wait(lock);
    {
      std::lock_guard l(mu_);
      waiters_.erase(it);
      changed_.notify_all();
    }
    return ready();
  }

  // Moves the clock on and wakes every wait.
  void advance(duration d) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      waiters.assign(waiters_.begin(), waiters_.end());
    }
    for (const Waiter& w : waiters) {
      std::lock_guard l(*w.mutex);
      w.cv->notify_all();
    }
  }

  // Blocks until some wait ends at deadline; false when none came.
  bool waitForWaiter(time_point deadline) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, changed_, [&] {
      for (const Waiter& w : waiters_) {
        if (w.deadline == deadline) return true;
      }
      return false;
    });
  }

  // Blocks until no wait ends at deadline; false when one stays.
  bool waitForNoWaiter(time_point deadline) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, changed_, [&] {
      for (const Waiter& w : waiters_) {
        if (w.deadline == deadline) return false;
      }
      return true;
    });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    time_point deadline;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1000)};
  std::list<Waiter> waiters_;
};

// A server process the test controls: it exits when the test says so, on
// interrupt() unless told to ignore it, and on closeContainment() or kill().
class FakeProcess {
 public:
  explicit FakeProcess(int64_t pid) : pid_(pid) {}

  int64_t pid() const { return pid_; }

  // Queues output on a stream ("" is never queued).
  void write(ServerProcess::Stream stream, std::string text) {
    std::lock_guard lock(mu_);
    queue(stream).push_back(std::move(text));
    cv_.notify_all();
  }
  // Ends the process with status (its pipes end once their output is read).
  void exit(int status, Error error = Error()) {
    std::lock_guard lock(mu_);
    if (exited_) return;
    exited_ = true;
    status_ = status;
    exitError_ = std::move(error);
    cv_.notify_all();
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  // Blocks until everything written to stream was read; false when it stays.
  bool waitUntilRead(ServerProcess::Stream stream) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, cv_, [&] { return queue(stream).empty(); });
  }

  std::atomic<bool> ignoreInterrupt{false};
  std::atomic<int> interrupts{0};
  std::atomic<int> containmentCloses{0};
  std::atomic<int> kills{0};
  Error interruptError;  // set before the process is stopped
  Error closeError;
  Error killError;
  // An error every read of stdout returns once its queue is empty.
  void failReads(Error error) {
    std::lock_guard lock(mu_);
    readError_ = std::move(error);
    cv_.notify_all();
  }

  ServerProcess::ReadResult read(ServerProcess::Stream stream, std::span<char> buffer) {
    std::unique_lock lock(mu_);
    auto& q = queue(stream);
    cv_.wait(lock, [&] {
      return !q.empty() || exited_ || (stream == ServerProcess::Stream::kStdout && readError_);
    });
    ServerProcess::ReadResult r;
    if (!q.empty()) {
      std::string& front = q.front();
      r.n = std::min(buffer.size(), front.size());
      std::copy(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(r.n), buffer.begin());
      front.erase(0, r.n);
      if (front.empty()) q.pop_front();
      cv_.notify_all();
      return r;
    }
    if (stream == ServerProcess::Stream::kStdout && readError_) {
      r.error = readError_;
      return r;
    }
    r.end = true;
    return r;
  }

  ServerProcess::Exit wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    return ServerProcess::Exit{status_, exitError_};
  }

  Error interrupt() {
    interrupts++;
    if (interruptError) return interruptError;
    if (!ignoreInterrupt) exit(0);
    return Error();
  }
  Error closeContainment() {
    containmentCloses++;
    if (closeError) return closeError;
    exit(-1);
    return Error();
  }
  Error kill() {
    kills++;
    if (killError) return killError;
    exit(-1);
    return Error();
  }

 private:
  std::deque<std::string>& queue(ServerProcess::Stream s) {
    return s == ServerProcess::Stream::kStdout ? out_ : err_;
  }
  const int64_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_, err_;
  bool exited_ = false;
  int status_ = -1;
  Error exitError_;
  Error readError_;
};

// The ServerProcess the supervisor owns, over a FakeProcess the test keeps.
class FakeProcessHandle final : public ServerProcess {
 public:
  explicit FakeProcessHandle(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
  int64_t pid() const override { return p_->pid(); }
  ReadResult read(Stream stream, std::span<char> buffer) override {
    return p_->read(stream, buffer);
  }
  Exit wait() override { return p_->wait(); }
  Error interrupt() override { return p_->interrupt(); }
  Error closeContainment() override { return p_->closeContainment(); }
  Error kill() override { return p_->kill(); }

 private:
  std::shared_ptr<FakeProcess> p_;
};

// Records every launch and gives each a FakeProcess; capture() answers from
// a table by path.
class FakeLauncher final : public Launcher {
 public:
  Launched launch(const Command& command) override {
    std::unique_lock lock(mu_);
    commands_.push_back(command);
    cv_.notify_all();
    if (onLaunch) {
      lock.unlock();
      onLaunch(command);
      lock.lock();
    }
    Launched out;
    if (failure.error) {
      out.failure = failure;
      return out;
    }
    auto p = std::make_shared<FakeProcess>(1000 + static_cast<int64_t>(commands_.size()));
    processes_.push_back(p);
    out.process = std::make_unique<FakeProcessHandle>(p);
    cv_.notify_all();
    return out;
  }

  Captured capture(const std::string& path, const std::vector<std::string>& args, size_t maxOutput,
                   std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    captures.push_back(CaptureCall{path, args, maxOutput, timeout});
    auto it = captured.find(path);
    if (it == captured.end()) {
      Captured c;
      c.error = Error::New("exec: no such program " + path);
      return c;
    }
    return it->second;
  }

  // Blocks until n processes were started; returns the nth (1-based) or null.
  std::shared_ptr<FakeProcess> waitForProcess(size_t n) {
    std::unique_lock lock(mu_);
    if (!WaitFor(lock, cv_, [&] { return processes_.size() >= n; })) return nullptr;
    return processes_[n - 1];
  }
  // Blocks until n launches were asked for.
  bool waitForLaunches(size_t n) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, cv_, [&] { return commands_.size() >= n; });
  }
  std::vector<Command> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  size_t launches() {
    std::lock_guard lock(mu_);
    return commands_.size();
  }

  // Set before the launches they concern.
  LaunchFailure failure;
  std::function<void(const Command&)> onLaunch;  // runs inside launch()
  std::map<std::string, Captured> captured;
  struct CaptureCall {
    std::string path;
    std::vector<std::string> args;
    size_t maxOutput;
    std::chrono::milliseconds timeout;
  };
  std::vector<CaptureCall> captures;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<FakeProcess>> processes_;
};

// Answers listens and exchanges as told, and records the exchanges.
class FakeNetwork final : public Network {
 public:
  Result<int> listenOnFreePort(const std::string& host) override {
    std::lock_guard lock(mu_);
    listens.push_back(host);
    if (listenError) return listenError;
    if (fixedPort) return *fixedPort;
    return nextPort++;
  }
  Exchange exchange(const std::string& host, uint16_t port, const std::string& request,
                    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds ioDeadline,
                    size_t maxBytes) override {
    std::lock_guard lock(mu_);
    calls.push_back(Call{host, port, request, connectTimeout, ioDeadline, maxBytes});
    return answer;
  }

  struct Call {
    std::string host;
    uint16_t port;
    std::string request;
    std::chrono::milliseconds connectTimeout, ioDeadline;
    size_t maxBytes;
  };
  std::mutex mu_;
  std::vector<std::string> listens;
  std::vector<Call> calls;
  Error listenError;
  std::optional<int> fixedPort;
  int nextPort = 41000;
  Exchange answer;
};

class FakeSystem final : public System {
 public:
  bool randomBytes(std::span<uint8_t> buffer) override {
    if (randomFails) return false;
    for (auto& b : buffer) b = static_cast<uint8_t>(counter++);
    return true;
  }
  uint32_t processId() override { return pid; }
  std::vector<std::string> environment() override { return env; }

  std::atomic<bool> randomFails{false};
  std::atomic<uint8_t> counter{0};
  uint32_t pid = 4242;
  std::vector<std::string> env;
};

// Writes content to path, creating its folders.
inline void WriteFile(const std::string& path, const std::string& content = "MZ") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tray-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace orvane::tray::testutil
