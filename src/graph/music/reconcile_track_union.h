// Which music track entities are one track: a union-find over track ids
// built from the reconciliation rows and an album partition. Tracks join
// when they share a slot and title within one album, a strong identity
// signal (MusicBrainz release track or recording, AcoustID, content hash,
// file size) or a near-equal duration within one album edition or one
// album context, or a file content hash anywhere. Every join but the
// content-hash one passes a guard that refuses to combine contradictory
// evidence (two recordings, two AcoustIDs, one file under two roles, or
// durations too far apart).
//
// Pure in-memory computation over rows the caller owns; nothing here
// touches the database, fails or keeps state between calls. The album
// union-find is only read (its paths may be compressed). Every group is
// walked in byte order of its key and every join made in byte order of the
// track ids, so results are the same whatever order the rows come in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// Which signals take part in a run, and the duration window in
// milliseconds; a negative tolerance switches duration matching and the
// pairing of album copies off.
struct MusicTrackSignals {
  bool releaseTrack = true;
  bool recording = true;
  bool acoustId = true;
  bool contentHash = true;
  bool fileSize = true;
  int64_t toleranceMs = 250;
};

// The strong configuration: all five signals, a window of 250 ms.
inline constexpr MusicTrackSignals kMusicStrongTrackSignals{};

// The keys of every row that the track union-finds and counts need
// (text, lookup and context keys, signal values, claim sets, ranked in
// byte order), computed once and shared by every run of one resolve. It
// views the rows' texts: the rows must outlive it, unchanged.
class MusicTrackUnionKeys {
 public:
  explicit MusicTrackUnionKeys(const std::vector<MusicReconcileTrack>& rows);
  // The keys view the rows' texts: rows that end with the statement are refused.
  explicit MusicTrackUnionKeys(std::vector<MusicReconcileTrack>&&) = delete;
  ~MusicTrackUnionKeys();
  MusicTrackUnionKeys(MusicTrackUnionKeys&&) noexcept;
  MusicTrackUnionKeys& operator=(MusicTrackUnionKeys&&) noexcept;
  MusicTrackUnionKeys(const MusicTrackUnionKeys&) = delete;
  MusicTrackUnionKeys& operator=(const MusicTrackUnionKeys&) = delete;

  struct Impl;  // the prepared state, behind an interface
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The track union-find of rows over the album partition with the given
// signals. Every non-empty track id of the rows is a member.
StringUnionFind musicTrackUnionFindWithSignals(const MusicTrackUnionKeys& keys,
                                               StringUnionFind& albumUF,
                                               const MusicTrackSignals& signals);
StringUnionFind musicTrackUnionFindWithSignals(const std::vector<MusicReconcileTrack>& rows,
                                               StringUnionFind& albumUF,
                                               const MusicTrackSignals& signals);

// The merge count of that union-find, and of the strong configuration.
int64_t musicTrackUnionCountWithSignals(const std::vector<MusicReconcileTrack>& rows,
                                        StringUnionFind& albumUF, const MusicTrackSignals& signals);
int64_t musicStrongTrackUnionCount(const std::vector<MusicReconcileTrack>& rows,
                                   StringUnionFind& albumUF);

// Joins track components of a union-find only when their merged evidence
// stays compatible: at most one recording and one AcoustID (from the rows'
// claim sets), no file linked under two roles, and, when durations are
// known, the longest minus the shortest within the tolerance. Evidence is
// kept per current root, so a join costs one merge of two records. The
// union-find and the rows must outlive the guard; the rows' tracks are
// added to the union-find as members. A track outside the rows, or added
// to the union-find by the caller meanwhile, joins without evidence.
class MusicTrackUnionGuard {
 public:
  MusicTrackUnionGuard(StringUnionFind& uf, const std::vector<MusicReconcileTrack>& rows);
  ~MusicTrackUnionGuard();
  MusicTrackUnionGuard(const MusicTrackUnionGuard&) = delete;
  MusicTrackUnionGuard& operator=(const MusicTrackUnionGuard&) = delete;

  // True when a and b are one component now: already, or joined because
  // their evidence agrees at the tolerance; false (nothing changed) when
  // refused or when either id is empty.
  bool unite(std::string_view a, std::string_view b, int64_t toleranceMs);

  struct Impl;  // the state, behind an interface

 private:
  friend void unionEquivalentMusicAlbumCopyTracks(MusicTrackUnionGuard& guard, int64_t toleranceMs);
  std::unique_ptr<Impl> impl_;
};

// Joins through the guard, at a tolerance of 0 or more, the tracks of
// equivalent album copies among the guard's rows: album entities of one
// album context, each with at least four disc-and-track slots, whose
// shared slots agree (same track context key, compatible evidence) and
// cover at least four slots and 90 per cent of each album's slots.
void unionEquivalentMusicAlbumCopyTracks(MusicTrackUnionGuard& guard, int64_t toleranceMs);

// The converged track partition: the strong union-find over the first
// album partition, joined through its guard with the groups that the
// identity signals (no file size, no durations) give over the second.
StringUnionFind musicConvergedTrackUnionFind(const std::vector<MusicReconcileTrack>& rows,
                                             StringUnionFind& firstAlbumUF,
                                             StringUnionFind& secondAlbumUF);
// The same from the keys and the strong union-find over the first
// partition already built (musicTrackUnionFindWithSignals with
// kMusicStrongTrackSignals), which becomes the result.
StringUnionFind musicConvergedTrackUnionFind(const MusicTrackUnionKeys& keys,
                                             StringUnionFind strongUF,
                                             StringUnionFind& secondAlbumUF);

// The slot merges inside album components: rows grouped by album root, the
// disc as stored, the track number and the lookup key of the title; each
// group that passes musicBaseTrackGroupCompatible adds its distinct track
// ids minus one.
int64_t musicTrackUnionCount(const std::vector<MusicReconcileTrack>& rows,
                             StringUnionFind& albumUF);
int64_t musicTrackUnionCount(const MusicTrackUnionKeys& keys, StringUnionFind& albumUF);

// The per-signal track counters of the reconciliation report. Each is the
// merge count of a cumulative signal set minus the previous one (the first
// against the existing album track merges), or of a duration window
// against the five signals without window; a negative difference is 0.
struct MusicTrackMergeCounters {
  int64_t releaseTrackMerges = 0;
  int64_t recordingTrackMerges = 0;
  int64_t acoustIdTrackMerges = 0;
  int64_t contentHashTrackMerges = 0;
  int64_t fileSizeTrackMerges = 0;
  int64_t durationTrackMerges = 0;
  int64_t durationExactTrackMerges = 0;
  int64_t duration100TrackMerges = 0;
  int64_t duration250TrackMerges = 0;
  int64_t duration500TrackMerges = 0;
  int64_t duration1000TrackMerges = 0;
  // Not a difference: the merge count of the strong configuration itself
  // (all five signals, 250 ms), the base other counts are measured from.
  int64_t strongMerges = 0;
  bool operator==(const MusicTrackMergeCounters&) const = default;
};

// The eleven counters and the strong count over the album partition (the
// release-and-folder one), with existingAlbumTrackMerges the slot merges of
// the partition as loaded: ten union-find runs over keys computed once.
MusicTrackMergeCounters strongTrackMergeCounters(const std::vector<MusicReconcileTrack>& rows,
                                                 StringUnionFind& albumUF,
                                                 int64_t existingAlbumTrackMerges);
// The same from the keys and the strong union-find over albumUF already
// built, which stands for the 250 ms run (nine runs left); strongUF is only
// read (its paths may be compressed).
MusicTrackMergeCounters strongTrackMergeCounters(const MusicTrackUnionKeys& keys,
                                                 StringUnionFind& albumUF,
                                                 int64_t existingAlbumTrackMerges,
                                                 StringUnionFind& strongUF);

// Members minus groups of a union-find.
int64_t stringUnionFindMergeCount(StringUnionFind& uf);

// Group tests over a list of rows.
// Two or more distinct non-empty text keys of the rows' artists.
bool musicTrackArtistConflict(const std::vector<MusicReconcileTrack>& rows);
// The rows' recordings, AcoustIDs, file roles and durations together are
// compatible at a window of 1000 ms.
bool musicTrackEvidenceCompatible(const std::vector<MusicReconcileTrack>& rows);
// No artist conflict and compatible evidence.
bool musicBaseTrackGroupCompatible(const std::vector<MusicReconcileTrack>& rows);
// One trimmed non-empty file id with two or more distinct trimmed roles.
bool musicTrackFileRoleConflict(const std::vector<MusicReconcileTrack>& rows);
// The distinct non-empty track ids of the rows in byte order.
std::vector<std::string> sortedMusicTrackIDs(const std::vector<MusicReconcileTrack>& rows);

}  // namespace orvane::graph
