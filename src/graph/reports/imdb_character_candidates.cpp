// The films, series and episodes whose stored credits the IMDb character
// backfill may complete: one row per IMDb identifier, with the credits as
// stored. Read-only, one statement per page on the read pool.
#include <string>
#include <string_view>
#include <vector>

#include "graph/reports/reports.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultCandidatePage = 200;

// The credits as JSON text whatever their kind ("null" when absent), so
// that their reader tells a list from anything else.
constexpr std::string_view kIMDbCharacterCandidates = R"sql(
SELECT e.id, e.type, e.canonical_name, TRIM(x.external_id), x.id,
  json_quote(json_extract(e.attrs,'$.credits'))
FROM entities e
JOIN external_ids x ON x.entity_id=e.id AND LOWER(x.provider)='imdb'
WHERE e.type IN ('movies.movie','tv.show','tv.episode')
  AND (e.id > ?1 OR (e.id = ?1 AND x.id > ?2))
ORDER BY e.id, x.id
LIMIT ?3
)sql";

}  // namespace

base::Result<std::vector<Reports::IMDbCharacterCandidate>> Reports::IMDbCharacterCandidates(
    const base::Context& ctx, std::string_view afterEntity, std::string_view afterID,
    int64_t limit) {
  if (limit <= 0) limit = kDefaultCandidatePage;
  std::vector<IMDbCharacterCandidate> out;
  Error err = store_.readDB().Query(ctx, kIMDbCharacterCandidates,
                                    {std::string(afterEntity), std::string(afterID), limit},
                                    [&](const sql::Row& row) {
                                      out.push_back({.entityID = row.Text(0),
                                                     .entityType = row.Text(1),
                                                     .canonicalName = row.Text(2),
                                                     .tconst = row.Text(3),
                                                     .creditsJSON = row.Text(5),
                                                     .identifierID = row.Text(4)});
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
