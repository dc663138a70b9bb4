// The enrichment queues, the provider ledger and the engine upgrade on a
// real catalogue: the enqueue state machine, claim orders, online
// priorities, stages and retries, provider rows and the upgrade selections.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/internal.h"
#include "graph/enrich/online_enrich_queue_sql.h"
#include "graph/queue_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Exercises the enrichment queues against a catalogue database with its real tables and triggers.
// Most tests seed entities and queue rows through the fixture helpers, call the store's public
// methods, and then read the rows back to compare every column that matters. Time comes from the
// fixture's clock, which tests move with advance(), so timestamps can be compared exactly. The
// fixture for engine upgrades builds on the queue fixture and adds a library and complete albums.
// An error value is true when something failed, hence the many ASSERT_FALSE checks around calls.
struct EnrichRow {
  std::string status;
  int64_t force = 0;
  // Holds the priority column instead when the row was read from online_enrich_queue, so checks on
  // the online queue compare this field with numbers such as 300 or 2100.
  int64_t respectWindow = 0;
  int64_t rerun = 0;
  int64_t attempts = 0;
  // Empty for an SQL NULL, which lets a test tell a cleared error from an empty text.
  std::optional<std::string> lastError;
  std::string updatedAt;
  std::optional<std::string> lockedAt;
};

class EnrichQueueTest : public QueueTest {
 protected:
  // Adds an entity and returns its new id. Without a name the id serves as the name, so entities
  // do not share a title by accident; the test for duplicate albums depends on that. Empty attrs
  // are stored as NULL.
  std::string addEntity(const std::string& type, const std::string& attrs = "",
                        const std::string& modeId = "", const std::string& name = "") {
    std::string id = base::NewID();
    exec(
        "INSERT INTO entities(id, type, canonical_name, mode_id, attrs, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, type, name.empty() ? id : name, modeId,
         attrs.empty() ? base::sqlite::Arg() : base::sqlite::Arg(attrs), nowText(), nowText()});
    return id;
  }

  // Ties a file to an entity, which is what the online claim and the upgrade selections look
  // through.
  void link(const std::string& fileId, const std::string& entityId) {
    exec("INSERT INTO file_entities(file_id, entity_id, role) VALUES (?, ?, 'track')",
         {fileId, entityId});
  }

  // Reads the job of an entity from either queue. The two tables differ in one column, so the
  // third column is chosen by the table name; a new column must be added to the select list and to
  // the reads by position below. An empty result means that the entity has no job.
  std::optional<EnrichRow> enrichRow(std::string_view table, const std::string& entityId) {
    EnrichRow row;
    base::Error err = db().QueryRow(
        ctx(),
        fmt::format("SELECT status, force, {}, rerun_requested, attempts, last_error, updated_at, "
                    "locked_at FROM {} WHERE entity_id = ?",
                    table == "enrich_queue" ? "respect_window" : "priority", table),
        {entityId}, [&](const base::sqlite::Row& r) {
          row.status = r.Text(0);
          row.force = r.Int(1);
          row.respectWindow = r.Int(2);
          row.rerun = r.Int(3);
          row.attempts = r.Int(4);
          row.lastError = r.OptText(5);
          row.updatedAt = r.Text(6);
          row.lockedAt = r.OptText(7);
          return base::Error();
        });
    if (base::Is(err, base::sqlite::kErrNoRows)) return std::nullopt;
    // A function that returns a value cannot use the ASSERT macros, so a failed query is recorded
    // here and a row with default values goes back.
    EXPECT_FALSE(err) << err.message();
    return row;
  }

  // Writes a job directly, past the enqueue rules, so that a test can start from any state. It
  // begins with two attempts and the error 'boom': a later 0 or 2 shows whether attempts were
  // reset or kept, and a cleared error shows as NULL. The lock is set for a running job only.
  void putEnrichRow(const std::string& entityId, const std::string& status, int force, int window) {
    exec(
        "INSERT INTO enrich_queue(id, entity_id, force, respect_window, status, attempts, "
        "last_error, created_at, updated_at, locked_at) VALUES (?, ?, ?, ?, ?, 2, 'boom', ?, ?, ?)",
        {base::NewID(), entityId, force, window, status, nowText(), nowText(),
         status == "running" ? base::sqlite::Arg("locked") : base::sqlite::Arg()});
  }

  // Claims from the local queue. An empty result can also follow a failed call, but then the check
  // below has already marked the test as failed.
  std::optional<EnrichQueueJob> claimEnrich(bool window, std::vector<std::string> excluded = {}) {
    auto job =
        store().enrichQueues().ClaimEnrichJobForWindowExcludingModes(ctx(), window, excluded);
    // The text after << is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : std::nullopt;
  }

  std::optional<OnlineEnrichQueueJob> claimOnline() {
    auto job = store().enrichQueues().ClaimOnlineEnrichJobExcludingModes(ctx(), {});
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : std::nullopt;
  }

  // Enqueues with a blank stage key and label, which leaves the stage to the defaults. The result
  // is the queue's own answer: true when the entity has a job waiting or running afterwards, false
  // when the request was refused.
  bool enqueueOnline(const std::string& entityId, bool force, const std::string& payload = "{}") {
    auto q = store().enrichQueues().EnqueueOnlineEnrichJobWithStage(ctx(), entityId, payload, "",
                                                                    "", force);
    EXPECT_TRUE(q) << q.error().message();
    return q && *q;
  }
};

// --- Local enrichment queue ---

TEST_F(EnrichQueueTest, EnqueueUpsertFollowsTheStateTable) {
  struct Case {
    std::string status;
    int window;
    bool forced;
    bool newWindow;
    std::string wantStatus;
    int64_t wantForce, wantWindow, wantRerun, wantAttempts;
    bool lockKept;
  };
  // The columns are the starting status and window, the force and window of the enqueue, then the
  // expected row. In the first case the window is the smaller of 1 and 0, so 0. In the fifth a
  // completed job takes the new window, 1, though it stays completed. A forced enqueue of a
  // running job leaves the 2 attempts and sets the rerun mark, while the same on a failed job
  // resets them to 0.
  const Case cases[] = {
      {"pending", 1, false, false, "pending", 0, 0, 0, 2, false},
      {"pending", 0, true, true, "pending", 1, 0, 0, 0, false},
      {"running", 1, false, false, "running", 0, 0, 0, 2, true},
      {"running", 0, true, false, "running", 1, 0, 1, 2, true},
      {"completed", 0, false, true, "completed", 0, 1, 0, 2, false},
      {"completed", 1, true, false, "pending", 1, 0, 0, 0, false},
      {"failed", 0, false, false, "pending", 0, 0, 0, 2, false},
      {"failed", 0, true, true, "pending", 1, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.forced ? " forced" : " ordinary"));
    const std::string e = addEntity("music.album");
    putEnrichRow(e, c.status, 0, c.window);
    // Moves the clock away from the time of the seeded row, so that updated_at proves the enqueue
    // wrote it.
    advance(std::chrono::seconds(5));
    // The blanks around the identifier must be trimmed, or the upsert would find no such entity
    // and leave the row as seeded.
    ASSERT_FALSE(EnrichQueues::enqueueEnrichJobsTx(ctx(), db(), {" " + e + " "}, c.forced,
                                                   c.newWindow, nowText()));
    auto r = enrichRow("enrich_queue", e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->force, c.wantForce);
    EXPECT_EQ(r->respectWindow, c.wantWindow);
    EXPECT_EQ(r->rerun, c.wantRerun);
    EXPECT_EQ(r->attempts, c.wantAttempts);
    // The error 'boom' goes in each of the states, also where the status itself does not change.
    EXPECT_FALSE(r->lastError);
    EXPECT_EQ(r->updatedAt, nowText());
    EXPECT_EQ(r->lockedAt.has_value(), c.lockKept);
  }
}

// Four identifiers leave one row. The unknown one selects nothing from entities and so inserts
// nothing, without an error; the blank and the repeated one are dropped before the SQL runs.
TEST_F(EnrichQueueTest, EnqueueSkipsMissingEntitiesAndInsertsNewJobs) {
  const std::string e = addEntity("music.artist");
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {"no-such-entity", e, "", e}, true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue"), 1);
  auto r = enrichRow("enrich_queue", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->force, 1);
  EXPECT_EQ(r->attempts, 0);
}

// A forced enqueue during a run must not be lost when that run ends. Whether the run completes or
// fails, the job returns to pending as if new: the one attempt counted by the claim goes back to
// 0, and the failure text "x" is not kept.
TEST_F(EnrichQueueTest, RerunRequestedDuringRunReturnsJobToPending) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "fail" : "complete");
    const std::string e = addEntity("music.album");
    ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {e}, false));
    auto job = claimEnrich(true);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->entityId, e);
    // The job is running at this point, so the forced enqueue can only leave its mark in
    // rerun_requested.
    ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {e}, true));
    EXPECT_EQ(enrichRow("enrich_queue", e)->rerun, 1);
    ASSERT_FALSE(fail ? store().enrichQueues().FailEnrichJob(ctx(), job->id, base::Error::New("x"))
                      : store().enrichQueues().CompleteEnrichJob(ctx(), job->id));
    auto r = enrichRow("enrich_queue", e);
    EXPECT_EQ(r->status, "pending");
    EXPECT_EQ(r->attempts, 0);
    EXPECT_EQ(r->rerun, 0);
    EXPECT_FALSE(r->lastError);
    EXPECT_FALSE(r->lockedAt);
    // The next pass adds another album and expects to claim that one, so no pending job may be
    // left over.
    exec("DELETE FROM enrich_queue");
  }
}

// The second ending of a job must have no effect. It is failed first and then completed; the later
// call succeeds without touching the row.
TEST_F(EnrichQueueTest, FinishTouchesOnlyRunningJobs) {
  const std::string e = addEntity("music.album");
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {e}, false));
  auto job = claimEnrich(true);
  ASSERT_TRUE(job);
  // A blank job id is accepted and ignored, so the job is still running for the next call.
  ASSERT_FALSE(store().enrichQueues().FailEnrichJob(ctx(), "  ", base::Error::New("x")));
  ASSERT_FALSE(
      store().enrichQueues().FailEnrichJob(ctx(), job->id, base::Error::New("  lookup failed  ")));
  auto r = enrichRow("enrich_queue", e);
  EXPECT_EQ(r->status, "failed");
  // The blanks around the message are trimmed before it is stored.
  EXPECT_EQ(r->lastError, "lookup failed");
  EXPECT_EQ(r->attempts, 1);
  const std::string before = r->updatedAt;
  // Without this step a stray write would store the same time again, and the comparison of
  // updated_at could not show it.
  advance(std::chrono::seconds(1));
  ASSERT_FALSE(store().enrichQueues().CompleteEnrichJob(ctx(), job->id));
  EXPECT_EQ(enrichRow("enrich_queue", e)->status, "failed");
  EXPECT_EQ(enrichRow("enrich_queue", e)->updatedAt, before);
}

// A release gives a running job back to pending with its attempt counted
// and its error kept (a rerun asked for meanwhile is that next run), and
// leaves a job in any other state as it is.
TEST_F(EnrichQueueTest, ReleaseGivesOnlyRunningJobsBackWithTheirAttempt) {
  const std::string full = "database or disk is full";
  // The jobs start with two attempts and a rerun mark. Released from running, a job keeps the 2,
  // loses the mark and takes the new error; from the other three states its status, error and time
  // must not move.
  for (const std::string status : {"running", "pending", "completed", "failed"}) {
    SCOPED_TRACE(status);
    const std::string e = addEntity("music.album");
    putEnrichRow(e, status, 1, 0);
    exec("UPDATE enrich_queue SET rerun_requested = 1 WHERE entity_id = ?", {e});
    const EnrichRow before = *enrichRow("enrich_queue", e);
    std::string id;
    // The seeding helper does not return the job's id, and a release goes by job id and not by
    // entity.
    ASSERT_FALSE(store().DB().QueryRow(ctx(), "SELECT id FROM enrich_queue WHERE entity_id = ?",
                                       {e}, [&](const base::sqlite::Row& r) {
                                         id = r.Text(0);
                                         return base::Error();
                                       }));
    advance(std::chrono::seconds(1));
    // The blank entry comes first to show that it is skipped and does not end the loop before the
    // real one.
    ASSERT_FALSE(store().enrichQueues().ReleaseClaimedEnrichJobs(
        ctx(), {EnrichJobRelease{.jobId = "  ", .error = "x"},
                EnrichJobRelease{.jobId = id, .error = full}}));
    auto r = enrichRow("enrich_queue", e);
    ASSERT_TRUE(r);
    if (status == "running") {
      EXPECT_EQ(r->status, "pending");
      EXPECT_EQ(r->attempts, 2);
      EXPECT_EQ(r->lastError, full);
      EXPECT_EQ(r->rerun, 0);
      EXPECT_FALSE(r->lockedAt);
      EXPECT_NE(r->updatedAt, before.updatedAt);
      // The released job can be claimed at once, and this claim counts attempt 3.
      auto again = claimEnrich(true);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->id, id);
      EXPECT_EQ(enrichRow("enrich_queue", e)->attempts, 3);
    } else {
      EXPECT_EQ(r->status, status);
      EXPECT_EQ(r->lastError, before.lastError);
      EXPECT_EQ(r->updatedAt, before.updatedAt);
    }
    exec("DELETE FROM enrich_queue");
  }
}

TEST_F(EnrichQueueTest, ClaimOrdersByTypeFavouritesAndPopularity) {
  // The favourites and play events below belong to this profile. OR IGNORE lets the test run
  // whether or not the catalogue already has it.
  exec(
      "INSERT OR IGNORE INTO profiles(id, name, created_at) VALUES "
      "('default', 'Default', '2026-01-01')");
  const std::string favArtist = addEntity("music.artist");
  const std::string plain = addEntity("music.album", R"({"popularity":12})");
  const std::string played = addEntity("music.album", R"({"popularity":10})");
  const std::string favAlbum = addEntity("music.album");
  const std::string other = addEntity("tv.episode");
  exec(
      "INSERT INTO favorites(entity_id, profile_id, created_at) VALUES (?, 'default', ?), "
      "(?, 'default', ?)",
      {favArtist, nowText(), favAlbum, nowText()});
  // Only a play counts towards popularity, not a pause. With a play worth 3, as in the next test,
  // the played album has 10 + 3 = 13 and passes the plain one at 12; if the pause counted too, the
  // order would turn round.
  exec(
      "INSERT INTO play_events(id, profile_id, entity_id, event_type, created_at) "
      "VALUES (?, 'default', ?, 'play', ?), (?, 'default', ?, 'pause', ?)",
      {base::NewID(), played, nowText(), base::NewID(), plain, nowText()});
  // The list is in a different order from the expected one, and the jobs share one timestamp, so
  // the result must come from the ranks.
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(
      ctx(), {other, favArtist, plain, played, favAlbum}, false));
  // The type is compared first: both ordinary albums go before the favourite artist. Being a
  // favourite matters only within a type, where the favourite album goes ahead of albums with more
  // popularity.
  const std::vector<std::string> want = {favAlbum, played, plain, favArtist, other};
  for (const auto& w : want) {
    auto job = claimEnrich(true);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->entityId, w);
  }
  // Claimed jobs are running, so a sixth claim finds nothing pending.
  EXPECT_FALSE(claimEnrich(true));
}

// The claim order is kept in the queue rows; favourites, plays, popularity
// and type changes made after the enqueue must still reorder the claims.
TEST_F(EnrichQueueTest, ClaimOrderFollowsChangesAfterEnqueue) {
  exec(
      "INSERT OR IGNORE INTO profiles(id, name, created_at) VALUES "
      "('default', 'Default', '2026-01-01')");
  const std::string a = addEntity("music.album");
  const std::string b = addEntity("music.album");
  const std::string c = addEntity("music.album");
  const std::string d = addEntity("music.album");
  const std::string e = addEntity("tv.episode");
  const std::string unfaved = addEntity("music.album");
  // This album is a favourite when its job is written and stops being one afterwards. A rank that
  // was not refreshed on deletion would keep it at the front beside d.
  exec("INSERT INTO favorites(entity_id, profile_id, created_at) VALUES (?, 'default', ?)",
       {unfaved, nowText()});
  // The jobs are written before the changes below and are not enqueued again, so the new order can
  // only come from updates to the waiting rows.
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {a, b, c, d, e, unfaved}, false));

  exec("INSERT INTO favorites(entity_id, profile_id, created_at) VALUES (?, 'default', ?)",
       {d, nowText()});
  exec("DELETE FROM favorites WHERE entity_id = ?", {unfaved});
  exec(
      "INSERT INTO play_events(id, profile_id, entity_id, event_type, created_at) "
      "VALUES (?, 'default', ?, 'play', ?)",
      {base::NewID(), c, nowText()});
  exec("UPDATE entities SET attrs = '{\"popularity\":2}' WHERE id = ?", {b});
  // Changes of type go both ways: e moves up from episode to show, and a moves down from album to
  // track, behind the show.
  exec("UPDATE entities SET type = 'tv.show' WHERE id = ?", {e});
  exec("UPDATE entities SET type = 'music.track' WHERE id = ?", {a});

  // d: favourite; c: one play (3); b: popularity 2; unfaved: 0; e: now a
  // show (rank 1); a: now a track (rank 4).
  const std::vector<std::string> want = {d, c, b, unfaved, e, a};
  for (const auto& w : want) {
    auto job = claimEnrich(true);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->entityId, w);
  }
}

TEST_F(EnrichQueueTest, ClaimHonoursWindowAndExcludedModes) {
  const std::string windowed = addEntity("music.album");
  const std::string track = addEntity("music.track");
  const std::string podcast = addEntity("music.track", "", "podcasts");
  // The public enqueue always ignores the window, so the Tx method is used to get a job that
  // respects it.
  ASSERT_FALSE(EnrichQueues::enqueueEnrichJobsTx(ctx(), db(), {windowed}, false, true, nowText()));
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {track, podcast}, false));

  // The two spellings of music are one mode after trimming. The album and the first track have no
  // mode_id and get the mode music from their type; the podcast has its own mode_id, which goes
  // before its type music.track, so it is the one left.
  auto job = claimEnrich(false, {" music ", "music"});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->entityId, podcast);
  // The podcast is running now. The remaining jobs both have the mode music, so an open window
  // does not help in the line after this.
  EXPECT_FALSE(claimEnrich(false, {"music"}));
  EXPECT_FALSE(claimEnrich(true, {"music"}));
  // With the window open the album may run, and its type ranks before the track.
  job = claimEnrich(true, {"podcasts"});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->entityId, windowed);
  EXPECT_TRUE(job->respectWindow);
}

// With 1200 albums and one unknown identifier the bulk change needs three chunks, of 500, 500 and
// 201. One job is running and the unknown identifier has no row, so the counts of the chunks must
// add up to 1199.
TEST_F(EnrichQueueTest, BulkResetAndCompletionSkipRunningJobs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(addEntity("music.album"));
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), ids, false));
  auto running = claimEnrich(true);
  ASSERT_TRUE(running);
  // Finishes the waiting jobs directly, so that the reset has to bring back completed rows and not
  // merely pending ones.
  exec("UPDATE enrich_queue SET status = 'completed' WHERE status = 'pending'");
  ids.push_back("missing-entity");
  QueueCount reset = store().enrichQueues().ResetEnrichJobs(ctx(), ids);
  ASSERT_FALSE(reset.err);
  EXPECT_EQ(reset.count, 1199);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE status = 'pending' AND force = 1"),
            1199);
  EXPECT_EQ(enrichRow("enrich_queue", running->entityId)->status, "running");
  // The same rows go the other way, and the running job is again left out of the count.
  QueueCount done = store().enrichQueues().CompleteEnrichJobsForEntities(ctx(), ids);
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.count, 1199);
}

// --- Online enrichment queue ---

TEST(OnlineEnrichPriority, AddsBrowseAndIdentityBonuses) {
  struct Case {
    std::string type;
    bool browse, identity;
    int64_t want;
  };
  // The priority is a base by type plus 1000 for browse and 2000 for identity. An album with
  // browse gets 300 + 1000 = 1300, a track with both 100 + 1000 + 2000 = 3100 and a show with both
  // 3300. The blanks around the podcast type must not cost it its base of 300.
  const Case cases[] = {{"music.album", true, false, 1300},
                        {" podcasts.podcast ", false, false, 300},
                        {"music.track", true, true, 3100},
                        {"music.genre", false, false, 100},
                        {"tv.show", true, true, 3300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(onlineEnrichPriority(c.type, c.browse, c.identity), c.want);
  }
}

// A blank payload, a blank entity and an unknown entity are refused with the answer false and not
// with an error; the helper would report an error as a failed check. Force does not get an unknown
// entity in either.
TEST_F(EnrichQueueTest, OnlineEnqueueRefusesBlankAndMissingAndFillsDefaults) {
  const std::string e = addEntity("music.genre");
  EXPECT_FALSE(enqueueOnline(e, false, "  "));
  EXPECT_FALSE(enqueueOnline("  ", false));
  EXPECT_FALSE(enqueueOnline("missing", true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue"), 0);
  // With no browse entry for the genre, the job gets the bare base priority of 100 that the query
  // below expects.
  exec("DELETE FROM hydrate_index");
  EXPECT_TRUE(enqueueOnline(e, false, R"({"version":2})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE stage_key = 'online_metadata' "
                  "AND stage_label = 'Online metadata' AND priority = 100 AND payload_json = ?",
                  {R"({"version":2})"}),
            1);

  const std::string track = addEntity("music.track");
  // The stored fingerprint earns the track the identity bonus: 100 + 2000 = 2100.
  exec(
      "INSERT INTO observations(id, subject_type, subject_id, namespace, key, text_value, "
      "created_at) VALUES (?, 'entity', ?, 'local.audio', 'chromaprint', 'AQAB', ?)",
      {base::NewID(), track, nowText()});
  EXPECT_TRUE(enqueueOnline(track, false));
  EXPECT_EQ(enrichRow("online_enrich_queue", track)->respectWindow, 2100);
}

TEST_F(EnrichQueueTest, OnlineEnqueueAgainstExistingJobs) {
  const std::string e = addEntity("music.album");
  // A job with a high priority, three attempts and a due time far ahead, as a retry would leave
  // it; updated_at is the time from which this queue lets a job run.
  exec(
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, priority, status, attempts, "
      "created_at, updated_at) VALUES (?, ?, '{}', 5000, 'pending', 3, ?, '2030-01-01')",
      {base::NewID(), e, nowText()});
  // An ordinary enqueue recomputes the priority of a pending job, even downwards, but leaves the
  // attempts and the due time. Enqueueing again therefore does not cut a retry delay short.
  EXPECT_TRUE(enqueueOnline(e, false, "new"));
  auto r = enrichRow("online_enrich_queue", e);
  EXPECT_EQ(r->respectWindow, 300);  // priority lowered
  EXPECT_EQ(r->attempts, 3);
  EXPECT_EQ(r->updatedAt, "2030-01-01");

  exec("UPDATE online_enrich_queue SET status = 'running', priority = 5000, payload_json = 'old'");
  // The answer is true because the job is already running, yet the request leaves no trace: the
  // running job keeps its payload and gets no rerun mark.
  EXPECT_TRUE(enqueueOnline(e, false, "ignored"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE payload_json = 'old' AND "
                  "rerun_requested = 0"),
            1);
  EXPECT_TRUE(enqueueOnline(e, true, "forced"));
  r = enrichRow("online_enrich_queue", e);
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->rerun, 1);
  EXPECT_EQ(r->respectWindow, 5000);  // never lowered while running

  for (const std::string status : {"completed", "failed"}) {
    SCOPED_TRACE(status);
    exec("UPDATE online_enrich_queue SET status = ?, attempts = 4, rerun_requested = 0", {status});
    // A finished job, failed ones included, is not started again by an ordinary enqueue. This
    // differs from the local queue, where a failed job goes back to pending.
    EXPECT_FALSE(enqueueOnline(e, false));
    EXPECT_EQ(enrichRow("online_enrich_queue", e)->status, status);
    EXPECT_TRUE(enqueueOnline(e, true));
    r = enrichRow("online_enrich_queue", e);
    EXPECT_EQ(r->status, "pending");
    EXPECT_EQ(r->attempts, 0);
    // The due time moves from 2030 to the present, so the revived job can be claimed at once.
    EXPECT_EQ(r->updatedAt, nowText());
  }
}

// The answer and the row an enqueue leaves, from each state of the entity's
// job, with and without force: the payload and the stage are taken by a
// pending job, by a running one only when forced, by a finished one only
// when forced (which revives it with its attempts reset).
TEST_F(EnrichQueueTest, OnlineEnqueueStateTable) {
  struct Case {
    std::string status;
    int64_t force;
    bool enqueueForced;
    bool answer;
    std::string wantStatus;
    int64_t wantForce, wantRerun, wantAttempts;
    bool takesNew;
  };
  // The columns are the starting status and force, the force of the enqueue, its answer, the
  // expected status, force, rerun and attempts, and whether the new payload and stage are taken. A
  // force already on the job survives an ordinary enqueue, as the second and seventh cases show. A
  // forced enqueue of a running job does three things at once: it sets force, asks for a rerun and
  // swaps the payload.
  const Case cases[] = {
      {"pending", 0, false, true, "pending", 0, 0, 2, true},
      {"pending", 1, false, true, "pending", 1, 0, 2, true},
      {"pending", 0, true, true, "pending", 1, 0, 2, true},
      {"running", 0, false, true, "running", 0, 0, 2, false},
      {"running", 0, true, true, "running", 1, 1, 2, true},
      {"completed", 0, false, false, "completed", 0, 0, 2, false},
      {"failed", 1, false, false, "failed", 1, 0, 2, false},
      {"completed", 0, true, true, "pending", 1, 0, 0, true},
      {"failed", 0, true, true, "pending", 1, 0, 0, true},
  };
  // Lies far ahead of the fixture's clock, so that a kept due time and a fresh one cannot be
  // confused.
  const std::string due = "2030-01-01T00:00:00.000000000Z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.force ? " forced job" : "") +
                 (c.enqueueForced ? ", forced enqueue" : ""));
    const std::string e = addEntity("music.album");
    exec(
        "INSERT INTO online_enrich_queue(id, entity_id, payload_json, stage_key, stage_label, "
        "priority, force, status, attempts, created_at, updated_at) "
        "VALUES (?, ?, 'old', 'bios', 'Bios and reviews', 300, ?, ?, 2, ?, ?)",
        {base::NewID(), e, c.force, c.status, nowText(), due});
    auto q = store().enrichQueues().EnqueueOnlineEnrichJobWithStage(ctx(), e, "new", "artwork",
                                                                    "Artwork", c.enqueueForced);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.answer);
    auto r = enrichRow("online_enrich_queue", e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->force, c.wantForce);
    EXPECT_EQ(r->rerun, c.wantRerun);
    EXPECT_EQ(r->attempts, c.wantAttempts);
    // Only a job that was not pending before and is pending now counts as revived; its due time is
    // renewed, and the other cases must keep theirs.
    const bool revived = c.status != "pending" && c.wantStatus == "pending";
    EXPECT_EQ(r->updatedAt, revived ? nowText() : due) << "a revived job is due at once";
    // The payload and the two stage fields are matched in one query because they go together: a
    // job has all three old values or all three new ones, never a mixture.
    EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE entity_id = ? AND "
                    "payload_json = ? AND stage_key = ? AND stage_label = ?",
                    c.takesNew ? base::sqlite::Args{e, "new", "artwork", "Artwork"}
                               : base::sqlite::Args{e, "old", "bios", "Bios and reviews"}),
              1);
  }
}

TEST_F(EnrichQueueTest, OnlineClaimWaitsForTrackWorkAndDueTime) {
  const std::string lib = addLibrary();
  const std::string file = addFile(lib);
  const std::string track = addEntity("music.track");
  link(file, track);
  // The track's file still waits for analysis, and the track itself gets a local job below. Either
  // of them holds its online job back, so they are finished one at a time to show that each is
  // enough.
  exec(
      "INSERT INTO analysis_queue(id, file_id, mode_id, request_json, status, created_at, "
      "updated_at) VALUES (?, ?, 'music', '{}', 'pending', ?, ?)",
      {base::NewID(), file, nowText(), nowText()});
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {track}, false));
  ASSERT_TRUE(enqueueOnline(track, false));
  EXPECT_FALSE(claimOnline());
  exec("UPDATE analysis_queue SET status = 'completed'");
  // The analysis is done, but the local job is still pending.
  EXPECT_FALSE(claimOnline());
  exec("UPDATE enrich_queue SET status = 'completed'");
  auto job = claimOnline();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->attempts, 1);

  // A retry puts the job back to wait for 300 seconds. At 299 it is not due; at exactly 300 it is,
  // so the limit is inclusive. The second claim counts attempt 2.
  ASSERT_FALSE(store().enrichQueues().RetryOnlineEnrichJobAfter(
      ctx(), job->id, base::Error::New("busy"), std::chrono::seconds(300)));
  advance(std::chrono::seconds(299));
  EXPECT_FALSE(claimOnline());
  advance(std::chrono::seconds(1));
  job = claimOnline();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->attempts, 2);
  // A negative delay must not fail or postpone the job: it is due at once. An empty error is
  // accepted as well.
  ASSERT_FALSE(store().enrichQueues().RetryOnlineEnrichJobAfter(ctx(), job->id, base::Error(),
                                                                -std::chrono::seconds(5)));
  EXPECT_TRUE(claimOnline());
}

// The claim walks the claim index in its order from the pending rows on,
// whatever the queue's size, the modes held back and the statistics: no
// scan of the queue or of entities, no sort.
TEST_F(EnrichQueueTest, OnlineClaimSeeksTheClaimIndex) {
  const std::string lib = addLibrary();
  // Makes 4000 entities with ids from bulk-1 to bulk-4000. A quarter are movies, a quarter tracks
  // and half albums, so that the exclusion of music leaves a good share of the queue to skip.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
      "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
      "SELECT 'bulk-' || i, CASE i % 4 WHEN 0 THEN 'movies.movie' WHEN 1 THEN 'music.track' "
      "ELSE 'music.album' END, 'Bulk ' || i, CASE i % 4 WHEN 0 THEN 'movies' ELSE 'music' END, "
      "?1, ?1 FROM k",
      {nowText()});
  // The remainder of rowid by 7 gives seven priorities from 100 to 6100. A fifth of the jobs are
  // completed and a third are not due until 2030, so the claim must pass over rows of both kinds.
  exec(
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, stage_key, stage_label, "
      "priority, status, created_at, updated_at) "
      "SELECT 'job-' || id, id, '{}', 'artwork', 'Artwork', 100 + rowid % 7 * 1000, "
      "CASE WHEN rowid % 5 = 1 THEN 'completed' ELSE 'pending' END, ?1, "
      "CASE WHEN rowid % 3 = 0 THEN '2030-01-01' ELSE ?1 END FROM entities "
      "WHERE id LIKE 'bulk-%'",
      {nowText()});
  // Gives files to the 200 tracks bulk-1, bulk-5 and so on up to bulk-797, so that the check for
  // unfinished track work has links to follow.
  for (int i = 0; i < 200; ++i) link(addFile(lib), "bulk-" + std::to_string(4 * i + 1));
  // ANALYZE stores statistics that can lead SQLite to another plan, and they stay once written.
  // The pass without them must therefore come first.
  for (bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    for (const std::vector<std::string>& excluded :
         {std::vector<std::string>{}, std::vector<std::string>{"music", "books"}}) {
      SCOPED_TRACE(fmt::format("{} modes held back, {}", excluded.size(),
                               analysed ? "with statistics" : "without statistics"));
      std::vector<std::string> plan;
      base::sqlite::Args args{nowText()};
      args.insert(args.end(), excluded.begin(), excluded.end());
      // The plan is asked of the very text the claim runs, with the same arguments: the time
      // first, then the excluded modes. The fourth column of EXPLAIN QUERY PLAN holds the
      // description of a step.
      base::Error err =
          db().Query(ctx(), "EXPLAIN QUERY PLAN " + onlineEnrichClaimSQL(excluded.size()), args,
                     [&](const base::sqlite::Row& r) {
                       plan.push_back(r.Text(3));
                       return base::Error();
                     });
      ASSERT_FALSE(err) << err.message();
      ASSERT_FALSE(plan.empty());
      // The queue must be the outer loop and be reached through this index. If another table led,
      // the rows would no longer arrive in claim order.
      EXPECT_EQ(plan[0], "SEARCH q USING INDEX idx_online_enrich_queue_priority_claim (status=?)");
      for (const std::string& line : plan) {
        // A line that starts with SCAN reads a whole table or index; a position of 0 from rfind
        // means just that.
        EXPECT_NE(line.rfind("SCAN", 0), 0u) << line;
        // SQLite names a temporary B-tree in the plan when it has to sort.
        EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
      }
      auto job = store().enrichQueues().ClaimOnlineEnrichJobExcludingModes(ctx(), excluded);
      ASSERT_TRUE(job) << job.error().message();
      ASSERT_TRUE(job->has_value());
      EXPECT_EQ((*job)->priority, 6100) << "the highest priority due";
      // Puts the claimed job back so that the next pass has the same number of pending jobs.
      exec("UPDATE online_enrich_queue SET status = 'pending' WHERE id = ?", {(*job)->id});
    }
  }
}

// The three genres have equal priority and due time, so the later sort columns decide. Creation
// time goes first, then the entity id.
TEST_F(EnrichQueueTest, OnlineClaimTieBreaksByDueCreationAndEntity) {
  const std::string a = addEntity("music.genre");
  const std::string b = addEntity("music.genre");
  const std::string c = addEntity("music.genre");
  // The ids are generated, so the test has to find out which is the smaller before it can name the
  // expected order.
  const std::string first = a < b ? a : b;
  const std::string second = a < b ? b : a;
  // Enqueued in the reverse of the expected order, so that insertion order cannot produce the
  // result by chance.
  for (const auto& e : {c, second, first}) ASSERT_TRUE(enqueueOnline(e, false));
  // As text 'z' sorts after any timestamp that starts with a digit, which makes c the last one
  // created whatever its id is.
  exec("UPDATE online_enrich_queue SET created_at = 'z' WHERE entity_id = ?", {c});
  for (const auto& w : {first, second, c}) {
    auto job = claimOnline();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->entityId, w);
  }
}

TEST_F(EnrichQueueTest, RetireTrackJobsCompletesBothQueues) {
  const std::string track = addEntity("music.track");
  const std::string doneTrack = addEntity("music.track");
  const std::string album = addEntity("music.album");
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {track, album}, false));
  for (const auto& e : {track, doneTrack, album}) ASSERT_TRUE(enqueueOnline(e, false));
  // A finished online job must keep its own ending: the retirement completes waiting jobs and does
  // not turn a failure into a success.
  exec("UPDATE online_enrich_queue SET status = 'failed' WHERE entity_id = ?", {doneTrack});
  auto n = store().enrichQueues().RetireTrackEnrichmentJobs(ctx());
  ASSERT_TRUE(n) << n.error().message();
  // One local and one online job, both of the first track. The album and the failed job are not
  // counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(enrichRow("enrich_queue", track)->status, "completed");
  EXPECT_EQ(enrichRow("enrich_queue", album)->status, "pending");
  EXPECT_EQ(enrichRow("online_enrich_queue", track)->status, "completed");
  EXPECT_EQ(enrichRow("online_enrich_queue", doneTrack)->status, "failed");
  // Both track rows end up with this label, the failed one included, although its status stays the
  // same.
  EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE stage_label = 'Track identity'"),
            2);
}

TEST_F(EnrichQueueTest, OnlineProgressListsStagesInRankOrder) {
  struct Stage {
    std::string key, label, status;
  };
  // Listed roughly against the expected order, with a key the ranking does not know at the front,
  // so that neither insertion nor the alphabet can give the answer.
  const Stage stages[] = {{"zzz", "Other", "pending"},
                          {"extras", "Online extras", "completed"},
                          {"bios", "Bios and reviews", "failed"},
                          {"bios", "Bios and reviews", "pending"},
                          {"fallback_identity", "Online fallback identity", "running"}};
  for (const auto& s : stages) {
    const std::string e = addEntity("music.album");
    ASSERT_TRUE(store().enrichQueues().EnqueueOnlineEnrichJobWithStage(ctx(), e, "{}", s.key,
                                                                       s.label, false));
    // Set after the enqueue, which can only create pending jobs, so that each state appears in the
    // totals.
    exec("UPDATE online_enrich_queue SET status = ? WHERE entity_id = ?", {s.status, e});
  }
  auto p = store().enrichQueues().OnlineEnrichQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->total, 5);
  // Five jobs make four stages, since the two for bios share an entry: one failed and one pending,
  // two in total.
  ASSERT_EQ(p->stages.size(), 4u);
  EXPECT_EQ(p->stages[0].key, "fallback_identity");
  EXPECT_EQ(p->stages[0].running, 1);
  EXPECT_EQ(p->stages[1].key, "bios");
  EXPECT_EQ(p->stages[1].total, 2);
  EXPECT_EQ(p->stages[1].failed, 1);
  EXPECT_EQ(p->stages[1].pending, 1);
  // The unknown key sorts behind the ranked stages and is not left out.
  EXPECT_EQ(p->stages[2].key, "extras");
  EXPECT_EQ(p->stages[3].key, "zzz");
}

// A queue whose pending jobs all wait for a later retry is scheduled, not
// busy: the page's activity must not spin while nothing can run.
TEST_F(EnrichQueueTest, OnlineProgressStateFollowsTheEarliestDueJob) {
  const std::string later = addEntity("music.album");
  ASSERT_TRUE(store().enrichQueues().EnqueueOnlineEnrichJobWithStage(
      ctx(), later, "{}", "bios", "Bios and reviews", false));
  // The due time is kept in updated_at. Moving it an hour ahead puts the job in the state a
  // delayed retry leaves.
  const std::string due = base::FormatNineTime(store().fileQueues().queueNow().Add(std::chrono::hours(1)));
  exec("UPDATE online_enrich_queue SET updated_at = ? WHERE entity_id = ?", {due, later});
  auto p = store().enrichQueues().OnlineEnrichQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->state, "scheduled");
  // The next run is reported as the stored text itself, without any rounding.
  EXPECT_EQ(p->nextRunAt, due);
  ASSERT_EQ(p->stages.size(), 1u);
  EXPECT_EQ(p->stages[0].state, "scheduled");

  // A second job that can run now is enough to make the whole queue active, and then no next run
  // is given.
  const std::string now = addEntity("music.album");
  ASSERT_TRUE(store().enrichQueues().EnqueueOnlineEnrichJobWithStage(
      ctx(), now, "{}", "artwork", "Artwork", false));
  p = store().enrichQueues().OnlineEnrichQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->state, "active");
  EXPECT_EQ(p->nextRunAt, "");
  // This includes the stage for bios, whose own job still waits an hour: a stage follows the state
  // of the queue and not that of its own jobs.
  for (const auto& s : p->stages) EXPECT_EQ(s.state, "active") << s.key;

  exec("UPDATE online_enrich_queue SET status = 'completed'", {});
  p = store().enrichQueues().OnlineEnrichQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->state, "complete");
}

// --- Provider ledger ---

TEST_F(EnrichQueueTest, ProviderStateWriteReadAndSkips) {
  const std::string e = addEntity("music.album");
  // The provider has blanks and capitals, and the attempts are negative, to show what is put right
  // on writing: the row comes back with musicbrainz and 0 attempts.
  graph::ProviderEnrichState full{.entityId = e,
                                  .provider = " MusicBrainz ",
                                  .inputHash = "h1",
                                  .providerVersion = "v1",
                                  .status = "ok",
                                  .capabilities = "art",
                                  .resultPayloadId = "",
                                  .attemptedAt = base::Time::FromCivil({2026, 2, 1, 0, 0, 0}),
                                  .nextAttemptAt = base::Time::FromCivil({2026, 2, 2, 0, 0, 0}),
                                  .attempts = -3,
                                  .lastError = ""};
  // Makes a copy of the complete state with one field changed, so that each refusal below can have
  // only one cause.
  const auto blank = [&](auto mutate) {
    graph::ProviderEnrichState s = full;
    mutate(s);
    return s;
  };
  // The entity, provider, input hash, version and status are all required. A state that lacks one
  // is skipped without an error, and no row is written.
  const graph::ProviderEnrichState skipped[] = {
      blank([](auto& s) { s.entityId = " "; }), blank([](auto& s) { s.provider = ""; }),
      blank([](auto& s) { s.inputHash = " "; }), blank([](auto& s) { s.providerVersion = ""; }),
      blank([](auto& s) { s.status = " "; })};
  for (const auto& s : skipped)
    ASSERT_FALSE(store().enrichQueues().PutProviderEnrichState(ctx(), s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state"), 0);

  ASSERT_FALSE(store().enrichQueues().PutProviderEnrichState(ctx(), full));
  auto got = store().enrichQueues().ProviderEnrichState(ctx(), e, "musicbrainz");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->provider, "musicbrainz");
  EXPECT_EQ((*got)->attempts, 0);
  EXPECT_TRUE((*got)->attemptedAt.Equal(full.attemptedAt));
  ASSERT_TRUE((*got)->nextAttemptAt);

  // The payload row has to be there before the ledger refers to it.
  exec(
      "INSERT INTO raw_payloads(id, source, request_key, method, fetched_at) "
      "VALUES ('p1', 'musicbrainz', 'k', 'ENRICH', ?)",
      {nowText()});
  graph::ProviderEnrichState withPayload = full;
  withPayload.resultPayloadId = "p1";
  ASSERT_FALSE(store().enrichQueues().PutProviderEnrichState(ctx(), withPayload));
  // The third write replaces the second. A payload and a next attempt that are no longer given
  // must be cleared and not carried over from the older row.
  graph::ProviderEnrichState cleared = full;
  cleared.nextAttemptAt.reset();
  ASSERT_FALSE(store().enrichQueues().PutProviderEnrichState(ctx(), cleared));
  // The provider is matched without regard to case on reading, too.
  got = store().enrichQueues().ProviderEnrichState(ctx(), e, "MUSICBRAINZ");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->resultPayloadId, "");
  EXPECT_FALSE((*got)->nextAttemptAt);

  // A time that cannot be parsed reads as no time at all, and the rest of the row stays usable.
  exec("UPDATE enrich_provider_state SET next_attempt_at = 'soon'");
  got = store().enrichQueues().ProviderEnrichState(ctx(), e, "musicbrainz");
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->nextAttemptAt);
  // A provider without a row gives an empty result and not an error.
  got = store().enrichQueues().ProviderEnrichState(ctx(), e, "discogs");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(EnrichQueueTest, DueProviderErrorsCountOnlyDueListedErrors) {
  struct Row {
    std::string provider, status;
    std::optional<std::string> next;
  };
  // Two rows should count. The one for discogs has an offset: 09:30 at +02:00 is 07:30 in UTC,
  // which is due, while a comparison as text would put it after the 09:00 of lastfm. Rows without
  // a next attempt, with another status or from a provider not asked for are left out.
  const Row rows[] = {
      {"musicbrainz", "error", "2026-03-01T07:00:00.000000000Z"},  // due
      {"discogs", "error", "2026-03-01T09:30:00+02:00"},           // 07:30Z, due
      {"deezer", "error", "2026-03-01T07:00:00Z"},                 // not listed
      {"lastfm", "error", "2026-03-01T09:00:00Z"},                 // later
      {"fanart", "error", std::nullopt},
      {"tmdb", "ok", "2026-03-01T07:00:00Z"},
      {"tvdb", "not_found", "2026-03-01T07:00:00Z"},
  };
  const std::string e = addEntity("music.album");
  for (const auto& r : rows) {
    exec(
        "INSERT INTO enrich_provider_state(entity_id, provider, input_hash, provider_version, "
        "status, attempted_at, next_attempt_at) VALUES (?, ?, 'h', 'v', ?, ?, ?)",
        {e, r.provider, r.status, nowText(), r.next});
  }
  // The time given is unset, yet rows due in 2026 are counted, so the limit is the queue's present
  // time. The provider named twice in different spelling must count once, and the empty name is
  // ignored.
  auto n = store().enrichQueues().DueProviderEnrichErrorCount(
      ctx(), base::Time(),
      {" MusicBrainz", "discogs", "lastfm", "fanart", "tmdb", "tvdb", "musicbrainz", ""});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // A list with nothing but blanks gives 0; it does not mean every provider.
  n = store().enrichQueues().DueProviderEnrichErrorCount(ctx(), base::Time(), {" "});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(EnrichQueueTest, StoredResultsReadOnlyEnrichPayloads) {
  const std::string e = addEntity("music.album");
  // Two enrichment payloads of different age, and a third with another method that must never be
  // read as a result. The body of the newer one has a zero byte in it.
  exec(
      "INSERT INTO raw_payloads(id, source, request_key, method, fetched_at, body_zstd, "
      "parser_version) VALUES ('old', 'deezer', 'k1', 'ENRICH', '2026-01-01T00:00:00Z', "
      "X'01', 'p'), ('new', 'deezer', 'k2', 'ENRICH', '2026-02-01T00:00:00Z', X'0200ff', NULL), "
      "('get', 'deezer', 'k3', 'GET', '2026-02-01T00:00:00Z', X'03', NULL)");
  exec(
      "INSERT INTO provenance(id, source, source_kind, payload_id, created_at) VALUES "
      "('pv1', 'deezer', 'provider_result', 'old', 'a'), "
      "('pv2', 'deezer', 'provider_result', 'new', 'a')");
  // The observations lead from the entity to the payloads by way of the provenance rows, which is
  // the path the latest result is looked up on.
  exec(
      "INSERT INTO observations(id, subject_type, subject_id, namespace, key, source, "
      "provenance_id, analyzer_version, created_at) VALUES "
      "('o1', 'entity', ?1, 'enrichment', 'deezer.result', 'deezer', 'pv1', 'a', "
      "'2026-01-01T00:00:00Z'), "
      "('o2', 'entity', ?1, 'enrichment', 'deezer.result', 'deezer', 'pv2', 'b', "
      "'2026-02-01T00:00:00Z')",
      {e});
  auto byId = store().enrichQueues().ProviderResultPayload(ctx(), " new ");
  ASSERT_TRUE(byId && *byId);
  // The length is given because the body contains a zero byte; without it the expected string
  // would end after the first character.
  EXPECT_EQ((*byId)->body, std::string("\x02\x00\xff", 3));
  EXPECT_EQ((*byId)->parserVersion, "");
  auto get = store().enrichQueues().ProviderResultPayload(ctx(), "get");
  ASSERT_TRUE(get);
  // The row exists but has the wrong method, which counts as not found and not as an error.
  EXPECT_FALSE(*get);
  auto latest = store().enrichQueues().LatestProviderResultPayload(ctx(), e, " Deezer ");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->payloadId, "new");
  // The newest observation now points to a payload that does not qualify. The lookup must go on to
  // the older one instead of stopping with nothing.
  exec("UPDATE raw_payloads SET method = 'GET' WHERE id = 'new'");
  latest = store().enrichQueues().LatestProviderResultPayload(ctx(), e, "deezer");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->payloadId, "old");
  exec("UPDATE raw_payloads SET method = 'GET'");
  latest = store().enrichQueues().LatestProviderResultPayload(ctx(), e, "deezer");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
}

// --- Engine upgrade and backfill selection ---

class EnrichUpgradeTest : public EnrichQueueTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because adding a library already writes to the
    // catalogue.
    EnrichQueueTest::SetUp();
    lib_ = addLibrary();
  }
  // An album with a live file and everything the full selection checks.
  std::string completeAlbum(const std::string& description) {
    // Puts in place a linked file, a description, stored artwork, an 'ok' registry status and an
    // external id. With a long enough description the album is not selected, so a test can spoil
    // one of these and know why it was picked.
    const std::string a = addEntity("music.album");
    link(addFile(lib_), a);
    exec("UPDATE entities SET description = ? WHERE id = ?", {description, a});
    exec(
        "INSERT INTO artwork(id, entity_id, kind, uri, materialized) VALUES (?, ?, 'cover', "
        "'x', 1)",
        {base::NewID(), a});
    exec("INSERT INTO entity_enrich(entity_id, source, status) VALUES (?, 'registry', 'ok')", {a});
    exec(
        "INSERT INTO external_ids(id, entity_id, provider, external_id) VALUES "
        "(?, ?, 'musicbrainz.release_group', 'rg')",
        {base::NewID(), a});
    return a;
  }
  // The version is kept as text in the meta table, so a test can also store one with blanks around
  // it.
  void setVersion(const std::string& v) {
    exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('enrich_engine_version', ?)", {v});
  }
  std::string lib_;
};

TEST_F(EnrichUpgradeTest, FullSelectionPicksIncompleteContentEntities) {
  // The two lengths mark the limit: 51 characters are enough, 50 are not.
  const std::string keep = completeAlbum(std::string(51, 'd'));
  const std::string shortDesc = completeAlbum(std::string(50, 'd'));
  const std::string missingArtist = addEntity("music.artist");
  // The artist lacks all that the selection checks, but its one file is missing, so it must not be
  // queued.
  link(addFile(lib_, {.scanStatus = "missing"}), missingArtist);
  const std::string notFound = addEntity("music.artist");
  link(addFile(lib_), notFound);
  exec("INSERT INTO entity_enrich(entity_id, source, status) VALUES (?, 'registry', 'not_found')",
       {notFound});
  const std::string partial = completeAlbum(std::string(60, 'd'));
  exec("UPDATE entity_enrich SET status = 'partial' WHERE entity_id = ?", {partial});
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {shortDesc, partial}, false));
  // The two jobs are equal in rank and time, so the test does not assume which one is claimed; it
  // works out the other one further down.
  auto running = claimEnrich(true);
  ASSERT_TRUE(running);
  exec("UPDATE enrich_queue SET status = 'completed' WHERE status = 'pending'");

  // No version has been stored, which reads as 0 and leads to the full selection. Three entities
  // are picked: the short description, the partial one and the one not found.
  EnrichEngineUpgrade up = store().enrichQueues().PrepareEnrichEngineUpgrade(ctx(), 6);
  ASSERT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.previousVersion, 0);
  EXPECT_EQ(up.targeted, 3);
  EXPECT_EQ(up.resetNotFound, 1);
  EXPECT_FALSE(enrichRow("enrich_queue", keep));
  EXPECT_FALSE(enrichRow("enrich_queue", missingArtist));
  auto r = enrichRow("enrich_queue", running->entityId);
  EXPECT_EQ(r->status, "running");
  // The job was running when the upgrade came, so the upgrade can only ask for another run after
  // this one.
  EXPECT_EQ(r->rerun, 1);
  const std::string other = running->entityId == shortDesc ? partial : shortDesc;
  r = enrichRow("enrich_queue", other);
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->force, 1);
  EXPECT_EQ(enrichRow("enrich_queue", notFound)->status, "pending");
  // Only the not_found entry was reset; the partial entry stays while its job waits.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_enrich WHERE status = 'partial'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'enrich_engine_version' AND value = '6'"),
            1);

  // The version was stored by the first call, so repeating it targets nothing, and neither does a
  // call with a lower version.
  EnrichEngineUpgrade again = store().enrichQueues().PrepareEnrichEngineUpgrade(ctx(), 6);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.previousVersion, 6);
  EXPECT_EQ(again.targeted, 0);
  EnrichEngineUpgrade older = store().enrichQueues().PrepareEnrichEngineUpgrade(ctx(), 5);
  EXPECT_EQ(older.previousVersion, 6);
  EXPECT_EQ(older.targeted, 0);
}

TEST_F(EnrichUpgradeTest, FromFiveToSixQueuesOnlyDuplicateBrowseAlbums) {
  // The blanks must be trimmed. If the text failed to parse, the upgrade would not report 5 as the
  // previous version.
  setVersion(" 5 ");
  const std::string a = addEntity("music.album", "", "", "Greatest Hits");
  const std::string b = addEntity("music.album", "", "", "Greatest Hits");
  const std::string c = addEntity("music.album", "", "", "Unique");
  // Has the same name as c but is taken out of the browse index below. If hidden albums counted, c
  // would have a duplicate and be queued as well.
  const std::string hidden = addEntity("music.album", "", "", "Unique");
  for (const auto& id : {a, b, c}) {
    exec(
        "INSERT OR REPLACE INTO hydrate_index(id, type, title, updated_at) "
        "VALUES (?, 'music.album', 'x', 'now')",
        {id});
  }
  exec("DELETE FROM hydrate_index WHERE id = ?", {hidden});
  EnrichEngineUpgrade up = store().enrichQueues().PrepareEnrichEngineUpgrade(ctx(), 6);
  ASSERT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.previousVersion, 5);
  // The step from 5 to 6 looks at duplicates alone: c lacks a description and artwork, which the
  // full selection would have picked up, and is still left out.
  EXPECT_EQ(up.targeted, 2);
  EXPECT_TRUE(enrichRow("enrich_queue", a));
  EXPECT_TRUE(enrichRow("enrich_queue", b));
  EXPECT_FALSE(enrichRow("enrich_queue", c));
}

TEST_F(EnrichUpgradeTest, BackfillScopesComeFromAFixedTable) {
  struct Case {
    std::string scope;
    bool ok;
  };
  // The scope is trimmed and compared without regard to case, and then must be one of the known
  // names. Anything else, the empty text included, is refused before a query could be made of it.
  const Case cases[] = {{"People", true},
                        {"  missing-art ", true},
                        {"albums", false},
                        {"people' OR 1=1 --", false},
                        {"", false}};
  const std::string withPhoto = addEntity("music.artist");
  link(addFile(lib_), withPhoto);
  // The photo is not materialized, but its row is enough to keep the artist out of the backfill.
  exec("INSERT INTO artwork(id, entity_id, kind, uri, materialized) VALUES (?, ?, 'photo', 'x', 0)",
       {base::NewID(), withPhoto});
  const std::string noFiles = addEntity("movies.actor");
  const std::string actor = addEntity("movies.actor");
  // A file that is missing still counts as a link here, unlike in the full upgrade selection. The
  // actor without any file is left out.
  link(addFile(lib_, {.scanStatus = "missing"}), actor);
  // The album has a file and no artwork, yet neither scope may return it.
  const std::string album = addEntity("music.album");
  link(addFile(lib_), album);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto ids = store().enrichQueues().EnrichBackfillEntityIDs(ctx(), c.scope);
    if (!c.ok) {
      ASSERT_FALSE(ids);
      // The message quotes the scope as it was given, not its trimmed form.
      EXPECT_EQ(ids.error().message(), "unknown enrich backfill scope " + base::Quote(c.scope));
      continue;
    }
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, std::vector<std::string>{actor});
  }
}

}  // namespace
}  // namespace orvane::graph
