/*
 * Implements the supervisor's process services on Linux system calls, holding no state of its own.
 */
#include "tray/posix/system.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orvane::tray::posix {

bool PosixSystem::randomBytes(std::span<uint8_t> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    // A large request can return fewer bytes than asked, so the loop continues from filled; an
    // interrupted call is simply repeated.
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

uint32_t PosixSystem::processId() { return static_cast<uint32_t>(::getpid()); }

std::vector<std::string> PosixSystem::environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace orvane::tray::posix
