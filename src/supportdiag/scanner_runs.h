// Dry scanner runs: every library's media mode scans the library once more
// through the same mode interface a library scan uses, but writes into a
// diagnostic sink instead of the catalogue. Comparing the files a clean scan
// emits with the accepted files the catalogue holds shows drift.
//
// Nothing reaches the catalogue: the scan context holds the diagnostic sink,
// metadata and analysis hooks that only count, a folder-status callback and
// an enrichment hook that do nothing, and the real storage lookup. The only
// catalogue read is one count per library, on the read pool.
//
// Libraries are scanned one after another on the caller's thread; a mode
// may call the sink and the hooks from its own workers meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "supportdiag/finding.h"
#include "supportdiag/options.h"
#include "supportdiag/scanner_report.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::supportdiag {

// One report per library whose mode is installed, in the store's library
// order, and the findings of the runs appended to findings. Stops before
// the next library once ctx ends. Needs deps.Store, deps.Registry and
// deps.Storage; without the last two it adds the finding
// "scanner.dependencies_missing" and runs nothing.
std::vector<ScannerReport> collectScannerRuns(const base::Context& ctx, const Dependencies& deps,
                                              const Options& opts, std::vector<Finding>& findings);

// The samples a run keeps when the option asks for none.
inline constexpr int64_t kDefaultScannerSamples = 200;

// One dry run of the library with mode: the report of what the scan emitted
// and saw (databaseFiles and fileDelta are left 0). maxSamples bounds the
// progress records kept (below 1: 200): the first maxSamples - 1 and the
// latest. now gives startedAt (empty: the current time); it is shown in UTC.
ScannerReport runScanner(const base::Context& ctx, core::ServerMode& mode,
                         const storage::Resolver& resolver, int64_t maxSamples,
                         const core::Library& library, const std::function<base::Time()>& now = {});

}  // namespace orvane::supportdiag
