/*
 * Decides from the text of an origin alone whether downloads may use it, and fills the options of
 * the client that fetches them. CheckDumpOrigin strips the scheme and one trailing slash, rejects
 * what goes beyond a host and port, and for plain http passes the host without its port to
 * isLoopbackHost. No name is resolved and no state is kept.
 */
#include "dumpingest/origin.h"

#include <utility>
#include <vector>

namespace orvane::dumpingest {

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t at = 0;
  // The bound includes size() so that a trailing dot yields one more, empty part: "127.0.0.1." is
  // refused.
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // At most three digits also keeps v at 999 or below, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

base::Error CheckDumpOrigin(std::string_view what, std::string_view origin) {
  std::string_view rest = origin;
  bool https = rest.starts_with("https://");
  bool http = rest.starts_with("http://");
  if (!https && !http) {
    return base::errorf("{} {:?} is neither https nor http", what, origin);
  }
  rest.remove_prefix(https ? 8 : 7);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return base::errorf("{} {:?} is not a scheme and host", what, origin);
  }
  if (https) return base::Error();
  // The host without its port.
  std::string_view host = rest;
  // A bracketed host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]".
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!isLoopbackHost(host)) {
    return base::errorf("{} {:?}: plain http only to a loopback address", what, origin);
  }
  return base::Error();
}

httpclient::Options DownloadClientOptions(std::chrono::milliseconds timeout,
                                          std::string userAgent) {
  httpclient::Options opts;
  opts.max_redirects = 10;
  // With a redirect rule the client follows redirects itself and refuses
  // one from https to http; every other target is fine.
  opts.redirect_check = [](const httpclient::Request&, const std::vector<httpclient::Request>&) {
    return base::Error();
  };
  opts.timeout = timeout;
  opts.user_agent = std::move(userAgent);
  return opts;
}

}  // namespace orvane::dumpingest
