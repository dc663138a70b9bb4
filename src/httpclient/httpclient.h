// The process-wide HTTP client: the one wrapper around libcurl. Requests are
// bounded only by the base::Context each call takes (no time limit of its
// own); TLS peer and host verification are always on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::httpclient {

// One header line; names compare case-insensitively, order is kept.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;             // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;  // sent as is when non-empty (or when method is not GET)
};

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  // The status as received: code and reason phrase, e.g. "404 Not Found"
  // (just the code when the server sent no phrase).
  std::string status_text;
  std::vector<Header> headers;
  // Content-Length when the server sent one, else -1.
  int64_t content_length = -1;

  // The first value of header `name` (case-insensitive), "" when absent.
  std::string_view Get(std::string_view name) const;
};

// Receives the response body chunk by chunk, in order. Return an error to stop
// the transfer; Do then returns that same error (identity kept).
using BodySink = std::function<base::Error(std::string_view chunk)>;
// Called once with the head before the first body byte. Return an error to
// abort before any body is read (e.g. a non-200 status or a size too big).
using HeadCheck = std::function<base::Error(const ResponseHead& head)>;

// A fully buffered response (Client::Fetch).
struct Response {
  ResponseHead head;
  std::string body;
};

struct Options {
  // Extra CA bundle (PEM file) trusted in addition to the system store;
  // empty for none. Meant for tests with a self-signed certificate.
  std::string extra_ca_file;
  // Redirects followed before failing.
  int max_redirects = 5;
  // Sent as User-Agent unless the request sets one; empty for libcurl's none.
  std::string user_agent = "orvane";
};

// Errors returned by Do/Fetch carry these identities (test with Is):
extern const base::Error kErrInvalidRequest;  // bad URL or method: nothing sent
extern const base::Error kErrTransport;       // connect, TLS, protocol, DNS
extern const base::Error kErrTooLarge;        // Fetch body above max_bytes
extern const base::Error kErrTooManyRedirects;
// Cancellation returns ctx.Err() (base::kErrCanceled/kErrDeadlineExceeded).

// Safe to use from any thread; each call runs its own transfer on the
// calling thread. Build once in main and pass by reference.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request, calling check (when set) with the head, then sink
  // with each body chunk. Any HTTP status is a success at this level; the
  // caller's check decides. Blocks until done, failed or ctx is done.
  base::Result<ResponseHead> Do(const base::Context& ctx, const Request& req, const BodySink& sink,
                                const HeadCheck& check = nullptr);

  // Do with the body buffered in memory; more than max_bytes (when >= 0)
  // fails with kErrTooLarge without reading further.
  base::Result<Response> Fetch(const base::Context& ctx, const Request& req,
                               int64_t max_bytes = -1);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::httpclient
