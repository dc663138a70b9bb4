// The naming rules of sidecar pictures, shared by the uncached functions and
// the cache: folder image indexes, base names of URIs and the stems searched
// for each kind.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/sidecar.h"
#include "base/context.h"
#include "core/mode.h"
#include "core/storage.h"

namespace orvane::artwork::internal {

// Lower-cased file name of each picture in a folder → the picture's URI.
using ImageIndex = std::map<std::string, std::string>;

// Lists the folder (through its directory view when the provider gives one)
// and indexes its pictures; nothing when ctx is already done or the listing
// fails.
std::optional<ImageIndex> BuildIndex(const base::Context& ctx, core::StorageProvider& provider,
                                     std::string_view folderUri);

// A media file URI split at its last "/": the folder part and the file's
// base name (percent-decoded, without extension). Nothing when the URI has no
// "/" or it is the first character.
struct MediaFileParts {
  std::string folder;
  std::string base;
};
std::optional<MediaFileParts> SplitMediaFile(std::string_view uri);

// The last component of a folder URI, trailing "/" ignored, percent-decoded.
std::string FolderBase(std::string_view folderUri);

// Pictures of a media file or folder with base name `base`.
std::vector<Found> PicturesFor(const ImageIndex& index, std::string_view base);
// Thumbnails of an episode file with base name `base`.
std::vector<Found> EpisodePictures(const ImageIndex& index, std::string_view base);
// Pictures of season `season` in one folder; genericNames tells whether
// poster.jpg and the like count.
std::vector<Found> SeasonPicturesInFolder(const ImageIndex& index, int season, bool genericNames);

// Appends the pictures of `more` whose URI `out` lacks.
void AppendUnique(std::vector<Found>& out, const std::vector<Found>& more);

// Hands each picture to scan.sink (see Attach).
void AttachFound(const std::vector<Found>& found, const std::string& entityId,
                 const core::ScanContext& scan);

}  // namespace orvane::artwork::internal
