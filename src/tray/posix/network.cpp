/*
 * Picks a free TCP port to listen on, and carries out one bounded request and reply as a TCP
 * client. Both paths resolve the host first and keep the address list alive while they use it. The
 * client side runs on a non-blocking socket: each call is tried at once, and poll waits only when
 * it cannot proceed. Connecting has one time limit, while sending and receiving share a second
 * that starts after the connection. No state outlives a call.
 */
#include "tray/posix/network.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::tray::posix {
namespace {

using NetClock = std::chrono::steady_clock;

std::string netErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

// "[::1]" and "::1" alike name the host ::1.
std::string netBareHost(const std::string& host) {
  // The length check keeps a lone "[" as it is; "[]" becomes the empty host, which netResolve
  // passes on as null.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// host:port as an address is written, IPv6 in brackets.
std::string netHostPort(const std::string& host, uint16_t port) {
  // Brackets are stripped before being added back, so "[::1]" and "::1" with port 80 both give
  // "[::1]:80", never doubled brackets.
  const std::string bare = netBareHost(host);
  if (bare.find(':') != std::string::npos) return "[" + bare + "]:" + std::to_string(port);
  return bare + ":" + std::to_string(port);
}

// A socket descriptor closed when it goes out of scope.
class NetSocket {
 public:
  explicit NetSocket(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, perhaps hitting an unrelated file that had since
  // been given the number.
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;
  ~NetSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The addresses of host for a TCP port; the error text of getaddrinfo
// when there is none.
struct NetResolved {
  addrinfo* list = nullptr;
  std::string error;
  ~NetResolved() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// With an empty host, passive yields the wildcard address to bind to; otherwise getaddrinfo yields
// loopback to connect to.
void netResolve(const std::string& host, uint16_t port, bool passive, NetResolved* r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string bare = netBareHost(host);
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(bare.empty() ? nullptr : bare.c_str(), service.c_str(), &hints, &r->list);
  if (rc != 0) {
    // A null list is how callers recognise failure, and it keeps the destructor from freeing a
    // list that was never made.
    r->list = nullptr;
    r->error = rc == EAI_SYSTEM ? netErrnoText(errno) : ::gai_strerror(rc);
  }
}

int netMillisUntil(NetClock::time_point until) {
  const auto left = until - NetClock::now();
  if (left <= NetClock::duration::zero()) return 0;
  // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report a time-out early.
  // The cap keeps the value within poll's int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits for events on fd until the time; 0 when they came, ETIMEDOUT, or
// poll's error.
int netAwait(int fd, short events, NetClock::time_point until) {
  // The remaining time is computed afresh on each pass, so repeated signals cannot stretch the
  // wait. Error and hang-up events count as arrival too; the caller's next socket call reveals
  // them.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, netMillisUntil(until));
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

std::string netFailure(int err) { return err == ETIMEDOUT ? "i/o timeout" : netErrnoText(err); }

// Connects a non-blocking socket to one address by the time; 0 or the
// error number.
int netConnect(int fd, const addrinfo* a, NetClock::time_point until) {
  if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return 0;
  // An interrupted connect carries on in the background, so it is awaited like one in progress
  // instead of being called again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int rc = netAwait(fd, POLLOUT, until); rc != 0) return rc;
  // A socket turns writable when its connection fails as well; SO_ERROR tells the two apart, for
  // example with ECONNREFUSED.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
  return soError;
}

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. Only the first
// resolved address is tried. The socket closes on return, so the port is not reserved for the
// caller.
Result<int> PosixNetwork::listenOnFreePort(const std::string& host) {
  const std::string what = "listen tcp " + netHostPort(host, 0);
  NetResolved r;
  netResolve(host, 0, true, &r);
  if (r.list == nullptr) return Error::New(what + ": " + r.error);
  const addrinfo* a = r.list;
  NetSocket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  if (s.fd() < 0) return Error::New(what + ": socket: " + netErrnoText(errno));
  if (::bind(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
    return Error::New(what + ": bind: " + netErrnoText(errno));
  }
  if (::listen(s.fd(), 1) != 0) return Error::New(what + ": listen: " + netErrnoText(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Error::New(what + ": getsockname: " + netErrnoText(errno));
  }
  if (bound.ss_family == AF_INET) {
    return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port));
  }
  if (bound.ss_family == AF_INET6) {
    return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port));
  }
  return 0;
}

Network::Exchange PosixNetwork::exchange(const std::string& host, uint16_t port,
                                         const std::string& request,
                                         std::chrono::milliseconds connectTimeout,
                                         std::chrono::milliseconds ioDeadline, size_t maxBytes) {
  Exchange x;
  const std::string address = netHostPort(host, port);
  NetResolved r;
  netResolve(host, port, false, &r);
  if (r.list == nullptr) {
    x.error = Error::New("dial tcp " + address + ": " + r.error);
    return x;
  }

  // One time-out for the connection, whichever address it goes to.
  const NetClock::time_point connectBy = NetClock::now() + connectTimeout;
  int fd = -1;
  int lastError = 0;
  for (const addrinfo* a = r.list; a != nullptr && fd < 0; a = a->ai_next) {
    const int candidate =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (candidate < 0) {
      lastError = errno;
      continue;
    }
    lastError = netConnect(candidate, a, connectBy);
    if (lastError == 0) {
      fd = candidate;
    } else {
      ::close(candidate);
      // The addresses share connectBy, so once it has passed the rest would have no time left.
      if (lastError == ETIMEDOUT) break;
    }
  }
  if (fd < 0) {
    x.error = Error::New("dial tcp " + address + ": " + netFailure(lastError));
    return x;
  }
  NetSocket s(fd);

  // One deadline for everything after the connection.
  const NetClock::time_point until = NetClock::now() + ioDeadline;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. A partial send resumes at sent.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // A successful wait sets err to 0, which leads back to another send.
    if (err == EAGAIN || err == EWOULDBLOCK) err = netAwait(fd, POLLOUT, until);
    if (err != 0) {
      x.error = Error::New("write tcp " + address + ": " + netFailure(err));
      return x;
    }
  }

  char buf[4096];
  while (x.received.size() < maxBytes) {
    // With maxBytes 5000, a full first read of 4096 leaves at most 904 for the next, so the limit
    // is never exceeded.
    const size_t want = std::min(sizeof buf, maxBytes - x.received.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n > 0) {
      // Bytes received before a failure stay in the result beside the error. Reaching maxBytes
      // ends the exchange without an error, even past the deadline.
      x.received.append(buf, static_cast<size_t>(n));
      // A peer that keeps sending is cut off at the deadline too.
      if (x.received.size() < maxBytes && NetClock::now() >= until) {
        x.error = Error::New("read tcp " + address + ": " + netFailure(ETIMEDOUT));
        break;
      }
      continue;
    }
    if (n == 0) break;  // the peer closed
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) err = netAwait(fd, POLLIN, until);
    if (err != 0) {
      x.error = Error::New("read tcp " + address + ": " + netFailure(err));
      break;
    }
  }
  return x;
}

}  // namespace orvane::tray::posix
