// The album and artist projection of the music reconciliation: each group
// of the converged album union-find becomes one projected album (title,
// artist credit, main artists, compilation flag, member albums and rows),
// and from the projected albums comes the set of artists the library would
// have. Pure functions over rows already in memory; nothing is stored.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// One group of the album union-find as the library would show it.
struct ProjectedMusicAlbum {
  std::string title{};
  std::string artistCredit{};
  std::vector<MusicMainArtist> mainArtists{};
  bool compilation = false;
  // The group's album ids in byte order.
  std::vector<std::string> albumIds{};
  // The group's rows as indices into the rows the projection was given:
  // member album by member album in the order of albumIds, each member's
  // rows in load order. Valid as long as those rows are.
  std::vector<std::size_t> tracks{};
};

// One artist of the projection.
struct ProjectedMusicArtist {
  // The MusicBrainz artist id when the artist is keyed by one, else empty.
  std::string mbid{};
  // The display name: the one with the most votes, ties to the byte-wise
  // smaller name.
  std::string name{};
  std::map<std::string, int64_t> nameVotes{};
  // The artist of at least one projected album.
  bool primary = false;
  // The track artist of at least one compilation track.
  bool compilationTrack = false;
  std::set<std::string> albumIds{};
  // Track ids, from compilation tracks only.
  std::set<std::string> trackIds{};
};

// The projected albums of every group of albums, sorted by the lookup key
// of the title, then the artist identity key of the credit, then the album
// ids joined with NUL, all in byte order. compilationAlbums holds album ids
// sorted in byte order and distinct; a group with one of them, or whose
// main artists include Various Artists, is a compilation. Rows whose album
// id is empty or no member of albums belong to no group.
std::vector<ProjectedMusicAlbum> projectMusicAlbums(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums,
    const std::vector<std::string>& compilationAlbums);

// The artists of the projected albums of the same inputs, by artist key
// ("mbid:...", "credit:..." or "name:..."), in byte order of the key. An
// album's own artists are primary; the track artists of a compilation are
// counted as compilation-track artists only.
std::map<std::string, ProjectedMusicArtist> projectMusicArtists(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums,
    const std::vector<std::string>& compilationAlbums);

}  // namespace orvane::graph
