// Track and album title cleaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace titles {

struct Case {
  std::string in;
  std::string want;
};

const std::string kDigest = "0123456789abcdef0123456789abcdef";

TEST(CleanTrackTitleTest, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t ", ""},
      {kDigest, ""},
      {"  Title  Two ", "Title Two"},
      // Without a path the track number is part of the title.
      {"01 - Title", "01 - Title"},
      {"AC/DC", "AC/DC"},
      // A media path keeps its last segment without the track number; the
      // extension stays.
      {"/music/Artist/Album/01 - Title.flac", "Title.flac"},
      {"C:\\Music\\01 Title", "Title"},
      {"Artist/Album/07. Title", "Title"},
      // Container and digest segments in front are dropped.
      {"Music/" + kDigest + "/01 - Title", "Title"},
      {"Downloads/Artist - Album - 03 - Title.mp3", "Title.mp3"},
      {"Music/Title", "Title"},
      {"Music/" + kDigest, ""},
      {"Music", "Music"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanTrackTitle(c.in), c.want);
  }
}

TEST(TrackPositionRoleTest, Table) {
  const struct {
    int64_t disc, track;
    std::string want;
  } cases[] = {
      {1, 7, "1 007 "},  {0, 12, "0 012 "},    {-2, 3, "0 003 "},
      {3, -1, "3 000 "}, {2, 1234, "2 1234 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TrackPositionRole(c.disc, c.track), c.want);
  }
}

TEST(CleanAlbumTitleTest, Table) {
  const std::vector<Case> cases = {
      {"", ""},
      {kDigest, ""},
      {"Album Title", "Album Title"},
      {"Soundtrack", ""},
      {"  MUSIC ", ""},
      {"Downloads/Music", ""},
      {"Music/Album Title (Disc 2)", "Album Title"},
      {"/mnt/share/Artist/Album Title", "Album Title"},
      // A three-digit prefix goes; other numbers stay.
      {"001 - Album Title", "Album Title"},
      {"01 - Album Title", "01 - Album Title"},
      {"1999 - Album Title", "1999 - Album Title"},
      // One disc suffix, numbers from 1.
      {"Album Title (Disc 2: The Sequel)", "Album Title"},
      {"Album Title [ disc 3 ]", "Album Title"},
      {"Album Title - DISC 10", "Album Title"},
      {"Album Title (Disc 0)", "Album Title (Disc 0)"},
      {"Album Title (Disc 1) [Disc 2]", "Album Title (Disc 1)"},
      {"(Disc 1)", "(Disc 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanAlbumTitle(c.in, ""), c.want);
  }
  EXPECT_EQ(CleanAlbumTitle("Album (Disc 2)", "context"), "Album");
}

}  // namespace titles
}  // namespace
}  // namespace orvane::musicmeta
