// The Roon adapter: turns one Roon browse export file, written by a
// separate collector, into a sealed manifest of albums, tracks, artists and
// genres with their playlists. Exports carry no file paths, outside
// identifiers or play state.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "migration/manifest.h"

namespace orvane::migration {

// The largest export file read; a longer one is refused before reading.
inline constexpr int64_t kRoonExportMaxBytes = int64_t{256} << 20;

// Reads the export at path and fills out with its sealed manifest for the
// target profile. The file must be a regular file of at most 256 MiB, a
// complete export of schema 1 taken while the library did not change, with
// unique classified items whose parents and playlist entries are exported.
// Errors begin with "roon browse export: " (a read error is returned as it
// came; sealing errors are Seal's); on error out is empty.
base::Error SnapshotRoonExport(const std::string& path, const std::string& targetProfileId,
                               Manifest& out, const SealOptions& opts = {});

}  // namespace orvane::migration
