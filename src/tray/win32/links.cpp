#include "tray/win32/links.h"

#include <windows.h>

namespace orvane::tray::win32 {

LinkCheck ReparsePointCheck(const Api& api) {
  return [&api](const std::string& path) {
    Result<std::wstring> wide = Wide(path);
    if (!wide) return false;
    const DWORD attributes = api.GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
}

}  // namespace orvane::tray::win32
