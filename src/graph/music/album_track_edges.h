// The two repairs of music albums' "music.has_track" edges: restoring the
// edge wherever a live file's album source and its track link say that the
// album holds the track, and taking away the scan's edges that no album
// source supports when the track's albumId names another existing album.
//
// Each repair plans on one read snapshot (planMusicRepair) and writes in
// bounded tasks of env.writes, each task reading its rows again and passing
// over what changed since the plan. A plan that found nothing stores the
// repair's skip marker; while the catalogue is unchanged the next call
// returns at once, without a writer-lock take.
//
// Thread safety: the two repairs are safe from any thread; the caller must
// not hold the store's writer lock. The chunk functions run inside the
// caller's write transaction (under the writer lock) and neither lock,
// begin, commit nor roll back.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// What one repair did: the edges it restored (or removed) and the distinct
// albums those edges start at.
struct MusicAlbumTrackEdgeRepair {
  int64_t edges = 0;
  int64_t albums = 0;
};

// The skip-marker names of the two repairs.
inline constexpr std::string_view kMissingMusicAlbumTrackEdgesRepair = "missing-album-track-edges";
inline constexpr std::string_view kStaleMusicAlbumTrackEdgesRepair = "stale-album-track-edges";

// One edge to restore: the album and its track.
struct MusicAlbumTrackMembership {
  std::string albumId;
  std::string trackId;
  bool operator==(const MusicAlbumTrackMembership&) const = default;
};

// Adds the "music.has_track" edge from album to track wherever a file whose
// scan status is neither "missing" nor "error" has the album as its album
// source and is linked to the track, both entities have their music type,
// and no such edge exists with any role. The edge is asserted as a claim of
// source "scan", confidence 1, evidence code "album_source", with the
// track's position on its album as role (disc and track number from its
// attrs, musicRepairTrackPositionRole), so that tracks of two discs that
// share a number and a title keep edges of their own positions. Pairs are
// written in album-then-track order, at most kMissingAlbumTrackEdgesPerTask
// to a task. Errors: the store's and the claim writer's, unchanged; the
// tasks committed before an error stay.
base::Result<MusicAlbumTrackEdgeRepair> RepairMissingMusicAlbumTrackEdges(
    const base::Context& ctx, const MusicRepairEnv& env);

// Pairs one restoring task writes at most.
inline constexpr std::size_t kMissingAlbumTrackEdgesPerTask = 100;

// One chunk of the missing-edge repair on tx: for each pair, in order, that
// still satisfies the condition above, asserts its edge; answers the edges
// created and adds their albums to albums and their albums and tracks to
// marks (the batch refreshes their browse rows).
base::Result<int64_t> repairMissingMusicAlbumTrackEdgeChunkTx(
    const base::Context& ctx, base::sqlite::Tx& tx,
    std::span<const MusicAlbumTrackMembership> pairs, std::set<std::string>& albums,
    std::vector<std::string>& marks);

// The selections of "music.has_track" edges the stale repair takes the
// scan's evidence from. Each names a fixed condition of the repair's own.
enum class MusicStaleAlbumTrackEdgeSelection {
  // Edges from a "music.album" to a "music.track" that no pair of an album
  // source and a track link on one file supports, whose track's albumId is
  // a non-empty text other than the edge's album and the id of an existing
  // "music.album", and that carry scan evidence (a "scan" claim, or no
  // claim and source "scan").
  kUnsupportedForOtherAlbum,
};

// Takes the scan's evidence from the edges of the selection
// kUnsupportedForOtherAlbum (clearScanRelationshipClaimsTx): their "scan"
// claims go, and an edge is deleted only when no other claim is left, so an
// edge a user or another source also asserted stays with that claim
// elected. An edge of an album whose file source names the track is never
// touched, whatever the track's albumId says; nor is one whose track names
// no album, this album, or an album that does not exist. Answers the edges
// deleted; the albums are those of the edges that lost scan evidence.
// Edges are handled at most kStaleAlbumTrackEdgesPerTask to a task. Errors:
// the store's, unchanged; the tasks committed before an error stay.
base::Result<MusicAlbumTrackEdgeRepair> RepairStaleMusicAlbumTrackEdges(const base::Context& ctx,
                                                                        const MusicRepairEnv& env);

// Edges one stale-edge task handles at most.
inline constexpr std::size_t kStaleAlbumTrackEdgesPerTask = 200;

// One chunk of the stale-edge repair on tx: the edges among relationshipIds
// that are still in the selection lose their scan evidence as described
// above. Answers the edges deleted; adds the albums of the edges that lost
// scan evidence to albums and their albums and tracks to marks.
base::Result<int64_t> repairStaleMusicAlbumTrackEdgeChunkTx(
    const base::Context& ctx, base::sqlite::Tx& tx, MusicStaleAlbumTrackEdgeSelection selection,
    std::span<const std::string> relationshipIds, std::set<std::string>& albums,
    std::vector<std::string>& marks);

}  // namespace orvane::graph
