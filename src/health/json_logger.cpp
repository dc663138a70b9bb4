/*
 * Turns each log record into one line of JSON and hands it to a caller-supplied writer. Log drops
 * disabled records first, then builds the whole line in local state, and takes the lock only to
 * call the writer.
 */
#include "health/json_logger.h"

#include <utility>

#include "base/json.h"

namespace orvane::health {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "info";
}

JSONLogger::JSONLogger(LineWriter writer, LogLevel threshold, std::string service, std::string app,
                       std::string build, Clock clock)
    : writer_(std::move(writer)),
      threshold_(threshold),
      service_(std::move(service)),
      app_(std::move(app)),
      build_(std::move(build)),
      clock_(std::move(clock)) {}

void JSONLogger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  base::JsonWriter w(/*escape_html=*/false);
  w.BeginObject();
  w.Member("ts", base::FormatTrimmedTime(ClockNow(clock_)));
  w.Member("level", LogLevelName(level));
  w.Member("msg", msg);
  w.MemberOmitEmpty("service", service_);
  w.MemberOmitEmpty("app", app_);
  w.MemberOmitEmpty("build", build_);
  for (const LogAttr& a : attrs) {
    w.Key(a.key);
    // The visitor passes the value with its own type, so the writer picks the JSON form.
    std::visit([&w](const auto& v) { w.Write(v); }, a.value);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  // Timestamps are taken before the lock, so lines from different threads may come out slightly
  // out of time order. The writer must not log to this same logger, because the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mu_);
  writer_(line);
}

std::unique_ptr<JSONLogger> NewJSONLogger(LineWriter writer, std::optional<LogLevel> level,
                                          std::string service, std::string app, std::string build,
                                          Clock clock) {
  return std::make_unique<JSONLogger>(std::move(writer), level.value_or(LogLevel::kInfo),
                                      std::move(service), std::move(app), std::move(build),
                                      std::move(clock));
}

}  // namespace orvane::health
