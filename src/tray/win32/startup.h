// What the tray program settles before its window exists: the user it runs
// as, the one-tray-per-user guard, its own path, its data folder and the
// error box it shows when it cannot start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// The user of this process's token: the security identifier as bytes and
// in its text form ("S-1-5-21-..."). Error: "read current Windows user: %w".
struct WindowsUser {
  std::vector<uint8_t> sid;
  std::string sidText;
};
Result<WindowsUser> CurrentWindowsUser(const Api& api);

// The name of the single-instance mutex of that user.
std::string SingleInstanceMutexName(const std::string& sidText);

// The single-instance guard: a named mutex, "Global\Orvane.Tray.<SID>.v1",
// created without taking ownership, whose security descriptor gives the user
// alone access (and makes the user its owner). When it already exists it is
// another tray of this user when the user owns it (alreadyRunning; the
// handle is closed), else the error "single-instance mutex %s is owned by
// another account" (someone else took the name). Other errors are the
// Windows ones. On success the handle stays open for the tray's life.
struct InstanceGuard {
  HANDLE mutex = nullptr;
  bool alreadyRunning = false;
};
Result<InstanceGuard> AcquireSingleInstance(const Api& api);

// The full path of the tray's own executable.
Result<std::string> OwnExecutablePath(const Api& api);

// "Orvane" inside LOCALAPPDATA (from env, when set and not empty), else
// inside the roaming application-data folder.
Result<std::string> TrayDataDirectory(const Api& api, const std::vector<std::string>& env);

// MessageBoxW without an owner, titled "Orvane", with the error icon; blocks
// until the user closes it.
void ShowErrorBox(const Api& api, const std::string& text);

}  // namespace orvane::tray::win32
