// Recording identities by acoustic fingerprint: music tracks whose audio
// gave the same Chromaprint fingerprint over the same length (rounded to
// whole seconds, halves away from zero) are one recording, so when the
// catalogue knows exactly one MusicBrainz recording identifier among them
// the others take it without any online lookup. Also the preparation that
// re-queues the analysis jobs of unidentified tracks without a fingerprint,
// and the read of a file's fingerprinted tracks that follows such a job.
//
// A fingerprint group whose length is under 30 s, or one of whose tracks
// measured an "rms" below 0.001, is never propagated: silent and very short
// audio gives the same fingerprint to unrelated recordings.
//
// Propagation only adds identifiers ("musicbrainz.recording", with the
// recording's MusicBrainz page and an "external_ids" identity claim of
// confidence 1), and only to tracks that have neither a recording nor a
// release-track identifier; it never replaces or removes one, so both
// passes can be repeated safely.
//
// Thread safety: safe from any thread. The whole-catalogue pass and the
// backfill preparation must be called without the store's writer lock; the
// ...Tx form runs in the caller's write transaction and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

class Store;

// Identifiers one task of the whole-catalogue pass writes at most.
inline constexpr std::size_t kFingerprintIdentityTaskSize = 100;
// Fingerprint groups shorter than this (in rounded seconds) are skipped.
inline constexpr int64_t kFingerprintIdentityMinSeconds = 30;
// A track whose "rms" observation is below this is silent.
inline constexpr double kFingerprintIdentitySilentRMS = 0.001;
// The analysis reason of the fingerprint backfill.
inline constexpr std::string_view kIdentityFingerprintBackfillReason =
    "identity_fingerprint_backfill";

// The duration's group second: rounded, halves away from zero.
int64_t fingerprintGroupSeconds(double durationSec);

struct MusicFingerprintPropagation {
  std::vector<std::string> identifiedTracks{};  // given an identifier, ascending
  int64_t skippedGroups = 0;  // groups with an unidentified track left alone
};

// The whole-catalogue pass. Plans on one read snapshot without a lock:
// every music track with a non-blank "chromaprint" observation, its group
// (the trimmed text and the rounded "chromaprint_duration_sec", 0 without
// one), the groups' recording identifiers and the tracks without a
// recording or release-track identifier. A group with an unidentified
// track and exactly one distinct recording identifier gives it to each of
// those tracks; a group with several, a short one or a silent one is
// counted once in skippedGroups. Then writes in tasks of env.writes of at
// most kFingerprintIdentityTaskSize identifiers, in track order, each task
// re-reading whether its track is still unidentified. Nothing, without a
// lock, for a store without its writer pool. Errors: the context's (tested
// before each task), the database's and the batcher's, unchanged; tasks
// committed before a failure stay.
base::Result<MusicFingerprintPropagation> PropagateKnownMusicRecordingIdentitiesByFingerprint(
    const base::Context& ctx, const MusicRepairEnv& env);

// The per-track form on tx, the caller's write transaction (an enrichment
// unit's): the track (trimmed) has just been given recordingId (trimmed of
// white space and NUL). Nothing when either is blank, the track has no
// fingerprint, its fingerprint length is not positive, its group is short
// or silent, or another track of its group carries a different recording
// identifier. Otherwise gives the identifier to every other music track of
// the group without a recording or release-track identifier and answers
// them in ascending order. The context is tested before each write.
base::Result<std::vector<std::string>> propagateMusicRecordingIdentityForTrackFingerprintTx(
    const base::Context& ctx, base::sqlite::Tx& tx, std::string_view trackId,
    std::string_view recordingId);

// The per-track form's query of the other music tracks (?2) whose
// fingerprint begins as ?1 does; it seeks idx_obs_chromaprint_head.
std::string_view musicFingerprintHoldersSQL();
// The whole-catalogue pass's read of the fingerprinted tracks' rows; it
// reaches them through idx_obs_chromaprint_head and the subject index.
std::string_view musicFingerprintGroupsSQL();

// In one transaction under the writer lock: every analysis job that is not
// running, of a file (neither "missing" nor "error") linked to a music track
// without a "musicbrainz.recording", release-track or "deezer.track"
// identifier, without a non-blank "chromaprint" observation and without a
// "fingerprint_status" of "ok" or "error" (a pending job only when its track
// was analysed before: one never analysed fingerprints in its own run),
// becomes pending, attempts 0, no
// error and no lock, due at once (updated_at the epoch), with a priority of
// at least 1,000,000,000 and the request's reason
// kIdentityFingerprintBackfillReason. No job is created. Answers the jobs
// changed; 0 without a writer pool. All or nothing.
base::Result<int64_t> PrepareUnidentifiedMusicFingerprintBackfill(const base::Context& ctx,
                                                                  Store& store);

// The music tracks linked to the file (Store TrackEntityIDsForFile order)
// that have a fingerprint now (Evidence::TrackFingerprint). No lock.
base::Result<std::vector<std::string>> FingerprintedTrackEntityIDs(const base::Context& ctx,
                                                                   Store& store,
                                                                   std::string_view fileId);

}  // namespace orvane::graph
