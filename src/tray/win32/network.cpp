#include "tray/win32/network.h"

#include <algorithm>

#include "tray/win32/windows_text.h"

namespace orvane::tray::win32 {
namespace {

// "host:port" as Go writes a TCP address (IPv6 hosts in brackets).
std::string netJoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The host without the brackets an IPv6 literal may carry.
std::string netBareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

class NetSocket {
 public:
  NetSocket(const Api& api, SOCKET s) : api_(api), s_(s) {}
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;
  ~NetSocket() {
    if (s_ != INVALID_SOCKET) api_.closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  const Api& api_;
  SOCKET s_;
};

class NetAddresses {
 public:
  explicit NetAddresses(const Api& api) : api_(api) {}
  NetAddresses(const NetAddresses&) = delete;
  NetAddresses& operator=(const NetAddresses&) = delete;
  ~NetAddresses() {
    if (list_ != nullptr) api_.freeaddrinfo(list_);
  }
  addrinfo** out() { return &list_; }
  addrinfo* get() const { return list_; }

 private:
  const Api& api_;
  addrinfo* list_ = nullptr;
};

// Waits until s is writable (write) or readable, at most until deadline.
// Returns 1 when ready, 0 at the deadline, -1 on failure.
int netWait(const Api& api, SOCKET s, bool write, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  fd_set set;
  set.fd_count = 1;
  set.fd_array[0] = s;
  fd_set failed;
  failed.fd_count = 1;
  failed.fd_array[0] = s;
  timeval tv;
  tv.tv_sec = static_cast<long>(left.count() / 1000000);
  tv.tv_usec = static_cast<long>(left.count() % 1000000);
  // Winsock reports a failed non-blocking connect in the exception set.
  const int n =
      api.select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &failed : nullptr, &tv);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  if (write && failed.fd_count > 0 && set.fd_count == 0) return -1;
  return 1;
}

}  // namespace

Win32Network::Win32Network(const Api& api) : api_(api) {}

Error Win32Network::startup() {
  std::call_once(started_, [this] {
    WSADATA data;
    const int rc = api_.WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) startError_ = api_.codeError("WSAStartup", static_cast<DWORD>(rc));
  });
  return startError_;
}

Result<int> Win32Network::listenOnFreePort(const std::string& rawHost) {
  const std::string host = netBareHost(rawHost);
  const std::string where = "listen tcp " + netJoinHostPort(host, 0);
  if (Error e = startup()) return Error::New(where + ": " + e.message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  NetAddresses addrs(api_);
  if (int rc = api_.getaddrinfo(host.c_str(), "0", &hints, addrs.out()); rc != 0) {
    return Error::New(where + ": lookup " + host + ": " + api_.errorText(static_cast<DWORD>(rc)));
  }
  const addrinfo* ai = addrs.get();
  NetSocket s(api_, api_.socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (s.get() == INVALID_SOCKET) {
    return api_.codeError(where + ": socket", static_cast<DWORD>(api_.WSAGetLastError()));
  }
  if (api_.bind(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
    return api_.codeError(where + ": bind", static_cast<DWORD>(api_.WSAGetLastError()));
  }
  if (api_.listen(s.get(), SOMAXCONN) == SOCKET_ERROR) {
    return api_.codeError(where + ": listen", static_cast<DWORD>(api_.WSAGetLastError()));
  }
  sockaddr_storage bound{};
  int len = sizeof(bound);
  if (api_.getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) == SOCKET_ERROR) {
    return api_.codeError(where + ": getsockname", static_cast<DWORD>(api_.WSAGetLastError()));
  }
  // The port is in network byte order in both address forms.
  if (bound.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_port);
    return (p[0] << 8) | p[1];
  }
  if (bound.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_port);
    return (p[0] << 8) | p[1];
  }
  return 0;
}

Network::Exchange Win32Network::exchange(const std::string& rawHost, uint16_t port,
                                         const std::string& request,
                                         std::chrono::milliseconds connectTimeout,
                                         std::chrono::milliseconds ioDeadline, size_t maxBytes) {
  Exchange result;
  const std::string host = netBareHost(rawHost);
  const std::string where = "dial tcp " + netJoinHostPort(host, port);
  if (Error e = startup()) {
    result.error = Error::New(where + ": " + e.message());
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  NetAddresses addrs(api_);
  const std::string service = std::to_string(port);
  if (int rc = api_.getaddrinfo(host.c_str(), service.c_str(), &hints, addrs.out()); rc != 0) {
    result.error =
        Error::New(where + ": lookup " + host + ": " + api_.errorText(static_cast<DWORD>(rc)));
    return result;
  }
  const addrinfo* ai = addrs.get();
  NetSocket s(api_, api_.socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (s.get() == INVALID_SOCKET) {
    result.error = api_.codeError(where + ": socket", static_cast<DWORD>(api_.WSAGetLastError()));
    return result;
  }
  u_long nonBlocking = 1;
  if (api_.ioctlsocket(s.get(), FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    result.error =
        api_.codeError(where + ": ioctlsocket", static_cast<DWORD>(api_.WSAGetLastError()));
    return result;
  }
  const auto connectDeadline = std::chrono::steady_clock::now() + connectTimeout;
  if (api_.connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
    const int code = api_.WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      result.error = api_.codeError(where, static_cast<DWORD>(code));
      return result;
    }
    const int ready = netWait(api_, s.get(), true, connectDeadline);
    if (ready <= 0) {
      int soError = 0;
      int len = sizeof(soError);
      api_.getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
      result.error = ready == 0 ? Error::New(where + ": i/o timeout")
                                : api_.codeError(where, static_cast<DWORD>(soError));
      return result;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + ioDeadline;
  size_t sent = 0;
  while (sent < request.size()) {
    const int n =
        api_.send(s.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n == SOCKET_ERROR) {
      const int code = api_.WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        result.error = api_.codeError("write tcp", static_cast<DWORD>(code));
        return result;
      }
      const int ready = netWait(api_, s.get(), true, deadline);
      if (ready <= 0) {
        result.error = Error::New(ready == 0 ? "write tcp: i/o timeout" : "write tcp: wait failed");
        return result;
      }
      continue;
    }
    sent += static_cast<size_t>(n);
  }
  char chunk[4096];
  while (result.received.size() < maxBytes) {
    const int want = static_cast<int>(std::min(sizeof(chunk), maxBytes - result.received.size()));
    const int n = api_.recv(s.get(), chunk, want, 0);
    if (n == 0) break;  // the peer closed the connection
    if (n == SOCKET_ERROR) {
      const int code = api_.WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        result.error = api_.codeError("read tcp", static_cast<DWORD>(code));
        break;
      }
      const int ready = netWait(api_, s.get(), false, deadline);
      if (ready <= 0) {
        result.error = Error::New(ready == 0 ? "read tcp: i/o timeout" : "read tcp: wait failed");
        break;
      }
      continue;
    }
    result.received.append(chunk, static_cast<size_t>(n));
  }
  return result;
}

Win32System::Win32System(const Api& api) : api_(api) {}

bool Win32System::randomBytes(std::span<uint8_t> buffer) {
  return api_.BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()),
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

uint32_t Win32System::processId() { return api_.GetCurrentProcessId(); }

std::vector<std::string> Win32System::environment() {
  wchar_t* block = api_.GetEnvironmentStringsW();
  if (block == nullptr) return {};
  std::vector<std::string> env = EnvironmentFromBlock(reinterpret_cast<const char16_t*>(block));
  api_.FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace orvane::tray::win32
