/*
 * Checks the scan schedule at two levels: the pure functions that read settings and work out due
 * and next-run times, and a real server over a temporary store. The server tests use a fake clock
 * and a recorder in place of the scan starter, so a pass shows up as a list of requests. A pass is
 * reached either by calling tryScheduledLibraryScan on the test's own thread with a chosen time,
 * or through the server's loop, by advancing the clock or changing a setting. What one pass stores
 * as its last run decides the next, so the order of steps within a test matters.
 */
#include "server/scan/scan_schedule.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace scan_schedule_cases {

using scan::LibraryScanConfig;
using scan::libraryScanConfigOf;
using scan::libraryScanDue;
using scan::nextLibraryScanAt;
using scan::normalizeLibraryScanMode;
using scan::ScanProgressFunc;

using namespace std::chrono_literals;
using testing::FakeScanClock;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::ScanRequest;
using testing::ScanRequests;

const base::Context bg = base::Context::Background();
// In seconds. An offset other than zero lets a local date differ from the UTC date of the same
// instant, which the daily rule depends on.
constexpr int32_t kPlusTwo = 2 * 3600;

// A local time at UTC+02:00.
base::Time at(int64_t y, int mo, int d, int h, int mi) {
  return base::Time::FromCivil({y, mo, d, h, mi, 0}, 0, kPlusTwo);
}

// Covers both ends of each range, just inside and just outside: hour 23 and 0 are kept while 24
// and -1 fall back to 4; interval 168 and 1 are kept while 169 and 0 fall back to 12. A value such
// as "7x" is refused whole, not read as 7, because the parse must reach the end of the text.
TEST(ScanScheduleSettings, EffectiveValues) {
  struct Case {
    std::map<std::string, std::string> stored;
    LibraryScanConfig want;
  };
  const Case cases[] = {
      {{}, {"interval", 4, 12}},
      {{{"library_scan_hour", "24"}, {"library_scan_interval_hours", "0"}}, {"interval", 4, 12}},
      {{{"library_scan_hour", "-1"}, {"library_scan_interval_hours", "169"}}, {"interval", 4, 12}},
      {{{"library_scan_hour", " 23 "}, {"library_scan_interval_hours", "168"}},
       {"interval", 23, 168}},
      {{{"library_scan_hour", "0"}, {"library_scan_interval_hours", "1"}}, {"interval", 0, 1}},
      {{{"library_scan_hour", "7x"}}, {"interval", 4, 12}},
      {{{"library_scan_mode", " Daily "}}, {"daily", 4, 12}},
      {{{"library_scan_mode", "OFF"}}, {"off", 4, 12}},
      {{{"library_scan_mode", "weekly"}}, {"interval", 4, 12}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto got = libraryScanConfigOf(c.stored);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.intervalHours, c.want.intervalHours);
  }
  // The caller picks the fallback, so an empty text can mean "off" here although the stored
  // settings fall back to "interval".
  EXPECT_EQ(normalizeLibraryScanMode(" Interval", "off"), "interval");
  EXPECT_EQ(normalizeLibraryScanMode("", "off"), "off");
}

// The last runs are mostly written in UTC while now is at UTC+02:00, so the cases also prove the
// move into now's zone before dates are compared.
TEST(ScanScheduleRules, Due) {
  struct Case {
    const char* name;
    const char* mode;
    std::string lastRun;
    base::Time now;
    bool want;
  };
  // Ten minutes into the hour used below. An interval run 12 hours earlier, at 16:10 the day
  // before, ends exactly at this instant and counts as due, since the rule only asks that now is
  // not before the end.
  const base::Time now = at(2026, 3, 10, 4, 10);
  const Case cases[] = {
      {"interval without a last run", "interval", "", now, true},
      {"interval, unreadable last run", "interval", "yesterday", now, true},
      {"interval not yet over", "interval", now.Add(-11h).UTC().FormatRFC3339Nano(), now, false},
      {"interval just over", "interval", now.Add(-12h).UTC().FormatRFC3339Nano(), now, true},
      {"daily in its hour, never run", "daily", "", now, true},
      {"daily in its hour, run today", "daily", at(2026, 3, 10, 4, 1).UTC().FormatRFC3339(), now,
       false},
      // 2026-03-09T23:30Z is already 03-10 at UTC+2: today, locally.
      {"daily, run today locally but yesterday in UTC", "daily", "2026-03-09T23:30:00Z", now,
       false},
      {"daily in its hour, run yesterday", "daily", at(2026, 3, 9, 4, 5).UTC().FormatRFC3339(), now,
       true},
      {"daily before its hour", "daily", "", at(2026, 3, 10, 3, 59), false},
      {"daily after its hour", "daily", "", at(2026, 3, 10, 5, 0), false},
      {"off", "off", "", now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hour 4 and interval 12 are fixed for the whole table; each mode ignores the number that
    // belongs to the other.
    EXPECT_EQ(libraryScanDue(c.mode, 4, 12, c.lastRun, c.now), c.want);
  }
}

// With an interval of 12, a run at 09:00 gives 21:00, while one at 20:00 the day before fell due
// at 08:00 and so is reported as noon, the current time. For daily at noon, today's 04:00 has
// passed and 24 hours are added.
TEST(ScanScheduleRules, NextRun) {
  struct Case {
    const char* name;
    const char* mode;
    std::string lastRun;
    base::Time now;
    std::optional<base::Time> want;
  };
  const base::Time morning = at(2026, 3, 10, 2, 30);
  const base::Time noon = at(2026, 3, 10, 12, 0);
  const Case cases[] = {
      {"off", "off", "", noon, std::nullopt},
      {"interval without a last run", "interval", "", noon, noon},
      {"interval", "interval", at(2026, 3, 10, 9, 0).UTC().FormatRFC3339(), noon,
       at(2026, 3, 10, 21, 0)},
      {"interval due this instant", "interval", at(2026, 3, 10, 0, 0).UTC().FormatRFC3339(), noon,
       noon},
      {"interval overdue is due now", "interval", at(2026, 3, 9, 20, 0).UTC().FormatRFC3339(), noon,
       noon},
      {"interval long overdue is due now", "interval", at(2026, 2, 1, 9, 0).UTC().FormatRFC3339(),
       noon, noon},
      {"daily before its hour", "daily", "", morning, at(2026, 3, 10, 4, 0)},
      {"daily after its hour", "daily", at(2026, 3, 10, 4, 0).UTC().FormatRFC3339(), noon,
       at(2026, 3, 11, 4, 0)},
      {"daily after its hour, never run", "daily", "", noon, at(2026, 3, 11, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nextLibraryScanAt(c.mode, 4, 12, c.lastRun, c.now);
    // Stops the test on a mismatch, so that c.want is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_TRUE(got->Equal(*c.want)) << got->FormatRFC3339();
  }
}

// A hub run that lasts until it is cancelled.
base::Error untilCanceled(const base::Context& ctx, const ScanProgressFunc&) {
  // Blocks the run until its context ends, which keeps the hub busy for as long as a test needs
  // it.
  ctx.Wait();
  return ctx.Err();
}

// A server over a store in a temporary directory, with the clock held at 04:00 local time. Tests
// add libraries and call start themselves, because some need settings of their own or no storage.
class ScanScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    local_ = storage::NewLocal(nullptr);
    // The resolver gets a raw pointer, so local_ must outlive it; the member order below sees to
    // that.
    resolver_ = storage::NewResolver({local_.get()});
  }
  void TearDown() override {
    // The server goes first: it was given a raw pointer to the store, and its schedule loop reads
    // settings from it.
    srv_.reset();
    (void)store_->Close();
  }

  void start(bool withStorage) {
    ServerOptions opts;
    opts.Clock = &clock_;
    srv_ = NewWithOptions(store_.get(), &registry_, withStorage ? &resolver_ : nullptr, nullptr,
                          "dev", opts);
    // From here a scan request is only recorded and no scan runs. The loop cannot make its timed
    // first check before this, since the fake clock moves only when a test advances it.
    srv_->scan().setScanStarterForTest(requests_.starter());
  }

  // A library whose one folder exists when reachable.
  void addLibrary(const std::string& id, bool reachable) {
    // An unreachable library is still created and listed, but its folder URI names a directory
    // that does not exist.
    auto folder = dir_.path() / id;
    if (reachable) std::filesystem::create_directories(folder);
    core::Library lib;
    lib.id = id;
    lib.name = id;
    lib.modeId = "music";
    core::LibraryFolder f;
    f.uri = storage::FileURI(folder.string());
    lib.folders.push_back(f);
    ASSERT_TRUE(store_->libraries().CreateLibrary(bg, lib));
  }

  std::string setting(const char* key) {
    auto v = store_->settings().GetSetting(bg, key);
    // A key that was never written reads as an empty text, not as a failure. ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(v);
    return v ? *v : "";
  }

  // The "scan_schedule" events that skipped a library as offline.
  static int64_t offlineSkips(const LogCapture& log) {
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(R"("kind":"scan_schedule")") != std::string::npos &&
             l.find("library folders unreachable") != std::string::npos;
    });
  }

  ResponseRecorder callSettings(const char* method, std::string body = "") {
    auto handler = testing::AsConsole(srv_->Handler());
    ResponseRecorder w;
    auto r = MakeRequest(method, "/api/settings", std::move(body));
    handler(w, r);
    return w;
  }

  // Declared first and so destroyed last, after the store whose file lies in it.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  modes::Registry registry_;
  FakeScanClock clock_{at(2026, 3, 10, 4, 0)};
  ScanRequests requests_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ScanScheduleTest, FirstCheckScansEveryReachableLibrary) {
  addLibrary("lib-a", true);
  addLibrary("lib-b", false);
  addLibrary("lib-c", true);
  start(true);
  LogCapture log;
  // The loop arms its timer on its own thread. Advancing the clock before the timer exists would
  // leave it pending and no check would come.
  clock_.waitForPending(1);  // the loop's first timer
  clock_.Advance(30s);       // the first check, with no schedule settings at all
  // Blocks until both requests are in, as the pass runs on the loop's thread. lib-b is missing
  // because its folder was never created.
  EXPECT_EQ(requests_.waitFor(2),
            (std::vector<ScanRequest>{{"lib-a", "scheduled", ""}, {"lib-c", "scheduled", ""}}));
  srv_->Shutdown();  // the check has ended
  // The clock has stood still since the advance, so the stored time matches exactly, at 04:00:30
  // local time.
  EXPECT_EQ(setting("library_scan_last_run_at"), clock_.Now().UTC().FormatRFC3339Nano());
  auto lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           // Matched by its start and end only, because the sequence number
                           // between them is not fixed.
                           return l.starts_with(R"({"event":"diag","kind":"scan_schedule",)"
                                                R"("library":"lib-b","seq":)") &&
                                  l.ends_with(R"(,"skipped":"library folders unreachable"})");
                         }),
            lines.end());
}

TEST_F(ScanScheduleTest, PassOverOfflineLibrariesStillCounts) {
  addLibrary("lib-a", false);
  addLibrary("lib-b", false);
  start(false);  // without storage no folder answers
  LogCapture log;
  const base::Time now = clock_.Now();
  // Called directly, the pass has finished when the call returns, so the checks below need no
  // waiting.
  srv_->scan().tryScheduledLibraryScan(bg, now);
  EXPECT_TRUE(requests_.got().empty());
  EXPECT_EQ(setting("library_scan_last_run_at"), now.UTC().FormatRFC3339Nano());
  EXPECT_EQ(offlineSkips(log), 2);
}

TEST_F(ScanScheduleTest, OfflineMeansWhatTheWorkersFound) {
  addLibrary("lib-a", false);
  start(true);
  LogCapture log;
  const base::Time now = clock_.Now();
  srv_->scan().tryScheduledLibraryScan(bg, now);
  EXPECT_TRUE(requests_.got().empty());
  // The folder appears, and a pass is due again at once: the library's
  // offline state is the one the workers found moments ago, not a new probe.
  std::filesystem::create_directories(dir_.path() / "lib-a");
  // Clearing the last run makes the interval schedule due again at the same instant. The setter
  // returns an error, so false means success.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "library_scan_last_run_at", ""));
  srv_->scan().tryScheduledLibraryScan(bg, now);
  EXPECT_TRUE(requests_.got().empty());
  // One skip from each of the two passes.
  EXPECT_EQ(offlineSkips(log), 2);
}

TEST_F(ScanScheduleTest, ALibraryScannedSinceIsNotDue) {
  // The manual scan below really runs, so the mode that addLibrary gives its libraries has to be
  // registered.
  registry_.Register(std::make_shared<testing::FakeMode>("music", "Music"));
  addLibrary("lib-a", true);
  addLibrary("lib-b", true);
  start(true);
  // A manual scan of lib-a runs for real and ends.
  srv_->scan().setScanStarterForTest({});
  auto handler = testing::AsConsole(srv_->Handler());
  ResponseRecorder w;
  auto r = MakeRequest("POST", "/api/libraries/lib-a/scan");
  handler(w, r);
  ASSERT_EQ(w.code() / 100, 2) << w.body();
  // The limit is real time, not the fake clock's. The hub must be idle before the steps, since a
  // pass ends early while it is active.
  ASSERT_TRUE(testing::WaitUntil([&] { return !srv_->scan().hub().active(); }, 300s))
      << "the manual scan never ended";
  ASSERT_FALSE(srv_->scan().hub().active());
  srv_->scan().setScanStarterForTest(requests_.starter());

  // Each step is a pass due by the schedule alone (no last run); the
  // scheduled requests themselves run nothing here.
  struct Step {
    const char* name;
    base::Duration after;  // since the manual scan began, at 04:00
    const char* mode;
    std::vector<ScanRequest> want;  // the requests of this pass
  };
  const ScanRequest a{"lib-a", "scheduled", ""};
  const ScanRequest b{"lib-b", "scheduled", ""};
  const Step steps[] = {
      {"the first pass, moments after the manual scan", 20s, "interval", {b}},
      {"before lib-a's interval is over", 11h + 59min, "interval", {b}},
      {"once lib-a's interval is over", 12h, "interval", {a, b}},
      {"daily, later in the hour of the scan's day", 30min, "daily", {b}},
      {"daily, the next day", 24h, "daily", {a, b}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step clears the last run that the step before it stored. Otherwise the whole pass could
    // be not due, and lib-b would be missing for the wrong reason.
    ASSERT_FALSE(store_->settings().SetSettings(
        bg, {{"library_scan_mode", step.mode}, {"library_scan_last_run_at", ""}}));
    // The recorder keeps the requests of earlier steps, so only those past this count belong to
    // this pass.
    const std::size_t before = requests_.got().size();
    // The offset goes into the argument and the clock stays at 04:00, so the steps need not be in
    // time order. At 15:59 lib-a is still inside its 12 hours; at 16:00 it is due. lib-b has no
    // scan time and is due in each step.
    srv_->scan().tryScheduledLibraryScan(bg, clock_.Now().Add(step.after));
    const auto got = requests_.got();
    EXPECT_EQ(
        std::vector<ScanRequest>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
        step.want);
  }
}

TEST_F(ScanScheduleTest, ChecksThatDoNothing) {
  addLibrary("lib-a", true);
  start(true);
  const base::Time now = clock_.Now();

  // Off.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "library_scan_mode", "off"));
  srv_->scan().tryScheduledLibraryScan(bg, now);
  // A busy hub: no check and no run time.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "library_scan_mode", "interval"));
  // The running job has nothing to do with lib-a: activity anywhere in the hub holds back the
  // pass.
  srv_->scan().hub().startKeyMode("other", "other", "music", untilCanceled);
  srv_->scan().tryScheduledLibraryScan(bg, now);
  EXPECT_TRUE(requests_.got().empty());
  // Neither check stored a run time, so the pass stays due and a later check can still make it.
  EXPECT_EQ(setting("library_scan_last_run_at"), "");
  // Cancels the run, which would otherwise wait on its context.
  srv_->scan().hub().Stop("other");
}

TEST_F(ScanScheduleTest, DailyRunsOncePerDayInItsHour) {
  addLibrary("lib-a", true);
  start(true);
  ASSERT_FALSE(store_->settings().SetSettings(
      bg, {{"library_scan_mode", "daily"}, {"library_scan_hour", "4"}}));
  srv_->scan().tryScheduledLibraryScan(bg, at(2026, 3, 10, 3, 59));
  EXPECT_EQ(requests_.got().size(), 0u);
  srv_->scan().tryScheduledLibraryScan(bg, at(2026, 3, 10, 4, 0));
  EXPECT_EQ(requests_.got().size(), 1u);
  // Still in the right hour, but the last run stored at 04:00 has the same local date.
  srv_->scan().tryScheduledLibraryScan(bg, at(2026, 3, 10, 4, 59));
  EXPECT_EQ(requests_.got().size(), 1u);
  // Down between 04:00 and 05:00 the next day: that day is skipped.
  srv_->scan().tryScheduledLibraryScan(bg, at(2026, 3, 11, 5, 0));
  EXPECT_EQ(requests_.got().size(), 1u);
  // The last run is still that of 10 March, because the refused check on the 11th stored nothing.
  srv_->scan().tryScheduledLibraryScan(bg, at(2026, 3, 12, 4, 30));
  EXPECT_EQ(requests_.got().size(), 2u);
}

TEST_F(ScanScheduleTest, SettingsShowTheNextRunAndAChangeWakesTheLoop) {
  start(true);
  // Fetches the settings anew at each call, so it shows changes made in between. A body that does
  // not parse gives an empty object.
  auto view = [&] {
    auto w = callSettings("GET");
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    return v ? v->as_object().at("libraryScan").as_object() : base::JsonObject{};
  };
  // Interval without a last run: due now.
  EXPECT_EQ(view().at("nextRunAt").as_string(), clock_.Now().UTC().FormatRFC3339Nano());

  // Written straight to the store, not through the settings route. With no next run the view
  // leaves the member out.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "library_scan_mode", "off"));
  EXPECT_FALSE(view().contains("nextRunAt"));

  // The clock never moves: only the wake of the change can bring a check.
  addLibrary("lib-a", true);
  // Turning the mode back on through the route makes a pass due at once, since no last run is
  // stored; the library must exist by then or the pass would end with nothing to scan.
  auto w = callSettings("PUT", R"({"libraryScan":{"mode":"interval"}})");
  EXPECT_EQ(w.code(), 200) << w.body();
  // The wake is handled on the loop's thread, so the request may come after the answer to the PUT.
  EXPECT_EQ(requests_.waitFor(1), (std::vector<ScanRequest>{{"lib-a", "scheduled", ""}}));
}

}  // namespace scan_schedule_cases
}  // namespace
}  // namespace orvane::server
