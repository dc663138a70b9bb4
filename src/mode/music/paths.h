// Facts read from a music file's path when its tags are missing or poor: the
// usual layout artist folder / album folder / optional disc folder / numbered
// file name, and the "Artist - Title" file names found in catch-all folders
// such as a downloads folder.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::mode::music {

// What a file's path names.
struct PathFacts {
  std::string artist;  // "Unknown Artist" when the path is too short
  std::string album;   // "Unknown Album" when the path is too short
  std::string title;   // file name without extension and track prefix, trimmed
  int64_t track = 0;
  int64_t disc = 0;
};

// Reads artist, album, title, track and disc from a slash or backslash path;
// only the last three or four segments count. Never fails.
PathFacts parsePath(std::string_view path);

// The track number as the sort names and album edges carry it: the number
// (negative as 0) zero-filled to at least three digits, then one blank: 7
// gives "007 ", 1234 gives "1234 ".
std::string pad(int64_t n);

// The disc number of a folder named like "CD2", "Disc 02" or "disk 10",
// else 0 (so "CD0" is no disc folder).
int64_t discFromFolder(std::string_view folder);

// An artist and title cut from a loose file name.
struct LooseFilename {
  std::string artist;
  std::string title;
  bool ok = false;  // false: both texts are empty
};

// Splits "Artist - Title" at its first " - " when the path album or path
// artist is a catch-all container ("downloads", "music", "unknown album", …)
// and both halves have balanced parentheses, brackets and quotes.
LooseFilename artistTitleFromLooseFilename(std::string_view pathArtist, std::string_view pathAlbum,
                                           std::string_view title);

}  // namespace orvane::mode::music
