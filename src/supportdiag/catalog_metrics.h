// The deeper checks of the catalogue's content that the database checks
// run: integrity metrics (orphaned and duplicated rows), assignment metrics
// (files and entities with ambiguous or missing ownership), content counts
// per main entity type, the music counts, the derived music catalogue's
// state, the album-artist membership ledger and the optional
// reconciliation preview.
//
// Every step only reads. The steps that take a DatabaseReader run their
// queries on it (the database checks' snapshot transaction, or the read
// pool when there is none) on the caller's thread and take no lock. Each
// step appends to the report and to the findings; no failure stops the
// next step, and a failure inside a row loop keeps the rows read before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "supportdiag/database_report.h"
#include "supportdiag/finding.h"

namespace orvane::graph {
class Store;
}

namespace orvane::supportdiag {

// Runs a query that returns rows and one that returns one row, with a
// context and positional arguments: a transaction and a pool both offer
// them, so every check runs unchanged on either.
using DatabaseReader = base::sqlite::Executor;

// The seven main entity types the content counts report, in their order.
extern const std::vector<std::string_view> kContentCountTypes;

// Appends one finding.
void addFinding(std::vector<Finding>& findings, std::string severity, std::string code,
                std::string message, int64_t count = 0, std::string libraryId = {});

// Sixteen single-number counts of orphaned and duplicated rows, appended
// to integrityMetrics; a count above 0 adds "integrity.<name>" (error for
// the orphan counts and noncanonical_canonical_targets, else warning); a
// failing count adds database.integrity_metric_failed.
void collectIntegrityMetrics(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                             std::vector<Finding>& findings);

// Five single-number counts of ambiguous or missing ownership, appended to
// assignmentMetrics; a count above 0 adds the warning "assignment.<name>";
// a failing count adds database.assignment_metric_failed.
void collectAssignmentMetrics(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                              std::vector<Finding>& findings);

// Support detail: the browse index's rows of the seven types (one grouped
// query) into contentCounts with the note "materialized browse index", the
// music record's logicalTracks and contentAlbums from them, and the
// accepted music files. A failing index query adds
// database.content_count_failed and nothing else; a failing file count
// clears countsChecked and adds the warning music.counts_failed.
void collectSupportContentCounts(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                                 std::vector<Finding>& findings);

// Full detail, outside the snapshot: the number of entities with content
// of each of the seven types, asked of the store's browse facet (its read
// pool). A failing type adds database.content_count_failed and the next
// type follows.
void collectContentCounts(const base::Context& ctx, graph::Store& store, DatabaseReport& out,
                          std::vector<Finding>& findings);

// Full detail: the seven music counts in one query; with detailedEvidence
// also the derived reconciliation state, the album projection drift and
// the membership ledger. snapshot is the database checks' transaction, or
// null when it could not begin: the step then begins a read-only
// transaction of its own on pool for its length (rolled back at its end)
// and, when that fails too, reads from pool directly, in which case the
// reconciliation state is reported as unavailable.
void collectMusicDatabase(const base::Context& ctx, base::sqlite::Pool& pool,
                          DatabaseReader* snapshot, bool detailedEvidence, DatabaseReport& out,
                          std::vector<Finding>& findings);

// One row per album-artist relationship from an album to an artist, in
// order of album name, artist name, album id, artist id and source, into
// the music record's membershipLedger; a failure adds the warning
// music.membership_ledger_failed and keeps the rows read so far.
void collectMembershipLedger(const base::Context& ctx, DatabaseReader& db, DatabaseReport& out,
                             std::vector<Finding>& findings);

// The read-only music reconciliation preview of the store's music facet,
// stored as the reconciliation record's preview; its failure adds
// music.reconciliation_preview_failed. Run it only when asked for: it
// reads the whole music library.
void runReconciliationPreview(const base::Context& ctx, graph::Store& store, DatabaseReport& out,
                              std::vector<Finding>& findings);

}  // namespace orvane::supportdiag
