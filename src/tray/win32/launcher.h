// Process creation on Windows: the server and its version probes start
// suspended, with their window hidden, in a new process group, with only
// their own pipe ends inherited; each is assigned to a new Job Object that
// kills every process in it when closed, and only then resumed, so that no
// child it starts can escape the containment.
#pragma once

#include <memory>
#include <mutex>

#include "tray/platform.h"
#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// Thread-safe. Borrows api, which must outlive the launcher and every
// process it returns.
class Win32Launcher : public Launcher {
 public:
  explicit Win32Launcher(const Api& api);

  Launched launch(const Command& command) override;
  Captured capture(const std::string& path, const std::vector<std::string>& args, size_t maxOutput,
                   std::chrono::milliseconds timeout) override;

 private:
  const Api& api_;
  // Held while inheritable handles exist (from their creation until the
  // child has been created and our copies of its ends are closed), so that
  // no other launch's child inherits them and keeps a pipe open.
  std::mutex inheritMu_;
  // Serialises the console attach of the graceful-stop fallback: a process
  // has one console at a time. Shared with the processes it started.
  std::shared_ptr<std::mutex> consoleMu_ = std::make_shared<std::mutex>();
};

// Puts pid in a new Job Object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and
// returns the job's handle. Errors: "invalid sidecar process", "create Job
// Object: %w", "configure Job Object: %w", "open sidecar process: %w",
// "assign sidecar to Job Object: %w"; after a failure no job is left open.
Result<HANDLE> ContainProcess(const Api& api, DWORD pid);

}  // namespace orvane::tray::win32
