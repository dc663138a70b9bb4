// Pictures on Wikimedia Commons: the address of a file's 1600-pixel
// rendition.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::wikimedia {

// The built-in Commons origin, "/wiki/Special:FilePath/", the name (trimmed,
// spaces as "_") escaped as one path segment, and "?width=1600"; empty
// for a blank name.
std::string commonsImageURL(std::string_view fileName);

}  // namespace orvane::wikimedia
