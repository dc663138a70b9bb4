// The enrichment provider registry of the server: the providers this build
// has, in the server's fixed order, and the check that keeps a sidecar's
// pictures within the library folders.
//
// Thread safety: the functions keep no state; the registry they build is
// read-only and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "enrich/registry.h"
#include "nfo/provider.h"

namespace orvane::server {

// The roots a sidecar's pictures must lie in: canonRoots of the library
// folders, then the link-resolved local mount location of every smb folder
// that mountedSMBPath finds mounted here (a sidecar read through a mount
// names its pictures by local paths).
std::vector<std::string> pictureRoots(const std::vector<std::string>& folderUris,
                                      const nfo::MountedSMBPathFunc& mountedSMBPath);

// True when the picture at location (a local path or a file URI) lies, with
// every link resolved, under one of roots (confinedPath); a picture that
// does not exist is not.
bool pictureWithinRoots(std::string_view location, const std::vector<std::string>& roots);

struct EnrichRegistryDeps {
  // The mount lookup of smb locations (storage::MountedSMBPath); empty: smb
  // locations are not read.
  nfo::MountedSMBPathFunc mountedSMBPath;
  // The folder URIs of every library, read when a picture is checked; empty
  // or failing: no picture is kept.
  std::function<base::Result<std::vector<std::string>>()> libraryFolders;
};

// A new registry with the providers of this build, in order: "nfo".
std::shared_ptr<const enrich::Registry> newEnrichRegistry(const EnrichRegistryDeps& deps);

}  // namespace orvane::server
