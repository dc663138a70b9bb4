#include "graph/music/reconcile_album_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {
namespace {
namespace aptest {

using Groups = std::vector<std::vector<std::string>>;

// One album entity's rows: its id, title, album artist and release groups.
struct Album {
  std::string id;
  std::string title = "Album";
  std::string artist = "Artist";
  std::vector<std::string> releaseGroups = {};
  std::shared_ptr<const std::vector<MusicMainArtist>> mainArtists = nullptr;
};

// Rows whose texts live as long as the set.
class PassRows {
 public:
  // One row per track id, the track titled by the title of the same place.
  void add(const Album& album, const std::vector<std::string>& trackIds,
           const std::vector<std::string>& titles, const std::vector<int64_t>& durations = {}) {
    for (std::size_t i = 0; i < trackIds.size(); ++i) {
      MusicReconcileTrack row;
      row.albumId = keep(album.id);
      row.trackId = keep(trackIds[i]);
      row.fileId = keep("f-" + album.id + "-" + trackIds[i]);
      row.path = keep("/music/" + album.id + "/" + std::to_string(i) + ".flac");
      row.album = keep(album.title);
      row.albumArtist = keep(album.artist);
      row.title = keep(titles[i]);
      row.artist = keep("Artist");
      row.trackNo = static_cast<int64_t>(i) + 1;
      row.durationMs = i < durations.size() ? durations[i] : 0;
      for (const std::string& g : album.releaseGroups) row.releaseGroupIds.emplace_back(keep(g));
      row.mainArtists = album.mainArtists;
      rows.push_back(row);
    }
  }

  std::string_view keep(std::string s) { return texts_.emplace_back(std::move(s)); }

  std::vector<MusicReconcileTrack> rows;

 private:
  std::deque<std::string> texts_;
};

// "prefix0", "prefix1", ...
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every album id of the rows, added in row order.
StringUnionFind albumsOf(const std::vector<MusicReconcileTrack>& rows) {
  StringUnionFind uf;
  for (const MusicReconcileTrack& r : rows) uf.add(std::string_view(r.albumId));
  return uf;
}

// Every track id of the rows, in row order, with the given pairs joined.
StringUnionFind tracksOf(const std::vector<MusicReconcileTrack>& rows,
                         const std::vector<std::pair<std::string, std::string>>& joined) {
  StringUnionFind uf;
  for (const MusicReconcileTrack& r : rows) uf.add(std::string_view(r.trackId));
  for (const auto& [a, b] : joined) uf.unite(a, b);
  return uf;
}

TEST(MusicAlbumPassKeysTest, RanksFollowTheByteOrderOfTheTexts) {
  PassRows r;
  r.add({.id = "b", .title = "Zebra", .artist = "Ann"}, {"t2"}, {"Song"});
  r.add({.id = "a", .title = "apple", .artist = "Bob"}, {"t1"}, {"Song"});
  r.add({.id = "c", .title = "  ", .artist = ""}, {"t3"}, {"  "});
  const MusicAlbumPassKeys keys = musicAlbumPassKeys(r.rows);
  const auto& k = keys.rows();
  ASSERT_EQ(k.size(), 3u);
  // Album and track ids in byte order, each pointing back at its row.
  EXPECT_EQ(k[1].album, 0);
  EXPECT_EQ(k[0].album, 1);
  EXPECT_EQ(keys.albumRows(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(keys.trackRows(), (std::vector<uint32_t>{1, 0, 2}));
  // "apple" < "zebra" once keyed, though "Zebra" < "apple" in bytes.
  EXPECT_LT(k[1].title, k[0].title);
  EXPECT_LT(k[0].nameContext, k[1].nameContext);  // "name:ann" < "name:bob"
  EXPECT_EQ(k[0].trackTitle, k[1].trackTitle);
  // Blank texts give no key.
  EXPECT_EQ(k[2].title, MusicAlbumPassKeys::kNone);
  EXPECT_EQ(k[2].trackTitle, MusicAlbumPassKeys::kNone);
  EXPECT_EQ(k[2].mbidContext, MusicAlbumPassKeys::kNone);
}

TEST(MusicMainArtistMBIDCreditKeyTest, KeysEveryArtistWhenOneHasAnMBID) {
  const std::string art = musicmeta::IdentityKey("Art");
  const std::string paul = musicmeta::IdentityKey("Paul");
  const struct {
    const char* name;
    std::vector<MusicMainArtist> credits;
    std::string want;
  } cases[] = {
      {"no credits", {}, ""},
      {"names only", {{"", "Simon", "", " & "}, {"", "Garfunkel", "", ""}}, ""},
      {"mbid trimmed and lower-cased, credited name before name",
       {{" AAAA ", "Simon", "", " & "}, {"", "Garfunkel", " Art ", " FEAT. "}},
       "mbid:aaaa\x1f&\x1ename:" + art +
           "\x1f"
           "feat."},
      {"blank credited name falls back to the name",
       {{"", " Paul ", "  ", ""}, {"bbbb", "Other", "", ""}},
       "name:" + paul + "\x1f\x1embid:bbbb\x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicMainArtistMBIDCreditKey(c.credits), c.want);
  }
}

// Two albums of ten tracks; the second's first `shared` tracks are one
// component with the first's. A third album of another title shares every
// track with the first and must stay apart.
TEST(UnionMusicAlbumsByProjectedTracksTest, JoinsAlbumsThatShareNinetyPercentOfTracks) {
  const struct {
    const char* name;
    int shared;
    std::vector<std::string> groups1, groups2;
    bool splitArtist;
    bool joined;
  } cases[] = {
      {"nine of ten", 9, {}, {}, false, true},
      {"eight of ten", 8, {}, {}, false, false},
      {"two album-artist spellings", 10, {}, {}, true, false},
      {"one release group each, the same", 10, {"g1"}, {"g1"}, false, true},
      {"different release groups", 10, {"g1"}, {"g2"}, false, false},
      {"one with a release group, one without", 10, {"g1"}, {}, false, true},
      {"one with two release groups", 10, {"g1"}, {"g1", "g2"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRows r;
    r.add({.id = "a1", .releaseGroups = c.groups1}, numbered("a1-t", 0, 10), numbered("x", 0, 10));
    if (c.splitArtist) {
      r.add({.id = "a2", .releaseGroups = c.groups2}, numbered("a2-t", 0, 5), numbered("y", 0, 5));
      r.add({.id = "a2", .artist = "Artist Two", .releaseGroups = c.groups2},
            numbered("a2-t", 5, 10), numbered("y", 5, 10));
    } else {
      r.add({.id = "a2", .releaseGroups = c.groups2}, numbered("a2-t", 0, 10),
            numbered("y", 0, 10));
    }
    r.add({.id = "a3", .title = "Other Album"}, numbered("a3-t", 0, 10), numbered("z", 0, 10));
    std::vector<std::pair<std::string, std::string>> joined;
    for (int i = 0; i < 10; ++i) {
      if (i < c.shared) joined.emplace_back("a1-t" + std::to_string(i), "a2-t" + std::to_string(i));
      joined.emplace_back("a1-t" + std::to_string(i), "a3-t" + std::to_string(i));
    }
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks = tracksOf(r.rows, joined);
    unionMusicAlbumsByProjectedTracks(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(),
              c.joined ? (Groups{{"a1", "a2"}, {"a3"}}) : (Groups{{"a1"}, {"a2"}, {"a3"}}));
  }
}

TEST(UnionMusicAlbumsByProjectedTracksTest, JudgesTheComponentOfAnAlbumAlreadyMerged) {
  // a1 and a2 are one component already: together they hold ten tracks,
  // nine of which a3 shares, though a3 shares only five with each alone.
  PassRows r;
  r.add({.id = "a1"}, numbered("a1-t", 0, 5), numbered("x", 0, 5));
  r.add({.id = "a2"}, numbered("a2-t", 5, 10), numbered("x", 5, 10));
  r.add({.id = "a3"}, numbered("a3-t", 0, 10), numbered("x", 0, 10));
  std::vector<std::pair<std::string, std::string>> joined;
  for (int i = 0; i < 9; ++i) {
    joined.emplace_back((i < 5 ? "a1-t" : "a2-t") + std::to_string(i), "a3-t" + std::to_string(i));
  }
  StringUnionFind albums = albumsOf(r.rows);
  albums.unite("a1", "a2");
  StringUnionFind tracks = tracksOf(r.rows, joined);
  unionMusicAlbumsByProjectedTracks(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
  EXPECT_EQ(albums.groups(), (Groups{{"a1", "a2", "a3"}}));
}

// Two albums of ten titled tracks with distinct track ids; the second's
// first `shared` titles are the first's. Every track of the first lasts
// 200 s; the second's unshared tracks too (titles differ, so they never
// count), its shared ones 5 s longer unless gap says otherwise for title 0.
TEST(UnionMusicAlbumsByTitleTracklistsTest, JoinsOverlappingTracklistsOfOneContext) {
  const struct {
    const char* name;
    int shared;
    std::vector<std::string> groups1, groups2;
    bool sharedTrack;
    int64_t gap;  // the first shared title's duration difference
    bool joined;
  } cases[] = {
      {"four of ten, nothing else", 4, {}, {}, false, 5000, false},
      {"four of ten, one release group", 4, {"g1"}, {"g1"}, false, 5000, true},
      {"four of ten, one track component", 4, {}, {}, true, 5000, true},
      {"four of ten, durations 1000 ms apart", 4, {}, {}, false, 1000, true},
      {"four of ten, durations 1001 ms apart", 4, {}, {}, false, 1001, false},
      {"three of ten, one release group", 3, {"g1"}, {"g1"}, false, 0, false},
      {"five of ten", 5, {}, {}, false, 5000, true},
      {"five of ten, one side without release group", 5, {"g1"}, {}, false, 5000, true},
      {"five of ten, different release groups", 5, {"g1"}, {"g2"}, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRows r;
    r.add({.id = "b1", .releaseGroups = c.groups1}, numbered("b1-t", 0, 10),
          numbered("Song ", 0, 10), std::vector<int64_t>(10, 200000));
    std::vector<int64_t> durations(10, 200000);
    for (int i = 0; i < c.shared; ++i) durations[i] = 205000;
    durations[0] = 200000 + c.gap;
    r.add({.id = "b2", .releaseGroups = c.groups2}, numbered("b2-t", 0, 10),
          concat(numbered("Song ", 0, c.shared), numbered("Other ", c.shared, 10)), durations);
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks = tracksOf(
        r.rows, c.sharedTrack ? std::vector<std::pair<std::string, std::string>>{{"b1-t9", "b2-t9"}}
                              : std::vector<std::pair<std::string, std::string>>{});
    unionMusicAlbumsByTitleTracklists(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{"b1", "b2"}}) : (Groups{{"b1"}, {"b2"}}));
  }
}

TEST(UnionMusicAlbumsByTitleTracklistsTest, MainArtistMBIDsJoinAlbumArtistSpellings) {
  auto credits = [](const char* first) {
    return std::make_shared<const std::vector<MusicMainArtist>>(
        std::vector<MusicMainArtist>{{first, "Simon", "", " & "}, {"", "Garfunkel", "", ""}});
  };
  const struct {
    const char* name;
    bool withCredits;
    bool joined;
  } cases[] = {{"same MBID credit", true, true}, {"no credits", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRows r;
    r.add({.id = "b1",
           .artist = "Simon & Garfunkel",
           .mainArtists = c.withCredits ? credits("aaaa") : nullptr},
          numbered("b1-t", 0, 4), numbered("Song ", 0, 4));
    r.add({.id = "b2",
           .artist = "Simon and Garfunkel",
           .mainArtists = c.withCredits ? credits(" AAAA ") : nullptr},
          numbered("b2-t", 0, 4), numbered("Song ", 0, 4));
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks = tracksOf(r.rows, {});
    unionMusicAlbumsByTitleTracklists(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{"b1", "b2"}}) : (Groups{{"b1"}, {"b2"}}));
  }
}

// The albums of one bucket are paired in album id order and each merge is
// judged with the merged profile: "m" shares five of ten titles with "n",
// and so does "o"; once "m" and "n" are one album of fifteen titles, "o"
// shares too few. The rows (and the order albums enter the union-find) are
// shuffled; the result must not move.
TEST(UnionMusicAlbumsByTitleTracklistsTest, ResultDoesNotDependOnRowOrder) {
  PassRows r;
  r.add({.id = "n"}, numbered("n-t", 0, 10), numbered("Song ", 0, 10));
  r.add({.id = "o"}, numbered("o-t", 0, 10),
        concat(numbered("Song ", 0, 5), numbered("Other ", 10, 15)));
  r.add({.id = "m"}, numbered("m-t", 0, 10),
        concat(numbered("Song ", 5, 10), numbered("Other ", 20, 25)));
  std::mt19937 shuffler(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<MusicReconcileTrack> rows = r.rows;
    std::shuffle(rows.begin(), rows.end(), shuffler);
    StringUnionFind albums = albumsOf(rows);
    StringUnionFind tracks = tracksOf(rows, {});
    const MusicAlbumPassKeys keys = musicAlbumPassKeys(rows);
    unionMusicAlbumsByProjectedTracks(rows, keys, albums, tracks);
    unionMusicAlbumsByTitleTracklists(rows, keys, albums, tracks);
    EXPECT_EQ(albums.groups(), (Groups{{"m", "n"}, {"o"}}));
  }
}

TEST(PreviewMusicArtistsAfterTest, CountsPrimaryAndAllArtists) {
  PassRows r;
  r.add({.id = "a1", .artist = "Band"}, {"t1"}, {"Song"});
  r.add({.id = "a2", .artist = "Band"}, {"t2"}, {"Song"});
  r.add({.id = "c1", .artist = "Various Artists"}, {"t3"}, {"Hit"});
  r.rows.back().artist = r.keep("Singer");
  StringUnionFind albums = albumsOf(r.rows);
  const MusicArtistsAfter got = previewMusicArtistsAfter(r.rows, albums, {"c1"});
  EXPECT_EQ(got.primary, 1);  // the band; the singer only sings on the compilation
  EXPECT_EQ(got.all, 2);
}

// A real catalogue holding the artwork rows.
class MusicAlbumArtworkPassTest : public MusicStoreTest {
 protected:
  void artwork(const std::string& albumId, const std::string& hash) {
    exec(
        "INSERT OR IGNORE INTO entities(id,type,canonical_name,sort_name,mode_id,created_at,"
        "updated_at) VALUES(?,'music.album',?,?,'music','2025-01-01T00:00:00Z',"
        "'2025-01-01T00:00:00Z')",
        {albumId, albumId, albumId});
    exec("INSERT INTO artwork(id,entity_id,kind,uri,identity_hash) VALUES(?,?,'cover',?,?)",
         {base::NewID(), albumId, "file:///" + base::NewID(), hash});
  }

  base::Error run(const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums) {
    auto tx = store_->DB().Begin(ctx_);
    if (!tx) return tx.error();
    StringUnionFind tracks = tracksOf(rows, {});
    return unionMusicAlbumsByArtworkTx(ctx_, *tx, rows, musicAlbumPassKeys(rows), albums, tracks);
  }
};

// A one-track album whose track is also on a larger album of the same title
// and album artist.
TEST_F(MusicAlbumArtworkPassTest, JoinsASingleIntoTheAlbumWithItsTrackAndPicture) {
  const struct {
    const char* name;
    int bigTracks;
    const char* bigHash;
    const char* singleHash;
    const char* singleTrack;
    std::vector<std::string> singleGroups;
    bool joined;
  } cases[] = {
      {"seven tracks, same picture", 7, "abc123", "abc123", "big-t0", {}, true},
      {"six tracks", 6, "abc123", "abc123", "big-t0", {}, false},
      {"hash differs in case and spaces", 7, "abc123", "  ABC123 ", "big-t0", {}, true},
      {"another picture", 7, "abc123", "def456", "big-t0", {}, false},
      {"a track not on the album", 7, "abc123", "abc123", "single-t", {}, false},
      {"a blank hash", 7, "  ", "  ", "big-t0", {}, false},
      {"another release group", 7, "abc123", "abc123", "big-t0", {"g2"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = "big" + std::to_string(n), single = "single" + std::to_string(n);
    ++n;
    artwork(big, c.bigHash);
    artwork(single, c.singleHash);
    PassRows r;
    r.add({.id = big, .releaseGroups = {"g1"}}, numbered("big-t", 0, c.bigTracks),
          numbered("Song ", 0, c.bigTracks));
    r.add({.id = single, .releaseGroups = c.singleGroups}, {c.singleTrack}, {"Song 0"});
    StringUnionFind albums = albumsOf(r.rows);
    ASSERT_FALSE(run(r.rows, albums));
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{big, single}}) : (Groups{{big}, {single}}));
  }
}

TEST_F(MusicAlbumArtworkPassTest, NoArtworkChangesNothing) {
  PassRows r;
  r.add({.id = "big"}, numbered("big-t", 0, 7), numbered("Song ", 0, 7));
  r.add({.id = "single"}, {"big-t0"}, {"Song 0"});
  StringUnionFind albums = albumsOf(r.rows);
  EXPECT_FALSE(run(r.rows, albums));
  EXPECT_EQ(albums.groups(), (Groups{{"big"}, {"single"}}));
}

TEST_F(MusicAlbumArtworkPassTest, ReturnsTheQueryError) {
  PassRows r;
  r.add({.id = "big"}, numbered("big-t", 0, 7), numbered("Song ", 0, 7));
  r.add({.id = "single"}, {"big-t0"}, {"Song 0"});
  artwork("big", "abc");
  artwork("single", "abc");
  exec("DROP TABLE artwork_materialize_queue");
  exec("DROP TABLE artwork_selections");
  exec("DROP TABLE artwork");
  StringUnionFind albums = albumsOf(r.rows);
  const base::Error err = run(r.rows, albums);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("artwork"), std::string::npos) << err.message();
  EXPECT_EQ(albums.groups(), (Groups{{"big"}, {"single"}}));
}

}  // namespace aptest
}  // namespace
}  // namespace orvane::graph
