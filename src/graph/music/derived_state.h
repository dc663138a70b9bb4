// The derived state of the music reconciliation: two markers in the meta
// table that remember digests of what the last successful reconciliation
// read (its sources: files, tags, album sources, claims, artwork,
// durations) and wrote (its projection: the album map and the scan-owned
// track, album and artist edges), so that a later run can tell whether
// anything changed since, and whether the persisted tracks still match the
// per-file projection.
//
// A digest is SHA-256 over a stream of values, each written as its length
// in bytes (unsigned 64-bit, big-endian) and its bytes: the digest's name,
// then per named query its name and, per result row in the query's order,
// "row" and every column as text. Rows are streamed into the digest, never
// collected.
//
// Everything runs on the caller's thread inside the caller's transaction
// and takes no lock; only the writes (persist, store) need a write
// transaction, which the caller holds under the store's writer lock.
// Database errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/projection_drift.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

// The meta keys of the two markers and the prefixes of their values; a
// value is its prefix and the digest's 64 lower-case hexadecimal digits.
inline constexpr std::string_view kMusicDerivedSourceKey = "music_derived_reconciliation_state";
inline constexpr std::string_view kMusicDerivedProjectionKey = "music_derived_projection_state";
inline constexpr std::string_view kMusicDerivedSourcePrefix = "8:source-9:";
inline constexpr std::string_view kMusicDerivedProjectionPrefix = "projection-4:";

// The names that open each digest's stream.
inline constexpr std::string_view kMusicSourceDigestName = "music-reconciliation-source-9";
inline constexpr std::string_view kMusicProjectionDigestName = "music-reconciliation-projection-4";

// What the markers hold against what the catalogue gives now.
struct MusicDerivedReconciliationState {
  std::string PersistedSourceVersion;  // empty without a marker
  std::string CurrentSourceVersion;
  std::string PersistedProjectionVersion;  // empty without a marker
  std::string CurrentProjectionVersion;
  bool InputsCurrent = false;           // the source marker holds the current version
  bool ProjectionCurrent = false;       // the projection marker holds the current version
  bool TrackProjectionCurrent = false;  // no track source unit drifted
  int64_t MismatchedTrackSourceUnits = 0;
  bool Current = false;  // exactly when the three flags above are all true

  bool operator==(const MusicDerivedReconciliationState&) const = default;
};

// Computes the current versions and the track drift, then reads the
// source marker (none: the flags stay false) and the projection marker
// (none: ProjectionCurrent and Current stay false).
base::Result<MusicDerivedReconciliationState> ReadMusicDerivedReconciliationState(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicResolveOptions& options = {});

// Whether the source marker was written by this generation of the
// reconciliation: false without one, else whether its value begins with
// kMusicDerivedSourcePrefix.
base::Result<bool> musicDerivedReconciliationGenerationCurrentTx(const base::Context& ctx,
                                                                 base::sqlite::Executor& tx);

// "music track projection remains structurally stale: N source units
// differ".
base::Error musicTrackProjectionStaleError(int64_t mismatchedUnits);

// In the caller's write transaction: fails with "music track projection
// remains structurally stale: N source units differ" while the track
// drift is not current; else computes both versions, upserts both markers
// and answers the source version.
base::Result<std::string> persistMusicDerivedReconciliationStateTx(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicResolveOptions& options = {});

// The digests as 64 lower-case hexadecimal digits.
base::Result<std::string> musicReconciliationSourceHashTx(const base::Context& ctx,
                                                          base::sqlite::Executor& tx);
base::Result<std::string> musicReconciliationProjectionHashTx(const base::Context& ctx,
                                                              base::sqlite::Executor& tx);

// Writes one value into digest: its length as an unsigned 64-bit
// big-endian integer, then its bytes.
void writeMusicReconciliationHashValue(base::Sha256Hasher& digest, std::string_view bytes);

// Feeds one named query into digest: the name as a value, then for each
// row "row" and every column read as text. The query's error unchanged.
base::Error hashMusicReconciliationRows(const base::Context& ctx, base::sqlite::Executor& tx,
                                        base::Sha256Hasher& digest, std::string_view name,
                                        std::string_view query);

// Both versions (prefix and digest) and the track drift, computed on one
// snapshot, to be written later in another transaction.
struct MusicDerivedVersions {
  std::string source;
  std::string projection;
  MusicTrackProjectionDrift drift;

  bool operator==(const MusicDerivedVersions&) const = default;
};

base::Result<MusicDerivedVersions> computeMusicDerivedVersionsTx(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicResolveOptions& options = {});

// Upserts both markers with versions' source and projection, in the
// caller's write transaction; the drift is not looked at.
base::Error storeMusicDerivedVersionsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                        const MusicDerivedVersions& versions);

// The source version alone: the prefix and the source digest.
base::Result<std::string> musicDerivedSourceVersionTx(const base::Context& ctx,
                                                      base::sqlite::Executor& tx);

// Beside the markers: the music graph revision at which they (or a failed
// run) were last proved to hold, and the source version of the last failed
// run.
inline constexpr std::string_view kMusicDerivedRevisionKey = "music_derived_revision";
inline constexpr std::string_view kMusicDerivedFailedSourceKey = "music_derived_failed_source";

// The music graph revision read through db.
base::Result<int64_t> musicGraphRevisionTx(const base::Context& ctx, base::sqlite::Executor& db);

// The markers and the two keys beside them as stored, in one query; empty
// texts and no revision when absent.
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

}  // namespace orvane::graph
