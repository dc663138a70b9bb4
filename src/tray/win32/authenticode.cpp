#include "tray/win32/authenticode.h"

#include <filesystem>

namespace orvane::tray::win32 {
namespace {

// WINTRUST_ACTION_GENERIC_VERIFY_V2 of softpub.h.
GUID authGenericVerifyV2() {
  return GUID{0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
}

std::string authBaseName(const std::wstring& path) {
  return Narrow(std::filesystem::path(path).filename().wstring());
}

}  // namespace

Result<std::shared_ptr<void>> verifyAuthenticode(const Api& api, const std::string& path) {
  Result<std::wstring> wide = Wide(path);
  if (!wide) return Error::New("invalid executable path: " + wide.error().message());
  const std::string base = authBaseName(*wide);

  // Held from before the check: others may read the file (the loader does
  // when it is started) but not write, rename or delete it.
  HANDLE file = api.CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Error::New("Authenticode trust failed for " + base + ": " + api.lastError().message());
  }
  std::shared_ptr<void> pin(file, [&api](void* h) { api.CloseHandle(h); });

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = wide->c_str();
  fileInfo.hFile = nullptr;
  fileInfo.pgKnownSubject = nullptr;

  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_DISABLE_MD2_MD4;

  GUID action = authGenericVerifyV2();
  const LONG verified =
      api.WinVerifyTrustEx(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  const LONG closed = api.WinVerifyTrustEx(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (verified != 0) {
    return Error::New("Authenticode trust failed for " + base + ": " +
                      api.errorText(static_cast<DWORD>(verified)));
  }
  if (closed != 0) {
    return Error::New("Authenticode state cleanup failed: " +
                      api.errorText(static_cast<DWORD>(closed)));
  }
  return pin;
}

PayloadVerifier AuthenticodeVerifier(const Api& api) {
  return [&api](const std::string& path) { return verifyAuthenticode(api, path); };
}

}  // namespace orvane::tray::win32
