// The music repairs as the repairs benchmark and the repeated-repairs test
// run them, in the start-up order, then the artist repair of the console
// and the backfill, then the idle pass's repairs and the start-up's later
// steps, the collaboration edges last: each with its label, the call over a repair environment, what it
// found as counts, and the faults of its kind the music-faults catalogue
// was seeded with; and the stand-in of the MusicBrainz dataset they are
// given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog_gen.h"
#include "graph/music/repair_run.h"

namespace orvane::bench {

// What one call of a repair found: the count its goal is read on, and a
// line of all its counts.
struct Found {
  int64_t count = 0;
  std::string line;
  int64_t total = -1;  // everything it changed; -1: count
  int64_t changed() const { return total >= 0 ? total : count; }
};

// One repair as the benchmark runs it: its label, the call, and the seeded
// faults of its kind (negative: the variant seeds none it is meant to find).
struct Repair {
  std::string label;
  std::function<base::Result<Found>(const base::Context&, const graph::MusicRepairEnv&)>
      run;
  std::string faultKind;
  int64_t seeded = -1;
};

// The stand-in dataset: it knows every artist name without a featuring
// word and confirms every artist identifier.
graph::MusicRepairDataset StandInMusicRepairDataset();

// The repairs in order; faults (null: none seeded) gives the seeded counts.
std::vector<Repair> MusicRepairList(const MusicFaultCounts* faults);

}  // namespace orvane::bench
