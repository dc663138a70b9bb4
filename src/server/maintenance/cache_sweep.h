// The two disk caches that the nightly cache clean-up keeps under a byte
// budget: the artwork thumbnail renditions (the folder "thumbs" under the
// artwork cache root) and the persistent media cache of generated streaming
// packages. Both sweeps examine entries with lstat and never follow a
// symbolic link: a link is neither counted nor deleted through.
//
// Both are plain functions over the file system, safe from any thread; they
// take no lock of the code that writes the caches (a rendition or a package
// being written is new, so it is deleted last or not at all).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvane::server::maintenance {

// Lists the regular files of root/thumbs (an unreadable or missing folder is
// no error) and, when their sizes add up to more than budgetBytes, deletes
// them oldest first by modification time until the total fits. A file that
// cannot be deleted is skipped and still counts. The context is checked
// before each file; its error ends the sweep and is returned.
base::Error sweepThumbCacheContext(const base::Context& ctx, const std::string& artworkRoot,
                                   int64_t budgetBytes);

// The top folder of the media cache that holds the trickplay sprites.
inline constexpr std::string_view kTrickplayFolder = "trickplay";

// Each folder two levels below mediaCacheDir is one package (its own folder
// of generated files); under kTrickplayFolder the packages lie one level
// deeper (trickplay/<shard>/<key>). Files of a package whose names end in ".tmp" and that
// are older than maxAge are deleted; the sizes of the other entries add up
// to the package's size, and the latest modification time among them and
// the package folder's own is the package's time. When all packages add up
// to more than budgetBytes, packages older than maxAge are removed whole,
// oldest first, until the total fits; younger ones stay. Nothing happens
// for an empty or unreadable folder, and every failure to list, examine or
// delete is skipped. The context is checked before each entry; only its
// error is returned.
base::Error sweepHLSCacheContext(const base::Context& ctx, const std::string& mediaCacheDir,
                                 int64_t budgetBytes, base::Duration maxAge);

}  // namespace orvane::server::maintenance
