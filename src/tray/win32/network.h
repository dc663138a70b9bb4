// TCP over Winsock (ws2_32 bound by name) for the supervisor's free-port
// pick and health exchange, and the system services beside it: the
// cryptographic random source (BCryptGenRandom), the process id and the
// environment.
#pragma once

#include <mutex>

#include "tray/platform.h"
#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// Thread-safe. Starts Winsock on first use (once; it stays started for the
// process). Borrows api, which must outlive it.
class Win32Network : public Network {
 public:
  explicit Win32Network(const Api& api);

  Result<int> listenOnFreePort(const std::string& host) override;
  Exchange exchange(const std::string& host, uint16_t port, const std::string& request,
                    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds ioDeadline,
                    size_t maxBytes) override;

 private:
  Error startup();

  const Api& api_;
  std::once_flag started_;
  Error startError_;  // written once under started_
};

// Thread-safe. Borrows api, which must outlive it.
class Win32System : public System {
 public:
  explicit Win32System(const Api& api);

  bool randomBytes(std::span<uint8_t> buffer) override;
  uint32_t processId() override;
  std::vector<std::string> environment() override;

 private:
  const Api& api_;
};

}  // namespace orvane::tray::win32
