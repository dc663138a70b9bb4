// What a film file's name and the folders above it say: title, year,
// edition, release tags, outside identifiers, collection, extra type and
// part number. Pure functions over local paths; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/scanframe/paths.h"

namespace orvane::mode::movies {

// The result of parsing a name or a path. Empty fields mean "not found".
struct MovieInfo {
  std::string title{};
  int64_t year = 0;  // 1888..2999, 0 when none
  std::string edition{};
  std::string resolution{};  // "2160p", "1080p", "720p", "576p" or "480p"
  std::string source{};
  std::string imdbId{};  // lower-cased "tt" and digits
  std::string tmdbId{};
  std::string tvdbId{};
  std::string collection{};  // the collection folder (ParsePath only)
  bool isExtra = false;
  std::string extraType{};  // "trailer", "deleted", ...; empty unless an extra
  int64_t part = 0;         // 1..99 for a film split over files

  friend bool operator==(const MovieInfo&, const MovieInfo&) = default;
};

// Parses one name: a file name without extension, or one folder name.
MovieInfo ParseName(std::string_view name);

// Parses a file's local path below the library folder's local path (either
// may use "\" or "/"). Never fails.
MovieInfo ParsePath(std::string_view filePath, std::string_view rootPath);

// The text trimmed, without one leading "the", "a" or "an" (any case).
using scanframe::SortTitle;

}  // namespace orvane::mode::movies
