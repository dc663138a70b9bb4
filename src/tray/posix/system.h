// The tray supervisor's view of this Linux process: getrandom, getpid and
// the environment.
#pragma once

#include "tray/platform.h"

namespace orvane::tray::posix {

// Stateless: any thread may call it.
class PosixSystem : public System {
 public:
  bool randomBytes(std::span<uint8_t> buffer) override;
  uint32_t processId() override;
  std::vector<std::string> environment() override;
};

}  // namespace orvane::tray::posix
