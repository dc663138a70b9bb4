// The database checks of a diagnostics collection: SQLite's own facts
// (version, journal mode, page counts, integrity and foreign-key checks),
// row, file and entity counts, the durable job queues' failed and stalled
// jobs, the libraries' scan states, and the catalogue metrics and music
// evidence (catalog_metrics.h).
//
// Every query only reads. They run on the caller's thread in one read
// transaction on the store's read pool that is always rolled back (the
// full-detail content counts and the reconciliation preview excepted, which
// read through the store's facets afterwards); no catalogue write lock is
// taken.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "supportdiag/database_report.h"
#include "supportdiag/finding.h"
#include "supportdiag/options.h"

namespace orvane::supportdiag {

// Fills out (all but its file sizes, which the caller sets before) and
// appends the problems met to findings. The support detail gives the cheap
// counts and the queue and scan-state checks; the full detail adds the
// integrity and foreign-key checks, the complete table census, the metrics
// and the music evidence. Never fails: every failure becomes a finding.
void collectDatabase(const base::Context& ctx, const Dependencies& deps, const Options& opts,
                     DatabaseReport& out, std::vector<Finding>& findings);

// True when an integrity check's texts are exactly one "ok", in any letter
// case.
bool integrityCheckPassed(const std::vector<std::string>& texts);

// A running job whose lock time lies this long or longer before now is
// stalled.
inline constexpr base::Duration kQueueStallAge = std::chrono::minutes(10);

}  // namespace orvane::supportdiag
