// Sidecar discovery without a cache: every call lists the folder again.
#include "artwork/sidecar.h"

#include "artwork/internal/names.h"

namespace orvane::artwork {

// Turns a URI into a folder and a base name, indexes that folder's pictures and matches names
// against the index. The attaching functions first resolve a provider through the scan, then pass
// what was found to its sink.
std::vector<Found> Find(const base::Context& ctx, core::StorageProvider& provider,
                        std::string_view mediaFileUri) {
  auto parts = internal::SplitMediaFile(mediaFileUri);
  if (!parts) return {};
  auto index = internal::BuildIndex(ctx, provider, parts->folder);
  if (!index) return {};
  return internal::PicturesFor(*index, parts->base);
}

std::vector<Found> FindInDir(const base::Context& ctx, core::StorageProvider& provider,
                             std::string_view folderUri) {
  // Find needs no such check: SplitMediaFile refuses a URI whose folder part would be empty.
  if (folderUri.empty()) return {};
  auto index = internal::BuildIndex(ctx, provider, folderUri);
  if (!index) return {};
  // For "/music/Album%201/" the base is "Album 1", so "album 1-cover.jpg" is matched before
  // "cover.jpg".
  return internal::PicturesFor(*index, internal::FolderBase(folderUri));
}

namespace {

// Null covers an unset lookup, a failed one and one that yields null, so callers test once.
core::StorageProvider* providerFor(const core::ScanContext& scan, std::string_view uri) {
  if (!scan.storage) return nullptr;
  auto provider = scan.storage(uri);
  return provider ? *provider : nullptr;
}

}  // namespace

void Attach(const base::Context& ctx, std::string_view mediaFileUri, const std::string& entityId,
            const core::ScanContext& scan) {
  core::StorageProvider* provider = providerFor(scan, mediaFileUri);
  if (provider == nullptr) return;
  // The folder is listed even when scan.sink is null; only AttachFound checks the sink.
  internal::AttachFound(Find(ctx, *provider, mediaFileUri), entityId, scan);
}

void AttachDir(const base::Context& ctx, std::string_view folderUri, const std::string& entityId,
               const core::ScanContext& scan) {
  core::StorageProvider* provider = providerFor(scan, folderUri);
  if (provider == nullptr) return;
  internal::AttachFound(FindInDir(ctx, *provider, folderUri), entityId, scan);
}

}  // namespace orvane::artwork
