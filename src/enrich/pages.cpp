// The page fetcher; see pages.h.
#include "enrich/pages.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"

namespace orvane::enrich {

const base::Error kErrStructuredWebURLInvalid = base::Error::Sentinel("structured web url invalid");
const base::Error kErrStructuredWebTooLarge =
    base::Error::Sentinel("structured web response too large");
const base::Error kErrStructuredWebStatus = base::Error::Sentinel("structured web http status");

namespace {

constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// The host name (without port) of an http or https URL, or nothing.
std::optional<std::string> pageHost(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed) return std::nullopt;
  const std::string scheme = base::AsciiLower(parsed->Scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host(parsed->EncodedHost());
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

PageClock SystemPageClock() {
  return PageClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](const base::Context& ctx,
                  std::chrono::nanoseconds d) { return base::SleepContext(ctx, d); },
  };
}

structuredWebClient::structuredWebClient(std::shared_ptr<httpclient::Client> httpClient,
                                         std::string userAgent, std::chrono::nanoseconds minDelay,
                                         PageClock clock)
    : httpClient_(std::move(httpClient)),
      userAgent_(std::move(userAgent)),
      minDelay_(minDelay),
      clock_(std::move(clock)) {
  if (!httpClient_) httpClient_ = SecureHTTPClient(std::chrono::seconds(12));
  if (base::TrimSpace(userAgent_).empty()) userAgent_ = std::string(kUserAgent);
}

std::unique_ptr<structuredWebClient> newStructuredWebClient(
    std::shared_ptr<httpclient::Client> httpClient, std::string userAgent,
    std::chrono::nanoseconds minDelay) {
  return std::make_unique<structuredWebClient>(std::move(httpClient), std::move(userAgent),
                                               minDelay);
}

base::Error structuredWebClient::waitHost(const base::Context& ctx, std::string_view host) {
  if (minDelay_.count() <= 0) return base::Error();
  const std::string key = base::AsciiLower(base::TrimSpace(host));
  if (key.empty()) return base::Error();

  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint now = clock_.now();
  TimePoint slot = now;
  std::optional<TimePoint> before;
  {
    std::lock_guard lock(mu_);
    auto it = lastHost_.find(key);
    if (it != lastHost_.end()) {
      before = it->second;
      slot = std::max(now, it->second + minDelay_);
    }
    lastHost_[key] = slot;
  }
  if (slot <= now) return base::Error();
  if (auto err = clock_.sleep(ctx, slot - now)) {
    // The request is not sent: its slot goes back unless a later waiter
    // already counts on it.
    std::lock_guard lock(mu_);
    auto it = lastHost_.find(key);
    if (it != lastHost_.end() && it->second == slot) {
      if (before) {
        it->second = *before;
      } else {
        lastHost_.erase(it);
      }
    }
    return err;
  }
  return base::Error();
}

base::Result<structuredWebClient::Page> structuredWebClient::getHTML(const base::Context& ctx,
                                                                     std::string_view pageURL) {
  const std::string url(base::TrimSpace(pageURL));
  auto host = pageHost(url);
  if (!host) return kErrStructuredWebURLInvalid;
  if (auto err = waitHost(ctx, *host)) return err;

  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", std::string(kPageAccept)}, {"User-Agent", userAgent_}};
  Page page;
  auto head = PacedDo(
      ctx, *httpClient_, req,
      [&](std::string_view chunk) -> base::Error {
        if (static_cast<int64_t>(page.body.size() + chunk.size()) > kStructuredWebMaxBytes) {
          return kErrStructuredWebTooLarge;
        }
        page.body.append(chunk);
        return base::Error();
      },
      [](const httpclient::ResponseHead& h) -> base::Error {
        if (h.status < 200 || h.status > 299) {
          return base::wrapf(kErrStructuredWebStatus, "structured web http status {}", h.status);
        }
        return base::Error();
      });
  if (!head) return head.error();
  page.finalURL = head->url.empty() ? url : head->url;
  page.contentType = std::string(base::TrimSpace(head->Get("Content-Type")));
  return page;
}

bool pageLooksLikeHTML(const structuredWebClient::Page& page) {
  std::string type = base::AsciiLower(page.contentType);
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  const std::string_view t = base::TrimSpace(type);
  if (!t.empty() && t != "text/html" && t != "application/xhtml+xml" && !t.ends_with("/xml") &&
      !t.ends_with("+xml")) {
    return false;
  }
  const std::string_view head = std::string_view(page.body).substr(0, 1024);
  return head.find('\0') == std::string_view::npos;
}

core::RawPayload structuredRawPayload(std::string_view source, std::string_view pageURL,
                                      std::string_view contentType, std::string_view body) {
  core::RawPayload p;
  p.source = std::string(base::TrimSpace(source));
  if (p.source.empty()) p.source = "structuredweb";
  const std::string url(base::TrimSpace(pageURL));
  p.requestKey = "GET " + url;
  p.urlRedacted = url;
  p.method = "GET";
  p.status = 200;
  p.contentType = std::string(base::TrimSpace(contentType));
  if (p.contentType.empty()) p.contentType = "text/html";
  p.sha256 = base::HexLower(base::Sha256(body));
  p.bytes = static_cast<int64_t>(body.size());
  p.bodyZstd = std::string(body);
  p.parserVersion = std::string(kStructuredWebParserVersion);
  return p;
}

}  // namespace orvane::enrich
