// What a television file's path says: show, year, season, episode numbers,
// episode title, air date, release tags, outside identifiers and whether the
// file is an extra. Pure functions over local paths; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mode/scanframe/paths.h"

namespace orvane::mode::tv {

// The result of parsing a path or one name. Empty fields mean "not found".
struct PathInfo {
  std::string show{};               // cleaned show title
  int64_t year = 0;                 // from "(YYYY)" in the show folder's name
  int64_t season = -1;              // -1 none, 0 specials, the year for dated episodes
  std::vector<int64_t> episodes{};  // in the order found; month*100+day when dated
  std::string episodeTitle{};
  std::string airDate{};  // "YYYY-MM-DD" for dated episodes
  bool extra = false;     // the file lies in an extras folder
  std::string resolution{};
  std::string source{};
  std::string tvdbId{};
  std::string tmdbId{};
  std::string imdbId{};

  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// Parses a file's local path below the library folder's local path (either
// may use "\" or "/"). Never fails; what cannot be found stays empty. An
// extras folder's show is the nearest folder above it that is neither an
// extras folder, a season folder nor a library-root name.
PathInfo ParsePath(std::string_view filePath, std::string_view rootPath);

// Parses one name: a file's stem or a single folder name.
PathInfo ParseEpisodeName(std::string_view name);

// The season of a season folder name ("Season 2", "Series 3", "S2",
// "Specials" is 0), or nothing when the name is no season folder.
std::optional<int64_t> SeasonFolder(std::string_view name);

// The text trimmed, without one leading "the", "a" or "an" (any case).
using scanframe::SortTitle;

// An episode title freed of release noise, disc and part suffixes and, for
// motorsport shows, a trailing session word.
std::string CleanEpisodeTitleForShow(std::string_view text, std::string_view show);

}  // namespace orvane::mode::tv
