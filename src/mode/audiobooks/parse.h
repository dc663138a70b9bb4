// Audiobook paths and tags: author, title, year, series, narrator,
// publisher, genres, Audible and ISBN identifiers and the part number of one
// audio file, read from its folder layout, bracketed "[key - value]" tags in
// its path and its embedded tags. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audiotag/audiotag.h"
#include "mode/scanframe/paths.h"

namespace orvane::mode::audiobooks {

// What is known of one book file.
struct parsedBook {
  std::string author{};
  std::string title{};
  int64_t year = 0;
  std::string series{};  // levels joined by " / "
  std::string narrator{};
  std::string publisher{};
  std::vector<std::string> genres{};
  std::string asin{};
  std::string isbn{};
  int64_t part = 1;  // 1 when none is found
};

// Parses a file's local path under the local path of its library folder.
parsedBook parsePath(std::string_view path, std::string_view root);

// Fills what the path left empty from the file's embedded tags.
void applyAudiobookTags(parsedBook& book, const audiotag::Tags& tags);

// The part number of a file's base name (without extension); 1 when none.
int64_t partIndex(std::string_view base);

// Split at ",", ";" and "|", each piece cleaned, empty pieces dropped.
std::vector<std::string> splitList(std::string_view text);

// Trimmed, one leading "the", "a" or "an" removed, trimmed again.
inline std::string sortTitle(std::string_view title) { return scanframe::SortTitle(title); }
// A two-word name as "Last First"; other names trimmed only.
inline std::string sortPerson(std::string_view name) { return scanframe::SortPerson(name); }
// "Author - Title (Year)", or "Author - Title" without a year.
std::string bookCanonical(const parsedBook& book);

// Trimmed, lower-cased, spaces, underscores and hyphens removed.
std::string normalizeTagKey(std::string_view key);

}  // namespace orvane::mode::audiobooks
