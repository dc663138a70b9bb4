// Path and loose-file-name parsing of the music import.
#include "mode/music/paths.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "mode/music/music.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::mode::music {
namespace {

// The decimal value of a run of ASCII digits; -1 when it cannot be read.
int64_t readInt(std::string_view digits) {
  // An empty run or one past the int64 range gives -1 as well. The callers here pass regex groups
  // of at most three digits, so "007" gives 7.
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return -1;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Always returns at least one segment, so parsePath may call back() unchecked: an empty path or
// "///" gives one empty string. Outer slashes are dropped but inner ones are not collapsed, so
// "Artist//x.mp3" gives "Artist", "" and "x.mp3".
std::vector<std::string> splitSegments(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t begin = p.find_first_not_of('/');
  size_t end = p.find_last_not_of('/');
  std::string core = begin == std::string::npos ? std::string() : p.substr(begin, end - begin + 1);
  std::vector<std::string> segs;
  size_t start = 0;
  while (true) {
    size_t slash = core.find('/', start);
    if (slash == std::string::npos) {
      segs.push_back(core.substr(start));
      break;
    }
    segs.push_back(core.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

bool isLooseContainer(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kLoose = {
      "album",     "albums",   "music",      "bandcamp",     "download",
      "downloads", "soulseek", "soundtrack", "unknown album"};
  // The table entries must be written in the form LookupKey returns, since they are compared with
  // its result byte for byte.
  const std::string key = textnorm::LookupKey(name);
  for (std::string_view w : kLoose) {
    if (key == w) return true;
  }
  return false;
}

// Parentheses and brackets sum to zero and double quotes come in pairs.
bool balanced(std::string_view s) {
  int parens = 0;
  int brackets = 0;
  int quotes = 0;
  for (char c : s) {
    switch (c) {
      case '(':
        ++parens;
        break;
      case ')':
        --parens;
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        --brackets;
        break;
      case '"':
        ++quotes;
        break;
      default:
        break;
    }
  }
  return parens == 0 && brackets == 0 && quotes % 2 == 0;
}

}  // namespace

std::string pad(int64_t n) { return fmt::format("{:03d} ", n < 0 ? 0 : n); }

int64_t discFromFolder(std::string_view folder) {
  std::string digits;
  // The pattern's 0* takes leading zeros first, so "CD007" captures "7", while "CD0" has to give
  // its only zero to the group and ends as 0.
  if (!RE2::FullMatch(folder, DiscFolderPattern(), &digits)) return 0;
  const int64_t n = readInt(digits);
  return n > 0 ? n : 0;
}

PathFacts parsePath(std::string_view path) {
  const std::vector<std::string> segs = splitSegments(path);
  const size_t n = segs.size();
  std::string name = segs.back();
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);

  PathFacts out;
  out.title = name;
  std::string a, b, c;
  // This pattern has to be tried first: the track pattern also matches "1-05 Song" and would read
  // track 1 with the title "05 Song" instead of disc 1, track 5.
  if (RE2::FullMatch(name, DiscTrackTitlePattern(), &a, &b, &c)) {
    out.disc = std::max<int64_t>(readInt(a), 0);
    if (int64_t track = readInt(b); track >= 0) {
      out.track = track;
      out.title = trimmed(c);
    }
  } else if (RE2::FullMatch(name, TrackTitlePattern(), &a, &b)) {
    if (int64_t track = readInt(a); track >= 0) {
      out.track = track;
      out.title = trimmed(b);
    }
  }

  // A disc folder pushes album and artist one level up: for "Artist/Album/Disc 02/07. Song.ogg" n
  // is 4, so the album is segs[1] and the artist segs[0].
  const int64_t folderDisc = n >= 2 ? discFromFolder(segs[n - 2]) : 0;
  if (folderDisc > 0) {
    out.album = n >= 3 ? segs[n - 3] : "Unknown Album";
    out.artist = n >= 4 ? segs[n - 4] : "Unknown Artist";
    // A disc number in the file name wins over the folder's: "CD2/1-05 Song.mp3" stays on disc 1.
    if (out.disc == 0) out.disc = folderDisc;
  } else {
    out.album = n >= 2 ? segs[n - 2] : "Unknown Album";
    out.artist = n >= 3 ? segs[n - 3] : "Unknown Artist";
  }
  out.title = trimmed(out.title);
  return out;
}

LooseFilename artistTitleFromLooseFilename(std::string_view pathArtist, std::string_view pathAlbum,
                                           std::string_view title) {
  // parsePath's fallback "Unknown Album" counts as a container, which lets a file without any
  // folder be split.
  if (!isLooseContainer(pathAlbum) && !isLooseContainer(pathArtist)) return {};
  const size_t cut = title.find(" - ");
  if (cut == std::string_view::npos) return {};
  const std::string_view left = title.substr(0, cut);
  const std::string_view right = title.substr(cut + 3);
  if (!balanced(left) || !balanced(right)) return {};
  LooseFilename out;
  out.artist = musicmeta::SanitizeArtistCredit(left, "", right);
  out.title = musicmeta::CleanTrackTitle(right);
  // Cleaning can empty either half; a fresh result is returned then, so that a refusal never
  // carries one leftover text.
  if (out.artist.empty() || out.title.empty()) return {};
  out.ok = true;
  return out;
}

}  // namespace orvane::mode::music
