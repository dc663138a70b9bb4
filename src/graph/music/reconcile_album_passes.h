// The album passes that the music reconciliation repeats after each strong
// track union-find: album entities of one title and album artist joined
// when they share nearly all their track components, when their tracklists
// overlap enough, or when a one-track album shares its track and its
// picture with a larger album; and the artist count of a partition.
//
// Each pass changes only the album union-find it is given (members are
// album entity ids); the track union-find (members are track ids) is only
// read, its paths may be compressed. The track component of a track id is
// its root there; a track id that is no member is its own component.
// Candidates meet only in buckets of one album context; buckets are walked
// in byte order of their key and the roots of a bucket in byte order, so
// results never depend on the order of the rows. Not thread-safe: every
// structure belongs to the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

// The keys of every row that the passes need, computed once per resolve.
// Text keys are interned to ranks numbered in byte order of their text, so
// comparing ranks compares texts; a key the passes join from parts is a
// tuple of ranks that sorts like the joined text. Keeps no reference to the
// rows, but the passes read the rows it was built from: they must be the
// same rows, unchanged (a debug build checks that their counts agree).
class MusicAlbumPassKeys {
 public:
  using Rank = int32_t;
  static constexpr Rank kNone = -1;

  // What one row contributes; kNone where the row has no such key.
  struct Row {
    Rank album = kNone;  // the row's album id among albumRows()
    Rank track = kNone;  // the row's track id among trackRows()
    // The text key of the album title.
    Rank title = kNone;
    // The second part of the album's context keys, one rank space holding
    // "name:" and the text key of the album artist (nameContext) and the
    // main-artist MBID credit key (mbidContext).
    Rank nameContext = kNone;
    Rank mbidContext = kNone;
    // The text key of the track title, a zero byte and the text key of the
    // track artist; kNone unless both are non-empty.
    Rank trackTitle = kNone;
    // The row's release-group claims: releaseGroups()[begin, end).
    uint32_t releaseGroupsBegin = 0;
    uint32_t releaseGroupsEnd = 0;
  };

  const std::vector<Row>& rows() const { return rows_; }
  // For each distinct album id (track id), in byte order, the index of the
  // first row that holds it.
  const std::vector<uint32_t>& albumRows() const { return albumRows_; }
  const std::vector<uint32_t>& trackRows() const { return trackRows_; }
  // The ranks of release-group claims, sorted within each row.
  const std::vector<Rank>& releaseGroups() const { return releaseGroups_; }

 private:
  friend MusicAlbumPassKeys musicAlbumPassKeys(const std::vector<MusicReconcileTrack>& rows);

  std::vector<Row> rows_;
  std::vector<uint32_t> albumRows_;
  std::vector<uint32_t> trackRows_;
  std::vector<Rank> releaseGroups_;
};

// The keys of rows.
MusicAlbumPassKeys musicAlbumPassKeys(const std::vector<MusicReconcileTrack>& rows);

// The main-artist MBID credit key of credits: per artist its identity
// ("mbid:" and the trimmed, lower-cased MBID, else "name:" and the identity
// key of the trimmed credited name, or of the trimmed name when that is
// empty), the byte 0x1F and its trimmed, lower-cased join phrase; artists
// joined by the byte 0x1E. Empty unless some artist has an MBID.
std::string musicMainArtistMBIDCreditKey(const std::vector<MusicMainArtist>& credits);

// What the projected-track pass knows of one album component: its track
// components and release-group ranks, each sorted and distinct.
struct MusicProjectedAlbumProfile {
  std::vector<int32_t> tracks{};
  std::vector<int32_t> releaseGroups{};
};

// Both have tracks; each has at most one release group, the same one when
// both have one; and the shared track components are at least 90 per cent
// of each side's.
bool musicProjectedAlbumsEquivalent(const MusicProjectedAlbumProfile& a,
                                    const MusicProjectedAlbumProfile& b);

// What the title-tracklist and artwork passes know of one album component:
// its track title keys, track components, positive durations per title key
// (pairs of title key and milliseconds) and release-group ranks, each
// sorted and distinct.
struct MusicTitleTracklistAlbumProfile {
  std::vector<int32_t> trackTitles{};
  std::vector<int32_t> tracks{};
  std::vector<std::pair<int32_t, int64_t>> durations{};
  std::vector<int32_t> releaseGroups{};
};

// Both have title keys, the release-group rule above holds, and the shared
// title keys are at least 50 per cent of each side's; 38 per cent when the
// two also share a release group or a track component, or a shared title
// key has durations on both sides at most 1000 ms apart.
bool musicTitleTracklistAlbumsEquivalent(const MusicTitleTracklistAlbumProfile& a,
                                         const MusicTitleTracklistAlbumProfile& b);

// Both have title keys, the release-group rule holds, one side has at
// least 7 track components and the other exactly one, which is among the
// larger side's.
bool musicArtworkAlbumsEquivalent(const MusicTitleTracklistAlbumProfile& a,
                                  const MusicTitleTracklistAlbumProfile& b);

// Joins album components of one album context key (album title and album
// artist) that share at least 90 per cent of their track components. A
// component whose rows give two context keys, or two release groups, takes
// no part.
void unionMusicAlbumsByProjectedTracks(const std::vector<MusicReconcileTrack>& rows,
                                       const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                       StringUnionFind& tracks);

// Joins album components that share a canonical album context key (album
// title with album artist, or with the main-artist MBID credit key) and
// whose track titles pass musicTitleTracklistAlbumsEquivalent.
void unionMusicAlbumsByTitleTracklists(const std::vector<MusicReconcileTrack>& rows,
                                       const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                       StringUnionFind& tracks);

// The pictures of the rows' albums: per artwork row whose entity is an
// album of the rows, the album's rank among keys.albumRows() and the rank,
// in byte order, of its trimmed, lower-cased identity hash (blank hashes
// left out); sorted and distinct. Read once per resolve, since the passes
// do not change the catalogue.
struct MusicAlbumArtwork {
  std::vector<std::pair<MusicAlbumPassKeys::Rank, MusicAlbumPassKeys::Rank>> pictures{};
};

// Reads the artwork table through tx in one query; its error is returned
// unchanged.
base::Result<MusicAlbumArtwork> readMusicAlbumArtworkTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicReconcileTrack>& rows, const MusicAlbumPassKeys& keys);

// Joins album components that share a canonical album context key and a
// picture of one of their albums and pass musicArtworkAlbumsEquivalent; a
// component with two or more release groups takes no part.
void unionMusicAlbumsByArtwork(const std::vector<MusicReconcileTrack>& rows,
                               const MusicAlbumPassKeys& keys, const MusicAlbumArtwork& artwork,
                               StringUnionFind& albums, StringUnionFind& tracks);

// The same, reading the pictures through tx first; the query's error is
// returned unchanged and no union made.
base::Error unionMusicAlbumsByArtworkTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                        const std::vector<MusicReconcileTrack>& rows,
                                        const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                        StringUnionFind& tracks);

// The artists projected over the album partition and compilation set
// (projectMusicArtists): how many are marked primary, and how many in all.
struct MusicArtistsAfter {
  int64_t primary = 0;
  int64_t all = 0;
};
MusicArtistsAfter previewMusicArtistsAfter(const std::vector<MusicReconcileTrack>& rows,
                                           StringUnionFind& albums,
                                           const std::vector<std::string>& compilationAlbums);

}  // namespace orvane::graph
