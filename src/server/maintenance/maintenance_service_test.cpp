// The maintenance service's lifecycle: Stop ends and joins what it started
// and refuses more, and the service runs without a catalogue.
#include "server/maintenance/maintenance_service.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using maintenance::MaintenanceService;
using maintenance::MaintenanceServiceDeps;

namespace {

TEST(MaintenanceServiceTest, WithoutACatalogueNothingRunsAndStopsRepeat) {
  std::atomic<int> hooks{0};
  MaintenanceServiceDeps d;
  d.wakeImportWorkers = [&] { ++hooks; };
  d.scanActive = [&] {
    ++hooks;
    return false;
  };
  MaintenanceService service(std::move(d));
  const base::Context ctx = base::Context::Background();

  service.runPreScanStartupMaintenance(ctx);
  EXPECT_FALSE(service.runStartupMaintenance(ctx, base::Time::Now()));
  service.startScheduledTasks(ctx, base::Time::Now());
  service.startDuplicateFilmIdentityMerge();
  service.wakeScheduledTask("");
  auto reports = service.Backfill(ctx, "any-library", nullptr);
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_TRUE(reports->empty());
  auto reindexed = service.consoleRepairs().reindex(ctx, "");
  ASSERT_TRUE(reindexed) << reindexed.error().message();
  EXPECT_EQ(*reindexed, 0);
  EXPECT_TRUE(service.scheduledTasks().views(ctx, base::Time::Now()).empty());
  EXPECT_EQ(hooks.load(), 0);

  service.stopConsoleJobs();
  service.Stop();
  service.Stop();
}

TEST(MaintenanceServiceTest, StopEndsTheLoopAndTheMergeAndRefusesMore) {
  testing::TempDir tmp;
  auto store = graph::OpenTestStore((tmp.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  MaintenanceServiceDeps d;
  d.store = store->get();
  d.tempDir = tmp.path().string();
  MaintenanceService service(std::move(d));

  // A context that never ends: Stop has to end the loop itself.
  const base::Context ctx = base::Context::Background();
  service.startScheduledTasks(ctx, base::Time::Now());
  service.startDuplicateFilmIdentityMerge();
  EXPECT_FALSE(service.scheduledTasks().views(ctx, base::Time::Now()).empty());

  service.Stop();
  // Nothing starts any more; a wake-up neither blocks nor fails.
  service.startDuplicateFilmIdentityMerge();
  service.startScheduledTasks(ctx, base::Time::Now());
  service.wakeScheduledTask("");
  EXPECT_FALSE(service.consoleJobs().start([](const base::Context&) {}));
  service.Stop();
}

}  // namespace
}  // namespace orvane::server
