/*
 * Tests the due rules, window dates, next-run times and cadence texts as tables, then drives the
 * scheduled tasks over a real catalogue in a temporary folder. Most loop tests call prepareLoop
 * and runPass on the test's own thread with instants they choose, so no time has to pass; one test
 * starts the real thread. The fixture supplies a fake clock, the Berlin zone and a recorder for
 * diagnostic events, and each test adds the hooks it needs. What a run did is read back from the
 * stored receipts, the not-before times and the events. The clean-up bodies are called directly on
 * files whose ages the tests set.
 */
#include "server/maintenance/scheduled_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/berlin_zone.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using maintenance::kErrScheduledTaskNoWork;
using maintenance::kErrScheduledTaskWarning;
using maintenance::scheduledTask;
using maintenance::ScheduledTasks;
using maintenance::ScheduledTaskServices;
using maintenance::scheduledTaskView;
using schedule::formatTaskCadence;
using schedule::MaintenanceConfig;
using schedule::nextScheduledTaskRun;
using schedule::scheduledTaskAllowsWindowedWorkWith;
using schedule::scheduledTaskDue;
using schedule::scheduledTaskSchedule;
using schedule::scheduledTaskWindowDate;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Europe/Berlin: summer time 2026 runs from 29 March 01:00 UTC (02:00
// becomes 03:00) to 25 October 01:00 UTC (03:00 becomes 02:00).
const testing::BerlinZone kZone;

// A wall-clock time of the zone.
base::Time at(int month, int day, int hour, int minute = 0) {
  // The result is an instant, so it prints in UTC: at(3, 10, 12) is 11:00 UTC in winter, and at(7,
  // 1, 4) is 02:00 UTC in summer.
  return base::CivilInZone({2026, month, day, hour, minute, 0}, kZone);
}
base::Time utc(int month, int day, int hour, int minute = 0) {
  return base::Time::FromCivil({2026, month, day, hour, minute, 0});
}

// Only the completion time is filled in, as the rules tested here need no more; a zero time stands
// for a task that never ran.
graph::ScheduledTaskReceipt completedAt(base::Time t) {
  graph::ScheduledTaskReceipt r;
  r.completedAt = t;
  return r;
}

const scheduledTaskSchedule kDaily{"daily_window", 24h, true};
const scheduledTaskSchedule kWeekly{"daily_window", 24h * 7, true};

// The window includes its start hour and excludes its end hour. A run counts for the date on which
// its window opened: with 22 to 4, 02:00 on 11 March and 23:00 on 10 March are the same night, so
// a run at 23:00 rules out another at 02:00. A run outside the window, such as at noon the day
// before, does not use up the next night. Equal hours make the whole calendar day the window.
TEST(ScheduledTaskRulesTest, WindowDueRule) {
  struct Case {
    const char* name;
    scheduledTaskSchedule s;
    int64_t start, end;
    base::Time now;
    base::Time completed;  // zero: never ran
    // Weekly counts nights and not hours: after a run on 3 March the ninth is six nights on and
    // refused, the tenth is seven and accepted.
    bool due;
  } cases[] = {
      {"3-6 inside, never ran", kDaily, 3, 6, at(3, 10, 4), {}, true},
      {"3-6 before the window", kDaily, 3, 6, at(3, 10, 2, 59), {}, false},
      {"3-6 end hour is outside", kDaily, 3, 6, at(3, 10, 6), {}, false},
      {"3-6 ran tonight", kDaily, 3, 6, at(3, 10, 5), at(3, 10, 3, 10), false},
      {"3-6 ran last night", kDaily, 3, 6, at(3, 10, 4), at(3, 9, 3, 10), true},
      {"3-6 ran yesterday outside the window", kDaily, 3, 6, at(3, 10, 4), at(3, 9, 12), true},
      {"22-4 after midnight, ran before it", kDaily, 22, 4, at(3, 11, 2), at(3, 10, 23), false},
      {"22-4 02:00 belongs to the previous night", kDaily, 22, 4, at(3, 11, 2), at(3, 10, 2), true},
      {"22-4 next evening after a 02:00 run", kDaily, 22, 4, at(3, 11, 23), at(3, 11, 2), true},
      {"22-4 noon is outside", kDaily, 22, 4, at(3, 11, 12), {}, false},
      {"equal hours: noon is inside", kDaily, 5, 5, at(3, 10, 12), at(3, 9, 23), true},
      {"equal hours: once per calendar day", kDaily, 5, 5, at(3, 10, 12), at(3, 10, 1), false},
      {"equal hours: a new day after midnight", kDaily, 5, 5, at(3, 10, 0, 30), at(3, 9, 23), true},
      {"weekly after six nights", kWeekly, 3, 6, at(3, 9, 4), at(3, 3, 4), false},
      {"weekly after seven nights", kWeekly, 3, 6, at(3, 10, 4), at(3, 3, 4), true},
      // Summer time begins on 29 March: 03:30 local is 01:30 UTC.
      {"spring day inside at 03:30", kDaily, 3, 6, utc(3, 29, 1, 30), at(3, 28, 4), true},
      {"spring day 02:30 UTC is 04:30", kDaily, 3, 6, utc(3, 29, 2, 30), at(3, 29, 3, 5), false},
      {"spring day 04:00 UTC is after the window", kDaily, 3, 6, utc(3, 29, 4), {}, false},
      // 25 October shows 02:00 to 03:00 twice: one window.
      {"autumn day, the repeated hour", kDaily, 2, 3, utc(10, 25, 1, 30), utc(10, 25, 0, 30),
       false},
      {"autumn day, first pass of the hour", kDaily, 2, 3, utc(10, 25, 0, 30), at(10, 24, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument says that the task has not run in this process, so the answers come from
    // the receipt and the window alone.
    EXPECT_EQ(scheduledTaskDue(c.s, false, c.now, c.start, c.end, completedAt(c.completed), kZone),
              c.due);
  }
}

// All instants are at noon, outside the 3 to 6 window, which shows that neither trigger depends on
// the window.
TEST(ScheduledTaskRulesTest, StartupAndIntervalDueRule) {
  const scheduledTaskSchedule startup{"startup", {}, true};
  const scheduledTaskSchedule every{"interval", 60s, true};
  const base::Time now = at(3, 10, 12);
  EXPECT_TRUE(scheduledTaskDue(startup, false, now, 3, 6, {}, kZone));
  // A start-up task is held back by the run mark of this process; its receipt is empty here.
  EXPECT_FALSE(scheduledTaskDue(startup, true, now, 3, 6, {}, kZone));
  // An interval task ignores the run mark: without a completion it is due at once, and afterwards
  // the full 60 s must have passed, so 59 s is too early.
  EXPECT_TRUE(scheduledTaskDue(every, true, now, 3, 6, {}, kZone));
  EXPECT_FALSE(scheduledTaskDue(every, true, now, 3, 6, completedAt(now.Add(-59s)), kZone));
  EXPECT_TRUE(scheduledTaskDue(every, true, now, 3, 6, completedAt(now.Add(-60s)), kZone));
  // A trigger that the rules do not know is never due, even when it is enabled.
  EXPECT_FALSE(scheduledTaskDue({"hourly", 1h, true}, false, now, 3, 6, {}, kZone));
  EXPECT_FALSE(scheduledTaskDue({}, false, now, 3, 6, {}, kZone));
}

// The window date is the local midnight of the day on which the window opened, printed in UTC.
TEST(ScheduledTaskRulesTest, WindowDates) {
  // 02:00 on 11 March lies in the window that opened at 22:00 on the tenth. Midnight of the tenth
  // in Berlin is 23:00 UTC on the ninth.
  EXPECT_EQ(base::FormatTrimmedTime(scheduledTaskWindowDate(at(3, 11, 2), 22, 4, kZone)),
            "2026-03-09T23:00:00Z");
  // An hour before midnight belongs to its own day, so the date moves on to the eleventh.
  EXPECT_EQ(base::FormatTrimmedTime(scheduledTaskWindowDate(at(3, 11, 23), 22, 4, kZone)),
            "2026-03-10T23:00:00Z");
  // With a window that does not cross midnight, 02:00 stays on its own day even though the window
  // has not opened yet.
  EXPECT_EQ(base::FormatTrimmedTime(scheduledTaskWindowDate(at(3, 11, 2), 3, 6, kZone)),
            "2026-03-10T23:00:00Z");
  // Midnight of a summer day lies two hours before midnight UTC.
  EXPECT_EQ(base::FormatTrimmedTime(scheduledTaskWindowDate(at(7, 1, 4), 3, 6, kZone)),
            "2026-06-30T22:00:00Z");
}

// The wanted times are in UTC: 03:00 in Berlin is 02:00 UTC in winter and 01:00 UTC in summer. A
// window task that is due now gets now itself, not the opening of the window: at 04:00 local the
// answer is 03:00 UTC. The weekly case ran on 3 March, so its next night is the tenth. An interval
// task gets its last completion plus the cadence, 11:59 plus 60 s, or now when it never ran.
TEST(ScheduledTaskRulesTest, NextRun) {
  struct Case {
    const char* name;
    scheduledTaskSchedule s;
    int64_t start, end;
    base::Time now;
    base::Time completed;
    std::string want;  // empty: no next run
  } cases[] = {
      {"before tonight's window", kDaily, 3, 6, at(3, 10, 2), {}, "2026-03-10T02:00:00Z"},
      {"due now", kDaily, 3, 6, at(3, 10, 4), {}, "2026-03-10T03:00:00Z"},
      {"ran tonight", kDaily, 3, 6, at(3, 10, 4), at(3, 10, 3, 30), "2026-03-11T02:00:00Z"},
      {"after the window", kDaily, 3, 6, at(3, 10, 12), at(3, 10, 4), "2026-03-11T02:00:00Z"},
      {"weekly", kWeekly, 3, 6, at(3, 5, 12), at(3, 3, 4), "2026-03-10T02:00:00Z"},
      {"22-4 after a run before midnight", kDaily, 22, 4, at(3, 11, 2), at(3, 10, 23),
       "2026-03-11T21:00:00Z"},
      {"22-4 never ran, afternoon", kDaily, 22, 4, at(3, 11, 15), {}, "2026-03-11T21:00:00Z"},
      // The night summer time begins: 03:00 is 01:00 UTC, not 02:00.
      {"spring: start hour after the change", kDaily, 3, 6, at(3, 28, 12), at(3, 28, 4),
       "2026-03-29T01:00:00Z"},
      // 02:00 does not exist that night: the window opens at 03:00.
      {"spring: start hour in the gap", kDaily, 2, 5, at(3, 28, 12), at(3, 28, 2, 30),
       "2026-03-29T01:00:00Z"},
      {"autumn: start hour after the change", kDaily, 3, 6, at(10, 24, 12), at(10, 24, 4),
       "2026-10-25T02:00:00Z"},
      {"interval after a run",
       {"interval", 60s, true},
       3,
       6,
       at(3, 10, 12),
       at(3, 10, 11, 59),
       "2026-03-10T11:00:00Z"},
      {"interval never ran",
       {"interval", 60s, true},
       3,
       6,
       at(3, 10, 12),
       {},
       "2026-03-10T11:00:00Z"},
      {"startup", {"startup", {}, true}, 3, 6, at(3, 10, 12), {}, ""},
      {"disabled", {}, 3, 6, at(3, 10, 12), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Time next =
        nextScheduledTaskRun(c.s, c.now, c.start, c.end, completedAt(c.completed), kZone);
    // A zero time means no next run, as for start-up and disabled tasks, and is compared as an
    // empty string.
    EXPECT_EQ(next.IsZero() ? std::string() : base::FormatTrimmedTime(next), c.want);
  }
}

// A schedule that is not enabled reads "Off" whatever its trigger. An interval of one second is
// worded as a queue, because the text "Every 1s" would say little about when work really happens.
TEST(ScheduledTaskRulesTest, CadenceTexts) {
  struct Case {
    scheduledTaskSchedule s;
    const char* want;
  } cases[] = {
      {{}, "Off"},
      {{"interval", 1s, false}, "Off"},
      {{"startup", {}, true}, "At startup"},
      {{"daily_window", 24h, true}, "Daily in maintenance window"},
      {{"daily_window", 24h * 7, true}, "Weekly in maintenance window"},
      {{"interval", 1s, true}, "As queued"},
      {{"interval", 60s, true}, "Every 1m0s"},
      {{"interval", 90min, true}, "Every 1h30m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatTaskCadence(c.s), c.want);
  }
}

// The gate takes an instant and works out the local hour itself, so the offset in which the caller
// holds the time must not matter. The last case shows the instant of the first one at five hours
// behind UTC and has to get the same answer.
TEST(ScheduledTaskRulesTest, WindowGateReadsTheLocalClock) {
  MaintenanceConfig c;  // "scheduled", 3 to 6
  struct Case {
    const char* name;
    base::Time now;
    bool allowed;
  } cases[] = {
      // The clock's instants may come in UTC: the window is local time.
      {"03:30 local in winter", utc(3, 10, 2, 30), true},
      {"05:30 UTC is 06:30 local", utc(3, 10, 5, 30), false},
      {"spring day 01:30 UTC is 03:30 local", utc(3, 29, 1, 30), true},
      {"spring day 04:30 UTC is 06:30 local", utc(3, 29, 4, 30), false},
      {"shown at another offset", utc(3, 10, 2, 30).In(-5 * 3600), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(scheduledTaskAllowsWindowedWorkWith(c, "bulk_analysis", k.now, kZone), k.allowed);
    EXPECT_EQ(scheduledTaskAllowsWindowedWorkWith(c, "metadata_enrichment", k.now, kZone),
              k.allowed);
  }
  // The same instant lets the two tasks above through, so the refusal comes from the task id and
  // not from the hour.
  EXPECT_FALSE(scheduledTaskAllowsWindowedWorkWith(c, "cache_sweep", utc(3, 10, 2, 30), kZone));
}

// --- the loop over a real catalogue ---

struct DiagEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// Each test gets a folder and a catalogue of its own. The ScheduledTasks objects are locals of the
// test bodies, so they are gone, and their threads joined, before TearDown closes the store that
// they borrow.
class ScheduledTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-tasks-" + base::NewID());
    // tmp plays the temporary folder for the spool tests; the catalogue lies beside it, outside
    // the folder that the clean-up reads.
    fs::create_directories(dir_ / "tmp");
    openStore();
  }
  void TearDown() override {
    // The store is closed before its files are deleted.
    closeStore();
    fs::remove_all(dir_);
  }
  // Opens the same path every time, so a close followed by an open keeps the stored receipts, as a
  // restart would.
  void openStore() {
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    // A failed ASSERT leaves only this function; the test itself would go on with an empty store_.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // May be called again when the store is already closed, as happens when opening it failed.
  void closeStore() {
    if (store_) (void)store_->Close();
    store_.reset();
  }

  // Sets no hook except the event recorder, so the tasks that need a hook are off until a test
  // supplies one. The store pointer is borrowed: after closeStore and openStore a test has to call
  // this again to get the new one.
  ScheduledTaskServices services() {
    ScheduledTaskServices s;
    s.store = store_.get();
    s.clock = &clock_;
    s.zone = &kZone;
    s.tempDir = (dir_ / "tmp").string();
    s.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      // With start() the events come from the loop's thread while the test may be reading them.
      std::lock_guard lk(mu_);
      events_.push_back({std::string(kind), urgent, std::move(fields)});
    };
    return s;
  }

  // Reads the catalogue and not the loop's own copy, so it shows what a later process would find.
  // EXPECT is used because ASSERT cannot leave a function that returns a value.
  std::map<std::string, graph::ScheduledTaskReceipt> stored() {
    auto r = store_->settings().ScheduledTaskReceipts(ctx_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::map<std::string, graph::ScheduledTaskReceipt>{};
  }
  void setSettings(const std::map<std::string, std::string>& kv) {
    // An error object is true when there is an error, so ASSERT_FALSE means that the call
    // succeeded. The same form is used throughout.
    ASSERT_FALSE(store_->settings().SetSettings(ctx_, kv));
  }
  std::vector<DiagEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  // A task with a fixed schedule whose body is fn.
  static scheduledTask task(std::string id, scheduledTaskSchedule s,
                            std::function<base::Error(const base::Context&)> fn,
                            base::Duration maxRuntime = 1min) {
    // The start delay is left at zero, so the first pass may already run the task.
    return {.id = id,
            .name = id,
            .maxRuntime = maxRuntime,
            .schedule = [s](const MaintenanceConfig&) { return s; },
            .run = std::move(fn)};
  }

  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
  base::Context ctx_ = base::Context::Background();
  testing::FakeScanClock clock_{at(3, 10, 12)};  // noon: outside the default window
  std::mutex mu_;
  std::vector<DiagEvent> events_;  // guarded by mu_
};

// Due on the first pass at any hour, so tests that are not about the window need not move the
// clock into it.
const scheduledTaskSchedule kStartup{"startup", {}, true};

// Views only describe the table and run no body, so the hooks serve merely to be present.
TEST_F(ScheduledTasksTest, TableAndViewsFollowTheModeAndTheServices) {
  ScheduledTaskServices s = services();
  s.startupMaintenance = [](const base::Context&, base::Time) { return base::Error(); };
  s.metadataMaintenancePass = [](const base::Context&) { return base::Error(); };
  s.runOneMetadataRefreshJob = [](const base::Context&) -> base::Result<bool> { return false; };
  // The constructor takes the services by value, so setting importWorkers on s afterwards reaches
  // only the second object.
  ScheduledTasks withoutWorkers(s);
  s.importWorkers = 2;
  ScheduledTasks withWorkers(s);

  std::vector<std::string> ids;
  for (const scheduledTask& t : withWorkers.scheduledTaskRegistry(base::Time()))
    ids.push_back(t.id);
  // The ids are the keys of the stored receipts and the order is the order of a pass, so both are
  // pinned here.
  EXPECT_EQ(ids, (std::vector<std::string>{"startup_catalog_maintenance", "metadata_enrichment",
                                           "bulk_analysis", "metadata_refresh", "identity_census",
                                           "database_optimize", "cache_sweep", "spool_cleanup",
                                           "analyzer_reanalysis"}));

  // The last run and its outcome are left out of the line; the JSON checks further down cover
  // them.
  auto summary = [](const std::vector<scheduledTaskView>& vs) {
    std::vector<std::string> out;
    for (const scheduledTaskView& v : vs) {
      out.push_back(v.name + "|" + v.trigger + "|" + v.cadence + "|" + v.maxRuntime + "|" +
                    v.nextRunAt);
    }
    return out;
  };
  const base::Time now = at(3, 10, 12);
  // At noon today's window is over, so the window tasks point to 03:00 local on 11 March, which is
  // 02:00 UTC. The refresh queue never completed a run and is due now, at 11:00 UTC. The start-up
  // task ends in an empty field because it has no next run.
  EXPECT_EQ(summary(withWorkers.views(ctx_, now)),
            (std::vector<std::string>{
                "Startup catalog maintenance|startup|At startup|45m0s|",
                "Online metadata enrichment|daily_window|Daily in maintenance window|10m0s|"
                "2026-03-11T02:00:00Z",
                "Bulk media analysis|daily_window|Daily in maintenance window|1m0s|"
                "2026-03-11T02:00:00Z",
                "Metadata refresh queue|interval|As queued|3m0s|2026-03-10T11:00:00Z",
                "Identity census|daily_window|Weekly in maintenance window|15m0s|"
                "2026-03-11T02:00:00Z",
                "Database optimization|daily_window|Weekly in maintenance window|10m0s|"
                "2026-03-11T02:00:00Z",
                "Artwork and streaming cache cleanup|daily_window|Daily in maintenance window|"
                "15m0s|2026-03-11T02:00:00Z",
                "Spool orphan cleanup|daily_window|Daily in maintenance window|5m0s|"
                "2026-03-11T02:00:00Z",
                "Analyzer-version re-analysis|daily_window|Weekly in maintenance window|10m0s|"
                "2026-03-11T02:00:00Z",
            }));
  // The only difference is importWorkers at zero: the hook is there, but nobody would work the
  // queue.
  EXPECT_EQ(summary(withoutWorkers.views(ctx_, now))[3], "Metadata refresh queue||Off|3m0s|");

  setSettings({{"metadata_maintenance_mode", "continuous"}});
  // The same object shows the new mode, because the settings are read on every call. Enrichment
  // moves from the window to a 60 s interval, and bulk analysis to once per process.
  std::vector<std::string> continuous = summary(withWorkers.views(ctx_, now));
  EXPECT_EQ(continuous[1],
            "Online metadata enrichment|interval|Every 1m0s|10m0s|"
            "2026-03-10T11:00:00Z");
  EXPECT_EQ(continuous[2], "Bulk media analysis|startup|At startup|1m0s|");

  setSettings({{"metadata_maintenance_mode", "off"}});
  std::vector<std::string> off = summary(withWorkers.views(ctx_, now));
  EXPECT_EQ(off[1], "Online metadata enrichment||Off|10m0s|");
  EXPECT_EQ(off[2], "Bulk media analysis|startup|At startup|1m0s|");

  // A subsystem that is not there yet turns its task off.
  ScheduledTasks bare(services());
  // The three rows that depend on hooks are off, but they keep their place in the table and their
  // time limit.
  std::vector<std::string> none = summary(bare.views(ctx_, now));
  EXPECT_EQ(none[0], "Startup catalog maintenance||Off|45m0s|");
  EXPECT_EQ(none[1], "Online metadata enrichment||Off|10m0s|");
  EXPECT_EQ(none[3], "Metadata refresh queue||Off|3m0s|");

  // A receipt adds the last run and its outcome.
  ASSERT_FALSE(store_->settings().PutScheduledTaskReceipt(
      ctx_,
      {"cache_sweep", utc(3, 10, 2, 0), utc(3, 10, 2, 0).Add(1500ms), 1500ms, "success", ""}));
  base::JsonWriter w;
  // Index 6 is cache_sweep. It completed at 02:00:01.5 UTC, 1.5 s into today's window, so its next
  // run is tomorrow's opening.
  w.Write(withWorkers.views(ctx_, now)[6]);
  EXPECT_EQ(w.str(),
            "{\"name\":\"Artwork and streaming cache cleanup\",\"trigger\":\"daily_window\","
            "\"cadence\":\"Daily in maintenance window\",\"maxRuntime\":\"15m0s\","
            "\"lastRunAt\":\"2026-03-10T02:00:01.5Z\",\"nextRunAt\":\"2026-03-11T02:00:00Z\","
            "\"outcome\":\"success\"}");
  // This task has no receipt and no next run, so the three optional members are missing altogether
  // and not written as empty strings.
  base::JsonWriter startupView;
  startupView.Write(withWorkers.views(ctx_, now)[0]);
  EXPECT_EQ(startupView.str(),
            "{\"name\":\"Startup catalog maintenance\",\"trigger\":\"startup\","
            "\"cadence\":\"At startup\",\"maxRuntime\":\"45m0s\"}");

  // Without a store there is nothing to read the settings or receipts from, and the list is empty
  // rather than nine rows of defaults.
  EXPECT_TRUE(ScheduledTasks(ScheduledTaskServices{}).views(ctx_, now).empty());
}

// One pass over five start-up tasks that each end differently. Four leave a receipt and an event;
// the one without work leaves neither.
TEST_F(ScheduledTasksTest, OutcomesReceiptsAndEvents) {
  ScheduledTasks tasks(services());
  int noWorkRuns = 0;
  tasks.prepareLoop(
      {
          task("ok", kStartup,
               [this](const base::Context&) {
                 // Moving the fake clock inside the body is what gives the run a length: it starts
                 // at 11:00:00 UTC and ends 1.5 s later.
                 clock_.Advance(1500ms);
                 return base::Error();
               }),
          task("fails", kStartup,
               [](const base::Context&) { return base::Error::New("disk on fire"); }),
          // Overruns its limit and then returns no error.
          task(
              "slow", kStartup,
              [](const base::Context& ctx) {
                // Waits until the 1 ms limit cancels the context. That takes real time, since
                // nothing moves the fake clock here.
                ctx.Wait();
                return base::Error();
              },
              1ms),
          task("timed out", kStartup,
               [](const base::Context&) {
                 // The body reports a deadline of its own, wrapped in another message, well within
                 // its one minute limit. The receipt still carries the fixed text and not the
                 // wrapped one.
                 return base::wrap(base::kErrDeadlineExceeded, "census");
               }),
          task("idle", kStartup,
               [&](const base::Context&) {
                 ++noWorkRuns;
                 return kErrScheduledTaskNoWork;
               }),
      },
      clock_.Now());
  // Taken before the pass, because the first body moves the clock on by 1.5 s.
  const base::Time start = clock_.Now();
  ASSERT_TRUE(tasks.runPass(ctx_, start));

  std::map<std::string, graph::ScheduledTaskReceipt> r = stored();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r["ok"].outcome, "success");
  EXPECT_EQ(r["ok"].message, "");
  EXPECT_EQ(r["ok"].duration, 1500ms);
  EXPECT_EQ(base::FormatTrimmedTime(r["ok"].startedAt), "2026-03-10T11:00:00Z");
  EXPECT_EQ(base::FormatTrimmedTime(r["ok"].completedAt), "2026-03-10T11:00:01.5Z");
  EXPECT_EQ(r["fails"].outcome, "failure");
  EXPECT_EQ(r["fails"].message, "disk on fire");
  EXPECT_EQ(r["slow"].outcome, "warning");
  EXPECT_EQ(r["slow"].message, "maximum runtime reached");
  EXPECT_EQ(r["timed out"].outcome, "warning");
  EXPECT_EQ(r["timed out"].message, "maximum runtime reached");
  EXPECT_EQ(r.count("idle"), 0u);
  // The loop's own copy holds the same four, as it is updated after each successful write.
  EXPECT_EQ(tasks.receipts().size(), 4u);

  std::vector<DiagEvent> ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, "scheduled_task");
  EXPECT_FALSE(ev[0].urgent);
  EXPECT_EQ(ev[0].fields.at("name").as_string(), "ok");
  EXPECT_EQ(ev[0].fields.at("duration_ms").as_int64(), 1500);
  EXPECT_EQ(ev[0].fields.at("outcome").as_string(), "success");
  // Only the failure is urgent; the overrun at index 2 is a warning and is not.
  EXPECT_TRUE(ev[1].urgent);
  EXPECT_EQ(ev[1].fields.at("outcome").as_string(), "failure");
  EXPECT_FALSE(ev[2].urgent);

  // Recorded startup tasks ran for this process; the idle one did not and
  // is tried again a second later (its cadence, at least 1 s).
  EXPECT_TRUE(tasks.ranThisProcess("ok"));
  EXPECT_FALSE(tasks.ranThisProcess("idle"));
  // Counted from the time given to the pass: start plus 1 s, although the clock already stands at
  // start plus 1.5 s when this body runs.
  EXPECT_EQ(tasks.notBefore().at("idle"), start.Add(1s));
  // The recorded tasks stay out because they ran in this process, so the count of receipts does
  // not change.
  ASSERT_TRUE(tasks.runPass(ctx_, start.Add(1s)));
  EXPECT_EQ(noWorkRuns, 2);
  EXPECT_EQ(stored().size(), 4u);
}

// The first body ends the loop's context from inside, as a server shutdown would during a run.
TEST_F(ScheduledTasksTest, CancellationIsRecordedAndEndsThePass) {
  ScheduledTasks tasks(services());
  base::CancelableContext loop = base::WithCancel(ctx_);
  bool laterRan = false;
  tasks.prepareLoop({task("stops", kStartup,
                          [&](const base::Context& ctx) {
                            loop.cancel();
                            // The body's context derives from the loop's, so it is already
                            // cancelled here and reports that as its error.
                            return ctx.Err();
                          }),
                     task("later", kStartup,
                          [&](const base::Context&) {
                            laterRan = true;
                            return base::Error();
                          })},
                    clock_.Now());
  // False tells the loop to stop; the second task was due but is no longer reached.
  EXPECT_FALSE(tasks.runPass(loop.ctx, clock_.Now()));
  EXPECT_FALSE(laterRan);
  std::map<std::string, graph::ScheduledTaskReceipt> r = stored();
  // The receipt is there although the context had ended, because it is written with a context that
  // ignores the cancellation.
  EXPECT_EQ(r["stops"].outcome, "warning");
  EXPECT_EQ(r["stops"].message, "canceled");
}

// Guards the special case for window tasks: with the 24 h cadence as the pause, a night on which
// work turns up a little later would be lost.
TEST_F(ScheduledTasksTest, WindowTaskWithoutWorkRetriesInAMinute) {
  ScheduledTasks tasks(services());
  int runs = 0;
  tasks.prepareLoop({task("nightly", kDaily,
                          [&](const base::Context&) {
                            ++runs;
                            return kErrScheduledTaskNoWork;
                          })},
                    clock_.Now());
  // The fake clock stays at noon on the tenth; the pass is judged by the instant passed in, 04:00
  // on the eleventh, inside the window.
  const base::Time now = at(3, 11, 4);
  ASSERT_TRUE(tasks.runPass(ctx_, now));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(tasks.notBefore().at("nightly"), now.Add(60s));
  // One second short of the retry delay the body must not run again.
  ASSERT_TRUE(tasks.runPass(ctx_, now.Add(59s)));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(tasks.runPass(ctx_, now.Add(60s)));
  EXPECT_EQ(runs, 2);
  // Two runs have taken place and neither left a trace, which is what keeps the night open for a
  // real run.
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(events().empty());
}

// Uses the real table, not a made-up task. At noon no window task is due and the other hooks are
// empty, so the counter sees the refresh queue alone.
TEST_F(ScheduledTasksTest, MetadataRefreshRunsAsQueued) {
  ScheduledTaskServices s = services();
  s.importWorkers = 1;
  int calls = 0;
  bool hasJob = false;
  s.runOneMetadataRefreshJob = [&](const base::Context&) -> base::Result<bool> {
    ++calls;
    return hasJob;
  };
  ScheduledTasks tasks(s);
  // The refresh task has no start delay, so the first pass can already run it.
  tasks.prepareLoop(tasks.scheduledTaskRegistry(clock_.Now()), clock_.Now());
  const base::Time now = clock_.Now();
  ASSERT_TRUE(tasks.runPass(ctx_, now));
  EXPECT_EQ(calls, 1);
  // The queue was empty, so the pause is the 1 s cadence and not the longer retry delay of window
  // tasks.
  EXPECT_EQ(tasks.notBefore().at("metadata_refresh"), now.Add(1s));
  ASSERT_TRUE(tasks.runPass(ctx_, now.Add(500ms)));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stored().empty());

  hasJob = true;
  // The clock moves as well, because the receipt and the next not-before time are taken from it
  // and not from the instant of the pass.
  clock_.Advance(1s);
  const base::Time later = clock_.Now();
  ASSERT_TRUE(tasks.runPass(ctx_, later));
  EXPECT_EQ(calls, 2);
  // A job was done this time, so the run counts and is recorded.
  EXPECT_EQ(stored()["metadata_refresh"].outcome, "success");

  // The worker posts a wake after each job: the next pass, at the same time,
  // runs the queue again although the job just completed. Without a wake it
  // waits out the cadence.
  ASSERT_TRUE(tasks.runPass(ctx_, later));
  EXPECT_EQ(calls, 2);
  // The wake has to do two things: drop the not-before time of later plus 1 s, and override the
  // due rule, which would refuse because none of the cadence has passed since the last completion.
  tasks.wake("metadata_refresh");
  tasks.applyPendingWakes();
  ASSERT_TRUE(tasks.runPass(ctx_, later));
  EXPECT_EQ(calls, 3);

  // Without workers the queue is never run.
  s.importWorkers = 0;
  ScheduledTasks idle(s);
  idle.prepareLoop(idle.scheduledTaskRegistry(clock_.Now()), clock_.Now());
  // Ten seconds on, the cadence would long have allowed a run, so the unchanged count shows that
  // the task is off.
  ASSERT_TRUE(idle.runPass(ctx_, now.Add(10s)));
  EXPECT_EQ(calls, 3);
}

// A running scan does not cancel a due task; it gives it a not-before time one retry delay after
// the pass.
TEST_F(ScheduledTasksTest, ScanPostponesDueTasks) {
  ScheduledTaskServices s = services();
  bool scanning = true;
  s.scanActive = [&] { return scanning; };
  ScheduledTasks tasks(s);
  int runs = 0;
  tasks.prepareLoop({task("t", kStartup,
                          [&](const base::Context&) {
                            ++runs;
                            return base::Error();
                          })},
                    clock_.Now());
  const base::Time now = clock_.Now();
  ASSERT_TRUE(tasks.runPass(ctx_, now));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(tasks.notBefore().at("t"), now.Add(60s));
  scanning = false;
  // The scan is over, but its end does not shorten the delay: 30 s of the 60 s have passed.
  ASSERT_TRUE(tasks.runPass(ctx_, now.Add(30s)));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(tasks.runPass(ctx_, now.Add(60s)));
  EXPECT_EQ(runs, 1);
}

// Runs the real table in the mode "off" and checks both the start delay and the limit of one run.
TEST_F(ScheduledTasksTest, StartupTasksRunOncePerProcess) {
  setSettings({{"metadata_maintenance_mode", "off"}});
  ScheduledTaskServices s = services();
  int maintenance = 0, enrichment = 0;
  base::Time given;
  s.startupMaintenance = [&](const base::Context&, base::Time serverStart) {
    ++maintenance;
    given = serverStart;
    return base::Error();
  };
  s.metadataMaintenancePass = [&](const base::Context&) {
    ++enrichment;
    return base::Error();
  };
  ScheduledTasks tasks(s);
  // Set apart from the clock's time, so the check below can tell the server's start from the start
  // of the loop.
  const base::Time serverStart = clock_.Now().Add(-5s);
  tasks.prepareLoop(tasks.scheduledTaskRegistry(serverStart), clock_.Now());

  // The start delay holds the maintenance back for 2 s.
  ASSERT_TRUE(tasks.runPass(ctx_, clock_.Now().Add(1s)));
  EXPECT_EQ(maintenance, 0);
  // Exactly 2 s after the loop was prepared, the bound itself counts as reached.
  ASSERT_TRUE(tasks.runPass(ctx_, clock_.Now().Add(2s)));
  EXPECT_EQ(maintenance, 1);
  EXPECT_EQ(given, serverStart);
  // An hour later the pause after the run is long over, so only the mark that it ran in this
  // process keeps the task back. 13:00 is still outside the window, so no nightly task joins in.
  ASSERT_TRUE(tasks.runPass(ctx_, clock_.Now().Add(1h)));
  EXPECT_EQ(maintenance, 1);
  EXPECT_EQ(enrichment, 0);  // the mode "off" turns the enrichment off

  std::map<std::string, graph::ScheduledTaskReceipt> r = stored();
  EXPECT_EQ(r["startup_catalog_maintenance"].outcome, "success");
  EXPECT_EQ(r["bulk_analysis"].outcome, "success");  // "startup" in the mode "off"
  EXPECT_EQ(r.count("metadata_enrichment"), 0u);
}

// The second case has both conditions at once: steps were skipped and the loop ended. The
// cancellation has to win, because the table's body asks its context before it passes on the
// maintenance's result.
TEST_F(ScheduledTasksTest, StartupMaintenanceWithStepsLeftUndoneIsAWarning) {
  struct Case {
    const char* name;
    bool cancel;  // the loop ends while the maintenance runs
    std::string outcome;
    std::string message;
  };
  const std::string undone = "startup maintenance: 1 step(s) skipped, 0 failed: genres: gone";
  const std::vector<Case> cases = {
      {"steps left undone", false, "warning", undone},
      {"cut short as well", true, "warning", "canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScheduledTaskServices s = services();
    // Made anew for each case, since a cancelled context cannot be used again.
    base::CancelableContext loop = base::WithCancel(ctx_);
    s.startupMaintenance = [&](const base::Context&, base::Time) {
      if (tc.cancel) loop.cancel();
      // The error still matches the warning sentinel but carries its own text, and that text ends
      // up in the receipt.
      return base::Error::Wrapped(kErrScheduledTaskWarning, undone);
    };
    ScheduledTasks tasks(s);
    // The pass lies 2 s ahead, which is just enough to clear the start delay.
    tasks.prepareLoop(tasks.scheduledTaskRegistry(clock_.Now()), clock_.Now());
    (void)tasks.runPass(loop.ctx, clock_.Now().Add(2s));
    // Both cases write under the same id, and the later receipt replaces the earlier one.
    graph::ScheduledTaskReceipt r = stored()["startup_catalog_maintenance"];
    EXPECT_EQ(r.outcome, tc.outcome);
    EXPECT_EQ(r.message, tc.message);
  }
}

// Plays two processes by building two ScheduledTasks objects on the same catalogue file. The
// second knows of the first run only through the stored receipt.
TEST_F(ScheduledTasksTest, ReceiptsSurviveARestart) {
  int runs = 0;
  auto table = [&] {
    // Builds a new list on each call, because prepareLoop takes its table over; the counter is
    // shared by both.
    return std::vector<scheduledTask>{task("nightly", kDaily, [&](const base::Context&) {
      ++runs;
      return base::Error();
    })};
  };
  // The receipt's times come from the clock.
  auto moveTo = [&](base::Time t) { clock_.Advance(t.Sub(clock_.Now())); };
  // 03:30 local on the eleventh, or 02:30 UTC, is inside the default window.
  moveTo(at(3, 11, 3, 30));
  {
    // The inner block destroys the first object before the store it points to is closed.
    ScheduledTasks first(services());
    first.prepareLoop(table(), clock_.Now());
    ASSERT_TRUE(first.runPass(ctx_, clock_.Now()));
    EXPECT_EQ(runs, 1);
  }
  closeStore();
  openStore();

  // A new process in the same night: the stored receipt says it ran.
  moveTo(at(3, 11, 5));
  // services() is called again to pick up the reopened store.
  ScheduledTasks second(services());
  second.prepareLoop(table(), clock_.Now());
  EXPECT_EQ(base::FormatTrimmedTime(second.receipts().at("nightly").completedAt),
            "2026-03-11T02:30:00Z");
  // 05:00 is still inside the window, and the new object has neither a run mark nor a not-before
  // time for the task. Only the receipt from 03:30 can stop a second run.
  ASSERT_TRUE(second.runPass(ctx_, clock_.Now()));
  EXPECT_EQ(runs, 1);
  moveTo(at(3, 12, 3));
  // 03:00 on the twelfth opens a new window, so the old receipt no longer stands in the way.
  ASSERT_TRUE(second.runPass(ctx_, clock_.Now()));
  EXPECT_EQ(runs, 2);
}

// Looks only at the not-before times; no pass is run, so none of the bodies is called.
TEST_F(ScheduledTasksTest, WakePostsClearNotBeforeTimes) {
  ScheduledTaskServices s = services();
  s.startupMaintenance = [](const base::Context&, base::Time) { return base::Error(); };
  s.metadataMaintenancePass = [](const base::Context&) { return base::Error(); };
  ScheduledTasks tasks(s);

  // Posts before the loop is prepared are dropped.
  tasks.wake("");
  const base::Time now = clock_.Now();
  tasks.prepareLoop(tasks.scheduledTaskRegistry(now), now);
  tasks.applyPendingWakes();
  // The entry is untouched. Had the early post been kept, the empty id would have cleared every
  // entry here.
  EXPECT_EQ(tasks.notBefore().at("startup_catalog_maintenance"), now.Add(2s));
  EXPECT_EQ(tasks.notBefore().at("metadata_enrichment"), now.Add(15s));
  // Only the first two rows of the table have a start delay.
  EXPECT_EQ(tasks.notBefore().size(), 2u);

  tasks.wake("metadata_enrichment");
  tasks.applyPendingWakes();
  EXPECT_EQ(tasks.notBefore().count("metadata_enrichment"), 0u);
  // A post with an id leaves the other tasks' times alone.
  EXPECT_EQ(tasks.notBefore().count("startup_catalog_maintenance"), 1u);

  // Eight posts fill the queue; the ninth is dropped without blocking.
  for (int i = 0; i < 8; ++i) tasks.wake("unknown");
  // This post would clear everything, so the start-up entry that is still there afterwards proves
  // that it was lost. The eight before it name no row and change no time.
  tasks.wake("");
  tasks.applyPendingWakes();
  EXPECT_EQ(tasks.notBefore().count("startup_catalog_maintenance"), 1u);

  // The queue was emptied above, so the same post gets through now.
  tasks.wake("");
  tasks.applyPendingWakes();
  EXPECT_TRUE(tasks.notBefore().empty());
}

// The one test that uses start() and its thread. The locals that the hook refers to are declared
// before tasks, so they outlive it.
TEST_F(ScheduledTasksTest, LoopThreadRunsTasksUntilItsContextEnds) {
  ScheduledTaskServices s = services();
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  s.startupMaintenance = [&](const base::Context&, base::Time) {
    // The body runs on the loop's thread, so the counter needs the lock.
    std::lock_guard lk(mu);
    ++runs;
    cv.notify_all();
    return base::Error();
  };
  ScheduledTasks tasks(s);
  base::WaitGroup wg;
  base::CancelableContext loop = base::WithCancel(ctx_);
  tasks.start(loop.ctx, clock_.Now(), wg);
  {
    // The fake clock never passes the start delay; the empty wake clears it
    // once the loop is listening.
    std::unique_lock lk(mu);
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    // Posted again and again, because a wake sent before the loop is prepared is dropped and the
    // test cannot see when that moment is. The time limit keeps a broken loop from hanging the
    // test.
    while (runs == 0 && std::chrono::steady_clock::now() < until) {
      // The lock is released during the post, and again inside wait_for, so the body can take it
      // to count its run.
      lk.unlock();
      tasks.wake("");
      lk.lock();
      cv.wait_for(lk, 10ms, [&] { return runs > 0; });
    }
    // Exactly one, although several wakes may have been taken: a wake clears the not-before time
    // but does not make a start-up task run twice in a process.
    EXPECT_EQ(runs, 1) << "the woken loop never ran the task";
  }
  // The body has run; its receipt follows once the task returns. Cancelling
  // before that would record the run as cancelled.
  EXPECT_TRUE(testing::WaitUntil([&] { return stored().contains("startup_catalog_maintenance"); }))
      << "the run's receipt was never stored";
  loop.cancel();
  // Done is called after the loop has returned, so this shows that ending the outer context is
  // enough, without stop().
  EXPECT_TRUE(wg.WaitFor(testing::kPatience));
  // Joins the thread while wg still exists; it is declared after tasks and would otherwise be
  // destroyed before the object that owns the thread.
  tasks.stop();
  EXPECT_EQ(stored()["startup_catalog_maintenance"].outcome, "success");
}

// --- the clean-up bodies ---

void setAge(const fs::path& p, base::Time modified) {
  // The two entries are the access and the modification time, both set in whole seconds.
  struct timespec ts[2] = {{modified.Unix(), 0}, {modified.Unix(), 0}};
  // NOFOLLOW ages a link itself. Without it the call on the link below would change its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every entry but two is older than the 24 hour limit, so each one that stays does so for a reason
// of its own: it belongs to this process, is a plain file, is a link or lacks the prefix.
TEST_F(ScheduledTasksTest, SpoolCleanupRemovesOnlyOldOrphanFolders) {
  const fs::path tmp = dir_ / "tmp";
  // Ages are counted from the fake clock, since the clean-up takes its cutoff from the same clock.
  const base::Time old = clock_.Now().Add(-25h);
  const fs::path own = tmp / "quorvex-spool-own";
  const fs::path orphan = tmp / "quorvex-spool-orphan";
  const fs::path young = tmp / "quorvex-spool-young";
  const fs::path plain = tmp / "quorvex-spool-file";
  const fs::path link = tmp / "quorvex-spool-link";
  const fs::path other = tmp / "other-folder";
  const fs::path victim = dir_ / "victim";
  // Creating the nested folder also creates the orphan above it, so the removal has to cope with a
  // folder that is not empty.
  for (const fs::path& d : {own, orphan / "nested", young, other, victim}) {
    fs::create_directories(d);
  }
  { std::ofstream(orphan / "nested" / "spool-1.flac") << "x"; }
  { std::ofstream(victim / "keep.flac") << "x"; }
  { std::ofstream(plain) << "x"; }
  // The target lies outside tmp. If the link were followed or treated as a spool folder, the file
  // in it would be lost.
  fs::create_symlink(victim, link);
  // The ages are set after all contents exist, because creating an entry gives the folder around
  // it a new modification time.
  for (const fs::path& p : {own, orphan / "nested", orphan, plain, other, victim, link}) {
    setAge(p, old);
  }
  // One hour short of the limit.
  setAge(young, clock_.Now().Add(-23h));

  // The own spool is named through another path to the same folder.
  fs::create_directory_symlink(tmp, dir_ / "alias");
  ScheduledTaskServices s = services();
  // The text differs from the path the clean-up builds, so the path comparison fails and only
  // device and inode can match. lstat follows the alias in the middle of the path and leaves only
  // the last part unresolved.
  s.currentSpoolDir = [&] { return (dir_ / "alias" / "quorvex-spool-own").string(); };
  ScheduledTasks tasks(s);
  ASSERT_FALSE(tasks.runSpoolCleanupTask(ctx_));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(victim / "keep.flac"));
  EXPECT_TRUE(fs::exists(other));

  // By its own path as well.
  s.currentSpoolDir = [&] { return own.string(); };
  // Here the path comparison alone is enough to keep the folder.
  ASSERT_FALSE(ScheduledTasks(s).runSpoolCleanupTask(ctx_));
  EXPECT_TRUE(fs::exists(own));

  // Without a spool this process has none to keep.
  s.currentSpoolDir = {};
  ASSERT_FALSE(ScheduledTasks(s).runSpoolCleanupTask(ctx_));
  // The folder is as old as before, so it was only the hook that protected it in the two runs
  // above.
  EXPECT_FALSE(fs::exists(own));

  s.tempDir = (dir_ / "missing").string();
  // A temporary folder that cannot be opened is an error, not an empty result.
  EXPECT_TRUE(ScheduledTasks(s).runSpoolCleanupTask(ctx_));
  base::CancelableContext c = base::WithCancel(ctx_);
  c.cancel();
  s.tempDir = tmp.string();
  // The context is asked once per matching name, and the young folder, the file and the link are
  // still there, so the check is reached.
  EXPECT_TRUE(ScheduledTasks(s).runSpoolCleanupTask(c.ctx).Is(base::kErrCanceled));
}

// A sparse file: its size counts, no blocks are written.
void sparse(const fs::path& p, int64_t size, base::Time modified) {
  // Creates the folders on the way, so a test can name a deep path directly.
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way sets its length, which lets the tests pass budgets of several
  // gigabytes quickly.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // Comes last, since changing the length also sets a new modification time.
  setAge(p, modified);
}

TEST_F(ScheduledTasksTest, CacheSweepUsesTheBudgetsAndOnlyAPersistentMediaCache) {
  // The real time and not the fake clock: the task hands the sweeps no clock, so the ages must be
  // set against the system's.
  const base::Time now = base::Time::Now();
  const fs::path art = dir_ / "artwork";
  // Together the two files hold 2,500,000,000 bytes, more than the budget of 2,147,483,648.
  // Without the older one 1,000,000,000 remain, which fits, so the newer one may stay.
  sparse(art / "thumbs" / "old.jpg", 1'500'000'000, now.Add(-48h));
  sparse(art / "thumbs" / "new.jpg", 1'000'000'000, now.Add(-1h));
  fs::create_directory_symlink(art, dir_ / "artwork-link");
  const fs::path media = dir_ / "hls-cache";
  // A single file of 5,000,000,000 bytes is over the 4,294,967,296 budget, and 48 hours is well
  // past the minimum age of one hour.
  sparse(media / "ab" / "abc" / "subtitle.vtt", 5'000'000'000, now.Add(-48h));
  // Creating the file gave its folder a new time, so the folder is aged afterwards as well.
  setAge(media / "ab" / "abc", now.Add(-48h));

  ScheduledTaskServices s = services();
  // The root is given as a link, so this run also covers the step that resolves it before the
  // sweep.
  s.artworkRoot = (dir_ / "artwork-link").string();
  s.mediaCacheDir = media.string();
  s.mediaCachePersistent = false;
  ASSERT_FALSE(ScheduledTasks(s).runCacheSweepTask(ctx_));
  EXPECT_FALSE(fs::exists(art / "thumbs" / "old.jpg"));  // 2.5 GB was above 2 GiB
  EXPECT_TRUE(fs::exists(art / "thumbs" / "new.jpg"));
  EXPECT_TRUE(fs::exists(media / "ab" / "abc"));  // a temporary cache is not swept

  // Nothing else changes between the two runs, so this flag alone decides whether the media cache
  // is touched.
  s.mediaCachePersistent = true;
  ASSERT_FALSE(ScheduledTasks(s).runCacheSweepTask(ctx_));
  // The sweep removes the whole folder of the entry and not just the large file in it.
  EXPECT_FALSE(fs::exists(media / "ab" / "abc"));
}

}  // namespace
}  // namespace orvane::server
