// Artist collaboration edges derived from shared credits: for every pair of
// artists that share works (a work's album or track artist and another
// artist credited on it, or two artists of one work), one directed
// "music.collaborated_with" edge from the work's artist to the other, with
// a short role ("Composer, Producer") and a confidence that grows with the
// number of shared works. The edges are asserted as claims of the source
// "music_credit_inferred" (evidence "shared_music_credit"), so claims of
// other sources on the same edge survive and the edge keeps its elected
// source and confidence.
//
// The pure helpers never fail. MaterializeMusicArtistCollaborations plans
// on one read snapshot and writes only the difference in bounded tasks of
// the repair environment's batcher; it is safe from any thread, and the
// caller must not hold the store's writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The meta key of the digest of the last written edge list.
inline constexpr std::string_view kMusicCollaborationDigestKey =
    "music_credit_collaboration_digest_v1";
// The claim source and evidence code of the inferred edges.
inline constexpr std::string_view kMusicCollaborationSource = "music_credit_inferred";
inline constexpr std::string_view kMusicCollaborationEvidence = "shared_music_credit";
// The relationship type of the edges.
inline constexpr std::string_view kMusicCollaborationType = "music.collaborated_with";

// One (primary, contributor) pair while candidates are collected: the sum
// of the shared-work counts of its credit rows, and per role name the sum
// of the counts of the rows that yielded that role.
struct MusicCollaborationCandidate {
  std::string from;  // the primary artist (the work's artist)
  std::string to;    // the contributor
  int64_t score = 0;
  std::map<std::string, int64_t> roleScores;
};

// The candidates keyed by musicCollaborationPairKey(from, to).
using MusicCollaborationCandidates = std::map<std::string, MusicCollaborationCandidate>;

// from, a zero byte, to.
std::string musicCollaborationPairKey(std::string_view from, std::string_view to);

// What the selection reads of an artist: its canonical name and the
// identity keys (musicmeta::IdentityKey) of that name and of its aliases,
// empty keys left out.
struct MusicCollaborationArtist {
  std::string name;
  std::set<std::string> keys;
};
using MusicCollaborationArtists = std::map<std::string, MusicCollaborationArtist>;

// One edge to write.
struct MusicCollaborationEdge {
  std::string from;
  std::string to;
  std::string role;  // one role name, or two joined by ", "
  double confidence = 0;

  bool operator==(const MusicCollaborationEdge&) const = default;
};

// What a run found and did. changed: write tasks ran and committed (the
// edges or the digest marker were brought up to date). pairs: distinct
// (primary, contributor) pairs with at least one recognised role. edges:
// the edges selected.
struct MusicCollaborationMaterialization {
  bool changed = false;
  int64_t pairs = 0;
  int64_t edges = 0;
};

// Whether the trimmed text is exactly one of the 20 lower-case instrument
// words ("bass", "guitar", "synthesizers", ...); case is not folded.
bool isMusicInstrumentRole(std::string_view text);

// The trimmed text with its first byte upper-cased (ASCII), the rest as it
// is: "guitar" gives "Guitar".
std::string titleMusicCreditRole(std::string_view text);

// The role names of one credit row, without repeats, in the order first
// met: "music.composed" gives "Composer" and "music.by" "Featured artist"
// whatever the role text; otherwise the trimmed, lower-cased role text is
// split at ",", ";" and "/", each part cut before its first "[", trimmed
// and classified by the first matching rule of the role vocabulary
// ("producer" gives "Producer", "guitar [electric]" gives "Guitar", "voice"
// gives "Vocals"); unknown parts give nothing.
std::vector<std::string> musicCollaborationRoles(std::string_view creditType,
                                                 std::string_view creditRole);

// The role text of a pair: its roles ordered by rank (composing, then
// production, then featured and vocals, then performing and instruments,
// then studio work), then score descending, then name; the first two
// joined by ", ". Empty for an empty map.
std::string bestMusicCollaborationRole(const std::map<std::string, int64_t>& roleScores);

// The edges of the candidates: pairs whose two artists both have identity
// keys and share one are dropped (one artist under two entities); the rest
// are taken by score descending, then primary name, contributor name and
// contributor id ascending, at most 12 per primary and 80 per contributor,
// each with its best role and the confidence 0.68 + 0.02 * min(score, 12).
// Sorted by from, to, role. An artist missing from artists reads as one
// with an empty name and no keys.
std::vector<MusicCollaborationEdge> selectMusicCollaborationEdges(
    const MusicCollaborationCandidates& candidates, const MusicCollaborationArtists& artists);

// SHA-256 over one line per edge (from, NUL, to, NUL, role, line feed), as
// 64 lower-case hexadecimal characters; the confidence is not covered.
std::string musicCollaborationDigest(const std::vector<MusicCollaborationEdge>& edges);

// Reads the candidates of the shared credits through db in one grouped
// query, and the artist ids they name.
struct MusicCollaborationCandidateRead {
  MusicCollaborationCandidates candidates;
  std::set<std::string> artists;
};
base::Result<MusicCollaborationCandidateRead> loadMusicCollaborationCandidates(
    const base::Context& ctx, base::sqlite::Executor& db);

// The name and identity keys of each "music.artist" entity in ids, read
// through db (one pass over the artists). Aliases that are not a JSON array
// of texts contribute nothing.
base::Result<MusicCollaborationArtists> loadMusicArtistIdentities(const base::Context& ctx,
                                                                  base::sqlite::Executor& db,
                                                                  const std::set<std::string>& ids);

// In the caller's write transaction, for the relationships with these ids:
// deletes their inferred collaboration claims, gives every
// "music.collaborated_with" edge among them whose source is still
// "music_credit_inferred" the source and confidence of its best electable
// claim left, and deletes those left without one. Edges of other sources
// and edges that another source also claims stay. Database errors
// unchanged.
base::Error clearMusicCreditCollaborationClaimsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                  const std::vector<std::string>& relationshipIds);

// Derives the collaboration edges on a read snapshot (skip marker
// "collaborations": a call while nothing changed since a clean plan returns
// at once, without a writer-lock take). When the digest marker equals the
// new edges' digest and the number of inferred claims equals the number of
// edges, nothing is written. Otherwise only the difference is written, in
// bounded tasks: the inferred claims of edges no longer selected are
// cleared, and every selected edge without its claim (or with another
// confidence) is asserted; the digest marker is stored in the last task.
// Edges whose artists are gone when their task runs are skipped. A store
// without a database gives zeros. Errors: the snapshot's and the tasks'
// (tasks committed before a failing one stay; the marker is then not
// stored and the next call writes what is left).
base::Result<MusicCollaborationMaterialization> MaterializeMusicArtistCollaborations(
    const base::Context& ctx, const MusicRepairEnv& env);

}  // namespace orvane::graph
