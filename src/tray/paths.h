// Paths in the tray core are UTF-8 text. std::filesystem reads and writes
// narrow strings in the system's ANSI code page on Windows, so every path
// passes through these helpers, which go through UTF-16 there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::tray {

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// std::fopen of a UTF-8 path (_wfopen on Windows).
std::FILE* OpenFileUtf8(const std::string& path, const char* mode);

}  // namespace orvane::tray
