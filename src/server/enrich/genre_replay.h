// The music genres of stored provider results, applied once more: before
// the music genre taxonomy existed every music genre a provider named was
// dropped, so catalogues enriched then hold neither the genre edges nor
// the presented genre lists of those results. The replay walks the stored
// successful provider results ("ok" state rows with their payloads) of
// music entities once per catalogue (the setting
// "provider_music_genres_v1" is "complete" afterwards) and, for each result
// whose genres resolve to taxonomy nodes, replays that provider's
// presentation projection (whose genre cleaning now keeps them) and links
// the entity to its genre nodes with their parent chains (genre_edges.h).
//
// Everything is planned outside the writer lock: the cache is read in pages
// and the projections built there. The writes go as units of the apply
// writer (the import's batch writer), at most kMusicGenreReplayUnitEntities
// entities each. A run that stops before the end leaves the marker unset;
// the next one starts again from the first row, and the edges' and nodes'
// deduplication keeps the repeat from adding anything twice.
//
// Thread safety: no state; it runs on its caller's task (the start-up
// maintenance). The deps' hooks must be safe from that task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "enrich/registry.h"
#include "genres/genres.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/enrich/provider_projection.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The setting that records a finished replay, and its value then.
inline constexpr std::string_view kMusicGenreReplayMarker = "provider_music_genres_v1";
// The entities one unit of the apply writer carries at most.
inline constexpr std::size_t kMusicGenreReplayUnitEntities = 500;

struct MusicGenreReplayDeps {
  graph::Store* store = nullptr;  // null: nothing to replay
  // The current registry; empty or null: the replay cannot run.
  std::function<std::shared_ptr<const enrich::Registry>()> registry{};
  // The apply writer; empty: the replay cannot run.
  EnrichWriteRunner runWrite{};
  // The projection's genre cleaning (with the taxonomy) and what follows a
  // committed unit; its materialisation and artwork writer are not used.
  ProjectionDeps projection{};
  // The taxonomy the genre edges resolve through; empty: nothing is done
  // and the marker stays unset.
  genres::GenreTaxonomy taxonomy{};
  // Rows read at once; outside 1..500: kPresentationRebuildPageSize.
  int64_t pageSize = kPresentationRebuildPageSize;
};

// What one replay did.
struct MusicGenreReplayStats {
  int64_t rows = 0;      // cached rows read
  int64_t replayed = 0;  // music rows whose genres were applied
  int64_t entities = 0;  // entities written, summed over the units
  int64_t units = 0;     // units of the apply writer

  friend bool operator==(const MusicGenreReplayStats&, const MusicGenreReplayStats&) = default;
};

// The replay: zero statistics without a store, without a taxonomy or once
// the marker is "complete"; otherwise every stored row, then the marker.
// Rows of other modes, of another parser version, of a provider no longer
// registered for music or of another provider version, rows that do not
// decode and rows without a genre that resolves are passed over.
// Errors: the marker's read and write, "music genre replay: enrichment
// registry unavailable", "music genre replay: apply writer unavailable",
// the page reads, a unit's or the writer's (units committed before stay).
base::Result<MusicGenreReplayStats> replayProviderMusicGenres(const base::Context& ctx,
                                                              const MusicGenreReplayDeps& deps);

// Runs the replay and logs its outcome: "provider music genre replay:
// applied the genres of %d cached result(s) to %d entity(s)" when it
// replayed a row, "provider music genre replay: %v" on an error. Nothing
// is answered: a failed replay runs again at the next start.
void runProviderMusicGenreReplay(const base::Context& ctx, const MusicGenreReplayDeps& deps);

}  // namespace orvane::server::pipeline
