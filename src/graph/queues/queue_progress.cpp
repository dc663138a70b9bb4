// Progress figures and busy tests of the durable queues: counts by status,
// the age of the oldest running job and how many running jobs look stalled,
// the analysis queue's two stages, and the statistics of all queues. Reads
// only, without the writer lock, on the read-only pool when one is open.
//
// The counts by status come from queue_status_counts, one row per queue,
// stage, stage label and status, kept by triggers on every queue table in the same
// transaction as the write that inserts, deletes or changes the status of a
// job (whichever code writes it, foreign-key cascades included). A progress
// read is then a seek over a handful of rows, whatever the queue's size.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// A running job claimed this long ago counts as stalled.
constexpr auto kStalledAfter = std::chrono::seconds(600);

constexpr std::string_view kQueues[] = {
    "metadata_queue",      "analysis_queue",         "enrich_queue",
    "online_enrich_queue", "metadata_refresh_queue", "artwork_materialize_queue",
};

// The durable queue named by table, as our own constant; empty when table
// names none. Statements are built only from the returned constant.
std::string_view queueTable(std::string_view table) {
  for (std::string_view q : kQueues) {
    if (q == table) return q;
  }
  return {};
}

// The cached counts: n jobs of queue in status. stage and label are the
// analysis queue's stage ("media_probe" or "audio_features", label '') and
// the online enrichment queue's stage key and stage label; '' elsewhere. A
// row whose jobs all left stays with n = 0. Written without IF NOT EXISTS so
// that the text SQLite keeps is this one, which the schema step compares.
constexpr std::string_view kStatusCountsTable = R"sql(CREATE TABLE queue_status_counts (
  queue TEXT NOT NULL,
  stage TEXT NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(queue, stage, label, status)
) WITHOUT ROWID)sql";

// The stage of the row named by ref ("NEW" or "OLD") of queue, as SQL.
std::string stageOf(std::string_view queue, std::string_view ref) {
  if (queue == kAnalysisQueueTable) {
    return fmt::format(
        "CASE WHEN {}.mode_id = 'music' THEN 'audio_features' ELSE 'media_probe' END", ref);
  }
  if (queue == "online_enrich_queue") return fmt::format("{}.stage_key", ref);
  return "''";
}

// The stage label of the row named by ref of queue, as SQL.
std::string labelOf(std::string_view queue, std::string_view ref) {
  if (queue == "online_enrich_queue") return fmt::format("{}.stage_label", ref);
  return "''";
}

// The columns whose change moves a job of queue to another count row.
std::string_view countedColumns(std::string_view queue) {
  if (queue == kAnalysisQueueTable) return "status, mode_id";
  if (queue == "online_enrich_queue") return "status, stage_key, stage_label";
  return "status";
}

std::string countUp(std::string_view queue) {
  return fmt::format(
      "INSERT INTO queue_status_counts(queue, stage, label, status, n) "
      "VALUES ('{}', {}, {}, NEW.status, 1) "
      "ON CONFLICT(queue, stage, label, status) DO UPDATE SET n = n + 1;",
      queue, stageOf(queue, "NEW"), labelOf(queue, "NEW"));
}

std::string countDown(std::string_view queue) {
  return fmt::format(
      "UPDATE queue_status_counts SET n = n - 1 "
      "WHERE queue = '{}' AND stage = {} AND label = {} AND status = OLD.status;",
      queue, stageOf(queue, "OLD"), labelOf(queue, "OLD"));
}

std::string triggerName(std::string_view queue, std::string_view event) {
  return fmt::format("queue_status_counts_{}_{}", queue, event);
}

struct CountTrigger {
  std::string name;
  std::string sql;
};

// The three triggers that keep queue's counts. An update fires only when
// it changes what a job counts as (its status, or the stage and label its
// columns decide): such a change costs two seeks of the small counts table,
// any other write of a job nothing. Written without IF NOT EXISTS, like the
// table.
std::vector<CountTrigger> countTriggers(std::string_view queue) {
  std::string changed = "OLD.status IS NOT NEW.status";
  if (stageOf(queue, "OLD") != "''") {
    changed += fmt::format(" OR {} IS NOT {}", stageOf(queue, "OLD"), stageOf(queue, "NEW"));
  }
  if (labelOf(queue, "OLD") != "''") {
    changed += fmt::format(" OR {} IS NOT {}", labelOf(queue, "OLD"), labelOf(queue, "NEW"));
  }
  const std::string insert = triggerName(queue, "insert");
  const std::string remove = triggerName(queue, "delete");
  const std::string update = triggerName(queue, "update");
  return {
      {insert, fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} FOR EACH ROW BEGIN {} END", insert,
                           queue, countUp(queue))},
      {remove, fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} FOR EACH ROW BEGIN {} END", remove,
                           queue, countDown(queue))},
      {update, fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON {} FOR EACH ROW "
                           "WHEN {} BEGIN {} {} END",
                           update, countedColumns(queue), queue, changed, countDown(queue),
                           countUp(queue))},
  };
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

std::string queueRunningClaimsSQL(std::string_view table) {
  std::string_view t = queueTable(table);
  if (t.empty()) return {};
  return fmt::format(
      "SELECT locked_at FROM {} WHERE status = 'running' AND locked_at IS NOT NULL "
      "AND locked_at <> ''",
      t);
}

base::Result<core::QueueProgress> FileQueues::queueProgress(const base::Context& ctx,
                                                            std::string_view table) {
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);
  core::QueueProgress progress;
  base::Error err = store_.readDB().Query(
      ctx, "SELECT status, n FROM queue_status_counts WHERE queue = ? AND n <> 0", {t},
      [&](const sql::Row& r) {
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
  // Read even without a running job: one seek of the status index, and the
  // read of the queue table itself, which the cached counts do not touch.
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);

  std::vector<std::string> claims;
  base::Error err =
      store_.readDB().Query(ctx, queueRunningClaimsSQL(t), {}, [&](const sql::Row& r) {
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
      "SELECT stage, status, n FROM queue_status_counts WHERE queue = ? AND n <> 0 "
      "ORDER BY CASE stage WHEN 'media_probe' THEN 0 ELSE 1 END, status",
      {kAnalysisQueueTable}, [&](const sql::Row& r) {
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
  return queueWorkDue(ctx, kMetadataQueueTable, false);
}

base::Result<bool> FileQueues::queueWorkDue(const base::Context& ctx, std::string_view table,
                                            bool inWindow) {
  std::string_view t = queueTable(table);
  if (t.empty()) return unknownQueue(table);
  // Jobs bound to the maintenance window are due only while it is open:
  // nothing claims them outside it.
  const bool windowed = t == "enrich_queue" || t == "metadata_refresh_queue";
  const std::string pending = windowed ? "status = 'pending' AND updated_at <= ?1 "
                                         "AND (respect_window = 0 OR ?2 = 1)"
                                       : "status = 'pending' AND updated_at <= ?1";
  base::sqlite::Args args{base::FormatNineTime(queueNow())};
  if (windowed) args.push_back(int64_t{inWindow ? 1 : 0});
  bool busy = false;
  base::Error err = store_.DB().QueryRow(
      ctx,
      fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE status = 'running' OR ({}))", t, pending),
      args, [&](const sql::Row& r) {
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

namespace {

// The triggers that keep the counts of every queue.
std::vector<CountTrigger> allCountTriggers() {
  std::vector<CountTrigger> out;
  for (std::string_view q : kQueues) {
    for (CountTrigger& t : countTriggers(q)) out.push_back(std::move(t));
  }
  return out;
}

// The stored statement of the schema object, empty when there is none.
base::Result<std::string> storedSQL(sql::Pool& db, const base::Context& ctx, std::string_view type,
                                    std::string_view name) {
  std::string text;
  base::Error err = db.QueryRow(ctx, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                                {type, name}, [&](const sql::Row& r) {
                                  text = r.Text(0);
                                  return base::Error();
                                });
  if (base::Is(err, sql::kErrNoRows)) return std::string();
  if (err) return err;
  return text;
}

base::Result<bool> countsTableCurrent(sql::Pool& db, const base::Context& ctx) {
  auto table = storedSQL(db, ctx, "table", "queue_status_counts");
  if (!table) return table.error();
  return *table == kStatusCountsTable;
}

base::Error dropCountTriggers(sql::Executor& ex, const base::Context& ctx,
                              const std::vector<CountTrigger>& triggers) {
  for (const CountTrigger& t : triggers) {
    if (base::Error err = execError(ex.Exec(ctx, "DROP TRIGGER IF EXISTS " + t.name))) return err;
  }
  return base::Error();
}

}  // namespace

base::Error dropStaleQueueStatusCountTriggers(sql::Pool& db) {
  const base::Context ctx = base::Context::Background();
  auto current = countsTableCurrent(db, ctx);
  if (!current) return current.error();
  if (*current) return base::Error();
  return dropCountTriggers(db, ctx, allCountTriggers());
}

base::Error migrateQueueStatusCounts(sql::Pool& db) {
  const base::Context ctx = base::Context::Background();
  // Counted afresh whenever the table or one of its triggers is missing or
  // differs from the present definition (a new catalogue, an older one, or a
  // queue table rebuilt since): the rows written without the present
  // triggers are then counted too.
  const std::vector<CountTrigger> wanted = allCountTriggers();
  auto tableCurrent = countsTableCurrent(db, ctx);
  if (!tableCurrent) return tableCurrent.error();
  bool current = *tableCurrent;
  for (const CountTrigger& t : wanted) {
    if (!current) break;
    auto stored = storedSQL(db, ctx, "trigger", t.name);
    if (!stored) return stored.error();
    current = *stored == t.sql;
  }
  if (current) return base::Error();

  auto tx = db.Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  if (base::Error err = dropCountTriggers(*tx, ctx, wanted)) return err;
  if (base::Error err = execError(tx->Exec(ctx, "DROP TABLE IF EXISTS queue_status_counts"))) {
    return err;
  }
  if (base::Error err = execError(tx->Exec(ctx, kStatusCountsTable))) return err;
  for (const CountTrigger& t : wanted) {
    if (base::Error err = execError(tx->Exec(ctx, t.sql))) return err;
  }
  for (std::string_view q : kQueues) {
    const std::string recount = fmt::format(
        "INSERT INTO queue_status_counts(queue, stage, label, status, n) "
        "SELECT '{0}', {1}, {2}, status, COUNT(*) FROM {0} AS NEW GROUP BY 2, 3, status",
        q, stageOf(q, "NEW"), labelOf(q, "NEW"));
    if (base::Error err = execError(tx->Exec(ctx, recount))) return err;
  }
  return tx->Commit();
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

void WriteJSON(base::JsonWriter& w, const UnreachableService& v) {
  w.BeginObject();
  w.Member("service", v.service);
  w.Member("name", v.name);
  w.Member("since", v.since);
  w.Member("nextProbeAt", v.nextProbeAt);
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
  w.MemberOmitEmpty("unreachableServices", v.unreachableServices);
  w.EndObject();
}

}  // namespace orvane::graph
