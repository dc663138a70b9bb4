// Every Windows function the tray calls, bound by name at run time from the
// system folder: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)
// first, then LoadLibraryExW(..., LOAD_LIBRARY_SEARCH_SYSTEM32) of each
// library and GetProcAddress of each function, so that no library is ever
// taken from the program's own folder or the current directory. Only those
// loader functions are imported statically.
//
// The one Api is built in main and borrowed by everything else; it must
// outlive them. Its members are plain function pointers, callable from any
// thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h (lean: without the old winsock.h) before the others.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wintrust.h>

#include <string>
#include <string_view>

#include "tray/error.h"

// mingw-w64 10 lacks this provider flag.
#ifndef WTD_DISABLE_MD2_MD4
#define WTD_DISABLE_MD2_MD4 0x00002000
#endif

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

namespace orvane::tray::win32 {

// (library, function) for every bound function.
#define ORVANE_TRAY_WIN32_FUNCTIONS(X)                              \
  X(kernel32, GetLastError)                                         \
  X(kernel32, FormatMessageW)                                       \
  X(kernel32, LocalFree)                                            \
  X(kernel32, CloseHandle)                                          \
  X(kernel32, CreateMutexW)                                         \
  X(kernel32, GetModuleHandleExW)                                   \
  X(kernel32, GetModuleFileNameW)                                   \
  X(kernel32, AttachConsole)                                        \
  X(kernel32, FreeConsole)                                          \
  X(kernel32, SetConsoleCtrlHandler)                                \
  X(kernel32, GenerateConsoleCtrlEvent)                             \
  X(kernel32, CreateJobObjectW)                                     \
  X(kernel32, SetInformationJobObject)                              \
  X(kernel32, OpenProcess)                                          \
  X(kernel32, AssignProcessToJobObject)                             \
  X(kernel32, GetCurrentProcessId)                                  \
  X(kernel32, GetCurrentProcess)                                    \
  X(kernel32, CreateProcessW)                                       \
  X(kernel32, InitializeProcThreadAttributeList)                    \
  X(kernel32, UpdateProcThreadAttribute)                            \
  X(kernel32, DeleteProcThreadAttributeList)                        \
  X(kernel32, ResumeThread)                                         \
  X(kernel32, TerminateProcess)                                     \
  X(kernel32, WaitForSingleObject)                                  \
  X(kernel32, GetExitCodeProcess)                                   \
  X(kernel32, CreatePipe)                                           \
  X(kernel32, ReadFile)                                             \
  X(kernel32, SetHandleInformation)                                 \
  X(kernel32, CreateFileW)                                          \
  X(kernel32, GetEnvironmentStringsW)                               \
  X(kernel32, FreeEnvironmentStringsW)                              \
  X(advapi32, OpenProcessToken)                                     \
  X(advapi32, GetTokenInformation)                                  \
  X(advapi32, ConvertSidToStringSidW)                               \
  X(advapi32, ConvertStringSecurityDescriptorToSecurityDescriptorW) \
  X(advapi32, GetSecurityInfo)                                      \
  X(advapi32, EqualSid)                                             \
  X(advapi32, RegOpenKeyExW)                                        \
  X(advapi32, RegCreateKeyExW)                                      \
  X(advapi32, RegQueryValueExW)                                     \
  X(advapi32, RegSetValueExW)                                       \
  X(advapi32, RegDeleteValueW)                                      \
  X(advapi32, RegCloseKey)                                          \
  X(user32, RegisterClassExW)                                       \
  X(user32, CreateWindowExW)                                        \
  X(user32, DefWindowProcW)                                         \
  X(user32, DestroyWindow)                                          \
  X(user32, GetMessageW)                                            \
  X(user32, TranslateMessage)                                       \
  X(user32, DispatchMessageW)                                       \
  X(user32, PostQuitMessage)                                        \
  X(user32, LoadIconW)                                              \
  X(user32, CreatePopupMenu)                                        \
  X(user32, AppendMenuW)                                            \
  X(user32, DestroyMenu)                                            \
  X(user32, TrackPopupMenu)                                         \
  X(user32, GetCursorPos)                                           \
  X(user32, SetForegroundWindow)                                    \
  X(user32, PostMessageW)                                           \
  X(user32, MessageBoxW)                                            \
  X(shell32, Shell_NotifyIconW)                                     \
  X(shell32, ShellExecuteW)                                         \
  X(shell32, SHGetKnownFolderPath)                                  \
  X(ole32, CoTaskMemFree)                                           \
  X(wintrust, WinVerifyTrustEx)                                     \
  X(ws2_32, WSAStartup)                                             \
  X(ws2_32, WSAGetLastError)                                        \
  X(ws2_32, socket)                                                 \
  X(ws2_32, bind)                                                   \
  X(ws2_32, listen)                                                 \
  X(ws2_32, getsockname)                                            \
  X(ws2_32, closesocket)                                            \
  X(ws2_32, connect)                                                \
  X(ws2_32, send)                                                   \
  X(ws2_32, recv)                                                   \
  X(ws2_32, select)                                                 \
  X(ws2_32, ioctlsocket)                                            \
  X(ws2_32, getsockopt)                                             \
  X(ws2_32, getaddrinfo)                                            \
  X(ws2_32, freeaddrinfo)                                           \
  X(bcrypt, BCryptGenRandom)

struct Api {
#define ORVANE_TRAY_WIN32_MEMBER(lib, fn) decltype(&::fn) fn = nullptr;
  ORVANE_TRAY_WIN32_FUNCTIONS(ORVANE_TRAY_WIN32_MEMBER)
#undef ORVANE_TRAY_WIN32_MEMBER

  // The system's text for a Windows error code (trailing line breaks
  // removed), or "winapi error #<code>".
  std::string errorText(DWORD code) const;
  // GetLastError's code as an error, "context: text" (just the text when
  // context is empty).
  Error lastError(std::string_view context = {}) const;
  Error codeError(std::string_view context, DWORD code) const;
};

// Binds every function. Errors: "load <library>.dll: <error>" or
// "bind <function> in <library>.dll: <error>", naming what is missing.
Result<Api> LoadApi();

// A UTF-8 text as a NUL-terminated wide string for a Windows call.
Result<std::wstring> Wide(std::string_view text);
// A wide text from a Windows call as UTF-8.
std::string Narrow(const wchar_t* text);
std::string Narrow(std::wstring_view text);

}  // namespace orvane::tray::win32
