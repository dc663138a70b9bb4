// Game files: platform recognition from extensions and folder names, and
// the reading of dump-collection file names (title, region, languages,
// version, flags) with the developer, genre and franchise that folders and
// titles suggest. Pure functions over fixed tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::mode::games {

inline constexpr std::string_view kUnknownPlatform = "Unknown Platform";
inline constexpr std::string_view kUnknownGame = "Unknown Game";

// What a file name tells. An empty member: the name holds nothing for it.
struct parsedGameName {
  std::string title{};
  std::string region{};
  std::vector<std::string> languages{};
  std::string version{};
  std::vector<std::string> flags{};
};

// True for a cartridge extension or a disc or archive extension (one
// leading "." dropped, any case).
bool recognizedExtension(std::string_view ext);

// The platform of a file: a cartridge extension's own platform; for a disc
// or archive image the platform named by its folders; else "Unknown
// Platform". folders are the folder names below the library folder down to
// the file's own folder, outermost first.
std::string platformFor(std::string_view ext, const std::vector<std::string>& folders);

// The platform named by the innermost folder that names one, or "". A
// platform key counts only as whole words of a folder name: "Windows Games"
// names no WonderSwan, "PSX Rips" names the PlayStation.
std::string platformFromFolder(const std::vector<std::string>& folders);

// True when the name alone names a platform, or is NES or SNES in any case.
bool looksLikePlatformFolder(std::string_view name);

// "\" as "/", outer slashes trimmed, split at "/" (empty segments kept).
std::vector<std::string> pathSegs(std::string_view path);

parsedGameName parseFilename(std::string_view name);
// The title part of a name: before the first "(" or "[", a trailing
// ", The" moved to the front, white space collapsed.
std::string cleanTitle(std::string_view name);
// A two-letter code as "En"; other codes trimmed only.
std::string titleLang(std::string_view code);
// Lower case, every run of characters other than a-z and 0-9 as one space.
std::string normalizeTitle(std::string_view title);

// The developer named by a folder right below a platform folder, or "".
std::string derivedDeveloper(const std::vector<std::string>& folders);
// The genre of the innermost folder named like one, or "".
std::string derivedGenre(const std::vector<std::string>& folders);
// The franchise whose key begins the normalised title, or "".
std::string derivedFranchise(std::string_view title);

}  // namespace orvane::mode::games
