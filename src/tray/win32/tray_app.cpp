#include "tray/win32/tray_app.h"

#include <cstring>

#include "tray/menu.h"
#include "tray/text.h"
#include "tray/win32/startup.h"

namespace orvane::tray::win32 {
namespace {

constexpr UINT kTrayIconId = 1;
constexpr UINT kTrayCallbackMessage = WM_APP + 1;

// The process-wide reference the window procedure reaches the tray by.
std::atomic<TrayApp*> gTrayApp{nullptr};

void trayCopyTip(NOTIFYICONDATAW& nid, std::string_view text) {
  const std::u16string tip = TooltipText(text);
  std::memset(nid.szTip, 0, sizeof(nid.szTip));
  std::memcpy(nid.szTip, tip.data(), tip.size() * sizeof(char16_t));
}

std::wstring trayWide(std::string_view text) {
  Result<std::wstring> wide = Wide(text);
  return wide ? *wide : std::wstring();
}

}  // namespace

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TrayApp* app = gTrayApp.load();
  if (app != nullptr && app->hwnd_ == hwnd && app->handle(msg, wp, lp)) return 0;
  // The reference is set before the window is created and cleared after it
  // is gone, so the default procedure is always reachable through it.
  if (app != nullptr) return app->api_.DefWindowProcW(hwnd, msg, wp, lp);
  return 0;
}

TrayApp::TrayApp(const Api& api, LogFunc logf) : api_(api), logf_(std::move(logf)) {}

TrayApp::~TrayApp() {
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    for (std::thread& t : restarts_) t.join();
    restarts_.clear();
  }
  if (iconAdded_.exchange(false)) {
    NOTIFYICONDATAW nid = iconData();
    api_.Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  if (hwnd_ != nullptr && !quit_.load()) api_.DestroyWindow(hwnd_);
  TrayApp* self = this;
  gTrayApp.compare_exchange_strong(self, nullptr);
}

Result<std::unique_ptr<TrayApp>> newTrayApp(const Api& api, LogFunc logf) {
  std::unique_ptr<TrayApp> app(new TrayApp(api, std::move(logf)));
  TrayApp* none = nullptr;
  if (!gTrayApp.compare_exchange_strong(none, app.get())) {
    return Error::New("a tray already exists in this process");
  }

  HMODULE module = nullptr;
  if (!api.GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &module)) {
    return api.lastError("GetModuleHandleExW");
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = trayWindowProc;
  wc.hInstance = module;
  const std::wstring className = trayWide(kWindowClass);
  wc.lpszClassName = className.c_str();
  if (api.RegisterClassExW(&wc) == 0) {
    const DWORD code = api.GetLastError();
    if (code != ERROR_CLASS_ALREADY_EXISTS) return api.codeError("RegisterClassExW", code);
  }
  const std::wstring title = trayWide(kAppTitle);
  HWND hwnd = api.CreateWindowExW(0, className.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr,
                                  nullptr, module, nullptr);
  if (hwnd == nullptr) return api.lastError("CreateWindowExW");
  app->hwnd_ = hwnd;
  app->icon_ = api.LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  if (app->icon_ == nullptr) {
    Error e = api.lastError("LoadIconW");
    api.DestroyWindow(hwnd);
    app->hwnd_ = nullptr;
    return e;
  }
  NOTIFYICONDATAW nid = app->iconData();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallbackMessage;
  nid.hIcon = app->icon_;
  trayCopyTip(nid, kAppTitle);
  if (!api.Shell_NotifyIconW(NIM_ADD, &nid)) {
    Error e = api.lastError("Shell_NotifyIconW");
    api.DestroyWindow(hwnd);
    app->hwnd_ = nullptr;
    return e;
  }
  app->iconAdded_ = true;
  return app;
}

NOTIFYICONDATAW TrayApp::iconData() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  return nid;
}

void TrayApp::attach(Supervisor& supervisor) { supervisor_ = &supervisor; }

void TrayApp::logf(const std::string& line) {
  if (logf_) logf_(line);
}

Error TrayApp::run() {
  MSG msg;
  for (;;) {
    const BOOL got = api_.GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return api_.lastError("GetMessageW");
    if (got == 0) return {};
    api_.TranslateMessage(&msg);
    api_.DispatchMessageW(&msg);
  }
}

void TrayApp::setState(const State& state) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    state_ = state;
  }
  if (!iconAdded_.load()) return;
  NOTIFYICONDATAW nid = iconData();
  nid.uFlags = NIF_TIP;
  trayCopyTip(nid, state.MenuText());
  if (!api_.Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    logf("tray tooltip update: " + api_.lastError().message());
  }
}

State TrayApp::currentState() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return state_;
}

bool TrayApp::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      api_.PostQuitMessage(0);
      return true;
    case WM_CLOSE:
      close();
      return true;
    case WM_COMMAND:
      runCommand(LOWORD(wp));
      return true;
    case kTrayCallbackMessage:
      switch (static_cast<UINT>(lp)) {
        case WM_LBUTTONUP:
          openWeb();
          return true;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

void TrayApp::runCommand(int id) {
  switch (id) {
    case kCmdOpen:
      openWeb();
      break;
    case kCmdRestart:
      if (supervisor_ != nullptr && !quit_.load()) {
        // The menu returns at once; the stop and the new launch run apart.
        std::lock_guard<std::mutex> lock(tasksMu_);
        Supervisor* supervisor = supervisor_;
        restarts_.emplace_back([supervisor] { supervisor->Restart(); });
      }
      break;
    case kCmdStartAtLogin:
      if (Error e = toggleStartAtLogin()) {
        logf("start at login: " + e.message());
        ShowErrorBox(api_, "Could not update Start at Login: " + e.message());
      }
      break;
    case kCmdQuit:
      close();
      break;
    default:
      break;
  }
}

void TrayApp::openWeb() {
  const State state = currentState();
  if (state.Kind != kStateRunning || state.Port == 0) return;
  const std::string address = WebAddress(state.Port);
  const std::wstring wideAddress = trayWide(address);
  const auto result = reinterpret_cast<INT_PTR>(
      api_.ShellExecuteW(hwnd_, L"open", wideAddress.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  const std::string error = "ShellExecuteW failed: " + api_.errorText(static_cast<DWORD>(result));
  logf("open " + address + ": " + error);
  ShowErrorBox(api_, "Could not open Orvane: " + error);
}

void TrayApp::showMenu() {
  HMENU menu = api_.CreatePopupMenu();
  if (menu == nullptr) {
    logf("create menu: " + api_.lastError().message());
    return;
  }
  const State state = currentState();
  const bool canOpen = state.Kind == kStateRunning && state.Port != 0;
  api_.AppendMenuW(menu, MF_STRING | MF_GRAYED, kCmdState, trayWide(state.MenuText()).c_str());
  api_.AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  api_.AppendMenuW(menu, MF_STRING | (canOpen ? 0 : MF_GRAYED), kCmdOpen,
                   trayWide(kOpenItem).c_str());
  api_.AppendMenuW(menu, MF_STRING, kCmdRestart, trayWide(kRestartItem).c_str());
  api_.AppendMenuW(menu, MF_STRING | (startAtLoginEnabled() ? MF_CHECKED : 0), kCmdStartAtLogin,
                   trayWide(kStartAtLoginItem).c_str());
  api_.AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  api_.AppendMenuW(menu, MF_STRING, kCmdQuit, trayWide(kQuitItem).c_str());

  POINT at;
  if (!api_.GetCursorPos(&at)) {
    logf("cursor: " + api_.lastError().message());
    api_.DestroyMenu(menu);
    return;
  }
  // In the foreground, the menu closes when the user clicks elsewhere.
  api_.SetForegroundWindow(hwnd_);
  const int chosen =
      api_.TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
  api_.PostMessageW(hwnd_, WM_NULL, 0, 0);
  if (chosen != 0) runCommand(chosen);
  api_.DestroyMenu(menu);
}

void TrayApp::close() {
  if (quit_.exchange(true)) return;
  {
    // A Restart still under way would launch again after the stop.
    std::lock_guard<std::mutex> lock(tasksMu_);
    for (std::thread& t : restarts_) t.join();
    restarts_.clear();
  }
  if (supervisor_ != nullptr) supervisor_->StopSync();
  if (iconAdded_.exchange(false)) {
    NOTIFYICONDATAW nid = iconData();
    if (!api_.Shell_NotifyIconW(NIM_DELETE, &nid)) {
      logf("tray icon delete: " + api_.lastError().message());
    }
  }
  api_.DestroyWindow(hwnd_);
}

bool TrayApp::startAtLoginEnabled() {
  Result<std::string> own = OwnExecutablePath(api_);
  if (!own) return false;
  const std::wstring key = trayWide(kRunKey);
  const std::wstring name = trayWide(kRunValueName);
  HKEY run = nullptr;
  if (api_.RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &run) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD size = 0;
  bool enabled = false;
  if (api_.RegQueryValueExW(run, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (api_.RegQueryValueExW(run, name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data()), &got) == ERROR_SUCCESS &&
        type == REG_SZ) {
      value.resize(std::min<size_t>(got / sizeof(wchar_t), value.size()));
      // The stored data may or may not carry its terminating zero.
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      enabled = RunValueMatches(Narrow(value), *own);
    }
  }
  api_.RegCloseKey(run);
  return enabled;
}

Error TrayApp::setStartAtLogin(bool on) {
  Result<std::string> own = OwnExecutablePath(api_);
  if (!own) return own.error();
  Result<std::wstring> data = Wide(RunValueFor(*own));
  if (!data) return data.error();
  const std::wstring key = trayWide(kRunKey);
  const std::wstring name = trayWide(kRunValueName);
  HKEY run = nullptr;
  LSTATUS rc = api_.RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                                    KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &run, nullptr);
  if (rc != ERROR_SUCCESS) return api_.codeError("", static_cast<DWORD>(rc));
  if (on) {
    rc = api_.RegSetValueExW(run, name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(data->c_str()),
                             static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)));
  } else {
    rc = api_.RegDeleteValueW(run, name.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  api_.RegCloseKey(run);
  if (rc != ERROR_SUCCESS) return api_.codeError("", static_cast<DWORD>(rc));
  return {};
}

Error TrayApp::toggleStartAtLogin() { return setStartAtLogin(!startAtLoginEnabled()); }

}  // namespace orvane::tray::win32
