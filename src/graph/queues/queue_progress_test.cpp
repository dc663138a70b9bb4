/*
 * Exercises the queue progress reads, the busy tests and the cached status counts against a real
 * store with a test clock. The first fixture writes rows straight into the queue tables and checks
 * the figures the read methods return for them. The second drives the queues through their own
 * methods and raw SQL, and after a write compares the trigger-kept counts with a fresh GROUP BY
 * over the queue tables. Its last tests damage the counts schema or read query plans, closing and
 * reopening the store where a rebuild at open is expected. Steps in the long tests build on the
 * rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/online_enrich_queue_sql.h"
#include "graph/queue_test_fixture.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

using namespace std::chrono_literals;
namespace sql = base::sqlite;

// Writes queue rows with raw SQL, so a test can set a status, claim time or due time directly
// instead of working through enqueue and claim. The insert still fires the count triggers, which
// is why the progress reads see these rows.
class QueueProgressTest : public QueueTest {
 protected:
  // One queue row of the given status (and claim time) for a new file.
  void job(std::string_view table, const std::string& mode, const std::string& status,
           std::optional<std::string> lockedAt = std::nullopt,
           std::optional<std::string> updatedAt = std::nullopt) {
    // A new file for every job lets one table hold many rows without two of them sharing a file.
    std::string f = addFile(lib(mode));
    // Without lockedAt the column is NULL, which the running-claims query leaves out. Without
    // updatedAt the job is dated now and is therefore already due. The column list fits queues
    // keyed by file; the enrichment queues are keyed by entity and get their own inserts below.
    exec("INSERT INTO " + std::string(table) +
             "(id, file_id, mode_id, request_json, status, created_at, updated_at, locked_at) "
             "VALUES (?, ?, ?, '{}', ?, ?, ?, ?)",
         {base::NewID(), f, mode, status, nowText(), updatedAt.value_or(nowText()), lockedAt});
  }

  // One library per mode, created on first use and then reused, so several jobs of one mode share
  // it.
  std::string lib(const std::string& mode) {
    auto it = libs_.find(mode);
    if (it != libs_.end()) return it->second;
    // The assignment stores the new id and also yields it as the return value.
    return libs_[mode] = addLibrary(mode);
  }

  // Library id by mode, for the libraries made through lib().
  std::map<std::string, std::string> libs_;
};

TEST_F(QueueProgressTest, EmptyQueue) {
  // The same six names as the list of known queues in the implementation; a name missing there
  // would come back as an error here.
  for (const char* table :
       {"metadata_queue", "analysis_queue", "enrich_queue", "online_enrich_queue",
        "metadata_refresh_queue", "artwork_materialize_queue"}) {
    SCOPED_TRACE(table);
    auto p = store().fileQueues().queueProgress(ctx(), table);
    ASSERT_TRUE(p) << p.error().message();
    // A queue without rows must equal a default-built progress: zero counts, no stages and no
    // oldest claim.
    EXPECT_EQ(*p, core::QueueProgress{});
  }
  auto a = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->stages.empty());
  // Figures without a value are left out of the JSON altogether rather than written as 0 or an
  // empty text.
  const std::string json = base::ToJSON(*a);
  for (const char* absent : {"stalled", "runningOldestAt", "runningMaxAgeSec", "stages"}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << " in " << json;
  }
  // The name is matched against the fixed list of queues before it goes into a statement, so any
  // other table name gives an error and no counts.
  EXPECT_FALSE(store().fileQueues().queueProgress(ctx(), "files"));
}

TEST_F(QueueProgressTest, CountsByStatus) {
  // "paused" has no member of its own in the progress. It makes the total 3 + 2 + 1 + 4 + 1 = 11
  // while the four named counts add up to 10.
  const std::pair<const char*, int> rows[] = {
      {"pending", 3}, {"running", 2}, {"failed", 1}, {"completed", 4}, {"paused", 1}};
  for (auto [status, n] : rows) {
    for (int i = 0; i < n; ++i) job(kMetadataQueueTable, "movies", status, nowText());
  }
  auto p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->total, 11) << "other statuses count in the total only";
  EXPECT_EQ(p->pending, 3);
  EXPECT_EQ(p->running, 2);
  EXPECT_EQ(p->failed, 1);
  EXPECT_EQ(p->completed, 4);
}

TEST_F(QueueProgressTest, RunningFigures) {
  // With the clock at 08:00:00 this claim dates from 07:48:59.75. The formatted time drops the
  // fraction and gives 07:48:59, and the age of 660.25 s is cut to 660. Since 660 is at least 600
  // the job is stalled, while the two-minute claim on the next line is not.
  const base::Time oldest = clock_.Add(-11min).Add(-250ms);
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(oldest));
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-2min)));
  // The query drops the empty text itself, whereas the next row passes the query and is skipped
  // because its time does not parse. Were that 07:00:00 accepted, it would become the oldest claim
  // and a second stalled job.
  job(kMetadataQueueTable, "movies", "running", "");
  job(kMetadataQueueTable, "movies", "running", "2026-03-01T07:00:00Z");  // not nine digits
  job(kMetadataQueueTable, "movies", "running");                          // no claim time
  // An hour old but pending: the claim time of a job that is not running must not affect the
  // oldest or stalled figures.
  job(kMetadataQueueTable, "movies", "pending", base::FormatNineTime(clock_.Add(-1h)));

  auto p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p) << p.error().message();
  // The running count comes from the cached counts and so includes the three jobs without a usable
  // claim time, which the age and stalled figures ignore.
  EXPECT_EQ(p->running, 5);
  EXPECT_EQ(p->stalled, 1);
  EXPECT_EQ(p->runningOldestAt, "2026-03-01T07:48:59Z");
  EXPECT_EQ(p->runningMaxAgeSec, 660);

  // Exactly ten minutes counts as stalled.
  exec("DELETE FROM metadata_queue");
  // The threshold is inclusive: an age of 600 s meets the >= 600 s test.
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-10min)));
  p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stalled, 1);

  // A claim made this very instant has no age.
  exec("DELETE FROM metadata_queue");
  // An age of 0 leaves runningMaxAgeSec at its default, yet the oldest claim time is still
  // reported.
  job(kMetadataQueueTable, "movies", "running", nowText());
  p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stalled, 0);
  EXPECT_EQ(p->runningMaxAgeSec, 0);
  EXPECT_EQ(p->runningOldestAt, "2026-03-01T08:00:00Z");
}

TEST_F(QueueProgressTest, AnalysisStages) {
  // With music jobs alone there is one stage; a stage without jobs gets no empty entry.
  job(kAnalysisQueueTable, "music", "pending");
  job(kAnalysisQueueTable, "music", "completed");
  auto p = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->stages.size(), 1u);
  EXPECT_EQ(p->stages[0].key, "audio_features");
  EXPECT_EQ(p->stages[0].label, "Audio features");
  EXPECT_EQ(p->stages[0].total, 2);

  // Every mode other than music counts as media_probe, so these three jobs share that stage. The
  // running one is 20 minutes old, which gives 1200 s and one stalled job for the queue as a
  // whole.
  job(kAnalysisQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-20min)));
  job(kAnalysisQueueTable, "tv", "failed");
  job(kAnalysisQueueTable, "tv", "paused");
  p = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->stages.size(), 2u);
  // media_probe comes first although the music jobs were written earlier, because the query orders
  // the stages explicitly. The paused job is in the total of 3 but in none of the named counts.
  const core::QueueProgressStage& probe = p->stages[0];
  EXPECT_EQ(probe.key, "media_probe");
  EXPECT_EQ(probe.label, "Media inspection");
  EXPECT_EQ(probe.total, 3);
  EXPECT_EQ(probe.running, 1);
  EXPECT_EQ(probe.failed, 1);
  EXPECT_EQ(probe.pending, 0);
  const core::QueueProgressStage& audio = p->stages[1];
  EXPECT_EQ(audio.pending, 1);
  EXPECT_EQ(audio.completed, 1);
  // The queue's own figures are the sums over both stages: 3 + 2 = 5 in total.
  EXPECT_EQ(p->total, 5);
  EXPECT_EQ(p->pending, 1);
  EXPECT_EQ(p->running, 1);
  EXPECT_EQ(p->failed, 1);
  EXPECT_EQ(p->completed, 1);
  EXPECT_EQ(p->stalled, 1);
  EXPECT_EQ(p->runningMaxAgeSec, 1200);
}

TEST_F(QueueProgressTest, BusyTests) {
  // updated_at serves as the due time of a pending job, so a time ten minutes ahead means it must
  // wait.
  job(kMetadataQueueTable, "movies", "pending", std::nullopt,
      base::FormatNineTime(clock_.Add(10min)));
  auto busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(*busy) << "a job due later does not make the queue busy";
  // queueBusy looks at the status alone, so the same waiting job does count here.
  busy = store().fileQueues().queueBusy(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);

  // The clock now equals the job's due time, and the comparison is <=, so the job is due at
  // exactly this moment.
  advance(10min);
  busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);

  exec("UPDATE metadata_queue SET status = 'completed'");
  busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  busy = store().fileQueues().queueBusy(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  // A running job makes the queue busy under both tests, whatever its updated_at says.
  exec("UPDATE metadata_queue SET status = 'running'");
  busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);

  // Work in the metadata queue must not show up in another queue's answer.
  busy = store().fileQueues().queueBusy(ctx(), "enrich_queue");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
}

// The same busy rule on the enrichment and refresh queues: a job that runs
// or is due counts, one that waits for a later retry does not, and one bound
// to the maintenance window counts only while windowed work is allowed
// (the online queue has no such jobs).
TEST_F(QueueProgressTest, WorkDueOnEveryQueue) {
  // The jobs inserted below belong to this entity.
  exec(
      "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
      "VALUES ('e1', 'movies.movie', 'E1', ?1, ?1)",
      {nowText()});
  const std::string later = base::FormatNineTime(clock_.Add(10min));
  const std::string earlier = base::FormatNineTime(clock_.Add(-10min));
  // One job and the answer expected for it. windowBound is stored in the row as respect_window;
  // inWindow is the argument telling queueWorkDue whether the maintenance window is open.
  struct Case {
    std::string status, updatedAt;
    bool windowBound, inWindow, due;
  };
  // The window rule applies to pending jobs only: a window-bound job that is running counts even
  // while the window is closed. Being inside the window does not make a job due before its time,
  // as the second-last case shows.
  const Case cases[] = {
      {"pending", later, false, true, false},
      {"pending", earlier, false, false, true},
      {"running", later, false, false, true},
      {"failed", earlier, false, true, false},
      {"completed", earlier, false, true, false},
      {"pending", earlier, true, false, false},  // outside the window
      {"pending", earlier, true, true, true},    // inside it
      {"pending", later, true, true, false},
      {"running", later, true, false, true},
  };
  for (const char* table : {"enrich_queue", "online_enrich_queue", "metadata_refresh_queue"}) {
    const bool online = std::string(table) == "online_enrich_queue";
    for (const Case& c : cases) {
      // The online queue is inserted without respect_window, so a window-bound case cannot be
      // expressed for it.
      if (online && c.windowBound) continue;
      SCOPED_TRACE(std::string(table) + " " + c.status + " " + c.updatedAt +
                   (c.windowBound ? " window-bound" : "") + (c.inWindow ? " in window" : ""));
      // Every case must stand alone: a row left from the case before could keep the queue busy,
      // and the id j1 is used again.
      exec(std::string("DELETE FROM ") + table);
      // The two kinds of table differ in one inserted column: the online queue gets a payload, the
      // others the window flag.
      const std::string extra = online ? ", payload_json" : ", respect_window";
      const std::string value = online ? ", '{}'" : (c.windowBound ? ", 1" : ", 0");
      exec(std::string("INSERT INTO ") + table + "(id, entity_id, status, created_at, updated_at" +
               extra + ") VALUES ('j1', 'e1', ?1, ?2, ?3" + value + ")",
           {c.status, earlier, c.updatedAt});
      auto due = store().fileQueues().queueWorkDue(ctx(), table, c.inWindow);
      ASSERT_TRUE(due) << due.error().message();
      EXPECT_EQ(*due, c.due);
    }
  }
  // An unknown queue is an error, not an answer of "no work due".
  EXPECT_FALSE(store().fileQueues().queueWorkDue(ctx(), "settings", false));
}

TEST_F(QueueProgressTest, ImportQueueStats) {
  // Different queues get different statuses, so a figure put into the wrong member of the
  // statistics would show up.
  job(kMetadataQueueTable, "movies", "pending");
  job(kAnalysisQueueTable, "music", "completed");
  exec(
      "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
      "VALUES ('e1', 'music.album', 'Album', '', '')");
  exec(
      "INSERT INTO enrich_queue(id, entity_id, status, created_at, updated_at) "
      "VALUES ('q1', 'e1', 'failed', '', '')");
  exec(
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
      "updated_at) VALUES ('q2', 'e1', '{}', 'pending', '', '')");

  auto stats = store().fileQueues().ImportQueueStats(ctx());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->metadata.pending, 1);
  EXPECT_EQ(stats->analysis.completed, 1);
  ASSERT_EQ(stats->analysis.stages.size(), 1u);
  EXPECT_EQ(stats->enrich.failed, 1);
  EXPECT_EQ(stats->artwork.total, 0);
  EXPECT_EQ(stats->metadataRefresh.total, 0);
  EXPECT_EQ(stats->online.pending, 1);
  const std::string json = base::ToJSON(*stats);
  // Neither value was filled in by the read, so the JSON omits both. The check on the opening text
  // further down fixes "metadata" as the first member.
  EXPECT_EQ(json.find("providerRetriesDue"), std::string::npos);
  EXPECT_EQ(json.find("notices"), std::string::npos);
  EXPECT_EQ(json.rfind("{\"metadata\":{", 0), 0u) << json;

  // Once a callback is set, ImportQueueStats takes the online figures from it instead of from the
  // queue. 42 matches nothing in the table, so it can come only from the callback.
  core::QueueProgress online;
  online.total = 42;
  store().fileQueues().SetOnlineQueueProgress(
      [&](const base::Context&) -> base::Result<core::QueueProgress> { return online; });
  stats = store().fileQueues().ImportQueueStats(ctx());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->online.total, 42);

  // The cached counts live in another table and can still be read. The error comes from the
  // running-claims query, which goes to the queue table itself, and it makes the whole statistics
  // read fail rather than return part of the figures.
  exec("DROP TABLE artwork_materialize_queue");
  stats = store().fileQueues().ImportQueueStats(ctx());
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().message().find("artwork_materialize_queue"), std::string::npos)
      << stats.error().message();
}

// Jobs by (queue, stage, label, status); the stage is the analysis queue's
// and the online enrichment queue's stage key, the label the online queue's
// stage label, '' elsewhere.
using Counts = std::map<std::tuple<std::string, std::string, std::string, std::string>, int64_t>;

// Holds two ways of getting the same figures: cached() reads what the triggers kept, recount()
// groups the queue tables themselves. For the online queue, onlineProgress() and
// groupedOnlineProgress() form a second such pair. A test writes something and then requires both
// sides to be equal.
class QueueStatusCountsTest : public QueueProgressTest {
 protected:
  // The query must return queue, stage, label, status and count in this order, with one row per
  // key, since a repeated key would overwrite the earlier count. A failed query marks the test as
  // failed and returns what was read so far.
  Counts rows(std::string_view query) {
    Counts out;
    base::Error err = db().Query(ctx(), query, {}, [&](const sql::Row& r) {
      out[{r.Text(0), r.Text(1), r.Text(2), r.Text(3)}] = r.Int(4);
      return base::Error();
    });
    EXPECT_FALSE(err) << query << ": " << err.message();
    return out;
  }

  Counts cached() {
    // A count row whose jobs all left stays behind with n = 0. Grouping the queue table yields no
    // such row, so it has to be dropped here for the two maps to compare equal.
    return rows("SELECT queue, stage, label, status, n FROM queue_status_counts WHERE n <> 0");
  }

  // Every queue table counted row by row.
  Counts recount() {
    Counts out;
    // These four queues have neither stage nor label, so both are written as ''.
    for (const char* table : {"metadata_queue", "enrich_queue", "metadata_refresh_queue",
                              "artwork_materialize_queue"}) {
      // merge would keep the existing entry on a duplicate key, but the queue name is part of the
      // key and differs in every query, so nothing is lost.
      out.merge(rows("SELECT '" + std::string(table) + "', '', '', status, COUNT(*) FROM " + table +
                     " GROUP BY status"));
    }
    // GROUP BY 2 means the second result column, the CASE expression. It repeats the stage rule of
    // the triggers independently of the code that builds them, so both have to change together.
    out.merge(
        rows("SELECT 'analysis_queue', CASE WHEN mode_id = 'music' THEN 'audio_features' ELSE "
             "'media_probe' END, '', status, COUNT(*) FROM analysis_queue GROUP BY 2, status"));
    out.merge(
        rows("SELECT 'online_enrich_queue', stage_key, stage_label, status, COUNT(*) "
             "FROM online_enrich_queue GROUP BY stage_key, stage_label, status"));
    return out;
  }

  std::string entity(const std::string& type = "music.album") {
    const std::string id = base::NewID();
    // Albums all get the name "Album"; an entity of another type is named by its own id, so those
    // names differ from one another.
    exec(
        "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
        "VALUES (?, ?, ?, 'music', ?, ?)",
        {id, type, type == "music.album" ? std::string("Album") : id, nowText(), nowText()});
    return id;
  }

  EnrichQueues& online() { return store().enrichQueues(); }

  // The online progress as a grouping of the whole queue table gives it:
  // stages in their progress rank, then by label and key.
  core::QueueProgress groupedOnlineProgress() {
    // The reference for the online progress. It reads the queue table directly, so a mistake in
    // the cached counts cannot affect both sides of the comparison.
    core::QueueProgress out;
    base::Error err = db().Query(
        ctx(),
        "SELECT stage_key, stage_label, status, COUNT(*) FROM online_enrich_queue "
        "GROUP BY stage_key, stage_label, status ORDER BY CASE stage_key "
        "WHEN 'fallback_identity' THEN 0 WHEN 'artwork_bios' THEN 1 WHEN 'artwork' THEN 2 "
        "WHEN 'bios' THEN 3 WHEN 'track_identity' THEN 4 WHEN 'track_extras' THEN 4 "
        "WHEN 'extras' THEN 5 ELSE 6 END, stage_label, stage_key, status",
        {}, [&](const sql::Row& r) {
          // A stage here is a pair of key and label, so one key with two labels gives two stages.
          // Looking at the last stage alone is enough because the ORDER BY keeps rows of one pair
          // together; track_identity and track_extras share rank 4 and are kept apart by label and
          // key.
          if (out.stages.empty() || out.stages.back().key != r.Text(0) ||
              out.stages.back().label != r.Text(1)) {
            out.stages.push_back({});
            out.stages.back().key = r.Text(0);
            out.stages.back().label = r.Text(1);
          }
          core::QueueProgressStage& stage = out.stages.back();
          const int64_t n = r.Int(3);
          const std::string status = r.Text(2);
          stage.total += n;
          out.total += n;
          // Pairs a status name with the stage's counter and the queue's counter. A status that
          // matches none stays in the totals only, as in the progress read.
          for (auto [name, in, all] : {std::tuple{"pending", &stage.pending, &out.pending},
                                       std::tuple{"running", &stage.running, &out.running},
                                       std::tuple{"failed", &stage.failed, &out.failed},
                                       std::tuple{"completed", &stage.completed, &out.completed}}) {
            if (status == name) {
              *in += n;
              *all += n;
            }
          }
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    // Adds the stalled and oldest-run figures, which the grouping above does not give; without
    // them the comparison would fail whenever a job with a claim time is running.
    EXPECT_FALSE(queues().populateQueueRunningProgress(ctx(), "online_enrich_queue", out));
    return out;
  }

  // The counts by stage; the queue's state has its own test.
  core::QueueProgress onlineProgress() {
    auto p = online().OnlineEnrichQueueProgress(ctx());
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return core::QueueProgress{};
    // The grouped reference leaves state and nextRunAt empty, so they are cleared here, for the
    // queue and for its stages, before the two are compared.
    p->state.clear();
    p->nextRunAt.clear();
    for (auto& s : p->stages) {
      s.state.clear();
      s.nextRunAt.clear();
    }
    return *p;
  }

  bool enqueueOnline(const std::string& entityId, const std::string& key, const std::string& label,
                     bool force = false) {
    // True only when the call succeeded and reported true. An error fails the test and also
    // returns false, so a caller expecting false still sees the failure.
    auto q = online().EnqueueOnlineEnrichJobWithStage(ctx(), entityId, R"({"version":2})", key,
                                                      label, force);
    EXPECT_TRUE(q) << q.error().message();
    return q && *q;
  }

  // n music albums with online jobs, spread over stages and statuses, in
  // one statement.
  void manyOnlineJobs(int n) {
    // Every third entity is a movie, the rest are albums: 3000 entities give 1000 movies and 2000
    // albums.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
        "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
        "SELECT 'bulk-' || i, CASE i % 3 WHEN 0 THEN 'movies.movie' ELSE 'music.album' END, "
        "'Bulk ' || i, CASE i % 3 WHEN 0 THEN 'movies' ELSE 'music' END, ?2, ?2 FROM k",
        {n, nowText()});
    // Everything is derived from the entity's rowid, so the mix is the same on every run. Rowid 10
    // gives stage extras, label "Stage 2", priority 100 + 3 * 100 = 400 and status pending. The
    // test for running comes first, so a multiple of 500 is running whatever the later branches
    // say, and those rows alone get a claim time. They are a small share: six among 3000
    // consecutive rowids.
    exec(
        "INSERT INTO online_enrich_queue(id, entity_id, payload_json, stage_key, stage_label, "
        "priority, status, created_at, updated_at, locked_at) "
        "SELECT 'job-' || id, id, '{}', "
        "CASE rowid % 4 WHEN 0 THEN 'artwork' WHEN 1 THEN 'bios' WHEN 2 THEN 'extras' "
        "ELSE 'artwork_bios' END, 'Stage ' || (rowid % 4), 100 + rowid % 7 * 100, "
        "CASE WHEN rowid % 500 = 0 THEN 'running' WHEN rowid % 5 = 1 THEN 'completed' "
        "WHEN rowid % 11 = 2 THEN 'failed' ELSE 'pending' END, ?1, ?1, "
        "CASE WHEN rowid % 500 = 0 THEN ?1 END FROM entities WHERE id LIKE 'bulk-%'",
        {nowText()});
  }

  // The detail lines of the statement's query plan.
  std::vector<std::string> planOf(const std::string& q) {
    std::vector<std::string> plan;
    // The fourth column of EXPLAIN QUERY PLAN holds the readable description of a step; the ones
    // before it are numbers.
    base::Error err = db().Query(ctx(), "EXPLAIN QUERY PLAN " + q, {}, [&](const sql::Row& r) {
      plan.push_back(r.Text(3));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return plan;
  }

  FileQueues& queues() { return store().fileQueues(); }

  // Runs the statement in a transaction that is rolled back.
  void rolledBack(std::string_view statement) {
    // The triggers write inside the same transaction as the statement that fires them, so a
    // rollback has to undo the queue change and the count change together.
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx(), statement));
    ASSERT_FALSE(tx->Rollback());
  }

  void reopen() {
    // The old store is closed before the same database file is opened again; the opening is what
    // brings the counts schema up to date.
    ASSERT_FALSE(store_->Close());
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The new store has a new queue object that does not know the test clock. The lambda reads
    // clock_ at each call, so later changes of the clock are seen as well.
    store_->fileQueues().SetQueueClock([this] { return clock_; });
  }
};

// Each step writes the queues as the import, the scans and the maintenance
// do; after each one the cached counts equal a full recount.
TEST_F(QueueStatusCountsTest, FollowEveryWrite) {
  const std::string music = lib("music"), movies = lib("movies");
  std::vector<std::string> tracks, films;
  for (int i = 0; i < 5; ++i) tracks.push_back(addFile(music));
  for (int i = 0; i < 3; ++i) films.push_back(addFile(movies));
  const std::string album = entity(), other = entity();
  // Later steps pick jobs by their position here: 0 to 2 are completed, 3 fails, 4 is retried and
  // 5 deferred, so each claimed job is finished once. Adding or moving a claim shifts these
  // positions.
  std::vector<std::string> claimed;   // metadata job ids, in claim order
  std::vector<std::string> analysed;  // analysis job ids, in claim order
  // An ASSERT in a lambda leaves that lambda only, not the test. The loop below therefore checks
  // HasFatalFailure after every step.
  auto ok = [](const base::Error& err) { ASSERT_FALSE(err) << err.message(); };
  auto claimMetadata = [&] {
    auto job = queues().ClaimMetadataJobExcludingModes(ctx(), {});
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(job->has_value());
    claimed.push_back((*job)->id);
  };
  auto claimAnalysis = [&] {
    auto job = queues().ClaimAnalysisJobForWindowModes(ctx(), true, {}, {});
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(job->has_value());
    analysed.push_back((*job)->id);
  };

  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"enqueue metadata",
       [&] {
         std::vector<core::ScanAnalysisRequest> reqs;
         for (const auto& f : tracks) reqs.push_back(request(f, "music"));
         for (const auto& f : films) reqs.push_back(request(f, "movies"));
         ok(queues().EnqueueMetadataJobs(ctx(), reqs));
       }},
      {"enqueue again, merged",
       [&] { ok(queues().EnqueueMetadataJobs(ctx(), {request(tracks[0])})); }},
      {"claim",
       [&] {
         // Eight jobs were enqueued, five tracks and three films, so six claims leave two pending
         // and the table holds several statuses at once.
         for (int i = 0; i < 6; ++i) claimMetadata();
       }},
      {"complete and ensure analysis",
       [&] {
         // Touches two queues in one call: the metadata job changes status and an analysis job is
         // ensured for the file in the request.
         for (int i = 0; i < 3; ++i) {
           ok(queues().CompleteMetadataJobAndEnsureAnalysis(ctx(), claimed[i],
                                                            request(tracks[i], "music")));
         }
       }},
      {"fail", [&] { ok(queues().FailMetadataJob(ctx(), claimed[3], base::Error::New("bad"))); }},
      {"retry later",
       [&] {
         ok(queues().RetryMetadataJobAfter(ctx(), claimed[4], base::Error::New("busy"), 1min));
       }},
      {"defer", [&] { ok(queues().DeferMetadataJobWithoutAttempt(ctx(), claimed[5], 1min)); }},
      {"revive failed",
       [&] {
         auto n = queues().RetryFailedMetadataJobs(ctx(), 5);
         ASSERT_TRUE(n) << n.error().message();
       }},
      {"enqueue analysis",
       [&] {
         ok(queues().EnqueueAnalysisJobs(
             ctx(), {request(films[0], "movies"), request(films[1], "movies")}));
       }},
      {"claim analysis",
       [&] {
         // The three completed metadata jobs asked for analysis and two films were added, which
         // leaves enough jobs for four claims. The fourth is not finished by any later step, so
         // "reset running" finds a running job.
         for (int i = 0; i < 4; ++i) claimAnalysis();
       }},
      {"complete analysis", [&] { ok(queues().CompleteAnalysisJob(ctx(), analysed[0])); }},
      {"fail analysis",
       [&] { ok(queues().FailAnalysisJob(ctx(), analysed[1], base::Error::New("probe"))); }},
      {"complete and requeue analysis",
       [&] {
         std::string file;
         // The claim order is not assumed: the file is read from the job's own row so that the
         // requeue request names the same file.
         ASSERT_FALSE(db().QueryRow(ctx(), "SELECT file_id FROM analysis_queue WHERE id = ?",
                                    {analysed[2]}, [&](const sql::Row& r) {
                                      file = r.Text(0);
                                      return base::Error();
                                    }));
         ok(queues().CompleteAnalysisJobAndRequeue(ctx(), analysed[2], request(file)));
       }},
      {"reset running", [&] { ok(queues().ResetRunningImportJobs(ctx())); }},
      {"status written unchanged", [&] { exec("UPDATE metadata_queue SET status = status"); }},
      {"analysis job changes stage",
       [&] {
         // The status stays the same while the job moves from audio_features to media_probe. The
         // update trigger has to react to mode_id as well, taking one from the old count row and
         // adding one to the new.
         exec("UPDATE analysis_queue SET mode_id = 'movies' WHERE file_id = ?", {tracks[1]});
       }},
      {"cancel", [&] { exec("DELETE FROM metadata_queue WHERE file_id = ?", {films[2]}); }},
      {"file removed, its jobs cascade",
       [&] { exec("DELETE FROM files WHERE id = ?", {tracks[1]}); }},
      {"enqueue enrich",
       [&] {
         ok(store().enrichQueues().EnqueueEnrichJobs(ctx(), {album, other}, false));
       }},
      {"claim, complete and fail enrich",
       [&] {
         // The first claimed job is completed and the second fails, so the reset that follows
         // meets both end states.
         for (int i = 0; i < 2; ++i) {
           auto job = store().enrichQueues().ClaimEnrichJobForWindowExcludingModes(ctx(), true, {});
           ASSERT_TRUE(job) << job.error().message();
           ASSERT_TRUE(job->has_value());
           ok(i == 0
                  ? store().enrichQueues().CompleteEnrichJob(ctx(), (*job)->id)
                  : store().enrichQueues().FailEnrichJob(ctx(), (*job)->id, base::Error::New("x")));
         }
       }},
      {"reset enrich",
       [&] {
         QueueCount n = store().enrichQueues().ResetEnrichJobs(ctx(), {album, other});
         ASSERT_FALSE(n.err) << n.err.message();
       }},
      {"entity removed, its jobs cascade",
       [&] { exec("DELETE FROM entities WHERE id = ?", {other}); }},
      {"a rolled-back write counts nothing",
       [&] { rolledBack("UPDATE analysis_queue SET status = 'failed'"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    // Stops at the first broken step, because the following ones index into lists that it may have
    // left too short.
    if (HasFatalFailure()) return;
    // Comparing after each step, not once at the end, names the write that broke the counts and
    // keeps two opposite errors from cancelling out.
    EXPECT_EQ(cached(), recount());
  }
  // The figures the progress reads give are those of the recount.
  const Counts want = recount();
  auto metadata = queues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(metadata) << metadata.error().message();
  int64_t total = 0;
  for (const auto& [key, n] : want) {
    if (std::get<0>(key) == kMetadataQueueTable) total += n;
  }
  EXPECT_EQ(metadata->total, total);
  // Guards against both sides being zero, which would also satisfy the equality above.
  EXPECT_GT(metadata->total, 0);
  auto analysis = queues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(analysis) << analysis.error().message();
  // Both stages must be present, or the loop would check less than it seems to.
  ASSERT_EQ(analysis->stages.size(), 2u);
  for (const core::QueueProgressStage& stage : analysis->stages) {
    SCOPED_TRACE(stage.key);
    // The recount holds no entry for a status without jobs, so a missing key stands for zero.
    auto of = [&](const char* status) {
      auto it = want.find({std::string(kAnalysisQueueTable), stage.key, "", status});
      return it == want.end() ? 0 : it->second;
    };
    EXPECT_EQ(stage.pending, of("pending"));
    EXPECT_EQ(stage.running, of("running"));
    EXPECT_EQ(stage.failed, of("failed"));
    EXPECT_EQ(stage.completed, of("completed"));
  }
}

// A catalogue whose counts were kept without the triggers (an older one, or
// a queue table rebuilt) is counted afresh at open; a current one is left
// as it is.
TEST_F(QueueStatusCountsTest, CountedAfreshWhenTheTriggersWereMissing) {
  job(kMetadataQueueTable, "movies", "pending");
  job(kAnalysisQueueTable, "music", "running", nowText());
  exec("DROP TRIGGER queue_status_counts_metadata_queue_insert");
  // With the insert trigger gone this row reaches the queue but not the counts. Together with the
  // false 7 below, the cached figures are now wrong in two queues.
  job(kMetadataQueueTable, "movies", "completed");  // not counted
  exec("UPDATE queue_status_counts SET n = 7 WHERE queue = 'analysis_queue'");
  ASSERT_NE(cached(), recount());
  reopen();
  EXPECT_EQ(cached(), recount());
  // Three groups remain: pending and completed metadata jobs, and the one analysis job.
  EXPECT_EQ(cached().size(), 3u);

  // The triggers still name the dropped table, so no queue may be written until the store has been
  // reopened and the table is back.
  exec("DROP TABLE queue_status_counts");
  reopen();
  EXPECT_EQ(cached(), recount());
  job(kMetadataQueueTable, "movies", "pending");
  EXPECT_EQ(cached(), recount()) << "the triggers count again";

  // With the table and all triggers in place the open changes nothing.
  exec(
      "UPDATE queue_status_counts SET n = 9 WHERE queue = 'metadata_queue' AND "
      "status = 'pending'");
  reopen();
  // The queue really holds two pending metadata jobs. The false 9 serves as a marker: a recount at
  // open would have replaced it by 2, so finding it again shows that the counts were left alone.
  EXPECT_EQ(count("SELECT n FROM queue_status_counts WHERE queue = 'metadata_queue' AND "
                  "status = 'pending'"),
            9);
}

// Each step writes the online queue as the gate, the workers and the
// maintenance do; after each one the cached counts equal a full recount and
// the progress by stage equals a grouping of the whole queue table.
TEST_F(QueueStatusCountsTest, OnlineStagesFollowEveryWrite) {
  const std::string a1 = entity(), a2 = entity(), a3 = entity(), a4 = entity();
  const std::string t1 = entity("music.track"), t2 = entity("music.track");
  const std::string genre = entity("music.genre");
  std::vector<OnlineEnrichQueueJob> claimed;
  auto ok = [](const base::Error& err) { ASSERT_FALSE(err) << err.message(); };
  // Appends to claimed, and the later steps use positions 0 to 3 from the first four claims. The
  // jobs are copied, so id and entityId stay usable after the rows have changed.
  auto claim = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto job = online().ClaimOnlineEnrichJobExcludingModes(ctx(), {});
      ASSERT_TRUE(job) << job.error().message();
      ASSERT_TRUE(job->has_value());
      claimed.push_back(**job);
    }
  };

  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"enqueue new",
       [&] {
         EXPECT_TRUE(enqueueOnline(a1, "artwork", "Artwork"));
         EXPECT_TRUE(enqueueOnline(a2, "bios", "Bios and reviews"));
         EXPECT_TRUE(enqueueOnline(a3, "extras", "Online extras"));
         // Same key as the first job but another label, so the two count as separate stages until
         // a later step gives this one the label "Artwork".
         EXPECT_TRUE(enqueueOnline(a4, "artwork", "Cover art"));
         EXPECT_TRUE(enqueueOnline(t1, "track_identity", "Track identity"));
         EXPECT_TRUE(enqueueOnline(t2, "bios", "Bios and reviews"));
         // An empty key and label are ordinary values for the counts: the job forms a stage of its
         // own under '' and ''.
         EXPECT_TRUE(enqueueOnline(genre, "", ""));
       }},
      {"pending job takes another stage",
       [&] { EXPECT_TRUE(enqueueOnline(a1, "fallback_identity", "Online fallback identity")); }},
      {"pending job takes another label only",
       [&] { EXPECT_TRUE(enqueueOnline(a4, "artwork", "Artwork")); }},
      {"claim", [&] { claim(4); }},
      {"complete", [&] { ok(online().CompleteOnlineEnrichJob(ctx(), claimed[0].id)); }},
      {"fail",
       [&] { ok(online().FailOnlineEnrichJob(ctx(), claimed[1].id, base::Error::New("x"))); }},
      {"retry later",
       [&] {
         // The job returns to the queue with a later due time, and its stage and label must
         // survive in the counts.
         ok(online().RetryOnlineEnrichJobAfter(ctx(), claimed[2].id, base::Error::New("busy"),
                                               std::chrono::minutes(1)));
       }},
      {"running job forced to another stage",
       [&] { EXPECT_TRUE(enqueueOnline(claimed[3].entityId, "extras", "Online extras", true)); }},
      {"its run ends and the rerun is pending",
       [&] { ok(online().CompleteOnlineEnrichJob(ctx(), claimed[3].id)); }},
      {"completed job revived by force with another stage",
       [&] { EXPECT_TRUE(enqueueOnline(claimed[0].entityId, "bios", "Bios and reviews", true)); }},
      {"failed job left alone without force",
       [&] { EXPECT_FALSE(enqueueOnline(claimed[1].entityId, "artwork", "Artwork")); }},
      {"claim and reset running",
       [&] {
         // Takes two more jobs and puts them back, so both move out of their count row and in
         // again.
         claim(2);
         ok(online().ResetRunningOnlineEnrichJobs(ctx()));
       }},
      {"claim again", [&] { claim(1); }},
      {"entity deleted, its job cascades",
       [&] { exec("DELETE FROM entities WHERE id = ?", {a2}); }},
      {"track jobs retired",
       [&] {
         auto n = online().RetireTrackEnrichmentJobs(ctx());
         ASSERT_TRUE(n) << n.error().message();
       }},
      {"label alone rewritten",
       [&] {
         // Neither status nor stage key changes here, so only the label comparison in the
         // trigger's condition can notice the move.
         exec("UPDATE online_enrich_queue SET stage_label = 'Renamed' WHERE entity_id = ?", {a3});
       }},
      {"columns written unchanged",
       [&] { exec("UPDATE online_enrich_queue SET status = status, stage_key = stage_key"); }},
      {"a rolled-back write counts nothing",
       [&] { rolledBack("UPDATE online_enrich_queue SET stage_label = 'x'"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    if (HasFatalFailure()) return;
    EXPECT_EQ(cached(), recount());
    // The second check covers what the counts alone do not show: the order of the stages, their
    // labels and the sums by stage and for the queue.
    const core::QueueProgress want = groupedOnlineProgress();
    EXPECT_EQ(onlineProgress(), want)
        << base::ToJSON(onlineProgress()) << "\nwant " << base::ToJSON(want);
  }
  // Makes sure the steps leave jobs in several stages, so that the order and separation of stages
  // were really compared.
  EXPECT_GE(groupedOnlineProgress().stages.size(), 4u);
}

// The progress by stage reads a few rows of the cached counts and the
// queue's running rows through its status index, never the whole queue.
TEST_F(QueueStatusCountsTest, OnlineProgressReadsNoWholeQueue) {
  manyOnlineJobs(3000);
  EXPECT_EQ(onlineProgress(), groupedOnlineProgress());
  // Table statistics can lead the planner to another plan, so both states are checked. The run
  // without them must come first, as ANALYZE stores its results in the database.
  for (bool analysed : {false, true}) {
    SCOPED_TRACE(analysed ? "with statistics" : "without statistics");
    if (analysed) exec("ANALYZE");
    const std::vector<std::string> stages = planOf(onlineEnrichStageCountsSQL());
    ASSERT_FALSE(stages.empty());
    for (const std::string& line : stages) {
      EXPECT_EQ(line.find("online_enrich_queue"), std::string::npos) << line;
      // rfind from position 0 matches at the very start only, so this rejects a plan step that
      // begins with SCAN.
      EXPECT_NE(line.rfind("SCAN", 0), 0u) << line;
    }
    // The queue name is the first column of the primary key, so the read seeks straight to that
    // queue's few rows.
    EXPECT_NE(stages[0].find("SEARCH queue_status_counts USING PRIMARY KEY (queue=?)"),
              std::string::npos)
        << stages[0];
    const std::vector<std::string> running = planOf(queueRunningClaimsSQL("online_enrich_queue"));
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0].find("SEARCH online_enrich_queue USING INDEX"), std::string::npos)
        << running[0];
    // The closing parenthesis is left out on purpose: the index may narrow the search by further
    // columns after status.
    EXPECT_NE(running[0].find("(status=?"), std::string::npos) << running[0];
  }
}

// Catalogues whose counts were kept by an earlier layout (the counts table
// without labels, or a trigger of another definition) are counted afresh
// at open, per stage and label.
TEST_F(QueueStatusCountsTest, OlderCountsLayoutRebuiltAtOpen) {
  const std::string a = entity(), b = entity();
  ASSERT_TRUE(enqueueOnline(a, "artwork", "Artwork"));
  ASSERT_TRUE(enqueueOnline(b, "bios", "Bios and reviews"));
  job(kMetadataQueueTable, "movies", "pending");
  const std::pair<const char*, std::vector<std::string>> layouts[] = {
      {"counts without labels",
       {"DROP TABLE queue_status_counts",
        "CREATE TABLE queue_status_counts (queue TEXT NOT NULL, stage TEXT NOT NULL, "
        "status TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(queue, stage, status)) "
        "WITHOUT ROWID",
        "INSERT INTO queue_status_counts VALUES ('online_enrich_queue', '', 'pending', 2)"}},
      {"update trigger of an earlier definition",
       {"DROP TRIGGER queue_status_counts_online_enrich_queue_update",
        "CREATE TRIGGER queue_status_counts_online_enrich_queue_update AFTER UPDATE OF status "
        "ON online_enrich_queue FOR EACH ROW WHEN OLD.status IS NOT NEW.status BEGIN "
        "SELECT 1; END",
        "UPDATE online_enrich_queue SET stage_label = 'Cover art' WHERE entity_id = '" + a + "'"}},
  };
  for (const auto& [name, statements] : layouts) {
    SCOPED_TRACE(name);
    for (const std::string& statement : statements) exec(statement);
    // The first layout has no label column, so cached() would fail on it. The check that the
    // counts are stale runs only where they can be read.
    if (count("SELECT COUNT(*) FROM pragma_table_info('queue_status_counts') "
              "WHERE name = 'label'") == 1) {
      // Confirms that the setup did make the counts wrong; otherwise the comparison after
      // reopening would prove nothing.
      ASSERT_NE(cached(), recount());
    }
    // The stored text of the table or trigger differs from the present definition, which is enough
    // to have everything dropped and counted again. The second layout thus starts from the schema
    // rebuilt in the first round.
    reopen();
    EXPECT_EQ(cached(), recount());
    EXPECT_EQ(onlineProgress(), groupedOnlineProgress());
    ASSERT_TRUE(enqueueOnline(b, "extras", "Online extras"));
    EXPECT_EQ(cached(), recount()) << "the triggers count again";
  }
}

}  // namespace
}  // namespace orvane::graph
