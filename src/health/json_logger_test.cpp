/*
 * Checks the exact lines the logger produces, which records it drops, and that concurrent calls
 * reach the writer one at a time. The tests pass a lambda as the writer and collect its lines in
 * local variables, so nothing touches a real log. Fixed clocks make whole lines comparable where
 * the text matters.
 */
#include "health/json_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvane::health {
namespace json_logger_test {

// 2026-07-31T14:45:58.413+02:00, which the line writes in UTC.
base::Time localClock() { return base::Time::FromUnix(1785501958, 413000000).In(7200); }

TEST(HealthJSONLoggerTest, WritesOneObjectPerLine) {
  std::string out;
  auto logger = NewJSONLogger([&out](std::string_view line) { out.append(line); }, std::nullopt,
                              "orvaned", "orvane", "224000", localClock);
  // Attributes come after the fixed members and in the order given; unlike a report's metrics,
  // they are not sorted.
  logger->Log(LogLevel::kWarn, "health check completed",
              {{"check_id", std::string("orvane.queues")},
               {"status", std::string("warning")},
               {"duration_ms", int64_t{3}}});
  logger->Log(LogLevel::kInfo, "health.upload.succeeded");
  EXPECT_EQ(out,
            R"({"ts":"2026-07-31T12:45:58.413Z","level":"warn","msg":"health check completed",)"
            R"("service":"orvaned","app":"orvane","build":"224000","check_id":"orvane.queues",)"
            R"("status":"warning","duration_ms":3})"
            "\n"
            R"({"ts":"2026-07-31T12:45:58.413Z","level":"info","msg":"health.upload.succeeded",)"
            R"("service":"orvaned","app":"orvane","build":"224000"})"
            "\n");
}

// Empty service, app and build leave their members out; attribute values
// other than text and integers keep their JSON type, and text is not
// escaped for HTML.
TEST(HealthJSONLoggerTest, LeavesOutEmptyIdentity) {
  std::string out;
  auto logger = NewJSONLogger([&out](std::string_view line) { out.append(line); }, std::nullopt, "",
                              "", "", [] { return base::Time::FromUnix(1785501958); });
  logger->Log(LogLevel::kError, "x <y>", {{"ok", false}, {"ratio", 0.5}});
  EXPECT_EQ(out,
            R"({"ts":"2026-07-31T12:45:58Z","level":"error","msg":"x <y>","ok":false,"ratio":0.5})"
            "\n");
}

// Each case logs one record at every level and compares the names that got through, so both the
// threshold and the order are checked.
TEST(HealthJSONLoggerTest, DropsRecordsBelowTheLevel) {
  struct Case {
    const char* label;
    std::optional<LogLevel> threshold;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"default is information", std::nullopt, {"info", "warn", "error"}},
      {"debug keeps all", LogLevel::kDebug, {"debug", "info", "warn", "error"}},
      {"warn", LogLevel::kWarn, {"warn", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> kept;
    auto logger = NewJSONLogger(
        [&kept](std::string_view line) {
          // 9 is the length of the text searched for, quotes and colon included, so at points to
          // the first letter of the level name.
          const std::size_t at = line.find(R"("level":")") + 9;
          kept.emplace_back(line.substr(at, line.find('"', at) - at));
        },
        c.threshold, "orvaned", "", "");
    for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
      logger->Log(level, "m");
    }
    EXPECT_EQ(kept, c.kept);
  }
  // Without a writer everything is dropped.
  auto silent = NewJSONLogger(LineWriter(), LogLevel::kDebug, "", "", "");
  // Even the highest level is disabled, since an empty writer tests false. Log relies on this
  // check, as calling the empty function would throw.
  EXPECT_FALSE(silent->Enabled(LogLevel::kError));
  silent->Log(LogLevel::kError, "nowhere");
}

// Writers on many threads never overlap inside the line writer, so the
// lines stay whole.
TEST(HealthJSONLoggerTest, LinesNeverInterleave) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  auto logger = NewJSONLogger(
      [&](std::string_view line) {
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is still inside. The yield below gives such an overlap more chance to happen.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        // The vector has no lock of its own and depends on the logger's.
        lines.emplace_back(line);
        inside.fetch_sub(1);
      },
      std::nullopt, "orvaned", "orvane", "224000");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger->Log(LogLevel::kInfo, "m", {{"t", int64_t{t}}});
    });
  }
  // All threads must have ended before lines is read without a lock; 4 threads with 200 records
  // each give the 800 lines expected.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"ts\":") && line.ends_with("}\n")) << line;
  }
}

}  // namespace json_logger_test
}  // namespace orvane::health
