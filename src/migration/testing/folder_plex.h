// A Plex-like library over a real folder of films, for end-to-end tests: one
// movie library whose folder is the given folder and whose items are the
// video files found under it, each with its real path and size, so that a
// catalogue that scanned the same folder matches every item by its file.
// Around them the library holds what a migration carries over: outside
// identifiers on every film, a collection, a playlist, the owner's watch
// state of one film and, when asked, a share.
//
// Every value but the files' own is fixed, so the same folder always gives
// the same library.
//
// Thread safety: FolderPlexLibrary keeps no state.
#pragma once

#include <string>

#include "base/error.h"
#include "migration/testing/plex_fixture.h"

namespace orvane::migration::testing {

// The names a folder library gives, for tests that check them.
inline constexpr std::string_view kFolderPlexSectionKey = "1";
inline constexpr std::string_view kFolderPlexSectionTitle = "Movies";
inline constexpr std::string_view kFolderPlexCollection = "Fixture Favourites";
inline constexpr std::string_view kFolderPlexPlaylist = "Fixture Mix";
// When the watched film was last watched (Unix seconds).
inline constexpr int64_t kFolderPlexLastViewedAt = 1'700'000'000;

struct FolderPlexOptions {
  std::string machineIdentifier = PlexServerRow{}.machineIdentifier;
  // When set, the library is shared with a user of this email.
  std::string shareEmail{};
};

// The library of the video files (by extension: mkv, mp4, m4v, avi, mov,
// webm, wmv, mpg, mpeg, ts) anywhere under folder, in path order; hidden
// files and folders are skipped. The library's folder and the parts' paths
// are canonical absolute paths. Items are keyed "1001", "1002", ... in that
// order; a film's title is its file name without the extension and a final
// " (YYYY)", which gives its year. Every film has an IMDb and a TMDb
// identifier of its own; the collection holds every film, the playlist
// every film in reverse order; the first film was watched once. Errors: a
// folder that cannot be read, or one that holds no video file.
base::Result<PlexLibraryRows> FolderPlexLibrary(const std::string& folder,
                                                const FolderPlexOptions& options = {});

}  // namespace orvane::migration::testing
