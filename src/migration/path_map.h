// Path mapping of a migration preview: how a file path as the source
// reports it becomes the catalogue paths it may stand for.
//
// Letter case: a drive path ("C:/...") and a path mapped through a map
// that is not case-sensitive compare with ASCII letters folded, the same
// fold the catalogue's index of file paths (SQLite's NOCASE) applies; other
// letters compare as they are.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::migration {

// One source folder mapped to a catalogue folder. JSON: sourceRoot,
// orvaneRoot, caseSensitive.
struct PathMap {
  std::string sourceRoot{};
  std::string orvaneRoot{};
  bool caseSensitive = false;

  friend bool operator==(const PathMap&, const PathMap&) = default;
};
void WriteJSON(base::JsonWriter& w, const PathMap& m);
base::Error ReadJSON(const base::JsonValue& v, PathMap& out);

// One catalogue path a part may stand for.
struct CandidatePath {
  std::string path{};  // normalised; folded (ASCII lower case) when caseInsensitive
  bool caseInsensitive = false;

  friend bool operator==(const CandidatePath&, const CandidatePath&) = default;
};

// The path with surrounding white space removed, backslashes turned into
// slashes, then lexically cleaned (repeated slashes joined, "." segments
// removed, ".." folded into their parent, no trailing slash; "." for an
// empty path).
std::string NormalizePath(std::string_view path);

// The key a path is compared by under caseInsensitive: ASCII letters
// lower-cased.
std::string FoldPath(std::string_view path);

// The last segment of path after backslashes became slashes and trailing
// slashes were dropped; "/" for a path of only slashes, "." for "".
std::string PathBasename(std::string_view path);

// The candidate paths of one part path, in order: none when the path is
// unusable (empty, a ".." segment, an encoded slash or backslash "%2f" or
// "%5c" in any letter case, or not absolute as "/..." or "X:/..."); else
// the path itself (case-insensitive when it is a drive path), then one
// per path map that applies, in the maps' order. A map applies when both
// roots are absolute without ".." and the path is its source root or lies
// below it (without letter case unless the map is case-sensitive); the
// rest of the path then goes under the catalogue root, and must stay
// there.
std::vector<CandidatePath> CandidatePaths(std::string_view partPath,
                                          const std::vector<PathMap>& maps);

}  // namespace orvane::migration
