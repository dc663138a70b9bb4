// The one-time repair of SMB file identities. Catalogues written before SMB
// locators were stored in Unicode NFC can hold one share file under several
// files rows whose locators differ only in normalisation (a composed and a
// decomposed form), each with its own links and evidence. The repair folds
// each such group into one keeper row, carrying links, entities and evidence
// over, rewrites the remaining SMB locators into NFC and records a meta
// marker so that it runs once. The plan, each group, each slice of single
// rows and the marker hold the writer lock for their own duration only.
#include "graph/reports/reports.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Upper bound on the rows rewritten in one transaction, so the writer lock is released between
// slices.
constexpr size_t kCanonicalizeSliceSize = 256;

// A files row as it was read. The uri and path keep their stored spelling, because the batch
// update later compares them with the table to detect a change.
struct smbFileIdentityRow {
  std::string id{};
  std::string libraryId{};
  std::string uri{};
  std::string path{};
  std::string scanStatus{};
};
// Rows whose locators share one canonical form, which is the key. A planned group has at least two
// rows, in ascending id order.
struct smbFileIdentityRepairGroup {
  std::string key{};
  std::vector<smbFileIdentityRow> files{};
};
// What one locked read of the catalogue found to do. With markerSet true both lists stay empty; a
// row that is alone under its key and already canonical appears in neither.
struct smbFileIdentityPlan {
  bool markerSet = false;
  std::vector<smbFileIdentityRepairGroup> groups{};  // ascending key
  std::vector<smbFileIdentityRow> singles{};         // rows to canonicalise
};

// How much a row's scan status is worth keeping.
int smbScanStatusRank(std::string_view status) {
  // Case and surrounding space are ignored, so " Matched " ranks 5 like "matched".
  const std::string s = base::AsciiLower(base::TrimSpace(status));
  if (s == "matched") return 5;
  if (s == "scanned") return 4;
  if (s == "unmatched") return 3;
  if (s == "error") return 1;
  if (s == "missing") return 0;
  // An unknown or empty status ranks between "unmatched" and "error": it beats a row known to be
  // bad but loses to one with a usable scan result.
  return 2;
}

// One link of a file to an entity. Type and role together decide which links of two files are
// taken as equivalent.
struct smbFileEntityRef {
  std::string entityId;
  std::string type;
  std::string role;  // NULL as ""
};

// Reads the links through the caller's transaction, so changes made earlier in the same group are
// seen. The join leaves out links whose entity does not exist, and the order makes the result
// repeatable.
base::Result<std::vector<smbFileEntityRef>> fileEntityRefsTx(const base::Context& ctx, sql::Tx& tx,
                                                             std::string_view fileId) {
  std::vector<smbFileEntityRef> refs;
  Error err = tx.Query(ctx,
                       "SELECT fe.entity_id,e.type,COALESCE(fe.role,'') FROM file_entities fe "
                       "JOIN entities e ON e.id=fe.entity_id WHERE fe.file_id=? "
                       "ORDER BY e.type,COALESCE(fe.role,''),fe.entity_id",
                       {std::string(fileId)}, [&](const sql::Row& row) {
                         refs.push_back({row.Text(0), row.Text(1), row.Text(2)});
                         return Error();
                       });
  if (err) return err;
  return refs;
}

using RefIndex = std::map<std::string, std::vector<smbFileEntityRef>>;

// Groups links by type and role. The NUL between the two parts keeps different pairs apart:
// without it "ab" with "c" and "a" with "bc" would share one key.
RefIndex indexRefs(const std::vector<smbFileEntityRef>& refs) {
  RefIndex index;
  for (const smbFileEntityRef& r : refs) {
    std::string key = r.type;
    key.push_back('\0');
    key += r.role;
    index[key].push_back(r);
  }
  return index;
}

// Moves the redundant row's entity links onto the keeper: a pair of entity
// type and role that each side links exactly once folds the redundant
// entity into the keeper's; any other pair copies the links.
Error mergeEquivalentFileEntitiesTx(const base::Context& ctx, sql::Tx& tx, std::string_view keeper,
                                    std::string_view redundant, SMBFileIdentityRepairStats& stats) {
  // The keeper's links are read anew on each call, so with three or more rows in a group the links
  // gained from an earlier redundant row count as the keeper's own.
  auto keeperRefs = fileEntityRefsTx(ctx, tx, keeper);
  if (!keeperRefs) return keeperRefs.error();
  auto redundantRefs = fileEntityRefsTx(ctx, tx, redundant);
  if (!redundantRefs) return redundantRefs.error();
  const RefIndex k = indexRefs(*keeperRefs);
  const RefIndex r = indexRefs(*redundantRefs);

  // An entity folded away earlier in this call is reached through its
  // survivor, so a later pair never names a deleted entity.
  std::map<std::string, std::string> mergedInto;
  // Follows the folds to the entity that is still there. Say the redundant file links X in roles a
  // and b, and the keeper links K1 in a and K2 in b. Role a folds X into K1; in role b X resolves
  // to K1, which folds into K2, and from then on X resolves to K1 and then K2. No cycle can form,
  // since both ends are resolved before a fold is recorded and must differ.
  auto resolve = [&](std::string id) {
    for (auto it = mergedInto.find(id); it != mergedInto.end(); it = mergedInto.find(id)) {
      id = it->second;
    }
    return id;
  };

  for (const auto& [pair, links] : r) {
    auto kit = k.find(pair);
    const size_t keeperCount = kit == k.end() ? 0 : kit->second.size();
    // Only a one-to-one match is evidence that the two entities are the same thing. With two links
    // on either side nothing tells which belongs to which, so no entity is folded.
    if (links.size() == 1 && keeperCount == 1) {
      const std::string loser = resolve(links.front().entityId);
      const std::string survivor = resolve(kit->second.front().entityId);
      // Both files may link the same entity already, or earlier folds may have joined the two;
      // merging an entity into itself must not happen.
      if (loser != survivor) {
        if (Error e = mergeEntityTx(ctx, tx, loser, survivor)) return e;
        mergedInto[loser] = survivor;
        ++stats.entityMerges;
      }
      // Nothing is copied for this pair, as the keeper already has its own link of that type and
      // role.
      continue;
    }
    // Counts only pairs that both sides have. One keeper link against two redundant links is
    // ambiguous, while a pair the keeper lacks is a plain copy.
    if (keeperCount > 0) ++stats.ambiguousLinkGroups;
    for (const smbFileEntityRef& link : links) {
      // A link the keeper already has is skipped by OR IGNORE instead of ending the transaction
      // with an error.
      if (Error e = execError(tx.Exec(
              ctx, "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
              {std::string(keeper), resolve(link.entityId), link.role}))) {
        return e;
      }
      ++stats.linksCopied;
    }
  }
  return Error();
}

// Takes from the redundant row what the keeper lacks; where both have rows
// the keeper's win. Bound as (keeper, redundant) or (redundant) by count.
constexpr std::string_view kPreserveEvidence[] = {
    "INSERT OR IGNORE INTO music_file_fingerprints(file_id,algorithm,size,modified_at,"
    "fingerprint,updated_at) SELECT ?,algorithm,size,modified_at,fingerprint,updated_at "
    "FROM music_file_fingerprints WHERE file_id=?",
    "INSERT OR IGNORE INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
    "SELECT ?,album_entity_id,updated_at FROM music_file_album_sources WHERE file_id=?",
    "INSERT OR IGNORE INTO file_media_info(file_id,duration_ms,container,bitrate,source,"
    "provenance_id,probed_at) SELECT ?,duration_ms,container,bitrate,source,provenance_id,"
    "probed_at FROM file_media_info WHERE file_id=?",
    "UPDATE provenance SET file_id=? WHERE file_id=?",
    "UPDATE lyrics SET file_id=? WHERE file_id=?",
    "UPDATE OR IGNORE observations SET subject_id=? WHERE subject_type='file' AND subject_id=?",
    "DELETE FROM observations WHERE subject_type='file' AND subject_id=?",
};

// Must run before the redundant files row is deleted, while its evidence can still be found under
// the old id. The statements run in order: observations are first moved where no constraint
// objects, then those left behind are deleted.
Error preserveSparseFileEvidenceTx(const base::Context& ctx, sql::Tx& tx, std::string_view keeper,
                                   std::string_view redundant) {
  const std::string k(keeper), r(redundant);
  for (std::string_view stmt : kPreserveEvidence) {
    // The placeholder count picks the arguments, so a statement added to the list must use either
    // one "?" for the redundant id or two in the order keeper, redundant.
    const bool one = std::count(stmt.begin(), stmt.end(), '?') == 1;
    if (Error e = execError(tx.Exec(ctx, stmt, one ? sql::Args{r} : sql::Args{k, r}))) return e;
  }
  // Tags move only to a keeper that has none of its own.
  if (Error e = execError(
          tx.Exec(ctx,
                  "UPDATE media_tags SET subject_id=CASE WHEN subject_type='file' AND subject_id=? "
                  "THEN ? ELSE subject_id END,source_file_id=? WHERE source_file_id=? "
                  "AND NOT EXISTS (SELECT 1 FROM media_tags k WHERE k.source_file_id=?)",
                  {r, k, k, r, k}))) {
    return e;
  }
  // Deletes the redundant file's rows that have a counterpart at the keeper. If both hold stream 0
  // from the same source, the redundant one goes, while a stream 1 only it has stays to be moved.
  // IS is used for entity_id because two NULLs must count as equal there, which "=" would not do.
  const std::string_view dedupe[] = {
      "DELETE FROM file_streams WHERE file_id=? AND EXISTS (SELECT 1 FROM file_streams k "
      "WHERE k.file_id=? AND k.stream_index=file_streams.stream_index "
      "AND k.source=file_streams.source)",
      "DELETE FROM file_chapters WHERE file_id=? AND EXISTS (SELECT 1 FROM file_chapters k "
      "WHERE k.file_id=? AND k.chapter_index=file_chapters.chapter_index "
      "AND k.source=file_chapters.source)",
      "DELETE FROM waveform_peaks WHERE file_id=? AND EXISTS (SELECT 1 FROM waveform_peaks k "
      "WHERE k.file_id=? AND k.entity_id IS waveform_peaks.entity_id "
      "AND k.resolution=waveform_peaks.resolution "
      "AND k.analyzer_version=waveform_peaks.analyzer_version)",
  };
  // Parallel to the deletes above: entry i of both lists must name the same table.
  const std::string_view repoint[] = {
      "UPDATE file_streams SET file_id=? WHERE file_id=?",
      "UPDATE file_chapters SET file_id=? WHERE file_id=?",
      "UPDATE waveform_peaks SET file_id=? WHERE file_id=?",
  };
  // Delete first, then move, table by table; the other way round the keeper would hold both
  // copies. The arguments swap too: the delete binds the redundant id first, the update the
  // keeper's.
  for (size_t i = 0; i < std::size(dedupe); ++i) {
    if (Error e = execError(tx.Exec(ctx, dedupe[i], {r, k}))) return e;
    if (Error e = execError(tx.Exec(ctx, repoint[i], {k, r}))) return e;
  }
  return Error();
}

// Reads the marker and all SMB rows in one transaction and changes nothing. The lock is released
// on return, so the plan may be out of date by the time it is carried out, and the later steps
// check the rows again.
base::Result<smbFileIdentityPlan> planSMBFileIdentityRepair(Store& store,
                                                            const base::Context& ctx) {
  WriterHold hold = store.HoldWriter();
  auto tx = store.DB().Begin(ctx);
  if (!tx) return tx.error();
  smbFileIdentityPlan plan;
  Error err = tx->QueryRow(ctx, "SELECT value FROM meta WHERE key=?",
                           {std::string(kSMBFileIdentityRepairMarker)}, [&](const sql::Row& row) {
                             plan.markerSet = row.TextView(0) == "done";
                             return Error();
                           });
  // No marker row simply means that the repair has not finished yet.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  if (plan.markerSet) {
    if (Error e = tx->Commit()) return e;
    return plan;
  }

  // Keyed by canonical locator, so the groups come out in ascending key order. The query's order
  // by id carries over into each list.
  std::map<std::string, std::vector<smbFileIdentityRow>> byKey;
  err = tx->Query(
      ctx,
      "SELECT id,library_id,uri,path,scan_status FROM files "
      "WHERE uri LIKE 'smb://%' COLLATE NOCASE ORDER BY id",
      {}, [&](const sql::Row& row) {
        smbFileIdentityRow r{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)};
        byKey[canonicalStoredFileLocator(r.uri)].push_back(std::move(r));
        return Error();
      });
  if (err) return err;
  // For example, a composed and a decomposed spelling of one name land under the same key and form
  // a group. A decomposed spelling on its own becomes a single, because its uri differs from the
  // key.
  for (auto& [key, rows] : byKey) {
    if (rows.size() > 1) {
      plan.groups.push_back({key, std::move(rows)});
    } else if (rows.front().uri != key ||
               rows.front().path != canonicalStoredFileLocator(rows.front().path)) {
      plan.singles.push_back(std::move(rows.front()));
    }
  }
  if (Error e = tx->Commit()) return e;
  return plan;
}

// Folds one group in a single transaction, so a failure leaves the group as it was and earlier
// groups stay committed.
Error repairSMBFileIdentityGroup(Store& store, const base::Context& ctx,
                                 const smbFileIdentityRepairGroup& group,
                                 SMBFileIdentityRepairStats& stats) {
  SMBFileIdentityRepairStats counts;  // added to stats only once committed
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    // The rows are read again, because other writers may have changed them since the plan was
    // made.
    std::vector<smbFileIdentityRow> rows;
    for (const smbFileIdentityRow& planned : group.files) {
      std::optional<smbFileIdentityRow> current;
      Error e = tx.QueryRow(ctx, "SELECT id,library_id,uri,path,scan_status FROM files WHERE id=?",
                            {planned.id}, [&](const sql::Row& row) {
                              current = smbFileIdentityRow{row.Text(0), row.Text(1), row.Text(2),
                                                           row.Text(3), row.Text(4)};
                              return Error();
                            });
      if (e && !base::Is(e, sql::kErrNoRows)) return e;
      // A row that was deleted or given another locator drops out of the group. If one row
      // remains, it becomes the keeper and is only canonicalised.
      if (current && canonicalStoredFileLocator(current->uri) == group.key) {
        rows.push_back(std::move(*current));
      }
    }
    // The whole group is gone; the empty transaction succeeds and adds nothing to the counts.
    if (rows.empty()) return Error();

    // The keeper: best scan status, then an already canonical locator, then
    // the smallest id.
    std::sort(
        rows.begin(), rows.end(), [&](const smbFileIdentityRow& a, const smbFileIdentityRow& b) {
          const int ra = smbScanStatusRank(a.scanStatus), rb = smbScanStatusRank(b.scanStatus);
          if (ra != rb) return ra > rb;
          const bool ca = a.uri == group.key, cb = b.uri == group.key;
          if (ca != cb) return ca;
          return a.id < b.id;
        });
    // Scan status outweighs spelling: a "matched" row with a decomposed locator (rank 5) is kept
    // over a "missing" row that already has the canonical one (rank 0).
    const smbFileIdentityRow keeper = rows.front();
    std::vector<smbFileIdentityRow> redundant(rows.begin() + 1, rows.end());
    // Back to id order, so that evidence is taken in an order that does not depend on scan status;
    // with "first one wins" inserts the order decides whose evidence stays.
    std::sort(redundant.begin(), redundant.end(),
              [](const smbFileIdentityRow& a, const smbFileIdentityRow& b) { return a.id < b.id; });
    // Links and evidence move first and the files row goes last, since both steps look up what
    // they carry over by the redundant id.
    for (const smbFileIdentityRow& r : redundant) {
      if (Error e2 = mergeEquivalentFileEntitiesTx(ctx, tx, keeper.id, r.id, counts)) return e2;
      if (Error e2 = preserveSparseFileEvidenceTx(ctx, tx, keeper.id, r.id)) return e2;
      if (Error e2 = execError(tx.Exec(ctx, "DELETE FROM files WHERE id=?", {r.id}))) return e2;
      ++counts.redundantFileRows;
    }
    // The keeper is rewritten only after the redundant rows are deleted, as one of them may have
    // held the canonical locator until then.
    const std::string canonicalPath = canonicalStoredFileLocator(keeper.path);
    if (keeper.uri != group.key || keeper.path != canonicalPath) {
      if (Error e2 = execError(tx.Exec(ctx, "UPDATE files SET uri=?,path=? WHERE id=?",
                                       {group.key, canonicalPath, keeper.id}))) {
        return e2;
      }
      ++counts.uriUpdates;
    }
    return Error();
  });
  if (err) return err;
  // Reached only after the commit. The two remaining fields, collisionGroups and alreadyCurrent,
  // belong to the caller.
  stats.redundantFileRows += counts.redundantFileRows;
  stats.uriUpdates += counts.uriUpdates;
  stats.entityMerges += counts.entityMerges;
  stats.linksCopied += counts.linksCopied;
  stats.ambiguousLinkGroups += counts.ambiguousLinkGroups;
  return Error();
}

// Rewrites one slice of rows that collide with no other, in one transaction: either the whole
// slice is stored and counted or none of it.
Error canonicalizeSMBFileIdentityBatch(Store& store, const base::Context& ctx,
                                       const std::vector<smbFileIdentityRow>& rows,
                                       SMBFileIdentityRepairStats& stats) {
  int64_t updated = 0;
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    for (const smbFileIdentityRow& row : rows) {
      // The planned uri and path are part of the condition, so a row changed since the plan
      // matches nothing and keeps its newer value.
      auto res = tx.Exec(ctx, "UPDATE files SET uri=?,path=? WHERE id=? AND uri=? AND path=?",
                         {canonicalStoredFileLocator(row.uri), canonicalStoredFileLocator(row.path),
                          row.id, row.uri, row.path});
      if (!res) return res.error();
      // Adds the rows really changed, which is 0 for a row that was altered or deleted in the
      // meantime.
      updated += res->rowsAffected;
    }
    return Error();
  });
  if (err) return err;
  stats.uriUpdates += updated;
  return Error();
}

// The upsert also replaces a marker row holding some other value, which the plan does not accept
// as done.
Error markSMBFileIdentityRepairCurrent(Store& store, const base::Context& ctx) {
  WriterHold hold = store.HoldWriter();
  return execError(store.DB().Exec(ctx,
                                   "INSERT INTO meta(key,value) VALUES(?, 'done') "
                                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                                   {std::string(kSMBFileIdentityRepairMarker)}));
}

}  // namespace

// Runs plan, groups, singles and marker in that order and stops at the first error. Stopping
// midway is no obstacle to a new run: it plans afresh, and a group already folded is then a single
// canonical row that needs no work.
SMBFileIdentityRepairResult Reports::RepairCanonicalSMBFileIdentities(const base::Context& ctx) {
  SMBFileIdentityRepairResult out;
  auto plan = planSMBFileIdentityRepair(store_, ctx);
  if (!plan) {
    out.err = plan.error();
    return out;
  }
  // The early return comes before any write, so a repeated run costs one lookup.
  if (plan->markerSet) {
    out.stats.alreadyCurrent = true;
    return out;
  }
  out.stats.collisionGroups = static_cast<int64_t>(plan->groups.size());
  for (const smbFileIdentityRepairGroup& group : plan->groups) {
    if ((out.err = repairSMBFileIdentityGroup(store_, ctx, group, out.stats))) return out;
  }
  // With 600 singles the slices are 0 to 255, 256 to 511 and 512 to 599; std::min cuts the last
  // one short. Without singles the loop does not run.
  for (size_t i = 0; i < plan->singles.size(); i += kCanonicalizeSliceSize) {
    const size_t end = std::min(plan->singles.size(), i + kCanonicalizeSliceSize);
    const std::vector<smbFileIdentityRow> slice(plan->singles.begin() + i,
                                                plan->singles.begin() + end);
    if ((out.err = canonicalizeSMBFileIdentityBatch(store_, ctx, slice, out.stats))) return out;
  }
  // Last on purpose: set any earlier, the marker would make the next run skip work that a failure
  // had left undone. If this write itself fails, the repaired rows stay and its error is returned
  // with the counts.
  out.err = markSMBFileIdentityRepairCurrent(store_, ctx);
  return out;
}

}  // namespace orvane::graph
