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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_apply.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// The revision at which the markers (or the failure) were last proved to
// hold, and the source version of the last failed run.
inline constexpr std::string_view kMusicDerivedRevisionKey = "music_derived_revision";
inline constexpr std::string_view kMusicDerivedFailedSourceKey = "music_derived_failed_source";

// The music graph revision read through db.
base::Result<int64_t> musicGraphRevisionTx(const base::Context& ctx, base::sqlite::Executor& db);

// The markers as stored; empty texts and no revision when absent.
struct MusicDerivedMarkers {
  std::string source, projection, failedSource;
  std::optional<int64_t> revision;
};
base::Result<MusicDerivedMarkers> readMusicDerivedMarkersTx(const base::Context& ctx,
                                                            base::sqlite::Executor& db);

// Stores the revision the markers were proved at, and the failed source
// version (empty: none, the key is deleted).
base::Error storeMusicDerivedRevisionTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                        int64_t revision, std::string_view failedSource);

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
