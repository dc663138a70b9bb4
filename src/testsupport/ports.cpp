/*
 * Picks loopback ports and tells which process listens on one. FreePort lets the kernel choose and
 * keeps no hold on the port, so another process may take it before the caller's server binds.
 * ListensOn settles that by matching socket inodes from the kernel's TCP table against the
 * process's open descriptors.
 */
#include "testsupport/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace orvane::testsupport {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool ListensOn(pid_t pid, int port) {
  // The inodes of the sockets listening on 127.0.0.1:port: lines of
  // "sl local_address rem_address st ... inode", addresses in hex, the
  // state 0A for LISTEN.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // Stored in the form of the link text under /proc/<pid>/fd, so the two compare as plain
    // strings.
    if (from == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readEc;
    const auto target = std::filesystem::read_symlink(fd.path(), readEc);
    // A descriptor closed during the walk fails to read and is passed over.
    if (!readEc && inodes.contains(target.string())) return true;
  }
  return false;
}

}  // namespace orvane::testsupport
