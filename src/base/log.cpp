#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/time.h"

namespace orvane::base {

namespace {

// The process logger is the one global the system keeps.
struct Logger {
  std::mutex mu;
  LogHook hook;                                     // guarded by mu
  std::function<void(std::string_view)> test_sink;  // guarded by mu
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: logging works during exit
  return *logger;
}

std::string Prefix() {
  // Local wall-clock time as "2006/01/02 15:04:05".
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.test_sink) {
    l.test_sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (l.hook) l.hook(line);
}

void SetLogHook(LogHook hook) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.hook = std::move(hook);
}

void SetLogSinkForTest(std::function<void(std::string_view line)> sink) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.test_sink = std::move(sink);
}

}  // namespace orvane::base
