/*
 * Converts between UTF-8 text and file system paths, and opens files by UTF-8 name. On Windows
 * everything goes through UTF-16; elsewhere the bytes pass through unchanged.
 */
#include "tray/paths.h"

#include "tray/text.h"

namespace orvane::tray {

#ifdef _WIN32

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  std::u16string wide = Utf16FromUtf8(utf8);
  // wchar_t has 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return Utf8FromUtf16(std::u16string(wide.begin(), wide.end()));
}

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  std::u16string wpath = Utf16FromUtf8(path);
  std::u16string wmode = Utf16FromUtf8(mode);
  // The casts rely on char16_t and wchar_t having the same size here.
  return ::_wfopen(reinterpret_cast<const wchar_t*>(wpath.c_str()),
                   reinterpret_cast<const wchar_t*>(wmode.c_str()));
}

#else

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string Utf8FromPath(const std::filesystem::path& path) { return path.native(); }

std::FILE* OpenFileUtf8(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

#endif

}  // namespace orvane::tray
