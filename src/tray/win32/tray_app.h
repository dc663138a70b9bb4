// The tray's user interface: a hidden window that owns the notification-area
// icon, whose tooltip shows the supervisor's state line; a left click opens
// the web client, a right click the menu (state, Open Orvane, Restart, Start
// at Login, Quit). Start at login is the "Orvane" value of the current
// user's Run key.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/supervisor.h"
#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// The one tray of the process (the window procedure reaches it through a
// process-wide reference). The window procedure, the menu and the commands
// run on the thread that created it and runs run(); setState may be called
// from any thread.
class TrayApp {
 public:
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // The supervisor whose operations the menu calls; it must stay alive until
  // close() has returned or the tray is destroyed.
  void attach(Supervisor& supervisor);

  // The message loop: ends with WM_QUIT (no error) or GetMessageW's failure.
  Error run();

  // The supervisor's state function: stores the state and shows its state
  // line as the tooltip ("tray tooltip update: %v" logged on failure).
  void setState(const State& state);

  // The first call stops the supervisor in this thread, deletes the icon and
  // destroys the window, which ends the message loop; later calls do nothing.
  void close();

  bool startAtLoginEnabled();
  Error setStartAtLogin(bool on);
  Error toggleStartAtLogin();

 private:
  friend Result<std::unique_ptr<TrayApp>> newTrayApp(const Api& api, LogFunc logf);
  friend LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  TrayApp(const Api& api, LogFunc logf);
  bool handle(UINT msg, WPARAM wp, LPARAM lp);
  void runCommand(int id);
  void openWeb();
  void showMenu();
  void logf(const std::string& line);
  State currentState();
  NOTIFYICONDATAW iconData() const;

  const Api& api_;
  const LogFunc logf_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  Supervisor* supervisor_ = nullptr;
  std::atomic<bool> iconAdded_{false};

  std::shared_mutex mu_;
  State state_;  // guarded by mu_

  std::atomic<bool> quit_{false};

  std::mutex tasksMu_;
  std::vector<std::thread> restarts_;  // guarded by tasksMu_; joined by close()
};

// Registers the window class "OrvaneTrayWindow" (an existing one is
// accepted), creates the hidden window "Orvane", loads the standard
// application icon and adds the notification icon with the tooltip "Orvane";
// the tray starts in state stopped. On failure nothing is left behind.
// Borrows api, which must outlive the tray.
Result<std::unique_ptr<TrayApp>> newTrayApp(const Api& api, LogFunc logf);

}  // namespace orvane::tray::win32
