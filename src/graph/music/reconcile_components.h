// The split of a reconciliation apply into independent pieces: connected
// components of album groups and track groups (a row joins its track's
// group to its album's group), each of which can be written by a task of
// its own because no write of one touches the rows of another; and the
// packing of those components into tasks of about a given size.
//
// Pure functions over the resolver's output; no database.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/reconcile_album_unions.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// One group of the album union-find.
struct MusicReconcileAlbumGroup {
  std::string canonical;             // the first member after orderMusicAlbumsByStrength
  std::vector<std::string> members;  // ordered as there (canonical first)
};

// One connected component of album groups and track groups with its rows.
struct MusicReconcileComponent {
  std::vector<MusicReconcileAlbumGroup> albumGroups;  // ascending canonical
  // Each sorted; groups of 2+ only, ascending first member.
  std::vector<std::vector<std::string>> trackGroups;
  // Every track id of the component's rows and track groups, sorted, distinct.
  std::vector<std::string> trackIds;
  std::vector<std::string> fileIds;  // of the rows; sorted, distinct
  // Every member of the album groups that hold a compilation, sorted.
  std::vector<std::string> compilations;
  std::size_t rows = 0;  // rows of the component
};

// The connected components over the groups of albums (every group,
// singletons included) and of tracks: a row joins its track's group and,
// when its album is a member of albums, that album's group; a row without
// such an album joins only its track's group. A row's track that is no
// member of tracks is a group of its own. compilationAlbums names the
// compilation albums (any order). Components come in ascending order of
// their smallest album or track id; the result depends only on the texts,
// never on hash order. albums and tracks are only read (their finds may
// compress paths).
std::vector<MusicReconcileComponent> planMusicReconcileComponents(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums, StringUnionFind& tracks,
    const std::vector<std::string>& compilationAlbums,
    const std::vector<MusicAlbumStrength>& strengths);

// Packs the components, in order, into tasks of about targetRows rows: a
// task takes the next component while it stays within targetRows, a
// component is never split, and one larger than the target is a task of
// its own. Answers the tasks as [begin,end) index ranges into components,
// which together cover every component in order.
std::vector<std::pair<std::size_t, std::size_t>> packMusicReconcileTasks(
    const std::vector<MusicReconcileComponent>& components, std::size_t targetRows);

}  // namespace orvane::graph
