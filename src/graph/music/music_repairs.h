// The music artist repair: the artist steps (polluted and collaborative
// artists with the dataset's known-artist check when there is one,
// duplicate artists, collaborative composers), then the title steps
// (polluted track and album titles, duplicate tracks of one file, loose
// single albums). Each step plans afresh on its own snapshot, so a later
// step sees what the earlier ones wrote; each keeps its own skip marker, so
// a call over an unchanged catalogue takes no writer lock. A round of the
// steps that changed the catalogue is followed by another (at most four in
// all), so that one call ends at the fixed point: a second call over the
// unchanged catalogue changes nothing.
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// Runs every step in order, round after round, counting into one report.
// The first failing step ends the run with its error; what the steps before
// it (and its own committed tasks) wrote stays, each task being whole.
base::Result<MusicArtistRepairReport> RepairMusicArtists(const base::Context& ctx,
                                                         const MusicRepairEnv& env);

}  // namespace orvane::graph
