#include "tray/win32/startup.h"

#include <filesystem>

#include "tray/win32/windows_text.h"

namespace orvane::tray::win32 {
namespace {

class StartupHandle {
 public:
  StartupHandle(const Api& api, HANDLE h) : api_(api), h_(h) {}
  StartupHandle(const StartupHandle&) = delete;
  StartupHandle& operator=(const StartupHandle&) = delete;
  ~StartupHandle() {
    if (h_ != nullptr) api_.CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  const Api& api_;
  HANDLE h_;
};

Error startupUserError(const Api& api, std::string_view what) {
  return Error::New("read current Windows user: " + api.lastError(what).message());
}

}  // namespace

Result<WindowsUser> CurrentWindowsUser(const Api& api) {
  HANDLE token = nullptr;
  if (!api.OpenProcessToken(api.GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return startupUserError(api, "OpenProcessToken");
  }
  StartupHandle tokenHandle(api, token);
  DWORD size = 0;
  api.GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return startupUserError(api, "GetTokenInformation");
  std::vector<uint8_t> buffer(size);
  if (!api.GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return startupUserError(api, "GetTokenInformation");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  PSID sid = user->User.Sid;
  wchar_t* text = nullptr;
  if (!api.ConvertSidToStringSidW(sid, &text))
    return startupUserError(api, "ConvertSidToStringSidW");
  WindowsUser result;
  result.sidText = Narrow(text);
  api.LocalFree(text);
  // A SID's length: 8 bytes of header and 4 per sub-authority.
  const auto* raw = static_cast<const uint8_t*>(sid);
  result.sid.assign(raw, raw + 8 + 4 * static_cast<size_t>(raw[1]));
  return result;
}

std::string SingleInstanceMutexName(const std::string& sidText) {
  return "Global\\Orvane.Tray." + sidText + ".v1";
}

Result<InstanceGuard> AcquireSingleInstance(const Api& api) {
  Result<WindowsUser> user = CurrentWindowsUser(api);
  if (!user) return user.error();
  const std::string name = SingleInstanceMutexName(user->sidText);
  Result<std::wstring> wideName = Wide(name);
  if (!wideName) return wideName.error();

  // Owner and the only access entry: the user. "P" keeps inherited entries
  // out.
  Result<std::wstring> sddl = Wide("O:" + user->sidText + "D:P(A;;GA;;;" + user->sidText + ")");
  if (!sddl) return sddl.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!api.ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
    return api.lastError("build mutex security descriptor");
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = descriptor;
  sa.bInheritHandle = FALSE;
  HANDLE mutex = api.CreateMutexW(&sa, FALSE, wideName->c_str());
  const DWORD created = api.GetLastError();
  api.LocalFree(descriptor);
  if (mutex == nullptr) return api.codeError("create mutex " + name, created);
  StartupHandle handle(api, mutex);
  if (created != ERROR_ALREADY_EXISTS) {
    InstanceGuard guard;
    guard.mutex = handle.release();
    return guard;
  }

  // It exists: a tray of this user, or a name taken by someone else.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR existing = nullptr;
  const DWORD rc = api.GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &existing);
  if (rc != ERROR_SUCCESS) return api.codeError("read owner of mutex " + name, rc);
  const bool ours =
      owner != nullptr && api.EqualSid(owner, const_cast<uint8_t*>(user->sid.data())) != FALSE;
  api.LocalFree(existing);
  if (!ours) return Error::New("single-instance mutex " + name + " is owned by another account");
  InstanceGuard guard;
  guard.alreadyRunning = true;
  return guard;
}

Result<std::string> OwnExecutablePath(const Api& api) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        api.GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return api.lastError("GetModuleFileNameW");
    if (n < buffer.size()) {
      buffer.resize(n);
      return Narrow(buffer);
    }
    // Cut off: try again with more room.
    if (buffer.size() >= 32768) return Error::New("GetModuleFileNameW: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> TrayDataDirectory(const Api& api, const std::vector<std::string>& env) {
  std::filesystem::path base;
  const std::string local = EnvironmentValue(env, "LOCALAPPDATA");
  if (!local.empty()) {
    Result<std::wstring> wide = Wide(local);
    if (!wide) return Error::New("LOCALAPPDATA: " + wide.error().message());
    base = *wide;
  } else {
    wchar_t* roaming = nullptr;
    const HRESULT hr = api.SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
    if (FAILED(hr)) {
      if (roaming != nullptr) api.CoTaskMemFree(roaming);
      return api.codeError("roaming application-data folder", static_cast<DWORD>(hr));
    }
    base = roaming;
    api.CoTaskMemFree(roaming);
  }
  return Narrow((base / L"Orvane").wstring());
}

void ShowErrorBox(const Api& api, const std::string& text) {
  Result<std::wstring> wide = Wide(text);
  api.MessageBoxW(nullptr, wide ? wide->c_str() : L"Orvane could not start.", L"Orvane",
                  MB_OK | MB_ICONERROR);
}

}  // namespace orvane::tray::win32
