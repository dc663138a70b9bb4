// The built-in "tv" media mode: television series from video files, named
// by their paths (show folders, season folders, episode markers). Its scan is
// the pooled folder-mode scan; each file becomes a show, a season and its
// episodes (or a special), or an extra of its show.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "core/mode.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::tv {

// The mode object; it keeps no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

// Imports one recognised file (the scan frame's import). Exposed for tests.
base::Error ImportFile(const base::Context& ctx, const scanframe::ImportRequest& req);

// The URI of the show folder of a file URI: the file's folder, or its parent
// when the file's folder is a season folder; empty when there is none.
std::string ShowFolderURI(std::string_view fileUri);

}  // namespace orvane::mode::tv
