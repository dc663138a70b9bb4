// The HTTP adapter on a real loopback socket. One server, kept for the
// whole run, serves every input as one client connection. The input is what
// the client sends up to a line "--frames--" (request lines, header fields,
// bodies and further pipelined requests, as they are); after that line come
// WebSocket frames, sent only once the server has answered 101: each is a
// flags byte (its low four bits the opcode, 0x80 the final frame, 0x40 the
// payload sent bare, without a frame header), two bytes of length and the
// payload. The client then ends its sending side and reads until the
// server closes the connection.
//
// Every connection must end within seconds once the client has ended its
// side, and no input may leave a socket or thread of the server behind: the
// process's sockets return to what they were before the input, and its
// threads stay within what the server's options allow. Handlers check that
// the request's header fields read back as they were copied.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/http/http.h"
#include "server/http/http_server.h"

namespace {

using namespace orvane::server;
using namespace std::chrono_literals;

using orvane::server::http::Headers;
using orvane::server::http::HTTPServer;
using orvane::server::http::HTTPServerOptions;
using orvane::server::http::Request;
using orvane::server::http::ResponseWriter;
using orvane::server::http::WebSocketConn;
using orvane::server::http::WebSocketHandler;

constexpr std::string_view kFrames = "\n--frames--\n";
constexpr int kIOThreads = 2;
constexpr int kHandlerThreads = 2;
constexpr int kMaxHandlerThreads = 8;
// How long the client waits for any one read or write of the server.
constexpr int kClientWaitSeconds = 5;
// How long it waits for the answer to an upgrade before it sends its
// frames; an upgrade is answered in a few milliseconds.
constexpr int kUpgradeWaitMs = 200;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_adapter_fuzz: %s\n", what);
  std::abort();
}

// Every field's value is among the values its name reads back, and Get
// gives the first of them.
void checkHeaders(const Headers& h) {
  for (const auto& [name, value] : h.fields()) {
    const auto values = h.Values(name);
    if (values.empty() || h.Get(name) != values.front() || !h.Has(name)) {
      fail("a copied field does not read back");
    }
    bool found = false;
    for (const auto& v : values) found = found || v == value;
    if (!found) fail("a copied field's value is missing");
  }
}

// A WebSocket that echoes what it gets; "close" closes it with a
// handshake, "now" cuts it off.
WebSocketHandler echoSocket() {
  struct Shared {
    std::mutex mu;
    std::shared_ptr<WebSocketConn> conn;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  WebSocketHandler ws;
  ws.options.maxMessageBytes = 4096;
  ws.options.maxQueuedMessages = 8;
  ws.options.writeTimeout = 2s;
  ws.onOpen = [shared](std::shared_ptr<WebSocketConn> conn) {
    std::lock_guard lk(shared->mu);
    shared->conn = std::move(conn);
  };
  ws.onText = [shared](std::string_view text) {
    std::shared_ptr<WebSocketConn> conn;
    {
      std::lock_guard lk(shared->mu);
      conn = shared->conn;
    }
    if (!conn) fail("a message before the socket opened");
    if (text == "close") {
      conn->Close(1000, "bye");
    } else if (text == "now") {
      conn->CloseNow();
    } else {
      (void)conn->SendText(std::string(text));
    }
  };
  ws.onEnd = [shared] {
    std::lock_guard lk(shared->mu);
    shared->conn.reset();
  };
  return ws;
}

void serve(ResponseWriter& w, Request& r) {
  checkHeaders(r.headers);
  if (r.path == "/ws") {
    if (auto err = w.UpgradeWebSocket(echoSocket())) {
      w.WriteHeader(400);
      (void)w.Write(err.message());
    }
    return;
  }
  if (r.path == "/echo") {
    // The body back, as far as the handler's cap.
    const std::string body(r.Body(64 * 1024));
    w.header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
    return;
  }
  if (r.path == "/peek") {
    // A few body bytes; the rest is drained or closes the connection.
    (void)w.Write(r.Body(5));
    return;
  }
  if (r.path == "/stream") {
    // Chunked pieces, flushed one by one, then maybe cut off.
    w.WriteHeader(200);
    for (int i = 0; i < 4; ++i) {
      if (w.Write(std::string(1000, static_cast<char>('a' + i)))) return;
      if (w.Flush()) return;
    }
    if (r.HasQuery("abort")) w.Abort();
    return;
  }
  std::string out = r.method + " " + r.path + " " + r.host + "\n";
  for (const auto& [name, value] : r.headers.fields()) out += name + ": " + value + "\n";
  for (const auto& [name, value] : r.QueryValues()) out += name + "=" + value + "\n";
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(out);
}

// Calls fn with what each of the process's descriptors is
// ("socket:[123]", "pipe:[45]", a path), the listing's own left out.
template <typename Fn>
void eachDescriptor(Fn fn) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) fail("cannot list /proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    (void)::readlink(link.c_str(), target, sizeof target - 1);
    fn(e->d_name, std::string_view(target));
  }
  ::closedir(d);
}

// The process's open sockets (pipes and files are the fuzzer's own: its
// symbolizer, its corpus).
int openSockets() {
  int n = 0;
  eachDescriptor([&](const char*, std::string_view what) { n += what.starts_with("socket:"); });
  return n;
}

int threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) fail("cannot list /proc/self/task");
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

struct Harness {
  Harness() {
    HTTPServerOptions o;
    o.addr = "127.0.0.1:0";
    o.headerTimeout = 2s;
    o.idleTimeout = 2s;
    o.writeTimeout = 2s;
    o.maxBodyBytes = 1 << 20;
    o.ioThreads = kIOThreads;
    o.handlerThreads = kHandlerThreads;
    o.maxHandlerThreads = kMaxHandlerThreads;
    auto listened = HTTPServer::Listen(std::move(o), serve);
    if (!listened) fail("listen failed");
    server = std::move(*listened);
    const std::string addr = server->Addr();
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    warmUp();
    sockets = openSockets();
    threads = threadCount();
  }

  // A few plain requests, so that every event loop of the server has made
  // its descriptors (each makes them on its first connection).
  void warmUp();

  // The client ends its side first, so each of its closed connections
  // waits out TIME_WAIT on its port: connections come from 127.0.1.1 to
  // 127.0.1.250 in turn, each address with ports of its own, so that a run
  // of hundreds of inputs a second does not use them all up.
  sockaddr_in nextSource() {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | (1 + sources++ % 250));
    return from;
  }
  unsigned sources = 0;

  std::unique_ptr<HTTPServer> server;
  sockaddr_in to{};
  int sockets = 0;  // the process's sockets with the server idle
  int threads = 0;  // its threads once the server has started
};

// The client's side of one connection; closes its socket when done.
class Client {
 public:
  // Connects from the address from (its port picked by the system) to to.
  Client(const sockaddr_in& from, const sockaddr_in& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) fail("socket failed");
    timeval tv{kClientWaitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int noPort = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      fail("bind failed");
    }
    // The fuzzer's own timer signals interrupt calls that wait: an
    // interrupted connect goes on by itself, and its end is waited for.
    int err = 0;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      err = errno;
      if (err == EINTR) {
        pollfd p{fd_, POLLOUT, 0};
        while (::poll(&p, 1, kClientWaitSeconds * 1000) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      std::fprintf(stderr, "http_adapter_fuzz: connect: %s\n", std::strerror(err));
      fail("connect failed");
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends what the server takes; a server that closed early takes less.
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the answer's header has ended; true when it is a 101. A
  // request the server is still waiting on (its header or body not
  // complete) gets no answer: after a moment without one, false.
  bool ReadUpgradeAnswer() {
    while (got_.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      int ready = 0;
      while ((ready = ::poll(&p, 1, kUpgradeWaitMs)) < 0 && errno == EINTR) {
      }
      if (ready != 1 || !read()) return false;
    }
    return got_.starts_with("HTTP/1.1 101 ");
  }
  // Ends the sending side and reads until the server closes.
  void EndAndDrain() {
    ::shutdown(fd_, SHUT_WR);
    while (read()) {
    }
    if (timedOut_) fail("the server kept the connection open after the client ended its side");
  }

 private:
  bool read() {
    char buf[16 * 1024];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
    if (n <= 0) return false;
    // Only the first answer's header is looked at; the rest is dropped.
    if (got_.size() < 64 * 1024) got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool timedOut_ = false;
};

void Harness::warmUp() {
  for (int i = 0; i < 4 * kIOThreads; ++i) {
    Client c(nextSource(), to);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    c.EndAndDrain();
  }
  // Their sockets are gone once the count stops falling.
  for (int before = -1, now = openSockets(); now != before; now = openSockets()) {
    before = now;
    std::this_thread::sleep_for(10ms);
  }
}

// The frames the input describes, framed and masked as a client sends them.
std::string clientFrames(std::string_view in) {
  static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  while (in.size() >= 3) {
    const auto flags = static_cast<unsigned char>(in[0]);
    std::size_t len = (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]);
    in.remove_prefix(3);
    len = std::min(len, in.size());
    const std::string_view payload = in.substr(0, len);
    in.remove_prefix(len);
    if (flags & 0x40) {
      out += payload;
      continue;
    }
    out += static_cast<char>((flags & 0x80) | (flags & 0x0f));
    if (len < 126) {
      out += static_cast<char>(0x80 | len);
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xff);
    }
    out.append(reinterpret_cast<const char*>(kMask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out += static_cast<char>(payload[i] ^ kMask[i % 4]);
    }
  }
  return out;
}

// Waits until the server's side of the connection is closed as well: its
// socket goes a moment after the client saw the end.
void expectNothingLeft(const Harness& h) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (openSockets() > h.sockets) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "http_adapter_fuzz: %d sockets open, %d before the input:\n",
                   openSockets(), h.sockets);
      eachDescriptor([](const char* fd, std::string_view what) {
        std::fprintf(stderr, "  fd %s: %.*s\n", fd, static_cast<int>(what.size()), what.data());
      });
      fail("a socket outlived its connection");
    }
    std::this_thread::sleep_for(100us);
  }
  if (threadCount() > h.threads + kMaxHandlerThreads) {
    fail("the server's threads grew past its options");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One server for the whole run; it is shut down as the process exits.
  static Harness harness;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find(kFrames);
  const std::string_view request = in.substr(0, split);
  {
    Client c(harness.nextSource(), harness.to);
    c.Send(request);
    // Only a whole header can have been answered.
    if (split != std::string_view::npos && request.find("\r\n\r\n") != std::string_view::npos &&
        c.ReadUpgradeAnswer()) {
      c.Send(clientFrames(in.substr(split + kFrames.size())));
    }
    c.EndAndDrain();
  }
  expectNothingLeft(harness);
  return 0;
}
