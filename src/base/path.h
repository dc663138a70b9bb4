// Lexical handling of slash-separated paths (URI paths, share paths, local
// POSIX paths), without touching any file system.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// The shortest equivalent path: repeated slashes and "." elements removed,
// ".." resolved against the element before it (and dropped at the root of
// an absolute path); "." when nothing remains.
std::string CleanSlashPath(std::string_view p);

}  // namespace orvane::base
