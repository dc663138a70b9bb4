/*
 * Drives NewRunner and Run through fakes and compares results, log lines, recorded reports and
 * error messages with exact expected values. Time can come from ManualClock, which moves only when
 * told, so durations are predictable to the millisecond. FakeStore and FakeUploader note what
 * reached them, and LogLines parses what the logger writes. The runner only borrows its store,
 * uploader and logger, and the clock function points back at its ManualClock, so the tests declare
 * these before the runner and they are destroyed after it.
 */
#include "health/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace orvane::health {
namespace runner_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that stands still until a test or a check moves it.
struct ManualClock {
  std::mutex mu;
  base::Time now = base::Time::FromUnix(1785501958);

  // The returned function captures this, so the ManualClock must outlive every runner that was
  // given it.
  Clock func() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
  }
  void advance(nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    now = now.Add(d);
  }
};

// Stands in for the report store. With fail set it returns before the push, so recorded holds just
// the reports that were accepted.
struct FakeStore : ReportRecorder {
  std::vector<Report> recorded;
  base::Error fail;
  base::Error Record(const Report& report) override {
    if (fail) return fail;
    recorded.push_back(report);
    return base::Error();
  }
};

struct FakeUploader : QueueFlusher {
  // Must be set before a flush, which reads it without a null check; a test that expects no runner
  // to be built can leave it null.
  FakeStore* store = nullptr;
  std::vector<std::size_t> recordedAtFlush;  // what the store held at each flush
  base::Error fail;
  base::Error FlushQueue(const base::Context&) override {
    // Noted before fail is returned, so a failed flush counts as well. A 1 here means the report
    // was already in the store, a 0 would mean that the flush came first.
    recordedAtFlush.push_back(store->recorded.size());
    return fail;
  }
};

// The lines a logger wrote, parsed.
struct LogLines {
  std::mutex mu;
  std::vector<base::JsonObject> lines;
  // Declared after mu and lines because its sink writes to both: members are destroyed in reverse
  // order, so the logger goes first.
  std::unique_ptr<JSONLogger> logger = NewJSONLogger(
      [this](std::string_view line) {
        auto v = base::ParseJson(line);
        // A fatal assertion needs a function returning void, which this sink is. It leaves only
        // the sink, so a malformed line marks the test as failed and is not stored.
        ASSERT_TRUE(v && v->is_object()) << line;
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(v->get_object());
      },
      std::nullopt, "orvaned", "orvane", "224000");
};

Identity identity() { return Identity{.app = "orvane", .version = "0.224.0", .build = "224000"}; }

Check check(std::string id, CheckFunc run, std::string_view category = kCategoryReliability) {
  return Check{.id = std::move(id), .category = std::string(category), .run = std::move(run)};
}

// The check owns copies of the status and the metrics and returns fresh copies, so it gives the
// same outcome however often it runs.
CheckFunc returns(std::string_view status, std::map<std::string, double> metrics = {}) {
  return [status = std::string(status), metrics](const base::Context&) -> base::Result<Outcome> {
    return Outcome{status, metrics};
  };
}

// A refusal is noted with EXPECT, since ASSERT cannot be used in a function that returns a value.
// The result is then null, so callers assert on it before calling Run.
std::unique_ptr<Runner> mustRunner(std::vector<Check> checks, ReportRecorder* store = nullptr,
                                   QueueFlusher* uploader = nullptr, JSONLogger* logger = nullptr,
                                   Clock clock = {}) {
  auto r = NewRunner(std::move(checks), store, uploader, logger, std::move(clock), std::nullopt,
                     std::nullopt, identity());
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// Gives the keys m0 to m(n-1) with small finite values, so that only the number of metrics can
// make an outcome invalid.
std::map<std::string, double> manyMetrics(int n) {
  std::map<std::string, double> m;
  for (int i = 0; i < n; ++i) m["m" + std::to_string(i)] = i;
  return m;
}

// Whatever a check does becomes a well-formed result, and a check that
// fails, throws or misbehaves never stops the checks after it.
TEST(HealthRunnerTest, DerivesEachOutcome) {
  struct Case {
    const char* id;
    CheckFunc run;
    std::string_view status;
    std::map<std::string, double> metrics;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Order matters: the passing check stands last to show that the run goes on after the errors and
  // exceptions before it. The pairs 32 and 33 metrics, and magnitudes 1e12 and 1e12 + 1, sit on
  // either side of a limit.
  const Case cases[] = {
      {"empty-status", returns(""), kStatusPass, {}},
      {"empty-status-bad-metric", returns("", {{"a b", 1}}), kStatusFail, {{"invalidResult", 1}}},
      {"own-status",
       returns("warning", {{"stalled", 2}, {"x", -1e12}}),
       kStatusWarning,
       {{"stalled", 2}, {"x", -1e12}}},
      {"skip", returns("skip"), kStatusSkip, {}},
      {"status-ok", returns("ok", {{"latency_ms", 3}}), kStatusFail, {{"invalidResult", 1}}},
      {"metrics-32", returns("pass", manyMetrics(32)), kStatusPass, manyMetrics(32)},
      {"metrics-33", returns("pass", manyMetrics(33)), kStatusFail, {{"invalidResult", 1}}},
      {"metric-nan", returns("pass", {{"x", nan}}), kStatusFail, {{"invalidResult", 1}}},
      {"metric-too-large", returns("pass", {{"x", 1e12 + 1}}), kStatusFail, {{"invalidResult", 1}}},
      {"error",
       [](const base::Context&) -> base::Result<Outcome> {
         // The message is expected nowhere in the report; the result carries just the metric error
         // with the value 1.
         return base::Error::New("query failed");
       },
       kStatusFail,
       {{"error", 1}}},
      {"throws",
       [](const base::Context&) -> base::Result<Outcome> { throw std::runtime_error("boom"); },
       kStatusFail,
       {{"panic", 1}}},
      {"throws-anything",
       [](const base::Context&) -> base::Result<Outcome> { throw 7; },
       kStatusFail,
       {{"panic", 1}}},
      {"after-the-faults", returns("pass", {{"ran", 1}}), kStatusPass, {{"ran", 1}}},
  };
  std::vector<Check> checks;
  for (const auto& c : cases) checks.push_back(check(c.id, c.run));
  auto runner = mustRunner(checks);
  ASSERT_TRUE(runner);
  RunOutcome out = runner->Run(base::Context::Background(), kTriggerManual);
  ASSERT_FALSE(out.error) << out.error.message();
  ASSERT_TRUE(out.report);
  // Fatal, because the loop below indexes the report's checks by case position, which also pins
  // the results to registration order.
  ASSERT_EQ(out.report->checks.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    const CheckResult& got = out.report->checks[i];
    EXPECT_EQ(got.id, cases[i].id);
    EXPECT_EQ(got.category, kCategoryReliability);
    EXPECT_EQ(got.status, cases[i].status);
    EXPECT_EQ(got.metrics, cases[i].metrics);
  }
  // Failing checks decide the overall status, although passes, a warning and a skip are among the
  // results.
  EXPECT_EQ(out.report->status, kStatusFail);
  EXPECT_EQ(out.report->trigger, kTriggerManual);
  // A false error means valid: the results made up for faulty checks satisfy the report's own
  // rules too.
  EXPECT_FALSE(ValidateReport(&*out.report));
}

// Durations are the clock's whole milliseconds around each check, never
// below 0; the report is stamped by the clock after the last check.
TEST(HealthRunnerTest, MeasuresWithTheClock) {
  ManualClock clock;
  auto moves = [&clock](nanoseconds d) {
    return [&clock, d](const base::Context&) -> base::Result<Outcome> {
      // The clock moves only inside the check, so the runner's two readings around it differ by
      // exactly d.
      clock.advance(d);
      return Outcome{};
    };
  };
  auto runner = mustRunner(
      {check("just-under-two", moves(nanoseconds(1'999'999))),
       check("backwards", moves(-std::chrono::seconds(5))), check("still", moves(nanoseconds(0))),
       check("long", moves(std::chrono::hours(1)))},
      nullptr, nullptr, nullptr, clock.func());
  ASSERT_TRUE(runner);
  const base::Time start = clock.func()();
  RunOutcome out = runner->Run(base::Context::Background(), kTriggerPeriodic);
  ASSERT_TRUE(out.report) << out.error.message();
  std::vector<int64_t> durations;
  for (const CheckResult& c : out.report->checks) durations.push_back(c.durationMs);
  // 1,999,999 ns is cut to 1 ms, the step back of 5 s is raised to 0, and one hour is 3,600,000
  // ms.
  EXPECT_EQ(durations, (std::vector<int64_t>{1, 0, 0, 3'600'000}));
  // The sum of the reported durations, 1 + 0 + 0 + 3,600,000, and not the distance the clock
  // travelled, which the step back made shorter.
  EXPECT_EQ(out.report->metrics.totalDurationMs, 3'600'001);
  // The time stamp follows the raw clock, so here the 5 s step back and the full nanoseconds do
  // count.
  EXPECT_EQ(out.report->generatedAt,
            start.Add(nanoseconds(1'999'999) - std::chrono::seconds(5) + std::chrono::hours(1)));
}

// One line per check, at the level its status asks for.
TEST(HealthRunnerTest, LogsEachCheck) {
  LogLines log;
  ManualClock clock;
  auto runner = mustRunner({check("a.pass", returns("pass")), check("b.warn", returns("warning")),
                            check("c.fail", returns("fail")), check("d.skip", returns("skip")),
                            check("e.slow",
                                  [&clock](const base::Context&) -> base::Result<Outcome> {
                                    // No other check moves the clock, so the lines before this one
                                    // must show 0 ms. The empty outcome also shows that the log
                                    // gets the derived status pass.
                                    clock.advance(milliseconds(42));
                                    return Outcome{};
                                  })},
                           nullptr, nullptr, log.logger.get(), clock.func());
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->Run(base::Context::Background(), kTriggerManual).report);
  struct Want {
    const char* id;
    const char* level;
    const char* status;
    int64_t ms;
  };
  const Want want[] = {{"a.pass", "info", "pass", 0},
                       {"b.warn", "warn", "warning", 0},
                       {"c.fail", "error", "fail", 0},
                       {"d.skip", "info", "skip", 0},
                       {"e.slow", "info", "pass", 42}};
  // An exact count also proves that a run without trouble logs nothing besides its checks.
  ASSERT_EQ(log.lines.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    const base::JsonObject& line = log.lines[i];
    EXPECT_EQ(line.at("msg").as_string(), "health check completed");
    EXPECT_EQ(line.at("level").as_string(), want[i].level);
    EXPECT_EQ(line.at("check_id").as_string(), want[i].id);
    EXPECT_EQ(line.at("status").as_string(), want[i].status);
    EXPECT_EQ(line.at("duration_ms").as_int64(), want[i].ms);
  }
}

// Each case has one broken setup, and the exact message shows which rule of NewRunner stopped it.
// The indexes in the messages count from 0, so a fault in the second check is reported as
// checks[1].
TEST(HealthRunnerTest, RefusesBrokenRegistrations) {
  FakeStore store;
  FakeUploader uploader;
  // Version and build agree with identity(), while app and sourceCommit do not, so the expected
  // message names exactly those two fields.
  Attestation otherApp{.gatesVerified = true,
                       .verifiedSuites = {"unit"},
                       .receipt = {.schemaVersion = std::string(kReceiptSchemaVersion),
                                   .app = "other",
                                   .version = "0.224.0",
                                   .build = "224000",
                                   .sourceCommit = "abc",
                                   .generatedAt = base::Time::FromUnix(1785400000)}};
  struct Case {
    const char* label;
    std::vector<Check> checks;
    ReportRecorder* store;
    QueueFlusher* uploader;
    Identity identity;
    std::optional<Attestation> attestation;
    std::optional<int64_t> bundleBytes;
    std::string message;
  };
  std::vector<Check> tooMany;
  // The ids c0 to c256 are distinct and each check has a function, so nothing but their number is
  // at fault.
  for (int i = 0; i < 257; ++i) tooMany.push_back(check("c" + std::to_string(i), returns("")));
  const Case cases[] = {
      {"uploader without store",
       {},
       nullptr,
       &uploader,
       identity(),
       std::nullopt,
       std::nullopt,
       "health: uploader requires a local store"},
      {"too many checks", tooMany, nullptr, nullptr, identity(), std::nullopt, std::nullopt,
       "health: too many checks"},
      {"bad id",
       {check("ok", returns("")), check("Not OK", returns(""))},
       nullptr,
       nullptr,
       identity(),
       std::nullopt,
       std::nullopt,
       "health: checks[1].id must be a stable check ID"},
      {"bad category",
       {check("a", returns(""), "perf")},
       nullptr,
       nullptr,
       identity(),
       std::nullopt,
       std::nullopt,
       "health: checks[0].category is unsupported"},
      {"no run function",
       {check("a", returns("")), check("b", CheckFunc())},
       nullptr,
       nullptr,
       identity(),
       std::nullopt,
       std::nullopt,
       "health: checks[1].run is nil"},
      {"duplicate id names the second",
       {check("a", returns("")), check("b", returns("")), check("a", returns(""))},
       nullptr,
       nullptr,
       identity(),
       std::nullopt,
       std::nullopt,
       "health: checks[2].id is duplicated"},
      {"identity that cannot report",
       {},
       nullptr,
       nullptr,
       Identity{.app = "Orvane Server"},
       std::nullopt,
       std::nullopt,
       "health-report validation failed: app: must be a stable product slug"},
      {"foreign attestation",
       {},
       nullptr,
       nullptr,
       identity(),
       otherApp,
       std::nullopt,
       "health-report validation failed: attestation.receipt.app: does not match report; "
       "attestation.receipt.sourceCommit: does not match report"},
      {"negative bundle size",
       {},
       nullptr,
       nullptr,
       identity(),
       std::nullopt,
       -1,
       "health-report validation failed: metrics.bundleBytes: outside numeric bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = NewRunner(c.checks, c.store, c.uploader, nullptr, {}, c.bundleBytes, c.attestation,
                       c.identity);
    // Fatal, since reading the error below makes sense only when no runner came back.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The runner fills the identity's defaults and puts its bundle size and
// attestation into every report.
TEST(HealthRunnerTest, ReportsCarryTheIdentity) {
  // The receipt names version 0.0.0 and build dev, which the identity below leaves out. It
  // therefore matches only once the defaults are filled in, and so ties the order of defaults and
  // trial report in NewRunner.
  const Attestation attestation{.gatesVerified = true,
                                .verifiedSuites = {"unit"},
                                .receipt = {.schemaVersion = std::string(kReceiptSchemaVersion),
                                            .app = "orvane",
                                            .version = "0.0.0",
                                            .build = "dev",
                                            .sourceCommit = "abc",
                                            .generatedAt = base::Time::FromUnix(1785400000)}};
  auto r = NewRunner({check("a", returns(""))}, nullptr, nullptr, nullptr, {}, 512, attestation,
                     Identity{.app = "orvane", .sourceCommit = "abc"});
  ASSERT_TRUE(r) << r.error().message();
  RunOutcome out = (*r)->Run(base::Context::Background(), kTriggerBootBeacon);
  ASSERT_TRUE(out.report) << out.error.message();
  // Channel, version, build and artifact were not given to NewRunner, so these four values come
  // from the defaults.
  EXPECT_EQ(out.report->channel, "dev");
  EXPECT_EQ(out.report->version, "0.0.0");
  EXPECT_EQ(out.report->build, "dev");
  EXPECT_EQ(out.report->artifact, "static-web");
  EXPECT_EQ(out.report->metrics.bundleBytes, 512);
  EXPECT_EQ(out.report->attestation, attestation);
}

// The report is recorded before the queue is flushed; a store failure
// ends the run with its error but still hands back the report; an upload
// failure only writes a warning.
TEST(HealthRunnerTest, RecordsThenUploads) {
  const base::Error diskFull = base::Error::New("health: write report history: disk full");
  struct Case {
    const char* label;
    base::Error storeFails;
    base::Error uploadFails;
    std::size_t recorded;
    // Store sizes the uploader should see: {1} is a single flush after the record, {} is no flush
    // at all.
    std::vector<std::size_t> flushes;
    bool deferredLine;
  };
  const Case cases[] = {
      {"both work", base::Error(), base::Error(), 1, {1}, false},
      {"upload fails",
       base::Error(),
       base::Error::New("health: upload returned HTTP 500"),
       1,
       {1},
       true},
      {"store fails", diskFull, base::Error(), 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeStore store;
    store.fail = c.storeFails;
    FakeUploader uploader;
    uploader.store = &store;
    uploader.fail = c.uploadFails;
    LogLines log;
    auto runner = mustRunner({check("a", returns("pass"))}, &store, &uploader, log.logger.get());
    ASSERT_TRUE(runner);
    RunOutcome out = runner->Run(base::Context::Background(), kTriggerManual);
    ASSERT_TRUE(out.report);
    // For the failed upload this expects an empty error, as only the store's failure may end the
    // run with one.
    EXPECT_EQ(out.error, c.storeFails);
    EXPECT_EQ(store.recorded.size(), c.recorded);
    if (c.recorded > 0) {
      EXPECT_EQ(store.recorded.front(), *out.report);
    }
    EXPECT_EQ(uploader.recordedAtFlush, c.flushes);
    // The vector is not empty here, because the one check has logged its line. A deferred upload
    // is logged after that, so looking at the last line is enough.
    const bool deferred = log.lines.back().at("msg").as_string() == "health report upload deferred";
    EXPECT_EQ(deferred, c.deferredLine);
    if (deferred) {
      EXPECT_EQ(log.lines.back().at("level").as_string(), "warn");
    }
  }
}

// A run that cannot be made fails before or after its checks and records
// nothing.
TEST(HealthRunnerTest, RunRefusals) {
  FakeStore store;
  ManualClock clock;
  // Tells the two refusals apart: it stays 0 when the trigger is turned down and reaches 2 when
  // the finished results cannot become a report.
  int ran = 0;
  auto longCheck = [&](const base::Context&) -> base::Result<Outcome> {
    ++ran;
    // Just over half the bound: with a bound of 1e12 each check takes 500,000,000,001 ms, which is
    // allowed and not clamped, but two add up to 1,000,000,000,002 and exceed it.
    clock.advance(std::chrono::milliseconds(kMaxNumeric / 2 + 1));
    return Outcome{};
  };
  auto runner = mustRunner({check("a", longCheck), check("b", longCheck)}, &store, nullptr, nullptr,
                           clock.func());
  ASSERT_TRUE(runner);

  RunOutcome badTrigger = runner->Run(base::Context::Background(), "cron");
  EXPECT_EQ(badTrigger.error.message(), "health: unsupported report trigger");
  EXPECT_FALSE(badTrigger.report);
  EXPECT_EQ(ran, 0);

  RunOutcome tooLong = runner->Run(base::Context::Background(), kTriggerManual);
  EXPECT_EQ(tooLong.error.message(), "health: total check duration exceeds numeric bound");
  EXPECT_FALSE(tooLong.report);
  EXPECT_EQ(ran, 2);
  // Neither refusal reached the store, since Run records only after NewReport has succeeded.
  EXPECT_TRUE(store.recorded.empty());
}

// Checks get the caller's context itself: its cancellation and its values.
TEST(HealthRunnerTest, ChecksGetTheCallersContext) {
  // The address serves as the key, so the variable is static and the check looks the value up
  // through the same object; its number plays no part.
  static const int kKey = 0;
  auto cancelable = base::WithCancel(base::Context::Background());
  const base::Context ctx =
      base::WithValue(cancelable.ctx, &kKey, std::make_shared<std::string>("deep"));
  // Cancelled before the run starts, and the check is still called: the runner does not look at
  // the context itself but leaves that to the checks.
  cancelable.cancel();
  std::vector<std::string> seen;
  auto runner = mustRunner({check("a", [&](const base::Context& got) -> base::Result<Outcome> {
    auto value = got.Value<std::string>(&kKey);
    // A lost value is kept as an empty string, so it shows up as a mismatch with "deep" and not as
    // a null dereference.
    seen.push_back(value ? *value : "");
    seen.push_back(got.Done() ? "done" : "live");
    return Outcome{};
  })});
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->Run(ctx, kTriggerManual).report);
  EXPECT_EQ(seen, (std::vector<std::string>{"deep", "done"}));
}

// Runs on several threads take turns: no check of one run starts while a
// check of another is still running. The first check of each run waits a
// while for an intruder, so that a runner without its lock is caught.
TEST(HealthRunnerTest, OneRunAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool overlapped = false;
  // Counts the checks that are inside at the same moment. The test's mutex guards only the
  // counters and is released during the wait, so it does not itself keep a second run out.
  auto guarded = [&](const base::Context&) -> base::Result<Outcome> {
    std::unique_lock<std::mutex> lock(mu);
    if (++active > 1) overlapped = true;
    cv.notify_all();
    // Ends early only if another check gets in. With runs taking turns each wait lasts its full 20
    // ms, so 4 runs of 2 checks need about 160 ms.
    cv.wait_for(lock, milliseconds(20), [&] { return active > 1; });
    // The wait has taken the mutex again by now, so the count is changed under it.
    --active;
    return Outcome{};
  };
  auto runner = mustRunner({check("a", guarded), check("b", guarded)});
  ASSERT_TRUE(runner);
  std::vector<std::thread> threads;
  // Atomic because the threads add to it after Run has returned, when the runner's lock no longer
  // orders them.
  std::atomic<int> reports{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (runner->Run(base::Context::Background(), kTriggerManual).report) ++reports;
    });
  }
  // Joining first makes it sound to read overlapped below without its mutex, and keeps the locals
  // alive while the threads use them.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // All four callers must get a report, which shows that a waiting caller is delayed and not
  // turned away.
  EXPECT_EQ(reports.load(), 4);
}

}  // namespace runner_test
}  // namespace orvane::health
