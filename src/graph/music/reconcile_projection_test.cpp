#include "graph/music/reconcile_projection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_rows_test_support.h"

namespace orvane::graph {
namespace {
namespace rpt_detail {

using Credits = std::vector<MusicMainArtist>;

struct RowSpec {
  std::string albumId;
  std::string trackId;
  std::string album;
  std::string artist;
  std::string albumArtist = "";
  std::string path = "";
};

// Rows in the given order; the rows of one album share one main-artist
// list, as the loader gives them.
std::vector<MusicReconcileTrack> makeRows(const std::vector<RowSpec>& specs,
                                          const std::map<std::string, Credits>& mainArtists = {}) {
  std::map<std::string, std::shared_ptr<const Credits>> shared;
  for (const auto& [id, credits] : mainArtists) {
    shared[id] = std::make_shared<const Credits>(credits);
  }
  std::vector<MusicReconcileTrack> rows;
  for (const RowSpec& s : specs) {
    MusicReconcileTrack row;
    row.albumId = musicTestText(s.albumId);
    row.trackId = musicTestText(s.trackId);
    row.fileId = musicTestText("f-" + s.trackId);
    row.album = musicTestText(s.album);
    row.artist = musicTestText(s.artist);
    row.albumArtist = musicTestText(s.albumArtist);
    row.title = musicTestText("Song " + s.trackId);
    row.path =
        musicTestText(s.path.empty() ? "/music/" + s.albumId + "/" + s.trackId + ".flac" : s.path);
    if (auto it = shared.find(s.albumId); it != shared.end()) row.mainArtists = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every album id of the rows as a member, then the listed unions.
StringUnionFind makeAlbums(const std::vector<MusicReconcileTrack>& rows,
                           const std::vector<std::pair<std::string, std::string>>& unions) {
  StringUnionFind uf;
  for (const MusicReconcileTrack& row : rows) uf.add(row.albumId);
  for (const auto& [a, b] : unions) uf.unite(a, b);
  return uf;
}

std::vector<std::string> trackIdsOf(const std::vector<MusicReconcileTrack>& rows,
                                    const ProjectedMusicAlbum& album) {
  std::vector<std::string> ids;
  for (std::size_t r : album.tracks) ids.emplace_back(rows[r].trackId);
  return ids;
}

}  // namespace rpt_detail

using rpt_detail::Credits;
using rpt_detail::makeAlbums;
using rpt_detail::makeRows;
using rpt_detail::trackIdsOf;

using Ids = std::vector<std::string>;

TEST(ProjectMusicAlbumsTest, MergedGroupTakesRepresentativeTitleAndRows) {
  // b2 has the most distinct tracks (its repeated t1 counts once against
  // a1's two); a1 alone has main artists, so they stand in for b2's none.
  const auto rows = makeRows(
      {
          {"b2", "t1", "Abbey Road", "The Beatles"},
          {"a1", "t4", "abbey road ", "The Beatles"},
          {"b2", "t2", "Abbey Road (Remaster)", "The Beatles"},
          {"b2", "t3", "Abbey Road", "The Beatles"},
          {"a1", "t5", "Abbey Road", "The Beatles"},
          {"b2", "t1", "Abbey Road", "The Beatles"},
          {"z9", "t9", "Help!", "Someone"},
          {"", "t0", "Loose", "Nobody"},
      },
      {{"a1", {{"b10e0a50-0000-0000-0000-000000000000", "The Beatles", "", ""}}}});
  StringUnionFind uf = makeAlbums(rows, {{"b2", "a1"}});
  const std::vector<ProjectedMusicAlbum> albums = projectMusicAlbums(rows, uf, {});
  ASSERT_EQ(albums.size(), 2u);

  const ProjectedMusicAlbum& abbey = albums[0];
  EXPECT_EQ(abbey.albumIds, (Ids{"a1", "b2"}));
  // Member by member in byte order of album id, each in load order.
  EXPECT_EQ(trackIdsOf(rows, abbey), (Ids{"t4", "t5", "t1", "t2", "t3", "t1"}));
  // "abbey road" has five votes; its display form is the last row's.
  EXPECT_EQ(abbey.title, "Abbey Road");
  EXPECT_EQ(abbey.artistCredit, "The Beatles");
  ASSERT_EQ(abbey.mainArtists.size(), 1u);
  EXPECT_EQ(abbey.mainArtists[0].mbid, "b10e0a50-0000-0000-0000-000000000000");
  EXPECT_FALSE(abbey.compilation);

  EXPECT_EQ(albums[1].albumIds, (Ids{"z9"}));
  EXPECT_EQ(albums[1].title, "Help!");
  // No main artists and no album-artist tags: the track artist.
  EXPECT_EQ(albums[1].artistCredit, "Someone");
}

TEST(ProjectMusicAlbumsTest, CreditFallbacks) {
  struct Case {
    const char* name;
    std::vector<rpt_detail::RowSpec> rows;
    std::map<std::string, Credits> mainArtists;
    std::string want;
  };
  const Case cases[] = {
      {"main artists with a join phrase",
       {{"a1", "t1", "X", "Paul", "Someone Else"}},
       {{"a1", {{"", "Simon", "", " & "}, {"", "Garfunkel", "", ""}}}},
       "Simon & Garfunkel"},
      {"most voted album artist over the group, last spelling shown",
       {{"a1", "t1", "X", "p", "Queen"},
        {"a1", "t2", "X", "p", "Freddie"},
        {"b2", "t3", "X", "p", " QUEEN "}},
       {},
       "QUEEN"},
      {"album-artist tie goes to the smaller key",
       {{"a1", "t1", "X", "p", "Zed"}, {"a1", "t2", "X", "p", "Abe"}},
       {},
       "Abe"},
      // The representative a1 has two tracks; b2's artist has more rows in
      // the group but is not the representative's.
      {"most frequent track artist of the representative",
       {{"a1", "t1", "X", "Solo"},
        {"a1", "t2", "X", " Duo "},
        {"a1", "t2", "X", "Duo"},
        {"b2", "t3", "X", "Other"},
        {"b2", "t3", "X", "Other"},
        {"b2", "t3", "X", "Other"}},
       {},
       "Duo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = makeRows(c.rows, c.mainArtists);
    StringUnionFind uf = makeAlbums(rows, {{"a1", "b2"}});
    const auto albums = projectMusicAlbums(rows, uf, {});
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].artistCredit, c.want);
  }
}

TEST(ProjectMusicAlbumsTest, RepresentativeTieGoesToSmallerRank) {
  // Both members have two tracks; b2's rows rank first by path, so its
  // main artists win although a1 is the smaller id.
  const auto rows = makeRows(
      {
          {"a1", "t1", "X", "p", "", "/z/1.flac"},
          {"a1", "t2", "X", "p", "", "/z/2.flac"},
          {"b2", "t3", "X", "p", "", "/b/1.flac"},
          {"b2", "t4", "X", "p", "", "/y/2.flac"},
      },
      {{"a1", {{"", "From A", "", ""}}}, {"b2", {{"", "From B", "", ""}}}});
  StringUnionFind uf = makeAlbums(rows, {{"a1", "b2"}});
  const auto albums = projectMusicAlbums(rows, uf, {});
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].artistCredit, "From B");
}

TEST(ProjectMusicAlbumsTest, VariousArtistsMakesACompilation) {
  struct Case {
    const char* name;
    Credits mainArtists;
    Ids compilationSet;
    bool want;
  };
  const Case cases[] = {
      {"name in lower case", {{"", "various artists", "", ""}}, {}, true},
      {"upper-case id beside another artist",
       {{"", "Some Band", "", " / "}, {"89AD4AC3-39F7-470E-963A-56509C546377", "VA", "", ""}},
       {},
       true},
      {"listed in the compilation set", {{"", "Some Band", "", ""}}, {"a0", "b2"}, true},
      {"credited name alone does not count", {{"", "Some Band", "Various Artists", ""}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = makeRows({{"a1", "t1", "Hits", "Singer"}, {"b2", "t2", "Hits", "Other"}},
                               {{"a1", c.mainArtists}});
    StringUnionFind uf = makeAlbums(rows, {{"a1", "b2"}});
    const auto albums = projectMusicAlbums(rows, uf, c.compilationSet);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].compilation, c.want);
    if (c.want) {
      const MusicMainArtist va{std::string(kVariousArtistsMBID), "Various Artists",
                               "Various Artists", ""};
      EXPECT_EQ(albums[0].mainArtists, Credits{va});
      EXPECT_EQ(albums[0].artistCredit, "Various Artists");
    } else {
      EXPECT_EQ(albums[0].mainArtists, c.mainArtists);
    }
  }
}

TEST(ProjectMusicAlbumsTest, SortedByTitleThenCreditThenIds) {
  const auto rows = makeRows({
      {"m1", "t1", "beta", "Zed"},
      {"m2", "t2", "Alpha", "Zed"},
      {"m3", "t3", "alpha", "Abe"},
      {"m4", "t4", "", "Abe"},
      {"m0", "t5", "Beta", "Zed"},
  });
  StringUnionFind uf = makeAlbums(rows, {});
  const auto albums = projectMusicAlbums(rows, uf, {});
  std::vector<Ids> order;
  for (const auto& album : albums) order.push_back(album.albumIds);
  // An album without a title comes first; same title and credit fall back
  // to the album ids.
  EXPECT_EQ(order, (std::vector<Ids>{{"m4"}, {"m3"}, {"m2"}, {"m0"}, {"m1"}}));
  EXPECT_EQ(albums[0].title, "");
}

TEST(ProjectMusicArtistsTest, SharedIdNamedByMoreVotes) {
  // Two albums of one MusicBrainz artist: the two-member album gives its
  // spelling two votes against one.
  const std::string id = "aaaaaaaa-1111-2222-3333-444444444444";
  const auto rows = makeRows(
      {
          {"a1", "t1", "One", "x"},
          {"b1", "t2", "Two", "x"},
          {"b2", "t3", "Two", "x"},
      },
      {{"a1", {{id, "Beyonce", "", ""}}},
       {"b1", {{id, "Beyoncé", "", ""}}},
       {"b2", {{id, "Beyoncé", "", ""}}}});
  StringUnionFind uf = makeAlbums(rows, {{"b1", "b2"}});
  const auto artists = projectMusicArtists(rows, uf, {});
  ASSERT_EQ(artists.size(), 1u);
  const ProjectedMusicArtist& artist = artists.at("mbid:" + id);
  EXPECT_EQ(artist.mbid, id);
  EXPECT_EQ(artist.name, "Beyoncé");
  EXPECT_EQ(artist.nameVotes, (std::map<std::string, int64_t>{{"Beyonce", 1}, {"Beyoncé", 2}}));
  EXPECT_TRUE(artist.primary);
  EXPECT_FALSE(artist.compilationTrack);
  EXPECT_EQ(artist.albumIds, (std::set<std::string>{"a1", "b1", "b2"}));
  EXPECT_TRUE(artist.trackIds.empty());
}

TEST(ProjectMusicArtistsTest, EachMainArtistKeyedAlone) {
  // A pair where one lacks an id: each credit is keyed as a list of its
  // own, by id or by name; the credited name stands in for a blank name.
  // An album without main artists credits its credit text as one name.
  const auto rows = makeRows(
      {
          {"a1", "t1", "Duets", "x"},
          {"b1", "t2", "Solo", "Prince", "  Prince "},
      },
      {{"a1", {{"AAAA", "Simon", "", " & "}, {"", " ", "Garfunkel", ""}}}});
  StringUnionFind uf = makeAlbums(rows, {});
  const auto artists = projectMusicArtists(rows, uf, {});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, artist] : artists) got.emplace_back(key, artist.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"mbid:aaaa", "Simon"},
                                                                   {"name:garfunkel", "Garfunkel"},
                                                                   {"name:prince", "Prince"}}));
  EXPECT_EQ(artists.at("mbid:aaaa").mbid, "aaaa");
  EXPECT_EQ(artists.at("name:garfunkel").mbid, "");
}

TEST(ProjectMusicArtistsTest, CompilationTrackArtistsAreNotPrimary) {
  const auto rows = makeRows(
      {
          {"c1", "t1", "Hits", " Singer "},
          {"c1", "t2", "Hits", "Various Artists"},
          {"c2", "t3", "Hits", "singer"},
          {"c2", "t4", "Hits", "   "},
          {"c2", "t5", "Hits", "Band"},
          {"s1", "t6", "Own", "Band", "Band"},
      },
      {{"c1", {{"", "Various Artists", "", ""}}}});
  StringUnionFind uf = makeAlbums(rows, {{"c1", "c2"}});
  const auto artists = projectMusicArtists(rows, uf, {});
  ASSERT_EQ(artists.size(), 2u);  // neither Various Artists nor a blank name

  const ProjectedMusicArtist& singer = artists.at("name:singer");
  EXPECT_FALSE(singer.primary);
  EXPECT_TRUE(singer.compilationTrack);
  EXPECT_EQ(singer.name, "Singer");  // one vote each, the smaller name wins
  EXPECT_EQ(singer.trackIds, (std::set<std::string>{"t1", "t3"}));
  EXPECT_EQ(singer.albumIds, (std::set<std::string>{"c1", "c2"}));

  // An album's own artist that also sings on the compilation is both.
  const ProjectedMusicArtist& band = artists.at("name:band");
  EXPECT_TRUE(band.primary);
  EXPECT_TRUE(band.compilationTrack);
  EXPECT_EQ(band.trackIds, (std::set<std::string>{"t5"}));
  EXPECT_EQ(band.albumIds, (std::set<std::string>{"c1", "c2", "s1"}));

  std::size_t primary = 0;
  for (const auto& [key, artist] : artists) primary += artist.primary ? 1 : 0;
  EXPECT_EQ(primary, 1u);
}

}  // namespace
}  // namespace orvane::graph
