// The play-history chart's kept totals (play_chart_totals): for each
// profile and entity it has played, what the chart counts over the whole
// history of the profile's events of the kinds "start", "play", "progress",
// "complete", "skip" and "repeat": the six counts, the listened seconds,
// the newest such event's time and the score. Triggers on play_events keep
// it in the transaction of every write of the history (inserts add to the
// row; deletions and updates count the affected rows again from the
// events); rows go with their entity or profile. The all-time chart reads
// its page from the rank index and stops after it, instead of grouping the
// whole history per request. A row with neither plays nor progress (only
// skips) is kept for the counts to come but left out of the rank index.
//
// The module also owns the play_events index the windowed chart streams:
// the profile's events of each kind from a time on, with the entity,
// position and duration, without a table read.
#pragma once

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// Creates the table, its indexes, its triggers and the windowed chart's
// play_events index when missing, and fills the table once from
// play_events for a catalogue the triggers did not keep from the start
// (marked in meta by "play_chart_totals_filled"). A migration step; runs at
// every open.
base::Error migratePlayChartTotals(base::sqlite::Pool& db);

}  // namespace orvane::graph
