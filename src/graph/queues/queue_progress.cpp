// Progress figures and busy tests of the durable queues: counts by status,
// the age of the oldest running job and how many running jobs look stalled,
// the analysis queue's two stages, and the statistics of all queues. Reads
// only, without the writer lock, on the read-only pool when one is open.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/time.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// A running job claimed this long ago counts as stalled.
constexpr auto kStalledAfter = std::chrono::seconds(600);

// The durable queue named by table, as our own constant; empty when table
// names none. Statements are built only from the returned constant.
std::string_view queueTable(std::string_view table) {
  static constexpr std::string_view kQueues[] = {
      "metadata_queue",      "analysis_queue",         "enrich_queue",
      "online_enrich_queue", "metadata_refresh_queue", "artwork_materialize_queue",
  };
  for (std::string_view q : kQueues) {
    if (q == table) return q;
  }
  return {};
}

base::Error unknownQueue(std::string_view table) {
  return base::errorf("unknown queue table \"{}\"", table);
}

// Puts count into the member of progress (or stage) named by status; other
// statuses count only in the total, which the caller adds.
template <typename P>
void addStatusCount(P& p, std::string_view status, int64_t count) {
  if (status == "pending") {
    p.pending += count;
  } else if (status == "running") {
    p.running += count;
  } else if (status == "failed") {
    p.failed += count;
  } else if (status == "completed") {
    p.completed += count;
  }
}

}  // namespace

base::Result<core::QueueProgress> FileQueues::queueProgress(const base::Context& ctx,
                                                            std::string_view table) {
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);
  core::QueueProgress progress;
  base::Error err =
      store_.readDB().Query(ctx, fmt::format("SELECT status, COUNT(*) FROM {} GROUP BY status", t),
                            {}, [&](const sql::Row& r) {
                              const int64_t n = r.Int(1);
                              progress.total += n;
                              addStatusCount(progress, r.TextView(0), n);
                              return base::Error();
                            });
  if (err) return err;
  err = populateQueueRunningProgress(ctx, t, progress);
  if (err) return err;
  return progress;
}

base::Error FileQueues::populateQueueRunningProgress(const base::Context& ctx,
                                                     std::string_view table,
                                                     core::QueueProgress& progress) {
  if (progress.running <= 0) return base::Error();
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);

  std::vector<std::string> claims;
  base::Error err = store_.readDB().Query(
      ctx,
      fmt::format("SELECT locked_at FROM {} WHERE status = 'running' AND locked_at IS NOT NULL "
                  "AND locked_at <> ''",
                  t),
      {}, [&](const sql::Row& r) {
        claims.push_back(r.Text(0));
        return base::Error();
      });
  if (err) return err;

  const base::Time current = queueNow();
  std::optional<base::Time> oldest;
  for (const auto& text : claims) {
    auto at = base::ParseRFC3339Nine(text);
    if (!at) continue;
    if (!oldest || at->Before(*oldest)) oldest = *at;
    if (current.Sub(*at) >= kStalledAfter) ++progress.stalled;
  }
  if (oldest) {
    progress.runningOldestAt = base::FormatSecondsTime(*oldest);
    const int64_t age =
        std::chrono::duration_cast<std::chrono::seconds>(current.Sub(*oldest)).count();
    if (age > 0) progress.runningMaxAgeSec = age;
  }
  return base::Error();
}

base::Result<core::QueueProgress> FileQueues::AnalysisQueueProgress(const base::Context& ctx) {
  core::QueueProgress progress;
  base::Error err = store_.readDB().Query(
      ctx,
      "SELECT CASE WHEN mode_id = 'music' THEN 'audio_features' ELSE 'media_probe' END "
      "AS stage, status, COUNT(*) FROM analysis_queue GROUP BY stage, status "
      "ORDER BY CASE stage WHEN 'media_probe' THEN 0 ELSE 1 END, status",
      {}, [&](const sql::Row& r) {
        std::string key = r.Text(0);
        core::QueueProgressStage* stage = nullptr;
        for (auto& s : progress.stages) {
          if (s.key == key) stage = &s;
        }
        if (stage == nullptr) {
          core::QueueProgressStage fresh;
          fresh.label = key == "audio_features" ? "Audio features" : "Media inspection";
          fresh.key = std::move(key);
          progress.stages.push_back(std::move(fresh));
          stage = &progress.stages.back();
        }
        const int64_t n = r.Int(2);
        std::string_view status = r.TextView(1);
        stage->total += n;
        progress.total += n;
        addStatusCount(*stage, status, n);
        addStatusCount(progress, status, n);
        return base::Error();
      });
  if (err) return err;
  err = populateQueueRunningProgress(ctx, kAnalysisQueueTable, progress);
  if (err) return err;
  return progress;
}

base::Result<graph::ImportQueueStats> FileQueues::ImportQueueStats(const base::Context& ctx) {
  graph::ImportQueueStats stats;
  auto metadata = queueProgress(ctx, "metadata_queue");
  if (!metadata) return metadata.error();
  stats.metadata = std::move(*metadata);
  auto analysis = AnalysisQueueProgress(ctx);
  if (!analysis) return analysis.error();
  stats.analysis = std::move(*analysis);
  auto enrich = queueProgress(ctx, "enrich_queue");
  if (!enrich) return enrich.error();
  stats.enrich = std::move(*enrich);
  auto artwork = queueProgress(ctx, "artwork_materialize_queue");
  if (!artwork) return artwork.error();
  stats.artwork = std::move(*artwork);
  auto refresh = queueProgress(ctx, "metadata_refresh_queue");
  if (!refresh) return refresh.error();
  stats.metadataRefresh = std::move(*refresh);
  auto online =
      onlineQueueProgress_ ? onlineQueueProgress_(ctx) : queueProgress(ctx, "online_enrich_queue");
  if (!online) return online.error();
  stats.online = std::move(*online);
  return stats;
}

base::Result<bool> FileQueues::MetadataQueueBusy(const base::Context& ctx) {
  bool busy = false;
  base::Error err =
      store_.DB().QueryRow(ctx,
                           "SELECT EXISTS(SELECT 1 FROM metadata_queue WHERE status = 'running' "
                           "OR (status = 'pending' AND updated_at <= ?))",
                           {base::FormatNineTime(queueNow())}, [&](const sql::Row& r) {
                             busy = r.Bool(0);
                             return base::Error();
                           });
  if (err) return err;
  return busy;
}

base::Result<bool> FileQueues::queueBusy(const base::Context& ctx, std::string_view table) {
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);
  bool busy = false;
  base::Error err = store_.DB().QueryRow(
      ctx, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE status IN ('pending', 'running'))", t),
      {}, [&](const sql::Row& r) {
        busy = r.Bool(0);
        return base::Error();
      });
  if (err) return err;
  return busy;
}

void WriteJSON(base::JsonWriter& w, const ImportQueueNotice& v) {
  w.BeginObject();
  w.Member("code", v.code);
  w.Member("title", v.title);
  w.MemberOmitEmpty("detail", v.detail);
  w.MemberOmitEmpty("severity", v.severity);
  w.MemberOmitEmpty("action", v.action);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ImportQueueStats& v) {
  w.BeginObject();
  w.Member("metadata", v.metadata);
  w.Member("analysis", v.analysis);
  w.Member("enrich", v.enrich);
  w.Member("artwork", v.artwork);
  w.Member("metadataRefresh", v.metadataRefresh);
  w.Member("online", v.online);
  w.MemberOmitEmpty("providerRetriesDue", v.providerRetriesDue);
  w.MemberOmitEmpty("notices", v.notices);
  w.EndObject();
}

}  // namespace orvane::graph
