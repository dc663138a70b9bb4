// HLS playlists as the server reads and rewrites them: the first line is an
// access token, the second an asset name, the rest the playlist text. The
// text is read for the media ahead of every segment it lists and written to
// a scratch folder, where the server decides whether it can be served and
// adds the token to its URIs. The rewrite keeps every line: it changes the
// URI lines and the map's URI only, and nothing for an empty token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/temp_file.h"
#include "playback/hls.h"
#include "server/routes/routes_playback_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  static const fuzz::ScratchFolder scratch;
  static const std::string segment = scratch.Write("seg", "x");  // a segment of one byte
  (void)segment;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 3);
  const std::string_view token = fields[0], asset = fields[1], playlist = fields[2];

  const int64_t number = playback::playbackSegmentNumber(asset);
  (void)server::routes::validPlaybackAssetName(asset);
  (void)playback::playbackMediaAhead(playlist, -1);
  (void)playback::playbackMediaAhead(playlist, number);
  (void)server::routes::appendManifestURIQuery(playlist, server::routes::playbackTokenQuery(token));

  const std::string path = scratch.Write("m3u8", playlist);
  (void)playback::playbackManifestReady(path);
  for (std::string_view t : {std::string_view(), token}) {
    auto out = server::routes::playbackManifestWithToken(path, t);
    if (!out) {
      std::fprintf(stderr, "hls_playlist_fuzz: %s\n", out.error().message().c_str());
      std::abort();
    }
    if (t.empty() && *out != playlist) {
      std::fprintf(stderr, "hls_playlist_fuzz: an empty token changed the playlist\n");
      std::abort();
    }
    if (std::count(out->begin(), out->end(), '\n') !=
        std::count(playlist.begin(), playlist.end(), '\n')) {
      std::fprintf(stderr, "hls_playlist_fuzz: the rewrite changed the number of lines\n");
      std::abort();
    }
  }
  return 0;
}
