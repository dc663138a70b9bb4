// The album and artist projection. Rows are bucketed once by the dense
// member number of their album, so a group reads its rows without any
// lookup by text; the costlier keys (ranks, album-artist and track-artist
// votes) are computed only for the groups whose outcome needs them.
#include "graph/music/reconcile_projection.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "graph/music/reconcile_keys.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {
namespace rp_detail {

using Index = StringUnionFind::Index;

// The rows of every member album, in load order: member m's rows are
// order[start[m]] to order[start[m + 1]].
struct RowsByMember {
  std::vector<std::size_t> start;
  std::vector<std::size_t> order;

  std::size_t count(Index m) const { return start[m + 1] - start[m]; }
  const std::size_t* begin(Index m) const { return order.data() + start[m]; }
  const std::size_t* end(Index m) const { return order.data() + start[m + 1]; }
};

RowsByMember bucketRows(const std::vector<MusicReconcileTrack>& rows,
                        const StringUnionFind& albums) {
  std::vector<Index> member(rows.size(), StringUnionFind::kNone);
  RowsByMember out;
  out.start.assign(albums.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].albumId.empty()) continue;
    member[i] = albums.indexOf(rows[i].albumId);
    if (member[i] != StringUnionFind::kNone) ++out.start[member[i] + 1];
  }
  std::partial_sum(out.start.begin(), out.start.end(), out.start.begin());
  out.order.resize(out.start.back());
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (member[i] != StringUnionFind::kNone) out.order[next[member[i]]++] = i;
  }
  return out;
}

// Votes for keys, each remembering the display form seen last.
class Votes {
 public:
  void add(std::string key, std::string_view display) {
    auto& slot = votes_[std::move(key)];
    ++slot.first;
    slot.second = display;
  }
  // The display form of the key with the most votes, ties to the byte-wise
  // smaller key; empty without votes.
  std::string winner() const {
    const std::pair<int64_t, std::string>* best = nullptr;
    for (const auto& [key, slot] : votes_) {
      if (best == nullptr || slot.first > best->first) best = &slot;
    }
    return best == nullptr ? std::string() : best->second;
  }

 private:
  std::map<std::string, std::pair<int64_t, std::string>> votes_;
};

// What one member album contributes to its group.
struct Member {
  Index index = StringUnionFind::kNone;
  std::size_t distinctTracks = 0;
  const std::vector<MusicMainArtist>* mainArtists = nullptr;  // first non-empty, or null
  std::string rank;  // the best rank, filled only when a tie needs it
};

Member describeMember(const std::vector<MusicReconcileTrack>& rows, const RowsByMember& byMember,
                      Index index) {
  Member m;
  m.index = index;
  std::vector<std::string_view> trackIds;
  trackIds.reserve(byMember.count(index));
  for (const std::size_t* r = byMember.begin(index); r != byMember.end(index); ++r) {
    const MusicReconcileTrack& row = rows[*r];
    if (!row.trackId.empty()) trackIds.push_back(row.trackId);
    if (m.mainArtists == nullptr && row.mainArtists && !row.mainArtists->empty()) {
      m.mainArtists = row.mainArtists.get();
    }
  }
  std::sort(trackIds.begin(), trackIds.end());
  m.distinctTracks =
      static_cast<std::size_t>(std::unique(trackIds.begin(), trackIds.end()) - trackIds.begin());
  return m;
}

std::string bestRank(const std::vector<MusicReconcileTrack>& rows, const RowsByMember& byMember,
                     Index index) {
  std::string best;
  bool first = true;
  for (const std::size_t* r = byMember.begin(index); r != byMember.end(index); ++r) {
    std::string rank = stableMusicReconcileRank(rows[*r]);
    if (first || rank < best) best = std::move(rank);
    first = false;
  }
  return best;
}

// The member with the most distinct tracks; ties to the smaller best rank,
// then to the smaller album id (members come in byte order).
std::size_t representative(const std::vector<MusicReconcileTrack>& rows,
                           const RowsByMember& byMember, std::vector<Member>& members) {
  std::size_t most = 0;
  for (const Member& m : members) most = std::max(most, m.distinctTracks);
  std::size_t best = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].distinctTracks != most) continue;
    if (best == members.size()) {
      best = i;
      continue;
    }
    // A tie: only now are the ranks worth computing.
    if (members[best].rank.empty())
      members[best].rank = bestRank(rows, byMember, members[best].index);
    members[i].rank = bestRank(rows, byMember, members[i].index);
    if (members[i].rank < members[best].rank) best = i;
  }
  return best;
}

std::vector<MusicMainArtist> variousArtistsCredit() {
  MusicMainArtist va;
  va.mbid = std::string(kVariousArtistsMBID);
  va.name = std::string(kVariousArtistsName);
  va.creditedName = std::string(kVariousArtistsName);
  return {std::move(va)};
}

bool inSortedSet(const std::vector<std::string>& set, std::string_view id) {
  auto it = std::lower_bound(set.begin(), set.end(), id,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != set.end() && *it == id;
}

// One vote per row for the artist identity key of the chosen field,
// displayed by the field trimmed.
template <typename Field>
std::string artistVoteWinner(const std::vector<MusicReconcileTrack>& rows, const std::size_t* begin,
                             const std::size_t* end, Field field) {
  Votes votes;
  for (const std::size_t* r = begin; r != end; ++r) {
    std::string_view text = base::TrimSpace(field(rows[*r]));
    std::string key = musicmeta::IdentityKey(text);
    if (!key.empty()) votes.add(std::move(key), text);
  }
  return votes.winner();
}

ProjectedMusicAlbum projectGroup(const std::vector<MusicReconcileTrack>& rows,
                                 const RowsByMember& byMember, StringUnionFind& albums,
                                 std::vector<std::string> group,
                                 const std::vector<std::string>& compilationAlbums) {
  ProjectedMusicAlbum album;
  std::vector<Member> members;
  members.reserve(group.size());
  for (const std::string& id : group) {
    members.push_back(describeMember(rows, byMember, albums.indexOf(id)));
    if (inSortedSet(compilationAlbums, id)) album.compilation = true;
  }
  album.albumIds = std::move(group);

  const std::size_t rep = representative(rows, byMember, members);
  const std::vector<MusicMainArtist>* mainArtists = members[rep].mainArtists;
  for (std::size_t i = 0; mainArtists == nullptr && i < members.size(); ++i) {
    mainArtists = members[i].mainArtists;
  }
  if (mainArtists != nullptr) {
    album.mainArtists = *mainArtists;
    if (std::any_of(album.mainArtists.begin(), album.mainArtists.end(),
                    [](const MusicMainArtist& c) { return isVariousArtists(c); })) {
      album.compilation = true;
    }
  }
  if (album.compilation) album.mainArtists = variousArtistsCredit();

  for (const Member& m : members) {
    album.tracks.insert(album.tracks.end(), byMember.begin(m.index), byMember.end(m.index));
  }

  album.artistCredit = musicMainArtistCredit(album.mainArtists);
  if (album.artistCredit.empty() && !album.compilation) {
    album.artistCredit =
        artistVoteWinner(rows, album.tracks.data(), album.tracks.data() + album.tracks.size(),
                         [](const MusicReconcileTrack& r) { return r.albumArtist; });
  }
  if (album.artistCredit.empty()) {
    const Index repIndex = members[rep].index;
    album.artistCredit = artistVoteWinner(rows, byMember.begin(repIndex), byMember.end(repIndex),
                                          [](const MusicReconcileTrack& r) { return r.artist; });
  }

  Votes titles;
  for (std::size_t r : album.tracks) {
    std::string key = textnorm::LookupKey(rows[r].album);
    if (!key.empty()) titles.add(std::move(key), base::TrimSpace(rows[r].album));
  }
  album.title = titles.winner();
  return album;
}

// The sort key of a projected album: the three parts compare in turn.
struct AlbumOrder {
  std::string title;
  std::string credit;
  std::string ids;
  std::size_t index;

  friend bool operator<(const AlbumOrder& a, const AlbumOrder& b) {
    return std::tie(a.title, a.credit, a.ids) < std::tie(b.title, b.credit, b.ids);
  }
};

// Votes for name, keyed artist by artist; creates the artist with mbid.
ProjectedMusicArtist& artistOf(std::map<std::string, ProjectedMusicArtist>& artists,
                               std::string key, std::string_view mbid) {
  auto [it, created] = artists.try_emplace(std::move(key));
  if (created) it->second.mbid = mbid;
  return it->second;
}

// Credits name under key as an artist of the album itself.
void creditPrimary(std::map<std::string, ProjectedMusicArtist>& artists, MusicArtistKey key,
                   std::string_view name, const ProjectedMusicAlbum& album) {
  if (musicmeta::IdentityKey(name).empty() || isVariousArtistsName(name)) return;
  ProjectedMusicArtist& artist = artistOf(artists, std::move(key.key), key.mbid);
  artist.nameVotes[std::string(name)] +=
      std::max<int64_t>(1, static_cast<int64_t>(album.albumIds.size()));
  artist.primary = true;
  artist.albumIds.insert(album.albumIds.begin(), album.albumIds.end());
}

}  // namespace rp_detail
}  // namespace

std::vector<ProjectedMusicAlbum> projectMusicAlbums(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums,
    const std::vector<std::string>& compilationAlbums) {
  const rp_detail::RowsByMember byMember = rp_detail::bucketRows(rows, albums);
  std::vector<ProjectedMusicAlbum> projected;
  for (std::vector<std::string>& group : albums.groups()) {
    projected.push_back(
        rp_detail::projectGroup(rows, byMember, albums, std::move(group), compilationAlbums));
  }

  std::vector<rp_detail::AlbumOrder> order;
  order.reserve(projected.size());
  for (std::size_t i = 0; i < projected.size(); ++i) {
    rp_detail::AlbumOrder o;
    o.title = textnorm::LookupKey(projected[i].title);
    o.credit = musicmeta::IdentityKey(projected[i].artistCredit);
    for (const std::string& id : projected[i].albumIds) {
      if (!o.ids.empty()) o.ids.push_back('\0');
      o.ids.append(id);
    }
    o.index = i;
    order.push_back(std::move(o));
  }
  std::sort(order.begin(), order.end());
  std::vector<ProjectedMusicAlbum> sorted;
  sorted.reserve(projected.size());
  for (const rp_detail::AlbumOrder& o : order) sorted.push_back(std::move(projected[o.index]));
  return sorted;
}

std::map<std::string, ProjectedMusicArtist> projectMusicArtists(
    const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums,
    const std::vector<std::string>& compilationAlbums) {
  std::map<std::string, ProjectedMusicArtist> artists;
  for (const ProjectedMusicAlbum& album : projectMusicAlbums(rows, albums, compilationAlbums)) {
    if (!album.mainArtists.empty()) {
      for (const MusicMainArtist& credit : album.mainArtists) {
        if (isVariousArtists(credit)) continue;
        std::string_view name = base::TrimSpace(credit.name);
        if (name.empty()) name = base::TrimSpace(credit.creditedName);
        rp_detail::creditPrimary(artists, musicMainArtistCreditIdentityKey({credit}, name), name,
                                 album);
      }
    } else {
      std::string_view name = base::TrimSpace(album.artistCredit);
      rp_detail::creditPrimary(artists, {"name:" + musicmeta::IdentityKey(name), {}}, name, album);
    }
    if (!album.compilation) continue;
    for (std::size_t r : album.tracks) {
      std::string_view name = base::TrimSpace(rows[r].artist);
      std::string identity = musicmeta::IdentityKey(name);
      if (identity.empty() || isVariousArtistsName(name)) continue;
      ProjectedMusicArtist& artist = rp_detail::artistOf(artists, "name:" + identity, {});
      ++artist.nameVotes[std::string(name)];
      artist.compilationTrack = true;
      artist.trackIds.emplace(rows[r].trackId);
      artist.albumIds.insert(album.albumIds.begin(), album.albumIds.end());
    }
  }
  for (auto& [key, artist] : artists) {
    const std::pair<const std::string, int64_t>* best = nullptr;
    for (const auto& vote : artist.nameVotes) {
      if (best == nullptr || vote.second > best->second) best = &vote;
    }
    if (best != nullptr) artist.name = best->first;
  }
  return artists;
}

}  // namespace orvane::graph
