// Trickplay: small preview pictures for a player's seek bar. One ffmpeg run
// renders a single JPEG sprite holding a grid of 160 x 90 thumbnails taken
// every 10 seconds (at most 600 of them, spread evenly over a longer film),
// kept beside a small JSON metadata file; a WebVTT index points each time
// range at its thumbnail's rectangle in the sprite.
//
// This file holds the parts that need neither the disk nor ffmpeg: the
// grid's geometry, the ffmpeg arguments, the cache key, the metadata file's
// text and the index. Everything here is stateless and safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalog.h"

namespace orvane::playback {

inline constexpr double kTrickplayIntervalSec = 10;
inline constexpr int64_t kTrickplayMaxThumbnails = 600;
inline constexpr int64_t kTrickplayTileWidth = 160;
inline constexpr int64_t kTrickplayTileHeight = 90;
inline constexpr int64_t kTrickplayColumns = 5;
inline constexpr int64_t kTrickplayJPEGQuality = 5;  // ffmpeg's -q:v
inline constexpr int64_t kTrickplayMetadataVersion = 1;
inline constexpr std::string_view kTrickplaySpriteName = "sprite.jpg";
inline constexpr std::string_view kTrickplayMetadataName = "trickplay.json";

// The metadata file "trickplay.json" of one sprite.
struct TrickplayMetadata {
  int64_t version = kTrickplayMetadataVersion;
  std::string fileId{};
  double durationSec = 0;  // the duration the grid was made for
  double intervalSec = 0;  // seconds between thumbnails
  int64_t tileWidth = kTrickplayTileWidth;
  int64_t tileHeight = kTrickplayTileHeight;
  int64_t columns = kTrickplayColumns;
  int64_t rows = 0;
  int64_t count = 0;  // thumbnails in the grid
  std::string sprite{kTrickplaySpriteName};
};

// The grid for a duration (positive and finite): ceil(duration / 10)
// thumbnails (at least 1) at 10 s; above 600 of them, 600 at duration / 600;
// rows of 5, at least one. Any duration gives a bounded count.
TrickplayMetadata trickplayGeometry(std::string_view fileId, double durationSec);

// Whether the grid holds a single thumbnail (a clip of at most one
// interval), which is taken from the clip's middle.
bool trickplaySingleFrame(const TrickplayMetadata& m);

// The ffmpeg filter that renders the grid: the thumbnail rate (1 / interval,
// six decimals; left out for a single thumbnail), each frame fitted into a
// centred, padded tile, the tiles in rows of the grid's columns.
std::string trickplayFilter(const TrickplayMetadata& m);

// The arguments after the program for rendering the grid from the local
// file at path into output (which goes into an image pattern, so a "%" in
// it must be doubled by the caller). Only keyframes are decoded, except for
// a single thumbnail, which is the frame at half the duration ("-ss" before
// the input); the input carries the tool's protocol and format whitelists
// and the "file:" form. Fails when path is not absolute.
base::Result<std::vector<std::string>> trickplayArgs(const TrickplayMetadata& m,
                                                     std::string_view path,
                                                     std::string_view output);

// 64 lower-case hexadecimal characters naming the sprite of one version of
// a file: the SHA-256 digest of "trickplay-sprite/v1", the file id, the
// file's URI, path and size, its modification time when it has one (UTC,
// RFC 3339 with nanoseconds, trailing zeros dropped), the duration and the
// interval with three decimals, and the tile width, tile height and
// columns, each followed by one zero byte.
std::string trickplayCacheKey(std::string_view fileId, double durationSec, const core::File& file);

// The metadata file's text: the members in their order, two-space
// indentation.
std::string encodeTrickplayMetadata(const TrickplayMetadata& m);
// Reads the metadata file's text; fails with the JSON reader's error, or
// "invalid trickplay metadata" for a count, columns, tile width or tile
// height below 1 or an interval of 0 or less.
base::Result<TrickplayMetadata> decodeTrickplayMetadata(std::string_view text);

// The WebVTT index: one cue per thumbnail from i x interval to the next
// (the last one ends with the duration), pointing at
// "/api/video/<entityId, path-escaped>/trickplay.jpg#xywh=x,y,w,h".
std::string buildTrickplayVTT(std::string_view entityId, const TrickplayMetadata& m);

}  // namespace orvane::playback
