// Moving a catalogue onto presentation projections: the keyset-paged read
// of every stored successful provider result, which the enrichment
// pipeline parses again and applies as projections, and the prune of the
// legacy values that no projection stands behind, with the archive of what
// it clears (legacy_presentation_archive).
#include <set>
#include <string>
#include <string_view>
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
constexpr std::string_view kArchiveIndex =
    "CREATE INDEX IF NOT EXISTS idx_legacy_presentation_archive_entity "
    "ON legacy_presentation_archive(entity_id, field)";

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

Error execErr(const base::Result<sql::ExecResult>& r) { return r ? Error() : r.error(); }

sql::Args withList(sql::Args args, const std::vector<std::string>& list) {
  args.insert(args.end(), list.begin(), list.end());
  return args;
}

}  // namespace

Error Store::migrateLegacyPresentationArchive() {
  const base::Context ctx = base::Context::Background();
  if (Error e = execErr(db_->Exec(ctx, kArchiveTable))) return e;
  return execErr(db_->Exec(ctx, kArchiveIndex));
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

LegacyPresentationPruneResult Evidence::PruneUnsupportedLegacyPresentation(
    const base::Context& ctx, const std::vector<std::string>& entityTypes,
    const std::vector<std::string>& descriptionEntityTypes,
    const std::vector<std::string>& attributeKeys, const std::vector<std::string>& artworkSources) {
  const std::vector<std::string> types = uniqueNonEmpty(entityTypes);
  if (types.empty()) return {};
  const std::vector<std::string> descTypes = uniqueNonEmpty(descriptionEntityTypes);
  const std::vector<std::string> keys = uniqueNonEmpty(attributeKeys);
  const std::vector<std::string> sources = uniqueNonEmpty(artworkSources);
  const std::string stamp = base::FormatNineTime(now());
  const std::string typeList = placeholders(static_cast<int>(types.size()));

  LegacyPresentationPruneCounts counts;
  std::set<std::string> changed;
  {
    WriterHold hold = store_.HoldWriter();
    auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
    if (!tx) return {{}, tx.error()};

    // Descriptions that no description candidate stands behind.
    if (!descTypes.empty()) {
      const std::string where = fmt::format(
          "e.type IN ({}) AND TRIM(COALESCE(e.description,''),{})<>'' AND NOT EXISTS("
          "SELECT 1 FROM entity_field_candidates c WHERE c.entity_id=e.id AND "
          "c.field='description')",
          placeholders(static_cast<int>(descTypes.size())), kBlanks);
      const sql::Args args = withList({}, descTypes);
      std::vector<std::string> ids;
      Error e = tx->Query(ctx, "SELECT e.id FROM entities e WHERE " + where, args,
                          [&](const sql::Row& r) {
                            ids.push_back(r.Text(0));
                            return Error();
                          });
      if (e) return {{}, e};
      if (!ids.empty()) {
        e = execErr(tx->Exec(ctx,
                             "INSERT INTO legacy_presentation_archive(entity_id,field,value_json,"
                             "archived_at) SELECT e.id,'description',json_quote(e.description),? "
                             "FROM entities e WHERE " +
                                 where,
                             withList({stamp}, descTypes)));
        if (e) return {{}, e};
        e = execErr(tx->Exec(ctx, "UPDATE entities AS e SET description='' WHERE " + where, args));
        if (e) return {{}, e};
        counts.descriptions = static_cast<int64_t>(ids.size());
        changed.insert(ids.begin(), ids.end());
      }
    }

    // Attribute members that no candidate of their field stands behind. The
    // members are found by their decoded name, which also finds keys that
    // hold a double quote (a JSON path cannot name those on every SQLite).
    const std::string attrSelect = fmt::format(
        "SELECT e.id,e.attrs FROM entities e WHERE e.type IN ({}) AND EXISTS("
        "SELECT 1 FROM json_each(CASE WHEN json_valid(e.attrs) AND json_type(e.attrs)='object' "
        "THEN e.attrs ELSE '{{}}' END) j WHERE j.key=?) AND NOT EXISTS("
        "SELECT 1 FROM entity_field_candidates c WHERE c.entity_id=e.id AND c.field=?)",
        typeList);
    for (const std::string& key : keys) {
      const std::string field = "attrs:" + key;
      struct Hit {
        std::string id;
        std::string attrs;
      };
      std::vector<Hit> hits;
      sql::Args args = withList({}, types);
      args.push_back(key);
      args.push_back(field);
      Error e = tx->Query(ctx, attrSelect, args, [&](const sql::Row& r) {
        hits.push_back({r.Text(0), r.Text(1)});
        return Error();
      });
      if (e) return {{}, e};
      for (const Hit& h : hits) {
        auto parsed = base::ParseJson(h.attrs);
        if (!parsed || !parsed->is_object()) continue;  // json_each said it is an object
        base::JsonObject& obj = parsed->get_object();
        auto member = obj.find(key);
        if (member == obj.end()) continue;
        const std::string valueJson = base::ToJSON(member->value());
        obj.erase(member);
        e = execErr(tx->Exec(ctx,
                             "INSERT INTO legacy_presentation_archive(entity_id,field,value_json,"
                             "archived_at) VALUES(?,?,?,?)",
                             {h.id, field, valueJson, stamp}));
        if (e) return {{}, e};
        e = execErr(
            tx->Exec(ctx, "UPDATE entities SET attrs=? WHERE id=?", {base::ToJSON(obj), h.id}));
        if (e) return {{}, e};
        ++counts.attributes;
        changed.insert(h.id);
      }
    }

    // Provider artwork that no current projection of its source and no
    // owner's choice stands behind; local and owner artwork stays.
    const std::string artWhere = fmt::format(
        "e.type IN ({}) AND lower(trim(COALESCE(a.source,'')))=? AND NOT EXISTS("
        "SELECT 1 FROM artwork_selections s WHERE s.artwork_id=a.id) AND NOT EXISTS("
        "SELECT 1 FROM entity_presentation_sources p WHERE p.entity_id=a.entity_id AND "
        "lower(trim(p.source))=?) AND NOT {}",
        typeList, artworkLocalSourceSQL());
    for (const std::string& s : sources) {
      const std::string source = base::ToLowerSimple(s);
      sql::Args args = withList({}, types);
      args.push_back(source);
      args.push_back(source);
      std::vector<std::string> entities;
      Error e = tx->Query(
          ctx,
          "SELECT a.entity_id FROM artwork a JOIN entities e ON e.id=a.entity_id WHERE " + artWhere,
          args, [&](const sql::Row& r) {
            entities.push_back(r.Text(0));
            return Error();
          });
      if (e) return {{}, e};
      if (entities.empty()) continue;
      e = execErr(tx->Exec(ctx,
                           "DELETE FROM artwork WHERE id IN (SELECT a.id FROM artwork a "
                           "JOIN entities e ON e.id=a.entity_id WHERE " +
                               artWhere + ")",
                           args));
      if (e) return {{}, e};
      counts.artwork += static_cast<int64_t>(entities.size());
      changed.insert(entities.begin(), entities.end());
    }

    if (Error e = tx->Commit()) return {{}, e};
  }

  counts.entities = static_cast<int64_t>(changed.size());
  const std::vector<std::string> ids(changed.begin(), changed.end());
  Error err =
      store_.browse().refreshHydrateIndexIDsWithUpdatedAt(ctx, ids, kHydrateUpdatedAtNow, true);
  return {counts, err};
}

}  // namespace orvane::graph
