// The music metadata finalisation: the work that only makes sense once a
// whole import pass has settled (the album main-artist backfill, the derived
// music reconciliation, track counts, version sets, album-to-track edges,
// the prunes of empty albums, artists and labels, artist collaborations, the
// genres onto the genre tree, and the enrichment of the music libraries). It runs when the music import is
// idle, at most once per change epoch; an invalidation cancels a running
// finalisation and a call during a run collapses into one re-run. While it
// runs the import workers close their analysis lanes.
//
// Everything it calls lives in other subsystems and is reached through
// MetadataFinalizeServices. A step hook that is empty answers
// kErrNotAvailable, so a run ends at that step with its log line; an empty
// busy check ends the run silently.
//
// Thread safety: every public call is safe from any thread. A run executes
// on the calling task, which is busy for its duration; metadataFinalizeMu_
// guards the flags, the epoch and the cancel function, and no hook is
// called while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "graph/browse/version_set_writes.h"
#include "graph/music/derived_reconcile.h"
#include "server/import/album_main_artists.h"
#include "server/maintenance/startup_maintenance.h"

namespace orvane::server::import {

// What the derived music reconciliation answers (Ran is true when it found
// a change and reconciled).
using MusicDerivedReconcileResult = graph::MusicDerivedReconcileResult;

// The counts of the music version-set reconciliation, over the computed
// sets.
using MusicVersionSetCounts = graph::VersionSetReconcileCounts;

// The idle reconciliation's result: ran is true once it got past the idle
// checks; the album main-artist backfill's count, the derived
// reconciliation's result and the version-set counts follow.
struct MusicIdleReconcileResult {
  bool ran = false;
  int64_t mainArtistsWritten = 0;
  MusicDerivedReconcileResult derived{};
  MusicVersionSetCounts versionSets{};
};

// The result with the error that ended it, if any.
struct [[nodiscard]] MusicIdleReconcile {
  MusicIdleReconcileResult result{};
  base::Error err{};
};

// What the finalisation calls outside itself. Hooks run on the calling task
// and must be safe from any thread.
struct MetadataFinalizeServices {
  bool hasCatalog = false;  // false: nothing ever runs
  // Whether the scan hub has a scan running or queued; empty: never.
  std::function<bool()> scanActive;
  // A metadata job runs or a pending one is due (MetadataQueueBusy).
  std::function<base::Result<bool>(const base::Context&)> metadataQueueBusy;
  // The queue table has a running job or a pending one that is due
  // (queueWorkDue).
  std::function<base::Result<bool>(const base::Context&, std::string_view table)> queueBusy;

  // --- the tidying steps; an empty one is not in this build and is skipped
  // as if it found nothing to do (the derived reconciliation then did not
  // run, nothing was restored, pruned or queued) ---
  // backfillMusicAlbumMainArtistsOnce (album_main_artists.h); empty: no
  // dataset, so it writes nothing and does not fail.
  std::function<MusicMainArtistBackfillOutcome(const base::Context&)>
      backfillMusicAlbumMainArtistsOnce;
  std::function<base::Result<MusicDerivedReconcileResult>(const base::Context&)>
      reconcileMusicLibraryDerived;
  std::function<base::Error(const base::Context&)> recomputeAlbumTrackCounts;
  std::function<base::Result<MusicVersionSetCounts>(const base::Context&)>
      reconcileMusicVersionSets;
  std::function<base::Result<maintenance::AlbumEdgeRepair>(const base::Context&)>
      repairMissingMusicAlbumTrackEdges;
  std::function<base::Result<maintenance::CollaborationMaterialization>(const base::Context&)>
      materializeMusicArtistCollaborations;
  // The three prunes without an age cut-off; `pruned` is what each removed.
  std::function<base::Result<maintenance::PruneCounts>(const base::Context&)>
      pruneTracklessMusicAlbumGhosts;
  std::function<base::Result<maintenance::PruneCounts>(const base::Context&)>
      pruneOrphanMusicArtists;
  std::function<base::Result<maintenance::PruneCounts>(const base::Context&)>
      pruneOrphanMusicLabels;
  // Puts the genres the import's tags made on the genre tree and gives
  // the genres without a description their editorial text; the genres
  // changed (it logs them).
  std::function<base::Result<int64_t>(const base::Context&)> normalizeMusicGenres;
  std::function<base::Result<std::vector<core::Library>>(const base::Context&)> listLibraries;
  // Queues the library's enrichment; reset false keeps earlier jobs.
  std::function<base::Result<int64_t>(const base::Context&, bool reset, const core::Library&)>
      enqueueLibraryEnrichment;
  // Empty: not called.
  std::function<void()> wakeImportWorkers;
  // Called once a run finished the epoch's finalisation (the catalogue's
  // music settled: the home rails and the station pool follow); empty: not
  // called. It must not wait for the finalisation.
  std::function<void()> settled;
};

class MetadataFinalizer {
 public:
  explicit MetadataFinalizer(MetadataFinalizeServices services);
  MetadataFinalizer(const MetadataFinalizer&) = delete;
  MetadataFinalizer& operator=(const MetadataFinalizer&) = delete;

  // Runs the finalisation on this task when modeId is "music", a catalogue
  // exists, no scan runs or waits, it is not done for this epoch and none
  // runs (a call during a run only asks for one more run). Returns when the
  // run and the re-runs it asked for are over.
  void finalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId);
  // Marks the finalisation stale (a new epoch); a running one is cancelled
  // and will run again when it ends. Never waits.
  void invalidateMetadataFinalization();
  // True while a finalisation runs.
  bool metadataFinalizationRunning();
  // The local or the online enrichment queue has a pending or running job.
  base::Result<bool> musicEnrichmentBusy(const base::Context& ctx);
  // The idle part of the reconciliation: nothing without a catalogue, while
  // a scan runs or waits, or while the metadata queue is busy (with the
  // check's error); otherwise the backfill, the derived reconciliation, the
  // track counts when it ran, and the version sets. The backfill's error
  // does not stop the later steps; a later step's error ends the run,
  // joined with the backfill's.
  MusicIdleReconcile reconcileMusicDerivedIfIdle(const base::Context& ctx);

 private:
  // One attempt from the idle check to the end; true when another run was
  // asked for during it and should follow.
  bool runFinalizationAttempt(const base::Context& ctx, std::string_view modeId);
  // The steps of one run on its own context.
  void runFinalizationSteps(const base::Context& runCtx, uint64_t epoch);
  // The end of every run: cancels its context, clears the running state and
  // answers whether to run again (pending and not finalised).
  bool finishMetadataFinalizationAttempt(const base::Context& ctx, const base::CancelFunc& cancel);
  bool scanActive();

  const MetadataFinalizeServices s_;

  std::mutex metadataFinalizeMu_;
  bool metadataFinalized_ = false;           // guarded by metadataFinalizeMu_
  bool metadataFinalizeRun_ = false;         // guarded by metadataFinalizeMu_
  bool metadataFinalizePending_ = false;     // guarded by metadataFinalizeMu_
  base::CancelFunc metadataFinalizeCancel_;  // guarded by metadataFinalizeMu_
  uint64_t metadataFinalizeEpoch_ = 0;       // guarded by metadataFinalizeMu_
};

}  // namespace orvane::server::import
