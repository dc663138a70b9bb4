// The built-in "movies" media mode: films from video files, named by their
// file and folder names. Its scan is the pooled folder-mode scan; each file
// becomes a film with its decade, collection, identifiers and artwork, or an
// extra of its film.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "core/mode.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::movies {

// The mode object; it keeps no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

// Imports one recognised file (the scan frame's import). Exposed for tests.
base::Error ImportFile(const base::Context& ctx, const scanframe::ImportRequest& req);

}  // namespace orvane::mode::movies
