// The server's provider registry and the sidecar picture confinement.
#include "server/enrich_registry.h"

#include <utility>

#include "server/access/confinement.h"

namespace orvane::server {

std::vector<std::string> pictureRoots(const std::vector<std::string>& folderUris,
                                      const nfo::MountedSMBPathFunc& mountedSMBPath) {
  std::vector<std::string> roots = canonRoots(folderUris);
  // Calling an empty std::function throws, so without a lookup the smb folders contribute no local
  // directory.
  if (!mountedSMBPath) return roots;
  for (const auto& uri : folderUris) {
    if (!uri.starts_with("smb://")) continue;
    auto local = mountedSMBPath(uri);
    // A share not mounted here, or a mount whose directory canonicalDir can't resolve, adds
    // nothing; the roots found so far stand.
    if (!local) continue;
    auto dir = canonicalDir(*local);
    if (dir) roots.push_back(std::move(*dir));
  }
  return roots;
}

bool pictureWithinRoots(std::string_view location, const std::vector<std::string>& roots) {
  return confinedPath(location, roots).has_value();
}

std::shared_ptr<const enrich::Registry> newEnrichRegistry(const EnrichRegistryDeps& deps) {
  auto reg = std::make_shared<enrich::Registry>();
  nfo::PictureCheck pictureOk;
  if (deps.libraryFolders) {
    // Both functions are copied into the check, so it doesn't depend on deps staying alive. The
    // folders and mounts are looked up again for every picture, so a library added later counts
    // without a new registry.
    pictureOk = [folders = deps.libraryFolders,
                 mounted = deps.mountedSMBPath](std::string_view location) {
      auto uris = folders();
      if (!uris) return false;
      return pictureWithinRoots(location, pictureRoots(*uris, mounted));
    };
  }
  reg->Register(std::make_shared<nfo::NFOProvider>(
      nfo::NFOProvider::Options{.mountedSMBPath = deps.mountedSMBPath, .pictureOk = pictureOk}));
  return reg;
}

}  // namespace orvane::server
