// The plan, skip marker and tasks of the music repairs.
#include "graph/music/repair_run.h"

#include <fmt/format.h>
#include <algorithm>

#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// Lets a repair skip its planning while the state it last planned on is unchanged, and runs its
// writes as bounded tasks. planMusicRepair reads the revisions and the marker on one snapshot and
// returns those revisions; the caller hands them to markMusicRepairClean, which compares them
// again inside the write. Marker and slices both go through runMusicRepairTask, so the hook and
// the context test apply to each write.
base::Result<MusicRepairRevisions> musicRepairRevisionsTx(const base::Context& ctx,
                                                          sql::Executor& db) {
  MusicRepairRevisions out;
  Error err = db.QueryRow(ctx,
                          "SELECT (SELECT revision FROM music_graph_revision WHERE singleton=1),"
                          " (SELECT revision FROM external_id_revision WHERE singleton=1)",
                          {}, [&](const sql::Row& row) {
                            out.graph = row.Int(0);
                            out.externalIds = row.Int(1);
                            return Error();
                          });
  if (err) return err;
  return out;
}

std::string musicRepairCleanKey(std::string_view repair) {
  return fmt::format("music_repair_clean:{}", repair);
}

namespace {

// The marker's value: a generation, both revisions and the dataset version.
std::string cleanValue(const MusicRepairRevisions& at, std::string_view datasetVersion) {
  // Graph 12, external identifiers 7 and version "mb-2" give "1:12:7:mb-2". The version comes
  // last, so a colon in it cannot blur the numbers before it. Markers are compared as whole text:
  // after a change of this format the stored ones no longer match and the repairs plan again.
  return fmt::format("1:{}:{}:{}", at.graph, at.externalIds, datasetVersion);
}

}  // namespace

base::Result<bool> musicRepairCleanTx(const base::Context& ctx, sql::Executor& db,
                                      std::string_view repair, const MusicRepairRevisions& at,
                                      std::string_view datasetVersion) {
  std::string stored;
  Error err = db.Query(ctx, "SELECT value FROM meta WHERE key=?1", {musicRepairCleanKey(repair)},
                       [&](const sql::Row& row) {
                         stored = row.Text(0);
                         return Error();
                       });
  if (err) return err;
  // Without a marker row stored stays empty, which counts as not clean.
  return !stored.empty() && stored == cleanValue(at, datasetVersion);
}

Error storeMusicRepairCleanTx(const base::Context& ctx, sql::Executor& tx, std::string_view repair,
                              const MusicRepairRevisions& at, std::string_view datasetVersion) {
  // Read through the transaction that does the insert, so no other writer can move the revisions
  // between the comparison and the store.
  auto now = musicRepairRevisionsTx(ctx, tx);
  if (!now) return now.error();
  // This is success, not an error: the caller cannot tell from the result whether the marker was
  // stored, and an earlier marker stays as it was.
  if (!(*now == at)) return Error();
  auto done = tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?1,?2)",
                      {musicRepairCleanKey(repair), cleanValue(at, datasetVersion)});
  if (!done) return done.error();
  return Error();
}

base::Result<MusicRepairPlanned> planMusicRepair(
    const base::Context& ctx, const MusicRepairEnv& env, std::string_view repair,
    const std::function<Error(const base::Context&, sql::Executor& snapshot)>& plan) {
  MusicRepairPlanned out;
  Error err = readOnLongSnapshot(ctx, env.store, [&](const base::Context& c, sql::Executor& snap) {
    auto at = musicRepairRevisionsTx(c, snap);
    if (!at) return at.error();
    // Set before the marker is tested, so a clean result carries the revisions too. plan then
    // reads the same snapshot, which makes these the exact revisions its findings belong to.
    out.at = *at;
    if (!repair.empty()) {
      auto clean = musicRepairCleanTx(c, snap, repair, out.at, env.dataset.version);
      if (!clean) return clean.error();
      if (*clean) {
        out.clean = true;
        return Error();
      }
    }
    return plan(c, snap);
  });
  if (err) return err;
  return out;
}

Error markMusicRepairClean(const base::Context& ctx, const MusicRepairEnv& env,
                           std::string_view repair, const MusicRepairRevisions& at) {
  return runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) {
    return storeMusicRepairCleanTx(c, tx, repair, at, env.dataset.version);
  });
}

Error runMusicRepairTask(const base::Context& ctx, const MusicRepairEnv& env,
                         const std::vector<std::string>& marks, const WriteTaskTx& fn) {
  // The hook runs before the context test, so a hook that cancels the context still stops this
  // task.
  if (env.beforeTask) env.beforeTask();
  if (ctx.Done()) return ctx.Err();
  return runWriteTask(ctx, env.store, env.writes, marks, fn);
}

Error runMusicRepairSlices(const base::Context& ctx, const MusicRepairEnv& env, std::size_t count,
                           std::size_t per, const MusicRepairSliceTx& fn) {
  // A per of 0 would never advance begin and the loop would not end.
  per = std::max<std::size_t>(per, 1);
  for (std::size_t begin = 0; begin < count; begin += per) {
    // A count of 7 with per 3 gives [0,3), [3,6) and [6,7).
    const std::size_t end = std::min(count, begin + per);
    // A new list for each slice keeps one slice's entities out of the next task's marks. The task
    // gets it by reference while the lambda fills it.
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      marks.clear();  // a rerun starts afresh
      return fn(c, tx, begin, end, marks);
    });
    if (err) return err;
  }
  return Error();
}

}  // namespace orvane::graph
