/*
 * Checks which asset names are accepted and how a token gets into a playlist, with no server,
 * session or transcoder involved. The helpers for one URI and one line are compared with tables of
 * input and wanted text. The whole rewriting then runs on a playlist file in a temporary folder,
 * so opening, reading and rewriting are covered together.
 */
#include "server/routes/routes_playback_assets.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"

namespace orvane::server {

using routes::addPlaybackAssetQuery;
using routes::appendManifestURIQuery;
using routes::playbackManifestWithToken;
using routes::playbackTokenQuery;
using routes::validPlaybackAssetName;

namespace {

namespace fs = std::filesystem;

TEST(PlaybackAssetNameTest, OnlyPlainNamesPass) {
  for (const std::string name :
       {"master.m3u8", "media.m3u8", "seg-000001.m4s", "init.mp4", "stream.mp3", "a_b-c.ts"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(validPlaybackAssetName(name));
  }
  // Covers the empty name, a wrong first character, both kinds of slash, a percent escape, a
  // control character and bytes outside ASCII.
  for (const std::string name : {"", ".m3u8", "-x", "_x", "a b", "..", "a/b", "a\\b", "../x",
                                 "a%2Fb", "seg\n1", "\xc3\xa9.ts"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(validPlaybackAssetName(name));
  }
}

TEST(PlaybackManifestTokenTest, QueryAndURIRewriting) {
  EXPECT_EQ(playbackTokenQuery("abc-_.~9"), "access_token=abc-_.~9");
  // A "+" in the token has to become "%2B", because a bare "+" in a query is read back as a space.
  EXPECT_EQ(playbackTokenQuery("a b+c/=&"), "access_token=a+b%2Bc%2F%3D%26");

  struct Case {
    std::string uri;
    std::string query;
    std::string want;
  };
  const std::vector<Case> uris = {
      {"seg-000001.m4s", "access_token=t", "seg-000001.m4s?access_token=t"},
      {"seg-000001.m4s?x=1", "access_token=t", "seg-000001.m4s?x=1&access_token=t"},
      {"seg.m4s?access_token=old", "access_token=t", "seg.m4s?access_token=old"},
      {"seg.m4s", "", "seg.m4s"},
  };
  for (const auto& c : uris) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(addPlaybackAssetQuery(c.uri, c.query), c.want);
  }

  // The first case keeps its newline behind the added query, the second its later attribute; an
  // unclosed quote and a missing attribute leave the line alone.
  const std::vector<Case> lines = {
      {"#EXT-X-MAP:URI=\"init.mp4\"\n", "q=1", "#EXT-X-MAP:URI=\"init.mp4?q=1\"\n"},
      {"#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@0\"", "q=1",
       "#EXT-X-MAP:URI=\"init.mp4?q=1\",BYTERANGE=\"10@0\""},
      {"#EXT-X-MAP:URI=\"init.mp4", "q=1", "#EXT-X-MAP:URI=\"init.mp4"},
      {"#EXT-X-MAP:BYTERANGE=1", "q=1", "#EXT-X-MAP:BYTERANGE=1"},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(appendManifestURIQuery(c.uri, c.query), c.want);
  }
}

TEST(PlaybackManifestTokenTest, PlaylistRewriting) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("manifest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "media.m3u8").string();
  // Mixes the awkward lines: a comment naming a segment, a key tag with a URI, an indented URI
  // ending in a space and CRLF, a blank line, and a last line without a newline.
  const std::string playlist =
      "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n# a comment naming seg.m4s\n"
      "#EXT-X-KEY:METHOD=NONE,URI=\"k\"\n#EXTINF:4.0,\n  seg-000000.m4s \r\n"
      "#EXTINF:4.0,\nseg-000001.m4s?v=2\n\n#EXTINF:4.0,\nseg-000002.m4s?access_token=x\n"
      "#EXTINF:1.0,\nlast.m4s";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary) << playlist;

  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no token: byte for byte", "", playlist},
      {"a token with a space and a plus", "a b+",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4?access_token=a+b%2B\"\n# a comment naming seg.m4s\n"
       "#EXT-X-KEY:METHOD=NONE,URI=\"k\"\n#EXTINF:4.0,\nseg-000000.m4s?access_token=a+b%2B\n"
       "#EXTINF:4.0,\nseg-000001.m4s?v=2&access_token=a+b%2B\n\n#EXTINF:4.0,\n"
       "seg-000002.m4s?access_token=x\n#EXTINF:1.0,\nlast.m4s?access_token=a+b%2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = playbackManifestWithToken(path, c.token);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(playbackManifestWithToken((dir / "missing.m3u8").string(), "t"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::server
