// The continue list's kept table (continue_entries): for each profile and
// film, episode or game it has played, the latest of its play events of the
// kinds "start", "play", "progress", "complete", "skip", "repeat" and
// "unwatched" (the newest by time, ties by the greater event id), with
// whether that event leaves the entity under way. Triggers on play_events
// keep it in the transaction of every write of the history (inserts,
// updates, deletions, cascades from entities and profiles) and of every
// change of an entity's type, so that continue watching reads the newest
// under-way rows from an index and stops after its page instead of
// numbering the whole history.
#pragma once

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// Creates the table, its index and its triggers when missing, and fills the
// table once from play_events for a catalogue the triggers did not keep
// from the start (marked in meta by "continue_entries_filled"). A migration
// step; runs at every open.
base::Error migrateContinueEntries(base::sqlite::Pool& db);

}  // namespace orvane::graph
