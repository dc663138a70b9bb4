/*
 * Checks the path and loose-file-name parsing with tables of literal inputs, without touching the
 * file system. The first tests take the number and folder helpers and the path parser on their
 * own; the later ones feed artist, album and title straight to the loose-name splitter, for names
 * it must split and names it must refuse. The last test chains the two steps, handing the parser's
 * facts to the splitter. The tables pin edge cases of the patterns, so a changed pattern shows up
 * as a failing row.
 */
#include "mode/music/paths.h"

#include <gtest/gtest.h>

namespace orvane::mode::music {
namespace {

TEST(PadTest, TrackNumbers) {
  EXPECT_EQ(pad(7), "007 ");
  EXPECT_EQ(pad(42), "042 ");
  EXPECT_EQ(pad(1234), "1234 ");
  EXPECT_EQ(pad(-3), "000 ");
}

TEST(ParsePathTest, Layouts) {
  struct Case {
    std::string path, artist, album, title;
    int64_t track, disc;
  };
  // Several rows pin pattern limits: "2024 - Song" keeps its whole name because a track has at
  // most three digits, "01Song" because a separator must follow the number, and "10 - 20 Years" is
  // read as disc 10, track 20. "CD0" is no disc folder, so it becomes the album itself.
  const Case cases[] = {
      {"C:/Music/Artist/Album/01 - Song.flac", "Artist", "Album", "Song", 1, 0},
      {R"(D:\Music\Artist\Album\CD2\1-05 Song.mp3)", "Artist", "Album", "Song", 5, 1},
      {"Artist/Album/Disc 02/07. Song.ogg", "Artist", "Album", "Song", 7, 2},
      {"Artist/Album/CD1/2.03_Song.mp3", "Artist", "Album", "Song", 3, 2},
      {"Artist/Album/10 - 20 Years.mp3", "Artist", "Album", "Years", 20, 10},
      {"Artist/Album/1 - 2 - Three.mp3", "Artist", "Album", "Three", 2, 1},
      {"Artist/Album/2024 - Song.mp3", "Artist", "Album", "2024 - Song", 0, 0},
      {"Artist/Album/003) Song.mp3", "Artist", "Album", "Song", 3, 0},
      {"Artist/Album/01Song.mp3", "Artist", "Album", "01Song", 0, 0},
      {"Artist/Album/1.5.mp3", "Artist", "Album", "5", 1, 0},
      {"Artist/Album/Track.01.mp3", "Artist", "Album", "Track.01", 0, 0},
      {"Artist/Album/CD0/05 Song.mp3", "Album", "CD0", "Song", 5, 0},
      {"Album/cd 3/Song.mp3", "Unknown Artist", "Album", "Song", 0, 3},
      {"Album/Track.mp3", "Unknown Artist", "Album", "Track", 0, 0},
      {"song.mp3", "Unknown Artist", "Unknown Album", "song", 0, 0},
      {"/a/b/c/", "a", "b", "c", 0, 0},
      {"Artist/Album/.hidden", "Artist", "Album", "", 0, 0},
      // Folder names are returned untrimmed; the title is trimmed.
      {"/m/ Artist / Album /  05   Song  .mp3", " Artist ", " Album ", "Song", 5, 0},
      // An empty segment between two slashes is a segment.
      {"Artist//05 Song.mp3", "Artist", "", "Song", 5, 0},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure message; EXPECT does not stop the loop, so the
    // remaining rows still run.
    SCOPED_TRACE(c.path);
    const PathFacts got = parsePath(c.path);
    EXPECT_EQ(got.artist, c.artist);
    EXPECT_EQ(got.album, c.album);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.track, c.track);
    EXPECT_EQ(got.disc, c.disc);
  }
}

TEST(DiscFromFolderTest, Names) {
  // "CD 100" fails because at most two digits may follow the leading zeros, and "Disc 1 of 2"
  // because the pattern must match the whole name.
  const std::pair<std::string, int64_t> cases[] = {
      {"CD1", 1},    {"Disc 02", 2}, {"disk 10", 10},    {"CD007", 7}, {"  DISK 7", 7}, {"CD0", 0},
      {"CD 100", 0}, {"CD-1", 0},    {"Disc 1 of 2", 0}, {"Album", 0}, {"", 0},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(discFromFolder(name), want);
  }
}

TEST(LooseFilenameTest, Splits) {
  struct Case {
    std::string pathArtist, pathAlbum, title, artist, wantTitle;
  };
  // One container is enough, on either side: "Music" qualifies as the artist in the second row.
  // That row also shows the cut at the first separator, leaving "B - C" as the title.
  const Case cases[] = {
      {"Someone", "Downloads", "Artist Name - Song Title", "Artist Name", "Song Title"},
      {"Music", "Live Set", "A - B - C", "A", "B - C"},
      {"Unknown Artist", "Unknown Album", "Solo - Tune", "Solo", "Tune"},
      {"x", "SOULSEEK", "Band (UK) - Tune [Live]", "Band (UK)", "Tune [Live]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const LooseFilename got = artistTitleFromLooseFilename(c.pathArtist, c.pathAlbum, c.title);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.artist, c.artist);
    EXPECT_EQ(got.title, c.wantTitle);
  }
}

TEST(LooseFilenameTest, Refusals) {
  struct Case {
    std::string pathArtist, pathAlbum, title, why;
  };
  // Every row but the first has "Downloads" as its album, so it passes the container check and is
  // refused for its title alone. In "Song (Live - 1999)" the cut falls inside the parentheses and
  // leaves one open on the left.
  const Case cases[] = {
      {"Rock", "Classics", "Artist - Song", "no loose container"},
      {"x", "Downloads", "Song (Live - 1999)", "unclosed parenthesis on the left"},
      {"x", "Downloads", "Song", "no separator"},
      {"x", "Downloads", "Song-Title", "separator needs blanks"},
      {"x", "Downloads", "A [x - y]", "unclosed bracket"},
      {"x", "Downloads", "\"A - B", "odd quotes on the left"},
      {"x", "Downloads", "A - B\"", "odd quotes on the right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const LooseFilename got = artistTitleFromLooseFilename(c.pathArtist, c.pathAlbum, c.title);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.artist, "");
    EXPECT_EQ(got.title, "");
  }
}

TEST(LooseFilenameTest, TopLevelFileSplitsThroughUnknownAlbum) {
  // With a single segment the parser answers "Unknown Artist" and "Unknown Album", and the title
  // keeps its " - " because it does not start with a number.
  const PathFacts facts = parsePath("Some Artist - Some Song.mp3");
  const LooseFilename got = artistTitleFromLooseFilename(facts.artist, facts.album, facts.title);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.artist, "Some Artist");
  EXPECT_EQ(got.title, "Some Song");
}

}  // namespace
}  // namespace orvane::mode::music
