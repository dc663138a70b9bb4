// Taking over-merged music tracks apart: a per-file projection in which every
// file in every role starts as a track of its own, so that the track
// union-find regroups files from their evidence alone; and the split of a
// track entity whose files fall into several components of that projection
// into the part kept on the entity and new tracks for the parts that cannot
// be one recording with it.
//
// The plan reads a snapshot (a read-only transaction is enough); the apply
// runs in the caller's write transaction, taken under the store's writer
// lock. Nothing here locks, begins, commits or rolls back. Database errors
// are returned unchanged; the caller then rolls its transaction back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

// The source track key of a row: "file", NUL, the file id trimmed, NUL,
// "role", NUL, the link role trimmed. One key per file and role.
std::string musicSourceTrackID(const MusicReconcileTrack& row);

// The per-file projection: a copy of the rows whose trackId is each row's
// source key (every text owned by rows.storage of the copy), and the
// resolver's projection over that copy.
struct MusicSourceTrackProjection {
  MusicReconcileRows rows;
  MusicReconciliationProjection projection;
};

// Copies rows with their source keys as track ids and resolves the copy
// through tx (which is only read); the resolver's error unchanged.
base::Result<MusicSourceTrackProjection> resolveMusicSourceTrackProjectionTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows, const MusicResolveOptions& options = {});

// Durations of one recording lie at most this far apart.
inline constexpr int64_t kMusicTrackDurationToleranceMs = 1000;

// Whether two sources cannot be one recording: the same file under two
// roles, durations more than 1000 ms apart, different title or artist text
// keys, different disc-and-track positions, or claim sets of one identity
// kind (release track, recording, AcoustID) that share no value. A missing
// value on either side never conflicts.
bool musicTrackSourcesConflict(const MusicReconcileTrack& a, const MusicReconcileTrack& b);

// What the plan found for one track with two or more components: the track
// and, per source key of its rows, the root of its component in the
// per-file projection.
struct OvermergedTrackPlan {
  std::string trackId;
  std::vector<std::pair<std::string, std::string>> componentOfSource;  // sorted by source key
};

// One file link moved from an over-merged track to a new track.
struct OvermergedTrackSplit {
  std::string trackId;     // the entity taken apart
  std::string fileId;      // the moved link's file
  std::string newTrackId;  // the track it moved to
  std::string albumId;     // the row's album
  int64_t durationMs = 0;  // the row's duration

  bool operator==(const OvermergedTrackSplit&) const = default;
};

// {"trackId","fileId","newTrackId","albumId","durationMs"}.
void WriteJSON(base::JsonWriter& w, const OvermergedTrackSplit& split);

// Plans on a read snapshot: the tracks of rows whose rows fall into two or
// more components of source and that would really split (a component
// conflicts with the kept part), in ascending track id. Reads the database
// (the track's album) only for tracks with two or more components. A track
// with a row whose source key source does not hold is left alone.
base::Result<std::vector<OvermergedTrackPlan>> planOvermergedTrackSplitsTx(
    const base::Context& ctx, base::sqlite::Executor& snapshot,
    const std::vector<MusicReconcileTrack>& rows, const MusicSourceTrackProjection& source);

// Splits one planned track in the caller's write transaction. currentRows
// are the track's rows as re-read by the caller (rows of other tracks are
// ignored). When the entity is gone, or a current row's source key is not
// in the plan, nothing is done and no split answered (the next run plans
// again). Otherwise the kept part stays on the entity and every conflicting
// part moves to a new track, each rebuilt from its own files: names,
// attributes (patched over the stored ones), file links, album, artist,
// format, genre and composer edges and embedded-tag identity evidence. Only
// scan-owned "music." edges, embedded-tag identity claims and the external
// ids mirrored from them are cleared first; other edges and identifiers stay.
// The kept entity keeps its description; a new track starts with none. A
// new track whose file-based name another track holds keeps its provisional
// name ("repair:" and the id); the kept entity in that case gets back its
// former canonical name, or keeps the provisional one when a new track of
// the same split took that name. Each such fallback is logged, as is stored
// attribute text that is not a JSON object (read as {}). Answers one record per moved
// link; when there is any, appends a journal row (action "split") per new
// track and deletes the two derived-state meta keys.
base::Result<std::vector<OvermergedTrackSplit>> applyOvermergedTrackSplitTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const OvermergedTrackPlan& plan,
    const std::vector<MusicReconcileTrack>& currentRows);

// The whole repair over rows in one transaction: the plan on tx, then the
// apply of each planned track with its rows. The first error ends it.
base::Result<std::vector<OvermergedTrackSplit>> repairStructurallyOvermergedTracksProjectedTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicSourceTrackProjection& source);

// The entity's albumId attribute trimmed; empty when absent, when the
// attributes are not JSON or when there is no such entity.
base::Result<std::string> entityAlbumIDTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                          std::string_view entityId);

}  // namespace orvane::graph
