// A Plex-like library over a real folder of films; see folder_plex.h.
#include "migration/testing/folder_plex.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::migration::testing {

namespace fs = std::filesystem;

namespace {

// Compared with an extension that includes its dot and is already in lower case, so a new entry
// must be written the same way.
constexpr std::array<std::string_view, 10> kFolderVideoExtensions = {
    ".mkv", ".mp4", ".m4v", ".avi", ".mov", ".webm", ".wmv", ".mpg", ".mpeg", ".ts"};

bool folderIsVideo(const fs::path& file) {
  const std::string ext = base::AsciiLower(file.extension().string());
  return std::find(kFolderVideoExtensions.begin(), kFolderVideoExtensions.end(), ext) !=
         kFolderVideoExtensions.end();
}

// A film's title and year from its file name: "Heat (1995)" is "Heat" of
// 1995; a name without a final year is all title.
std::pair<std::string, int64_t> folderTitleAndYear(const std::string& stem) {
  // "Heat (1995)" has n = 11: ')' at 10, '(' at 5, a space at 4 and digits at 6 to 9. The title is
  // the first n - 7 = 4 characters and the year the four from n - 5 = 6. Checking n >= 7 first
  // keeps these indexes inside the string.
  const std::size_t n = stem.size();
  if (n >= 7 && stem[n - 1] == ')' && stem[n - 6] == '(' && stem[n - 7] == ' ' &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(n - 5),
                  stem.begin() + static_cast<std::ptrdiff_t>(n - 1),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return {stem.substr(0, n - 7), std::stoll(stem.substr(n - 5, 4))};
  }
  return {stem, 0};
}

}  // namespace

base::Result<PlexLibraryRows> FolderPlexLibrary(const std::string& folder,
                                                const FolderPlexOptions& options) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return base::Error::New(fmt::format("folder {}: {}", folder, ec.message()));

  std::vector<std::pair<std::string, int64_t>> files;  // path, size
  // Captures ec by reference, so the message tells of the error present when it is called.
  const auto unreadable = [&](const fs::path& at) {
    return base::Error::New(fmt::format("folder {}: {}", at.string(), ec.message()));
  };
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return unreadable(root);
  // The loop has no step of its own: increment(ec) at its end reports an error through ec, where
  // ++ would throw.
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::path path = it->path();
    if (path.filename().string().starts_with('.')) {
      // Must come before the increment, which would otherwise descend into the hidden folder.
      if (it->is_directory(ec)) it.disable_recursion_pending();
    } else if (it->is_regular_file(ec) && folderIsVideo(path)) {
      const auto size = it->file_size(ec);
      if (ec) return unreadable(path);
      files.emplace_back(path.string(), static_cast<int64_t>(size));
    }
    it.increment(ec);
    if (ec) return unreadable(path);
  }
  if (files.empty()) return base::Error::New(fmt::format("folder {} holds no video file", folder));
  // Directory order is unspecified. The identifiers, the keys from 1001 and the choice of the
  // watched film all follow from the index, so the sort is what makes them repeatable.
  std::sort(files.begin(), files.end());

  PlexLibraryRows lib;
  lib.server.machineIdentifier = options.machineIdentifier;
  const std::string section(kFolderPlexSectionKey);
  lib.sections = {{section, "movie", std::string(kFolderPlexSectionTitle), {root.string()}}};
  PlexPlaylistRow playlist{"9001", std::string(kFolderPlexPlaylist), {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, size] = files[i];
    PlexItemRow film;
    film.ratingKey = std::to_string(1001 + i);
    film.sectionKey = section;
    film.type = "movie";
    std::tie(film.title, film.year) = folderTitleAndYear(fs::path(path).stem().string());
    film.parts = {{path, size, 0, ""}};
    // The first film gets tt9100001 and 910001, the second tt9100002 and 910002; the index keeps
    // them distinct.
    film.guids = {fmt::format("imdb://tt{:07}", 9'100'001 + i),
                  fmt::format("tmdb://{}", 910'001 + i)};
    film.collections = {std::string(kFolderPlexCollection)};
    if (i == 0) {
      film.viewCount = 1;
      film.lastViewedAt = kFolderPlexLastViewedAt;
    }
    // Inserting at the front reverses the order: three films give 1003, 1002, 1001. It reads
    // ratingKey, so it must stay ahead of the move below.
    playlist.itemKeys.insert(playlist.itemKeys.begin(), film.ratingKey);
    lib.items.push_back(std::move(film));
  }
  lib.playlists = {std::move(playlist)};
  if (!options.shareEmail.empty()) {
    const std::string& email = options.shareEmail;
    lib.shares = {{"7001", email, email.substr(0, email.find('@')), {section}}};
  }
  return lib;
}

}  // namespace orvane::migration::testing
