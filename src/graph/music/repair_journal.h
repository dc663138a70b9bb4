// The retention of the music repairs' journal (music_repair_journal): rows
// older than a cut-off are removed, so the journal keeps what the repairs
// did recently without growing for ever.
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// Rows a task removes at most.
inline constexpr int64_t kMusicRepairJournalPruneChunk = 2000;

// Removes every journal row written before cutoff, oldest first, in tasks
// of at most kMusicRepairJournalPruneChunk rows; answers the rows removed.
// Whether any row is that old is read on a snapshot first: without one no
// task runs and no lock is taken. The first failing task ends the run with
// its error; the tasks before it stay.
base::Result<int64_t> pruneMusicRepairJournalBefore(const base::Context& ctx,
                                                    const MusicRepairEnv& env, base::Time cutoff);

}  // namespace orvane::graph
