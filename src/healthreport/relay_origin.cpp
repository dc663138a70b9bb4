// The rules of a relay origin: an HTTP(S) origin and nothing more, plain
// HTTP only to this machine.
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "healthreport/reporter.h"
#include "httpclient/httpclient.h"

namespace orvane::healthreport {

namespace {

const base::Error kErrRelayNotOrigin = base::Error::Sentinel("relay must be an HTTP(S) origin");
const base::Error kErrRelayPlaintext = base::Error::Sentinel("plaintext relay must be loopback");

// "localhost" in any case, or a literal loopback address (127.0.0.0/8,
// ::1, or an IPv4 loopback address in IPv6 form).
bool relayHostIsLoopback(const base::Url& url) {
  std::string host;
  if (url.HostKind() == base::UrlHostKind::kIPv6) {
    host = url.HostIPv6();
  } else {
    const std::string decoded = url.Host();
    host = std::string(base::TrimSpace(decoded));
  }
  if (base::AsciiLower(host) == "localhost") return true;
  const auto ip = httpclient::ParseIPAddress(host);
  if (!ip) return false;
  const httpclient::IPAddress& a = *ip;
  bool v6Loopback = a[15] == 1;
  for (int i = 0; i < 15; ++i) v6Loopback = v6Loopback && a[i] == 0;
  bool v4Mapped = a[10] == 0xff && a[11] == 0xff;
  for (int i = 0; i < 10; ++i) v4Mapped = v4Mapped && a[i] == 0;
  return v6Loopback || (v4Mapped && a[12] == 127);
}

}  // namespace

base::Result<std::string> NormalizeRelayOrigin(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::string();
  auto url = base::Url::Parse(trimmed);
  if (!url) return kErrRelayNotOrigin;
  const std::string scheme = base::AsciiLower(url->Scheme());
  const std::string_view path = url->EncodedPath();
  if ((scheme != "http" && scheme != "https") || !url->HasAuthority() ||
      url->EncodedHost().empty() || url->HasUserinfo() || url->HasQuery() || url->HasFragment() ||
      (!path.empty() && path != "/")) {
    return kErrRelayNotOrigin;
  }
  if (scheme == "http" && !relayHostIsLoopback(*url)) return kErrRelayPlaintext;
  return scheme + "://" + std::string(url->EncodedHostAndPort());
}

}  // namespace orvane::healthreport
