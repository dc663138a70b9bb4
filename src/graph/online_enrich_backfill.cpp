// Priority backfill of online enrichment jobs, run by the migration while
// the store is being opened: jobs written before priorities existed (or
// still pending) get the priority the queue computes at enqueue.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// The priority rule in SQL: 300 for the listed top-level types (else 100),
// plus 1000 with a browse-index row ({browse} stands for that term), plus
// 2000 when a fingerprinted entity still lacks a MusicBrainz recording or
// release-track identifier. A job whose entity is gone gets 100.
constexpr std::string_view kBackfillTemplate = R"sql(
UPDATE online_enrich_queue SET priority = COALESCE((
  SELECT
    CASE WHEN TRIM(e.type) IN ('music.album', 'music.artist', 'movies.movie', 'tv.show',
                               'games.game', 'comics.series', 'audiobooks.book',
                               'podcasts.podcast')
      THEN 300 ELSE 100 END
    + {browse}
    + CASE WHEN EXISTS (
          SELECT 1 FROM observations o
          WHERE o.subject_type = 'entity' AND o.subject_id = e.id
            AND o.namespace = 'local.audio' AND o.key = 'chromaprint'
            AND TRIM(COALESCE(o.text_value, '')) <> '')
        AND NOT EXISTS (
          SELECT 1 FROM external_ids x
          WHERE x.entity_id = e.id
            AND x.provider IN ('musicbrainz.recording', 'musicbrainz.releasetrack'))
      THEN 2000 ELSE 0 END
  FROM entities e WHERE e.id = online_enrich_queue.entity_id), 100)
WHERE status = 'pending' OR priority = 0
)sql";

constexpr std::string_view kBrowseTerm =
    "CASE WHEN EXISTS (SELECT 1 FROM hydrate_index h WHERE h.id = e.id) THEN 1000 ELSE 0 END";

const std::string& backfillSQL(bool withBrowseIndex) {
  static const std::string kWith =
      fmt::format(fmt::runtime(kBackfillTemplate), fmt::arg("browse", kBrowseTerm));
  static const std::string kWithout =
      fmt::format(fmt::runtime(kBackfillTemplate), fmt::arg("browse", "0"));
  return withBrowseIndex ? kWith : kWithout;
}

}  // namespace

base::Error Store::backfillOnlineEnrichPriorities() {
  const base::Context ctx = base::Context::Background();
  // The browse index creates its own table; until it exists no entity is in it.
  bool browseIndex = false;
  base::Error err = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='hydrate_index'", {},
      [&](const sql::Row& row) {
        browseIndex = row.Int(0) > 0;
        return base::Error();
      });
  if (err) return err;
  auto res = db_->Exec(ctx, backfillSQL(browseIndex));
  return res ? base::Error() : res.error();
}

}  // namespace orvane::graph
