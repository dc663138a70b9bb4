// A ZIP archive written wholly in memory through minizip, with every member
// stamped the same way so that equal members always give equal bytes. The
// only code of the package that includes minizip.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::supportdiag {

// One member: its name inside the archive (no folder is implied) and its
// bytes, borrowed until WriteZipArchive returns.
struct ZipMember {
  std::string name;
  std::string_view data;
};

// The archive of members, in the order given: each compressed with
// Deflate, recorded as made on Unix with the permissions of a regular file
// 0600, and dated 1 January 1980 00:00:00 whatever the time of writing.
// No archive comment, no extra fields, no data descriptors.
//
// maxBytes bounds the buffer: a write that would grow the archive beyond
// it fails, as a full disk would. (minizip 1.1 leaks its 88-byte copy of a
// member's central header when that member's local header cannot be
// written, so a bound that falls inside a local header costs a little
// memory.) Fails with "zip: create archive", "zip: add <name>: ...",
// "zip: write <name>: ...", "zip: close <name>: ..." or "zip: close
// archive: ..."; a failure gives no bytes.
base::Result<std::string> WriteZipArchive(
    const std::vector<ZipMember>& members,
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

}  // namespace orvane::supportdiag
