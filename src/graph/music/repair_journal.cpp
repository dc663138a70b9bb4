// The music repair journal's retention.
#include "graph/music/repair_journal.h"

#include <string>

#include "graph/scan/entity_chunk_writes.h"

namespace orvane::graph {

// Probes a read snapshot for one row older than the cutoff and, if it finds one, deletes in write
// tasks until a task removes less than a full chunk. Probe and deletes compare against the same
// cutoff text, but each task picks its rows anew.
base::Result<int64_t> pruneMusicRepairJournalBefore(const base::Context& ctx,
                                                    const MusicRepairEnv& env, base::Time cutoff) {
  // Journal times are written with nine fractional digits, so the text
  // order is the time order.
  const std::string before = cutoff.FormatRFC3339Fixed9();
  bool any = false;
  base::Error err =
      readOnLongSnapshot(ctx, env.store, [&](const base::Context& c, base::sqlite::Executor& snap) {
        return snap.Query(c, "SELECT 1 FROM music_repair_journal WHERE created_at < ?1 LIMIT 1",
                          {before}, [&](const base::sqlite::Row&) {
                            any = true;
                            return base::Error();
                          });
      });
  if (err) return err;
  int64_t removed = 0;
  // last starts at the chunk size so that the first task runs. With 2005 old rows the tasks remove
  // 2000 and 5, and the 5 ends the loop; exactly 2000 rows cost one more task, which removes 0.
  for (int64_t last = kMusicRepairJournalPruneChunk;
       any && last == kMusicRepairJournalPruneChunk;) {
    err = runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, base::sqlite::Tx& tx) {
      auto res = tx.Exec(c,
                         "DELETE FROM music_repair_journal WHERE id IN (SELECT id FROM "
                         "music_repair_journal WHERE created_at < ?1 ORDER BY id LIMIT ?2)",
                         {before, kMusicRepairJournalPruneChunk});
      if (!res) return res.error();
      // Assigned rather than added, so a rerun of the task replaces the count; removed grows only
      // after the task has succeeded.
      last = res->rowsAffected;
      return base::Error();
    });
    if (err) return err;
    removed += last;
  }
  return removed;
}

}  // namespace orvane::graph
