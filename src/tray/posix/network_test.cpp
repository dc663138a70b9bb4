/*
 * Tests PosixNetwork over real loopback sockets. OneShotServer listens on a port the kernel picks
 * and serves one client on its own thread, while the test thread calls exchange and checks the
 * bytes and the error that come back. Whatever the server thread collects may be read only after
 * finish has joined it. The IPv6 cases depend on a probe of the host, and the listenOnFreePort
 * tests bind real addresses themselves.
 */
#include "tray/posix/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::tray::posix {
namespace network_test {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Whether this host has an IPv6 loopback to test on.
bool haveIpv6Loopback() {
  // Creating the socket can succeed although ::1 is not configured, so the bind below is what
  // decides. Port 0 lets the kernel pick, so the probe can't collide with a port in use.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The loopback address of one family with port; its length.
socklen_t loopbackAddress(bool ipv6, uint16_t port, sockaddr_storage* s) {
  *s = sockaddr_storage{};
  // The storage was zeroed above, which leaves the IPv6 scope and flow fields at 0. The length
  // returned is that of the family's own struct, on Linux 16 bytes for IPv4 and 28 for IPv6, not
  // that of sockaddr_storage.
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// A loopback listener that serves one connection: it reads the request up
// to its blank line, sends reply, and then closes at once or, with
// holdOpen, only after the client has closed its side.
class OneShotServer {
 public:
  // Binds, listens and reads back the port before the thread starts. A client may therefore
  // connect as soon as the constructor returns: the backlog holds it until accept4 runs.
  OneShotServer(bool ipv6, std::string reply, bool holdOpen) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s;
    // Port 0 asks for a free port; getsockname then overwrites s with the one assigned.
    socklen_t len = loopbackAddress(ipv6, 0, &s);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len), 0);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    thread_ = std::thread([this, reply = std::move(reply), holdOpen] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down unused
      char buf[1024];
      // The blank line may arrive split over two reads, so the whole text gathered so far is
      // searched, not just the last piece.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Without this wait the client would see the end of the stream after the reply, and neither
      // the limit nor the deadline could be what ended the exchange.
      if (holdOpen) {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The thread uses fd_ until it is joined, so the join must come before the close; otherwise the
  // number could be reused while accept4 still holds it.
  ~OneShotServer() {
    finish();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Ends the server (waiting for its connection to end) and returns what
  // the client sent.
  const std::string& finish() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // Joining makes request_ readable without a lock. The joinable check lets the destructor call
    // finish again after a test already has.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

const std::string kRequest = "GET /api/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// Each case has one way to end. The 10000-byte reply is held open, so only the 8192-byte limit can
// end it without an error; the two silent cases must run into the 300 ms deadline.
TEST(PosixNetworkTest, ExchangeReadsUntilTheCloseTheLimitOrTheDeadline) {
  struct Case {
    const char* name;
    std::string reply;
    bool holdOpen;
    size_t maxBytes;
    std::string received;
    const char* error;  // in the message; "" for none
  };
  const std::string big(10000, 'b');
  const Case cases[] = {
      {"closed after the answer", "HTTP/1.1 200 OK\r\n\r\n{\"nonce\":\"n\"}", false, 8192,
       "HTTP/1.1 200 OK\r\n\r\n{\"nonce\":\"n\"}", ""},
      {"cut at the limit", big, true, 8192, big.substr(0, 8192), ""},
      {"silent after a part", "HTTP/1.1 200", true, 8192, "HTTP/1.1 200", "i/o timeout"},
      {"nothing at all", "", true, 8192, "", "i/o timeout"},
  };
  PosixNetwork net;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network::Exchange x;
    std::string request;
    {
      // The block destroys the server before the checks. With holdOpen its destructor returns only
      // once the client socket is closed, so an exchange that leaked its socket would hang here.
      OneShotServer server(false, c.reply, c.holdOpen);
      x = net.exchange("127.0.0.1", server.port(), kRequest, milliseconds(5000), milliseconds(300),
                       c.maxBytes);
    }
    // Checked for the failing cases as well: a time-out still hands back the part that had
    // arrived.
    EXPECT_EQ(x.received, c.received);
    if (*c.error == '\0') {
      EXPECT_TRUE(x.error.ok()) << x.error.message();
    } else {
      EXPECT_THAT(x.error.message(), HasSubstr(c.error));
    }
  }
}

TEST(PosixNetworkTest, ExchangeSendsTheRequestAsGiven) {
  PosixNetwork net;
  OneShotServer server(false, "ok", false);
  Network::Exchange x = net.exchange("127.0.0.1", server.port(), kRequest, milliseconds(5000),
                                     milliseconds(5000), 8192);
  EXPECT_TRUE(x.error.ok()) << x.error.message();
  EXPECT_EQ(x.received, "ok");
  EXPECT_EQ(server.finish(), kRequest);
}

TEST(PosixNetworkTest, ExchangeReachesAnIpv6LoopbackWithOrWithoutBrackets) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  PosixNetwork net;
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    OneShotServer server(true, "v6", false);
    Network::Exchange x =
        net.exchange(host, server.port(), kRequest, milliseconds(5000), milliseconds(5000), 8192);
    EXPECT_TRUE(x.error.ok()) << x.error.message();
    EXPECT_EQ(x.received, "v6");
  }
}

TEST(PosixNetworkTest, ARefusedConnectionIsAnError) {
  PosixNetwork net;
  // The temporary server lives just for the next statement. Its destructor wakes the unused
  // accept4 and closes the listener, leaving a port number that was free a moment ago.
  uint16_t port;
  { port = OneShotServer(false, "", false).port(); }  // nobody listens there any more
  Network::Exchange x =
      net.exchange("127.0.0.1", port, kRequest, milliseconds(5000), milliseconds(5000), 8192);
  EXPECT_EQ(x.received, "");
  EXPECT_THAT(x.error.message(), HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port)));
}

TEST(PosixNetworkTest, ListenOnFreePortReportsTheAssignedPort) {
  PosixNetwork net;
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (haveIpv6Loopback()) {
    hosts.push_back("::1");
    hosts.push_back("[::1]");
  }
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    Result<int> port = net.listenOnFreePort(host);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_GT(*port, 0);
    EXPECT_LT(*port, 65536);
    // The listener is closed again: the port can be taken (of its family).
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s;
    socklen_t len = loopbackAddress(v6, static_cast<uint16_t>(*port), &s);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
    ::close(fd);
  }
}

TEST(PosixNetworkTest, ListenOnAnAddressNotOfThisHostFails) {
  PosixNetwork net;
  // A documentation address (TEST-NET-1), never assigned to this host.
  Result<int> port = net.listenOnFreePort("192.0.2.1");
  ASSERT_FALSE(port);
  // The prefix shows that the address was understood and the bind failed; the 0 is the port asked
  // for.
  EXPECT_THAT(port.error().message(), HasSubstr("listen tcp 192.0.2.1:0: bind: "));
}

}  // namespace network_test
}  // namespace orvane::tray::posix
