// The chiptune import: one chiptune file (NSF, NSFe, GBS, SPC, VGM, VGZ and
// the tracker formats) becomes, during the scan itself, one album with its
// artists, composer and format, and one track per song of the file. All the
// tracks share the file; each is linked to it under its own role
// ("subsong:<index>"), so a client can play one chosen song of the file.
//
// No state and no locks; the sink and the scan-context hooks must be safe for
// concurrent use.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"
#include "mode/music/chiptune_headers.h"

namespace orvane::mode::music {

// The role of a song of a chiptune file: "subsong:" and its 0-based index.
std::string subsongRole(int index);

// The trimmed name of the song in the header, else "Track <index + 1>".
std::string subsongName(int index, const ChiptuneInfo& info);

// Imports the registered chiptune file `file` (its uri, path and extension)
// with id fileId. The header is read through `provider` (may be null; an
// unreadable file counts as one song without names). Then the analysis
// request of the file and, when the scan has an enrichment hook, enrichment
// of the album, each track and each artist are requested. Errors of the
// artist, album, format and track writes, the file links, the analysis and
// enrichment requests, and ctx's error between songs end the import; what
// was written stays. Composer and edge write failures are ignored.
base::Error importChiptune(const base::Context& ctx, core::StorageProvider* provider,
                           const std::string& fileId, const core::ScanContext& scan,
                           const core::File& file);

}  // namespace orvane::mode::music
