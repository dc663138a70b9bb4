/*
 * Exercises the refresh queue through the store's public queue calls and then reads the rows back
 * to check status, attempts, times and flags. The fixture supplies the store, a clock that moves
 * when a test advances it, and direct SQL access for states that are awkward to reach otherwise.
 * Most scenarios follow one path: enqueue, claim, then complete, fail, retry, defer or reset.
 * Because claims pick the earliest due job in the whole queue, tests that use several entities
 * depend on which earlier jobs are still pending.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/refresh_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Entity b comes first in the input and a first in the result, which shows the sorting. For b the
// flags merge as true or false, giving true, and true and false, giving false. The blank id
// disappears whatever its flags are.
TEST(CleanMetadataRefreshRequests, MergesPerEntityAndSorts) {
  const std::vector<MetadataRefreshRequest> in = {
      {" b ", true, true}, {"a", false, true}, {"  ", true, false},
      {"b", false, false}, {"a", false, true},
  };
  const std::vector<MetadataRefreshRequest> want = {{"a", false, true}, {"b", true, false}};
  EXPECT_EQ(cleanMetadataRefreshRequests(in), want);
}

class RefreshTest : public RefreshQueueTest {
 protected:
  // Enrichment ids are passed with their window flag false. The ASSERT leaves only this helper, so
  // a failed enqueue is recorded but the calling test carries on.
  void enqueue(const std::vector<MetadataRefreshRequest>& requests,
               const std::map<std::string, std::string>& settings = {},
               const std::vector<std::string>& enrich = {}) {
    base::Error err = store().enrichQueues().EnqueueMetadataMaintenanceWorkWithSettings(
        ctx(), enrich, false, settings, requests);
    ASSERT_FALSE(err) << err.message();
  }

  // Uses EXPECT because a fatal ASSERT cannot return from a function with a result. An error is
  // recorded as a failure and then looks like an empty claim to the caller.
  std::optional<MetadataRefreshJob> claim(bool inWindow) {
    auto got = store().enrichQueues().ClaimMetadataRefreshJobForWindow(ctx(), inWindow);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
};

// The enqueue rule by the status the job had before.
TEST_F(RefreshTest, EnqueueMergesByStatus) {
  struct Case {
    const char* status;
    bool oldAll, oldWindow;
    bool newAll, newWindow;
    bool wantAll, wantWindow, wantRerun;
    const char* wantStatus;
    int64_t wantAttempts;
  };
  // The rows start with 2 attempts. The first merges (all, window) with (neither) into all without
  // window, as the larger refresh flag and the smaller window flag win. The running row keeps its
  // 2 attempts and asks for a rerun. The completed and failed rows take only the new flags, so the
  // old refresh-all flag does not survive.
  const Case cases[] = {
      {"pending", true, true, false, false, true, false, false, "pending", 0},
      {"pending", false, true, false, true, false, true, false, "pending", 0},
      {"running", false, true, true, false, true, false, true, "running", 2},
      {"completed", true, false, false, true, false, true, false, "pending", 0},
      {"failed", true, true, false, false, false, false, false, "pending", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.oldAll ? " all" : "") + (c.oldWindow ? " window" : ""));
    const std::string entity = addEntity();
    const std::string id = base::NewID();
    const std::string old = "2026-04-01T00:00:00.000000000Z";
    // Written directly so that each status can start with the same attempts, error and old
    // timestamps, without driving the job there through claims.
    exec(
        "INSERT INTO metadata_refresh_queue(id, entity_id, refresh_all, respect_window, status, "
        "attempts, last_error, created_at, updated_at, locked_at) "
        "VALUES (?, ?, ?, ?, ?, 2, 'earlier', ?, ?, ?)",
        {id, entity, int64_t{c.oldAll}, int64_t{c.oldWindow}, std::string(c.status), old, old,
         std::string(c.status) == "running" ? base::sqlite::Arg(old) : base::sqlite::Arg()});
    enqueue({{entity, c.newAll, c.newWindow}});
    auto job = refreshJob(entity);
    ASSERT_TRUE(job);
    // The same id and creation time show that the existing row was updated and not replaced.
    EXPECT_EQ(job->id, id);
    EXPECT_EQ(job->createdAt, old);
    EXPECT_EQ(job->status, c.wantStatus);
    EXPECT_EQ(job->refreshAll, c.wantAll);
    EXPECT_EQ(job->respectWindow, c.wantWindow);
    EXPECT_EQ(job->rerunRequested, c.wantRerun);
    EXPECT_EQ(job->attempts, c.wantAttempts);
    // Only a running job keeps its old update time, error and lock. The others become due now with
    // both the error and the lock cleared.
    const bool running = std::string(c.status) == "running";
    EXPECT_EQ(job->updatedAt, running ? old : nowText());
    EXPECT_EQ(job->lastError.has_value(), running);
    EXPECT_EQ(job->lockedAt.has_value(), running);
  }
}

TEST_F(RefreshTest, RunningJobWithRerunReturnsToPendingOnCompletion) {
  const std::string entity = addEntity();
  enqueue({{entity, false, false}});
  auto job = claim(false);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->attempts, 1);
  // Arrives while the job runs, so it cannot reset the row. It sets the rerun flag and merges
  // refreshAll, which is why the row checked after completion has refreshAll true although the
  // first request did not ask for it.
  enqueue({{entity, true, false}});
  EXPECT_TRUE(refreshJob(entity)->rerunRequested);

  // Moving the clock separates the claim time from the completion time, so the updatedAt check
  // below proves that completion wrote a new due time.
  advance(seconds(10));
  ASSERT_FALSE(store().enrichQueues().CompleteMetadataRefreshJob(ctx(), job->id));
  auto row = refreshJob(entity);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->attempts, 0);
  EXPECT_FALSE(row->rerunRequested);
  EXPECT_TRUE(row->refreshAll);
  EXPECT_EQ(row->updatedAt, nowText());

  // No request arrives during this second run, so the failure stays final. Attempts read 1 because
  // the rerun had started again from 0.
  job = claim(false);
  ASSERT_TRUE(job);
  ASSERT_FALSE(store().enrichQueues().FailMetadataRefreshJob(ctx(), job->id,
                                                             base::errorf(" provider down ")));
  row = refreshJob(entity);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->lastError, "provider down");
  // Finishing a job that is not running changes nothing.
  ASSERT_FALSE(store().enrichQueues().CompleteMetadataRefreshJob(ctx(), job->id));
  EXPECT_EQ(refreshJob(entity)->status, "failed");
}

TEST_F(RefreshTest, EnqueueMakesARetriedJobDueAtOnce) {
  const std::string entity = addEntity();
  enqueue({{entity, false, false}});
  auto job = claim(false);
  ASSERT_TRUE(job);
  ASSERT_FALSE(store().enrichQueues().RetryMetadataRefreshJobAfter(ctx(), job->id,
                                                                   base::errorf("x"), hours(5)));
  // The retry is due in five hours, so nothing can be claimed until the next request pulls the due
  // time back to now.
  EXPECT_FALSE(claim(false));
  enqueue({{entity, false, false}});
  auto row = refreshJob(entity);
  EXPECT_EQ(row->updatedAt, nowText());
  EXPECT_EQ(row->attempts, 0);
  EXPECT_TRUE(claim(false));
}

TEST_F(RefreshTest, WindowBoundJobsNeedTheWindow) {
  const std::string entity = addEntity();
  enqueue({{entity, false, true}});
  EXPECT_FALSE(claim(false));
  auto job = claim(true);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->respectWindow);

  const std::string other = addEntity();
  // Two separate calls, so the merge happens in the upsert and not in the request cleaning: the
  // smaller of 1 and 0 frees the job from the window. The first entity's job is still running and
  // cannot be the one claimed.
  enqueue({{other, false, true}});
  enqueue({{other, false, false}});
  job = claim(false);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->entityId, other);
}

TEST_F(RefreshTest, ClaimOrderAndRetry) {
  const std::string a = addEntity();
  const std::string b = addEntity();
  enqueue({{a, false, false}});
  // Gives a the earlier due time, so the claim order does not fall to the tie-breaks on creation
  // time and entity id.
  advance(seconds(1));
  enqueue({{b, false, false}});
  auto job = claim(false);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->entityId, a);

  // A negative delay makes the job due at once; attempts stay.
  ASSERT_FALSE(store().enrichQueues().RetryMetadataRefreshJobAfter(ctx(), job->id,
                                                                   base::errorf("e"), -hours(1)));
  auto row = refreshJob(a);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->updatedAt, nowText());
  EXPECT_EQ(row->lastError, "e");
}

// A deferred job goes back to pending at its time with the claim's attempt
// undone and its error kept; a rerun request restarts it; a job that is not
// running is left alone.
TEST_F(RefreshTest, DeferReturnsTheJobWithoutCountingItsAttempt) {
  struct Case {
    const char* name;
    int64_t storedAttempts;  // before the claim
    bool rerun;
    base::Duration delay;
    int64_t wantAttempts;
    std::optional<std::string> wantError;
    base::Duration wantDue;
  };
  // In the rerun row, 2 stored attempts become 3 at the claim, 0 at the deferral and 1 at the next
  // claim, and the error is dropped. In the other rows the deferral restores the stored count and
  // keeps the error.
  const Case cases[] = {
      {"first attempt", 0, false, seconds(42), 0, "earlier", seconds(42)},
      {"third attempt", 2, false, hours(6), 2, "earlier", hours(6)},
      {"negative delay is now", 1, false, -seconds(9), 1, "earlier", seconds(0)},
      {"rerun restarts", 2, true, seconds(7), 0, std::nullopt, seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entity = addEntity();
    enqueue({{entity, false, false}});
    // Set after the enqueue, which would otherwise clear the error and reset the attempts.
    exec(
        "UPDATE metadata_refresh_queue SET attempts = ?, last_error = 'earlier' "
        "WHERE entity_id = ?",
        {c.storedAttempts, entity});
    auto job = claim(false);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->entityId, entity);
    EXPECT_EQ(job->attempts, c.storedAttempts + 1);
    // Must follow the claim, since a request for a job that is still pending would merge without
    // asking for a rerun.
    if (c.rerun) enqueue({{entity, false, false}});
    ASSERT_FALSE(store().enrichQueues().DeferMetadataRefreshJob(ctx(), job->id, c.delay));
    auto row = refreshJob(entity);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "pending");
    EXPECT_EQ(row->attempts, c.wantAttempts);
    EXPECT_EQ(row->lastError, c.wantError);
    EXPECT_FALSE(row->lockedAt);
    EXPECT_FALSE(row->rerunRequested);
    EXPECT_EQ(row->updatedAt, base::FormatNineTime(store().fileQueues().queueNow().Add(c.wantDue)));
    // A clamped delay is due at once, so the check that the job is held back applies only to
    // positive delays.
    if (c.wantDue > base::Duration::zero()) {
      EXPECT_FALSE(claim(false)) << "not due before its time";
      advance(c.wantDue);
    }
    auto back = claim(false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entityId, entity);
    EXPECT_EQ(back->attempts, c.wantAttempts + 1);
    // Also leaves no pending job behind, so the next case's claim can find only its own entity.
    ASSERT_FALSE(store().enrichQueues().CompleteMetadataRefreshJob(ctx(), back->id));
    // Deferring a job that no longer runs changes nothing.
    ASSERT_FALSE(store().enrichQueues().DeferMetadataRefreshJob(ctx(), back->id, seconds(30)));
    EXPECT_EQ(refreshJob(entity)->status, "completed");
  }
}

TEST_F(RefreshTest, StartupResetKeepsAttempts) {
  const std::string entity = addEntity();
  enqueue({{entity, false, false}});
  ASSERT_TRUE(claim(false));
  // Sets the rerun flag on the running job, so that the reset has a flag to clear.
  enqueue({{entity, false, false}});
  advance(seconds(3));
  ASSERT_FALSE(store().enrichQueues().ResetRunningMetadataRefreshJobs(ctx()));
  auto row = refreshJob(entity);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_FALSE(row->rerunRequested);
  EXPECT_FALSE(row->lockedAt);
  EXPECT_EQ(row->updatedAt, nowText());
}

TEST_F(RefreshTest, MissingEntitiesAreIgnored) {
  const std::string entity = addEntity();
  // The unknown entity adds no row and does not stop the valid request beside it.
  enqueue({{"no-such-entity", true, false}, {entity, false, false}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_refresh_queue"), 1);
  // Deleting the entity takes its queue row with it.
  exec("DELETE FROM entities WHERE id = ?", {entity});
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_refresh_queue"), 0);
}

TEST_F(RefreshTest, SettingsCommitWithTheWork) {
  exec("INSERT INTO settings(key, value, updated_at) VALUES ('cursor', 'old', 'x')");
  // Covers a padded key that is trimmed and stored, an empty value that deletes the existing
  // cursor row, and a blank key that is skipped. Settings alone are enough to open the
  // transaction.
  enqueue({}, {{" last_run ", "2026-03-01"}, {"cursor", ""}, {"  ", "ignored"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'last_run' AND value = "
                  "'2026-03-01' AND updated_at = ?",
                  {nowText()}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'cursor'"), 0);

  // Forced enrichment jobs are queued in the same call.
  const std::string entity = addEntity();
  // The repeated id and the blank one reduce to a single job.
  enqueue({}, {}, {entity, entity, " "});
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE entity_id = ? AND force = 1", {entity}),
            1);
}

TEST_F(RefreshTest, FailedCombinedEnqueueRollsEverythingBack) {
  const std::string entity = addEntity();
  // Settings are written last, so the trigger fails the call after both queues have received their
  // rows. The zero counts below therefore show a rollback and not an early exit.
  exec(
      "CREATE TRIGGER fail_settings BEFORE INSERT ON settings BEGIN "
      "SELECT RAISE(ABORT, 'settings refused'); END");
  base::Error err = store().enrichQueues().EnqueueMetadataMaintenanceWorkWithSettings(
      ctx(), {entity}, false, {{"last_run", "now"}}, {{entity, false, false}});
  ASSERT_TRUE(err);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_refresh_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue"), 0);
}

}  // namespace
}  // namespace orvane::graph
