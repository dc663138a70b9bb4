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
#include "graph/music/reconcile_rows_test_support.h"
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
      row.releaseGroupIds = musicTestIds(album.releaseGroups);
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

// Runs pass over eight shuffles of rows, each with an album union-find
// filled in the shuffled order, and expects the groups want every time.
template <typename Pass>
void expectGroupsUnderShuffles(const std::vector<MusicReconcileTrack>& rows, unsigned seed,
                               const Groups& want, Pass&& pass) {
  std::mt19937 shuffler(seed);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<MusicReconcileTrack> shuffled = rows;
    std::shuffle(shuffled.begin(), shuffled.end(), shuffler);
    StringUnionFind albums = albumsOf(shuffled);
    pass(shuffled, albums);
    EXPECT_EQ(albums.groups(), want);
  }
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

// Album-artist context parts and MBID credit keys share one rank space, so
// an MBID credit key that starts with a name part sorts between the names.
TEST(MusicAlbumPassKeysTest, MBIDCreditKeysRankAmongAlbumArtistNames) {
  const auto credits = std::make_shared<const std::vector<MusicMainArtist>>(
      std::vector<MusicMainArtist>{{"", "Paul", "", ""}, {"B", "Other", "", ""}});
  const std::string mbidKey = "name:" + musicmeta::IdentityKey("Paul") + "\x1f\x1embid:b\x1f";
  ASSERT_EQ(musicMainArtistMBIDCreditKey(*credits), mbidKey);
  ASSERT_LT(std::string("name:paul"), mbidKey);
  ASSERT_LT(mbidKey, std::string("name:paul simon"));
  PassRows r;
  r.add({.id = "a", .artist = "Paul Simon"}, {"t1"}, {"Song"});
  r.add({.id = "b", .artist = "Zed", .mainArtists = credits}, {"t2"}, {"Song"});
  r.add({.id = "c", .artist = "Paul"}, {"t3"}, {"Song"});
  const MusicAlbumPassKeys keys = musicAlbumPassKeys(r.rows);
  const auto& k = keys.rows();
  EXPECT_EQ(k[0].mbidContext, MusicAlbumPassKeys::kNone);
  EXPECT_LT(k[2].nameContext, k[1].mbidContext);
  EXPECT_LT(k[1].mbidContext, k[0].nameContext);
  EXPECT_LT(k[0].nameContext, k[1].nameContext);  // "name:paul simon" < "name:zed"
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

// Both sides' sizes count: nine shared tracks are 90 per cent of ten but
// not of eleven, whichever side holds the eleven.
TEST(UnionMusicAlbumsByProjectedTracksTest, SharedTracksCoverEachSide) {
  const struct {
    int size1, size2, shared;
    bool joined;
  } cases[] = {{9, 10, 9, true}, {9, 11, 9, false}, {11, 9, 9, false}, {10, 9, 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size1 << "/" << c.size2);
    PassRows r;
    r.add({.id = "a1"}, numbered("a1-t", 0, c.size1), numbered("x", 0, c.size1));
    r.add({.id = "a2"}, numbered("a2-t", 0, c.size2), numbered("y", 0, c.size2));
    std::vector<std::pair<std::string, std::string>> joined;
    for (int i = 0; i < c.shared; ++i) {
      joined.emplace_back("a1-t" + std::to_string(i), "a2-t" + std::to_string(i));
    }
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks = tracksOf(r.rows, joined);
    unionMusicAlbumsByProjectedTracks(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{"a1", "a2"}}) : (Groups{{"a1"}, {"a2"}}));
  }
}

// A track id the track union-find does not hold is a component of its own:
// two albums meet through one such id only when both hold that same id, and
// such components never coincide with those of held ids.
TEST(UnionMusicAlbumsByProjectedTracksTest, TrackIdsOutsideTheTrackUnionFindAreOwnComponents) {
  const struct {
    const char* name;
    const char* secondPrefix;  // a2's track ids
    bool secondHeld;           // whether the track union-find holds a2's ids
    bool joined;
  } cases[] = {
      {"no ids held, different ids", "u", false, false},
      {"no ids held, the same ids", "t", false, true},
      {"only the second's ids held", "u", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRows r;
    r.add({.id = "a1"}, numbered("t", 0, 10), numbered("x", 0, 10));
    r.add({.id = "a2"}, numbered(c.secondPrefix, 0, 10), numbered("x", 0, 10));
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks;
    if (c.secondHeld) {
      for (const std::string& id : numbered(c.secondPrefix, 0, 10)) tracks.add(id);
    }
    unionMusicAlbumsByProjectedTracks(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{"a1", "a2"}}) : (Groups{{"a1"}, {"a2"}}));
  }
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
      {"four of ten, release group on one side only", 4, {"g1"}, {}, false, 5000, false},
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
  expectGroupsUnderShuffles(r.rows, 7, {{"m", "n"}, {"o"}}, [](const auto& rows, auto& albums) {
    StringUnionFind tracks = tracksOf(rows, {});
    const MusicAlbumPassKeys keys = musicAlbumPassKeys(rows);
    unionMusicAlbumsByProjectedTracks(rows, keys, albums, tracks);
    unionMusicAlbumsByTitleTracklists(rows, keys, albums, tracks);
  });
}

TEST(UnionMusicAlbumsByTitleTracklistsTest, SharedTitlesCoverEachSide) {
  const struct {
    int size1, size2;
    bool joined;
  } cases[] = {{5, 10, true}, {5, 11, false}, {11, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size1 << "/" << c.size2);
    PassRows r;
    // The first five titles are shared; the rest are each side's own.
    r.add({.id = "b1"}, numbered("b1-t", 0, c.size1),
          concat(numbered("Song ", 0, 5), numbered("One ", 5, c.size1)));
    r.add({.id = "b2"}, numbered("b2-t", 0, c.size2),
          concat(numbered("Song ", 0, 5), numbered("Two ", 5, c.size2)));
    StringUnionFind albums = albumsOf(r.rows);
    StringUnionFind tracks = tracksOf(r.rows, {});
    unionMusicAlbumsByTitleTracklists(r.rows, musicAlbumPassKeys(r.rows), albums, tracks);
    EXPECT_EQ(albums.groups(), c.joined ? (Groups{{"b1", "b2"}}) : (Groups{{"b1"}, {"b2"}}));
  }
}

// Buckets are walked in byte order of their key: "w" and "x" meet in the
// MBID credit bucket, which sorts before the "name:zed" bucket where "x"
// meets "y". "x" shares five of ten titles with each; once "w" and "x" are
// one album of fifteen titles, "y" shares too few. Walking the name bucket
// first would join "x" and "y" instead.
TEST(UnionMusicAlbumsByTitleTracklistsTest, BucketsAreWalkedInKeyOrder) {
  const auto m1 = std::make_shared<const std::vector<MusicMainArtist>>(
      std::vector<MusicMainArtist>{{"m1", "Zed", "", ""}});
  PassRows r;
  r.add({.id = "w", .title = "T", .artist = "Other", .mainArtists = m1}, numbered("w-t", 0, 10),
        concat(numbered("A ", 0, 5), numbered("C ", 0, 5)));
  r.add({.id = "x", .title = "T", .artist = "Zed", .mainArtists = m1}, numbered("x-t", 0, 10),
        concat(numbered("A ", 0, 5), numbered("B ", 0, 5)));
  r.add({.id = "y", .title = "T", .artist = "Zed"}, numbered("y-t", 0, 10),
        concat(numbered("B ", 0, 5), numbered("D ", 0, 5)));
  expectGroupsUnderShuffles(r.rows, 11, {{"w", "x"}, {"y"}}, [](const auto& rows, auto& albums) {
    StringUnionFind tracks = tracksOf(rows, {});
    unionMusicAlbumsByTitleTracklists(rows, musicAlbumPassKeys(rows), albums, tracks);
  });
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

  base::Error run(const std::vector<MusicReconcileTrack>& rows, StringUnionFind& albums,
                  const std::vector<std::pair<std::string, std::string>>& joinedTracks = {},
                  const base::Context* ctx = nullptr) {
    auto tx = store_->DB().Begin(ctx_);
    if (!tx) return tx.error();
    StringUnionFind tracks = tracksOf(rows, joinedTracks);
    return unionMusicAlbumsByArtworkTx(ctx ? *ctx : ctx_, *tx, rows, musicAlbumPassKeys(rows),
                                       albums, tracks);
  }
};

// A "single" whose tracks are also on a larger album of the same title and
// album artist; the big album's ids sort before the single's unless
// singleFirst.
TEST_F(MusicAlbumArtworkPassTest, JoinsASingleIntoTheAlbumWithItsTrackAndPicture) {
  const struct {
    const char* name;
    int bigTracks = 7;
    std::vector<std::string> bigGroups = {"g1"};
    const char* bigHash = "abc123";
    const char* singleHash = "abc123";
    std::vector<std::string> singleTracks = {"big-t0"};
    std::vector<std::string> singleGroups = {};
    bool singleFirst = false;
    bool joined = false;
  } cases[] = {
      {.name = "seven tracks, same picture", .joined = true},
      {.name = "the single's id sorts first", .singleFirst = true, .joined = true},
      {.name = "six tracks", .bigTracks = 6},
      {.name = "hash differs in case and spaces", .singleHash = "  ABC123 ", .joined = true},
      {.name = "another picture", .singleHash = "def456"},
      {.name = "a track not on the album", .singleTracks = {"single-t"}},
      {.name = "two tracks on the album", .bigTracks = 8, .singleTracks = {"big-t0", "big-t1"}},
      {.name = "a blank hash", .bigHash = "  ", .singleHash = "  "},
      {.name = "another release group", .singleGroups = {"g2"}},
      {.name = "the album with two release groups", .bigGroups = {"g1", "g3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(n++);
    const std::string big = (c.singleFirst ? "z-big" : "big") + suffix;
    const std::string single = (c.singleFirst ? "a-single" : "single") + suffix;
    artwork(big, c.bigHash);
    artwork(single, c.singleHash);
    PassRows r;
    r.add({.id = big, .releaseGroups = c.bigGroups}, numbered("big-t", 0, c.bigTracks),
          numbered("Song ", 0, c.bigTracks));
    r.add({.id = single, .releaseGroups = c.singleGroups}, c.singleTracks,
          numbered("Song ", 0, static_cast<int>(c.singleTracks.size())));
    StringUnionFind albums = albumsOf(r.rows);
    ASSERT_FALSE(run(r.rows, albums));
    const Groups apart = c.singleFirst ? Groups{{single}, {big}} : Groups{{big}, {single}};
    EXPECT_EQ(albums.groups(),
              c.joined ? (Groups{{std::min(big, single), std::max(big, single)}}) : apart);
  }
}

// A single whose track is on two albums with its picture joins the one
// whose id sorts first, whatever the order of the rows; then the other
// album meets a merged album that is no single. Artwork of an entity that
// is no album of the rows is passed over.
TEST_F(MusicAlbumArtworkPassTest, ResultDoesNotDependOnRowOrder) {
  artwork("b1", "abc");
  artwork("b2", "abc");
  artwork("s", "abc");
  artwork("a-elsewhere", "abc");
  PassRows r;
  r.add({.id = "b2"}, numbered("b2-t", 0, 7), numbered("Song ", 0, 7));
  r.add({.id = "s"}, {"s-t"}, {"Song 0"});
  r.add({.id = "b1"}, numbered("b1-t", 0, 7), numbered("Song ", 0, 7));
  const std::vector<std::pair<std::string, std::string>> joined = {{"b1-t0", "s-t"},
                                                                   {"b2-t0", "s-t"}};
  expectGroupsUnderShuffles(r.rows, 5, {{"b1", "s"}, {"b2"}}, [&](const auto& rows, auto& albums) {
    EXPECT_FALSE(run(rows, albums, joined));
  });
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

TEST_F(MusicAlbumArtworkPassTest, ReturnsAFailedStatementUnchanged) {
  PassRows r;
  r.add({.id = "big"}, numbered("big-t", 0, 7), numbered("Song ", 0, 7));
  r.add({.id = "single"}, {"big-t0"}, {"Song 0"});
  artwork("big", "abc");
  artwork("single", "abc");
  const base::Error boom = base::errorf("disk gone");
  const base::Context faulty = base::sqlite::WithStatementFault(ctx_, [&](std::string_view sql) {
    return sql.find("FROM artwork") != std::string_view::npos ? boom : base::Error();
  });
  StringUnionFind albums = albumsOf(r.rows);
  EXPECT_EQ(run(r.rows, albums, {}, &faulty), boom);
  EXPECT_EQ(albums.groups(), (Groups{{"big"}, {"single"}}));
  // The same rows without the fault are joined, so the fault is what kept
  // them apart.
  ASSERT_FALSE(run(r.rows, albums));
  EXPECT_EQ(albums.groups(), (Groups{{"big", "single"}}));
}

}  // namespace aptest
}  // namespace
}  // namespace orvane::graph
