// Migration step of the local enrichment queue's claim order: the columns
// of enrich_queue that hold each job's order, their index and the triggers
// that keep them equal to the entity's type, favourites and popularity, so
// that a claim reads one index entry instead of ranking every pending job.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"

namespace orvane::graph {

namespace {

// The claim order of a job, from its entity e. A job is claimed by type
// rank, then favourite rank, then popularity (highest first), then age.
constexpr std::string_view kTypeRankSQL =
    "CASE WHEN e.type = 'music.album' THEN 0 "
    "WHEN e.type IN ('movies.movie', 'tv.show') THEN 1 "
    "WHEN e.type = 'music.artist' THEN 2 "
    "WHEN e.type GLOB '*.episode' THEN 3 "
    "WHEN e.type GLOB '*.track' THEN 4 "
    "WHEN e.type IN ('movies.actor', 'movies.director', 'movies.writer', 'movies.composer', "
    "'movies.cinematographer', 'movies.studio', 'movies.collection') THEN 5 "
    "ELSE 10 END";

// The play count is read from attrs.playCount, which the play-event triggers
// keep equal to the entity's counted events ("start", "play", "complete",
// "repeat").
constexpr std::string_view kPopularitySQL =
    "(CASE WHEN json_valid(e.attrs) "
    "THEN COALESCE(CAST(json_extract(e.attrs, '$.popularity') AS REAL), 0) "
    "+ 3 * COALESCE(CAST(json_extract(e.attrs, '$.playCount') AS INTEGER), 0) ELSE 0 END)";

// Recomputes the stored claim order of the queue rows that match where (our
// own constant, in terms of the NEW/OLD row of a trigger or of the table).
std::string refreshClaimOrderSQL(std::string_view where) {
  return fmt::format(
      "UPDATE enrich_queue SET "
      "claim_type_rank = (SELECT {0} FROM entities e WHERE e.id = enrich_queue.entity_id), "
      "claim_favorite_rank = CASE WHEN EXISTS (SELECT 1 FROM favorites fav "
      "WHERE fav.entity_id = enrich_queue.entity_id) THEN 0 ELSE 1 END, "
      "claim_popularity = (SELECT {1} FROM entities e WHERE e.id = enrich_queue.entity_id) "
      "WHERE {2}",
      kTypeRankSQL, kPopularitySQL, where);
}

// The triggers that keep the claim order current: a new job, a job moved to
// another entity, an entity whose type or attributes change, a favourite
// added, removed or moved. Each updates only the jobs of the entities
// concerned (enrich_queue.entity_id is unique).
std::vector<std::string> claimOrderTriggers() {
  struct Trigger {
    std::string_view name, event, when, where;
  };
  const Trigger triggers[] = {
      {"enrich_queue_claim_order_insert", "AFTER INSERT ON enrich_queue", "",
       "enrich_queue.id = NEW.id"},
      {"enrich_queue_claim_order_move", "AFTER UPDATE OF entity_id ON enrich_queue",
       "WHEN NEW.entity_id IS NOT OLD.entity_id", "enrich_queue.id = NEW.id"},
      {"entities_enrich_claim_order", "AFTER UPDATE OF type, attrs ON entities",
       "WHEN NEW.type IS NOT OLD.type OR NEW.attrs IS NOT OLD.attrs",
       "enrich_queue.entity_id = NEW.id"},
      {"favorites_enrich_claim_order_insert", "AFTER INSERT ON favorites", "",
       "enrich_queue.entity_id = NEW.entity_id"},
      {"favorites_enrich_claim_order_delete", "AFTER DELETE ON favorites", "",
       "enrich_queue.entity_id = OLD.entity_id"},
      {"favorites_enrich_claim_order_move", "AFTER UPDATE OF entity_id ON favorites",
       "WHEN NEW.entity_id IS NOT OLD.entity_id",
       "enrich_queue.entity_id IN (NEW.entity_id, OLD.entity_id)"},
  };
  std::vector<std::string> out;
  for (const auto& t : triggers) {
    out.push_back(fmt::format("CREATE TRIGGER IF NOT EXISTS {} {} FOR EACH ROW {} BEGIN {}; END",
                              t.name, t.event, t.when, refreshClaimOrderSQL(t.where)));
  }
  return out;
}

}  // namespace

base::Error Store::migrateEnrichClaimOrder() {
  const base::Context ctx = base::Context::Background();
  if (base::Error err = addColumnIfMissing("enrich_queue", "claim_type_rank", "INTEGER"))
    return err;
  if (base::Error err = addColumnIfMissing("enrich_queue", "claim_favorite_rank", "INTEGER")) {
    return err;
  }
  if (base::Error err = addColumnIfMissing("enrich_queue", "claim_popularity", "REAL")) return err;
  std::vector<std::string> statements = {
      "CREATE INDEX IF NOT EXISTS idx_enrich_queue_claim_order ON enrich_queue(status, "
      "claim_type_rank, claim_favorite_rank, claim_popularity DESC, updated_at, created_at)",
  };
  for (auto& t : claimOrderTriggers()) statements.push_back(std::move(t));
  // Rows written before the triggers existed get their order once.
  statements.push_back(refreshClaimOrderSQL("claim_type_rank IS NULL"));
  for (const auto& statement : statements) {
    auto res = db_->Exec(ctx, statement);
    if (!res) return res.error();
  }
  return base::Error();
}

}  // namespace orvane::graph
