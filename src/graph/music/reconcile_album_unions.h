// The first album unions of the music reconciliation and the numbers that
// go with them: albums joined by their only MusicBrainz release (or release
// group), albums joined by folder and album title under a guard that never
// lets one album hold two releases, two release groups or two album
// artists, the number of album merges of a partition, and the strength that
// orders the members of a merged album.
//
// Everything works on the loaded rows and an album union-find whose members
// are album entity ids; only the strength reads the catalogue, through the
// caller's transaction. Results never depend on the order of the rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// The kind of album identity an identity union joins by: the
// "musicbrainz.release" or the "musicbrainz.release_group" claims.
enum class MusicAlbumIdentity { kRelease, kReleaseGroup };

// Joins, directly in albums, the albums whose rows name exactly one
// distinct identifier of the kind (the rows' single value and list,
// trimmed); albums naming two or more take no part. Albums sharing an
// identifier become one group. Every album id of the rows is made a member.
void unionMusicAlbumsByIdentity(const std::vector<MusicReconcileTrack>& rows,
                                MusicAlbumIdentity kind, StringUnionFind& albums);

// What one album component is known to be: its rows' release ids, release
// group ids and album-artist identity keys, each sorted and distinct. Only
// the two smallest values of a kind are kept, which is all a merge decision
// needs: a kind with two values can never be merged away.
struct MusicAlbumComponentEvidence {
  std::vector<std::string> releaseIds{};
  std::vector<std::string> releaseGroupIds{};
  std::vector<std::string> albumArtists{};

  // At most one value of each kind.
  bool compatible() const;
};

// Joins album components only when the merged component stays compatible.
// The guard keeps the evidence of the components of albums, keyed by their
// current roots; albums must outlive the guard and must not be joined by
// anyone else while it is used.
class MusicAlbumUnionGuard {
 public:
  using Index = StringUnionFind::Index;

  // The evidence of every current component, from every row with an album.
  MusicAlbumUnionGuard(StringUnionFind& albums, const std::vector<MusicReconcileTrack>& rows);

  // Joins the components of all the listed albums (empty ids ignored) when
  // their merged evidence is compatible. True when joined or when they form
  // fewer than two components; false, with nothing changed, when refused.
  bool unite(const std::vector<std::string_view>& albumIds);
  // The same over member numbers of the album union-find.
  bool uniteMembers(std::vector<Index> members);

  // The evidence of the album's component; empty for an unknown album.
  MusicAlbumComponentEvidence evidenceOf(std::string_view albumId);

 private:
  MusicAlbumComponentEvidence& slot(Index member);

  StringUnionFind& albums_;
  std::vector<MusicAlbumComponentEvidence> evidence_;  // by member number, roots only
};

// Joins albums that share a folder (the cleaned parent directory of the
// row's path) and an album title lookup key, under a fresh guard over the
// current state of albums. Groups are visited folder by folder, each in
// byte order, and skipped when they have fewer than two albums, when the
// folder holds more than three titles, when numbered slots cover less than
// 60 per cent of their tracks, or when every album has at most one track
// unless the folder holds this title alone and more than two albums.
// Returns, sorted and distinct, the album ids of the accepted groups of
// more than two albums none of whose rows has an album-artist key: the
// folders that look like split compilations.
std::vector<std::string> unionMusicAlbumsByFolder(const std::vector<MusicReconcileTrack>& rows,
                                                  StringUnionFind& albums);

// The number of album merges recorded in albums: its members minus its
// groups.
int64_t musicAlbumUnionCount(StringUnionFind& albums);

// How strongly an album stands for its merged group: 100 for each distinct
// track id of its rows plus one for each embedded-tag identity claim in
// force on the album entity; rank is the smallest stable reconcile rank of
// its rows, the tie-break.
struct MusicAlbumStrength {
  std::string albumId{};
  int64_t strength = 0;
  std::string rank{};
};

// The strength of every album of the rows, sorted by album id. One query
// counts the claims; its error is returned unchanged.
base::Result<std::vector<MusicAlbumStrength>> musicAlbumRanksTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows);

// Sorts the members of one merged album strongest first: greater strength,
// then smaller rank, then smaller album id. An album without a strength
// counts as strength 0 ranked after every ranked album.
void orderMusicAlbumsByStrength(std::vector<std::string>& albumIds,
                                const std::vector<MusicAlbumStrength>& strengths);

}  // namespace orvane::graph
