// The built-in editorial texts of music genres: a short description of a
// genre's sound and origin, at times naming representative musicians, for
// each of 187 nodes of the music genre taxonomy. The start-up catalogue
// maintenance writes them as the descriptions of the matching genre
// entities.
//
// Thread safety: constant data and pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::genres {

// One editorial text: the taxonomy node name it describes (exact, with its
// case and punctuation) and the text, two or three sentences of plain
// English, 144 to 263 bytes of UTF-8.
struct EditorialGenreText {
  std::string_view node;
  std::string_view text;
};

// The editorial texts, sorted by node name (byte order), 187 entries. The
// span refers to static constant data.
std::span<const EditorialGenreText> genreEditorialTexts();
// The text of a node name (exact match, case included), or nullopt.
std::optional<std::string_view> genreEditorialText(std::string_view node);
// The texts as a map from node name to text.
std::map<std::string, std::string> genreEditorialTextMap();

}  // namespace orvane::genres
