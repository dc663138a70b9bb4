// The cache of embedded cover pictures: one file per distinct picture, named
// by the SHA-1 digest of its bytes, in a private directory that the server's
// artwork store also uses as its cache root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {

// ".gif" for exactly "image/gif", ".png" for exactly "image/png", else ".jpg".
std::string extForPicture(std::string_view mimeType);

// The picture cache directory: `envDir` (the QUORVEX_ARTWORK_DIR value) when
// not empty, lexically cleaned; else "quorvex/artwork" under
// `userConfigDir`, or under `userCacheDir` when the configuration directory
// is empty. Fails with "artwork dir: no user configuration or cache
// directory" when all three are empty. Pure: nothing is created.
base::Result<std::string> ArtworkDir(std::string_view envDir, std::string_view userConfigDir,
                                     std::string_view userCacheDir);

// Stores the picture in `dir` (created with its parents, owner-only 0700,
// when missing) as <sha1-hex><extForPicture> and answers the file's "file"
// URI. An existing file is kept as it is. A new one is written to a
// temporary file in the same directory (0600), flushed and renamed into
// place, so that no reader ever sees a partial picture. Safe from any thread;
// two callers caching the same picture both end with the same complete file.
// Errors: "cache picture: ..." for an empty dir, a directory that cannot be
// created, or a failed write or rename.
base::Result<std::string> cachePicture(std::string_view dir, const EmbeddedPicture& pic);

}  // namespace orvane::mode::music
