// The polite page fetcher of the providers that read public web pages (film,
// game and comic databases without an API): requests to one host are
// spaced, what is read is bounded, and a fetched page becomes the raw
// payload it is kept under as evidence.
//
// Thread safety: a structuredWebClient may be used by any number of tasks
// at once (its host map is read and written under its lock, never held
// while waiting or on the network); structuredRawPayload is pure.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/evidence.h"
#include "httpclient/httpclient.h"

namespace orvane::enrich {

// Errors of the fetcher (test with Is); the status error's message is
// "structured web http status " and the code.
extern const base::Error kErrStructuredWebURLInvalid;  // "structured web url invalid"
extern const base::Error kErrStructuredWebTooLarge;    // "structured web response too large"
extern const base::Error kErrStructuredWebStatus;      // "structured web http status"

// The most a page may hold: 3 MiB.
inline constexpr int64_t kStructuredWebMaxBytes = 3 << 20;

// "r2.structured-web.v1": the parser version of stored pages.
inline constexpr std::string_view kStructuredWebParserVersion = "r2.structured-web.v1";

// The spacing of the page providers' requests to one host.
inline constexpr std::chrono::milliseconds kPageHostDelay{250};

// The fetcher's time: now and a sleep that ends early, with ctx's error,
// when ctx is done. Tests pass a fake.
struct PageClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<base::Error(const base::Context&, std::chrono::nanoseconds)> sleep;
};

// The steady clock and base::SleepContext.
PageClock SystemPageClock();

// One fetcher per page provider.
class structuredWebClient {
 public:
  // An absent client becomes a guarded client (SecureHTTPClient) with a
  // 12 s time-out; a blank user agent becomes kUserAgent; a minDelay of 0
  // or less turns the spacing off.
  structuredWebClient(std::shared_ptr<httpclient::Client> httpClient, std::string userAgent,
                      std::chrono::nanoseconds minDelay, PageClock clock = SystemPageClock());

  struct Page {
    std::string body;
    std::string finalURL;     // after redirects; the trimmed input when unknown
    std::string contentType;  // as the answer named it, trimmed; "" when absent
  };

  // GETs an http or https page: waits for its host's slot (and, when the
  // call carries a request pacer, for the pacer's slot), sends Accept
  // (HTML first) and the User-Agent, fails on a status outside 200 to 299
  // without reading the body and on a body above kStructuredWebMaxBytes.
  // Transport errors of the client (refused addresses, refused redirects,
  // time-outs) come back unchanged.
  base::Result<Page> getHTML(const base::Context& ctx, std::string_view pageURL);

  // Holds the caller until its host's slot: requests to one host (trimmed,
  // lower case) start at least minDelay apart. The slot is reserved under
  // the lock, so waiters that arrive together are let through one
  // minDelay after another. A wait that ctx ends returns ctx's error and
  // gives its slot back when no later one was reserved. Nothing happens for
  // a blank host or without spacing.
  base::Error waitHost(const base::Context& ctx, std::string_view host);

  const std::string& userAgent() const { return userAgent_; }

 private:
  std::shared_ptr<httpclient::Client> httpClient_;
  std::string userAgent_;
  std::chrono::nanoseconds minDelay_;
  PageClock clock_;
  std::mutex mu_;
  // The slot last given out per host: when its request is let through.
  std::map<std::string, std::chrono::steady_clock::time_point> lastHost_;  // guarded by mu_
};

// Whether a fetched page can be read as a web page: its content type, when
// it names one, is HTML, XHTML or XML, and its first KiB holds no NUL byte.
// A page that cannot is a clean miss for the page providers.
bool pageLooksLikeHTML(const structuredWebClient::Page& page);

// A fetcher as the page providers build it (nullptr client: the guarded
// default).
std::unique_ptr<structuredWebClient> newStructuredWebClient(
    std::shared_ptr<httpclient::Client> httpClient, std::string userAgent,
    std::chrono::nanoseconds minDelay);

// The raw payload a fetched page is stored under: source (trimmed,
// "structuredweb" when blank), "GET " and the trimmed URL as request key,
// the URL, method GET, status 200, the content type (trimmed, "text/html"
// when blank), the body's SHA-256 and length, a copy of the body and
// kStructuredWebParserVersion.
core::RawPayload structuredRawPayload(std::string_view source, std::string_view pageURL,
                                      std::string_view contentType, std::string_view body);

}  // namespace orvane::enrich
