#include "server/http/http_server.h"

#include <fcntl.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"
#include "server/access/open_streams.h"
#include "server/http/serve_bytes.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "server/testing/ws_client.h"

namespace orvane::server {

using access::OpenStreams;
using access::RevocableWriter;
using http::CallerIdentity;
using http::CallerMatch;
using http::ContentInfo;
using http::CountingResponseWriter;
using http::halfClosesSeenForTest;
using http::Handler;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Request;
using http::RequestLogMiddleware;
using http::ResponseWriter;
using http::serveContent;
using http::WebSocketConn;
using http::WebSocketHandler;
using http::WebSocketOptions;
using http::writeJSON;

namespace {

using namespace std::chrono_literals;

// A deliberately small blocking HTTP/1.1 client over a POSIX socket. Every
// read gives up after 60 s so a faulty server fails a test instead of
// hanging it.
class Client {
 public:
  // A receive buffer of rcvBuf bytes (when not 0) keeps the server from
  // sending far ahead of what the client has read.
  explicit Client(const std::string& addr, int rcvBuf = 0) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!connected_) connectErrno_ = errno;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int connectErrno() const { return connectErrno_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Ends the client's sending side only (a half-close), as `nc -N` does.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Resets the connection (the server sees an error, not an end of input).
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Reads n body bytes (false when the connection ended first).
  bool ReadBytes(std::size_t n, std::string& out) { return ReadN(n, out); }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  // Reads a status line and header block (status 0 when the connection
  // ended first).
  Response ReadHead() {
    Response r;
    std::string line;
    if (!ReadLine(line)) return r;
    r.status = std::stoi(line.substr(9, 3));
    while (ReadLine(line) && !line.empty()) {
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    return r;
  }

  // Reads one chunk of a chunked body into out; false at the last chunk.
  bool ReadChunk(std::string& out) {
    std::string line;
    if (!ReadLine(line)) return false;
    std::size_t size = std::stoul(line, nullptr, 16);
    if (size == 0) {
      ReadLine(line);  // the empty line after the last chunk
      return false;
    }
    std::string data;
    if (!ReadN(size, data)) return false;
    out += data;
    ReadLine(line);
    return true;
  }

  // Reads a whole response; a HEAD answer has no body whatever it says.
  Response Read(bool head = false) {
    Response r = ReadHead();
    if (r.status == 0 || head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.header("transfer-encoding") == "chunked") {
      while (ReadChunk(r.body)) {
      }
    } else if (!r.header("content-length").empty()) {
      ReadN(std::stoul(r.header("content-length")), r.body);
    } else {
      char tmp[4096];
      buf_.swap(r.body);
      while (true) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        r.body.append(tmp, static_cast<std::size_t>(n));
      }
    }
    return r;
  }

  // Reads until the server closes; false when the read timed out instead.
  bool ReadToClose(std::string& out) {
    out.swap(buf_);
    buf_.clear();
    char tmp[4096];
    while (true) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      out.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection (rather than the read timing
  // out or more data arriving).
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool ReadLine(std::string& line) {
    while (true) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool ReadN(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
  std::string buf_;
};

HTTPServerOptions testOptions() {
  HTTPServerOptions o;
  o.addr = "127.0.0.1:0";
  return o;
}

std::unique_ptr<HTTPServer> listen(HTTPServerOptions o, Handler h) {
  auto s = HTTPServer::Listen(std::move(o), std::move(h));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Describes the request it got, one "key=value" line each.
void describe(ResponseWriter& w, Request& r) {
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nrawPath=" + r.rawPath +
                    "\nq=" + r.QueryValue("q") + "\nhost=" + r.host + "\nproto=" + r.proto +
                    "\nremote=" + r.remoteAddr +
                    "\nbody=" + std::string(r.Body(std::numeric_limits<std::size_t>::max())) +
                    "\nx=" + r.headers.Get("x-test");
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(out);
}

std::string field(const std::string& body, const std::string& key) {
  auto pos = body.find(key + "=");
  if (pos == std::string::npos) return "<missing>";
  pos += key.size() + 1;
  return body.substr(pos, body.find('\n', pos) - pos);
}

TEST(HTTPServerTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  auto srv = listen(testOptions(), describe);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->Addr().rfind("127.0.0.1:", 0), 0u);
  Client c(srv->Addr());
  ASSERT_TRUE(c.connected());

  c.Send(
      "GET /api/entities/caf%C3%A9?q=a+b%26c HTTP/1.1\r\nHost: localhost:8770\r\nX-Test: "
      "one\r\n\r\n");
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(field(r1.body, "path"), "/api/entities/caf\xC3\xA9");
  EXPECT_EQ(field(r1.body, "rawPath"), "/api/entities/caf%C3%A9");
  EXPECT_EQ(field(r1.body, "q"), "a b&c");
  EXPECT_EQ(field(r1.body, "host"), "localhost:8770");
  EXPECT_EQ(field(r1.body, "x"), "one");
  EXPECT_EQ(field(r1.body, "proto"), "HTTP/1.1");
  std::string remote = field(r1.body, "remote");
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  // A short answer written at once carries its length, not chunks.
  EXPECT_EQ(r1.header("content-length"), std::to_string(r1.body.size()));
  EXPECT_FALSE(r1.header("date").empty());

  c.Send("POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto r2 = c.Read();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(field(r2.body, "path"), "/second");
  EXPECT_EQ(field(r2.body, "body"), "hello");
  EXPECT_EQ(field(r2.body, "remote"), remote);  // the same connection

  // Two requests sent back to back before either answer.
  c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(field(c.Read().body, "path"), "/a");
  EXPECT_EQ(field(c.Read().body, "path"), "/b");
  EXPECT_FALSE(srv->Shutdown(60s));
}

TEST(HTTPServerTest, AJSONAnswerLargerThanTheGatheredWritesCarriesItsLength) {
  // Larger than what the writer gathers before it sends, so the body goes
  // out while the handler still runs.
  base::JsonObject value;
  value["text"] = std::string(20000, 'x') + "<\n\xc3\xa9";
  const std::string want = base::ToJSON(value) + "\n";
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request&) { writeJSON(w, 200, value); });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto get = c.Read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(get.header("transfer-encoding"), "");
  EXPECT_EQ(get.body, want);
  c.Send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
  // The connection is still in step: nothing of the HEAD answer's body came.
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, want);
  EXPECT_FALSE(srv->Shutdown(60s));
}

TEST(HTTPServerTest, HeadSendsNoBodyAndKeepsTheLength) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/declared") w.header().Set("Content-Length", "5");
    (void)w.Write("hello");
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  for (const std::string path : {"/declared", "/computed"}) {
    SCOPED_TRACE(path);
    c.Send("HEAD " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.Read(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "5");
    // Had any body byte been sent, it would precede this answer.
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto get = c.Read();
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello");
  }
}

TEST(HTTPServerTest, ReadsChunkedBodiesAndAnswersExpectContinue) {
  auto srv = listen(testOptions(), describe);
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "body"), "hello world");

  c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto cont = c.ReadHead();
  EXPECT_EQ(cont.status, 100);
  c.Send("data");
  auto done = c.Read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(field(done.body, "body"), "data");
}

TEST(HTTPServerTest, StreamsALargeBodyAsItIsWritten) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  std::promise<void> firstArrived;
  auto firstArrivedFuture = firstArrived.get_future().share();
  std::atomic<bool> sawWait{false};
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/octet-stream");
    std::string chunk(kChunk, '\0');
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((off + i) * 7 % 251);
      if (w.Write(chunk)) return;
      if (off == 0) {
        // The client must see the first chunk while the handler still runs.
        sawWait = firstArrivedFuture.wait_for(testing::kPatience) == std::future_status::ready;
      }
    }
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(head.header("content-length"), "");
  std::string body;
  while (body.size() < kChunk && c.ReadChunk(body)) {
  }
  firstArrived.set_value();
  while (c.ReadChunk(body)) {
  }
  EXPECT_TRUE(sawWait);
  ASSERT_EQ(body.size(), kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    if (body[i] != static_cast<char>(i * 7 % 251)) {
      FAIL() << "byte " << i << " differs";
    }
  }
}

TEST(HTTPServerTest, ConnectionCloseIsHonoured) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/handler-closes") w.header().Set("Connection", "close");
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  struct Case {
    std::string request;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"GET /handler-closes HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(srv->Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }

  // HTTP/1.0 with keep-alive stays open.
  Client c(srv->Addr());
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.header("connection"), "keep-alive");
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.Read().body, "ok");
}

TEST(HTTPServerTest, SlowAndIdleClientsAreClosed) {
  auto o = testOptions();
  o.headerTimeout = 200ms;
  o.idleTimeout = 200ms;
  std::atomic<int> served{0};
  auto srv = listen(o, [&](ResponseWriter& w, Request&) {
    ++served;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("no header at all");
    Client c(srv->Addr());
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    SCOPED_TRACE("header never completed");
    Client c(srv->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    SCOPED_TRACE("idle after a request");
    Client c(srv->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().body, "ok");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(served.load(), 1);
}

TEST(HTTPServerTest, RefusesOversizedAndMalformedRequests) {
  auto o = testOptions();
  o.maxHeaderBytes = 1024;
  o.maxBodyBytes = 1024;
  std::atomic<int> served{0};
  auto srv = listen(o, [&](ResponseWriter& w, Request&) {
    ++served;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  std::string big(4096, 'x');
  std::string chunkedBig;
  for (int i = 0; i < 4; ++i) chunkedBig += "400\r\n" + std::string(1024, 'y') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"large header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"declared body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + big, 413,
       "{\"error\":\"request body too large\"}\n"},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBig +
           "0\r\n\r\n",
       413, "{\"error\":\"request body too large\"}\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.wantStatus);
    if (!tc.wantBody.empty()) {
      EXPECT_EQ(r.body, tc.wantBody);
    }
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(served.load(), 0);
}

// The process's resident memory, from /proc/self/statm.
std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HTTPServerTest, UnreadBodiesAreDrainedOrEndTheConnection) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    std::string request;
    bool wantClose;
  };
  const std::string large(200 * 1024, 'b');
  const std::vector<Case> cases = {
      {"no body", "POST /x HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"short body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false},
      {"short chunked body",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
      {"body past the drain bound",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(large.size()) +
           "\r\n\r\n" + large,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("connection") == "close", tc.wantClose);
    if (tc.wantClose) continue;
    // The unread body was dropped: the next request starts right after it.
    c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    auto next = c.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "ok");
  }
}

TEST(HTTPServerTest, BodiesNobodyReadsAreNotHeldInMemory) {
  constexpr int kClients = 50;
  constexpr std::size_t kBodyBytes = 31 << 20;
  std::atomic<int> served{0};
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request&) {
    ++served;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  // Measured as growth over what the process held before: earlier tests
  // in the same run (and the sanitizer's quarantine of freed memory) leave
  // a base of their own.
  const std::size_t base = residentBytes();
  std::atomic<std::size_t> peak{base};
  auto notePeak = [&] {
    std::size_t now = residentBytes();
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  const std::string piece(64 * 1024, 'z');
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(srv->Addr());
      c.Send("POST /api/health HTTP/1.1\r\nHost: h\r\nContent-Length: " +
             std::to_string(kBodyBytes) + "\r\n\r\n");
      // The server answers without reading and then closes; sends fail
      // from there on.
      for (std::size_t sent = 0; sent < kBodyBytes; sent += piece.size()) {
        c.Send(piece);
        if (sent % (4 << 20) == 0) notePeak();
      }
      notePeak();
    });
  }
  for (auto& t : clients) t.join();
  notePeak();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_LT(peak.load() - base, std::size_t{200} << 20);
  EXPECT_LT(std::max(residentBytes(), base) - base, std::size_t{200} << 20);
}

void expectShutdownEnds(std::unique_ptr<HTTPServer>& srv);

TEST(HTTPServerTest, AHandlerThatBlocksDoesNotHoldUpItsThreadsOtherConnections) {
  // One I/O thread serves every connection, so the other requests are
  // answered only if the blocked handler gave the thread's connections to
  // another thread. Each blocker is released only after the other answers
  // came back (by then it is still blocked), which checks the order
  // without timing anything.
  constexpr int kOthers = 8;
  struct Case {
    std::string name;
    std::string request;  // sent by the blocking client
  };
  const std::vector<Case> cases = {
      // Blocks on something else (a slow catalogue call, a peer).
      {"blocks", "GET /block HTTP/1.1\r\nHost: h\r\n\r\n"},
      // Waits for a body the client has not sent yet.
      {"waits for its body",
       "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\nhalf"},
      // Streams to a client that reads nothing.
      {"streams to a stalled client", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = testOptions();
    o.ioThreads = 1;
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto srv = listen(o, [&](ResponseWriter& w, Request& r) {
      if (r.path == "/block") {
        started.set_value();
        released.wait();
        (void)w.Write("blocked");
      } else if (r.path == "/body") {
        started.set_value();
        (void)w.Write(std::string(r.Body(8)));
      } else if (r.path == "/stream") {
        started.set_value();
        const std::string chunk(64 * 1024, 's');
        while (!r.ctx.Done() && !w.Write(chunk)) {
        }
      } else {
        (void)w.Write("fast");
      }
    });
    ASSERT_TRUE(srv);
    Client blocker(srv->Addr(), 4096);
    blocker.Send(tc.request);
    started.get_future().wait();
    std::vector<std::string> answers(kOthers);
    std::vector<std::thread> others;
    for (int i = 0; i < kOthers; ++i) {
      others.emplace_back([&, i] {
        Client c(srv->Addr());
        c.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
        answers[static_cast<std::size_t>(i)] = c.Read().body;
      });
    }
    for (auto& t : others) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, "fast");
    release.set_value();
    if (tc.name == "blocks") {
      EXPECT_EQ(blocker.Read().body, "blocked");
    } else if (tc.name == "waits for its body") {
      blocker.Send("rest");
      EXPECT_EQ(blocker.Read().body, "halfrest");
    } else {
      blocker.Reset();
    }
    expectShutdownEnds(srv);
  }
}

TEST(HTTPServerTest, ABodyTheClientStopsSendingEndsAfterTheHeaderTimeout) {
  auto o = testOptions();
  o.headerTimeout = 200ms;
  auto srv = listen(o, [](ResponseWriter& w, Request& r) {
    (void)w.Write("got " + std::string(r.Body(1000)));
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nten bytes!");
  // The handler gets what arrived; the connection, whose body is left
  // unfinished, ends after the answer.
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got ten bytes!");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HTTPServerTest, AResetCancelsAHandlerThatIsWaiting) {
  // The handler writes nothing, so only the server's watch of the socket
  // can tell it the client has gone.
  std::promise<bool> cancelled;
  std::promise<void> started;
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    started.set_value();
    cancelled.set_value(r.ctx.WaitFor(testing::kPatience));
    (void)w.Write("late");
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  c.Reset();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
  expectShutdownEnds(srv);
}

// Shuts srv down and ends the run (instead of hanging) when that does not
// return: Shutdown waits until every connection has left the server's list.
void expectShutdownEnds(std::unique_ptr<HTTPServer>& srv) {
  std::promise<void> returned;
  std::thread watchdog([ended = returned.get_future()] {
    if (ended.wait_for(testing::kPatience) != std::future_status::ready) {
      std::fprintf(stderr, "Shutdown did not return\n");
      std::abort();
    }
  });
  auto err = srv->Shutdown(30s);
  returned.set_value();
  watchdog.join();
  EXPECT_FALSE(err) << err.message();
}

TEST(HTTPServerTest, OversizedFieldLinesAnswer431AndShutdownStillEnds) {
  // One field of 64 KiB or more fits the header limit (1 MiB by default)
  // but not the parser's store for a single field.
  std::atomic<int> served{0};
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request&) {
    ++served;
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  const std::string huge(70 * 1024, 'v');
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"field value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + huge + "\r\n\r\n"},
      {"field name", "GET / HTTP/1.1\r\nHost: h\r\nX-" + huge + ": 1\r\n\r\n"},
      {"trailer field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " +
           huge + "\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(served.load(), 0);
  // The server still serves, and its shutdown still ends.
  Client c(srv->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "ok");
  expectShutdownEnds(srv);
}

TEST(HTTPServerTest, HeaderFieldsPastTheBoundAnswer431) {
  const std::size_t bound = HTTPServerOptions{}.maxHeaderFields;
  std::atomic<int> served{0};
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    ++served;
    (void)w.Write(std::to_string(r.headers.fields().size()));
  });
  ASSERT_TRUE(srv);
  // Host and then n more distinct fields (each name a few letters).
  auto fields = [](std::size_t n) {
    std::string out = "Host: h\r\n";
    for (std::size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string request;
    int wantStatus;
  };
  const std::vector<Case> cases = {
      {"at the bound", "GET / HTTP/1.1\r\n" + fields(bound - 1) + "\r\n", 200},
      {"one past the bound", "GET / HTTP/1.1\r\n" + fields(bound) + "\r\n", 431},
      // The same name over and over counts every time.
      {"one name repeated past the bound",
       "GET / HTTP/1.1\r\nHost: h\r\n" + [&] {
         std::string out;
         for (std::size_t i = 0; i < bound; ++i) out += "Cookie: a=1\r\n";
         return out;
       }() + "\r\n",
       431},
      {"trailer fields at the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + fields(bound - 3) +
           "\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n",
       200},
      {"trailer fields past the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + fields(bound - 3) +
           "\r\n1\r\na\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       431},
  };
  int wantServed = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.wantStatus);
    if (tc.wantStatus == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(c.ClosedByServer());
    } else {
      ++wantServed;
      EXPECT_EQ(r.body, std::to_string(bound));
    }
  }
  EXPECT_EQ(served.load(), wantServed);
}

TEST(HTTPServerTest, RepeatedFieldsInAnyCaseKeepTheirOrderAndFirstSpelling) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request& r) {
    std::string out;
    for (const auto& [name, value] : r.headers.fields()) out += name + "=" + value + "\n";
    out += "get=" + r.headers.Get("x-tag") + "\n";
    for (const auto& v : r.headers.Values("X-TAG")) out += "value=" + v + "\n";
    (void)w.Write(out);
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET / HTTP/1.1\r\nhost: h\r\nX-Tag: a\r\nAccept: */*\r\nx-tag: b\r\nX-TAG: c\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  // The parser keeps a repeated name's fields together, in their order.
  EXPECT_EQ(r.body,
            "host=h\nX-Tag=a\nX-Tag=b\nX-Tag=c\nAccept=*/*\n"
            "get=a\nvalue=a\nvalue=b\nvalue=c\n");
}

TEST(HTTPServerTest, RefusesAmbiguousMessageFraming) {
  // Each request carries a second one where its body would be; had the
  // first been read without a body, the second would run.
  std::mutex mu;
  std::vector<std::string> paths;
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      paths.push_back(r.path);
    }
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv);
  const std::string smuggled =
      "0\r\n\r\nPOST /smuggled HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  const std::string post = "POST /front HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string name;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n"},
      {"chunked not last over two fields",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"identity field then chunked",
       "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n"},
      {"empty coding", "Transfer-Encoding: \r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"unknown coding and length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n"},
      {"differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"differing lengths in one field", "Content-Length: 5, 6\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    c.Send(post + tc.fields + "\r\n" + smuggled);
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    SCOPED_TRACE("transfer coding in HTTP/1.0");
    Client c(srv->Addr());
    c.Send("POST /front HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled);
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(paths.empty()) << paths.front();
  }

  // What stays accepted: "chunked" in any case, and a repeated equal length.
  for (const std::string fields :
       {"Transfer-Encoding: Chunked\r\n", "Content-Length: 0\r\nContent-Length: 0\r\n"}) {
    SCOPED_TRACE(fields);
    Client c(srv->Addr());
    c.Send(post + fields + "\r\n" + (fields.starts_with("Transfer") ? "0\r\n\r\n" : ""));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
}

TEST(HTTPServerTest, HalfClosedClientIsStillAnswered) {
  // The client ends its sending side right after the request (nc -N): the
  // request runs with a live context, is answered, and the connection ends.
  // The handler runs until the server's watch of its client has seen the
  // half-close (where a cancellation would come from), then answers.
  std::atomic<uint64_t> wantSeen{0};
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    const bool seen =
        testing::WaitUntil([&] { return halfClosesSeenForTest() >= wantSeen.load() || r.ctx.Done(); });
    const bool cancelled = r.ctx.Done();
    (void)w.Write(cancelled ? "cancelled" : !seen ? "half-close never seen" : "ran: " + r.body);
  });
  ASSERT_TRUE(srv);
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"get", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"post with body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"},
      {"http/1.0", "GET /stream HTTP/1.0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv->Addr());
    wantSeen = halfClosesSeenForTest() + 1;
    c.Send(tc.request);
    c.ShutdownWrite();
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 4), "ran:") << r.body;
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  expectShutdownEnds(srv);
}

TEST(HTTPServerTest, HandlerEdgeCases) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request& r) {
    if (r.path == "/throws") {
      (void)w.Write("partial");
      throw std::runtime_error("boom");
    }
    if (r.path == "/no-content") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("x"));
      return;
    }
    if (r.path == "/short") {
      w.header().Set("Content-Length", "10");
      (void)w.Write("abc");
      EXPECT_TRUE(w.Write("more than ten bytes"));
      return;
    }
    // "/nothing": writes nothing at all.
  });
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("nothing written");
    Client c(srv->Addr());
    c.Send("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "0");
  }
  {
    SCOPED_TRACE("handler throws before anything was sent");
    Client c(srv->Addr());
    c.Send("GET /throws HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("partial"), std::string::npos);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    SCOPED_TRACE("204 has no body");
    Client c(srv->Addr());
    c.Send("GET /no-content HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("content-length"), "");
    EXPECT_EQ(r.header("transfer-encoding"), "");
  }
  {
    SCOPED_TRACE("a body shorter than declared closes the connection");
    Client c(srv->Addr());
    c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadHead();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "10");
    // The three bytes arrive, then the connection ends instead of hanging.
    std::string rest;
    EXPECT_TRUE(c.ReadToClose(rest));
    EXPECT_EQ(rest, "abc");
  }
}

TEST(HTTPServerTest, AnAnswerCutOffMidBodyEndsTheConnectionWithoutItsLastChunk) {
  testing::TempDir tmp;
  const std::string file = (tmp.path() / "short").string();
  std::ofstream(file) << std::string(100, 'f');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OpenStreams streams;
  const std::string piece(1000, 'c');
  // Through the request log and a revocable writer, as the routes answer.
  auto srv = listen(testOptions(), RequestLogMiddleware([&](ResponseWriter& inner, Request& r) {
                      RevocableWriter w(inner, &streams, CallerIdentity{.sessionId = "s1"});
                      if (r.path == "/nothing-sent") {
                        (void)w.Write(piece);  // still held by the server
                        w.Abort();
                        return;
                      }
                      if (r.path == "/length-revoked") w.header().Set("Content-Length", "3000");
                      // Two pieces reach the client before the answer goes wrong.
                      for (int i = 0; i < 2; ++i) {
                        if (w.Write(piece) || w.Flush()) return;
                      }
                      if (r.path == "/revoked" || r.path == "/length-revoked") {
                        streams.End(CallerMatch::Session("s1"));
                        EXPECT_TRUE(w.Write(piece));
                      } else if (r.path == "/aborted") {
                        (void)w.Write(piece);  // held back, then dropped
                        w.Abort();
                      } else if (r.path == "/file-ends-early") {
                        EXPECT_TRUE(w.SendFile(fd, 0, 4096));
                      }
                      // "/whole" ends as it should.
                    }));
  ASSERT_TRUE(srv);
  const std::string chunk = "3e8\r\n" + piece + "\r\n";
  struct Case {
    const char* path;
    bool chunked;
    std::string rest;  // what arrives after the header, up to the close
  };
  const Case cases[] = {
      {"/revoked", true, chunk + chunk},
      {"/aborted", true, chunk + chunk},
      {"/file-ends-early", true, chunk + chunk},
      {"/length-revoked", false, piece + piece},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Client c(srv->Addr());
    c.Send(std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("transfer-encoding"), tc.chunked ? "chunked" : "");
    // The connection ends (it is not kept for another request), and the
    // body has no final chunk.
    std::string rest;
    EXPECT_TRUE(c.ReadToClose(rest));
    EXPECT_EQ(rest, tc.rest);
  }
  {
    SCOPED_TRACE("cut off before anything was sent");
    Client c(srv->Addr());
    c.Send("GET /nothing-sent HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadHead().status, 0);
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    SCOPED_TRACE("a whole answer ends with its last chunk and keeps the connection");
    Client c(srv->Addr());
    for (int i = 0; i < 2; ++i) {
      c.Send("GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
      auto r = c.Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("transfer-encoding"), "chunked");
      EXPECT_EQ(r.body, piece + piece);
    }
  }
  ::close(fd);
}

TEST(HTTPServerTest, BusyHandlersDoNotStarveOtherRequests) {
  auto o = testOptions();
  o.handlerThreads = 1;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto srv = listen(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") released.wait_for(testing::kPatience);
    (void)w.Write(r.path);
  });
  ASSERT_TRUE(srv);
  Client holder(srv->Addr());
  holder.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  Client other(srv->Addr());
  other.Send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  // Served although the only initial handler thread is still held.
  EXPECT_EQ(other.Read().body, "/other");
  release.set_value();
  EXPECT_EQ(holder.Read().body, "/hold");
}

TEST(HTTPServerTest, ShutdownLetsInFlightRequestsFinishThenRefusesConnections) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    if (r.path != "/slow") {
      (void)w.Write("fast");
      return;
    }
    entered.set_value();
    released.wait_for(testing::kPatience);
    EXPECT_FALSE(r.ctx.Done());
    (void)w.Write("finished");
  });
  ASSERT_TRUE(srv);
  std::string addr = srv->Addr();

  Client idle(addr);
  idle.Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "fast");

  Client busy(addr);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();

  std::atomic<bool> returned{false};
  base::Error shutdownErr;
  std::thread stopper([&] {
    shutdownErr = srv->Shutdown(30s);
    returned = true;
  });
  // The idle keep-alive connection is closed at once.
  EXPECT_TRUE(idle.ClosedByServer());
  // New connections are refused while the request is still running.
  const bool refused = testing::WaitUntil([&] {
    Client probe(addr);
    return !probe.connected() && probe.connectErrno() == ECONNREFUSED;
  });
  EXPECT_TRUE(refused) << "new connections were still accepted during the shutdown";
  EXPECT_FALSE(returned);

  release.set_value();
  auto r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.header("connection"), "close");
  stopper.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.message();
  EXPECT_FALSE(srv->Shutdown(0ms));  // a second call is harmless
}

TEST(HTTPServerTest, ShutdownPastGraceCancelsRunningRequests) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  auto srv = listen(testOptions(), [&](ResponseWriter&, Request& r) {
    entered.set_value();
    cancelled.set_value(r.ctx.WaitFor(testing::kPatience));
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  EXPECT_TRUE(srv->Shutdown(0ms));  // reports the request it had to cut short
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HTTPServerTest, ClientDisconnectCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 100000 && !r.ctx.Done(); ++i) {
      if (w.Write(chunk)) break;
    }
    cancelled.set_value(r.ctx.WaitFor(testing::kPatience));
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.ReadHead();
  ASSERT_EQ(head.status, 200);
  std::string some;
  ASSERT_TRUE(c.ReadChunk(some));
  c.Close();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HTTPServerTest, ListenReportsBadAddresses) {
  auto srv = listen(testOptions(), describe);
  ASSERT_TRUE(srv);
  for (const std::string& addr :
       std::vector<std::string>{"127.0.0.1", "127.0.0.1:99999", srv->Addr()}) {
    SCOPED_TRACE(addr);
    HTTPServerOptions o;
    o.addr = addr;
    auto other = HTTPServer::Listen(o, describe);
    EXPECT_FALSE(other.ok());
  }
}

}  // namespace
// A temporary file of patterned bytes served from its descriptor.
class SendFileTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = 9 * 1024 * 1024 + 123;  // several pieces and bursts

  void SetUp() override {
    char tmpl[] = "/tmp/orvane-sendfile-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    want_.resize(static_cast<std::size_t>(kSize));
    for (std::size_t i = 0; i < want_.size(); ++i) want_[i] = static_cast<char>(i * 13 % 251);
    ASSERT_EQ(::write(fd_, want_.data(), want_.size()), static_cast<ssize_t>(want_.size()));
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Content over the same file that counts its reads: a long body that
  // arrives intact without any read was sent from the descriptor.
  class CountedReads final : public core::ReadSeekCloser {
   public:
    CountedReads(int fd, std::atomic<int>& reads) : fd_(fd), reads_(reads) {}
    base::Error Close() override { return {}; }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      reads_.fetch_add(1);
      ssize_t got = ::pread(fd_, buf, n, pos_);
      if (got < 0) return base::Error::New("read failed");
      pos_ += got;
      return static_cast<std::size_t>(got);
    }
    base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
      pos_ = origin == core::SeekOrigin::kEnd ? kSize + offset : offset;
      return static_cast<int64_t>(pos_);
    }

   private:
    int fd_;
    std::atomic<int>& reads_;
    off_t pos_ = 0;
  };

  // Serves the file through the request log's writer, recording what it
  // counted and the outcome of the handler's writes.
  Handler fileHandler() {
    return [this](ResponseWriter& w, Request& r) {
      CountingResponseWriter cw(w, nullptr);
      cw.header().Set("Content-Type", "application/octet-stream");
      CountedReads content(fd_, reads_);
      ContentInfo info;
      info.localFd = fd_;
      serveContent(cw, r, "f.bin", content, info);
      counted_ = cw.bytesWritten();
      handled_.fetch_add(1);
    };
  }

  // The client may read the answer before the handler has returned.
  bool waitHandled(int n) {
    return testing::WaitUntil([&] { return handled_.load() >= n; });
  }

  int fd_ = -1;
  std::string path_;
  std::string want_;
  std::atomic<int64_t> counted_{-1};
  std::atomic<int> handled_{0};
  std::atomic<int> reads_{0};
};

TEST_F(SendFileTest, WholeFileRangeAndHeadShareOneKeptAliveConnection) {
  auto srv = listen(testOptions(), fileHandler());
  ASSERT_TRUE(srv);
  Client c(srv->Addr());

  c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto full = c.Read();
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.header("content-length"), std::to_string(kSize));
  EXPECT_TRUE(full.body == want_) << "whole body differs (" << full.body.size() << " bytes)";
  EXPECT_EQ(reads_.load(), 0);

  struct Case {
    std::string range;
    int64_t start;
    int64_t length;
    bool zeroCopy;  // long bodies go from the descriptor, short ones are copied
  };
  const Case cases[] = {
      {"bytes=0-0", 0, 1, false},
      {"bytes=10-65545", 10, 65536, true},
      {"bytes=10-65544", 10, 65535, false},
      {"bytes=100-1048675", 100, 1 << 20, true},
      {"bytes=5000-", 5000, kSize - 5000, true},
      {"bytes=-7", kSize - 7, 7, false},
  };
  int served = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    reads_ = 0;
    c.Send("GET /f HTTP/1.1\r\nHost: h\r\nRange: " + tc.range + "\r\n\r\n");
    auto part = c.Read();
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-length"), std::to_string(tc.length));
    EXPECT_EQ(part.header("content-range"), "bytes " + std::to_string(tc.start) + "-" +
                                                std::to_string(tc.start + tc.length - 1) + "/" +
                                                std::to_string(kSize));
    EXPECT_TRUE(part.body == want_.substr(static_cast<std::size_t>(tc.start),
                                          static_cast<std::size_t>(tc.length)));
    ASSERT_TRUE(waitHandled(++served));
    EXPECT_EQ(counted_.load(), tc.length);
    EXPECT_EQ(reads_.load() == 0, tc.zeroCopy);
  }

  c.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.Read(true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kSize));

  // Nothing of the HEAD answer's body may have been sent: the next answer
  // on the same connection must parse cleanly.
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=1-3\r\n\r\n");
  auto after = c.Read();
  ASSERT_EQ(after.status, 206);
  EXPECT_EQ(after.body, want_.substr(1, 3));
  EXPECT_TRUE(waitHandled(9));
}

TEST_F(SendFileTest, ADescriptorOfAnotherSizeIsIgnored) {
  // The file changed between the provider's open and the descriptor's: the
  // provider's bytes are served, not the descriptor's.
  class Bytes final : public core::ReadSeekCloser {
   public:
    explicit Bytes(std::string data) : data_(std::move(data)) {}
    base::Error Close() override { return {}; }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      n = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
      pos_ = static_cast<std::size_t>(
          origin == core::SeekOrigin::kEnd ? static_cast<int64_t>(data_.size()) + offset : offset);
      return static_cast<int64_t>(pos_);
    }

   private:
    std::string data_;
    std::size_t pos_ = 0;
  };
  const std::string other(static_cast<std::size_t>(kSize) + 4096, 'o');
  auto srv = listen(testOptions(), [this, &other](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "application/octet-stream");
    Bytes content(other);
    ContentInfo info;
    info.localFd = fd_;
    serveContent(w, r, "f.bin", content, info);
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.Read().body == other);
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\nRange: bytes=6-\r\n\r\n");
  EXPECT_TRUE(c.Read().body == other.substr(6));
}

TEST_F(SendFileTest, ChunkedBodiesTakeTheCopyingPath) {
  // A chunked body (the handler sets no length) takes the copying path.
  auto srv = listen(testOptions(), [this](ResponseWriter& w, Request&) {
    counted_ = w.SendFile(fd_, 10, 100000) ? -2 : w.bytesWritten();
  });
  ASSERT_TRUE(srv);
  Client c(srv->Addr());
  c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.body == want_.substr(10, 100000));
  EXPECT_EQ(counted_.load(), 100000);
}

// The "bytes" of the request log line for path, waiting for the line (the
// client may see the answer end before the handler returns); -1 when none
// came.
static int64_t loggedBytes(const testing::LogCapture& log, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + testing::kPatience;
  while (true) {
    for (const auto& line : log.lines()) {
      auto v = base::ParseJson(line);
      if (!v || !v->is_object()) continue;
      const auto& ev = v->get_object();
      const auto* event = ev.if_contains("event");
      const auto* evPath = ev.if_contains("path");
      if (event && event->is_string() && event->get_string() == "request" && evPath &&
          evPath->is_string() && evPath->get_string() == path) {
        return ev.at("bytes").as_int64();
      }
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(SendFileTest, RequestLogCountsTheBytesOfAnAnswerCutShort) {
  testing::LogCapture log;
  auto srv = listen(testOptions(), RequestLogMiddleware([this](ResponseWriter& w, Request& r) {
                      if (r.path == "/truncated") {
                        // The file is shorter than the length promised.
                        w.header().Set("Content-Length", std::to_string(kSize + 4096));
                        (void)w.SendFile(fd_, 0, kSize + 4096);
                      } else if (r.path == "/sendfile") {
                        w.header().Set("Content-Length", std::to_string(kSize));
                        (void)w.SendFile(fd_, 0, kSize);
                      } else {
                        w.header().Set("Content-Length", std::to_string(kSize));
                        (void)w.Write(want_);
                      }
                    }));
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("file ends early");
    Client c(srv->Addr());
    c.Send("GET /truncated HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.ReadHead();
    ASSERT_EQ(head.status, 200);
    std::string body;
    EXPECT_TRUE(c.ReadBytes(static_cast<std::size_t>(kSize), body));
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_EQ(loggedBytes(log, "/truncated"), kSize);
  }
  // The client reads the first MiB and goes away; with its small receive
  // buffer the server cannot have sent the whole body by then.
  constexpr int64_t kRead = 1 << 20;
  for (const std::string path : {"/sendfile", "/write"}) {
    SCOPED_TRACE(path);
    Client c(srv->Addr(), 64 * 1024);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.ReadHead();
    ASSERT_EQ(head.status, 200);
    std::string body;
    ASSERT_TRUE(c.ReadBytes(kRead, body));
    c.Close();
    int64_t bytes = loggedBytes(log, path);
    EXPECT_GE(bytes, kRead);
    EXPECT_LT(bytes, kSize);
  }
}

TEST_F(SendFileTest, ClientsThatStopReadingDoNotStopTheServer) {
  // Far fewer handler threads than stalled clients: an answer a client does
  // not take must not keep one.
  constexpr int kStalled = 600;
  auto o = testOptions();
  o.handlerThreads = 4;
  o.maxHandlerThreads = 8;
  const std::string written = want_.substr(0, 1 << 20);
  auto srv = listen(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/api/health") {
      (void)w.Write("ok");
    } else if (r.path == "/file") {
      w.header().Set("Content-Length", std::to_string(kSize));
      (void)w.SendFile(fd_, 0, kSize);
    } else {
      w.header().Set("Content-Length", std::to_string(written.size()));
      (void)w.Write(written);
    }
  });
  ASSERT_TRUE(srv);
  // Files, written bodies, and requests pipelined behind a stalled answer.
  const std::string file = "GET /file HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<std::string> requests = {file, "GET /write HTTP/1.1\r\nHost: h\r\n\r\n",
                                             file + file + file};
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    SCOPED_TRACE(i);
    auto c = std::make_unique<Client>(srv->Addr(), 4096);
    ASSERT_TRUE(c->connected());
    c->Send(requests[static_cast<std::size_t>(i) % requests.size()]);
    // The answer has begun; from here the client reads nothing.
    ASSERT_EQ(c->ReadHead().status, 200);
    stalled.push_back(std::move(c));
  }
  Client fresh(srv->Addr());
  fresh.Send("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = fresh.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(SendFileTest, AnAnswerTheClientStopsTakingEndsAfterTheWriteTimeout) {
  for (const std::string path : {"/file", "/write"}) {
    SCOPED_TRACE(path);
    auto o = testOptions();
    o.writeTimeout = 200ms;
    auto sent = std::make_shared<std::promise<int64_t>>();
    auto srv = listen(o, [&](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Length", std::to_string(kSize));
      if (r.path == "/file") {
        (void)w.SendFile(fd_, 0, kSize);
      } else {
        (void)w.Write(want_);
      }
      w.WhenSent([sent](int64_t bytes) { sent->set_value(bytes); });
    });
    ASSERT_TRUE(srv);
    Client c(srv->Addr(), 4096);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(c.ReadHead().status, 200);
    // The client reads nothing more: the server gives up on the answer and
    // says how much of it went out.
    auto done = sent->get_future();
    ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_LT(done.get(), kSize);
    std::string body;
    EXPECT_FALSE(c.ReadBytes(static_cast<std::size_t>(kSize), body));
  }
}

TEST_F(SendFileTest, ClientClosingMidTransferEndsTheSendAndTheServerGoesOn) {
  std::promise<bool> failed;
  auto srv = listen(testOptions(), [&](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      (void)w.Write("ok");
      return;
    }
    w.header().Set("Content-Length", std::to_string(kSize * 40));
    bool anyErr = false;
    for (int i = 0; i < 40 && !anyErr; ++i) anyErr = static_cast<bool>(w.SendFile(fd_, 0, kSize));
    failed.set_value(anyErr);
  });
  ASSERT_TRUE(srv);
  {
    Client c(srv->Addr());
    c.Send("GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.ReadHead();
    ASSERT_EQ(head.status, 200);
    c.Close();
  }
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(f.get());
  Client again(srv->Addr());
  again.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = again.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// --- WebSocket upgrade ---

using testing::WSClient;

// A WebSocket endpoint whose callbacks the test sees: it echoes each text
// message with the prefix "echo:", keeps the connection for the test, and
// counts the ends. The request log wraps it, as in the server.
class WebSocketEcho {
 public:
  explicit WebSocketEcho(WebSocketOptions options = {}) : options_(options) {}

  Handler handler() {
    return RequestLogMiddleware([this](ResponseWriter& w, Request&) {
      WebSocketHandler h;
      h.options = options_;
      h.onOpen = [this](std::shared_ptr<WebSocketConn> conn) {
        std::lock_guard lk(mu_);
        conn_ = conn;
        ++opens_;
        cv_.notify_all();
      };
      h.onText = [this](std::string_view text) {
        std::shared_ptr<WebSocketConn> conn;
        {
          std::lock_guard lk(mu_);
          texts_.emplace_back(text);
          conn = conn_;
        }
        conn->SendText("echo:" + std::string(text.substr(0, 16)) + "/" +
                       std::to_string(text.size()));
      };
      h.onEnd = [this] {
        std::lock_guard lk(mu_);
        ++ends_;
        cv_.notify_all();
      };
      EXPECT_FALSE(w.UpgradeWebSocket(std::move(h)));
      // Nothing may be written once the connection is handed over.
      EXPECT_TRUE(w.Write("x"));
    });
  }

  // The connection once open (null when it did not open within 10 s).
  std::shared_ptr<WebSocketConn> waitOpen() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, testing::kPatience, [&] { return opens_ > 0; });
    return conn_;
  }
  bool waitEnded() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testing::kPatience, [&] { return ends_ > 0; });
  }
  int opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }
  int ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  const WebSocketOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<WebSocketConn> conn_;  // guarded by mu_
  int opens_ = 0;                        // guarded by mu_
  int ends_ = 0;                         // guarded by mu_
  std::vector<std::string> texts_;       // guarded by mu_
};

TEST(HTTPServerWebSocketTest, UpgradeCarriesMessagesBothWaysUntilTheClientCloses) {
  WebSocketEcho echo;
  auto srv = listen(testOptions(), echo.handler());
  ASSERT_TRUE(srv);
  WSClient c(srv->Addr());
  auto a = c.Upgrade("/ws", "localhost");
  ASSERT_EQ(a.status, 101);
  EXPECT_EQ(a.header("sec-websocket-accept"), WSClient::ExpectedAccept());
  ASSERT_TRUE(echo.waitOpen());

  c.SendText("hello");
  EXPECT_EQ(c.ReadText(), "echo:hello/5");
  // Binary messages are not handed on; fragments make one message.
  c.SendFrame(WSClient::kBinary, "bytes");
  c.SendFrame(WSClient::kText, "frag", /*fin=*/false);
  c.SendFrame(0 /*continuation*/, "ment");
  EXPECT_EQ(c.ReadText(), "echo:fragment/8");
  // A ping is answered in between.
  c.SendFrame(WSClient::kPing, "p");
  auto pong = c.Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WSClient::kPong);
  // A message of exactly the limit is taken.
  const std::string big(65536, 'b');
  c.SendText(big);
  EXPECT_EQ(c.ReadText(), "echo:bbbbbbbbbbbbbbbb/65536");

  // The client closes: the server answers the close frame and the
  // connection ends once.
  c.SendClose(1000, "done");
  auto close = c.Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WSClient::kClose);
  EXPECT_EQ(close->closeCode(), 1000);
  // The server then ends its side, and the client closes the connection.
  EXPECT_FALSE(c.Read().has_value());
  c.Close();
  EXPECT_TRUE(echo.waitEnded());
  EXPECT_EQ(echo.texts(), (std::vector<std::string>{"hello", "fragment", big}));
  EXPECT_FALSE(echo.waitOpen()->SendText("late"));  // the connection has ended
  EXPECT_FALSE(srv->Shutdown(60s));
  EXPECT_EQ(echo.ends(), 1);
}

TEST(HTTPServerWebSocketTest, AMessageOverTheLimitClosesWith1009) {
  WebSocketEcho echo;
  auto srv = listen(testOptions(), echo.handler());
  ASSERT_TRUE(srv);
  WSClient c(srv->Addr());
  ASSERT_EQ(c.Upgrade("/ws", "localhost").status, 101);
  ASSERT_TRUE(echo.waitOpen());
  // Sent in fragments, so that the limit holds for the whole message.
  c.SendFrame(WSClient::kText, std::string(40000, 'a'), /*fin=*/false);
  c.SendFrame(0, std::string(25537, 'a'));
  auto close = c.Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WSClient::kClose);
  EXPECT_EQ(close->closeCode(), 1009);
  EXPECT_EQ(close->closeReason(), "read limited at 65537 bytes");
  c.SendClose(1009);
  c.Close();
  EXPECT_TRUE(echo.waitEnded());
  EXPECT_TRUE(echo.texts().empty());
}

TEST(HTTPServerWebSocketTest, CloseSendsWhatIsQueuedThenTheCloseFrameAndCloseNowCutsOff) {
  {
    SCOPED_TRACE("Close");
    WebSocketEcho echo;
    auto srv = listen(testOptions(), echo.handler());
    ASSERT_TRUE(srv);
    WSClient c(srv->Addr());
    ASSERT_EQ(c.Upgrade("/ws", "localhost").status, 101);
    auto conn = echo.waitOpen();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->SendText("first"));
    conn->Close(1013, "server at capacity");
    EXPECT_FALSE(conn->SendText("after close"));
    EXPECT_EQ(c.ReadText(), "first");
    EXPECT_EQ(c.ReadText(), std::nullopt);
    ASSERT_TRUE(c.lastClose());
    EXPECT_EQ(c.lastClose()->closeCode(), 1013);
    EXPECT_EQ(c.lastClose()->closeReason(), "server at capacity");
    c.SendClose(1013);
    c.Close();
    EXPECT_TRUE(echo.waitEnded());
  }
  {
    SCOPED_TRACE("CloseNow");
    WebSocketEcho echo;
    auto srv = listen(testOptions(), echo.handler());
    ASSERT_TRUE(srv);
    WSClient c(srv->Addr());
    ASSERT_EQ(c.Upgrade("/ws", "localhost").status, 101);
    auto conn = echo.waitOpen();
    ASSERT_TRUE(conn);
    conn->CloseNow();
    EXPECT_TRUE(c.EndsWithoutCloseFrame());
    EXPECT_TRUE(echo.waitEnded());
    EXPECT_FALSE(conn->SendText("gone"));
  }
}

TEST(HTTPServerWebSocketTest, SendTextRefusesPastTheQueueBoundInsteadOfWaiting) {
  WebSocketOptions o;
  o.maxQueuedMessages = 2;
  o.writeTimeout = 600s;  // longer than the waits below
  WebSocketEcho echo(o);
  auto srv = listen(testOptions(), echo.handler());
  ASSERT_TRUE(srv);
  WSClient c(srv->Addr(), /*rcvBuf=*/4096);
  ASSERT_EQ(c.Upgrade("/ws", "localhost").status, 101);
  auto conn = echo.waitOpen();
  ASSERT_TRUE(conn);
  // The client reads nothing: once the socket is full, two messages wait
  // and the next is refused at once.
  const std::string message(1 << 20, 'm');
  int queued = 0;
  while (queued < 256 && conn->SendText(message)) ++queued;
  EXPECT_LT(queued, 256);
  // CloseNow ends the connection at once, also while a message is stuck
  // in the client's full socket.
  conn->CloseNow();
  EXPECT_TRUE(echo.waitEnded());
  EXPECT_TRUE(c.EndsWithoutCloseFrame());
}

TEST(HTTPServerWebSocketTest, InvalidUpgradesAreRefusedAndNoCallbackRuns) {
  WebSocketEcho echo;
  auto srv = listen(testOptions(), echo.handler());
  ASSERT_TRUE(srv);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no key",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"no upgrade", "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"other version",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client c(srv->Addr());
    c.Send(request);
    auto r = c.Read();
    EXPECT_GE(r.status, 400);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_FALSE(srv->Shutdown(60s));
  EXPECT_EQ(echo.opens(), 0);
  EXPECT_EQ(echo.ends(), 0);
}

TEST(HTTPServerWebSocketTest, AnUpgradeAfterTheAnswerBeganFails) {
  auto srv = listen(testOptions(), [](ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    auto err = w.UpgradeWebSocket(WebSocketHandler{});
    EXPECT_TRUE(err);
    (void)w.Write(err ? "refused" : "upgraded");
  });
  ASSERT_TRUE(srv);
  WSClient c(srv->Addr());
  auto a = c.Upgrade("/ws", "h");
  EXPECT_EQ(a.status, 200);
}

TEST(HTTPServerWebSocketTest, ShutdownEndsOpenWebSocketsWithoutWaitingForThem) {
  WebSocketEcho echo;
  auto srv = listen(testOptions(), echo.handler());
  ASSERT_TRUE(srv);
  WSClient c(srv->Addr());
  ASSERT_EQ(c.Upgrade("/ws", "localhost").status, 101);
  ASSERT_TRUE(echo.waitOpen());
  // An open WebSocket is no request in flight: shutdown reports none
  // running (it would report one past its grace otherwise).
  EXPECT_FALSE(srv->Shutdown(30s));
  EXPECT_EQ(echo.ends(), 1);
  EXPECT_TRUE(c.EndsWithoutCloseFrame());
}

}  // namespace orvane::server
