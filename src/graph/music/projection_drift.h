// How far the music catalogue has drifted from what the current evidence
// projects: the persisted track entities against the per-file projection
// of their source units, and the persisted canonical album map against the
// projection's album groups. Both only read.
//
// Everything runs on the caller's thread inside the caller's transaction
// (a read snapshot is enough) and takes no lock. Errors of loading,
// resolving and reading are returned unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

// The track verdict: the source units (one file in one link role) whose
// persisted track does not match the per-file projection.
struct MusicTrackProjectionDrift {
  bool Current = false;  // no unit mismatched
  int64_t MismatchedSourceUnits = 0;

  bool operator==(const MusicTrackProjectionDrift&) const = default;
};

// The album verdict: the projection's album groups against the persisted
// canonical album map.
struct MusicAlbumProjectionDrift {
  // No active album's persisted group differs from its projected one, and
  // there are as many persisted groups as projected ones.
  bool Current = false;
  int64_t ProjectedAlbums = 0;         // album groups of the projection, singles included
  int64_t MismatchedSourceAlbums = 0;  // active albums whose two groups differ

  bool operator==(const MusicAlbumProjectionDrift&) const = default;
};

// The partition signature of a set of texts: for each distinct text, in
// byte order, its length in bytes in decimal, ":" and the text. Repeats
// count once; no text gives "".
std::string musicTrackPartitionSignature(std::vector<std::string_view> texts);

// The track drift of the library: loads the rows through tx, then as
// musicTrackProjectionDriftOf.
base::Result<MusicTrackProjectionDrift> ReadMusicTrackProjectionDrift(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicResolveOptions& options = {});

// The track drift of rows already loaded (as loadMusicReconcileTracksTx
// gives them): resolves their per-file projection through tx and marks a
// source unit mismatched when it is linked to more than one track entity;
// when its projected group's units lie in track entities whose persisted
// signatures (the partition signature of each entity's units) are not all
// one; or when it shares a track entity with a unit of another projected
// group whose source conflicts with its own (musicTrackSourcesConflict). A
// track entity holding units the projection keeps apart without a conflict
// between them is no drift. The conflict test counts, rule by rule, the
// rows of other groups that a row disagrees with, at about n log n in the
// rows of an entity instead of one comparison per pair (claim sets: times
// the subsets of a set's values, up to 8 values).
base::Result<MusicTrackProjectionDrift> musicTrackProjectionDriftOf(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows, const MusicResolveOptions& options = {});

// The album drift of the library: loads and resolves the full projection,
// takes its album groups over the active albums, and compares each active
// album's projected group with its persisted one: the active albums that
// entity_canonical_map (kind "music.album") maps to the same canonical
// album, an album without a row or without a canonical album standing for
// itself. A group is compared by its members in byte order joined by the
// unit separator (character 31).
base::Result<MusicAlbumProjectionDrift> ReadMusicAlbumProjectionDrift(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicResolveOptions& options = {});

}  // namespace orvane::graph
