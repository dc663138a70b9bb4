#include "base/log.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/time.h"

namespace orvane::base {

namespace {

// The process logger is the one global the system keeps.
struct Logger {
  std::mutex mu;
  LogHook hook;                                     // guarded by mu
  std::function<void(std::string_view)> test_sink;  // guarded by mu
  // A hook or a sink is set: lines then go through mu, in one order.
  std::atomic<bool> attached{false};
  // Lines up to PIPE_BUF go to standard error in one write(2), which the
  // kernel keeps whole, so any number of them are written at once (shared);
  // a longer line may be split by the kernel and is written alone.
  std::shared_mutex write_mu;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: logging works during exit
  return *logger;
}

std::string Prefix() {
  // Local wall-clock time as "2006/01/02 15:04:05". It changes once a
  // second, and localtime_r takes the C library's time-zone lock: each
  // thread keeps the last one it formatted.
  struct Last {
    std::time_t t = -1;
    char buf[32] = {};
  };
  static thread_local Last last;
  std::time_t now = std::time(nullptr);
  if (now != last.t) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(last.buf, sizeof(last.buf), "%Y/%m/%d %H:%M:%S ", &tm);
    last.t = now;
  }
  return last.buf;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteStderrWhole(Logger& l, std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(l.write_mu);
    WriteStderr(line);
  } else {
    std::unique_lock lock(l.write_mu);
    WriteStderr(line);
  }
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = TheLogger();
  if (!l.attached.load(std::memory_order_acquire)) {
    // The common case: standard error only, without the shared lock.
    WriteStderrWhole(l, line);
    return;
  }
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.test_sink) {
    l.test_sink(line);
  } else {
    WriteStderrWhole(l, line);
  }
  if (l.hook) l.hook(line);
}

void SetLogHook(LogHook hook) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.hook = std::move(hook);
  l.attached.store(l.hook || l.test_sink, std::memory_order_release);
}

void SetLogSinkForTest(std::function<void(std::string_view line)> sink) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.test_sink = std::move(sink);
  l.attached.store(l.hook || l.test_sink, std::memory_order_release);
}

}  // namespace orvane::base
