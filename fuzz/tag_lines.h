// Embedded tags written as text lines "name=value" for the fuzz targets of
// the parsers that combine a path with a file's tags.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "audiotag/audiotag.h"
#include "fuzz/fuzz_input.h"

namespace orvane::fuzz {

// title, album, artist, albumartist, composer, genre, year, track and disc
// fill the common fields (numbers as decimal text); any other name is a raw
// tag. A line without "=" is skipped.
inline audiotag::Tags TagsFromLines(std::string_view text) {
  audiotag::Tags tags;
  for (std::string_view line : Lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    auto number = [&value] {
      int64_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      return n;
    };
    if (name == "title") {
      tags.title = value;
    } else if (name == "album") {
      tags.album = value;
    } else if (name == "artist") {
      tags.artist = value;
    } else if (name == "albumartist") {
      tags.albumArtist = value;
    } else if (name == "composer") {
      tags.composer = value;
    } else if (name == "genre") {
      tags.genre = value;
    } else if (name == "year") {
      tags.year = number();
    } else if (name == "track") {
      tags.track = number();
    } else if (name == "disc") {
      tags.disc = number();
    } else {
      tags.raw[std::string(name)] = value;
    }
  }
  return tags;
}

}  // namespace orvane::fuzz
