// Album folders, album identities and MusicBrainz identifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {

TEST(AlbumSourceFolderTest, Table) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Paths are cleaned before the folder is taken: "a/./b/../c/01.flac" becomes "a/c/01.flac" and
  // gives "a/c". In "Album/CD 2/" the trailing slash goes first, so "CD 2" counts as the file and
  // "Album" is simply its folder. For "CD1/01.flac" the disc folder is dropped and nothing is left
  // above it, hence ".".
  const std::vector<Case> cases = {
      {"Artist/Album/01.flac", "Artist/Album"},
      {"Artist/Album/CD 1/01.flac", "Artist/Album"},
      {"Artist\\Album\\Disc 02\\01.flac", "Artist/Album"},
      {"/music/Album/disk3/01.flac", "/music/Album"},
      {"Album/CD 123/01.flac", "Album/CD 123"},  // at most two digits
      {"Album/CD 1 Bonus/01.flac", "Album/CD 1 Bonus"},
      {"CD1/01.flac", "."},
      {"01.flac", "."},
      {"/01.flac", "/"},
      {"", "."},
      {"a/./b/../c/01.flac", "a/c"},
      {"//music//Album///01.flac", "/music/Album"},
      {"/../Album/01.flac", "/Album"},
      {"../../Album/01.flac", "../../Album"},
      {"Album/CD 2/", "Album"},  // a trailing slash is dropped by cleaning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AlbumSourceFolder(c.path), c.want);
  }
}

// Exact keys and ids are written out because any change to the key format, the label or the hash
// gives the same album another id. The folder "/music/artist/album" has 6 + 7 + 6 = 19 bytes; "CD
// 1" and "(Disc 1)" have both disappeared.
TEST(AlbumSourceIdentityTest, PinnedDerivation) {
  // printf 'music.album\0folder:19:/music/artist/album|album:5:album|owner:6:artist' |
  //   sha256sum | cut -c1-32
  const AlbumIdentity got = AlbumSourceIdentity("/music/Artist/Album/CD 1/01 - Song.flac", "Artist",
                                                "Album (Disc 1)", "");
  EXPECT_EQ(got.key, "folder:19:/music/artist/album|album:5:album|owner:6:artist");
  EXPECT_EQ(got.id, "34bbd6986f38a3968fd514c79e5f3385");

  // printf 'music.album\0release:0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8' | sha256sum
  const AlbumIdentity release =
      AlbumSourceIdentity("/anywhere/01.flac", "Artist", "Album",
                          "MusicBrainz Album Id: 0F3B1A2C-4D5E-6F70-8192-A3B4C5D6E7F8; other");
  // The identifier is picked out of the surrounding words and lower-cased; folder, artist and
  // album leave no trace in the key.
  EXPECT_EQ(release.key, "release:0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8");
  EXPECT_EQ(release.id, "af4a22431f030cb5659680e6fdd74119");
}

TEST(AlbumSourceIdentityTest, GroupsDiscsAndSeparatesEditions) {
  const AlbumIdentity disc1 =
      AlbumSourceIdentity("Artist/Album/CD 1/01.flac", "Artist", "Album", "");
  const AlbumIdentity disc2 =
      AlbumSourceIdentity("artist\\album\\CD 2\\05.flac", "ARTIST", "Album (Disc 2)", "");
  // The inputs differ in slash direction, letter case, disc folder and disc suffix, and none of
  // these may split the album.
  EXPECT_EQ(disc1.id, disc2.id);
  EXPECT_EQ(disc1.key, disc2.key);

  const AlbumIdentity edition =
      AlbumSourceIdentity("Artist/Album (Deluxe)/01.flac", "Artist", "Album", "");
  // "(Deluxe)" stands in the folder alone, as both album titles are "Album", so the folder part is
  // what separates the editions.
  EXPECT_NE(disc1.id, edition.id);

  // With a release identifier the folder no longer matters.
  const std::string mbid = "0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8";
  // Path, owner and album all differ between the two calls, so equal ids can come just from the
  // shared identifier.
  EXPECT_EQ(AlbumSourceIdentity("a/01.flac", "X", "Y", mbid).id,
            AlbumSourceIdentity("b/c/02.flac", "Z", "W", mbid).id);
}

// "Björk" and "Début" have five letters each but six bytes in UTF-8, hence the 6 in the key.
TEST(AlbumSourceIdentityTest, KeyLengthsAreBytesAndFallbacksApply) {
  // Lengths count bytes, so non-ASCII keys cannot imitate other splits.
  EXPECT_EQ(AlbumSourceIdentity("A/01.flac", "Björk", "Début", "").key,
            "folder:1:a|album:6:début|owner:6:björk");
  // A container-word title cleans to nothing: the raw title's key is used.
  EXPECT_EQ(AlbumSourceIdentity("A/01.flac", "", "Soundtrack", "").key,
            "folder:1:a|album:10:soundtrack|owner:0:");
  // A folder whose key is empty falls back to the whole path.
  EXPECT_EQ(AlbumSourceIdentity(" /01.flac", "", "", "").key,
            "folder:8:/01.flac|album:0:|owner:0:");
  // Key parts that would concatenate alike still differ.
  EXPECT_NE(AlbumSourceIdentity("A/01.flac", "b|album:1:c", "", "").id,
            AlbumSourceIdentity("A/01.flac", "b", "c", "").id);
}

TEST(MusicBrainzIDsTest, FindsLowerCasesAndDeduplicates) {
  const std::string a = "0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8";
  const std::string b = "11111111-2222-3333-4444-555555555555";
  // The third identifier repeats the first in another case, so two remain, in order of first
  // appearance.
  EXPECT_EQ(MusicBrainzIDs("x 0F3B1A2C-4D5E-6F70-8192-A3B4C5D6E7F8/" + b + ";" + a),
            (std::vector<std::string>{a, b}));
  EXPECT_TRUE(MusicBrainzIDs("").empty());
  // One digit short: the last group has 11 instead of 12.
  EXPECT_TRUE(MusicBrainzIDs("0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f").empty());
}

TEST(IsMusicBrainzIDTest, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // Space around the identifier is accepted, as is upper case. Two identifiers, leading words, a
  // thirteenth digit in the last group or missing hyphens are each refused.
  const std::vector<Case> cases = {
      {"0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8", true},
      {"  0F3B1A2C-4D5E-6F70-8192-A3B4C5D6E7F8 \n", true},
      {"0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8 0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8", false},
      {"id 0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8", false},
      {"0f3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8a", false},
      {"0f3b1a2c4d5e6f708192a3b4c5d6e7f8", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsMusicBrainzID(c.text), c.want);
  }
}

}  // namespace
}  // namespace orvane::musicmeta
