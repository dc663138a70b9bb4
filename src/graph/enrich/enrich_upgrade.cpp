// Re-selection of entities for enrichment outside the ordinary flow: the
// once-per-version enrichment engine upgrade, which force-queues the music
// artists and albums the new engine should revisit and forgets their stale
// "not found" verdicts in one transaction, and the backfill selection of
// people with content but no photo.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/browse/content_predicates.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

constexpr std::string_view kPersonTypesWhere =
    "(e.type = 'music.artist' OR e.type GLOB '*.actor' OR e.type GLOB '*.director' "
    "OR e.type GLOB '*.writer' OR e.type GLOB '*.composer' OR e.type GLOB '*.cinematographer' "
    "OR e.type GLOB '*.producer')";

// The only scopes a backfill accepts, each with its constant condition.
struct BackfillScope {
  std::string_view name;
  std::string_view where;
};
constexpr BackfillScope kBackfillScopes[] = {
    {"people", kPersonTypesWhere},
    {"missing-art", kPersonTypesWhere},
};

// 6 from 5: albums of the browse index that share their canonical name with
// another album of the browse index.
constexpr std::string_view kDuplicateAlbumTargetsSQL =
    "INSERT OR IGNORE INTO enrich_engine_targets(id) "
    "SELECT h.id FROM hydrate_index h JOIN entities e ON e.id = h.id "
    "WHERE h.type = 'music.album' AND EXISTS ("
    "SELECT 1 FROM hydrate_index h2 JOIN entities e2 ON e2.id = h2.id "
    "WHERE h2.type = 'music.album' AND h2.id <> h.id AND e2.canonical_name = e.canonical_name)";

// 5 from 4: browse-index artists and albums the local music provider never saw.
constexpr std::string_view kLocalMusicTargetsSQL =
    "INSERT OR IGNORE INTO enrich_engine_targets(id) "
    "SELECT h.id FROM hydrate_index h WHERE h.type IN ('music.artist', 'music.album') "
    "AND NOT EXISTS (SELECT 1 FROM enrich_provider_state ps WHERE ps.entity_id = h.id "
    "AND ps.provider = 'localmusic')";

// The full selection's test of an artist or album e that has live content.
constexpr std::string_view kIncompleteSQL =
    "NOT EXISTS (SELECT 1 FROM entity_enrich ee WHERE ee.entity_id = e.id "
    "AND ee.source = 'registry') "
    "OR EXISTS (SELECT 1 FROM entity_enrich ee WHERE ee.entity_id = e.id "
    "AND ee.source = 'registry' AND ee.status IN ('not_found', 'error', 'partial')) "
    "OR length(TRIM(COALESCE(e.description, ''))) <= 50 "
    "OR (e.type = 'music.album' AND NOT EXISTS (SELECT 1 FROM artwork a "
    "WHERE a.entity_id = e.id AND a.kind = 'cover' AND a.materialized = 1)) "
    "OR (e.type = 'music.artist' AND NOT EXISTS (SELECT 1 FROM artwork a "
    "WHERE a.entity_id = e.id AND a.kind = 'photo' AND a.materialized = 1)) "
    "OR NOT EXISTS (SELECT 1 FROM external_ids x WHERE x.entity_id = e.id AND x.provider IN ("
    "'musicbrainz', 'musicbrainz.artist', 'musicbrainz.release_group', 'musicbrainz.release', "
    "'discogs', 'discogs.artist', 'discogs.release', 'discogs.master', 'deezer', "
    "'deezer.artist', 'deezer.album', 'itunes.album', 'theaudiodb'))";

const std::string& fullTargetsSQL() {
  static const std::string kSQL = fmt::format(
      "INSERT OR IGNORE INTO enrich_engine_targets(id) {},\n"
      "selected(id) AS (SELECT e.id FROM content_entities ce JOIN entities e ON e.id = ce.id "
      "WHERE {}) SELECT id FROM selected",
      libraryContentRootsCTE(
          "SELECT id FROM entities WHERE type IN ('music.artist', 'music.album')"),
      kIncompleteSQL);
  return kSQL;
}

// Every target queued forced; a running job keeps running with a rerun
// requested, any other job starts over. Window flags stay.
constexpr std::string_view kQueueTargetsSQL =
    "INSERT INTO enrich_queue AS q(id, entity_id, force, rerun_requested, status, attempts, "
    "last_error, created_at, updated_at, locked_at) "
    "SELECT lower(hex(randomblob(16))), t.id, 1, 0, 'pending', 0, NULL, ?1, ?1, NULL "
    "FROM enrich_engine_targets t JOIN entities e ON e.id = t.id WHERE 1 "
    "ON CONFLICT(entity_id) DO UPDATE SET force = 1, "
    "rerun_requested = CASE WHEN q.status = 'running' THEN 1 ELSE 0 END, "
    "status = CASE WHEN q.status = 'running' THEN 'running' ELSE 'pending' END, "
    "attempts = CASE WHEN q.status = 'running' THEN q.attempts ELSE 0 END, "
    "updated_at = CASE WHEN q.status = 'running' THEN q.updated_at ELSE excluded.updated_at END, "
    "locked_at = CASE WHEN q.status = 'running' THEN q.locked_at ELSE NULL END, "
    "last_error = NULL";

int64_t parseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// A backfill scope lower-cased and trimmed.
std::string normalizeEnrichBackfillScope(std::string_view scope) {
  const std::string lower = base::ToLowerSimple(scope);
  return std::string(base::TrimSpace(lower));
}

// The constant SQL condition on `e.type` for a backfill scope, from the
// table above; any other scope fails with "unknown enrich backfill scope %q"
// quoting the scope as given.
base::Result<std::string> enrichBackfillTypeWhere(std::string_view scope) {
  const std::string name = normalizeEnrichBackfillScope(scope);
  for (const auto& s : kBackfillScopes) {
    if (s.name == name) return std::string(s.where);
  }
  return base::errorf("unknown enrich backfill scope {}", base::Quote(scope));
}

}  // namespace

EnrichEngineUpgrade EnrichQueues::PrepareEnrichEngineUpgrade(const base::Context& ctx,
                                                             int64_t currentVersion) {
  EnrichEngineUpgrade out;
  out.currentVersion = currentVersion;
  if (!store_.HasWriterPool() || currentVersion <= 0) return out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }

  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) {
    out.err = tx.error();
    return out;
  }
  auto fail = [&](base::Error err) {
    (void)tx->Rollback();
    out.err = std::move(err);
    return out;
  };

  std::string stored;
  base::Error err = tx->QueryRow(ctx, "SELECT value FROM meta WHERE key = 'enrich_engine_version'",
                                 {}, [&](const sql::Row& r) {
                                   stored = r.Text(0);
                                   return base::Error();
                                 });
  if (err && !base::Is(err, sql::kErrNoRows)) return fail(err);
  out.previousVersion = parseVersion(stored);
  if (out.previousVersion >= currentVersion) {
    (void)tx->Rollback();
    return out;
  }

  for (std::string_view step : {std::string_view("CREATE TEMP TABLE IF NOT EXISTS "
                                                 "enrich_engine_targets(id TEXT PRIMARY KEY)"),
                                std::string_view("DELETE FROM enrich_engine_targets")}) {
    auto res = tx->Exec(ctx, step);
    if (!res) return fail(res.error());
  }

  std::string_view fill = fullTargetsSQL();
  if (currentVersion == 6 && out.previousVersion >= 5) {
    fill = kDuplicateAlbumTargetsSQL;
  } else if (currentVersion == 5 && out.previousVersion >= 4) {
    fill = kLocalMusicTargetsSQL;
  }
  if (auto res = tx->Exec(ctx, fill); !res) return fail(res.error());

  err = tx->QueryRow(ctx, "SELECT COUNT(*) FROM enrich_engine_targets", {}, [&](const sql::Row& r) {
    out.targeted = r.Int(0);
    return base::Error();
  });
  if (err) return fail(err);

  auto reset = tx->Exec(ctx,
                        "DELETE FROM entity_enrich WHERE source = 'registry' AND status = "
                        "'not_found' AND entity_id IN (SELECT id FROM enrich_engine_targets)");
  if (!reset) return fail(reset.error());
  out.resetNotFound = reset->rowsAffected;

  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  if (auto res = tx->Exec(ctx, kQueueTargetsSQL, {now}); !res) return fail(res.error());
  if (auto res = tx->Exec(ctx,
                          "INSERT OR REPLACE INTO meta(key, value) "
                          "VALUES ('enrich_engine_version', ?)",
                          {std::to_string(currentVersion)});
      !res) {
    return fail(res.error());
  }
  if (auto res = tx->Exec(ctx, "DROP TABLE IF EXISTS temp.enrich_engine_targets"); !res) {
    return fail(res.error());
  }
  if (base::Error cerr = tx->Commit()) out.err = cerr;
  return out;
}

base::Result<std::vector<std::string>> EnrichQueues::EnrichBackfillEntityIDs(
    const base::Context& ctx, std::string_view scope) {
  auto where = enrichBackfillTypeWhere(scope);
  if (!where) return where.error();
  // Any file link counts here, whatever the file's scan status.
  const std::string query = fmt::format(
      "{},\nowned(id) AS (SELECT DISTINCT tt.root_id FROM target_tracks tt "
      "CROSS JOIN file_entities fe ON fe.entity_id = tt.id) "
      "SELECT e.id FROM owned o JOIN entities e ON e.id = o.id "
      "WHERE NOT EXISTS (SELECT 1 FROM artwork a WHERE a.entity_id = e.id AND a.kind = 'photo') "
      "ORDER BY e.type, COALESCE(e.sort_name, ''), e.id",
      libraryContentTargetsCTE(fmt::format("SELECT e.id FROM entities e WHERE {}", *where)));
  std::vector<std::string> ids;
  base::Error err = store_.DB().Query(ctx, query, {}, [&](const sql::Row& r) {
    ids.push_back(r.Text(0));
    return base::Error();
  });
  if (err) return err;
  return ids;
}

}  // namespace orvane::graph
