// Moving a catalogue onto presentation projections: the keyset-paged read
// of every stored successful provider result, which the enrichment
// pipeline parses again and applies as projections, and the prune of the
// legacy values that no projection stands behind, with the archive of what
// it clears (legacy_presentation_archive).
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kMaxReplayPageLimit = 500;

// Every description and attribute member the prune clears, kept so that
// owner and scan text can be brought back.
constexpr std::string_view kArchiveTable =
    "CREATE TABLE IF NOT EXISTS legacy_presentation_archive ("
    "id INTEGER PRIMARY KEY,"
    "entity_id TEXT NOT NULL,"
    "field TEXT NOT NULL,"
    "value_json TEXT NOT NULL,"
    "archived_at TEXT NOT NULL)";
// Nothing reads the archive by entity, so it carries no index of its own;
// an older catalogue's index on (entity_id, field), which every archived
// value paid for, goes.
constexpr std::string_view kDropArchiveIndex =
    "DROP INDEX IF EXISTS idx_legacy_presentation_archive_entity";

// The page is one range read of the state table's key (entity, provider),
// in key order: the row-value bound is that range, and the unary plus keeps
// the planner off the status index, which would read every "ok" row and
// sort them for each page.
constexpr std::string_view kReplayPage =
    "SELECT ps.entity_id,ps.provider,ps.input_hash,ps.provider_version,ps.status,"
    "ps.capabilities,ps.result_payload_id,ps.attempted_at,ps.next_attempt_at,ps.attempts,"
    "ps.last_error,e.type,e.mode_id,e.canonical_name,e.attrs,rp.body_zstd,rp.parser_version "
    "FROM enrich_provider_state ps "
    "JOIN entities e ON e.id=ps.entity_id "
    "JOIN raw_payloads rp ON rp.id=ps.result_payload_id "
    "WHERE +ps.status='ok' AND ps.result_payload_id IS NOT NULL AND rp.method='ENRICH' "
    "AND (ps.entity_id,ps.provider)>(?,?) "
    "ORDER BY ps.entity_id,ps.provider LIMIT ?";

// White space as the trims of the catalogue's text rules see it.
constexpr std::string_view kBlanks = "char(32,9,10,11,12,13)";

sql::Args withList(sql::Args args, const std::vector<std::string>& list) {
  args.insert(args.end(), list.begin(), list.end());
  return args;
}

}  // namespace

Error Store::migrateLegacyPresentationArchive() {
  const base::Context ctx = base::Context::Background();
  if (Error e = execError(db_->Exec(ctx, kArchiveTable))) return e;
  return execError(db_->Exec(ctx, kDropArchiveIndex));
}

base::Result<std::vector<ProviderPresentationReplayRow>> Evidence::ProviderPresentationReplayPage(
    const base::Context& ctx, std::string_view afterEntity, std::string_view afterProvider,
    int64_t limit) {
  const std::string entity(base::TrimSpace(afterEntity));
  const std::string provider = base::ToLowerSimple(base::TrimSpace(afterProvider));
  if (limit < 1 || limit > kMaxReplayPageLimit) limit = kDefaultReplayPageLimit;

  std::vector<ProviderPresentationReplayRow> page;
  page.reserve(static_cast<size_t>(limit));
  Error err =
      store_.readDB().Query(ctx, kReplayPage, {entity, provider, limit}, [&](const sql::Row& r) {
        ProviderPresentationReplayRow row;
        row.state = readProviderEnrichStateColumns(r, 0);
        const ProviderEnrichState& st = row.state;
        row.entityType = r.Text(11);
        row.modeId = r.Text(12);
        row.canonicalName = r.Text(13);
        if (!r.IsNull(14) && !base::TrimSpace(r.TextView(14)).empty()) {
          auto attrs = base::ParseJson(r.TextView(14));
          if (!attrs)
            return base::wrap(attrs.error(), fmt::format("decode attrs for {}", st.entityId));
          if (!attrs->is_object()) {
            return base::errorf("decode attrs for {}: json: cannot decode a non-object",
                                st.entityId);
          }
          row.attrs = std::move(attrs->get_object());
        }
        row.payload = r.BlobBytes(15);
        row.parserVersion = r.Text(16);
        page.push_back(std::move(row));
        return Error();
      });
  if (err) return err;
  return page;
}

namespace {

// The entities one prune transaction handles: each transaction's statements
// are bounded by its identifiers, so the writer lock is never held long,
// however large the catalogue.
constexpr int64_t kPruneChunkEntities = 128;

// One entity of a prune chunk as read.
struct PruneEntity {
  std::string id;
  std::string type;
  bool described = false;  // a description that is not blank
  std::string description;
  std::string attrs;
};

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The lists of one prune, cleaned, and what the chunks share.
struct PrunePlan {
  std::vector<std::string> types;      // attribute and artwork pruning
  std::vector<std::string> descTypes;  // description pruning
  std::vector<std::string> keys;
  std::vector<std::string> sources;  // lower-cased
  std::vector<std::string> fields;   // "description" and "attrs:<key>"
  std::string stamp;
};

// Prunes the entities of one chunk on tx: archives and clears what no
// candidate stands behind and deletes the unowned artwork. Adds to counts
// and changed.
Error pruneChunkTx(const base::Context& ctx, sql::Tx& tx, const PrunePlan& plan,
                   const std::vector<PruneEntity>& chunk, LegacyPresentationPruneCounts& counts,
                   std::set<std::string>& changed) {
  sql::Args ids;
  for (const PruneEntity& e : chunk) ids.push_back(e.id);
  const std::string idList = placeholders(static_cast<int>(chunk.size()));

  // The fields that have candidates, per entity.
  std::set<std::pair<std::string, std::string>> backed;
  Error e =
      tx.Query(ctx,
               fmt::format("SELECT DISTINCT entity_id,field FROM entity_field_candidates WHERE "
                           "entity_id IN ({}) AND field IN ({})",
                           idList, placeholders(static_cast<int>(plan.fields.size()))),
               withList(ids, plan.fields), [&](const sql::Row& r) {
                 backed.emplace(r.Text(0), r.Text(1));
                 return Error();
               });
  if (e) return e;

  auto archive = [&](const std::string& id, std::string_view field, const std::string& valueJson) {
    return execError(tx.Exec(ctx,
                             "INSERT INTO legacy_presentation_archive(entity_id,field,value_json,"
                             "archived_at) VALUES(?,?,?,?)",
                             {id, field, valueJson, plan.stamp}));
  };
  for (const PruneEntity& en : chunk) {
    // A description that no description candidate stands behind.
    bool descriptionCleared = false;
    if (en.described && listed(plan.descTypes, en.type) &&
        !backed.contains({en.id, "description"})) {
      if (Error ae = archive(en.id, "description", base::ToJSON(base::JsonValue(en.description)))) {
        return ae;
      }
      descriptionCleared = true;
      ++counts.descriptions;
    }
    // Attribute members that no candidate of their field stands behind,
    // found by their decoded name (which also finds keys that hold a double
    // quote).
    bool attrsChanged = false;
    base::JsonObject obj;
    if (listed(plan.types, en.type) && !plan.keys.empty() && !base::TrimSpace(en.attrs).empty()) {
      auto parsed = base::ParseJson(en.attrs);
      if (parsed && parsed->is_object()) {
        obj = std::move(parsed->get_object());
        for (const std::string& key : plan.keys) {
          const std::string field = "attrs:" + key;
          auto member = obj.find(key);
          if (member == obj.end() || backed.contains({en.id, field})) continue;
          if (Error ae = archive(en.id, field, base::ToJSON(member->value()))) return ae;
          obj.erase(member);
          attrsChanged = true;
          ++counts.attributes;
        }
      }
    }
    if (descriptionCleared || attrsChanged) {
      e = descriptionCleared && attrsChanged
              ? execError(tx.Exec(ctx, "UPDATE entities SET description='',attrs=? WHERE id=?",
                                  {base::ToJSON(obj), en.id}))
          : descriptionCleared
              ? execError(tx.Exec(ctx, "UPDATE entities SET description='' WHERE id=?", {en.id}))
              : execError(tx.Exec(ctx, "UPDATE entities SET attrs=? WHERE id=?",
                                  {base::ToJSON(obj), en.id}));
      if (e) return e;
      changed.insert(en.id);
    }
  }

  // Provider artwork that no current projection of its source and no
  // owner's choice stands behind; local and owner artwork stays.
  if (plan.sources.empty()) return Error();
  sql::Args artIds;
  for (const PruneEntity& en : chunk) {
    if (listed(plan.types, en.type)) artIds.push_back(en.id);
  }
  if (artIds.empty()) return Error();
  const std::string artWhere = fmt::format(
      "a.entity_id IN ({}) AND lower(trim(COALESCE(a.source,''))) IN ({}) AND NOT EXISTS("
      "SELECT 1 FROM artwork_selections s WHERE s.artwork_id=a.id) AND NOT EXISTS("
      "SELECT 1 FROM entity_presentation_sources p WHERE p.entity_id=a.entity_id AND "
      "lower(trim(p.source))=lower(trim(COALESCE(a.source,'')))) AND NOT {}",
      placeholders(static_cast<int>(artIds.size())),
      placeholders(static_cast<int>(plan.sources.size())), artworkLocalSourceSQL());
  const sql::Args artArgs = withList(artIds, plan.sources);
  std::vector<std::string> artworkIds;
  e = tx.Query(ctx, "SELECT a.id,a.entity_id FROM artwork a WHERE " + artWhere, artArgs,
               [&](const sql::Row& r) {
                 artworkIds.push_back(r.Text(0));
                 changed.insert(r.Text(1));
                 return Error();
               });
  if (e) return e;
  for (const std::string& id : artworkIds) {
    if (Error de = execError(tx.Exec(ctx, "DELETE FROM artwork WHERE id=?", {id}))) return de;
  }
  counts.artwork += static_cast<int64_t>(artworkIds.size());
  return Error();
}

}  // namespace

LegacyPresentationPruneResult Evidence::PruneUnsupportedLegacyPresentation(
    const base::Context& ctx, const std::vector<std::string>& entityTypes,
    const std::vector<std::string>& descriptionEntityTypes,
    const std::vector<std::string>& attributeKeys, const std::vector<std::string>& artworkSources) {
  PrunePlan plan;
  plan.types = uniqueNonEmpty(entityTypes);
  if (plan.types.empty()) return {};
  plan.descTypes = uniqueNonEmpty(descriptionEntityTypes);
  plan.keys = uniqueNonEmpty(attributeKeys);
  for (const std::string& s : uniqueNonEmpty(artworkSources)) {
    const std::string source = base::ToLowerSimple(s);
    if (!listed(plan.sources, source)) plan.sources.push_back(source);
  }
  plan.fields.emplace_back("description");
  for (const std::string& key : plan.keys) plan.fields.push_back("attrs:" + key);
  plan.stamp = base::FormatNineTime(now());
  std::vector<std::string> allTypes = plan.types;
  for (const std::string& t : plan.descTypes) {
    if (!listed(allTypes, t)) allTypes.push_back(t);
  }
  // The chunks walk the entities in identifier order; the unary plus keeps
  // the planner on the primary key, which the type index would make sort
  // every matching entity for each chunk.
  const std::string chunkSelect = fmt::format(
      "SELECT e.id,e.type,TRIM(COALESCE(e.description,''),{})<>'',COALESCE(e.description,''),"
      "COALESCE(e.attrs,'') FROM entities e WHERE +e.type IN ({}) AND e.id>? ORDER BY e.id "
      "LIMIT ?",
      kBlanks, placeholders(static_cast<int>(allTypes.size())));

  LegacyPresentationPruneResult out;
  std::string after;
  for (;;) {
    std::vector<PruneEntity> chunk;
    std::set<std::string> changed;
    LegacyPresentationPruneCounts counts;
    {
      WriterHold hold = store_.HoldWriter();
      auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
      if (!tx) return {out.counts, tx.error()};
      sql::Args args = withList({}, allTypes);
      args.push_back(after);
      args.push_back(kPruneChunkEntities);
      Error e = tx->Query(ctx, chunkSelect, args, [&](const sql::Row& r) {
        chunk.push_back({r.Text(0), r.Text(1), r.Bool(2), r.Text(3), r.Text(4)});
        return Error();
      });
      if (e) return {out.counts, e};
      if (chunk.empty()) break;
      after = chunk.back().id;
      if (Error pe = pruneChunkTx(ctx, *tx, plan, chunk, counts, changed)) return {out.counts, pe};
      if (Error ce = tx->Commit()) return {out.counts, ce};
    }
    out.counts.descriptions += counts.descriptions;
    out.counts.attributes += counts.attributes;
    out.counts.artwork += counts.artwork;
    out.counts.entities += static_cast<int64_t>(changed.size());
    if (!changed.empty()) {
      const std::vector<std::string> ids(changed.begin(), changed.end());
      Error err =
          store_.browse().refreshHydrateIndexIDsWithUpdatedAt(ctx, ids, kHydrateUpdatedAtNow, true);
      if (err) return {out.counts, err};
    }
    if (static_cast<int64_t>(chunk.size()) < kPruneChunkEntities) break;
  }
  return out;
}

}  // namespace orvane::graph
