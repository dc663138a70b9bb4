// The built-in "podcasts" media mode: audio files catalogued as podcasts,
// episodes, hosts, genres and years, from folder and file names, embedded
// tags and, when the podcast folder holds one, its local "feed.xml".
#pragma once

#include <memory>

#include "core/mode.h"

namespace orvane::mode::podcasts {

// The mode object. It holds no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

}  // namespace orvane::mode::podcasts
