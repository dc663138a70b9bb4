#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "graph/queue_test_fixture.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using namespace std::chrono_literals;
namespace sql = base::sqlite;

class QueueProgressTest : public QueueTest {
 protected:
  // One queue row of the given status (and claim time) for a new file.
  void job(std::string_view table, const std::string& mode, const std::string& status,
           std::optional<std::string> lockedAt = std::nullopt,
           std::optional<std::string> updatedAt = std::nullopt) {
    std::string f = addFile(lib(mode));
    exec("INSERT INTO " + std::string(table) +
             "(id, file_id, mode_id, request_json, status, created_at, updated_at, locked_at) "
             "VALUES (?, ?, ?, '{}', ?, ?, ?, ?)",
         {base::NewID(), f, mode, status, nowText(), updatedAt.value_or(nowText()), lockedAt});
  }

  std::string lib(const std::string& mode) {
    auto it = libs_.find(mode);
    if (it != libs_.end()) return it->second;
    return libs_[mode] = addLibrary(mode);
  }

  std::map<std::string, std::string> libs_;
};

TEST_F(QueueProgressTest, EmptyQueue) {
  for (const char* table :
       {"metadata_queue", "analysis_queue", "enrich_queue", "online_enrich_queue",
        "metadata_refresh_queue", "artwork_materialize_queue"}) {
    SCOPED_TRACE(table);
    auto p = store().fileQueues().queueProgress(ctx(), table);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, core::QueueProgress{});
  }
  auto a = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->stages.empty());
  const std::string json = base::ToJSON(*a);
  for (const char* absent : {"stalled", "runningOldestAt", "runningMaxAgeSec", "stages"}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << " in " << json;
  }
  EXPECT_FALSE(store().fileQueues().queueProgress(ctx(), "files"));
}

TEST_F(QueueProgressTest, CountsByStatus) {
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
  const base::Time oldest = clock_.Add(-11min).Add(-250ms);
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(oldest));
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-2min)));
  job(kMetadataQueueTable, "movies", "running", "");
  job(kMetadataQueueTable, "movies", "running", "2026-03-01T07:00:00Z");  // not nine digits
  job(kMetadataQueueTable, "movies", "running");                          // no claim time
  job(kMetadataQueueTable, "movies", "pending", base::FormatNineTime(clock_.Add(-1h)));

  auto p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->running, 5);
  EXPECT_EQ(p->stalled, 1);
  EXPECT_EQ(p->runningOldestAt, "2026-03-01T07:48:59Z");
  EXPECT_EQ(p->runningMaxAgeSec, 660);

  // Exactly ten minutes counts as stalled.
  exec("DELETE FROM metadata_queue");
  job(kMetadataQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-10min)));
  p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stalled, 1);

  // A claim made this very instant has no age.
  exec("DELETE FROM metadata_queue");
  job(kMetadataQueueTable, "movies", "running", nowText());
  p = store().fileQueues().queueProgress(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stalled, 0);
  EXPECT_EQ(p->runningMaxAgeSec, 0);
  EXPECT_EQ(p->runningOldestAt, "2026-03-01T08:00:00Z");
}

TEST_F(QueueProgressTest, AnalysisStages) {
  job(kAnalysisQueueTable, "music", "pending");
  job(kAnalysisQueueTable, "music", "completed");
  auto p = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->stages.size(), 1u);
  EXPECT_EQ(p->stages[0].key, "audio_features");
  EXPECT_EQ(p->stages[0].label, "Audio features");
  EXPECT_EQ(p->stages[0].total, 2);

  job(kAnalysisQueueTable, "movies", "running", base::FormatNineTime(clock_.Add(-20min)));
  job(kAnalysisQueueTable, "tv", "failed");
  job(kAnalysisQueueTable, "tv", "paused");
  p = store().fileQueues().AnalysisQueueProgress(ctx());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->stages.size(), 2u);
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
  EXPECT_EQ(p->total, 5);
  EXPECT_EQ(p->pending, 1);
  EXPECT_EQ(p->running, 1);
  EXPECT_EQ(p->failed, 1);
  EXPECT_EQ(p->completed, 1);
  EXPECT_EQ(p->stalled, 1);
  EXPECT_EQ(p->runningMaxAgeSec, 1200);
}

TEST_F(QueueProgressTest, BusyTests) {
  job(kMetadataQueueTable, "movies", "pending", std::nullopt,
      base::FormatNineTime(clock_.Add(10min)));
  auto busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_FALSE(*busy) << "a job due later does not make the queue busy";
  busy = store().fileQueues().queueBusy(ctx(), kMetadataQueueTable);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);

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

  exec("UPDATE metadata_queue SET status = 'running'");
  busy = store().fileQueues().MetadataQueueBusy(ctx());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);

  busy = store().fileQueues().queueBusy(ctx(), "enrich_queue");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
}

TEST_F(QueueProgressTest, ImportQueueStats) {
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
  EXPECT_EQ(json.find("providerRetriesDue"), std::string::npos);
  EXPECT_EQ(json.find("notices"), std::string::npos);
  EXPECT_EQ(json.rfind("{\"metadata\":{", 0), 0u) << json;

  core::QueueProgress online;
  online.total = 42;
  store().fileQueues().SetOnlineQueueProgress(
      [&](const base::Context&) -> base::Result<core::QueueProgress> { return online; });
  stats = store().fileQueues().ImportQueueStats(ctx());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->online.total, 42);

  exec("DROP TABLE artwork_materialize_queue");
  stats = store().fileQueues().ImportQueueStats(ctx());
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().message().find("artwork_materialize_queue"), std::string::npos)
      << stats.error().message();
}

}  // namespace
}  // namespace orvane::graph
