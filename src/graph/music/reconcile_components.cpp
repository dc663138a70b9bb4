// The reconciliation's components: album groups and track groups are the
// nodes of a small union-find over node numbers, the rows its edges.
#include "graph/music/reconcile_components.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string_view>

#include "graph/music/reconcile_sets.h"

namespace orvane::graph {

namespace {
namespace rc_detail {

// A union-find over node numbers; any root will do, since the components
// are ordered by their texts afterwards.
class NodeUnion {
 public:
  // Every node starts as its own root.
  explicit NodeUnion(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
  // The new number is the old size, so existing numbers stay valid and added nodes follow one
  // another without gaps.
  std::size_t add() {
    parent_.push_back(parent_.size());
    return parent_.size() - 1;
  }
  // Halves the path while walking it: each visited node is pointed at its grandparent. With
  // 3→2→1→0, find(3) leaves 3→1 and 1→0 and returns 0.
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    // The smaller root wins, so a parent's number is never above its child's and no cycle can
    // form.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

// The node of every root of a union-find, by the root's member number;
// groups are numbered from first on, in the order groups() gives them.
std::vector<std::size_t> nodesOfRoots(StringUnionFind& uf,
                                      const std::vector<std::vector<std::string>>& groups,
                                      std::size_t first) {
  // Indexed by member number, though only the slots of roots are filled; the others stay SIZE_MAX.
  std::vector<std::size_t> out(uf.size(), SIZE_MAX);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const StringUnionFind::Index root = uf.findIndex(uf.indexOf(groups[g].front()));
    out[static_cast<std::size_t>(root)] = first + g;
  }
  return out;
}

// The node of text's group, SIZE_MAX when text is no member.
std::size_t nodeOf(StringUnionFind& uf, const std::vector<std::size_t>& nodeOfRoot,
                   std::string_view text) {
  // Tested before the root is looked up, since kNone is no valid member number. The answer holds
  // only while the union-find has the roots it had when nodeOfRoot was made, so nothing may be
  // united in between.
  const StringUnionFind::Index member = uf.indexOf(text);
  if (member == StringUnionFind::kNone) return SIZE_MAX;
  return nodeOfRoot[static_cast<std::size_t>(uf.findIndex(member))];
}

}  // namespace rc_detail
}  // namespace

// Links a row's track group with its album group, so whatever shares a row, directly or through
// others, lands in one component. Example: album groups {a, b} and {c}, track group {t1, t2} and a
// row of unknown track t9 give nodes 0, 1, 2 and 3. A row of t1 on album b unites 2 with 0,
// leaving the components {0, 2}, {1} and {3}.
std::vector<MusicReconcileComponent> planMusicReconcileComponents(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums, StringUnionFind& tracks,
    const std::vector<std::string>& compilationAlbums,
    const std::vector<MusicAlbumStrength>& strengths) {
  // Nodes: the album groups, then the track groups, then the rows' tracks
  // that are no member of tracks (each its own group).
  const std::vector<std::vector<std::string>> albumGroups = albums.groups();
  const std::vector<std::vector<std::string>> trackGroups = tracks.groups();
  const std::size_t trackBase = albumGroups.size();
  const std::vector<std::size_t> albumNode = rc_detail::nodesOfRoots(albums, albumGroups, 0);
  const std::vector<std::size_t> trackNode =
      rc_detail::nodesOfRoots(tracks, trackGroups, trackBase);
  rc_detail::NodeUnion nodes(albumGroups.size() + trackGroups.size());
  std::map<std::string_view, std::size_t> looseTracks;  // by id: nodes past the groups
  std::vector<std::string_view> looseTrackIds;          // by node - loose base
  const std::size_t looseBase = albumGroups.size() + trackGroups.size();

  std::vector<std::size_t> rowNode(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MusicReconcileTrack& row = rows[i];
    std::size_t t = rc_detail::nodeOf(tracks, trackNode, row.trackId);
    if (t == SIZE_MAX) {
      // Several rows can name the same track, so its node is made only at the first one.
      auto [it, added] = looseTracks.try_emplace(row.trackId, 0);
      if (added) {
        it->second = nodes.add();
        looseTrackIds.push_back(row.trackId);
      }
      t = it->second;
    }
    // Stores the node, not its root, because later rows may still unite it with others.
    rowNode[i] = t;
    // A row without an album, or with one unknown to albums, links nothing; its track still gets a
    // component.
    if (!row.albumId.empty()) {
      const std::size_t a = rc_detail::nodeOf(albums, albumNode, row.albumId);
      if (a != SIZE_MAX) nodes.unite(t, a);
    }
  }

  // The components by their root node, then filled node by node.
  const std::size_t nodeCount = looseBase + looseTrackIds.size();
  std::vector<std::size_t> componentOfRoot(nodeCount, SIZE_MAX);
  std::vector<MusicReconcileComponent> out;
  std::vector<std::string> smallest;  // of each component
  // Numbers a component when one of its nodes is first asked for. Call it only after the last
  // unite, or one component could be split over two entries.
  const auto componentOf = [&](std::size_t node) -> std::size_t {
    std::size_t& c = componentOfRoot[nodes.find(node)];
    if (c == SIZE_MAX) {
      c = out.size();
      out.emplace_back();
      smallest.emplace_back();
    }
    return c;
  };
  const auto noteSmallest = [&](std::size_t c, const std::string& id) {
    if (smallest[c].empty() || id < smallest[c]) smallest[c] = id;
  };
  std::vector<std::string> compilations(compilationAlbums);
  sortUnique(compilations);
  for (std::size_t g = 0; g < albumGroups.size(); ++g) {
    const std::size_t c = componentOf(g);
    MusicReconcileAlbumGroup group{.canonical = {}, .members = albumGroups[g]};
    orderMusicAlbumsByStrength(group.members, strengths);
    group.canonical = group.members.front();
    // Taken from the list as groups() gave it, not from the canonical album, so strengths have no
    // say in the order of components.
    noteSmallest(c, albumGroups[g].front());
    const bool compilation =
        std::any_of(group.members.begin(), group.members.end(), [&](const std::string& id) {
          return std::binary_search(compilations.begin(), compilations.end(), id);
        });
    // One marked member is enough to bring in the whole group.
    if (compilation) {
      out[c].compilations.insert(out[c].compilations.end(), group.members.begin(),
                                 group.members.end());
    }
    out[c].albumGroups.push_back(std::move(group));
  }
  for (std::size_t g = 0; g < trackGroups.size(); ++g) {
    const std::size_t c = componentOf(trackBase + g);
    const std::vector<std::string>& members = trackGroups[g];
    noteSmallest(c, members.front());
    // Single tracks are listed here too, but only groups of two or more go to trackGroups, as the
    // others have nothing to merge.
    out[c].trackIds.insert(out[c].trackIds.end(), members.begin(), members.end());
    if (members.size() >= 2) out[c].trackGroups.push_back(members);
  }
  for (std::size_t k = 0; k < looseTrackIds.size(); ++k) {
    const std::size_t c = componentOf(looseBase + k);
    noteSmallest(c, std::string(looseTrackIds[k]));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MusicReconcileComponent& component = out[componentOf(rowNode[i])];
    // Counts rows, not distinct tracks: a track with two rows counts twice. The repeated track ids
    // are removed below.
    ++component.rows;
    component.trackIds.emplace_back(rows[i].trackId);
    if (!rows[i].fileId.empty()) component.fileIds.emplace_back(rows[i].fileId);
  }
  // Sorting here removes the traces of row order from each component's lists.
  for (MusicReconcileComponent& component : out) {
    std::sort(component.albumGroups.begin(), component.albumGroups.end(),
              [](const MusicReconcileAlbumGroup& a, const MusicReconcileAlbumGroup& b) {
                return a.canonical < b.canonical;
              });
    std::sort(component.trackGroups.begin(), component.trackGroups.end());
    sortUnique(component.trackIds);
    sortUnique(component.fileIds);
    sortUnique(component.compilations);
  }
  std::vector<std::size_t> order(out.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices because smallest runs parallel to out; both must keep their places until the
  // components are moved.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return smallest[a] < smallest[b]; });
  std::vector<MusicReconcileComponent> sorted;
  sorted.reserve(out.size());
  for (std::size_t c : order) sorted.push_back(std::move(out[c]));
  return sorted;
}

// Cuts the components, in order, into half-open ranges. With a target of 10, rows of 4, 5, 3, 12
// and 1 give (0,2), (2,3), (3,4) and (4,5).
std::vector<std::pair<std::size_t, std::size_t>> packMusicReconcileTasks(
    const std::vector<MusicReconcileComponent>& components, std::size_t targetRows) {
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  std::size_t begin = 0;
  std::size_t rows = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The test i > begin keeps a range from being empty, so a component larger than the target
    // gets a task to itself instead of being split.
    if (i > begin && rows + components[i].rows > targetRows) {
      tasks.emplace_back(begin, i);
      begin = i;
      rows = 0;
    }
    rows += components[i].rows;
  }
  // Closes the last range; with no components there are no tasks.
  if (begin < components.size()) tasks.emplace_back(begin, components.size());
  return tasks;
}

}  // namespace orvane::graph
