// The catalogue side of a migration preview: the reads that find the
// files and entities a source item may stand for, the staging rows a
// preview leaves for apply, and the listing of the runs staged.
//
// Tables owned (written here, read by apply): import_sources, import_runs,
// import_items, import_parts, import_matches, import_part_matches and
// import_path_maps. None of them moves the migration graph revision.
// Tables read: files, file_entities, file_streams, entities, external_ids,
// identity_claims, relationships, libraries.
//
// Reads: every lookup runs on the read pool outside any transaction, in
// statements of at most kMigrationLookupBatch keys, each served by an index
// (a matching run answers a large manifest without holding the whole
// catalogue in memory). Rows may come from different catalogue states; the
// caller notes the revision before the first read and checks it again in
// its write transaction. The run listing reads one page of import_runs on
// the read pool.
//
// Writes: the *Tx operations take the transaction of
// Store::RunExclusiveWriteTx as their proof that the writer lock is held;
// they run their statements there and nowhere else, reusing one prepared
// statement per kind of row.
//
// Thread safety: every operation is safe from any thread.
//
// Errors: SQL errors are returned unchanged; nothing retries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

class Store;

// The most keys one lookup statement carries.
inline constexpr size_t kMigrationLookupBatch = 500;

// One admitted file ("scanned" or "matched") once per linked entity.
struct MigrationFileCandidate {
  std::string fileId{};
  std::string path{};  // as stored
  int64_t size = 0;    // 0 when none
  std::string contentHash{};
  std::string scanStatus{};
  std::string entityId{};
  std::string entityType{};
  std::string canonicalName{};
  std::string attrs{};     // as stored; "{}" when none
  double durationSec = 0;  // the largest positive stream duration; 0 when none
};

// One entity with what matching asks of it.
struct MigrationEntityCandidate {
  std::string id{};
  std::string type{};
  std::string canonicalName{};
  std::string attrs{};      // as stored; "{}" when none
  bool fileBacked = false;  // linked to at least one admitted file
  double durationSec = 0;   // the largest positive stream duration of its admitted files
};

// One outside identifier of an entity: from external_ids, or from an
// identity claim in status "active", "accepted" or "canonical".
struct MigrationIdentifierRow {
  std::string provider{};  // as stored
  std::string value{};     // as stored
  std::string entityId{};
};

// One containing edge: the source entity, its kind ("album" for music.on,
// "season" for tv.in_season, "show" for tv.in_show) and the target.
struct MigrationParentRow {
  std::string entityId{};
  std::string kind{};
  std::string parentId{};
};

// The text attributes structure matching compares, as stored (absent ones
// are nullopt).
struct MigrationStructureRow {
  std::string entityId{};
  std::optional<std::string> title{};
  std::optional<std::string> album{};
  std::optional<std::string> artist{};
  std::optional<std::string> show{};
};

// --- staging rows ---

struct ImportPartRow {
  int64_t ordinal = 0;
  std::string pathHash{};
  std::string pathBasename{};
  int64_t size = 0;
  double durationSec = 0;
  std::string contentHash{};
};

struct ImportPartMatchRow {
  int64_t ordinal = 0;
  std::string fileId{};
  std::string entityId{};
  std::string targetHash{};
};

// One manifest item with its parts, its match and the part matches.
struct ImportItemRow {
  std::string sourceKey{};
  std::string parentKey{};
  std::string itemType{};
  std::string normalizedJSON{};
  std::string externalIdsJSON{};
  std::optional<std::string> userStateJSON{};  // SQL NULL when absent
  std::string payloadHash{};
  std::vector<ImportPartRow> parts{};
  // The match.
  std::string fileId{};
  std::string entityId{};
  std::string rule{};
  double score = 0;
  std::string evidenceCode{};
  std::string status{};
  std::string targetHash{};
  std::vector<ImportPartMatchRow> partMatches{};
};

struct ImportPathMapRow {
  std::string sourceRoot{};
  std::string orvaneRoot{};
  bool caseSensitive = false;
};

// One persisted run as stored, for the run listing: its counts as their
// JSON text and its times as their RFC 3339 text.
struct ImportRunStatusRow {
  std::string id{};
  std::string sourceType{};
  std::string instanceId{};
  std::string state{};
  std::string countsJSON{};
  std::string errorCode{};
  std::string createdAt{};
  std::string updatedAt{};
};

// Fills row with the next item to stage (the row of the call before is
// handed in again, to be overwritten); false when there is none left.
using ImportItemSource = std::function<bool(ImportItemRow& row)>;

// The run of one preview, its source and its path maps; the items come
// from an ImportItemSource.
struct ImportRunRows {
  std::string runId{};
  std::string sourceType{};
  std::string instanceId{};
  std::string snapshotHash{};
  std::string adapterVersion{};
  std::string normalizerVersion{};
  std::string targetProfileId{};
  int64_t graphRevision = 0;
  std::string capabilitiesJSON{};
  std::string countsJSON{};
  std::string now{};  // the time written, UTC with nine fractional digits
  std::vector<ImportPathMapRow> pathMaps{};
};

class MigrationStaging {
 public:
  explicit MigrationStaging(Store& store) : store_(store) {}
  MigrationStaging(const MigrationStaging&) = delete;
  MigrationStaging& operator=(const MigrationStaging&) = delete;

  // --- candidate reads (read pool) ---

  // The admitted files whose stored path is one of paths, once per linked
  // entity. With caseInsensitive the paths compare with ASCII letters
  // folded (SQLite's NOCASE, served by idx_files_path_nocase); otherwise
  // exactly. Order unspecified.
  base::Result<std::vector<MigrationFileCandidate>> FilesAtPaths(const base::Context& ctx,
                                                                 std::span<const std::string> paths,
                                                                 bool caseInsensitive);
  // The entities of these identifiers that exist (order unspecified).
  base::Result<std::vector<MigrationEntityCandidate>> Entities(const base::Context& ctx,
                                                               std::span<const std::string> ids);
  // The outside identifiers whose stored value is one of values: every
  // external identifier with that value, and every identity claim in an
  // admitted status whose provider is one of providers (compared exactly)
  // with that value. The caller folds providers and values to its keys.
  base::Result<std::vector<MigrationIdentifierRow>> IdentifiersWithValues(
      const base::Context& ctx, std::span<const std::string> providers,
      std::span<const std::string> values);
  // The containing edges (music.on, tv.in_season, tv.in_show) that start at
  // these entities, each once.
  base::Result<std::vector<MigrationParentRow>> Parents(const base::Context& ctx,
                                                        std::span<const std::string> ids);
  // Calls fn with the structure attributes of every entity of type, one
  // row at a time (nothing is kept here); fn's error stops the walk and is
  // returned. Structure equality folds case and white space, which no
  // index key can express, so the type's entities are walked in the order
  // of the type index and the caller keeps only those it wants.
  base::Error ForEachStructure(const base::Context& ctx, std::string_view type,
                               const std::function<base::Error(const MigrationStructureRow&)>& fn);

  // The statements of the lookups above, for checks of their query plans:
  // files at exact paths, files at folded paths, entities, external
  // identifiers, identity claims, parents, structure.
  static std::vector<std::string> LookupStatements();

  // --- run listing (read pool) ---

  // At most limit runs (a limit below 1 lists none), newest first by
  // created_at, ties by id.
  base::Result<std::vector<ImportRunStatusRow>> ListRuns(const base::Context& ctx,
                                                         int64_t limit);

  // --- staging (in the transaction of Store::RunExclusiveWriteTx) ---

  // The migration graph revision as the transaction sees it.
  base::Result<int64_t> RevisionTx(const base::Context& ctx, base::sqlite::Tx& tx);
  // The state of the run, or nullopt when there is no such run.
  base::Result<std::optional<std::string>> RunStateTx(const base::Context& ctx,
                                                      base::sqlite::Tx& tx, std::string_view runId);
  // Stages one preview: the source's row (capabilities and time), the run
  // in state "previewed" (a run that exists keeps its creation time and
  // gets the new revision, counts and update time), the run's earlier
  // items, parts, matches and part matches replaced by the rows of items
  // (taken one at a time, so that a large preview is never held whole as
  // rows), and the path maps inserted or updated by source root.
  base::Error StageRunTx(const base::Context& ctx, base::sqlite::Tx& tx, const ImportRunRows& rows,
                         const ImportItemSource& items);

 private:
  Store& store_;
};

}  // namespace orvane::graph
