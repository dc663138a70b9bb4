// The music repairs as the server runs them: what they are given of the
// offline MusicBrainz dataset (its artist identity verifier, the
// known-artist check and its version, built only while the dataset is
// ready; without it the repairs that need the dataset change nothing), and
// the artist repair with its counts, for the console, the library backfill
// and the command line.
//
// Thread safety: the checks may be called from any thread while the
// dataset and the store live.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/repair_run.h"
#include "server/maintenance/backfill.h"

namespace orvane::graph {
class Store;
class MetadataWriteBatcher;
}  // namespace orvane::graph

namespace orvane::server::maintenance {

class MusicBrainzLookup;

// The dataset's checks over mb when it is not null and ready, else empty
// checks and an empty version. The known-artist check trims the name and
// answers false for a blank name and for one the dataset's artist lookup
// does not find; a found name of more than two characters is known; for a
// shorter one the catalogue decides (an artist of that name exists in
// store). The version is the dataset's source version and build time.
// store and mb must outlive the checks.
graph::MusicRepairDataset musicRepairDataset(graph::Store& store, MusicBrainzLookup* mb);

// The fourteen counts under the server's names.
ArtistRepairCounts artistRepairCountsOf(const graph::MusicArtistRepairReport& report);

// The whole artist repair (artists, then titles) over store, its tasks in
// writes (null: exclusive write transactions), with the dataset's
// known-artist check when mb is ready. The repair's first error.
base::Result<ArtistRepairCounts> repairMusicArtists(const base::Context& ctx, graph::Store& store,
                                                    graph::MetadataWriteBatcher* writes,
                                                    MusicBrainzLookup* mb);

}  // namespace orvane::server::maintenance
