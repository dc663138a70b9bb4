// The guarded outbound HTTP client of every request the server sends to an
// outside service on its own initiative (metadata providers, page fetches,
// configured endpoints, the favicon fetch): a guarded httpclient::Client
// (public addresses only, no proxy, checked redirects) with the time-outs
// every such client shares and the caller's overall time-out.
//
// Thread safety: the functions keep no state; the clients they build are
// safe from any thread (httpclient::Client).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::enrich {

// The User-Agent of the enrichment requests and the favicon fetch: the
// product, its version and the project's contact address.
inline constexpr std::string_view kUserAgent = "Orvane/1.0 (+https://orvane.org/contact)";

// Errors of the default redirect policy (test with Is):
extern const base::Error kErrTooManyRedirects;   // "enrich: too many redirects"
extern const base::Error kErrCrossHostRedirect;  // "enrich: cross-host redirect blocked"

// The default redirect policy: stops with kErrTooManyRedirects once five
// requests of the chain were made (so four redirects are followed), and
// with kErrCrossHostRedirect when the host name (without port) of next
// differs, byte for byte, from that of the chain's first request; a change
// of port alone is followed.
base::Error SameHostRedirectPolicy(const httpclient::Request& next,
                                   const std::vector<httpclient::Request>& via);

// The options of a guarded client: guarded, connect time-out 10 s (TLS
// handshake included), TCP keep-alive 30 s, idle connections kept 25 s (a
// GET or HEAD sent once more when a kept connection returned nothing, every
// other method on a new connection), the given overall time-out per call
// and redirect check, kUserAgent. An empty check follows no redirect:
// the redirect answer is the response.
httpclient::Options SecureClientOptions(std::chrono::milliseconds timeout,
                                        httpclient::RedirectCheck check);

// A new guarded client with the default redirect policy.
std::unique_ptr<httpclient::Client> SecureHTTPClient(std::chrono::milliseconds timeout);
// A new guarded client with the given redirect check (empty: no redirect
// is followed).
std::unique_ptr<httpclient::Client> SecureHTTPClientWithRedirectCheck(
    std::chrono::milliseconds timeout, httpclient::RedirectCheck check);

}  // namespace orvane::enrich
