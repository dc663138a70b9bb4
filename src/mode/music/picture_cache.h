// The cache of embedded cover pictures: one file per distinct picture, named
// by the SHA-1 digest of its bytes, in a private directory that the server's
// artwork store also uses as its cache root (the entry point chooses it,
// beside the catalogue).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {

// ".gif" for exactly "image/gif", ".png" for exactly "image/png", else ".jpg".
std::string extForPicture(std::string_view mimeType);

// Stores the picture in `dir` (created with its parents, owner-only 0700,
// when missing) as <sha1-hex><extForPicture> and answers the file's "file"
// URI. The bytes first pass the check every stored picture passes
// (artphash::ReadHeader: a known signature, a size within its bounds);
// nothing is written for others. An existing file is kept as it is. A new one is written to a
// temporary file in the same directory (0600), flushed and renamed into
// place, so that no reader ever sees a partial picture. Safe from any thread;
// two callers caching the same picture both end with the same complete file.
// Errors: "cache picture: <ReadHeader's error>" (keeping its identity) for
// a refused picture, "cache picture: ..." for an empty dir, a directory that
// cannot be created, or a failed write or rename.
base::Result<std::string> cachePicture(std::string_view dir, const EmbeddedPicture& pic);

}  // namespace orvane::mode::music
