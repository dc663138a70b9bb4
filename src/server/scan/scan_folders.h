// The folders of a library scan: the one folder a folder scan walks, resolved
// from the path its requester gave, and the order in which a whole-library
// scan walks its folders.
//
// Pure, apart from resolving local paths on the file system; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalog.h"

namespace orvane::server::scan {

// The errors of resolvePartialScanFolder, answered to the requester as they
// are.
extern const base::Error kErrScanPathRequired;       // "path is required"
extern const base::Error kErrScanPathDotDot;         // "path must not contain .."
extern const base::Error kErrScanPathOutsideLibrary;  // "path must resolve to a directory
                                                      // inside the library root"

// The library folder under which path lies, with its URI replaced by the
// resolved folder's URI: the file URI of the canonical local directory, or
// the canonical "smb://host:port/share[/path]". path may be an SMB URI, a
// file URI, an absolute local path or a path relative to a folder; the
// folders are tried in their stored order and the first that holds the path
// wins. A local target must be an existing directory whose canonical form
// (every symbolic link resolved) lies inside the folder's canonical root; an
// SMB target is not looked up. Errors: the three above.
base::Result<core::LibraryFolder> resolvePartialScanFolder(std::string_view path,
                                                           const core::Library& library);

// Sorts folders by their number of catalogued files, fewest first; equal
// numbers keep their order and a folder missing from counts counts 0.
void sortFoldersByFileCount(std::vector<core::LibraryFolder>& folders,
                            const std::map<std::string, int64_t>& counts);

}  // namespace orvane::server::scan
