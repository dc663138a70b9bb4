/*
 * Gathers a database report and a list of findings from a series of read queries. collectDatabase
 * picks one reader, the snapshot transaction if it began and the read pool otherwise, and hands it
 * to small step functions in turn. Each step appends rows to the shared report and turns its own
 * failure into a finding, so the steps after it still run. The SQL constants and the row callbacks
 * are coupled by column position, so a column moved in one has to move in the other. The snapshot
 * and the long-read scope end before the last two steps, which read through the store instead.
 */
#include "supportdiag/database_checks.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/store.h"
#include "supportdiag/catalog_metrics.h"

namespace orvane::supportdiag {

namespace sql = base::sqlite;

namespace {

// Every table of the catalogue whose rows the full census counts, and the
// few the support census counts.
constexpr std::string_view kChecksFullTables[] = {
    "libraries",
    "library_folders",
    "library_scan_state",
    "files",
    "entities",
    "entity_canonical_map",
    "music_file_album_sources",
    "relationships",
    "file_entities",
    "external_ids",
    "artwork",
    "raw_payloads",
    "provenance",
    "observations",
    "media_tags",
    "file_streams",
    "file_chapters",
    "lyrics",
    "feature_vectors",
    "taste_vectors",
    "waveform_peaks",
    "relationship_attrs",
    "relationship_claims",
    "identity_claims",
    "entity_enrich",
    "metadata_queue",
    "analysis_queue",
    "enrich_queue",
    "play_events",
    "collections",
    "collection_items",
    "profiles",
    "playback_progress",
    "favorites",
    "reference_cache",
};
// hydrate_index is in this list and not in the full one. The order here is the order of the rows
// in the report.
constexpr std::string_view kChecksSupportTables[] = {
    "libraries",     "library_folders", "library_scan_state", "files",        "entities",
    "hydrate_index", "metadata_queue",  "analysis_queue",     "enrich_queue",
};

// The durable job queues. The two file queues carry a mode and a revival
// count; the enrichment queue has neither.
struct ChecksQueue {
  // Names the queue in the report and in finding texts; the two statements below already contain
  // the table name.
  std::string_view table;
  // Has to yield nine columns in the order of the QueueState fields after the queue name: mode,
  // status, count, oldest and newest update, highest attempts, highest revivals and number of
  // distinct errors.
  std::string_view statesSQL;
  // Yields the mode and the raw lock time of each running job; the age is worked out in
  // checksQueueStalls, not in SQL.
  std::string_view stallsSQL;
};

// The grouping follows the queue's (mode, status) index, so no row is
// sorted; both columns are NOT NULL, so the empty text that stands for a
// missing one never merges two groups.
#define CHECKS_FILE_QUEUE_STATES(t)                                                            \
  "SELECT coalesce(mode_id,''), coalesce(status,''), COUNT(*), coalesce(MIN(updated_at),''), " \
  "coalesce(MAX(updated_at),''), coalesce(MAX(attempts),0), coalesce(MAX(revivals),0), "       \
  "COUNT(DISTINCT NULLIF(last_error,'')) FROM " t                                              \
  " GROUP BY mode_id, status "                                                                 \
  "ORDER BY mode_id, status"
// The mode argument is an SQL expression, so a queue without that column can pass an empty
// literal. Running jobs with a NULL or empty lock time are dropped here and can't count as
// stalled.
#define CHECKS_QUEUE_STALLS(t, mode)   \
  "SELECT " mode ", locked_at FROM " t \
  " WHERE status='running' AND locked_at IS NOT NULL AND locked_at<>''"

// The enrichment queue selects an empty text for the mode and 0 for the revivals, so that one row
// callback can read all three queues. The array order is the order of the queue states in the
// report.
const ChecksQueue kChecksQueues[] = {
    {"metadata_queue", CHECKS_FILE_QUEUE_STATES("metadata_queue"),
     CHECKS_QUEUE_STALLS("metadata_queue", "coalesce(mode_id,'')")},
    {"analysis_queue", CHECKS_FILE_QUEUE_STATES("analysis_queue"),
     CHECKS_QUEUE_STALLS("analysis_queue", "coalesce(mode_id,'')")},
    {"enrich_queue",
     "SELECT '', coalesce(status,''), COUNT(*), coalesce(MIN(updated_at),''), "
     "coalesce(MAX(updated_at),''), coalesce(MAX(attempts),0), 0, "
     "COUNT(DISTINCT NULLIF(last_error,'')) FROM enrich_queue GROUP BY status ORDER BY status",
     CHECKS_QUEUE_STALLS("enrich_queue", "''")},
};

#undef CHECKS_QUEUE_STALLS
#undef CHECKS_FILE_QUEUE_STATES

// Files per library, scan status and extension, counted while the files
// are read in table order: a grouping in SQL would sort every file row in
// a temporary tree (held in memory) first.
constexpr std::string_view kChecksFileRowsSQL =
    "SELECT library_id, scan_status, extension FROM files";
// Read apart from the files and matched by library id in memory, which leaves the file query a
// plain scan without a join.
constexpr std::string_view kChecksLibraryModesSQL = "SELECT id, mode_id FROM libraries";

// Entities per mode and type; the inner grouping reads the (mode, type)
// index in order, the outer one folds a missing mode into the empty one.
constexpr std::string_view kChecksEntityCountsSQL =
    "SELECT coalesce(mode_id,'') AS m, type, SUM(n) FROM "
    "(SELECT mode_id, type, COUNT(*) AS n FROM entities GROUP BY mode_id, type) "
    "GROUP BY m, type ORDER BY m, type";

// The failed-path column is 0 for NULL, the array length for valid JSON and -1 for text that is
// not JSON: '["a","b"]' gives 2, '{broken' gives -1. json_valid has to be tested first, because
// json_array_length raises an error on malformed text and would end the whole query. The inner
// join leaves out a scan state whose library row is gone.
constexpr std::string_view kChecksScanStatesSQL =
    "SELECT s.library_id, coalesce(l.name,''), coalesce(l.mode_id,''), coalesce(s.status,''), "
    "coalesce(s.requested_at,''), coalesce(s.started_at,''), coalesce(s.finished_at,''), "
    "coalesce(s.last_error,''), "
    "CASE WHEN s.failed_paths_json IS NULL THEN 0 "
    "WHEN json_valid(s.failed_paths_json) THEN json_array_length(s.failed_paths_json) "
    "ELSE -1 END, "
    "coalesce(s.retry_count,0), coalesce(s.next_retry_at,'') "
    "FROM library_scan_state s JOIN libraries l ON l.id=s.library_id "
    "ORDER BY l.mode_id, l.name, s.library_id";

// Folds the text but not the needle, so a needle containing a capital letter would never match.
bool checksContains(std::string_view text, std::string_view lowerNeedle) {
  return base::AsciiLower(text).find(lowerNeedle) != std::string::npos;
}

// Reads the first column of a one-row query into out. A failure becomes a warning under the given
// code, and if no row was delivered out keeps the value it had.
void checksScalarString(const base::Context& ctx, DatabaseReader& db, std::string_view q,
                        std::string_view code, std::string& out, std::vector<Finding>& findings) {
  base::Error err = db.QueryRow(ctx, q, {}, [&](const sql::Row& row) {
    out = row.Text(0);
    return base::Error();
  });
  if (err) addFinding(findings, "warning", std::string(code), err.message());
}

// The integer counterpart of checksScalarString, with the same handling of failures.
void checksScalarInt64(const base::Context& ctx, DatabaseReader& db, std::string_view q,
                       std::string_view code, int64_t& out, std::vector<Finding>& findings) {
  base::Error err = db.QueryRow(ctx, q, {}, [&](const sql::Row& row) {
    out = row.Int(0);
    return base::Error();
  });
  if (err) addFinding(findings, "warning", std::string(code), err.message());
}

void checksIntegrity(const base::Context& ctx, DatabaseReader& db, bool fullCheck,
                     DatabaseReport& out, std::vector<Finding>& findings) {
  // Set before the query runs, so a check that failed still shows as attempted.
  out.integrityChecked = true;
  base::Error err = db.Query(ctx, fullCheck ? "PRAGMA integrity_check" : "PRAGMA quick_check", {},
                             [&](const sql::Row& row) {
                               out.integrityCheck.push_back(row.Text(0));
                               return base::Error();
                             });
  if (err) {
    addFinding(findings, "error", "database.integrity_check_failed", err.message());
    // Stops here so that a query failure isn't also reported as a bad result; texts read before
    // the failure stay in the report.
    return;
  }
  // A result without rows fails this test too and is reported with a count of 0.
  if (!integrityCheckPassed(out.integrityCheck)) {
    addFinding(findings, "error", "database.integrity_not_ok",
               "SQLite integrity verification did not return exactly one 'ok' row.",
               static_cast<int64_t>(out.integrityCheck.size()));
  }
}

// Lists every violation SQLite reports and sums them up in one finding. A failure part way through
// can therefore give two findings: one for the failure and one for the violations read before it.
void checksForeignKeys(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                       std::vector<Finding>& findings) {
  out.foreignKeysChecked = true;
  size_t read = 0;
  base::Error err = db.Query(ctx, "PRAGMA foreign_key_check", {}, [&](const sql::Row& row) {
    out.foreignKeyViolations.push_back(
        ForeignKeyViolation{row.Text(0), row.Int(1), row.Text(2), row.Int(3)});
    ++read;
    return base::Error();
  });
  if (err) {
    addFinding(findings, "error", "database.foreign_key_check_failed", err.message());
    // A failure before any row is the query's own and ends the check; one
    // after rows is the iteration's, and the rows read still count.
    if (read == 0) return;
  }
  if (!out.foreignKeyViolations.empty()) {
    addFinding(findings, "error", "database.foreign_key_violations",
               "Rows violate declared graph foreign keys.",
               static_cast<int64_t>(out.foreignKeyViolations.size()));
  }
}

// Counts the rows of each listed table, in list order. It is a template on the array length so
// that both lists fit. Tables that are absent or can't be counted add no entry, so tableCounts can
// be shorter than the list and must be read by name, not by position.
template <size_t N>
void checksTableCensus(const base::Context& ctx, DatabaseReader& db,
                       const std::string_view (&tables)[N], DatabaseReport& out,
                       std::vector<Finding>& findings) {
  for (std::string_view table : tables) {
    // The names are this file's constants, never input.
    const std::string q = "SELECT COUNT(*) FROM " + std::string(table);
    int64_t n = 0;
    base::Error err = db.QueryRow(ctx, q, {}, [&](const sql::Row& row) {
      n = row.Int(0);
      return base::Error();
    });
    if (err) {
      // A catalogue that predates the table.
      if (checksContains(err.message(), "no such table")) continue;
      addFinding(findings, "warning", "database.table_count_failed",
                 std::string(table) + ": " + err.message());
      continue;
    }
    out.tableCounts.push_back(NamedCount{std::string(table), n, {}});
  }
}

// Appends the extension as the counts group it: lower case, dots trimmed
// at both ends.
void checksAppendExtension(std::string_view ext, std::string& out) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  while (!ext.empty() && ext.back() == '.') ext.remove_suffix(1);
  for (char c : ext) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Counts files in three steps: a tally per library, status and extension, a fold of the libraries
// into their modes, and a sort for the report. Two libraries of the same mode therefore share
// their rows. The report is filled only after both queries succeed, so a failure leaves no partial
// counts in it.
void checksFileCounts(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                      std::vector<Finding>& findings) {
  // Keyed by library id, status and extension, separated by unit
  // separators. Files of one group mostly follow each other in table
  // order, so the previous row's group is tried first.
  std::map<std::string, int64_t, std::less<>> perLibrary;
  // end() stands for "no previous row". Inserting into a std::map leaves its iterators valid, so
  // the remembered group can be kept from row to row.
  auto last = perLibrary.end();
  // Declared outside the callback so that its buffer is reused instead of being allocated again
  // for every file.
  std::string key;
  base::Error err = db.Query(ctx, kChecksFileRowsSQL, {}, [&](const sql::Row& row) {
    // Library lib-m, status scanned and extension .MP3 give the key lib-m, separator, scanned,
    // separator, mp3.
    key.assign(row.TextView(0)).append(1, '\x1f').append(row.TextView(1)).append(1, '\x1f');
    checksAppendExtension(row.TextView(2), key);
    if (last == perLibrary.end() || last->first != key) {
      // try_emplace returns the existing group when the key is already known, so a group that
      // comes up again later in the table goes on counting from its old total.
      last = perLibrary.try_emplace(key, 0).first;
    }
    ++last->second;
    return base::Error();
  });
  std::map<std::string, std::string, std::less<>> modes;
  // Skipped after a failed file query, so one broken step yields one finding under the shared
  // code.
  if (!err) {
    err = db.Query(ctx, kChecksLibraryModesSQL, {}, [&](const sql::Row& row) {
      modes.emplace(row.Text(0), row.Text(1));
      return base::Error();
    });
  }
  if (err) {
    addFinding(findings, "error", "database.file_counts_failed", err.message());
    return;
  }
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> perMode;
  for (const auto& [k, n] : perLibrary) {
    const std::string_view kv(k);
    // Splits at the first two separators, which relies on ids and statuses not containing one. For
    // lib-m and scanned, a is 5 and b is 13, so the status is the 7 characters from position 6 and
    // the extension is all that follows position 13.
    const size_t a = kv.find('\x1f');
    const size_t b = kv.find('\x1f', a + 1);
    auto mode = modes.find(kv.substr(0, a));
    // Files whose library has no row are counted under the empty mode rather than dropped.
    perMode[{mode != modes.end() ? mode->second : std::string(),
             std::string(kv.substr(a + 1, b - a - 1)), std::string(kv.substr(b + 1))}] += n;
  }
  for (const auto& [k, n] : perMode) {
    out.fileCounts.push_back(FileCount{std::get<0>(k), std::get<1>(k), std::get<2>(k), n});
  }
  // perMode is already ordered by mode, status and extension; this sort puts the count ahead of
  // the extension.
  std::sort(out.fileCounts.begin(), out.fileCounts.end(),
            [](const FileCount& x, const FileCount& y) {
              // The two counts are swapped between the sides, which makes that one key descending:
              // within a mode and status, mp3 with 2 files comes before flac with 1. Equal counts
              // fall back to the extension.
              return std::forward_as_tuple(x.mode, x.status, y.count, x.extension) <
                     std::forward_as_tuple(y.mode, y.status, x.count, y.extension);
            });
}

// Takes grouping and order straight from the SQL. Rows delivered before a failure stay in the
// report next to the error finding.
void checksEntityCounts(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                        std::vector<Finding>& findings) {
  base::Error err = db.Query(ctx, kChecksEntityCountsSQL, {}, [&](const sql::Row& row) {
    out.entityCounts.push_back(EntityCount{row.Text(0), row.Text(1), row.Int(2)});
    return base::Error();
  });
  if (err) addFinding(findings, "error", "database.entity_counts_failed", err.message());
}

// Counts a queue's stalled jobs per mode and adds one warning for each mode that has some.
void checksQueueStalls(const base::Context& ctx, DatabaseReader& db, const ChecksQueue& queue,
                       base::Time now, std::vector<Finding>& findings) {
  std::map<std::string, int64_t> stalled;  // by mode, in byte order
  base::Error err = db.Query(ctx, queue.stallsSQL, {}, [&](const sql::Row& row) {
    auto locked = base::ParseRFC3339Nine(row.TextView(1));
    // A lock time that doesn't parse is passed over. The comparison includes the limit: a job
    // locked exactly ten minutes before now counts, one locked 9 minutes 59 seconds before does
    // not.
    if (locked && now.Sub(*locked) >= kQueueStallAge) ++stalled[row.Text(0)];
    return base::Error();
  });
  if (err) {
    addFinding(findings, "warning", "database.queue_state_failed",
               std::string(queue.table) + " stalls: " + err.message());
    return;
  }
  for (const auto& [mode, n] : stalled) {
    std::string subject(queue.table);
    // Gives "metadata_queue (music)", or the bare table name when the mode is empty, as it is for
    // each enrichment job.
    if (!mode.empty()) subject += " (" + mode + ")";
    addFinding(findings, "warning", "queue.stalled", subject + " contains stalled jobs.", n);
  }
}

// Reads each queue's state groups, raises an error for failed ones and then looks for stalled
// jobs. The read counter tells a query that could not start from one that broke off between rows.
void checksQueues(const base::Context& ctx, DatabaseReader& db, base::Time now, DatabaseReport& out,
                  std::vector<Finding>& findings) {
  for (const ChecksQueue& queue : kChecksQueues) {
    size_t read = 0;
    base::Error err = db.Query(ctx, queue.statesSQL, {}, [&](const sql::Row& row) {
      // Filled by position from the columns of statesSQL; the row's index 0 is the mode, since the
      // queue name comes from the table entry.
      QueueState st{std::string(queue.table),
                    row.Text(0),
                    row.Text(1),
                    row.Int(2),
                    row.Text(3),
                    row.Text(4),
                    row.Int(5),
                    row.Int(6),
                    row.Int(7)};
      // Raised for each mode and status group, with the group's job count, so failed jobs in two
      // modes of one queue give two findings with the same text.
      if (st.status == "failed") {
        addFinding(findings, "error", "queue.failed",
                   std::string(queue.table) + " contains failed jobs.", st.count);
      }
      out.queueStates.push_back(std::move(st));
      ++read;
      return base::Error();
    });
    if (err) {
      // A catalogue from before job revivals has no such column: the
      // queue is left out, stalls included.
      if (read == 0 && checksContains(err.message(), "no such column: revivals")) continue;
      addFinding(findings, "warning", "database.queue_state_failed",
                 std::string(queue.table) + ": " + err.message());
      // Rows read before the failure mean the query ran; its stalls are
      // still examined.
      if (read == 0) continue;
    }
    checksQueueStalls(ctx, db, queue, now, findings);
  }
}

// Reports each library's scan state and raises a finding for a state other than done or idle: an
// error for error and failed, a warning for the rest.
void checksScanStates(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                      std::vector<Finding>& findings) {
  base::Error err = db.Query(ctx, kChecksScanStatesSQL, {}, [&](const sql::Row& row) {
    // The order is that of the struct, not of the query: next_retry_at is column 10 but comes
    // before the two integers in columns 8 and 9.
    LibraryScanState st{row.Text(0),  row.Text(1), row.Text(2), row.Text(3),
                        row.Text(4),  row.Text(5), row.Text(6), row.Text(7),
                        row.Text(10), row.Int(8),  row.Int(9)};
    if (st.status != "done" && st.status != "idle") {
      const bool bad = st.status == "error" || st.status == "failed";
      // The status becomes part of the code, as in scan.state.running. This has to come before the
      // state is moved into the report below, which may empty its strings.
      addFinding(findings, bad ? "error" : "warning", "scan.state." + st.status,
                 "Library " + st.name + " has scan state " + st.status + ".", st.failedPaths,
                 st.libraryId);
    }
    out.scanStates.push_back(std::move(st));
    return base::Error();
  });
  if (err) addFinding(findings, "warning", "database.scan_states_failed", err.message());
}

}  // namespace

bool integrityCheckPassed(const std::vector<std::string>& texts) {
  // The size is tested first, so texts[0] is not touched on an empty list. Nothing is trimmed: "ok
  // " with a trailing space does not pass.
  return texts.size() == 1 && base::AsciiLower(texts[0]) == "ok";
}

void collectDatabase(const base::Context& ctx, const Dependencies& deps, const Options& opts,
                     DatabaseReport& out, std::vector<Finding>& findings) {
  const bool support = opts.supportDetail();
  // Detail and path are set before the store is looked at, so a report without a database still
  // names what was asked for.
  out.detail = support ? kDetailSupport : kDetailFull;
  out.path = opts.DatabasePath;
  if (deps.Store == nullptr || !deps.Store->HasWriterPool()) {
    addFinding(findings, "error", "database.unavailable",
               "The graph database handle is unavailable.");
    return;
  }
  graph::Store& store = *deps.Store;
  sql::Pool& pool = store.ReadDB();

  // One snapshot for every query below; it only reads and is rolled back
  // (its destructor rolls back on any other way out).
  std::optional<sql::Tx> snapshot;
  // Opened before the transaction begins and released after it has been rolled back, so the scope
  // covers the whole life of the snapshot.
  graph::LongReadScope longRead = store.BeginLongRead();
  if (auto begun = pool.Begin(ctx)) {
    snapshot.emplace(std::move(*begun));
  } else {
    // A missing snapshot is only a warning: the steps then read the pool directly, but their
    // numbers may come from different moments.
    addFinding(findings, "warning", "database.snapshot_failed", begun.error().message());
  }
  // On success this refers to the object inside snapshot, so db must not be used once the snapshot
  // is reset below.
  DatabaseReader& db = snapshot ? static_cast<DatabaseReader&>(*snapshot) : pool;

  checksScalarString(ctx, db, "SELECT sqlite_version()", "database.sqlite_version",
                     out.sqliteVersion, findings);
  checksScalarString(ctx, db, "PRAGMA journal_mode", "database.journal_mode", out.journalMode,
                     findings);
  checksScalarInt64(ctx, db, "PRAGMA page_count", "database.page_count", out.pageCount, findings);
  checksScalarInt64(ctx, db, "PRAGMA page_size", "database.page_size", out.pageSize, findings);
  checksScalarInt64(ctx, db, "PRAGMA freelist_count", "database.freelist_count", out.freelistPages,
                    findings);

  if (support) {
    checksTableCensus(ctx, db, kChecksSupportTables, out, findings);
  } else {
    checksIntegrity(ctx, db, opts.FullIntegrityCheck, out, findings);
    checksForeignKeys(ctx, db, out, findings);
    checksTableCensus(ctx, db, kChecksFullTables, out, findings);
  }
  checksFileCounts(ctx, db, out, findings);
  checksEntityCounts(ctx, db, out, findings);
  // Options can supply the clock, which lets a caller fix the moment stalled jobs are measured
  // against.
  checksQueues(ctx, db, opts.Now ? opts.Now() : base::Time::Now(), out, findings);
  checksScanStates(ctx, db, out, findings);

  if (support) {
    collectSupportContentCounts(ctx, db, out, findings);
  } else {
    collectIntegrityMetrics(ctx, db, out, findings);
    collectAssignmentMetrics(ctx, db, out, findings);
    // Takes the pool as well as the snapshot, with a null pointer telling it that no snapshot
    // could be begun.
    collectMusicDatabase(ctx, pool, snapshot ? &*snapshot : nullptr, opts.DetailedMusicEvidence,
                         out, findings);
  }

  if (snapshot) {
    base::Error err = snapshot->Rollback();
    // Rolled back by hand rather than by the destructor so that a failure can be reported. A
    // transaction that has already ended is not a problem here.
    if (err && !err.Is(sql::kErrTxDone)) {
      addFinding(findings, "warning", "database.snapshot_close_failed", err.message());
    }
    snapshot.reset();
  }
  // Assigning an empty scope ends the long read now rather than at the end of the function, before
  // the steps below go through the store.
  longRead = graph::LongReadScope();

  // The support detail already has its content counts, taken above inside the snapshot.
  if (!support) collectContentCounts(ctx, store, out, findings);
  if (opts.ReconciliationPreview) runReconciliationPreview(ctx, store, out, findings);
}

}  // namespace orvane::supportdiag
