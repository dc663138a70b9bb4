// The online queue's claim check, its claim on the caller's transaction and
// the deferral of a running job, on a real catalogue with a hand-moved
// queue clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queue_test_fixture.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Each helper goes through the queue's public calls or plain SQL, so a test sees the same row a
// worker would. The tests compare whole timestamps, which works because the queue clock stands
// still between calls until a test advances it.
class OnlineClaimTest : public QueueTest {
 protected:
  // The mode is the type up to its first full stop, so "music.album" is stored with mode "music",
  // the value the excluded modes are matched against.
  std::string addEntity(const std::string& type) {
    std::string id = base::NewID();
    exec(
        "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, type, id, type.substr(0, type.find('.')), nowText(), nowText()});
    return id;
  }
  // Blank stage values make the queue fill in its defaults. A failed assertion here ends this
  // helper only, not the test that called it.
  void enqueue(const std::string& entityId) {
    auto q = queues().EnqueueOnlineEnrichJobWithStage(ctx(), entityId, R"({"version":2})", "", "",
                                                      false);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE(*q);
  }
  bool claimable(const std::vector<std::string>& excluded = {}) {
    auto got = queues().OnlineEnrichJobClaimable(ctx(), excluded);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
  // An empty queue and a failed claim both come back as nullopt; only the failure is also recorded
  // against the test.
  std::optional<OnlineEnrichQueueJob> claim() {
    auto job = queues().ClaimOnlineEnrichJobExcludingModes(ctx(), {});
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : std::nullopt;
  }
  // status|attempts|last_error|updated_at|locked_at|rerun of the entity's row.
  std::string row(const std::string& entityId) {
    std::string line = "<no row>";
    base::Error err =
        db().QueryRow(ctx(),
                      "SELECT status, attempts, COALESCE(last_error, 'NULL'), updated_at, "
                      "COALESCE(locked_at, 'NULL'), rerun_requested FROM online_enrich_queue "
                      "WHERE entity_id = ?",
                      {entityId}, [&](const base::sqlite::Row& r) {
                        line = r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3) +
                               "|" + r.Text(4) + "|" + r.Text(5);
                        return base::Error();
                      });
    EXPECT_FALSE(err) << err.message();
    return line;
  }
  EnrichQueues& queues() { return store().enrichQueues(); }
};

TEST_F(OnlineClaimTest, ClaimableSeesWhatTheClaimWouldHandOut) {
  EXPECT_FALSE(claimable());
  const std::string album = addEntity("music.album");
  const std::string movie = addEntity("movies.movie");
  enqueue(album);
  EXPECT_TRUE(claimable());
  EXPECT_FALSE(claimable({"music"}));
  enqueue(movie);
  // With music excluded twice, once padded, the movie job must still be found.
  EXPECT_TRUE(claimable({"music", " music "}));
  EXPECT_FALSE(claimable({"music", "movies"}));

  // A retried job is not due before its time.
  auto job = claim();
  ASSERT_TRUE(job);
  // An error value is true when it holds an error, so ASSERT_FALSE means the call succeeded. Both
  // jobs tie on priority and times, so the entity id decides which is claimed first and the test
  // doesn't name it.
  ASSERT_FALSE(queues().RetryOnlineEnrichJobAfter(ctx(), job->id, base::Error::New("busy"),
                                                  std::chrono::seconds(60)));
  auto other = claim();
  ASSERT_TRUE(other);
  EXPECT_FALSE(claimable());
  // One job is running and the other falls due exactly now: the claim accepts a due time equal to
  // the clock, so 60 seconds is enough.
  advance(std::chrono::seconds(60));
  EXPECT_TRUE(claimable());
}

// The rollback pass runs first on purpose: if its claim left a trace, the second pass would find
// no pending job or would see 2 attempts instead of 1.
TEST_F(OnlineClaimTest, ClaimOnTheCallersTransactionStandsOrFallsWithIt) {
  const std::string album = addEntity("music.album");
  enqueue(album);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    // The transaction form of the claim takes no writer hold itself, so the caller must have it
    // before beginning.
    WriterHold hold = store().HoldWriter();
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    auto job = queues().claimOnlineEnrichJobTx(ctx(), *tx, {});
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(*job);
    EXPECT_EQ((*job)->entityId, album);
    EXPECT_EQ((*job)->attempts, 1);
    EXPECT_EQ((*job)->payloadJSON, R"({"version":2})");
    // A second claim in the same transaction finds the job taken.
    auto again = queues().claimOnlineEnrichJobTx(ctx(), *tx, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
    if (commit) {
      ASSERT_FALSE(tx->Commit());
    } else {
      ASSERT_FALSE(tx->Rollback());
    }
  }
  // The claim writes one clock reading to both updated_at and locked_at, hence the same text
  // twice.
  EXPECT_EQ(row(album), "running|1|NULL|" + nowText() + "|" + nowText() + "|0");
}

TEST_F(OnlineClaimTest, DeferReturnsTheJobWithoutCountingItsAttempt) {
  struct Case {
    std::string name;
    int64_t storedAttempts;  // before the claim
    bool rerun;
    base::Duration delay;
    std::string want;  // status|attempts|last_error|due offset in seconds|locked|rerun
  };
  // In "third attempt" the stored 2 becomes 3 at the claim and 2 again at the deferral. With a
  // rerun requested the 3 drops to 0 and the earlier error goes too.
  const Case cases[] = {
      {"first attempt", 0, false, std::chrono::seconds(42), "pending|0|earlier|42|NULL|0"},
      {"third attempt", 2, false, std::chrono::seconds(5), "pending|2|earlier|5|NULL|0"},
      {"negative delay is now", 1, false, -std::chrono::seconds(9), "pending|1|earlier|0|NULL|0"},
      {"rerun restarts", 2, true, std::chrono::seconds(7), "pending|0|NULL|7|NULL|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = addEntity("music.album");
    enqueue(e);
    // The error is planted before the claim, which leaves last_error alone, so whatever remains
    // afterwards is the deferral's doing.
    exec("UPDATE online_enrich_queue SET attempts = ?, last_error = 'earlier' WHERE entity_id = ?",
         {c.storedAttempts, e});
    auto job = claim();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->entityId, e);
    if (c.rerun) exec("UPDATE online_enrich_queue SET rerun_requested = 1 WHERE id = ?", {job->id});
    ASSERT_FALSE(queues().DeferOnlineEnrichJob(ctx(), job->id, c.delay));
    const base::Duration offset =
        c.delay < base::Duration::zero() ? base::Duration::zero() : c.delay;
    std::string want = c.want;
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(offset).count());
    // The search includes both bars, so an offset of 0 matches the due field in
    // "pending|1|earlier|0|NULL|0" and not the final 0, which has no bar after it. The two extra
    // characters replaced are those bars.
    want.replace(want.find("|" + seconds + "|"), seconds.size() + 2,
                 "|" + base::FormatNineTime(store().fileQueues().queueNow().Add(offset)) + "|");
    EXPECT_EQ(row(e), want);
    // Due at its time, and not before.
    if (offset > base::Duration::zero()) {
      EXPECT_FALSE(claimable());
      advance(offset);
    }
    EXPECT_TRUE(claimable());
    auto back = claim();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entityId, e);
    // The new claim adds one to what the deferral left: stored 2 gives 3 again, and a restarted
    // job gives 1.
    EXPECT_EQ(back->attempts, c.rerun ? 1 : c.storedAttempts + 1);
    // A job left pending here could be handed out in the next case, whose claim must return its
    // own entity.
    ASSERT_FALSE(queues().CompleteOnlineEnrichJob(ctx(), back->id));
  }
}

TEST_F(OnlineClaimTest, DeferLeavesJobsThatAreNotRunning) {
  const std::string e = addEntity("music.album");
  enqueue(e);
  const std::string before = row(e);
  auto id = [&] {
    std::string out;
    EXPECT_FALSE(db().QueryRow(ctx(), "SELECT id FROM online_enrich_queue WHERE entity_id = ?", {e},
                               [&](const base::sqlite::Row& r) {
                                 out = r.Text(0);
                                 return base::Error();
                               }));
    return out;
  }();
  // Deferring a pending job succeeds without matching a row; its due time must not move by the 30
  // seconds.
  ASSERT_FALSE(queues().DeferOnlineEnrichJob(ctx(), id, std::chrono::seconds(30)));
  EXPECT_EQ(row(e), before);
  auto job = claim();
  ASSERT_TRUE(job);
  ASSERT_FALSE(queues().CompleteOnlineEnrichJob(ctx(), job->id));
  const std::string completed = row(e);
  ASSERT_FALSE(queues().DeferOnlineEnrichJob(ctx(), id, std::chrono::seconds(30)));
  EXPECT_EQ(row(e), completed);
  EXPECT_FALSE(queues().DeferOnlineEnrichJob(ctx(), "  ", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace orvane::graph
