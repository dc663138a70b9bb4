// orvane-tray: the Windows notification-area program that keeps the server
// running for the signed-in user. It has no console and takes no arguments:
// one tray per user, its data in LOCALAPPDATA\Orvane, the server supervised
// from the first launch until the user chooses Quit.
#include <string>

#include "tray/log.h"
#include "tray/supervisor.h"
#include "tray/text.h"
#include "tray/win32/api.h"
#include "tray/win32/authenticode.h"
#include "tray/win32/launcher.h"
#include "tray/win32/network.h"
#include "tray/win32/startup.h"
#include "tray/win32/tray_app.h"

#ifndef ORVANE_TRAY_VERSION
#define ORVANE_TRAY_VERSION "dev"
#endif

namespace orvane::tray::win32 {
namespace {

#ifdef ORVANE_TRAY_REQUIRE_AUTHENTICODE
constexpr bool kRequireAuthenticode = true;
#else
constexpr bool kRequireAuthenticode = false;
#endif

// From the icon to the end of the message loop. The supervisor lives inside
// the tray's lifetime, so its last state reports still find the tray.
int runTray(const Api& api, SupervisorConfig cfg, TrayLog& log) {
  Result<std::unique_ptr<TrayApp>> tray = newTrayApp(api, log.printer());
  if (!tray) {
    log.print("tray init: " + tray.error().message());
    ShowErrorBox(api, "Failed to create tray icon: " + tray.error().message());
    return 1;
  }
  Win32Launcher launcher(api);
  Win32Network network(api);
  Win32System system(api);
  SteadyClock clock;
  SupervisorOps ops = DefaultSupervisorOps(launcher, network);
  ops.verifyPayload = AuthenticodeVerifier(api);
  Supervisor supervisor(Normalize(std::move(cfg)), std::move(ops), system, clock);
  TrayApp& app = **tray;
  app.attach(supervisor);
  supervisor.SetOnStateChange([&app](const State& state) { app.setState(state); });

  // The first launch (and any version probes of staged copies) happens
  // before the message loop runs.
  supervisor.Start();

  if (Error e = app.run()) log.print("message loop: " + e.message());
  // After Quit this does nothing; after a failed loop it stops the server
  // and waits for a Restart still under way, before the supervisor goes.
  app.close();
  return 0;
}

int trayMain() {
  Result<Api> loaded = LoadApi();
  if (!loaded) {
    // Without the system's functions there is no box to show.
    std::fprintf(stderr, "Failed to initialize: %s\n", loaded.error().message().c_str());
    return 1;
  }
  const Api& api = *loaded;

  Result<InstanceGuard> guard = AcquireSingleInstance(api);
  if (!guard) {
    ShowErrorBox(api, "Failed to establish the single-instance guard: " + guard.error().message());
    return 1;
  }
  if (guard->alreadyRunning) return 0;

  Result<std::string> own = OwnExecutablePath(api);
  if (!own) {
    ShowErrorBox(api, "Failed to initialize: " + own.error().message());
    api.CloseHandle(guard->mutex);
    return 1;
  }
  // The anti-tamper self-check: a build that insists on signed executables
  // insists on its own signature first.
  if (kRequireAuthenticode) {
    Result<std::shared_ptr<void>> verified = verifyAuthenticode(api, *own);
    if (!verified) {
      ShowErrorBox(api, "Failed to initialize: " + verified.error().message());
      api.CloseHandle(guard->mutex);
      return 1;
    }
  }
  Win32System system(api);
  Result<std::string> dataDir = TrayDataDirectory(api, system.environment());
  if (!dataDir) {
    ShowErrorBox(api, "Failed to initialize: " + dataDir.error().message());
    api.CloseHandle(guard->mutex);
    return 1;
  }

  TrayLog log;
  SupervisorConfig cfg =
      DefaultSupervisorConfig(*own, *dataDir, kRequireAuthenticode, log.printer());
  // A log file that cannot be opened leaves the log on the standard error.
  (void)log.open(*dataDir);
  log.print(Sprintf("Orvane tray %s starting", ORVANE_TRAY_VERSION));

  const int code = runTray(api, std::move(cfg), log);
  log.close();
  api.CloseHandle(guard->mutex);
  return code;
}

}  // namespace
}  // namespace orvane::tray::win32

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return orvane::tray::win32::trayMain(); }
