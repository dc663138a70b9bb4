// Sidecar artwork discovery: pictures that owners keep beside their media
// (poster.jpg in a film folder, "Film (2010)-fanart.png" beside the film,
// season01-poster.jpg in a series folder, folder.jpg in an album folder),
// found by name and attached to entities through the scan sink.
//
// Names are compared lower-cased. Picture extensions, in priority order:
// .jpg .jpeg .png .tbn .webp .bmp .gif; when one name exists with several of
// them the first wins. A folder that cannot be listed gives no pictures and
// no error: sidecar pictures are a bonus, never a reason to fail a scan.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"

namespace orvane::artwork {

// Artwork sources written by attaching.
inline constexpr std::string_view kSourceSidecarPrimary = "sidecar-primary";
inline constexpr std::string_view kSourceSidecar = "sidecar";

// One picture found.
struct Found {
  std::string uri{};  // the picture's storage URI
  core::ArtworkKind kind{};
  // The picture opens a run of its kind in the list: as a rule the first
  // picture of each kind.
  bool preferred = false;

  friend bool operator==(const Found&, const Found&) = default;
};

// --- without a cache: every call lists the folder ---

// Pictures for a media file, from the folder that holds it: pictures named
// after the file ("Film (2010)-poster.jpg") before generic names
// ("poster.jpg"), kind by kind (poster, backdrop, banner, logo, clearart,
// thumbnail). A URI without a folder part gives nothing.
std::vector<Found> Find(const base::Context& ctx, core::StorageProvider& provider,
                        std::string_view mediaFileUri);
// Pictures for a folder, named after the folder or generic.
std::vector<Found> FindInDir(const base::Context& ctx, core::StorageProvider& provider,
                             std::string_view folderUri);
// Finds the provider through scan.storage (nothing happens when that fails),
// runs Find and attaches the result to the entity: each picture goes to
// scan.sink as an Artwork of the entity with the source "sidecar-primary"
// when preferred and "sidecar" otherwise. The sink's answers are not
// examined: one failed attach does not stop the others.
void Attach(const base::Context& ctx, std::string_view mediaFileUri, const std::string& entityId,
            const core::ScanContext& scan);
// The same with FindInDir.
void AttachDir(const base::Context& ctx, std::string_view folderUri, const std::string& entityId,
               const core::ScanContext& scan);

// --- with a cache: each folder is listed once per cache ---

// The folder indexes of one scan, shared by its import workers. The first
// caller for a folder lists it (outside the mutex); callers arriving while it
// lists wait for it, or give up when their own context ends. A listing that
// failed or was cancelled leaves the folder without pictures for the life of
// the cache; it is not retried. Nothing is ever removed, so a cache should
// live for one scan. All calls are safe from any thread. A null provider or
// an empty folder URI finds nothing. Borrowed providers need only outlive the
// call.
class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::vector<Found> Find(const base::Context& ctx, core::StorageProvider* provider,
                          std::string_view mediaFileUri);
  std::vector<Found> FindInDir(const base::Context& ctx, core::StorageProvider* provider,
                               std::string_view folderUri);
  // The thumbnail of an episode file: only the exact names base, base-thumb
  // and base-thumbnail, without numbered or lettered variants.
  std::vector<Found> FindEpisode(const base::Context& ctx, core::StorageProvider* provider,
                                 std::string_view episodeFileUri);

  void Attach(const base::Context& ctx, core::StorageProvider* provider,
              std::string_view mediaFileUri, const std::string& entityId,
              const core::ScanContext& scan);
  void AttachDir(const base::Context& ctx, core::StorageProvider* provider,
                 std::string_view folderUri, const std::string& entityId,
                 const core::ScanContext& scan);
  void AttachEpisode(const base::Context& ctx, core::StorageProvider* provider,
                     std::string_view episodeFileUri, const std::string& entityId,
                     const core::ScanContext& scan);
  // Finds the pictures of season `season` (0 for specials) and attaches them:
  // first from the episode's folder, where generic names such as poster.jpg
  // count only when it is a season folder of its own (it differs from the
  // series folder); then the season-named pictures of the series folder.
  void AttachSeason(const base::Context& ctx, core::StorageProvider* provider,
                    std::string_view episodeFolderUri, std::string_view seriesFolderUri, int season,
                    const std::string& seasonEntityId, const core::ScanContext& scan);

 private:
  struct Entry;  // one folder; defined in cache.cpp
  using ImageIndex = std::map<std::string, std::string>;
  // The folder's index, or null when there is none for this caller.
  std::shared_ptr<const ImageIndex> index(const base::Context& ctx, core::StorageProvider* provider,
                                          std::string_view folderUri);
  std::vector<Found> seasonPictures(const base::Context& ctx, core::StorageProvider* provider,
                                    std::string_view episodeFolderUri,
                                    std::string_view seriesFolderUri, int season);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;  // guarded by mu_
};

// A fresh, empty cache for one scan.
std::unique_ptr<Cache> NewCache();

}  // namespace orvane::artwork
