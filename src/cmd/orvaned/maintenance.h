// The maintenance subcommands `backfill` and `repair-music-artists`: they
// work on the catalogue without serving HTTP, report through the process
// log (standard error) and end when done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/orvaned/config.h"
#include "core/progress.h"
#include "server/server.h"

namespace orvane::orvaned {

// Creates the directory of dbPath with its missing parents, each new one
// owner-only (0700); existing folders keep their mode.
base::Error makeDataDir(std::string_view dbPath);

// The progress line of one backfill record, only for processed counts of 0
// or a multiple of 100 and for the phase "done".
std::optional<std::string> backfillProgressLine(const core::ScanProgress& p);
// The closing lines of one library's backfill: the library line and, for
// music, the artist repair line.
std::vector<std::string> backfillReportLines(const server::maintenance::BackfillReport& r);
// The summary line after every library.
std::string backfillDoneLine(const std::vector<server::maintenance::BackfillReport>& reports);

// `backfill [library]`; returns the exit status.
int runBackfill(const std::string& filter, const Config& cfg);
// `repair-music-artists`; returns the exit status.
int runRepairMusicArtists(const Config& cfg);

}  // namespace orvane::orvaned
