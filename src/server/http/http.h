// The server's own HTTP types: requests, the response writer and handlers.
// Handlers are plain functions over these types and never see Beast or Asio;
// the adapter (http_server.h) turns connections into calls of one Handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_status.h"

namespace orvane::server::http {

// Header fields with case-insensitive names; values keep their order.
class Headers {
 public:
  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  // Appends a value; a name that an earlier field has (in any case) takes
  // that field's spelling. Looks at every field already there.
  void Add(std::string_view name, std::string value);
  // Appends every field in order, each as Add would, in time linear in the
  // number of fields (the adapter copies a request's parsed fields with it).
  void AddAll(std::vector<std::pair<std::string, std::string>> fields);
  void Del(std::string_view name);
  // Fields in insertion order, names as first written.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request as a handler sees it. The body is read from the client
// only when the handler asks for it with Body(), and only as far as the
// handler's cap, so routes that take no body never hold one in memory (a
// body declared over the server's limit is refused with 413 before any
// handler runs).
struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as sent ("/api/x?y=1")
  std::string path;        // percent-decoded path of the target
  std::string rawPath;     // path as sent, not decoded
  std::string rawQuery;    // text after "?", not decoded
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header (or the target's authority)
  std::string remoteAddr;  // peer "ip:port" ("[v6]:port" for IPv6)
  // The body bytes read so far. Handlers call Body(); tests and callers
  // without a connection may set the whole body here.
  std::string body;
  // Set by the adapter while body bytes are still unread: reads up to max
  // more bytes (fewer only at the body's end, or when the client fails or
  // takes too long). Called on the handler's thread.
  std::function<std::string(std::size_t max)> bodyReader;
  // The request context: cancelled when the client resets the connection
  // (or it fails) or the server shuts down, not when the client only ends
  // its input after the request; middleware adds values (caller session,
  // query counter).
  base::Context ctx = base::Context::Background();
  // Values of the route pattern's wildcards, set by the router.
  std::map<std::string, std::string, std::less<>> pathValues;

  // At most the first max bytes of the body, read from the client as
  // needed; bytes past max stay unread (the adapter discards them after the
  // handler). A body cut short by a failing client is returned as far as it
  // arrived.
  std::string_view Body(std::size_t max);
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter (decoded), "" when absent.
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Every query parameter, decoded, in order.
  std::vector<std::pair<std::string, std::string>> QueryValues() const;
};

// One WebSocket connection that the server serves after an upgrade
// (ResponseWriter::UpgradeWebSocket). Every call is safe from any thread and
// none waits for the client: the server writes queued messages from the
// connection's own I/O thread. Once the connection has ended, calls do
// nothing.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Queues one text message. False, and nothing queued, when the queue
  // already holds WebSocketOptions::maxQueuedMessages messages or the
  // connection is closing or has ended.
  virtual bool SendText(std::string message) = 0;
  // Sends what is queued, then the close frame with code and reason, and
  // ends the connection when the client answers it (or the write time-out
  // passes). Later messages are refused.
  virtual void Close(int code, std::string reason) = 0;
  // Ends the connection at once, without a closing handshake; what is
  // queued is dropped.
  virtual void CloseNow() = 0;
};

struct WebSocketOptions {
  // A longer inbound message closes the connection with 1009 and the reason
  // "read limited at <maxMessageBytes + 1> bytes".
  std::size_t maxMessageBytes = 65536;
  // Outgoing messages waiting for the client (SendText refuses more).
  std::size_t maxQueuedMessages = 64;
  // How long one outgoing message, or the closing handshake, may take; the
  // connection ends after that.
  std::chrono::milliseconds writeTimeout{10'000};
};

// What the server calls for an upgraded connection. The callbacks run on
// the connection's I/O thread, one at a time, and must not block (other
// connections of that thread wait for them). A request that is not a valid
// upgrade is answered by the server with its standard refusal, and none of
// them runs.
struct WebSocketHandler {
  WebSocketOptions options;
  // Once the handshake has been answered; conn stays valid for as long as
  // the callee keeps it.
  std::function<void(std::shared_ptr<WebSocketConn> conn)> onOpen;
  // Each complete inbound text message (binary messages are dropped).
  std::function<void(std::string_view text)> onText;
  // Once, after onOpen, when the connection has ended for any reason.
  std::function<void()> onEnd;
};

// Writes one response. WriteHeader sends the status line and headers once;
// the first Write sends 200 when no status was written. With a
// Content-Length header set before the first Write the body is sent with
// that length, otherwise chunked (HTTP/1.1) or until close. A writer may
// keep a bounded amount of bytes a slow client has not taken yet (and a
// write then waits), so streaming bodies are never buffered whole; a write
// fails once earlier bytes could not be sent. For HEAD requests body bytes
// are counted but not sent.
// A writer is used by one thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Fails when the client has gone away; the answer is then cut off as
  // after Abort.
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Flush() = 0;
  // The status written so far (0 before WriteHeader/Write).
  virtual int status() const = 0;
  // Body bytes written so far (for HEAD counted, not sent). After a Write or
  // SendFile that failed, only the bytes that went out before the failure
  // count.
  virtual int64_t bytesWritten() const = 0;
  virtual bool headerWritten() const = 0;

  // Runs done once, with bytesWritten() as it finally stands, after the
  // handler's last write has reached the socket or the connection failed.
  // A writer that sends as it is written (the default) runs it at once; the
  // server's writer may still be sending to a slow client after the handler
  // returned, and runs it later from one of its own threads. Called after
  // the handler's last write.
  virtual void WhenSent(std::function<void(int64_t bytes)> done) { done(bytesWritten()); }

  // Zero-copy body bytes. A writer that answers CanSendFile() sends length
  // bytes of the regular file open as fd, from offset, as the next body
  // bytes with SendFile, exactly as Write would send them, but handed from
  // the file to the socket by the kernel. fd stays the caller's. Writers that
  // cannot (the default) are written to with Write instead.
  virtual bool CanSendFile() const { return false; }
  virtual base::Error SendFile(int /*fd*/, int64_t /*offset*/, int64_t /*length*/) {
    return base::Error::New("http: sendfile not supported by this writer");
  }

  // Marks the answer as cut off (a wrapping writer refused a write, the
  // source failed part-way): what is not sent yet is dropped, later writes
  // fail, and the connection ends after the handler without completing the
  // body (no final chunk), so the client sees an incomplete answer, or none
  // when nothing had gone out yet. Writers without a connection ignore it
  // (the default); wrapping writers pass it on.
  virtual void Abort() {}

  // Hands the connection to a WebSocket: once the handler has returned, the
  // server answers the upgrade request (RFC 6455) and serves the connection
  // with handler's callbacks, on the connection's own I/O thread; no thread
  // waits for a WebSocket client. Call it before anything is written and
  // write nothing afterwards. Fails when the answer has begun or the writer
  // cannot upgrade (the default).
  virtual base::Error UpgradeWebSocket(WebSocketHandler /*handler*/) {
    return base::Error::New("http: websocket upgrade not supported by this writer");
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

using base::StatusText;

// A request multiplexer with the usual pattern rules:
//  - a pattern is "[METHOD ]PATH"; without a method it matches every method,
//    and GET also matches HEAD;
//  - "{name}" matches one path segment, a last "{name...}" the rest;
//  - a path ending in "/" matches every path below it;
//  - the most specific pattern wins, whatever the registration order;
//  - a path that matches a pattern only with another method answers 405
//    with an Allow header; nothing at all matching answers 404.
// Registering an invalid or duplicate pattern is a programming error and
// returns an error. Safe for concurrent Serve calls once built.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  base::Error Handle(std::string_view pattern, Handler handler);
  // The handler and pattern that would serve the request (path values are
  // filled into the request); nullopt when none matches.
  struct Match {
    Handler handler;
    std::string pattern;
  };
  std::optional<Match> Find(Request& r) const;
  void Serve(ResponseWriter& w, Request& r) const;
  // Every registered pattern in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::server::http
