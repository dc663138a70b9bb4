// The catalogue side of a migration apply: the reads that prove a previewed
// run still describes the catalogue, and the rows an apply writes on behalf
// of the run's source.
//
// Tables owned (written and read here only): import_applied_facts (which
// row each fact of a source instance became, and which run holds it) and
// import_user_state (the source's play state per item and profile, and
// what apply last did with it).
// Tables written on apply's behalf, always under the run's source name
// ("migration:<type>:<instance>"): provenance, identity_claims,
// observations, collections, collection_items and playback_progress; also
// import_runs (the run's state) and import_sources (its last successful
// run). Identity claim inserts move the migration graph revision (its
// trigger); progress does not (listening never moves it).
// Tables read: import_runs, import_items, import_matches,
// import_part_matches, files, file_entities, file_streams, entities,
// profiles, play_events, and the tables above.
//
// Every deletion names its owner: claims and observations by source,
// collections by creator, progress rows only while their updated_at is
// still the one apply wrote. Nothing here touches files, entities or
// relationships.
//
// Writes: the operations of ApplyTx run in the transaction of
// Store::RunExclusiveWriteTx (its Tx is the proof that the writer lock is
// held), each statement stepped to its end and reused across rows (one
// prepared statement per kind of row); ApplyTx counts the rows its
// statements changed. The one read outside a transaction (RunState) runs
// on the read pool.
//
// Thread safety: MigrationApply is safe from any thread; an ApplyTx is used
// by the thread that holds its transaction.
//
// Errors: SQL errors are returned unchanged; nothing retries. A run that
// does not exist answers an error for which base::Is(err,
// base::sqlite::kErrNoRows) holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/migration/migration_staging.h"

namespace orvane::graph {

class Store;

// The persisted preview of one run.
struct ImportRunRow {
  std::string id{};
  std::string sourceType{};
  std::string instanceId{};
  std::string snapshotHash{};
  std::string normalizerVersion{};
  std::string targetProfileId{};
  int64_t graphRevision = 0;
  std::string state{};
};

// A staged file target and the file as the catalogue holds it now
// (nullopt when the file is no longer linked to the entity).
struct ApplyFileTarget {
  int64_t ordinal = 0;  // the part's; -1 for the match's own file
  std::string fileId{};
  std::string entityId{};
  std::string targetHash{};
  std::optional<MigrationFileCandidate> now{};
};

// The ledger row of one source item's play state for one profile.
struct ImportUserStateRow {
  std::string sourceKey{};
  std::string profileId{};
  std::string entityId{};
  std::optional<double> rating{};
  std::optional<bool> watched{};
  double positionSec = 0;
  std::optional<double> durationSec{};  // NULL unless above zero
  std::optional<std::string> sourceUpdatedAt{};
  std::optional<std::string> appliedProgressUpdatedAt{};
  bool appliedPresent = false;
  std::string appliedAt{};
  std::string valueHash{};
  std::string runId{};
};

// One automatic match of a run with everything apply checks and needs:
// the staged item's payload hash, the target as the catalogue holds it
// now, and, for an item that has staged user state, the profile's play
// context.
struct ApplyMatchRow {
  std::string sourceKey{};
  std::string payloadHash{};
  std::string rule{};
  std::string fileId{};
  std::string entityId{};
  std::string targetHash{};
  // The entity now; entityFound is false when it is gone.
  bool entityFound = false;
  std::string entityType{};
  std::string canonicalName{};
  std::string attrs{};  // as stored; "{}" when none
  // Linked to a file in status "scanned" or "matched" (read for playable
  // entities without a staged file only).
  bool entityFileBacked = false;
  // The match's own file (set when fileId is not empty).
  std::optional<ApplyFileTarget> file{};
  std::vector<ApplyFileTarget> parts{};  // by ordinal
  // Set only for items with staged user state.
  bool hasUserState = false;
  std::optional<ImportUserStateRow> prior{};       // the ledger row for the profile
  std::optional<std::string> progressUpdatedAt{};  // the profile's progress row
  std::optional<std::string> lastPlayAt{};         // the profile's latest play
};

// One fact in the ledger of a source instance.
struct AppliedFactRow {
  std::string runId{};
  std::string targetKind{};  // "identity_claim", "observation", "collection"
  std::string targetKey{};
};

struct ProvenanceRow {
  std::string id{};
  std::string source{};
  std::string analyzerVersion{};
  std::string now{};
};

struct IdentityClaimRow {
  std::string id{};
  std::string provider{};
  std::string value{};
  std::string entityId{};
  std::string source{};
  double confidence = 0;
  std::string now{};
};

// An entity observation of text.
struct TextObservationRow {
  std::string id{};
  std::string entityId{};
  std::string ns{};
  std::string key{};
  std::string text{};
  double confidence = 0;
  std::string source{};
  std::string provenanceId{};
  std::string analyzerVersion{};
  std::string now{};
};

struct AppliedFact {
  std::string sourceType{};
  std::string instanceId{};
  std::string factKey{};
  std::string runId{};
  std::string targetKind{};
  std::string targetKey{};
  std::string valueHash{};
  std::string provenanceId{};
  std::string now{};
};

struct ProgressRow {
  std::string id{};
  std::string entityId{};
  std::string profileId{};
  double positionSec = 0;
  std::optional<double> durationSec{};
  bool completed = false;
  std::string now{};
};

// The writes and in-transaction reads of one apply. Borrowed: ctx and tx
// must outlive it.
class ApplyTx {
 public:
  ApplyTx(const base::Context& ctx, base::sqlite::Tx& tx) : ctx_(ctx), tx_(tx) {}
  ApplyTx(const ApplyTx&) = delete;
  ApplyTx& operator=(const ApplyTx&) = delete;

  // Rows the statements of this ApplyTx inserted, updated or deleted
  // (SQLite's changes(): triggers and cascades not counted).
  int64_t rowsWritten() const { return rows_; }

  // Raises the page cache of the transaction's connection to kib KiB: an
  // apply's inserts land all over the claims' and observations' indexes,
  // and a cache that holds them keeps the writes from re-reading pages.
  // RestorePageCache (or the destruction of the ApplyTx) sets the cache
  // back to what it was.
  base::Error WidenPageCache(int64_t kib);
  base::Error RestorePageCache();
  ~ApplyTx();

  // --- reads ---

  // The run; an error with base::sqlite::kErrNoRows when there is none.
  base::Result<ImportRunRow> Run(std::string_view runId);
  // The migration graph revision as the transaction sees it.
  base::Result<int64_t> Revision();
  base::Result<bool> ProfileExists(std::string_view profileId);
  // Calls fn with every automatic match of the run in source-key order, in
  // one statement walk; fn's error stops it and is returned. The play
  // context is read for profileId and the ledger of the source instance.
  base::Error ForEachAutomaticMatch(std::string_view runId, std::string_view sourceType,
                                    std::string_view instanceId, std::string_view profileId,
                                    const std::function<base::Error(ApplyMatchRow&&)>& fn);
  // Every fact in the ledger of the source instance, by fact key.
  base::Result<std::unordered_map<std::string, AppliedFactRow>> AppliedFacts(
      std::string_view sourceType, std::string_view instanceId);
  // The creator of a collection, nullopt when there is none.
  base::Result<std::optional<std::string>> CollectionCreator(std::string_view id);

  // --- writes ---

  // Inserted unless present.
  base::Error InsertProvenance(const ProvenanceRow& row);
  // Inserted unless present, in status "active".
  base::Error InsertIdentityClaim(const IdentityClaimRow& row);
  // Inserted; one that exists (by identifier, or by subject, namespace,
  // key, source and analyzer version) gets the new text, provenance and
  // time.
  base::Error UpsertTextObservation(const TextObservationRow& row);
  // Inserted or overwritten by fact key.
  base::Error RecordFact(const AppliedFact& fact);
  // Deletes the target of a fact when owner owns it: an "observation" or
  // an "identity_claim" by identifier and source, a "collection" (its
  // items with it) by identifier and creator; other kinds are left alone.
  base::Error DeleteOwnedTarget(std::string_view owner, std::string_view kind,
                                std::string_view key);
  // A manual, global collection created by creator; one that exists gets
  // the new name only when creator made it.
  base::Error UpsertCollection(std::string_view id, std::string_view name, std::string_view creator,
                               std::string_view now);
  // The collection's items replaced by entities, positions from 0.
  base::Error ReplaceCollectionItems(std::string_view id, const std::vector<std::string>& entities);
  // Inserted, or updated on its entity and profile (the row keeps its id).
  base::Error UpsertProgress(const ProgressRow& row);
  base::Error DeleteProgress(std::string_view entityId, std::string_view profileId);
  // Inserted or overwritten by source type, instance, source key and
  // profile.
  base::Error WriteUserState(std::string_view sourceType, std::string_view instanceId,
                             const ImportUserStateRow& row);
  // Removes the ledger rows that other runs of the instance recorded: every
  // fact (staleFacts names them by fact key, as the caller read the ledger
  // in this transaction; the caller deletes their targets first, through
  // DeleteOwnedTarget), and every user-state row of profileId together
  // with the progress row it left, when that row's updated_at is still the
  // one recorded and no user state of runId put progress on that entity.
  base::Error RemoveStaleOverlay(std::string_view sourceType, std::string_view instanceId,
                                 std::string_view runId, std::string_view profileId,
                                 const std::vector<std::string>& staleFacts);
  // The run in state "applied" with its counts, an empty error code and
  // the time; the source's last successful run set to it.
  base::Error MarkApplied(const ImportRunRow& run, std::string_view countsJSON,
                          std::string_view now);

 private:
  base::Error exec(std::string_view statement, const base::sqlite::Args& args);

  const base::Context& ctx_;
  base::sqlite::Tx& tx_;
  int64_t rows_ = 0;
  std::optional<int64_t> cacheBefore_{};  // the cache_size to restore
};

class MigrationApply {
 public:
  explicit MigrationApply(Store& store) : store_(store) {}
  MigrationApply(const MigrationApply&) = delete;
  MigrationApply& operator=(const MigrationApply&) = delete;

  // The state of the run, read on the read pool; nullopt for no such run.
  base::Result<std::optional<std::string>> RunState(const base::Context& ctx,
                                                    std::string_view runId);

  // The statement of the match walk, for checks of its query plan.
  static std::string MatchWalkStatement();

 private:
  Store& store_;
};

}  // namespace orvane::graph
