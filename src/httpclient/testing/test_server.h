// A tiny blocking HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients:
// one thread accepts, each connection is served on its own thread and closed
// after one response unless the response keeps it open. Optional TLS with a
// certificate made by MakeSelfSignedCert.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::httpclient::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Which connection brought the request (1 for the first one accepted) and
  // its place on that connection (1 for the first request).
  int connection = 0;
  int on_connection = 0;

  // First value of a header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends no Content-Length and ends the body by closing the connection.
  bool close_delimited = false;
  // Waits until the server stops (or the client goes away) before answering:
  // a request that never completes, for cancellation tests.
  bool hang = false;
  // Answers without "Connection: close" and waits for the next request on
  // the same connection (a pooled, kept-alive connection).
  bool keep_open = false;
  // Closes the connection without answering: what a client sees when a
  // server silently dropped a kept-alive connection.
  bool drop = false;
  // When set, the body is written by this function after the head, in as
  // many pieces as it likes, instead of body: write answers false once the
  // client is gone (the function should then return). The connection
  // closes after it returns.
  std::function<void(const std::function<bool(std::string_view piece)>& write)> stream;
  // The Content-Length sent with a streamed body; -1 for none (the body
  // ends when the connection closes).
  int64_t stream_length = -1;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct TlsFiles {
  std::string cert_pem;  // path of the certificate (also the CA to trust)
  std::string key_pem;   // path of its private key
};

// Writes a self-signed P-256 certificate for 127.0.0.1, localhost and the
// extra host names, valid for a day, into dir. Aborts the test process on
// OpenSSL failure.
TlsFiles MakeSelfSignedCert(const std::string& dir,
                            const std::vector<std::string>& extra_names = {});

class TestServer {
 public:
  // Starts listening on 127.0.0.1 with a free port; plain HTTP unless tls is
  // given.
  explicit TestServer(Handler handler, const TlsFiles* tls = nullptr);
  ~TestServer();  // stops and joins every thread
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." followed by path.
  std::string URL(std::string_view path) const;
  // Requests served so far (any thread).
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, null for plain HTTP
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  int connections_ = 0;  // accepted so far; acceptor thread only
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<int> open_fds_;       // guarded by mu_
  // The connection threads that returned and wait to be joined.
  std::vector<std::thread::id> finished_;  // guarded by mu_
};

}  // namespace orvane::httpclient::testing
