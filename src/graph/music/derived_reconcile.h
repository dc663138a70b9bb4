// The music reconciliation at idle: the check that skips it when nothing it
// reads changed, and the run when something did.
//
// The check reads the music graph revision (music_graph_revision, moved by
// every write to what the reconciliation reads or writes) and the markers
// of the last run on one read snapshot. When the revision is the one the
// markers were last proved at, the markers hold and nothing is hashed.
// Otherwise the digests are computed on the snapshot: equal ones store the
// revision (one write) and skip; different ones, missing markers or markers
// of another generation run the reconciliation (reconcile_apply.h), which
// writes the markers at its end.
//
// A run that fails because the projection does not converge, or because the
// track projection stays structurally stale after it, stores the source
// version it failed on: the check then skips until the source digest
// differs, so the failure is reported once.
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/reconcile_apply.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// What the idle reconciliation answers: whether a reconciliation ran and
// wrote its markers, the source version the catalogue holds after it (empty
// when the check skipped a catalogue of another generation without reading
// it), the projection report of its first prepare and the report of its
// writes.
struct MusicDerivedReconcileResult {
  bool Ran = false;
  std::string SourceVersion;
  MusicReconcileReport Preview{};
  MusicReconcileReport Applied{};
};

// The check and, when needed, the run as tasks of writes (a null writes
// runs each task in its own exclusive write transaction). A store without a
// database answers an empty result. Errors: the run's (the tasks committed
// before it stay), "music reconciliation deferred: catalogue busy"
// (kErrMusicReconcileDeferred) when the catalogue kept moving under five
// prepares, and every read's unchanged.
base::Result<MusicDerivedReconcileResult> reconcileMusicLibraryDerived(
    const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
    const MusicApplyOptions& options = {});

}  // namespace orvane::graph
