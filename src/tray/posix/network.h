// TCP for the tray supervisor on Linux: BSD sockets, names resolved with
// getaddrinfo, time-outs by poll on non-blocking sockets.
#pragma once

#include "tray/platform.h"

namespace orvane::tray::posix {

// Stateless: any thread may call it. Hosts may be IPv4 or IPv6 literals,
// IPv6 with or without brackets, or names.
class PosixNetwork : public Network {
 public:
  Result<int> listenOnFreePort(const std::string& host) override;
  Exchange exchange(const std::string& host, uint16_t port, const std::string& request,
                    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds ioDeadline,
                    size_t maxBytes) override;
};

}  // namespace orvane::tray::posix
