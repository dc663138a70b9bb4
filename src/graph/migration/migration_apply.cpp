// The catalogue side of a migration apply: the match walk, the ledgers and
// the rows written under the source's name.
#include "graph/migration/migration_apply.h"

#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The file columns of a target (file f, entity x): identifier, path, size,
// content hash, scan status, entity type, canonical name, attributes and
// the largest positive stream duration in milliseconds.
std::string migrationApplyFileColumns(std::string_view f, std::string_view x) {
  // Both names are pasted into the SQL as they are, so they must be aliases fixed in the code. The
  // nine columns are read by position in migrationApplyFile, from i to i+8, so the order here and
  // there must change together. The file id has no default: its null is the sign that the join
  // found no file.
  const std::string fs(f), xs(x);
  return fs + ".id, " + fs + ".path, COALESCE(" + fs + ".size,0), COALESCE(" + fs +
         ".content_hash,''), " + fs + ".scan_status, " + xs + ".type, " + xs +
         ".canonical_name, COALESCE(" + xs +
         ".attrs,'{}'), COALESCE((SELECT MAX(s.duration_ms) "
         "FROM file_streams s WHERE s.file_id=" +
         fs + ".id AND s.duration_ms>0),0)";
}

// ?1 run, ?2 source type, ?3 instance, ?4 profile. One row per automatic
// match and part match, in source-key and ordinal order. A file target
// joins its file only while the file is still linked to the target's
// entity. The play context is read only for items with staged user state.
const std::string& migrationApplyMatchWalkSQL() {
  // The rows are read by column number in ForEachAutomaticMatch: 0 to 10 the match and its entity,
  // 11 to 19 its file, 20 to 23 the part, 24 to 32 the part's file, 33 to 47 the play context. A
  // column put in anywhere but at the end shifts all those after it. Column 10 asks for a present
  // file only when the match names no file of its own and the entity is a movie, episode or track;
  // otherwise it is 0.
  static const std::string text =
      "SELECT m.source_key, i.payload_hash, m.rule, m.orvane_file_id, m.orvane_entity_id, "
      "m.target_hash, e.id IS NOT NULL, COALESCE(e.type,''), COALESCE(e.canonical_name,''), "
      "COALESCE(e.attrs,'{}'), "
      "CASE WHEN m.orvane_file_id='' AND e.type IN ('movies.movie','tv.episode','music.track') "
      "THEN EXISTS(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE fe.entity_id=e.id AND f.scan_status IN ('scanned','matched')) ELSE 0 END, " +
      // 11: the match's own file; 20: the part match
      migrationApplyFileColumns("mf", "e") +
      ", pm.ordinal, pm.orvane_file_id, pm.orvane_entity_id, pm.target_hash, " +
      migrationApplyFileColumns("pf", "pe") +
      // 33: the play context
      ", i.user_state_json IS NOT NULL, u.source_key IS NOT NULL, u.entity_id, u.rating, "
      "u.watched, u.position_sec, u.duration_sec, u.source_updated_at, "
      "u.applied_progress_updated_at, u.applied_present, u.applied_at, u.value_hash, u.run_id, "
      "p.updated_at, CASE WHEN i.user_state_json IS NOT NULL THEN (SELECT MAX(pl.created_at) "
      "FROM play_events pl WHERE pl.profile_id=?4 AND pl.entity_id=m.orvane_entity_id) END "
      "FROM import_matches m "
      "JOIN import_items i ON i.run_id=m.run_id AND i.source_key=m.source_key "
      "LEFT JOIN entities e ON e.id=m.orvane_entity_id "
      "LEFT JOIN files mf ON m.orvane_file_id<>'' AND mf.id=m.orvane_file_id AND EXISTS("
      "SELECT 1 FROM file_entities fe WHERE fe.file_id=mf.id AND fe.entity_id=m.orvane_entity_id) "
      "LEFT JOIN import_part_matches pm ON pm.run_id=m.run_id AND pm.source_key=m.source_key "
      "LEFT JOIN files pf ON pf.id=pm.orvane_file_id AND EXISTS("
      "SELECT 1 FROM file_entities fe WHERE fe.file_id=pf.id AND fe.entity_id=pm.orvane_entity_id) "
      "LEFT JOIN entities pe ON pf.id IS NOT NULL AND pe.id=pm.orvane_entity_id "
      "LEFT JOIN import_user_state u ON i.user_state_json IS NOT NULL AND u.source_type=?2 "
      "AND u.instance_id=?3 AND u.source_key=m.source_key AND u.profile_id=?4 "
      "LEFT JOIN playback_progress p ON i.user_state_json IS NOT NULL "
      "AND p.entity_id=m.orvane_entity_id AND p.profile_id=?4 "
      "WHERE m.run_id=?1 AND m.status='automatic' "
      "ORDER BY m.source_key, pm.ordinal";
  return text;
}

// A file target's catalogue columns from column i on; nullopt when the
// file is not (or no longer) linked.
std::optional<MigrationFileCandidate> migrationApplyFile(const sql::Row& r, int i,
                                                         std::string_view entityId) {
  // The joins accept a file only together with its link to the entity, so a null id covers both a
  // file that is gone and one that is now linked elsewhere.
  if (r.IsNull(i)) return std::nullopt;
  MigrationFileCandidate f;
  f.fileId = r.Text(i);
  f.path = r.Text(i + 1);
  f.size = r.Int(i + 2);
  f.contentHash = r.Text(i + 3);
  f.scanStatus = r.Text(i + 4);
  // Comes from the match or part row, since the file columns carry no entity id; the join has
  // already checked that the file is linked to it.
  f.entityId = entityId;
  f.entityType = r.Text(i + 5);
  f.canonicalName = r.Text(i + 6);
  f.attrs = r.Text(i + 7);
  // Milliseconds to seconds, keeping the fraction: 90500 becomes 90.5. A file without a positive
  // stream duration gives 0.
  f.durationSec = static_cast<double>(r.Int(i + 8)) / 1000.0;
  return f;
}

}  // namespace

// Hands out the very text that ForEachAutomaticMatch runs, so whoever examines the statement sees
// the one in use.
std::string MigrationApply::MatchWalkStatement() { return migrationApplyMatchWalkSQL(); }

// Reads through the read database and not through an apply transaction, so it needs no ApplyTx.
base::Result<std::optional<std::string>> MigrationApply::RunState(const base::Context& ctx,
                                                                  std::string_view runId) {
  std::optional<std::string> state;
  Error err = store_.readDB().QueryRow(ctx, "SELECT state FROM import_runs WHERE id=?", {runId},
                                       [&](const sql::Row& r) {
                                         state = r.Text(0);
                                         return Error();
                                       });
  // A run that does not exist is an answer here, the empty optional, and other errors are passed
  // on. ApplyTx::Run treats the same case as an error.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return state;
}

Error ApplyTx::exec(std::string_view statement, const sql::Args& args) {
  auto res = tx_.Exec(ctx_, statement, args);
  if (!res) return res.error();
  rows_ += res->rowsAffected;
  return Error();
}

// Makes the connection's page cache larger until RestorePageCache. The size in force is read
// first, as it cannot be recovered once it is overwritten.
Error ApplyTx::WidenPageCache(int64_t kib) {
  int64_t before = 0;
  Error err = tx_.QueryRow(ctx_, "PRAGMA cache_size", {}, [&](const sql::Row& r) {
    before = r.Int(0);
    return Error();
  });
  if (err) return err;
  // A pragma takes no bound value; the text is made of a number.
  auto res = tx_.Exec(ctx_, "PRAGMA cache_size=" + std::to_string(-kib));
  if (!res) return res.error();
  if (!cacheBefore_) cacheBefore_ = before;
  return Error();
}

// Does nothing unless the cache was widened, so it can be called early and again by the
// destructor. The old value is written back as it was read, be it pages or KiB.
Error ApplyTx::RestorePageCache() {
  if (!cacheBefore_) return Error();
  auto res = tx_.Exec(ctx_, "PRAGMA cache_size=" + std::to_string(*cacheBefore_));
  if (!res) return res.error();
  cacheBefore_.reset();
  return Error();
}

// A transaction that failed on its way may refuse the pragma; the
// connection then keeps the wider cache until it is closed.
ApplyTx::~ApplyTx() { (void)RestorePageCache(); }

base::Result<ImportRunRow> ApplyTx::Run(std::string_view runId) {
  ImportRunRow run;
  Error err =
      tx_.QueryRow(ctx_,
                   "SELECT id, source_type, instance_id, snapshot_hash, normalizer_version, "
                   "target_profile_id, graph_revision, state FROM import_runs WHERE id=?",
                   {runId}, [&](const sql::Row& r) {
                     // Filled by position, so the order of the selected columns must follow the
                     // order of the fields in ImportRunRow; the seventh, the graph revision, is
                     // the one number.
                     run = {r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                            r.Text(4), r.Text(5), r.Int(6),  r.Text(7)};
                     return Error();
                   });
  // Adds the run id to the message, which the plain error for an absent row does not have.
  if (base::Is(err, sql::kErrNoRows)) {
    return base::wrapf(sql::kErrNoRows, "migration: run {} not found", runId);
  }
  if (err) return err;
  return run;
}

// Read inside the transaction, together with the other rows it works on. The table holds its value
// in the row with singleton=1; if that row is absent the caller gets an error, not a revision of
// 0.
base::Result<int64_t> ApplyTx::Revision() {
  int64_t revision = 0;
  Error err = tx_.QueryRow(ctx_, "SELECT revision FROM migration_graph_revision WHERE singleton=1",
                           {}, [&](const sql::Row& r) {
                             revision = r.Int(0);
                             return Error();
                           });
  if (err) return err;
  return revision;
}

base::Result<bool> ApplyTx::ProfileExists(std::string_view profileId) {
  bool found = false;
  // Query, unlike QueryRow, does not turn an empty result into an error, so an unknown profile
  // simply leaves found at false.
  Error err =
      tx_.Query(ctx_, "SELECT 1 FROM profiles WHERE id=?", {profileId}, [&](const sql::Row&) {
        found = true;
        return Error();
      });
  if (err) return err;
  return found;
}

// Turns the rows of the walk into one ApplyMatchRow per source key and hands each to fn once its
// parts are complete. A match with three parts arrives as three rows. This relies on the walk
// being ordered by source key: were the rows of one key apart, fn would get that match in pieces.
// An error from fn ends the walk and is returned.
Error ApplyTx::ForEachAutomaticMatch(std::string_view runId, std::string_view sourceType,
                                     std::string_view instanceId, std::string_view profileId,
                                     const std::function<Error(ApplyMatchRow&&)>& fn) {
  std::optional<ApplyMatchRow> cur;
  Error err =
      tx_.Query(ctx_, migrationApplyMatchWalkSQL(), {runId, sourceType, instanceId, profileId},
                [&](const sql::Row& r) -> Error {
                  // A new key closes the match collected so far. For the keys A, A, B the first
                  // row starts A, the second only adds a part, and the third hands A to fn and
                  // starts B.
                  if (!cur || cur->sourceKey != r.TextView(0)) {
                    if (cur) {
                      if (Error e = fn(std::move(*cur))) return e;
                    }
                    cur.emplace();
                    ApplyMatchRow& m = *cur;
                    m.sourceKey = r.Text(0);
                    m.payloadHash = r.Text(1);
                    m.rule = r.Text(2);
                    m.fileId = r.Text(3);
                    m.entityId = r.Text(4);
                    m.targetHash = r.Text(5);
                    m.entityFound = r.Bool(6);
                    m.entityType = r.Text(7);
                    m.canonicalName = r.Text(8);
                    m.attrs = r.Text(9);
                    m.entityFileBacked = r.Bool(10);
                    // The ordinal -1 sets the match's own file apart from the parts, which bring
                    // theirs from the table. If the file is no longer linked, "now" is empty while
                    // the file id and target hash remain, so the caller can tell a lost target
                    // from a match that never named a file.
                    if (!m.fileId.empty()) {
                      m.file = ApplyFileTarget{.ordinal = -1,
                                               .fileId = m.fileId,
                                               .entityId = m.entityId,
                                               .targetHash = m.targetHash,
                                               .now = migrationApplyFile(r, 11, m.entityId)};
                    }
                    m.hasUserState = r.Bool(33);
                    if (m.hasUserState) {
                      // The item has staged user state, but the ledger may not know it yet; prior
                      // then stays empty, which means nothing was recorded for this item and
                      // profile.
                      if (r.Bool(34)) {
                        ImportUserStateRow u;
                        u.sourceKey = m.sourceKey;
                        u.profileId = profileId;
                        u.entityId = r.Text(35);
                        u.rating = r.OptDouble(36);
                        // Three states: null leaves watched unset, 0 is false and any other number
                        // is true. WriteUserState stores them the same way.
                        if (auto w = r.OptInt(37)) u.watched = *w != 0;
                        u.positionSec = r.Double(38);
                        u.durationSec = r.OptDouble(39);
                        u.sourceUpdatedAt = r.OptText(40);
                        u.appliedProgressUpdatedAt = r.OptText(41);
                        u.appliedPresent = r.Bool(42);
                        u.appliedAt = r.Text(43);
                        u.valueHash = r.Text(44);
                        u.runId = r.Text(45);
                        m.prior = std::move(u);
                      }
                      // These two come from the profile's own playback and are read whether or not
                      // the ledger has an earlier row.
                      m.progressUpdatedAt = r.OptText(46);
                      m.lastPlayAt = r.OptText(47);
                    }
                  }
                  // Stands outside the block for a new key because each row, the first one
                  // included, may bring a part. A null ordinal means that the match has no parts.
                  if (!r.IsNull(20)) {
                    // The part's own entity, taken from its row and not from the match.
                    const std::string entityId = r.Text(22);
                    cur->parts.push_back({.ordinal = r.Int(20),
                                          .fileId = r.Text(21),
                                          .entityId = entityId,
                                          .targetHash = r.Text(23),
                                          .now = migrationApplyFile(r, 24, entityId)});
                  }
                  return Error();
                });
  if (err) return err;
  // No further key follows the last match, so it is handed over here. After an error it is not
  // handed over at all.
  if (cur) return fn(std::move(*cur));
  return Error();
}

// Loads the facts that all runs of this source instance have recorded, by fact key. RecordFact
// keeps one row for each key of an instance, so emplace meets no duplicates.
base::Result<std::unordered_map<std::string, AppliedFactRow>> ApplyTx::AppliedFacts(
    std::string_view sourceType, std::string_view instanceId) {
  std::unordered_map<std::string, AppliedFactRow> out;
  Error err =
      tx_.Query(ctx_,
                "SELECT fact_key, run_id, target_kind, target_key FROM import_applied_facts "
                "WHERE source_type=? AND instance_id=?",
                {sourceType, instanceId}, [&](const sql::Row& r) {
                  out.emplace(r.Text(0), AppliedFactRow{r.Text(1), r.Text(2), r.Text(3)});
                  return Error();
                });
  if (err) return err;
  return out;
}

// An empty optional means that there is no such collection. Asking for the creator is how a caller
// learns that an id belongs to someone else, since UpsertCollection leaves such a collection alone
// without an error.
base::Result<std::optional<std::string>> ApplyTx::CollectionCreator(std::string_view id) {
  std::optional<std::string> creator;
  Error err = tx_.Query(ctx_, "SELECT created_by FROM collections WHERE id=?", {id},
                        [&](const sql::Row& r) {
                          creator = r.Text(0);
                          return Error();
                        });
  if (err) return err;
  return creator;
}

// A row with this id that is already there stays as it is, with its first source and time, so the
// call can be repeated.
Error ApplyTx::InsertProvenance(const ProvenanceRow& row) {
  return exec(
      "INSERT INTO provenance(id,source,source_kind,analyzer,analyzer_version,created_at,"
      "confidence) VALUES(?,?,'migration_snapshot','migration-adapter',?,?,1.0) "
      "ON CONFLICT(id) DO NOTHING",
      {row.id, row.source, row.analyzerVersion, row.now});
}

// The claim names the same entity twice, as its entity and as its canonical one, and has one time
// for creation and update. Only a clash on the id is passed over, and the stored claim then keeps
// its values; a clash on another unique key would still be an error.
Error ApplyTx::InsertIdentityClaim(const IdentityClaimRow& row) {
  return exec(
      "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,source,"
      "confidence,status,created_at,updated_at) VALUES(?1,?2,?3,?4,?4,?5,?6,'active',?7,?7) "
      "ON CONFLICT(id) DO NOTHING",
      {row.id, row.provider, row.value, row.entityId, row.source, row.confidence, row.now});
}

// Two clashes are possible. If the same subject, key, source and analyzer version is stored under
// another id, that row keeps its id and takes the new text. If the same id is stored with, say, an
// older analyzer version, the row takes the new version too. Neither case changes the stored
// confidence.
Error ApplyTx::UpsertTextObservation(const TextObservationRow& row) {
  return exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,text_value,"
      "confidence,weight,source,provenance_id,analyzer_version,created_at) "
      "VALUES(?,'entity',?,?,?,'text',?,?,1,?,?,?,?) "
      "ON CONFLICT(subject_type,subject_id,namespace,key,source,analyzer_version) DO UPDATE SET "
      "text_value=excluded.text_value, provenance_id=excluded.provenance_id, "
      "created_at=excluded.created_at "
      "ON CONFLICT(id) DO UPDATE SET text_value=excluded.text_value, "
      "provenance_id=excluded.provenance_id, analyzer_version=excluded.analyzer_version, "
      "created_at=excluded.created_at",
      {row.id, row.entityId, row.ns, row.key, row.text, row.confidence, row.source,
       row.provenanceId, row.analyzerVersion, row.now});
}

// A fact that is recorded again moves to the new run, as run_id is overwritten. That is what
// spares it in RemoveStaleOverlay, which deletes only facts whose run is a different one.
Error ApplyTx::RecordFact(const AppliedFact& f) {
  return exec(
      "INSERT INTO import_applied_facts(source_type,instance_id,fact_key,run_id,target_kind,"
      "target_key,value_hash,provenance_id,applied_at) VALUES(?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(source_type,instance_id,fact_key) DO UPDATE SET run_id=excluded.run_id, "
      "target_kind=excluded.target_kind, target_key=excluded.target_key, "
      "value_hash=excluded.value_hash, provenance_id=excluded.provenance_id, "
      "applied_at=excluded.applied_at",
      {f.sourceType, f.instanceId, f.factKey, f.runId, f.targetKind, f.targetKey, f.valueHash,
       f.provenanceId, f.now});
}

// Each delete asks for the owner as well as the id, so a row that now stands under another name
// stays. Deleting nothing is not an error.
Error ApplyTx::DeleteOwnedTarget(std::string_view owner, std::string_view kind,
                                 std::string_view key) {
  if (kind == "observation") {
    return exec("DELETE FROM observations WHERE id=? AND source=?", {key, owner});
  }
  if (kind == "identity_claim") {
    return exec("DELETE FROM identity_claims WHERE id=? AND source=?", {key, owner});
  }
  if (kind == "collection") {
    return exec("DELETE FROM collections WHERE id=? AND created_by=?", {key, owner});
  }
  // An unknown kind counts as success and deletes nothing, so a new kind of target needs its own
  // branch above.
  return Error();
}

// The condition on the update lets only the creator rename a collection. On an id held by another
// creator nothing is written and no error is given. Type, scope and creation time of an existing
// collection stay as they were.
Error ApplyTx::UpsertCollection(std::string_view id, std::string_view name,
                                std::string_view creator, std::string_view now) {
  return exec(
      "INSERT INTO collections(id,name,type,media_scope,query,created_by,created_at) "
      "VALUES(?1,?2,'manual','global',NULL,?3,?4) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name WHERE collections.created_by=?3",
      {id, name, creator, now});
}

// Removes the old items before writing the new ones, so that no entity that was dropped stays
// behind. The collection's creator is not checked here; the caller has to know that the collection
// is its own.
Error ApplyTx::ReplaceCollectionItems(std::string_view id,
                                      const std::vector<std::string>& entities) {
  if (Error err = exec("DELETE FROM collection_items WHERE collection_id=?", {id})) return err;
  // Positions count from 0 in the order of the vector: {"b","a"} gives b position 0 and a position
  // 1. An empty vector leaves the collection without items.
  for (size_t i = 0; i < entities.size(); ++i) {
    if (Error err =
            exec("INSERT INTO collection_items(collection_id,entity_id,position) VALUES(?,?,?)",
                 {id, entities[i], static_cast<int64_t>(i)})) {
      return err;
    }
  }
  return Error();
}

// There is one row per entity and profile; an existing one keeps its id and takes the new values.
// The time written to updated_at is what RemoveStaleOverlay later compares with the ledger to see
// whether the row was touched since.
Error ApplyTx::UpsertProgress(const ProgressRow& row) {
  return exec(
      "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,"
      "completed,updated_at) VALUES(?,?,?,?,?,?,?) "
      "ON CONFLICT(entity_id,profile_id) DO UPDATE SET position_sec=excluded.position_sec, "
      "duration_sec=excluded.duration_sec, completed=excluded.completed, "
      "updated_at=excluded.updated_at",
      {row.id, row.entityId, row.profileId, row.positionSec, row.durationSec, row.completed,
       row.now});
}

// Deletes whatever progress is stored, however new it is; whether it may go is for the caller to
// decide beforehand.
Error ApplyTx::DeleteProgress(std::string_view entityId, std::string_view profileId) {
  return exec("DELETE FROM playback_progress WHERE entity_id=? AND profile_id=?",
              {entityId, profileId});
}

Error ApplyTx::WriteUserState(std::string_view sourceType, std::string_view instanceId,
                              const ImportUserStateRow& u) {
  // Stays null when watched is unset, so that "not known" is not stored as "not watched".
  std::optional<int64_t> watched;
  if (u.watched) watched = *u.watched ? 1 : 0;
  return exec(
      "INSERT INTO import_user_state(source_type,instance_id,source_key,profile_id,entity_id,"
      "rating,watched,position_sec,duration_sec,source_updated_at,applied_progress_updated_at,"
      "applied_present,applied_at,value_hash,run_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(source_type,instance_id,source_key,profile_id) DO UPDATE SET "
      "entity_id=excluded.entity_id, rating=excluded.rating, watched=excluded.watched, "
      "position_sec=excluded.position_sec, duration_sec=excluded.duration_sec, "
      "source_updated_at=excluded.source_updated_at, "
      "applied_progress_updated_at=excluded.applied_progress_updated_at, "
      "applied_present=excluded.applied_present, applied_at=excluded.applied_at, "
      "value_hash=excluded.value_hash, run_id=excluded.run_id",
      {sourceType, instanceId, u.sourceKey, u.profileId, u.entityId, u.rating, watched,
       u.positionSec, u.durationSec, u.sourceUpdatedAt, u.appliedProgressUpdatedAt,
       u.appliedPresent, u.appliedAt, u.valueHash, u.runId});
}

// The rows this run wrote are recognised by its run id, so RecordFact and WriteUserState must have
// run for all it keeps. Otherwise rows it still wants would carry an earlier run's id and be
// removed here.
Error ApplyTx::RemoveStaleOverlay(std::string_view sourceType, std::string_view instanceId,
                                  std::string_view runId, std::string_view profileId,
                                  const std::vector<std::string>& staleFacts) {
  // The facts of other runs (their targets are the caller's to delete), by
  // key: the ledger has no index by run, and a scan of it would cost the
  // whole ledger when few or none are stale.
  for (const std::string& factKey : staleFacts) {
    // The test on run_id protects a fact that this run has recorded even if its key is in the
    // list.
    if (Error err = exec("DELETE FROM import_applied_facts WHERE source_type=? AND instance_id=? "
                         "AND fact_key=? AND run_id<>?",
                         {sourceType, instanceId, factKey, runId})) {
      return err;
    }
  }
  // The user state of the profile that other runs recorded, with the
  // progress rows still as they left them.
  const sql::Args states = {sourceType, instanceId, runId, profileId};
  // Progress goes only while its updated_at equals the time the ledger noted. Noted at 10:00 and
  // still 10:00, it is removed; played on at 11:00, it stays. It also stays when this run applied
  // progress to the same entity under another source key, as two items can lead to one entity.
  if (Error err =
          exec("DELETE FROM playback_progress WHERE profile_id=?4 AND id IN (SELECT p.id FROM "
               "import_user_state u JOIN playback_progress p ON p.entity_id=u.entity_id "
               "AND p.profile_id=u.profile_id WHERE u.source_type=?1 AND u.instance_id=?2 "
               "AND u.profile_id=?4 AND u.run_id<>?3 AND u.applied_progress_updated_at IS NOT NULL "
               "AND p.updated_at=u.applied_progress_updated_at AND NOT EXISTS(SELECT 1 FROM "
               "import_user_state c WHERE c.entity_id=u.entity_id AND c.source_type=?1 "
               "AND c.instance_id=?2 AND c.profile_id=?4 AND c.run_id=?3 AND c.applied_present=1))",
               states)) {
    return err;
  }
  // Has to come after the delete above, which finds the progress rows through these very ledger
  // rows.
  return exec(
      "DELETE FROM import_user_state WHERE source_type=?1 AND instance_id=?2 AND profile_id=?4 "
      "AND run_id<>?3",
      states);
}

// Closes the run and clears any error code from before, then names it as the last successful run
// of its source. Both updates belong to one transaction, so neither is committed without the
// other.
Error ApplyTx::MarkApplied(const ImportRunRow& run, std::string_view countsJSON,
                           std::string_view now) {
  if (Error err =
          exec("UPDATE import_runs SET state='applied', counts_json=?, error_code='', updated_at=? "
               "WHERE id=?",
               {countsJSON, now, run.id})) {
    return err;
  }
  return exec(
      "UPDATE import_sources SET last_successful_run=?, updated_at=? "
      "WHERE source_type=? AND instance_id=?",
      {run.id, now, run.sourceType, run.instanceId});
}

}  // namespace orvane::graph
