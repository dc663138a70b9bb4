// The file an entity plays from, as the server resolves it for a
// transcoder: its storage path and record within the libraries a caller
// may use, or the status and message of why there is none.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "core/catalog.h"

namespace orvane::playback {

struct ResolvedSource {
  std::string path;  // the storage URI of the file
  core::File file;
  int status = 0;  // 0 on success, else the HTTP status of the failure
  std::string error;
};

// Resolves an entity's playable file (a file id picks that file; empty:
// the catalogue's choice) among the libraries allowed (null: every
// library); ctx is the request's or the session's.
using ResolveSourceFunc = std::function<ResolvedSource(
    const base::Context& ctx, const std::string& entityId, const std::string& fileId,
    const std::map<std::string, bool>* allowed)>;

}  // namespace orvane::playback
