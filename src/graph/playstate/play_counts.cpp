// Play counts materialised onto entity payloads: the set statement that
// plans them and the per-entity statement that rechecks and writes them.
#include "graph/playstate/play_counts.h"

#include "graph/playstate/play_events.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/store.h"

namespace orvane::graph {

namespace {
namespace pcounts_detail {

// The stored playCount of e read as an integer (-1 when absent) differs
// from its counted events, or the member is there without any: the plan's
// two parts, one ordered list. The LIKE test only spares parsing the attrs
// of entities that cannot hold the member. The counts are read in entity
// order from the entity-and-type index, which holds both columns: the
// planner would otherwise take the type index and visit every event's row.
constexpr std::string_view kPlanSQL = R"sql(
SELECT p.entity_id FROM (
  SELECT entity_id, COUNT(*) AS n FROM play_events
    INDEXED BY idx_play_events_entity_type_created
  WHERE event_type IN ('start','play','complete','repeat') GROUP BY entity_id) p
JOIN entities e ON e.id = p.entity_id
WHERE COALESCE(CAST(json_extract(CASE WHEN e.attrs IS NULL OR e.attrs = '' THEN '{}'
                                      ELSE e.attrs END, '$.playCount') AS INTEGER), -1) <> p.n
UNION
SELECT e.id FROM entities e
WHERE e.attrs LIKE '%playCount%'
  AND json_type(e.attrs, '$.playCount') IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM play_events p WHERE p.entity_id = e.id
                    AND p.event_type IN ('start','play','complete','repeat'))
ORDER BY 1)sql";

// One entity (?1): the count is an uncorrelated subquery, so SQLite
// computes it once per run.
constexpr std::string_view kWriteSQL = R"sql(
UPDATE entities SET attrs = CASE
    WHEN (SELECT COUNT(*) FROM play_events WHERE entity_id = ?1
            AND event_type IN ('start','play','complete','repeat')) > 0
    THEN json_set(CASE WHEN attrs IS NULL OR attrs = '' THEN '{}' ELSE attrs END, '$.playCount',
                  (SELECT COUNT(*) FROM play_events WHERE entity_id = ?1
                     AND event_type IN ('start','play','complete','repeat')))
    ELSE json_remove(attrs, '$.playCount') END
WHERE id = ?1 AND (
  ((SELECT COUNT(*) FROM play_events WHERE entity_id = ?1
      AND event_type IN ('start','play','complete','repeat')) > 0
   AND COALESCE(CAST(json_extract(CASE WHEN attrs IS NULL OR attrs = '' THEN '{}' ELSE attrs END,
                                  '$.playCount') AS INTEGER), -1)
       <> (SELECT COUNT(*) FROM play_events WHERE entity_id = ?1
             AND event_type IN ('start','play','complete','repeat')))
  OR (NOT EXISTS (SELECT 1 FROM play_events WHERE entity_id = ?1
                    AND event_type IN ('start','play','complete','repeat'))
      AND attrs IS NOT NULL AND attrs <> '' AND json_type(attrs, '$.playCount') IS NOT NULL)))sql";

}  // namespace pcounts_detail
}  // namespace

base::Result<std::vector<std::string>> planEntityPlayCountsTx(const base::Context& ctx,
                                                              base::sqlite::Executor& snapshot) {
  return queryEntityIDs(ctx, snapshot, pcounts_detail::kPlanSQL);
}

base::Result<int64_t> materializeEntityPlayCountsTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::span<const std::string> entityIds) {
  return execForEachEntity(ctx, tx, pcounts_detail::kWriteSQL, entityIds);
}

EntityChunkWriteRun materializeEntityPlayCountsRun(const base::Context& ctx, Store& store,
                                                   MetadataWriteBatcher* writes) {
  if (!store.HasWriterPool()) return {};
  auto plan = planOnSnapshot(ctx, store, planEntityPlayCountsTx);
  if (!plan) return EntityChunkWriteRun{.err = plan.error()};
  return runEntityChunkWrites(ctx, store, writes, *plan, materializeEntityPlayCountsTx);
}

base::Result<int64_t> PlayEvents::MaterializeEntityPlayCounts(const base::Context& ctx,
                                                              MetadataWriteBatcher* writes) {
  EntityChunkWriteRun run = materializeEntityPlayCountsRun(ctx, store_, writes);
  if (run.err) return run.err;
  return run.changed;
}

}  // namespace orvane::graph
