// Schema migration: the schema script followed by the fixed list of
// idempotent steps that bring a catalogue of any earlier layout to the
// current one and seed the rows that must always exist. Every step finds out
// from the catalogue itself whether it has work, so the whole list runs at
// every open and a current catalogue passes through unchanged.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/browse/attribute_members.h"
#include "graph/browse/collection_order.h"
#include "graph/collections/collections.h"
#include "graph/genres/genre_members.h"
#include "graph/libraries/unmatched_files.h"
#include "graph/open/catalogue_schema.h"
#include "graph/playstate/continue_entries.h"
#include "graph/playstate/play_chart_totals.h"
#include "graph/queues/file_queues.h"
#include "graph/schema.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

constexpr std::string_view kSchemaVersionSQL =
    "INSERT OR REPLACE INTO meta(key,value) VALUES('schema_version','23')";
// The per-row revision trigger on tag inserts, replaced by the evidence
// batch's one advance per batch.
constexpr std::string_view kDropTagInsertRevisionTrigger =
    "DROP TRIGGER IF EXISTS migration_rev_music_tags_insert";
// The migration revision's triggers on listening and artwork choices, which
// the revision no longer follows: every play made a waiting preview stale.
constexpr std::string_view kDropListeningRevisionTriggers = R"sql(
DROP TRIGGER IF EXISTS migration_rev_artwork_insert;
DROP TRIGGER IF EXISTS migration_rev_artwork_update;
DROP TRIGGER IF EXISTS migration_rev_artwork_delete;
DROP TRIGGER IF EXISTS migration_rev_progress_insert;
DROP TRIGGER IF EXISTS migration_rev_progress_update;
DROP TRIGGER IF EXISTS migration_rev_progress_delete;
DROP TRIGGER IF EXISTS migration_rev_event_insert;
DROP TRIGGER IF EXISTS migration_rev_event_update;
DROP TRIGGER IF EXISTS migration_rev_event_delete;
DROP TRIGGER IF EXISTS migration_rev_artsel_insert;
DROP TRIGGER IF EXISTS migration_rev_artsel_update;
DROP TRIGGER IF EXISTS migration_rev_artsel_delete;
)sql";
constexpr std::string_view kClaimBackfillMarker = "relationship_claim_backfill_v1";
constexpr std::string_view kOwnerID = "owner";

struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view definition;
};

// Columns that older catalogues lack, grouped by the step that adds them.
constexpr Column kScanArtworkCandidateColumns[] = {
    {"library_scan_state", "failed_paths_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"library_scan_state", "retry_count", "INTEGER NOT NULL DEFAULT 0"},
    {"library_scan_state", "next_retry_at", "TEXT"},
    {"artwork", "identity_hash", "TEXT"},
    {"artwork", "perceptual_hash", "TEXT"},
    {"artwork", "width", "INTEGER"},
    {"artwork", "height", "INTEGER"},
    {"artwork", "has_transparency", "INTEGER"},
    {"artwork", "caption", "TEXT"},
    {"artwork", "date", "TEXT"},
    {"artwork", "author", "TEXT"},
    {"artwork", "license", "TEXT"},
    {"artwork", "source_label", "TEXT"},
    {"artwork", "materialized", "INTEGER NOT NULL DEFAULT 0"},
    {"artwork", "source_uri", "TEXT"},
    {"entity_field_candidates", "priority", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr Column kFileQueueColumns[] = {
    {"metadata_queue", "revivals", "INTEGER NOT NULL DEFAULT 0"},
    {"analysis_queue", "revivals", "INTEGER NOT NULL DEFAULT 0"},
    {"metadata_queue", "priority", "INTEGER NOT NULL DEFAULT 0"},
    {"analysis_queue", "priority", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr Column kEnrichQueueColumns[] = {
    {"enrich_queue", "rerun_requested", "INTEGER NOT NULL DEFAULT 0"},
    {"enrich_queue", "respect_window", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr Column kOnlineEnrichQueueColumns[] = {
    {"online_enrich_queue", "priority", "INTEGER NOT NULL DEFAULT 0"},
    {"online_enrich_queue", "stage_key", "TEXT NOT NULL DEFAULT ''"},
    {"online_enrich_queue", "stage_label", "TEXT NOT NULL DEFAULT ''"},
};
constexpr Column kMetadataRefreshQueueColumns[] = {
    {"metadata_refresh_queue", "refresh_all", "INTEGER NOT NULL DEFAULT 0"},
    {"metadata_refresh_queue", "respect_window", "INTEGER NOT NULL DEFAULT 0"},
    {"metadata_refresh_queue", "rerun_requested", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr Column kFeatureVectorColumns[] = {
    {"feature_vectors", "space", "TEXT NOT NULL DEFAULT 'semantic'"},
};
constexpr Column kHouseholdColumns[] = {
    // An upgraded catalogue gets the owner column without a reference to users.
    {"profiles", "user_id", "TEXT NOT NULL DEFAULT 'owner'"},
    {"collections", "description", "TEXT NOT NULL DEFAULT ''"},
};

constexpr std::string_view kRebuildFieldCandidatesIndex = R"sql(
DROP INDEX IF EXISTS idx_entity_field_candidates_selected;
CREATE INDEX idx_entity_field_candidates_selected ON entity_field_candidates(
  entity_id, field, locked DESC, priority DESC, source, source_revision DESC,
  selected_at DESC, id);
)sql";

// Indexes of tags and observations that no read needs any longer: the
// schema script's composite indexes serve their reads, and every inserted
// row paid for each of them.
constexpr std::string_view kRetiredEvidenceIndexes = R"sql(
DROP INDEX IF EXISTS idx_media_tags_subject;
DROP INDEX IF EXISTS idx_media_tags_subject_id;
DROP INDEX IF EXISTS idx_media_tags_lookup;
DROP INDEX IF EXISTS idx_media_tags_file;
DROP INDEX IF EXISTS idx_media_tags_album_artist_file;
DROP INDEX IF EXISTS idx_media_tags_reconcile_normalized;
DROP INDEX IF EXISTS idx_media_tags_reconcile_musicbrainz;
DROP INDEX IF EXISTS idx_media_tags_musicbrainz_album_file;
DROP INDEX IF EXISTS idx_obs_subject;
DROP INDEX IF EXISTS idx_obs_num;
DROP INDEX IF EXISTS idx_obs_text;
DROP INDEX IF EXISTS idx_obs_namespace_subject_key;
DROP INDEX IF EXISTS idx_obs_latest_source_subject;
)sql";

// Each type's entities in creation order. The recently added pages break
// ties of one creation time by a sort of their own; an index that also
// held updated_at would spare that sort but move on every entity update,
// which made the import several per cent slower, so it is dropped.
constexpr std::string_view kEntitiesTypeCreatedIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_entities_type_created ON entities(type, created_at DESC);
DROP INDEX IF EXISTS idx_entities_type_recent;
)sql";

constexpr std::string_view kFileQueueClaimIndexes = R"sql(
DROP INDEX IF EXISTS idx_metadata_queue_claim;
DROP INDEX IF EXISTS idx_analysis_queue_claim;
CREATE INDEX IF NOT EXISTS idx_metadata_queue_claim_pri
  ON metadata_queue(status, priority DESC, updated_at, created_at, id);
CREATE INDEX IF NOT EXISTS idx_analysis_queue_claim_pri
  ON analysis_queue(status, priority DESC, updated_at, created_at, id);
)sql";

// Blank stages of online enrichment jobs come from the payload's stageKey and
// stageLabel members when the payload is JSON and the member is text; the
// nested CASE keeps json_type away from text that is not JSON.
constexpr std::string_view kFillOnlineEnrichStages = R"sql(
UPDATE online_enrich_queue SET
  stage_key = COALESCE(NULLIF(TRIM(
    CASE WHEN json_valid(payload_json) THEN
      CASE WHEN json_type(payload_json, '$.stageKey') = 'text'
        THEN json_extract(payload_json, '$.stageKey') END
    END, char(32,9,10,11,12,13)), ''), 'online_metadata'),
  stage_label = COALESCE(NULLIF(TRIM(
    CASE WHEN json_valid(payload_json) THEN
      CASE WHEN json_type(payload_json, '$.stageLabel') = 'text'
        THEN json_extract(payload_json, '$.stageLabel') END
    END, char(32,9,10,11,12,13)), ''), 'Online metadata')
WHERE TRIM(stage_key, char(32,9,10,11,12,13)) = ''
   OR TRIM(stage_label, char(32,9,10,11,12,13)) = ''
)sql";

constexpr std::string_view kMoveAudioVectors =
    "UPDATE feature_vectors SET space='audio' "
    "WHERE model='local-audio-dsp' AND (space='' OR space='semantic')";

constexpr std::string_view kFeatureVectorIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_feature_vectors_subject
  ON feature_vectors(subject_type, subject_id);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_subject_id ON feature_vectors(subject_id);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_model ON feature_vectors(model, model_version);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_search
  ON feature_vectors(subject_type, model, model_version, subject_id);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_space_search
  ON feature_vectors(subject_type, space, model, model_version, subject_id);
)sql";

constexpr std::string_view kFeatureVectorUniqueIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_feature_vectors_space_unique "
    "ON feature_vectors(subject_type, subject_id, space, model, model_version)";

constexpr std::string_view kArtworkIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_art_identity ON artwork(entity_id, identity_hash) "
    "WHERE identity_hash IS NOT NULL AND identity_hash != ''",
    "CREATE INDEX IF NOT EXISTS idx_art_entity_phash ON artwork(entity_id, perceptual_hash) "
    "WHERE perceptual_hash IS NOT NULL AND perceptual_hash != ''",
    "CREATE INDEX IF NOT EXISTS idx_art_entity_materialized "
    "ON artwork(entity_id, materialized, kind)",
};

// The claim's index, in its order. The progress by stage reads the cached
// job counts, so the index by stage that it once grouped over only cost
// every write.
constexpr std::string_view kOnlineEnrichQueueIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_online_enrich_queue_priority_claim "
    "ON online_enrich_queue(status, priority DESC, updated_at, created_at, entity_id)",
    "DROP INDEX IF EXISTS idx_online_enrich_queue_stage_status",
};

constexpr std::string_view kArtworkSourceURIs =
    "UPDATE artwork SET source_uri=uri WHERE COALESCE(TRIM(source_uri),'')=''";
constexpr std::string_view kEmbeddedArtworkMaterialized =
    "UPDATE artwork SET materialized=1 "
    "WHERE materialized=0 AND LOWER(TRIM(COALESCE(source,'')))='embedded'";

constexpr std::string_view kSeedOwner =
    "INSERT OR IGNORE INTO users(id,display_name,role,disabled,created_at,updated_at) "
    "VALUES(?,?,?,?,?,?)";
constexpr std::string_view kProfilesWithoutUser =
    "UPDATE profiles SET user_id=? WHERE user_id IS NULL OR TRIM(user_id)=''";
constexpr std::string_view kSeedDefaultProfile =
    "INSERT OR IGNORE INTO profiles(id,user_id,name,created_at) VALUES('default',?,'Default',?)";

constexpr std::string_view kProgressIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_progress_recent "
    "ON playback_progress(profile_id, completed, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_progress_profile_entity_completed "
    "ON playback_progress(profile_id, entity_id, completed)",
};

// One legacy claim for every relationship that has none; the priority rule
// is the election priority of the relationship's source.
constexpr std::string_view kBackfillClaims = R"sql(
INSERT OR IGNORE INTO relationship_claims(
  id, relationship_id, from_entity_id, to_entity_id, rel_type, role, source,
  confidence, priority, status, evidence_code, created_at, updated_at)
SELECT
  'legacy:' || r.id, r.id, r.from_entity_id, r.to_entity_id, r.rel_type,
  COALESCE(r.role, ''),
  CASE WHEN COALESCE(r.source, '') = '' THEN 'unknown' ELSE r.source END,
  r.confidence,
  CASE
    WHEN instr(lower(COALESCE(r.source, '')), 'manual') > 0
      OR instr(lower(COALESCE(r.source, '')), 'lock') > 0 THEN 100
    WHEN lower(COALESCE(r.source, '')) IN ('nfo', 'sidecar', 'embedded') THEN 90
    WHEN instr(lower(COALESCE(r.source, '')), 'plex') > 0
      OR instr(lower(COALESCE(r.source, '')), 'roon') > 0 THEN 80
    WHEN lower(COALESCE(r.source, '')) IN ('scan', 'local') THEN 50
    WHEN instr(lower(COALESCE(r.source, '')), 'crossmedia') > 0
      OR instr(lower(COALESCE(r.source, '')), 'inferred') > 0 THEN 20
    ELSE 60
  END,
  'accepted', 'legacy', r.created_at, r.created_at
FROM relationships r
WHERE NOT EXISTS (SELECT 1 FROM relationship_claims c WHERE c.relationship_id = r.id)
)sql";

// The nine columns of entities, in the schema script's order.
constexpr std::string_view kEntityRebuildColumns =
    "id, type, canonical_name, sort_name, description, mode_id, attrs, created_at, updated_at";

// The objects that must survive the entities rebuild: every index and
// trigger of entities and every trigger elsewhere that names the table, but
// not the name-uniqueness index (recreated by the rebuild) and not the
// indexes SQLite made for constraints (they have no statement).
constexpr std::string_view kEntitiesDependentDDL =
    "SELECT name, type, sql FROM sqlite_master "
    "WHERE sql IS NOT NULL AND name <> 'idx_entities_type_name_unique' "
    "AND ((type IN ('index','trigger') AND tbl_name = 'entities') "
    "OR (type = 'trigger' AND instr(sql, 'entities') > 0))";

// Runs a text of several statements in one execution on one pooled connection.
Error execScript(sql::Pool& pool, const base::Context& ctx, std::string_view text) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return conn.error();
  return conn->conn().ExecScript(ctx, text);
}

// Skips a quoted name or literal, a comment, or nothing; returns the index of
// the first character after it.
size_t skipQuotedOrComment(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '\'' || c == '"' || c == '`') {
    size_t end = s.find(c, i + 1);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (s.substr(i, 2) == "--") {
    size_t end = s.find('\n', i);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (s.substr(i, 2) == "/*") {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

// The parenthesised definition of `table` in the schema script, so that a
// rebuilt table is created exactly as a new catalogue's.
base::Result<std::string> scriptTableDefinition(std::string_view table) {
  static const re2::RE2 kCreateTable(
      R"((?i)\bCREATE\s+TABLE\s+IF\s+NOT\s+EXISTS\s+["`]?(\w+)["`]?\s*\()");
  const std::string_view script = schemaScript();
  re2::StringPiece input(script);
  re2::StringPiece name;
  while (re2::RE2::FindAndConsume(&input, kCreateTable, &name)) {
    if (std::string_view(name) != table) continue;
    const size_t open = static_cast<size_t>(input.data() - script.data()) - 1;
    int depth = 0;
    for (size_t i = open; i < script.size();) {
      size_t next = skipQuotedOrComment(script, i);
      if (next != i) {
        i = next;
        continue;
      }
      if (script[i] == '(') ++depth;
      if (script[i] == ')' && --depth == 0) return std::string(script.substr(open, i - open + 1));
      ++i;
    }
    break;
  }
  return base::errorf("schema script has no complete definition of table {}", table);
}

struct SavedTrigger {
  std::string name;
  std::string sql;
};

// The triggers attached to `table`, read inside the rebuild's transaction.
// Renaming or dropping the table takes them with it; the rebuild replays
// them on the new table so that nothing they maintain goes stale until the
// next open recreates them.
base::Result<std::vector<SavedTrigger>> tableTriggers(sql::Executor& ex, const base::Context& ctx,
                                                      std::string_view table) {
  std::vector<SavedTrigger> out;
  Error err = ex.Query(ctx,
                       "SELECT name, sql FROM sqlite_master WHERE type='trigger' AND tbl_name=? "
                       "AND sql IS NOT NULL",
                       {table}, [&](const sql::Row& row) {
                         out.push_back({row.Text(0), row.Text(1)});
                         return Error();
                       });
  if (err) return err;
  return out;
}

// Drops the migration revision's trigger on entity updates when it is the
// older form that also followed the materialised figures of the attributes
// (its text has no json_remove); the schema script that runs next creates
// the current form.
Error dropOlderEntityRevisionTrigger(sql::Pool& pool, const base::Context& ctx) {
  std::string text;
  Error err = pool.QueryRow(ctx,
                            "SELECT sql FROM sqlite_master WHERE type='trigger' "
                            "AND name='migration_rev_entities_update'",
                            {}, [&](const sql::Row& row) {
                              text = row.Text(0);
                              return Error();
                            });
  if (base::Is(err, sql::kErrNoRows)) return Error();
  if (err) return err;
  if (text.find("json_remove") != std::string::npos) return Error();
  return execError(pool.Exec(ctx, "DROP TRIGGER IF EXISTS migration_rev_entities_update"));
}

}  // namespace

Error Store::migrate() {
  const base::Context ctx = base::Context::Background();
  auto exec = [&](std::string_view statement, const sql::Args& args = {}) {
    return execError(db_->Exec(ctx, statement, args));
  };
  auto script = [&](std::string_view text) { return execScript(*db_, ctx, text); };
  auto columnsOf = [&](const auto& array) {
    for (const Column& c : array) {
      if (Error err = addColumnIfMissing(c.table, c.name, c.definition)) return err;
    }
    return Error();
  };
  auto statementsOf = [&](const auto& array) {
    for (std::string_view s : array) {
      if (Error err = exec(s)) return err;
    }
    return Error();
  };

  // One time for both seeded rows, so the owner and the default profile
  // carry the same stamp.
  std::string seededAt;

  const std::vector<std::function<Error()>> steps = {
      // Before the script, which then creates the current form.
      [&] { return dropOlderEntityRevisionTrigger(*db_, ctx); },
      [&] { return script(schemaScript()); },
      [&] { return script(kDropListeningRevisionTriggers); },
      // Before any step writes a queue table: triggers that would write a
      // missing or older counts table go, the last step counts afresh.
      [&] { return dropStaleQueueStatusCountTriggers(*db_); },
      [&] { return columnsOf(kScanArtworkCandidateColumns); },
      [&] { return script(kRebuildFieldCandidatesIndex); },
      [&] { return columnsOf(kFileQueueColumns); },
      [&] { return script(kEntitiesTypeCreatedIndex); },
      [&] { return script(kFileQueueClaimIndexes); },
      [&] { return columnsOf(kEnrichQueueColumns); },
      [&] { return columnsOf(kOnlineEnrichQueueColumns); },
      [&] { return exec(kFillOnlineEnrichStages); },
      [&] { return columnsOf(kMetadataRefreshQueueColumns); },
      [&] { return columnsOf(kFeatureVectorColumns); },
      [&] { return migrateFeatureVectorSpaces(); },
      [&] { return exec(kMoveAudioVectors); },
      [&] { return script(kFeatureVectorIndexes); },
      [&] { return exec(kFeatureVectorUniqueIndex); },
      [&] { return backfillRelationshipClaims(); },
      [&] { return statementsOf(kArtworkIndexes); },
      [&] { return migrateHydrateIndex(); },
      [&] { return backfillOnlineEnrichPriorities(); },
      [&] { return statementsOf(kOnlineEnrichQueueIndexes); },
      [&] { return exec(kArtworkSourceURIs); },
      [&] { return exec(kEmbeddedArtworkMaterialized); },
      [&] { return migrateHydrateRevision(); },
      [&] {
        seededAt = base::FormatNineTime(now());
        return exec(kSeedOwner, {kOwnerID, "Owner", "owner", 0, seededAt, seededAt});
      },
      [&] { return columnsOf(kHouseholdColumns); },
      [&] { return exec(kProfilesWithoutUser, {kOwnerID}); },
      [&] {
        return exec(kSeedDefaultProfile, {kOwnerID, seededAt});
      },
      [&] { return migrateProgressProfiles(); },
      [&] { return migrateAlbumCanonicalUniqueness(); },
      [&] { return statementsOf(kProgressIndexes); },
      [&] { return migrateEntityLookupKeys(); },
      [&] { return migrateEnrichClaimOrder(); },
      [&] { return exec(kDropTagInsertRevisionTrigger); },
      [&] { return exec(kSchemaVersionSQL); },
      [&] { return migrateReportIndexes(); },
      [&] { return migrateLegacyPresentationArchive(); },
      [&] { return migrateIdentityMergeJournal(); },
      [&] { return script(kRetiredEvidenceIndexes); },
      // Last: a step above that rebuilds a queue table drops its triggers.
      [&] { return migrateQueueStatusCounts(*db_); },
      [&] { return migrateAttributeMembers(*db_); },
      [&] { return migrateUnmatchedFiles(*db_); },
      [&] { return migrateContinueEntries(*db_); },
      [&] { return migratePlayChartTotals(*db_); },
      [&] { return migrateGenreMembers(*db_); },
      [&] { return migrateListenLater(*db_); },
      [&] { return migrateKnownForOrder(*db_); },
  };
  for (const auto& step : steps) {
    if (Error err = step()) return err;
  }
  return Error();
}

Error Store::addColumnIfMissing(std::string_view table, std::string_view column,
                                std::string_view definition) {
  const base::Context ctx = base::Context::Background();
  // Table, column and definition are constants of the migration steps.
  bool found = false;
  Error err = db_->Query(ctx, "PRAGMA table_info(" + std::string(table) + ")", {},
                         [&](const sql::Row& row) {
                           if (row.TextView(1) == column) found = true;
                           return Error();
                         });
  if (err) return err;
  if (found) return Error();
  return execError(db_->Exec(ctx, "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                                      std::string(column) + " " + std::string(definition)));
}

Error Store::backfillRelationshipClaims() {
  const base::Context ctx = base::Context::Background();
  std::string marker;
  Error err = db_->QueryRow(ctx, "SELECT value FROM meta WHERE key=?", {kClaimBackfillMarker},
                            [&](const sql::Row& row) {
                              marker = row.Text(0);
                              return Error();
                            });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  if (!err && marker == "complete") return Error();

  auto tx = db_->Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  if (Error e = execError(tx->Exec(ctx, kBackfillClaims))) return e;
  if (Error e =
          execError(tx->Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?,'complete')",
                             {kClaimBackfillMarker}))) {
    return e;
  }
  return tx->Commit();
}

Error Store::migrateFeatureVectorSpaces() {
  const base::Context ctx = base::Context::Background();
  std::string createSQL;
  Error err = db_->QueryRow(
      ctx, "SELECT sql FROM sqlite_master WHERE type='table' AND name='feature_vectors'", {},
      [&](const sql::Row& row) {
        createSQL = row.Text(0);
        return Error();
      });
  if (err) return err;
  std::string compact;
  compact.reserve(createSQL.size());
  for (unsigned char c : createSQL) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    compact.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (compact.find("unique(subject_type,subject_id,space,model,model_version)") !=
      std::string::npos) {
    return Error();
  }

  auto definition = scriptTableDefinition("feature_vectors");
  if (!definition) return definition.error();
  auto tx = db_->Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto triggers = tableTriggers(*tx, ctx, "feature_vectors");
  if (!triggers) return triggers.error();
  const std::string statements[] = {
      "CREATE TABLE feature_vectors_v2 " + *definition,
      "INSERT INTO feature_vectors_v2(id, subject_type, subject_id, space, model, model_version, "
      "dim, vector_blob, norm, quantized_blob, created_at, provenance_id) "
      "SELECT id, subject_type, subject_id, "
      "CASE WHEN COALESCE(space, '') = '' THEN 'semantic' ELSE space END, model, model_version, "
      "dim, vector_blob, norm, quantized_blob, created_at, provenance_id FROM feature_vectors",
      "DROP TABLE feature_vectors",
      "ALTER TABLE feature_vectors_v2 RENAME TO feature_vectors",
  };
  for (const std::string& s : statements) {
    if (Error e = execError(tx->Exec(ctx, s))) return e;
  }
  for (const SavedTrigger& t : *triggers) {
    if (Error e = execError(tx->Exec(ctx, t.sql))) return e;
  }
  return tx->Commit();
}

Error Store::migrateProgressProfiles() {
  const base::Context ctx = base::Context::Background();
  bool hasProfile = false;
  Error err = db_->Query(ctx, "PRAGMA table_info(playback_progress)", {}, [&](const sql::Row& row) {
    if (row.TextView(1) == "profile_id") hasProfile = true;
    return Error();
  });
  if (err) return err;
  if (hasProfile) return Error();

  auto definition = scriptTableDefinition("playback_progress");
  if (!definition) return definition.error();
  auto tx = db_->Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  // Saved before the rename, whose rewrite points them at the old table.
  auto triggers = tableTriggers(*tx, ctx, "playback_progress");
  if (!triggers) return triggers.error();
  const std::string statements[] = {
      "ALTER TABLE playback_progress RENAME TO playback_progress_old",
      "CREATE TABLE playback_progress " + *definition,
      "INSERT INTO playback_progress(id, entity_id, profile_id, position_sec, duration_sec, "
      "completed, updated_at) SELECT id, entity_id, 'default', position_sec, duration_sec, "
      "completed, updated_at FROM playback_progress_old",
      "DROP TABLE playback_progress_old",
  };
  for (const std::string& s : statements) {
    if (Error e = execError(tx->Exec(ctx, s))) return e;
  }
  for (const SavedTrigger& t : *triggers) {
    if (Error e = execError(tx->Exec(ctx, t.sql))) return e;
  }
  return tx->Commit();
}

Error Store::migrateAlbumCanonicalUniqueness() {
  const base::Context ctx = base::Context::Background();
  std::string createSQL;
  Error err =
      db_->QueryRow(ctx, "SELECT sql FROM sqlite_master WHERE type='table' AND name='entities'", {},
                    [&](const sql::Row& row) {
                      createSQL = row.Text(0);
                      return Error();
                    });
  if (err) return err;
  if (createSQL.find("UNIQUE(type, canonical_name)") == std::string::npos) return Error();

  struct DDL {
    std::string name;
    std::string kind;  // "index" or "trigger"
    std::string sql;
  };
  std::vector<DDL> saved;
  err = db_->Query(ctx, kEntitiesDependentDDL, {}, [&](const sql::Row& row) {
    saved.push_back({row.Text(0), row.Text(1), row.Text(2)});
    return Error();
  });
  if (err) return err;
  auto definition = scriptTableDefinition("entities");
  if (!definition) return definition.error();

  auto held = db_->Acquire(ctx);
  if (!held) return held.error();
  sql::PooledConn& conn = *held;
  auto exec = [&](std::string_view statement) { return execError(conn.Exec(ctx, statement)); };

  // Foreign keys must be off before the transaction (SQLite ignores the
  // setting inside one) so that dropping the old table cascades nowhere.
  if (Error e = exec("PRAGMA foreign_keys=OFF")) return e;
  Error result = [&]() -> Error {
    if (Error e = exec("BEGIN IMMEDIATE")) return e;
    bool committed = false;
    Error body = [&]() -> Error {
      for (const DDL& d : saved) {
        if (d.kind != "trigger") continue;
        if (Error e = exec("DROP TRIGGER IF EXISTS \"" + d.name + "\"")) {
          return base::wrapf(e, "entities uniqueness rebuild: drop trigger {}: {}", d.name,
                             e.message());
        }
      }
      const std::string rebuild[] = {
          "CREATE TABLE entities_rebuild " + *definition,
          "INSERT INTO entities_rebuild(" + std::string(kEntityRebuildColumns) + ") SELECT " +
              std::string(kEntityRebuildColumns) + " FROM entities",
          "DROP TABLE entities",
          "ALTER TABLE entities_rebuild RENAME TO entities",
          "CREATE UNIQUE INDEX idx_entities_type_name_unique ON entities(type, canonical_name) "
          "WHERE type <> 'music.album'",
      };
      for (const std::string& s : rebuild) {
        if (Error e = exec(s)) {
          return base::wrapf(e, "entities uniqueness rebuild: {}", e.message());
        }
      }
      for (const DDL& d : saved) {
        if (Error e = exec(d.sql)) {
          return base::wrapf(e, "entities uniqueness rebuild: replay {}: {}", d.name, e.message());
        }
      }
      bool violations = false;
      Error e = conn.Query(ctx, "PRAGMA foreign_key_check", {}, [&](const sql::Row&) {
        violations = true;
        return Error();
      });
      if (e) return e;
      if (violations) {
        return Error::New("entities uniqueness rebuild left foreign key violations");
      }
      if (Error c = exec("COMMIT")) return c;
      committed = true;
      return Error();
    }();
    if (!committed) (void)exec("ROLLBACK");
    return body;
  }();
  (void)exec("PRAGMA foreign_keys=ON");
  return result;
}

}  // namespace orvane::graph
