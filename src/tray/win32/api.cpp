#include "tray/win32/api.h"

#include <array>

#include "tray/text.h"
#include "tray/win32/windows_text.h"

namespace orvane::tray::win32 {
namespace {

enum ApiLibrary {
  kernel32,
  advapi32,
  user32,
  shell32,
  ole32,
  wintrust,
  ws2_32,
  bcrypt,
  kApiLibraryCount
};

constexpr std::array<const wchar_t*, kApiLibraryCount> kApiLibraryFiles = {
    L"kernel32.dll", L"advapi32.dll", L"user32.dll", L"shell32.dll",
    L"ole32.dll",    L"wintrust.dll", L"ws2_32.dll", L"bcrypt.dll"};
constexpr std::array<const char*, kApiLibraryCount> kApiLibraryNames = {
    "kernel32.dll", "advapi32.dll", "user32.dll", "shell32.dll",
    "ole32.dll",    "wintrust.dll", "ws2_32.dll", "bcrypt.dll"};

}  // namespace

Result<std::wstring> Wide(std::string_view text) {
  Result<std::u16string> u16 = Utf16ForWindows(text);
  if (!u16) return u16.error();
  return std::wstring(u16->begin(), u16->end());
}

std::string Narrow(std::wstring_view text) {
  return Utf8FromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  return Narrow(std::wstring_view(text));
}

std::string Api::errorText(DWORD code) const {
  if (FormatMessageW == nullptr || LocalFree == nullptr) return UnknownWindowsError(code);
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return UnknownWindowsError(code);
  std::string text = TrimMessage(Narrow(std::wstring_view(buffer, n)));
  LocalFree(buffer);
  return text;
}

Error Api::codeError(std::string_view context, DWORD code) const {
  if (context.empty()) return Error::New(errorText(code));
  return Error::New(std::string(context) + ": " + errorText(code));
}

Error Api::lastError(std::string_view context) const { return codeError(context, GetLastError()); }

Result<Api> LoadApi() {
  // Every later LoadLibrary of this process (ours and the system's own
  // dependencies) searches only the system folder.
  Api api;
  // The codes of the loader's failures are read before anything else runs;
  // their texts need FormatMessageW, bound first when kernel32 loads.
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return Error::New("SetDefaultDllDirectories: " + api.errorText(::GetLastError()));
  }
  std::array<HMODULE, kApiLibraryCount> modules{};
  for (int lib = 0; lib < kApiLibraryCount; ++lib) {
    modules[lib] = ::LoadLibraryExW(kApiLibraryFiles[lib], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (modules[lib] == nullptr) {
      const DWORD code = ::GetLastError();
      return Error::New(std::string("load ") + kApiLibraryNames[lib] + ": " + api.errorText(code));
    }
    if (lib == kernel32) {
      api.FormatMessageW = reinterpret_cast<decltype(api.FormatMessageW)>(
          reinterpret_cast<void (*)()>(::GetProcAddress(modules[lib], "FormatMessageW")));
      api.LocalFree = reinterpret_cast<decltype(api.LocalFree)>(
          reinterpret_cast<void (*)()>(::GetProcAddress(modules[lib], "LocalFree")));
    }
  }
#define ORVANE_TRAY_WIN32_BIND(lib, fn)                                                  \
  {                                                                                      \
    FARPROC proc = ::GetProcAddress(modules[lib], #fn);                                  \
    if (proc == nullptr) {                                                               \
      const DWORD code = ::GetLastError();                                               \
      return Error::New(std::string("bind " #fn " in ") + kApiLibraryNames[lib] + ": " + \
                        api.errorText(code));                                            \
    }                                                                                    \
    api.fn = reinterpret_cast<decltype(api.fn)>(reinterpret_cast<void (*)()>(proc));     \
  }
  ORVANE_TRAY_WIN32_FUNCTIONS(ORVANE_TRAY_WIN32_BIND)
#undef ORVANE_TRAY_WIN32_BIND
  // The libraries stay loaded for the life of the process.
  return api;
}

}  // namespace orvane::tray::win32
