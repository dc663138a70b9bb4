// The health kit's structured logger: one JSON object per line, the form of
// the runner's check lines and the reporter's event log. A line reads
//   {"ts":"2026-07-31T12:45:58.413Z","level":"warn","msg":"health check completed",
//    "service":"orvaned","app":"orvane","build":"224000","check_id":"orvane.queues",...}
// with ts in UTC (RFC 3339, trailing zeros of the fraction dropped), level in
// lower case, service, app and build only when given, then the record's own
// attributes in order. No source location is written.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "health/report.h"

namespace orvane::health {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error".
std::string_view LogLevelName(LogLevel level);

// One attribute of a record: a key and a text, integer, real or boolean.
// (The kit itself writes text and integers; a real is written as the JSON
// writer writes doubles, non-finite ones as null.)
struct LogAttr {
  std::string key;
  std::variant<std::string, int64_t, double, bool> value;
};

// Receives each line, with its line feed. Failures are the writer's own
// affair: logging never fails.
using LineWriter = std::function<void(std::string_view line)>;

// Safe from any thread: lines are formatted by the caller's thread and
// written one at a time under the logger's lock, so they never interleave.
class JSONLogger {
 public:
  JSONLogger(LineWriter writer, LogLevel threshold, std::string service, std::string app,
             std::string build, Clock clock);
  JSONLogger(const JSONLogger&) = delete;
  JSONLogger& operator=(const JSONLogger&) = delete;

  // Writes one record unless its level is below the threshold.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  bool Enabled(LogLevel level) const { return writer_ && level >= threshold_; }

 private:
  const LineWriter writer_;
  const LogLevel threshold_;
  const std::string service_;
  const std::string app_;
  const std::string build_;
  const Clock clock_;
  std::mutex mu_;  // held while a line is written
};

// A logger writing to writer (an empty writer discards everything) that
// drops records below level (information when no level is given), stamps
// each record with clock (the system clock when empty) and adds service,
// app and build to every line where they are not empty.
std::unique_ptr<JSONLogger> NewJSONLogger(LineWriter writer, std::optional<LogLevel> level,
                                          std::string service, std::string app, std::string build,
                                          Clock clock = {});

}  // namespace orvane::health
