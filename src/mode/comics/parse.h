// Comic names: series, issue number, year, volume, issue title, publisher
// and Comic Vine identifiers read from a comic file's name and the folders
// above it. Pure functions over text; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mode/scanframe/paths.h"

namespace orvane::mode::comics {

// What the names of one comic file tell. Texts are empty and numbers 0 when
// absent.
struct comicInfo {
  std::string series{};
  int64_t year = 0;          // 1888..2999 from "(dddd)"
  std::string number{};      // "7", "1.5" or one fraction character
  double numberValue = 0;    // the number's value (a fraction gives its value)
  bool hasIssue = false;     // an issue number was found
  int64_t volume = 0;        // from a vol/volume/v prefix
  std::string issueTitle{};  // text after the issue number
  std::string publisher{};
  std::string seriesComicVineId{};  // from a folder name
  std::string issueComicVineId{};   // from the file name

  // Sets number, numberValue and hasIssue when the token is an issue number;
  // answers whether it was.
  bool setIssue(std::string_view token);
};

// The cleaned series title, year and Comic Vine identifier of a folder name.
struct seriesFolder {
  std::string title{};
  int64_t year = 0;
  std::string comicVineId{};
};

// Parses the local path of a comic file under the local path of its library
// folder (either may use "\" or "/").
comicInfo parsePath(std::string_view path, std::string_view root);
// Parses a file name without its extension; publisher and series Comic Vine
// identifier stay empty.
comicInfo parseIssueName(std::string_view name);
seriesFolder parseSeriesFolder(std::string_view name);
// The issue number as display names write it: the whole part padded to three
// digits ("7" gives "007", "1.5" gives "001.5"); other text unchanged.
std::string canonIssue(std::string_view number);
// The lower-cased text after the last "." that no "/" follows; "" when none.
std::string extOf(std::string_view name);
// Trimmed, one leading "the", "a" or "an" removed, trimmed again.
inline std::string sortTitle(std::string_view title) { return scanframe::SortTitle(title); }

}  // namespace orvane::mode::comics
