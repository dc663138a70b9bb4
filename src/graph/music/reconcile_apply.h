// The music reconciliation's writes: the folder album-source repairs, the
// split of over-merged tracks and the apply of the projection (canonical
// album map, track merges, album and artist edges, album main artists,
// track counts), each as tasks of the import's metadata write batcher.
//
// A run prepares on one read snapshot without the writer lock: the folder
// repairs it would make, the rows, the per-file projection and the tracks
// it would split, the projection, the album strengths. Then it writes:
// folder repairs when there are any (and prepares again), else track
// splits when there are any (and prepares again), else the projection.
// The projection is written component by component (album groups with
// every track group that touches them), several small components to a
// task, so that the writer lock is held for one task at a time; every task
// re-reads the rows of its tracks before it rebuilds their edges, and any
// packing of components into tasks writes the same catalogue. A task whose
// only write is its canonical album map rows (as after an import, which
// writes none) is not submitted: those rows are written together, many
// tasks' to a write. So are the stamps of main artists with an MBID (their
// attrs, identifier and dataset claim, written once for all their albums),
// before the tasks. A task whose albums differ only in their track counts
// is not submitted either: the albums are recounted together, many tasks'
// to a write, after the tasks. Stale rows of the canonical album map go
// last.
//
// Thread safety: safe from any thread; the caller must not hold the
// store's writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/reconcile_resolver.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

struct MusicApplyOptions {
  // Whether a name is a known artist; empty when no dataset is ready, and
  // then a single main artist is never split.
  musicmeta::ArtistCheck knownArtist{};
  // Rows of components one task holds, about; a larger component is a
  // task of its own. A task that rewrites its tracks' edges holds the
  // writer lock some 0.7 ms a row with its commit and browse refresh.
  std::size_t taskRows = 20;
  // Tracks one split task takes apart at most.
  std::size_t splitsPerTask = 5;
  // Prepares of one run at most. A run whose last prepare was made stale by
  // another writer then fails with "music reconciliation deferred:
  // catalogue busy" (kErrMusicReconcileDeferred); one still repairing with
  // "music reconciliation still repairing after N prepares".
  int maxPrepares = 5;
  MusicResolveOptions resolve{};
  // Called before each task is submitted and before the markers are
  // computed, outside the writer lock (tests write or cancel there).
  std::function<void()> beforeTask{};
};

// The identity of a run deferred because the catalogue kept moving.
extern const base::Error kErrMusicReconcileDeferred;

// What a run did: the report of the projection it applied (the album
// source counters summed over its folder cycles, TracksMerged and
// AlbumArtistsRebuilt counted by the writes), how often it prepared, the
// tasks it submitted and the files moved to new tracks by its splits.
struct MusicApplyRun {
  MusicReconcileReport report{};
  // The projection report of the first prepare that resolved one.
  std::optional<MusicReconcileReport> preview{};
  // The source version the markers were written with; empty when the run
  // wrote none.
  std::string sourceVersion{};
  int64_t prepares = 0;
  // Prepares made again because another writer moved the music graph
  // revision under a task.
  int64_t moved = 0;
  int64_t tasks = 0;
  int64_t splitFiles = 0;
  // The error that ended the run; the tasks committed before it stay.
  base::Error err{};
};

// What a prepare found to write: the folder repairs and track splits it
// would make (when there are folder repairs, the later steps are not
// planned), the components of the projection, the tasks of them that
// would write something (a settled component is not submitted), the rows
// of the canonical album map written apart for the tasks that write
// nothing else, the albums of such tasks whose track count alone differs
// (recounted apart), the artist stamps written apart, and the stale rows of
// the canonical album map.
struct MusicApplyPlan {
  int64_t folderRepairs = 0;
  int64_t splits = 0;
  int64_t components = 0;
  int64_t tasks = 0;
  int64_t canonicalOnlyRows = 0;
  int64_t recountOnlyAlbums = 0;
  int64_t artistStamps = 0;
  int64_t staleCanonical = 0;
};

// One prepare of a run, written nowhere; errors as the run's prepare.
base::Result<MusicApplyPlan> planMusicLibraryReconciliation(const base::Context& ctx, Store& store,
                                                            const MusicApplyOptions& options = {});

// One run as above. Every task first checks the music graph revision: when
// it is not what the prepare read or the run's previous task left, the task
// writes nothing and the run prepares again. After the last task the
// derived-state markers are computed on a read snapshot and written with
// the revision in one more task (derived_reconcile.h). A projection that
// does not converge, or a track projection still structurally stale after
// the run ("music track projection remains structurally stale: N source
// units differ"), stores the source version it failed on instead. A store
// without a database does nothing. Errors: the context's once it ended
// before a task; every other error unchanged.
MusicApplyRun applyMusicLibraryReconciliation(const base::Context& ctx, Store& store,
                                              MetadataWriteBatcher* writes,
                                              const MusicApplyOptions& options = {});

}  // namespace orvane::graph
