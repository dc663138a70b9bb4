/*
 * Runs fixed SQL counts and graph checks over the catalogue, filling a DatabaseReport and a list
 * of findings that the caller passes in by reference. The integrity and assignment steps share one
 * table-driven loop, so a metric is one table entry: name, note and query. Content counts come
 * either from the browse index in one grouped query or from the graph store type by type, and the
 * two routes differ in what a failure leaves behind. The music step picks its reader first, then
 * runs its counts, the derived-state checks and the ledger on it. Failures become findings instead
 * of return values.
 */
#include "supportdiag/catalog_metrics.h"

#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "graph/browse/browse_index.h"
#include "graph/music/derived_state.h"
#include "graph/music/music.h"
#include "graph/music/projection_drift.h"
#include "graph/store.h"

namespace orvane::supportdiag {

namespace sql = base::sqlite;

// The order matters beyond display: collectSupportContentCounts takes logicalTracks from position
// 0 and contentAlbums from position 1. The IN list of kMetricsSupportContentSQL repeats the same
// seven names, so a type added here alone would be reported there with a count of 0.
const std::vector<std::string_view> kContentCountTypes = {
    "music.track",  "music.album", "music.artist", "music.composer",
    "movies.movie", "tv.show",     "tv.episode",
};

// Appends at the end, so findings stand in the order in which the steps raise them. The strings
// are taken by value and moved into the record, which lets callers pass temporaries without a
// further copy.
void addFinding(std::vector<Finding>& findings, std::string severity, std::string code,
                std::string message, int64_t count, std::string libraryId) {
  findings.push_back(Finding{std::move(severity), std::move(code), std::move(message), count,
                             std::move(libraryId)});
}

namespace {

// A file-to-entity link is primary unless its role (empty when absent)
// begins with "extra" in any letter case.
#define METRICS_PRIMARY_LINK(fe) "lower(substr(coalesce(" fe ".role,''),1,5))<>'extra'"
// A file is accepted unless it is missing or failed.
#define METRICS_ACCEPTED_FILE(f) "coalesce(" f ".scan_status,'') NOT IN ('missing','error')"

// One metric of a table. The members are views that own nothing, so they must refer to text that
// lives as long as the tables do, as the string literals below do.
struct MetricsCountQuery {
  // Serves both as the name of the reported count and as the tail of the finding's code, so
  // renaming a metric changes both.
  std::string_view name;
  // Written without a final full stop, because metricsCollectCounts adds one when it turns the
  // note into a finding's message.
  std::string_view note;
  // Must take no arguments and yield a single row with an integer in its first column, since
  // metricsCount reads nothing else.
  std::string_view sql;
};

// Each counts rows whose referenced row is gone, or rows the catalogue
// should hold once; a count above 0 is a fault in the catalogue.
const MetricsCountQuery kMetricsIntegrity[] = {
    {"orphan_file_entities_file", "file_entities rows without a file",
     "SELECT COUNT(*) FROM file_entities x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_file_entities_entity", "file_entities rows without an entity",
     "SELECT COUNT(*) FROM file_entities x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.entity_id)"},
    {"orphan_relationship_from", "relationships without a source entity",
     "SELECT COUNT(*) FROM relationships x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.from_entity_id)"},
    {"orphan_relationship_to", "relationships without a target entity",
     "SELECT COUNT(*) FROM relationships x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.to_entity_id)"},
    {"orphan_external_ids", "external IDs without an entity",
     "SELECT COUNT(*) FROM external_ids x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.entity_id)"},
    {"orphan_artwork", "artwork without an entity",
     "SELECT COUNT(*) FROM artwork x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.entity_id)"},
    {"orphan_file_streams", "stream rows without a file",
     "SELECT COUNT(*) FROM file_streams x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_file_chapters", "chapter rows without a file",
     "SELECT COUNT(*) FROM file_chapters x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_metadata_jobs", "metadata jobs without a file",
     "SELECT COUNT(*) FROM metadata_queue x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_analysis_jobs", "analysis jobs without a file",
     "SELECT COUNT(*) FROM analysis_queue x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_enrich_jobs", "enrichment jobs without an entity",
     "SELECT COUNT(*) FROM enrich_queue x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.entity_id)"},
    {"orphan_music_album_sources_file", "source-album rows without a file",
     "SELECT COUNT(*) FROM music_file_album_sources x WHERE NOT EXISTS "
     "(SELECT 1 FROM files f WHERE f.id=x.file_id)"},
    {"orphan_music_album_sources_album", "source-album rows without an album",
     "SELECT COUNT(*) FROM music_file_album_sources x WHERE NOT EXISTS "
     "(SELECT 1 FROM entities e WHERE e.id=x.album_entity_id)"},
    {"noncanonical_canonical_targets",
     "canonical mappings whose target points onward to a different canonical entity",
     "SELECT COUNT(*) FROM entity_canonical_map m JOIN entity_canonical_map t "
     "ON t.entity_id=m.canonical_entity_id AND t.kind=m.kind "
     "AND t.canonical_entity_id<>m.canonical_entity_id"},
    {"duplicate_paths", "library-scoped physical paths represented by more than one file row",
     "SELECT COUNT(*) FROM (SELECT 1 FROM files "
     "WHERE trim(path,' '||char(9,10,11,12,13))<>'' "
     "GROUP BY library_id, path HAVING COUNT(*)>1)"},
    {"accepted_files_without_entities", "accepted files with no graph entity",
     "SELECT COUNT(*) FROM files f JOIN libraries l ON l.id=f.library_id "
     "WHERE " METRICS_ACCEPTED_FILE("f") " AND NOT EXISTS "
                                         "(SELECT 1 FROM file_entities fe WHERE fe.file_id=f.id)"},
};

// The first three group links by file and count the groups with more than one distinct owner, so a
// file linked to three films adds 1, not 3. Source albums are compared after canonical mapping: a
// file with albums x and y, where x maps to y, has one owner and is not counted. The last two
// count entities instead of files. The film query asks for a primary link to an accepted file,
// whereas the episode query takes a link of any role.
const MetricsCountQuery kMetricsAssignment[] = {
    {"movie_files_with_multiple_primary_movies",
     "movie files assigned to multiple primary movie identities",
     "SELECT COUNT(*) FROM (SELECT fe.file_id FROM file_entities fe "
     "JOIN entities e ON e.id=fe.entity_id AND e.type='movies.movie' "
     "WHERE " METRICS_PRIMARY_LINK("fe") " GROUP BY fe.file_id "
                                         "HAVING COUNT(DISTINCT fe.entity_id)>1)"},
    {"tv_files_with_multiple_show_identities",
     "TV files whose owned episodes resolve to multiple show identities",
     "SELECT COUNT(*) FROM (SELECT fe.file_id FROM file_entities fe "
     "JOIN entities ep ON ep.id=fe.entity_id AND ep.type='tv.episode' "
     "JOIN relationships rs ON rs.from_entity_id=ep.id AND rs.rel_type='tv.in_season' "
     "JOIN entities se ON se.id=rs.to_entity_id AND se.type='tv.season' "
     "JOIN relationships rh ON rh.from_entity_id=se.id AND rh.rel_type='tv.in_show' "
     "JOIN entities sh ON sh.id=rh.to_entity_id AND sh.type='tv.show' "
     "WHERE " METRICS_PRIMARY_LINK("fe") " GROUP BY fe.file_id "
                                         "HAVING COUNT(DISTINCT sh.id)>1)"},
    {"music_files_with_multiple_source_albums",
     "music files assigned to multiple canonical source-album owners",
     "SELECT COUNT(*) FROM (SELECT s.file_id FROM music_file_album_sources s "
     "LEFT JOIN entity_canonical_map m ON m.entity_id=s.album_entity_id AND m.kind='music.album' "
     "GROUP BY s.file_id "
     "HAVING COUNT(DISTINCT coalesce(m.canonical_entity_id,s.album_entity_id))>1)"},
    {"movie_primary_entities_without_file", "movie entities without an accepted primary file",
     "SELECT COUNT(*) FROM entities e WHERE e.type='movies.movie' AND NOT EXISTS "
     "(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
     "WHERE fe.entity_id=e.id AND " METRICS_PRIMARY_LINK("fe") " AND " METRICS_ACCEPTED_FILE(
         "f") ")"},
    {"tv_episode_entities_without_file", "episode entities without an accepted file",
     "SELECT COUNT(*) FROM entities e WHERE e.type='tv.episode' AND NOT EXISTS "
     "(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
     "WHERE fe.entity_id=e.id AND " METRICS_ACCEPTED_FILE("f") ")"},
};

// Accepted music files: scanned files of music libraries whose music
// metadata job completed without an error.
#define METRICS_ACCEPTED_MUSIC_FILES                                            \
  "SELECT f.id AS file_id FROM files f JOIN libraries l ON l.id=f.library_id "  \
  "WHERE f.scan_status='scanned' AND l.mode_id='music' AND EXISTS "             \
  "(SELECT 1 FROM metadata_queue q WHERE q.file_id=f.id AND q.mode_id='music' " \
  "AND q.status='completed' AND coalesce(q.last_error,'')='')"

// Counts on its own what the first column of kMetricsMusicCountsSQL counts, from the same macro,
// so both detail levels agree on what an accepted file is. The job is tested with EXISTS, so a
// file with two completed jobs still counts once.
constexpr std::string_view kMetricsAcceptedMusicFilesSQL =
    "SELECT COUNT(*) FROM (" METRICS_ACCEPTED_MUSIC_FILES ")";

// The inner grouping follows the index on (mode, type, ...), so the rows
// are counted in index order without being sorted.
constexpr std::string_view kMetricsSupportContentSQL =
    "SELECT type, SUM(n) FROM (SELECT type, COUNT(*) AS n FROM hydrate_index WHERE type IN "
    "('music.track','music.album','music.artist','music.composer','movies.movie','tv.show',"
    "'tv.episode') GROUP BY mode_id, type) GROUP BY type";

// The seven music counts. An album is a content album when it has a track
// among the logical tracks and no album mapping to another entity; a
// source-album owner is the canonical album of an accepted file's source
// album.
constexpr std::string_view kMetricsMusicCountsSQL =
    "WITH accepted AS MATERIALIZED (" METRICS_ACCEPTED_MUSIC_FILES
    "), "
    "tracks AS MATERIALIZED (SELECT DISTINCT fe.entity_id AS id FROM accepted a "
    "JOIN file_entities fe ON fe.file_id=a.file_id "
    "JOIN entities e ON e.id=fe.entity_id AND e.type='music.track'), "
    "albums AS MATERIALIZED (SELECT DISTINCT r.from_entity_id AS id FROM tracks t "
    "JOIN relationships r ON r.to_entity_id=t.id AND r.rel_type='music.has_track' "
    "JOIN entities e ON e.id=r.from_entity_id AND e.type='music.album' "
    "WHERE NOT EXISTS (SELECT 1 FROM entity_canonical_map m WHERE m.entity_id=e.id "
    "AND m.kind='music.album' AND m.canonical_entity_id<>e.id)), "
    "members AS MATERIALIZED (SELECT DISTINCT r.from_entity_id AS album_id, "
    "r.to_entity_id AS artist_id, r.source='scan' AS scan FROM albums a "
    "JOIN relationships r ON r.from_entity_id=a.id AND r.rel_type='music.by' "
    "AND r.role='album_artist' "
    "JOIN entities e ON e.id=r.to_entity_id AND e.type='music.artist'), "
    "owners AS MATERIALIZED (SELECT DISTINCT "
    "coalesce(m.canonical_entity_id,s.album_entity_id) AS album_id FROM accepted a "
    "JOIN music_file_album_sources s ON s.file_id=a.file_id "
    "LEFT JOIN entity_canonical_map m ON m.entity_id=s.album_entity_id "
    "AND m.kind='music.album') "
    "SELECT (SELECT COUNT(*) FROM accepted), (SELECT COUNT(*) FROM tracks), "
    "(SELECT COUNT(*) FROM albums), "
    "(SELECT COUNT(DISTINCT artist_id) FROM members WHERE scan), "
    "(SELECT COUNT(*) FROM (SELECT DISTINCT album_id, artist_id FROM members WHERE scan)), "
    "(SELECT COUNT(*) FROM (SELECT DISTINCT album_id, artist_id FROM members)), "
    "(SELECT COUNT(*) FROM (SELECT DISTINCT o.album_id, r.to_entity_id FROM owners o "
    "JOIN relationships r ON r.from_entity_id=o.album_id AND r.rel_type='music.by' "
    "AND r.role='album_artist'))";

// Owned albums: the canonical albums of the source albums of accepted
// files in music libraries that are linked to a track.
constexpr std::string_view kMetricsMembershipLedgerSQL =
    "WITH owned AS MATERIALIZED (SELECT DISTINCT "
    "coalesce(m.canonical_entity_id,s.album_entity_id) AS album_id "
    "FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
    "JOIN libraries l ON l.id=f.library_id AND l.mode_id='music' "
    "LEFT JOIN entity_canonical_map m ON m.entity_id=s.album_entity_id AND m.kind='music.album' "
    "WHERE " METRICS_ACCEPTED_FILE("f") " AND EXISTS (SELECT 1 FROM file_entities fe "
    "JOIN entities t ON t.id=fe.entity_id AND t.type='music.track' WHERE fe.file_id=f.id)) "
    "SELECT al.id, al.canonical_name, coalesce(m.canonical_entity_id,al.id), ar.id, "
    "ar.canonical_name, coalesce(r.source,''), coalesce(r.role,''), "
    "al.id IN (SELECT album_id FROM owned) "
    "FROM relationships r JOIN entities al ON al.id=r.from_entity_id AND al.type='music.album' "
    "JOIN entities ar ON ar.id=r.to_entity_id AND ar.type='music.artist' "
    "LEFT JOIN entity_canonical_map m ON m.entity_id=al.id AND m.kind='music.album' "
    "WHERE r.rel_type='music.by' AND r.role='album_artist' "
    "ORDER BY al.canonical_name, ar.canonical_name, al.id, ar.id, coalesce(r.source,'')";

#undef METRICS_ACCEPTED_MUSIC_FILES
#undef METRICS_ACCEPTED_FILE
#undef METRICS_PRIMARY_LINK

// Reads the first column of a one-row query as the result, or hands back the query's error. The
// queries passed to it are plain COUNT(*) selects, which give a row even when nothing matches, so
// an empty table yields 0 and not a failure.
base::Result<int64_t> metricsCount(const base::Context& ctx, DatabaseReader& db,
                                   std::string_view q) {
  int64_t n = 0;
  base::Error err = db.QueryRow(ctx, q, {}, [&](const sql::Row& row) {
    n = row.Int(0);
    return base::Error();
  });
  if (err) return err;
  return n;
}

// Runs each count, appends it, and raises a finding for a count above 0.
void metricsCollectCounts(const base::Context& ctx, DatabaseReader& db,
                          const MetricsCountQuery* begin, const MetricsCountQuery* end,
                          std::string_view codePrefix, std::string_view failureCode,
                          const std::function<std::string_view(std::string_view)>& severityOf,
                          std::vector<NamedCount>& out, std::vector<Finding>& findings) {
  // Table order decides the order of both the reported counts and their findings. The pointer pair
  // lets tables of different lengths share this loop.
  for (const MetricsCountQuery* m = begin; m != end; ++m) {
    auto n = metricsCount(ctx, db, m->sql);
    // A count that fails is left out of the report instead of being entered as 0, which would read
    // as a good result. The metric's name leads the message, as in "orphan_file_chapters: no such
    // table: file_chapters", because the failure code is the same for the whole table.
    if (!n) {
      addFinding(findings, "warning", std::string(failureCode),
                 std::string(m->name) + ": " + n.error().message());
      continue;
    }
    // Counts of 0 are reported too, so a reader can tell a check that found nothing from one that
    // failed.
    out.push_back(NamedCount{std::string(m->name), *n, std::string(m->note)});
    // For duplicate_paths with a count of 2, the prefix "integrity." gives the code
    // "integrity.duplicate_paths", and the finding carries 2 as its count.
    if (*n > 0) {
      addFinding(findings, std::string(severityOf(m->name)),
                 std::string(codePrefix) + std::string(m->name), std::string(m->note) + ".", *n);
    }
  }
}

// Fills the reconciliation record from two independent reads, the derived state and the album
// projection drift. The first one's failure does not skip the second, so a report can hold drift
// figures beside a state error.
void metricsReadDerivedState(const base::Context& ctx, DatabaseReader& tx, DatabaseReport& out,
                             std::vector<Finding>& findings) {
  ReconciliationReport& rec = out.music.reconciliation;
  auto state = graph::ReadMusicDerivedReconciliationState(ctx, tx);
  // On failure the flags and the unit count keep the values they had before, so rec.error is what
  // tells an unread state from one that was read and found stale.
  if (!state) {
    rec.error = state.error().message();
    addFinding(findings, "error", "music.reconciliation_state_failed", rec.error);
  } else {
    rec.inputsCurrent = state->InputsCurrent;
    rec.projectionCurrent = state->ProjectionCurrent;
    rec.trackProjectionCurrent = state->TrackProjectionCurrent;
    rec.mismatchedTrackSourceUnits = state->MismatchedTrackSourceUnits;
    rec.current = state->Current;
    // Tested only after a successful read, so a failed read raises its own finding and not a stale
    // one as well. The count can be 0 on a stale state: an empty catalogue is not current, yet has
    // no mismatched units.
    if (!rec.current) {
      addFinding(findings, "error", "music.reconciliation_stale",
                 "The persisted music projection is not a fixed point of the current local "
                 "evidence.",
                 rec.mismatchedTrackSourceUnits);
    }
  }
  auto drift = graph::ReadMusicAlbumProjectionDrift(ctx, tx);
  // This error goes into the finding alone; rec.error continues to describe the state read above.
  // The drift fields keep their earlier values.
  if (!drift) {
    addFinding(findings, "error", "music.album_projection_failed", drift.error().message());
    return;
  }
  rec.projectedAlbumsCurrent = drift->Current;
  rec.projectedAlbums = drift->ProjectedAlbums;
  rec.mismatchedSourceAlbums = drift->MismatchedSourceAlbums;
  // The finding's count is the number of mismatched source albums, not the number of projected
  // albums stored beside it.
  if (!rec.projectedAlbumsCurrent) {
    addFinding(findings, "error", "music.album_projection_stale",
               "Persisted album ownership differs from a read-only projection.",
               rec.mismatchedSourceAlbums);
  }
}

}  // namespace

void collectIntegrityMetrics(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                             std::vector<Finding>& findings) {
  // The failure code has the prefix "database." and not "integrity.", so filtering on "integrity."
  // gives faults in the catalogue without the checks that could not run.
  metricsCollectCounts(
      ctx, db, std::begin(kMetricsIntegrity), std::end(kMetricsIntegrity), "integrity.",
      "database.integrity_metric_failed",
      [](std::string_view name) -> std::string_view {
        // The || binds tighter than the conditional, so either test makes the result an error:
        // orphan_artwork and noncanonical_canonical_targets are errors, duplicate_paths is a
        // warning. A new metric becomes an error by its name's prefix alone.
        return name.starts_with("orphan_") || name == "noncanonical_canonical_targets" ? "error"
                                                                                       : "warning";
      },
      out.integrityMetrics, findings);
}

void collectAssignmentMetrics(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                              std::vector<Finding>& findings) {
  // The severity function ignores the name, so adding a metric to this table needs no change here.
  metricsCollectCounts(
      ctx, db, std::begin(kMetricsAssignment), std::end(kMetricsAssignment), "assignment.",
      "database.assignment_metric_failed", [](std::string_view) { return "warning"; },
      out.assignmentMetrics, findings);
}

void collectSupportContentCounts(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                                 std::vector<Finding>& findings) {
  // Runs parallel to kContentCountTypes and starts at 0, because the grouped query returns no row
  // for a type the index does not hold. With only two track rows, for example, counts becomes 2
  // followed by six zeros.
  std::vector<int64_t> counts(kContentCountTypes.size(), 0);
  // Rows are gathered in the local vector first. If the query fails partway, the function returns
  // before anything is appended, so the report never shows a partial set of index counts.
  base::Error err = db.Query(ctx, kMetricsSupportContentSQL, {}, [&](const sql::Row& row) {
    const std::string_view type = row.TextView(0);
    // Rows are matched by type name and not by position, so the order in which the query returns
    // its groups does not matter.
    for (size_t i = 0; i < kContentCountTypes.size(); ++i) {
      if (kContentCountTypes[i] == type) counts[i] = row.Int(1);
    }
    return base::Error();
  });
  if (err) {
    addFinding(findings, "warning", "database.content_count_failed", err.message());
    return;
  }
  // Appends in the fixed order of the type list, zeros included, so a successful query adds
  // exactly one entry per type.
  for (size_t i = 0; i < kContentCountTypes.size(); ++i) {
    out.contentCounts.push_back(
        NamedCount{std::string(kContentCountTypes[i]), counts[i], "materialized browse index"});
  }
  // Set only once the index query has succeeded; the early return above leaves the flag as it was.
  // It is taken back below if the accepted files cannot be counted.
  out.music.countsChecked = true;
  out.music.logicalTracks = counts[0];
  out.music.contentAlbums = counts[1];
  auto accepted = metricsCount(ctx, db, kMetricsAcceptedMusicFilesSQL);
  if (!accepted) {
    // The track and album counts set just above stay in the record, so with the flag cleared the
    // music figures are incomplete, not empty.
    out.music.countsChecked = false;
    addFinding(findings, "warning", "music.counts_failed", accepted.error().message());
    return;
  }
  out.music.acceptedFiles = *accepted;
}

void collectContentCounts(const base::Context& ctx, graph::Store& store, DatabaseReport& out,
                          std::vector<Finding>& findings) {
  // Each type is a separate call, so one failure costs one entry. The list can therefore end up
  // shorter than seven, unlike the index route, which adds seven entries or none.
  for (std::string_view type : kContentCountTypes) {
    auto n = store.browse().CountEntitiesByTypeWithContent(ctx, type);
    if (!n) {
      addFinding(findings, "warning", "database.content_count_failed",
                 std::string(type) + ": " + n.error().message());
      continue;
    }
    // The note stays empty here; on the index route it names the browse index as the source.
    out.contentCounts.push_back(NamedCount{std::string(type), *n, {}});
  }
}

void collectMusicDatabase(const base::Context& ctx, base::sqlite::Pool& pool,
                          DatabaseReader* snapshot, bool detailedEvidence, DatabaseReport& out,
                          std::vector<Finding>& findings) {
  // Declared at function scope because snapshot may come to point into it: the transaction has to
  // outlive every read made through that pointer, up to the rollback at the end. It stays empty
  // when the caller supplied a snapshot, so the caller's transaction is not rolled back here.
  std::optional<sql::Tx> own;
  if (snapshot == nullptr) {
    // A failed Begin raises no finding at this point. snapshot simply stays null, which the code
    // below tests twice: to choose the reader and to decide whether the derived state can be read.
    if (auto tx = pool.Begin(ctx)) {
      own.emplace(std::move(*tx));
      snapshot = &*own;
    }
  }
  // Binds to the chosen object through their common base, without copying it. From here on the
  // queries need not know whether they run in a transaction or on the pool.
  DatabaseReader& db = snapshot != nullptr ? *snapshot : pool;

  MusicDatabaseReport& music = out.music;
  // Set before the query and cleared on failure, so the flag is right on both paths.
  music.countsChecked = true;
  // The columns are read by position and must stay in the order of the final SELECT of
  // kMetricsMusicCountsSQL. Being one statement, the seven counts describe the same state of the
  // database even when read straight from the pool.
  base::Error err = db.QueryRow(ctx, kMetricsMusicCountsSQL, {}, [&](const sql::Row& row) {
    music.acceptedFiles = row.Int(0);
    music.logicalTracks = row.Int(1);
    music.contentAlbums = row.Int(2);
    music.contentArtists = row.Int(3);
    music.scanPrimaryMemberships = row.Int(4);
    music.allPrimaryMemberships = row.Int(5);
    music.sourceAlbumMemberships = row.Int(6);
    return base::Error();
  });
  // An error here, while the support route reports the same code as a warning. The function goes
  // on, so the detailed evidence is still collected when the counts fail.
  if (err) {
    music.countsChecked = false;
    addFinding(findings, "error", "music.counts_failed", err.message());
  }

  // The two flags say that the checks were asked for, not that they succeeded; they are set before
  // the reads and stay set if one fails.
  if (detailedEvidence) {
    music.membershipsChecked = true;
    music.reconciliation.checked = true;
    // The derived-state reads consist of more than one query and are made only inside a
    // transaction. Without one, the finding below takes the place of both the state and the drift,
    // and the reconciliation fields keep their initial values.
    if (snapshot != nullptr) {
      metricsReadDerivedState(ctx, *snapshot, out, findings);
    } else {
      addFinding(findings, "error", "music.reconciliation_state_failed",
                 "read-only database snapshot unavailable");
    }
    // Runs on either reader, since the ledger is a single statement and needs no transaction to be
    // consistent in itself.
    collectMembershipLedger(ctx, db, out, findings);
  }
  // The step's own transaction only read; its rollback's outcome changes
  // nothing in the report.
  if (own) (void)own->Rollback();
}

void collectMembershipLedger(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                             std::vector<Finding>& findings) {
  // Rows go straight into the report, which is why those read before a failure remain. The columns
  // are in the order of the MusicMembership fields. The last one asks whether the row's own album
  // id is an owned canonical album: if x maps to y and a file's source album is x, the row of y is
  // true and the row of x false.
  base::Error err = db.Query(ctx, kMetricsMembershipLedgerSQL, {}, [&](const sql::Row& row) {
    out.music.membershipLedger.push_back(MusicMembership{
        row.Text(0),
        row.Text(1),
        row.Text(2),
        row.Text(3),
        row.Text(4),
        row.Text(5),
        row.Text(6),
        row.Bool(7),
    });
    return base::Error();
  });
  if (err) addFinding(findings, "warning", "music.membership_ledger_failed", err.message());
}

void runReconciliationPreview(const base::Context& ctx, graph::Store& store, DatabaseReport& out,
                              std::vector<Finding>& findings) {
  // Works through the store and not through a DatabaseReader, so it does not share the snapshot
  // the other music figures may have been read from.
  auto preview = store.music().PreviewMusicLibraryReconciliation(ctx);
  if (!preview) {
    addFinding(findings, "error", "music.reconciliation_preview_failed", preview.error().message());
    return;
  }
  // Assigned only on success; after a failure the optional preview stays as it was, and the
  // finding is the only trace of the attempt.
  out.music.reconciliation.preview = *preview;
}

}  // namespace orvane::supportdiag
