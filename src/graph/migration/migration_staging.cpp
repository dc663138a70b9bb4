// The catalogue side of a migration preview: batched candidate reads and
// the staging rows.
#include "graph/migration/migration_staging.h"

#include <algorithm>

#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The file candidates' columns; ?1 is the JSON list of paths. The joins
// keep their written order (CROSS JOIN), so that the files are sought by
// path first. The library term lets the exact lookup seek
// idx_files_lib_status_path once per library (a handful), status and path;
// the folded lookup seeks idx_files_path_nocase, and its status term is
// kept out of index choice (+) so that the status index never wins.
constexpr std::string_view kMigrationFileColumns =
    "SELECT DISTINCT f.id, f.path, COALESCE(f.size,0), COALESCE(f.content_hash,''), "
    "f.scan_status, e.id, e.type, e.canonical_name, COALESCE(e.attrs,'{}'), "
    "COALESCE((SELECT MAX(s.duration_ms) FROM file_streams s "
    "WHERE s.file_id=f.id AND s.duration_ms>0),0) "
    "FROM files f CROSS JOIN file_entities fe ON fe.file_id=f.id "
    "CROSS JOIN entities e ON e.id=fe.entity_id ";
// Only files in these two statuses can be candidates. The folded variant and the entity lookup
// repeat the same pair, so the lists have to change together, or one lookup would offer files that
// another calls not file-backed.
constexpr std::string_view kMigrationFilesExactWhere =
    "WHERE f.library_id IN (SELECT id FROM libraries) "
    "AND f.path IN (SELECT value FROM json_each(?1)) "
    "AND f.scan_status IN ('scanned','matched')";
// The collation sits on the left operand because SQLite takes the collation of an IN comparison
// from that side; on the list it would have no effect. NOCASE folds ASCII letters only, so paths
// that differ in the case of an accented letter still count as different.
constexpr std::string_view kMigrationFilesNocaseWhere =
    "WHERE f.path COLLATE NOCASE IN (SELECT value FROM json_each(?1)) "
    "AND +f.scan_status IN ('scanned','matched')";

// Both subqueries look only at files in the two accepted statuses, so an entity whose files all
// have another status still comes back, with the flag at 0 and duration 0. An id that names no
// entity yields no row.
constexpr std::string_view kMigrationEntitiesSQL =
    "SELECT e.id, e.type, e.canonical_name, COALESCE(e.attrs,'{}'), "
    "EXISTS(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
    "WHERE fe.entity_id=e.id AND f.scan_status IN ('scanned','matched')), "
    "COALESCE((SELECT MAX(s.duration_ms) FROM file_entities fe JOIN files f ON f.id=fe.file_id "
    "JOIN file_streams s ON s.file_id=f.id WHERE fe.entity_id=e.id "
    "AND f.scan_status IN ('scanned','matched') AND s.duration_ms>0),0) "
    "FROM entities e WHERE e.id IN (SELECT value FROM json_each(?1))";

// No provider is bound here: a value is returned for every provider that holds it.
constexpr std::string_view kMigrationExternalIdsSQL =
    "SELECT provider, external_id, entity_id FROM external_ids "
    "WHERE external_id IN (SELECT value FROM json_each(?1))";
// Provider and value are tested apart, not as pairs. Asked for p:1 and q:2, the statement also
// returns a claim on p:2, so the caller has to compare both columns of each row.
constexpr std::string_view kMigrationClaimsSQL =
    "SELECT provider, external_id, entity_id FROM identity_claims "
    "WHERE provider IN (SELECT value FROM json_each(?1)) "
    "AND external_id IN (SELECT value FROM json_each(?2)) "
    "AND status IN ('active','accepted','canonical')";

// The ELSE branch stands for 'tv.in_show' only because the WHERE clause admits no other type. A
// relation type added to that list needs its own WHEN, or its parents would be labelled 'show'.
constexpr std::string_view kMigrationParentsSQL =
    "SELECT DISTINCT from_entity_id, CASE rel_type WHEN 'music.on' THEN 'album' "
    "WHEN 'tv.in_season' THEN 'season' ELSE 'show' END, to_entity_id FROM relationships "
    "WHERE from_entity_id IN (SELECT value FROM json_each(?1)) "
    "AND rel_type IN ('music.on','tv.in_season','tv.in_show')";

// Entities with NULL or malformed attrs are left out. The check has to stay, since json_extract
// raises an error on malformed text and one bad row would end the whole walk.
constexpr std::string_view kMigrationStructureSQL =
    "SELECT id, json_extract(attrs,'$.title'), json_extract(attrs,'$.album'), "
    "json_extract(attrs,'$.artist'), json_extract(attrs,'$.show') FROM entities "
    "WHERE type=?1 AND json_valid(COALESCE(attrs,''))";

// Runs statement once per batch of keys (bound as ?1, a JSON list), with
// extra bound after it.
Error forEachBatch(sql::Pool& pool, const base::Context& ctx, std::string_view statement,
                   std::span<const std::string> keys, const sql::Args& extra,
                   const sql::RowFunc& fn) {
  // Batching keeps each bound JSON list bounded. If the batch size were 500, 1200 keys would run
  // as 500, 500 and 200. With no keys nothing is queried and the result is success. Results arrive
  // batch by batch, not in the order of the keys.
  for (size_t i = 0; i < keys.size(); i += kMigrationLookupBatch) {
    const size_t n = std::min(kMigrationLookupBatch, keys.size() - i);
    sql::Args args;
    args.reserve(1 + extra.size());
    args.emplace_back(jsonTextList(keys.subspan(i, n)));
    for (const auto& a : extra) args.push_back(a);
    // The first failing batch ends the loop, but fn has already seen the rows of the batches
    // before it. The callers here drop what they collected and return the error.
    if (Error err = pool.Query(ctx, statement, args, fn)) return err;
  }
  return Error();
}

std::string migrationFilesSQL(bool caseInsensitive) {
  // The column part ends in a space and each WHERE part starts without one, so the pieces join
  // directly.
  return std::string(kMigrationFileColumns) +
         std::string(caseInsensitive ? kMigrationFilesNocaseWhere : kMigrationFilesExactWhere);
}

}  // namespace

std::vector<std::string> MigrationStaging::LookupStatements() {
  // The file statements come from the same builder that FilesAtPaths uses, so the text listed is
  // the text that runs. A lookup added to this class has to be added to this list by hand.
  return {migrationFilesSQL(false),           migrationFilesSQL(true),
          std::string(kMigrationEntitiesSQL), std::string(kMigrationExternalIdsSQL),
          std::string(kMigrationClaimsSQL),   std::string(kMigrationParentsSQL),
          std::string(kMigrationStructureSQL)};
}

base::Result<std::vector<MigrationFileCandidate>> MigrationStaging::FilesAtPaths(
    const base::Context& ctx, std::span<const std::string> paths, bool caseInsensitive) {
  const std::string statement = migrationFilesSQL(caseInsensitive);
  std::vector<MigrationFileCandidate> out;
  // One file linked to two entities gives two candidates. DISTINCT works within one statement
  // only, so a path repeated in different batches brings its rows twice.
  Error err = forEachBatch(store_.readDB(), ctx, statement, paths, {}, [&](const sql::Row& r) {
    MigrationFileCandidate c;
    c.fileId = r.Text(0);
    c.path = r.Text(1);
    c.size = r.Int(2);
    c.contentHash = r.Text(3);
    c.scanStatus = r.Text(4);
    c.entityId = r.Text(5);
    c.entityType = r.Text(6);
    c.canonicalName = r.Text(7);
    c.attrs = r.Text(8);
    // Milliseconds become seconds by a floating-point division, which keeps the fraction: 90500
    // gives 90.5. A result of 0 means that no stream of the file has a duration above zero.
    c.durationSec = static_cast<double>(r.Int(9)) / 1000.0;
    out.push_back(std::move(c));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<MigrationEntityCandidate>> MigrationStaging::Entities(
    const base::Context& ctx, std::span<const std::string> ids) {
  std::vector<MigrationEntityCandidate> out;
  Error err =
      forEachBatch(store_.readDB(), ctx, kMigrationEntitiesSQL, ids, {}, [&](const sql::Row& r) {
        MigrationEntityCandidate c;
        c.id = r.Text(0);
        c.type = r.Text(1);
        c.canonicalName = r.Text(2);
        c.attrs = r.Text(3);
        c.fileBacked = r.Bool(4);
        c.durationSec = static_cast<double>(r.Int(5)) / 1000.0;
        out.push_back(std::move(c));
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<std::vector<MigrationIdentifierRow>> MigrationStaging::IdentifiersWithValues(
    const base::Context& ctx, std::span<const std::string> providers,
    std::span<const std::string> values) {
  std::vector<MigrationIdentifierRow> out;
  // Shared by both reads, so an identifier held in both tables appears twice in the result, the
  // external_ids row first.
  auto collect = [&](const sql::Row& r) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2)});
    return Error();
  };
  sql::Pool& pool = store_.readDB();
  if (Error err = forEachBatch(pool, ctx, kMigrationExternalIdsSQL, values, {}, collect)) {
    return err;
  }
  // Without providers the claims statement could match nothing, so the external_ids rows are the
  // whole answer.
  if (providers.empty()) return out;
  // The claims' index leads with the provider: the few providers go in
  // whole, the values in batches.
  const sql::Args providerList = {jsonTextList(providers)};
  // This loop is written out because forEachBatch binds its batch as ?1, while here ?1 is the
  // fixed provider list and the batch is ?2.
  for (size_t i = 0; i < values.size(); i += kMigrationLookupBatch) {
    const size_t n = std::min(kMigrationLookupBatch, values.size() - i);
    if (Error err = pool.Query(ctx, kMigrationClaimsSQL,
                               {providerList[0], jsonTextList(values.subspan(i, n))}, collect)) {
      return err;
    }
  }
  return out;
}

base::Result<std::vector<MigrationParentRow>> MigrationStaging::Parents(
    const base::Context& ctx, std::span<const std::string> ids) {
  std::vector<MigrationParentRow> out;
  Error err =
      forEachBatch(store_.readDB(), ctx, kMigrationParentsSQL, ids, {}, [&](const sql::Row& r) {
        out.push_back({r.Text(0), r.Text(1), r.Text(2)});
        return Error();
      });
  if (err) return err;
  return out;
}

base::Error MigrationStaging::ForEachStructure(
    const base::Context& ctx, std::string_view type,
    const std::function<base::Error(const MigrationStructureRow&)>& fn) {
  // One row object is overwritten for each entity, so fn must copy whatever it wants to keep after
  // it returns.
  MigrationStructureRow row;
  return store_.readDB().Query(ctx, kMigrationStructureSQL, {type}, [&](const sql::Row& r) {
    row.entityId = r.Text(0);
    row.title = r.OptText(1);
    row.album = r.OptText(2);
    row.artist = r.OptText(3);
    row.show = r.OptText(4);
    return fn(row);
  });
}

base::Result<std::vector<ImportRunStatusRow>> MigrationStaging::ListRuns(const base::Context& ctx,
                                                                        int64_t limit) {
  std::vector<ImportRunStatusRow> out;
  // SQLite reads a negative LIMIT as no limit at all; this check turns such a value into an empty
  // list instead.
  if (limit < 1) return out;
  // Staging writes created_at in UTC with nine fractional digits, so the
  // text orders as the time does. The table holds a row per preview of a
  // snapshot: sorting it whole is cheap.
  Error err = store_.readDB().Query(
      ctx,
      "SELECT id, source_type, instance_id, state, counts_json, error_code, created_at, "
      "updated_at FROM import_runs ORDER BY created_at DESC, id LIMIT ?",
      {limit}, [&](const sql::Row& r) {
        out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                       r.Text(7)});
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<int64_t> MigrationStaging::RevisionTx(const base::Context& ctx, sql::Tx& tx) {
  int64_t revision = 0;
  // Reads through the caller's transaction, so the revision is consistent with whatever else that
  // transaction reads or writes. A missing row is returned as an error, not as revision 0.
  Error err = tx.QueryRow(ctx, "SELECT revision FROM migration_graph_revision WHERE singleton=1",
                          {}, [&](const sql::Row& r) {
                            revision = r.Int(0);
                            return Error();
                          });
  if (err) return err;
  return revision;
}

base::Result<std::optional<std::string>> MigrationStaging::RunStateTx(const base::Context& ctx,
                                                                      sql::Tx& tx,
                                                                      std::string_view runId) {
  std::optional<std::string> state;
  Error err =
      tx.QueryRow(ctx, "SELECT state FROM import_runs WHERE id=?", {runId}, [&](const sql::Row& r) {
        state = r.Text(0);
        return Error();
      });
  // A run that does not exist is an ordinary answer here: kErrNoRows falls through and state is
  // still nullopt. Other errors are passed on.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return state;
}

base::Error MigrationStaging::StageRunTx(const base::Context& ctx, sql::Tx& tx,
                                         const ImportRunRows& rows, const ImportItemSource& items) {
  // Each statement below returns at its first error and undoes nothing itself; whether a
  // half-staged run disappears depends on the caller rolling back the transaction.
  auto exec = [&](std::string_view statement, const sql::Args& args) {
    return execError(tx.Exec(ctx, statement, args));
  };
  // For a known source only the capabilities and the time change; its other columns, such as the
  // last successful run, keep their values.
  if (Error err =
          exec("INSERT INTO import_sources(source_type,instance_id,capabilities_json,updated_at) "
               "VALUES(?,?,?,?) ON CONFLICT(source_type,instance_id) DO UPDATE SET "
               "capabilities_json=excluded.capabilities_json, updated_at=excluded.updated_at",
               {rows.sourceType, rows.instanceId, rows.capabilitiesJSON, rows.now})) {
    return err;
  }
  // Staging an existing id again puts it back to 'previewed' whatever its state was, so a caller
  // that cares has to read RunStateTx first. created_at keeps its first value, and with it the
  // run's place in ListRuns.
  if (Error err = exec(
          "INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
          "normalizer_version,target_profile_id,graph_revision,state,counts_json,error_code,"
          "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,'previewed',?,'',?,?) "
          "ON CONFLICT(id) DO UPDATE SET graph_revision=excluded.graph_revision, "
          "state='previewed', counts_json=excluded.counts_json, updated_at=excluded.updated_at",
          {rows.runId, rows.sourceType, rows.instanceId, rows.snapshotHash, rows.adapterVersion,
           rows.normalizerVersion, rows.targetProfileId, rows.graphRevision, rows.countsJSON,
           rows.now, rows.now})) {
    return err;
  }
  // Children first: the part matches hang on the parts, the parts and the
  // matches on the items.
  for (std::string_view table :
       {"DELETE FROM import_part_matches WHERE run_id=?",
        "DELETE FROM import_matches WHERE run_id=?", "DELETE FROM import_parts WHERE run_id=?",
        "DELETE FROM import_items WHERE run_id=?"}) {
    // Clearing the old rows makes a second staging a replacement: items that are no longer in the
    // source do not linger, and the plain inserts below do not meet their earlier selves.
    if (Error err = exec(table, {rows.runId})) return err;
  }
  ImportItemRow item;
  // The source fills the same object on each call and returns false at the end. It must reset the
  // part and part-match lists too, or those of the previous item would be staged again under the
  // new key.
  while (items(item)) {
    if (Error err =
            exec("INSERT INTO import_items(run_id,source_key,parent_key,item_type,normalized_json,"
                 "external_ids_json,user_state_json,payload_hash) VALUES(?,?,?,?,?,?,?,?)",
                 {rows.runId, item.sourceKey, item.parentKey, item.itemType, item.normalizedJSON,
                  item.externalIdsJSON, item.userStateJSON, item.payloadHash})) {
      return err;
    }
    for (const ImportPartRow& part : item.parts) {
      if (Error err = exec(
              "INSERT INTO import_parts(run_id,source_key,ordinal,path_hash,path_basename,size,"
              "duration_sec,content_hash) VALUES(?,?,?,?,?,?,?,?)",
              {rows.runId, item.sourceKey, part.ordinal, part.pathHash, part.pathBasename,
               part.size, part.durationSec, part.contentHash})) {
        return err;
      }
    }
    // Each item gets exactly one match row, whatever its status, so the outcome is recorded for
    // unmatched items as well.
    if (Error err = exec(
            "INSERT INTO import_matches(run_id,source_key,orvane_file_id,orvane_entity_id,rule,"
            "score,evidence_code,status,resolution_origin,target_hash) "
            "VALUES(?,?,?,?,?,?,?,?,'automatic',?)",
            {rows.runId, item.sourceKey, item.fileId, item.entityId, item.rule, item.score,
             item.evidenceCode, item.status, item.targetHash})) {
      return err;
    }
    // Runs after the parts loop because each of these rows refers to a part by its ordinal.
    for (const ImportPartMatchRow& pm : item.partMatches) {
      if (Error err = exec(
              "INSERT INTO import_part_matches(run_id,source_key,ordinal,orvane_file_id,"
              "orvane_entity_id,target_hash) VALUES(?,?,?,?,?,?)",
              {rows.runId, item.sourceKey, pm.ordinal, pm.fileId, pm.entityId, pm.targetHash})) {
        return err;
      }
    }
  }
  // Path maps belong to the source instance, not to the run. They are updated by source root and
  // never deleted here, so a root missing from this staging keeps its earlier mapping.
  for (const ImportPathMapRow& m : rows.pathMaps) {
    if (Error err =
            exec("INSERT INTO import_path_maps(source_type,instance_id,source_root,orvane_root,"
                 "case_sensitive) VALUES(?,?,?,?,?) "
                 "ON CONFLICT(source_type,instance_id,source_root) DO UPDATE SET "
                 "orvane_root=excluded.orvane_root, case_sensitive=excluded.case_sensitive",
                 {rows.sourceType, rows.instanceId, m.sourceRoot, m.orvaneRoot, m.caseSensitive})) {
      return err;
    }
  }
  return Error();
}

}  // namespace orvane::graph
