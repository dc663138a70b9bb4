// The built-in "audiobooks" media mode: audio files catalogued as books with
// their authors, narrators, series, publishers, genres and years, from the
// folder layout, bracketed tags in names and the files' embedded tags. Each
// file is one numbered part of its book.
#pragma once

#include <memory>

#include "core/mode.h"

namespace orvane::mode::audiobooks {

// The mode object. It holds no state and is safe for concurrent use.
std::shared_ptr<core::ServerMode> NewMode();

}  // namespace orvane::mode::audiobooks
