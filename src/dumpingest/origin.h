// Where the reference datasets may be downloaded from, and the HTTP client
// settings their downloads share: the origin check that admits https, or
// plain http to a loopback address only (the test stand-ins), and the
// options of a download client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::dumpingest {

// True for localhost, [::1] and a dotted-decimal address in 127.0.0.0/8.
bool isLoopbackHost(std::string_view host);

// No error for an origin downloads may come from: "https://" or
// "http://", a host and an optional port, then nothing but an optional
// "/"; plain http only to a loopback host. The errors begin with what and
// the quoted origin: "<what> \"ftp://x\" is neither https nor http",
// "... is not a scheme and host", "...: plain http only to a loopback
// address".
base::Error CheckDumpOrigin(std::string_view what, std::string_view origin);

// The options of a dataset download client: TLS verified, at most 10
// redirects, never from https to http, one time limit for each whole
// request (body included), and the given User-Agent.
httpclient::Options DownloadClientOptions(std::chrono::milliseconds timeout, std::string userAgent);

}  // namespace orvane::dumpingest
