#include "testsupport/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::testsupport {
namespace ports_test {
namespace {

// A loopback socket bound to port (0: any), listening when listen is set;
// answers the port, or 0.
int openSocket(int& fd, int port, bool listen) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (listen && ::listen(fd, 1) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

TEST(PortsTest, FreePortIsOneThatCanBeBound) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  int fd = -1;
  EXPECT_EQ(openSocket(fd, port, true), port);
  ::close(fd);
}

// Only the process that listens on the port holds it: not another process,
// not a socket bound without listening, not a port nobody bound.
TEST(PortsTest, ListensOnTellsWhoseListenerThePortIs) {
  int listening = -1, bound = -1;
  const int port = openSocket(listening, 0, true);
  const int quiet = openSocket(bound, 0, false);
  ASSERT_GT(port, 0);
  ASSERT_GT(quiet, 0);
  EXPECT_TRUE(ListensOn(::getpid(), port));
  EXPECT_FALSE(ListensOn(::getppid(), port));
  EXPECT_FALSE(ListensOn(::getpid(), quiet));
  ::close(listening);
  ::close(bound);
  EXPECT_FALSE(ListensOn(::getpid(), port));
}

}  // namespace
}  // namespace ports_test
}  // namespace orvane::testsupport
