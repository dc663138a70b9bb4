// The built-in "games" media mode: cartridge, disc and archive images
// catalogued as games with their platform, region, developer, genre and
// franchise, from file and folder names alone.
#pragma once

#include <memory>

#include "core/mode.h"

namespace orvane::mode::games {

// The mode object. It holds no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

}  // namespace orvane::mode::games
