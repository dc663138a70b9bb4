// The process-wide HTTP client: the one wrapper around libcurl. Requests are
// bounded by the base::Context each call takes and by the client's own time
// limit when it has one; TLS peer and host verification are always on. A
// guarded client (Options::guarded) is the one for addresses that come from
// outside data: it dials public addresses only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

struct Request;

// An IP address to dial: 16 bytes, an IPv4 address in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d).
using IPAddress = std::array<uint8_t, 16>;

// Decides whether a connection may dial ip: the empty error admits it, an
// error refuses the attempt before a socket is opened. Called on the
// calling thread, once per address tried.
using DialCheck = std::function<base::Error(const IPAddress& ip)>;

// Decides whether a client follows one redirect: next is the request it
// would send (its url absolute and in the client's canonical form), via the
// requests already sent in this chain, oldest first (via[0] is the caller's
// request). An error stops the chain: the call fails with it, identity kept,
// wrapped with next's method and URL. Called on the calling thread.
using RedirectCheck =
    std::function<base::Error(const Request& next, const std::vector<Request>& via)>;

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;             // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;  // sent as is when non-empty (or when method is not GET)
  // This request's redirect rule in place of the client's
  // (Options::redirect_check); empty: the client's.
  RedirectCheck redirect_check{};
  // A dial rule of this request, for a rule that depends on what is sent
  // (plain text to the household network only, say), whatever client sends
  // it: every address a connection of this request or of its redirects is
  // about to dial must pass it, after a guarded client's own rule. A
  // refused attempt is not made, and the call fails with the rule's error
  // (wrapped with the address) when no attempt connected. Such a request
  // never takes a connection the client kept from an earlier call, since
  // that connection's address was not put to this rule.
  DialCheck dial_check{};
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
  // The URL of the request that gave this response: the caller's, or the
  // last redirect target followed.
  std::string url;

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

  // Guarded mode, for requests whose addresses come from outside data
  // (links, redirects, configured endpoints):
  //  - every address a connection is about to dial, for the first request
  //    and for every redirect, must pass CheckDialIP (global unicast only),
  //    after the host name was resolved; an attempt it refuses is not made
  //    and the call fails with kErrDialRefused when no attempt connected;
  //  - proxy settings of the environment are ignored, only HTTP/1.1 is
  //    spoken, and gzip is asked for when the request sets no
  //    Accept-Encoding (bodies reach the sink decoded);
  //  - redirects are never followed by libcurl. With a redirect check (the
  //    request's or the client's) the client follows them one at a time, as
  //    described at redirect_check; without one the redirect answer itself
  //    is the response.
  bool guarded = false;
  // Ignores the proxy settings of the environment (a guarded client always
  // does): for requests to the machine's own services.
  bool no_proxy = false;
  // The redirect rule of requests that bring none. When set (guarded or
  // not) redirects are followed by the client itself, up to max_redirects:
  // a target that is not http or https, or an https request redirected to
  // http, fails with kErrRedirectRefused; then the check decides; each hop
  // dials through the same rules as the first request. 301, 302 and 303
  // turn a POST into a GET without body (303 every method but HEAD);
  // Authorization and Cookie headers are not sent to another host.
  RedirectCheck redirect_check;
  // The whole exchange of one call (connecting, redirects, sending, reading
  // the body to its end); zero for no limit of the client's own. Ends the
  // call with base::kErrDeadlineExceeded.
  std::chrono::milliseconds timeout{0};
  // One connection attempt, TLS handshake included; zero for libcurl's.
  std::chrono::milliseconds connect_timeout{0};
  // TCP keep-alive probes after this much idleness; zero for none.
  std::chrono::seconds tcp_keepalive{0};
  // Keeps connections open between calls, shared by every call of this
  // client, and closes one left idle this long; zero for a new connection
  // per call. On a kept connection only a GET or HEAD may be sent: when the
  // server had closed it silently and it returned nothing, libcurl sends
  // the request once more on a new connection. Every other method takes a
  // new connection of its own, so a POST is never sent twice.
  std::chrono::seconds idle_timeout{0};

  // Tests only, never set in production: admits loopback addresses
  // (127.0.0.0/8, ::1) through the dial check, so that a guarded client can
  // reach testing::TestServer.
  bool test_allow_loopback = false;
  // Tests only: libcurl CONNECT_TO entries
  // ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", empty parts match all),
  // so that URLs with public host names reach a local test server.
  std::vector<std::string> test_connect_to;
  // Tests only: libcurl RESOLVE entries ("HOST:PORT:ADDRESS[,ADDRESS]"),
  // so that a made-up host name resolves to the addresses a test names.
  std::vector<std::string> test_resolve;
};

// Errors returned by Do/Fetch carry these identities (test with Is):
extern const base::Error kErrInvalidRequest;  // bad URL or method: nothing sent
extern const base::Error kErrTransport;       // connect, TLS, protocol, DNS
// The host name did not resolve, or no connection to any of its addresses
// could be made (refused, no route): the service cannot be reached at all.
// Wraps kErrTransport, so Is(err, kErrTransport) holds as well.
extern const base::Error kErrUnreachable;     // "http: host unreachable"
extern const base::Error kErrTooLarge;        // Fetch body above max_bytes
extern const base::Error kErrTooManyRedirects;
// Guarded clients and redirect rules:
extern const base::Error kErrDialRefused;      // "enrich: refusing to dial internal address"
extern const base::Error kErrDialUnresolved;   // "enrich: unresolved dial address"
extern const base::Error kErrRedirectRefused;  // redirect to another scheme, or https to http
// Cancellation returns ctx.Err() (base::kErrCanceled/kErrDeadlineExceeded).

// The address a numeric IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1", no
// brackets, no zone) text names; nothing for any other text.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// The dial rule of guarded clients: the empty error when ip is a global
// unicast address, else kErrDialRefused. Refused: unspecified, loopback,
// private, link-local, carrier-grade NAT (100.64.0.0/10), multicast,
// broadcast, documentation, benchmarking and other reserved or
// special-purpose ranges, IPv6 outside 2000::/3; IPv4 addresses in
// IPv4-mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) and 6to4 (2002::/16)
// form are judged as the IPv4 address they carry. allow_loopback (tests
// only) admits 127.0.0.0/8 and ::1.
base::Error CheckDialIP(const IPAddress& ip, bool allow_loopback = false);

// CheckDialIP on an address text: host, ":" and port, an IPv6 host in
// square brackets ("192.0.2.1:80", "[2001:db8::1]:443"). A text that does not
// split into host and port fails with the splitting error; a host that is
// not a numeric address with kErrDialUnresolved.
base::Error CheckDialAddress(std::string_view host_port);

// Safe to use from any thread; each call runs its own transfer on the
// calling thread (connections are kept between calls only with
// Options::idle_timeout). Build once and pass by reference.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True for a client built with Options::guarded.
  bool guarded() const;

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
