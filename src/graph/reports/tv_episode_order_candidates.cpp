// The TV episodes that the IMDb ordering repair re-resolves: episodes
// enriched from the offline IMDb dataset, each with its current IMDb
// identifier and the IMDb identifier of its show. Read-only, one statement
// on the read pool.
#include <string_view>
#include <vector>

#include "graph/reports/reports.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The enrichment verdict of the IMDb dataset provider lives in
// entity_enrich under its provider identifier.
constexpr std::string_view kTVEpisodeIMDbOrderCandidates = R"sql(
SELECT DISTINCT e.id,
  COALESCE(CAST(json_extract(e.attrs,'$.title') AS TEXT),''),
  CAST(COALESCE(json_extract(e.attrs,'$.season'),0) AS INTEGER),
  CAST(COALESCE(json_extract(e.attrs,'$.episode'),0) AS INTEGER),
  ep.external_id,
  sh.external_id,
  COALESCE(l.source,'')
FROM entities e
JOIN external_ids ep ON ep.entity_id=e.id AND LOWER(ep.provider)='imdb'
JOIN relationships rs ON rs.from_entity_id=e.id AND rs.rel_type='tv.in_season'
JOIN relationships rw ON rw.from_entity_id=rs.to_entity_id AND rw.rel_type='tv.in_show'
JOIN external_ids sh ON sh.entity_id=rw.to_entity_id AND LOWER(sh.provider)='imdb'
JOIN entity_enrich ee ON ee.entity_id=e.id AND ee.source='imdbdatasets'
LEFT JOIN identity_locks l ON l.entity_id=e.id
WHERE e.type='tv.episode'
ORDER BY ep.external_id, e.id, sh.external_id
)sql";

}  // namespace

base::Result<std::vector<Reports::TVEpisodeIMDbOrderCandidate>>
Reports::TVEpisodeIMDbOrderCandidates(const base::Context& ctx) {
  std::vector<TVEpisodeIMDbOrderCandidate> out;
  Error err =
      store_.readDB().Query(ctx, kTVEpisodeIMDbOrderCandidates, {}, [&](const sql::Row& row) {
        out.push_back({.entityID = row.Text(0),
                       .title = row.Text(1),
                       .season = row.Int(2),
                       .episode = row.Int(3),
                       .episodeID = row.Text(4),
                       .showID = row.Text(5),
                       .lockSource = row.Text(6)});
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
