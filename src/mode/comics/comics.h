// The built-in "comics" media mode: comic archives and PDFs (cbz, cbr, cb7,
// cbt, pdf) catalogued as series and issues, with their years, publishers
// and Comic Vine identifiers, from file and folder names alone.
#pragma once

#include <memory>

#include "core/mode.h"

namespace orvane::mode::comics {

// The mode object. It holds no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

}  // namespace orvane::mode::comics
