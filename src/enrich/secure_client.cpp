// The guarded client's settings and default redirect policy; see
// secure_client.h.
#include "enrich/secure_client.h"

#include "base/url.h"

#include <string>
#include <utility>

namespace orvane::enrich {

const base::Error kErrTooManyRedirects = base::Error::Sentinel("enrich: too many redirects");
const base::Error kErrCrossHostRedirect =
    base::Error::Sentinel("enrich: cross-host redirect blocked");

namespace {

// The host name of an absolute URL as written, without port; empty when it
// does not parse.
std::string hostOf(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed) return "";
  return std::string(parsed->EncodedHost());
}

}  // namespace

base::Error SameHostRedirectPolicy(const httpclient::Request& next,
                                   const std::vector<httpclient::Request>& via) {
  // via holds the requests already made, so with five in it next would be the sixth. The count is
  // tested first: a chain that is both too long and leaves the host reports too many redirects.
  if (via.size() >= 5) return kErrTooManyRedirects;
  // Compared with the first request and not the previous one, so a chain can't drift from host to
  // host. The empty test must come first, since front() on an empty vector is undefined.
  if (!via.empty() && hostOf(next.url) != hostOf(via.front().url)) return kErrCrossHostRedirect;
  // A default-constructed Error means no objection, and the redirect is followed.
  return base::Error();
}

// Both factories below build on these options, so a setting changed here reaches each client they
// make.
httpclient::Options SecureClientOptions(std::chrono::milliseconds timeout,
                                        httpclient::RedirectCheck check) {
  httpclient::Options opts;
  opts.guarded = true;
  opts.redirect_check = std::move(check);
  opts.timeout = timeout;
  opts.connect_timeout = std::chrono::seconds(10);
  opts.tcp_keepalive = std::chrono::seconds(30);
  opts.idle_timeout = std::chrono::seconds(25);
  opts.user_agent = std::string(kUserAgent);
  return opts;
}

std::unique_ptr<httpclient::Client> SecureHTTPClient(std::chrono::milliseconds timeout) {
  return SecureHTTPClientWithRedirectCheck(timeout, SameHostRedirectPolicy);
}

std::unique_ptr<httpclient::Client> SecureHTTPClientWithRedirectCheck(
    std::chrono::milliseconds timeout, httpclient::RedirectCheck check) {
  return std::make_unique<httpclient::Client>(SecureClientOptions(timeout, std::move(check)));
}

}  // namespace orvane::enrich
