// The read-only core of the music reconciliation: the resolver that runs
// the album and track unions over the loaded rows in a fixed order, repeats
// the album union passes until they stop merging, and counts what every
// step merged; and the preview that only returns those counts.
//
// Everything runs on the caller's thread inside the caller's transaction,
// which is only read (identity claims through the rows, artwork through
// the queries of the artwork pass). A projection lives in memory only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// What a reconciliation would merge (a preview) or merged (an apply). The
// album merges of a partition are its albums minus its groups; the track
// merges of a track union-find the same over track ids. Every per-signal
// counter (ReleaseTrackMerges to Duration1000TrackMerges) is measured over
// the release-and-folder partition: the albums after the union by release
// and the union by folder.
struct MusicReconcileReport {
  // Files whose album source the folder repair moved, and the distinct
  // previous albums of the moved files, per repair cycle summed; 0 in a
  // preview.
  int64_t AlbumSourceFilesReassigned = 0;
  int64_t AlbumSourceAlbumsRepaired = 0;
  // Album merges of the final album partition.
  int64_t AlbumsMerged = 0;
  // ReleaseAlbumMerges plus ReleaseGroupAlbumMerges.
  int64_t IdentityAlbumMerges = 0;
  int64_t ReleaseAlbumMerges = 0;
  int64_t ReleaseGroupAlbumMerges = 0;
  int64_t FolderAlbumMerges = 0;
  // Added by the union passes, summed over every pass.
  int64_t TracklistAlbumMerges = 0;
  int64_t TitleTracklistAlbumMerges = 0;
  int64_t ArtworkAlbumMerges = 0;
  // Track merges of the converged track union-find.
  int64_t TracksMerged = 0;
  // Slot merges inside album components with every album alone.
  int64_t ExistingAlbumTrackMerges = 0;
  // Slot merges added by the release union, then by the folder union.
  int64_t IdentityTrackMerges = 0;
  int64_t FolderTrackMerges = 0;
  // TracksMerged minus ExistingAlbumTrackMerges, at least 0.
  int64_t StrongCrossTrackMerges = 0;
  // TracksMerged minus the strong count (all five signals, 250 ms window),
  // at least 0.
  int64_t CanonicalIdentityTrackMerges = 0;
  // The cumulative signal counters and the duration window counters.
  int64_t ReleaseTrackMerges = 0;
  int64_t RecordingTrackMerges = 0;
  int64_t AcoustIDTrackMerges = 0;
  int64_t ContentHashTrackMerges = 0;
  int64_t FileSizeTrackMerges = 0;
  int64_t DurationTrackMerges = 0;
  int64_t DurationExactTrackMerges = 0;
  int64_t Duration100TrackMerges = 0;
  int64_t Duration250TrackMerges = 0;
  int64_t Duration500TrackMerges = 0;
  int64_t Duration1000TrackMerges = 0;
  // Projected albums: active albums minus AlbumsMerged.
  int64_t AlbumArtistsRebuilt = 0;
  // Projected artists that are the artist of a projected album, and all
  // projected artists, compilation track artists included.
  int64_t ArtistsAfter = 0;
  int64_t ArtistsWithCompilations = 0;
  // The union passes that ran, 1 or more.
  int64_t ProjectionPasses = 0;

  bool operator==(const MusicReconcileReport&) const = default;
};

// The report as one JSON object, each member named like its field, in the
// fields' order.
void WriteJSON(base::JsonWriter& w, const MusicReconcileReport& report);

// What the resolver returns.
struct MusicReconciliationProjection {
  MusicReconcileReport report{};
  // The album ids of the rows, sorted and distinct.
  std::vector<std::string> activeAlbums{};
  // The album union-find after every union (members: the active albums).
  StringUnionFind canonicalAlbumUF{};
  // The converged union-find over the rows' track ids.
  StringUnionFind trackUF{};
  // The album ids taken as compilations, sorted and distinct.
  std::vector<std::string> compilationAlbums{};
};

// The identity of the pass cap's failure (Is() through its message).
extern const base::Error kErrMusicReconcileNotConverged;

// The album union passes run at most maxPasses times. The default is the
// production cap; tests lower it.
struct MusicResolveOptions {
  int maxPasses = 16;
};

// Resolves the projection of rows (as loadMusicReconcileTracksTx gives
// them): the release union, the folder union, the compilation marks, the
// release-group union on a copy of the partition, then the union passes by
// projected tracks, by title and tracklist and by artwork until a pass
// merges nothing, then the converged track union-find and the report.
// Reads artwork through tx and writes nothing. The artwork query's error is
// returned unchanged; a pass cap reached while still merging fails with
// "music reconciliation did not converge after N projection passes" and no
// projection.
base::Result<MusicReconciliationProjection> resolveMusicReconciliationProjectionTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows, const MusicResolveOptions& options = {});

// Loads the rows through tx, resolves them and returns the report; errors
// of either step unchanged.
base::Result<MusicReconcileReport> previewMusicLibraryReconciliationTx(const base::Context& ctx,
                                                                       base::sqlite::Executor& tx);

}  // namespace orvane::graph
