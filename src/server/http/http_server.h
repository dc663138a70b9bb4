// The HTTP/1.1 adapter: accepts connections, parses requests and calls one
// Handler for each. Connections are served by a few I/O threads, and a
// handler runs on the thread of its connection; one that blocks (catalogue
// queries, file reads, waiting for its client) is handed off after about a
// millisecond, and a spare thread serves the other connections meanwhile.
// Beast and Asio stay inside http_server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/http/http.h"

namespace orvane::server::http {

struct HTTPServerOptions {
  // "ip:port" to listen on; port 0 picks a free port ("127.0.0.1:0").
  // An empty host listens on every address.
  std::string addr;
  // Request line plus header fields; larger answers 431 and closes.
  std::size_t maxHeaderBytes = 1 << 20;
  // Header fields of one request (with the trailer fields of a chunked body
  // read before the handler runs); more answers 431 and closes. Browsers
  // send a few dozen.
  std::size_t maxHeaderFields = 256;
  // Request bodies; larger answers 413 and closes. Routes read their body
  // with Request::Body, within caps of their own.
  std::size_t maxBodyBytes = 32 << 20;
  // How long a client may take to send a request's header once it started
  // (or once the connection opened); the connection is closed after that.
  std::chrono::milliseconds headerTimeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120'000};
  // How long writing an answer may go without the client taking any bytes;
  // the connection ends after that.
  std::chrono::milliseconds writeTimeout{60'000};
  // Threads that run the sockets and the handlers of their connections; 0
  // means one per core the process may run on (at least two).
  int ioThreads = 0;
  // Spare threads started at once, which take over the sockets of a thread
  // whose handler blocks (slow catalogue calls, streams the client takes as
  // fast as they are written). While all are busy more are started, up to
  // maxHandlerThreads, after which a thread's other connections wait for
  // its handler. An answer a client stops taking holds no thread.
  int handlerThreads = 16;
  int maxHandlerThreads = 512;
};

class HTTPServer {
 public:
  // Binds now and starts serving on background threads.
  static base::Result<std::unique_ptr<HTTPServer>> Listen(HTTPServerOptions options,
                                                          Handler handler);
  ~HTTPServer();  // shuts down at once (zero grace) when Shutdown was not called
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The bound "ip:port" ("[v6]:port" for IPv6).
  std::string Addr() const;

  // Stops accepting, closes idle connections, lets in-flight requests finish
  // within grace, then cancels their contexts and closes the rest. Joins every
  // thread before returning. Returns an error when requests were still
  // running at the end of grace. Safe to call more than once, but not from
  // a handler (it waits for every handler thread). A handler that ignores its
  // cancelled context and keeps blocking keeps Shutdown waiting.
  base::Error Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How many times, in this process, a handler's write has found the
// client's socket full with more than the connection's outbox may hold, and
// waited for the client to take bytes. Tests wait on it for a stalled client.
uint64_t writeStallsForTest();
// How many times, in this process, the watch of a running handler's client
// has seen that client end its sending side (a half-close, which does not
// cancel the handler).
uint64_t halfClosesSeenForTest();

}  // namespace orvane::server::http
