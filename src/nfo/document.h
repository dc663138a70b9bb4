// NFO sidecar documents: recognising a document by its root element and the
// mode, decoding it (UTF-8 only, no entity declarations) and mapping
// it into an enrichment Result: overview, genres, studios, year, rating,
// credited people, pictures, external identifiers and free attributes.
//
// Thread safety: pure functions (the picture check is the caller's); safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/provider.h"

namespace orvane::nfo {

// Whether a picture location (an absolute local path or a file URI) may be
// used: the server's answer is whether its real path lies within a library
// folder. An empty function accepts no picture.
using PictureCheck = std::function<bool(std::string_view location)>;

// The Result of a sidecar and whether it counts as found. folder is the
// sidecar's own folder (relative picture references are resolved against
// it); mode is compared exactly. Not found: not well-formed, another root
// than "movie" (mode "movies"), "tvshow" or "episodedetails" (mode "tv"),
// "album" or "artist" (mode "music") in any case, a declared encoding other
// than UTF-8, an entity declaration or an undefined entity, or nothing
// mapped. Pictures that pictureOk refuses are dropped.
std::optional<enrich::Result> parseNFO(std::string_view bytes, std::string_view folder,
                                       std::string_view mode, const PictureCheck& pictureOk);

// The picture location of a reference from a sidecar in folder, or nothing
// when it is unusable: a "file://" URI (any case) that parses with a
// non-empty path is kept as it is; any other text holding "://" is refused;
// an absolute path is cleaned; a relative one ("\" read as "/") is joined to
// folder and cleaned, and refused when folder is empty.
std::optional<std::string> localArtworkPath(std::string_view folder, std::string_view reference);

}  // namespace orvane::nfo
