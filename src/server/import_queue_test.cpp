/*
 * Checks when import work may run, using fixed times in place of a clock. The cases build on each
 * other: whether an hour lies in the maintenance window, when the window next opens, which tasks a
 * mode lets through, and the state and next run time shown for the analysis queue. The calls that
 * take a catalogue are made with a null one, so no database is needed.
 */
#include "server/import_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/scheduled_tasks.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;

// The last argument is the zone's offset in seconds: 3600 is the +01:00 seen in the expected
// strings.
base::Time at(int hour, int minute = 0) {
  return base::Time::FromCivil({2026, 3, 10, hour, minute, 0}, 0, 3600);
}

// The start hour is inside and the end hour is not. A start later than the end wraps past
// midnight, so 22 to 2 holds 22, 23, 0 and 1; equal hours, as in 5 to 5, mean the whole day.
TEST(MaintenanceWindowTest, HoursInsideWindow) {
  struct Case {
    int64_t start, end;
    int hour;
    bool inside;
  } cases[] = {{22, 2, 22, true}, {22, 2, 23, true}, {22, 2, 0, true}, {22, 2, 1, true},
               {22, 2, 2, false}, {22, 2, 12, false}, {3, 6, 3, true},  {3, 6, 6, false},
               {3, 6, 2, false},  {5, 5, 0, true},   {5, 5, 17, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end << " @" << c.hour);
    EXPECT_EQ(maintenanceWindowContains(c.start, c.end, c.hour), c.inside);
  }
}

TEST(MaintenanceWindowTest, NextWindowStart) {
  // The next start is strictly later than the given time: at 2 it is 3 o'clock the same day, but
  // at 5, and also at exactly 3, it is 3 o'clock the next day.
  EXPECT_EQ(nextMaintenanceWindowStart(at(5), 3).FormatRFC3339(), "2026-03-11T03:00:00+01:00");
  EXPECT_EQ(nextMaintenanceWindowStart(at(2), 3).FormatRFC3339(), "2026-03-10T03:00:00+01:00");
  EXPECT_EQ(nextMaintenanceWindowStart(at(3), 3).FormatRFC3339(), "2026-03-11T03:00:00+01:00");
}

// The window counts only in "scheduled" mode. "off" stops metadata_enrichment even at 4, inside
// the window, yet lets bulk_analysis run at 12. A task id that is not a windowed one is refused
// even inside the window.
TEST(WindowedWorkGateTest, ModesAndTasks) {
  MaintenanceConfig scheduled;  // "scheduled", 3 to 6
  MaintenanceConfig continuous;
  continuous.mode = "continuous";
  MaintenanceConfig off;
  off.mode = "off";
  struct Case {
    const MaintenanceConfig* c;
    std::string task;
    int hour;
    bool allowed;
  } cases[] = {
      {&scheduled, "bulk_analysis", 4, true},        {&scheduled, "bulk_analysis", 12, false},
      {&scheduled, "metadata_enrichment", 3, true},  {&scheduled, "metadata_enrichment", 6, false},
      {&continuous, "bulk_analysis", 12, true},      {&continuous, "metadata_enrichment", 12, true},
      {&off, "bulk_analysis", 12, true},             {&off, "metadata_enrichment", 4, false},
      {&scheduled, "cache_sweep", 4, false},         {&scheduled, "", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c->mode << " " << c.task << " @" << c.hour);
    EXPECT_EQ(scheduledTaskAllowsWindowedWorkWith(*c.c, c.task, at(c.hour)), c.allowed);
  }
  // Without a catalogue the answer is no, although 4 lies in the default window of 3 to 6.
  EXPECT_FALSE(scheduledTaskAllowsWindowedWork(base::Context::Background(), nullptr,
                                               "bulk_analysis", at(4)));
}

core::QueueProgress analysis(int64_t musicPending, int64_t musicRunning, int64_t probePending) {
  core::QueueProgress p;
  p.stages = {{.key = "audio_features", .label = "Audio features", .pending = musicPending,
               .running = musicRunning},
              {.key = "media_probe", .label = "Media inspection", .pending = probePending}};
  return p;
}

// Only waiting music analysis is held for the window. A pending probe or a running music job makes
// the queue "active" at any hour, and a next run time is given for "scheduled" alone.
TEST(AnalysisDecorationTest, States) {
  MaintenanceConfig c;  // window 3 to 6
  struct Case {
    std::string name;
    core::QueueProgress p;
    int hour;
    std::string state, nextRunAt;
  } cases[] = {
      {"empty", analysis(0, 0, 0), 12, "complete", ""},
      {"music outside window", analysis(4, 0, 0), 12, "scheduled", "2026-03-11T03:00:00+01:00"},
      {"music inside window", analysis(4, 0, 0), 4, "active", ""},
      {"probes outside window", analysis(4, 0, 2), 12, "active", ""},
      {"running music outside window", analysis(4, 1, 0), 12, "active", ""},
  };
  // Not const, because the call writes the state and the next run time into the case's own
  // progress.
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    decorateAnalysisQueueProgress(k.p, c, at(k.hour));
    EXPECT_EQ(k.p.state, k.state);
    EXPECT_EQ(k.p.nextRunAt, k.nextRunAt);
  }
}

// A null catalogue is a success with default statistics, not an error.
TEST(ImportQueueStatsTest, NoCatalogueGivesZeroes) {
  auto stats = importQueueStats(base::Context::Background(), nullptr, at(4));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, graph::ImportQueueStats{});
}

}  // namespace
}  // namespace orvane::server
